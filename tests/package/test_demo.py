"""The demo (`make demo`: the stereo tool on the built-in pair): aggregation
must improve the estimate, and a user's pair runs with clear errors."""
import os

import numpy as np

from lumora_ops.stereo import cli, scenes


def test_aggregation_improves_the_estimate(tmp_path, capsys):
    args = cli.parse_args(["--height", "64", "--width", "96", "--max-disparity", "15",
                           "--seed", "3", "--out", str(tmp_path), "--quiet"])
    scores = cli.run(args)["scores"]
    raw, sga, both = scores["cost"]["bad1"], scores["sga"]["bad1"], scores["lga"]["bad1"]
    assert sga < 0.6 * raw
    assert both <= sga + 0.005
    names = {"left.png", "picture_truth.png", "picture_cost.png", "picture_sga.png",
             "picture_lga.png", "overview.png", "disparity.pfm"}
    assert names <= set(os.listdir(tmp_path))
    assert "wrote" in capsys.readouterr().out


def _write_png(path, array):
    from PIL import Image
    Image.fromarray(array).save(path)


def test_user_pair_and_clear_errors(tmp_path, capsys):
    pair = scenes.dots(32, 48, 8, 0)
    lp, rp = tmp_path / "l.png", tmp_path / "r.png"
    _write_png(lp, (pair.left[0].numpy() * 255).astype(np.uint8))
    _write_png(rp, (pair.right[0].numpy() * 255).astype(np.uint8))
    out = str(tmp_path / "out")
    assert cli.main(["--left", str(lp), "--right", str(rp), "--max-disparity", "7",
                     "--out", out, "--quiet"]) == 0
    assert os.path.exists(os.path.join(out, "overview.png"))
    bad = tmp_path / "bad.png"
    bad.write_text("not a picture")
    small = tmp_path / "small.png"
    _write_png(small, np.zeros((10, 10), np.uint8))
    cases = [
        (["--left", str(bad), "--right", str(rp), "--max-disparity", "7"], "cannot read image"),
        (["--left", str(lp), "--right", str(small), "--max-disparity", "7"], "differ in size"),
        (["--left", str(lp), "--right", str(rp), "--min-disparity", "5", "--max-disparity", "2"],
         "empty disparity range"),
        (["--left", str(lp)], "go together"),
    ]
    for argv, text in cases:
        capsys.readouterr()
        assert cli.main(argv + ["--out", out, "--quiet", "--overwrite"]) == 2
        err = capsys.readouterr().err
        assert text in err and err.count("\n") == 1
