"""The demo: aggregation must improve the estimate on the built-in pair."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "examples"))
import demo  # noqa: E402


def test_aggregation_improves_the_estimate(tmp_path, capsys):
    args = demo.parse_args(["--height", "64", "--width", "96", "--max-disparity", "15",
                            "--seed", "3", "--out", str(tmp_path), "--quiet"])
    metrics = demo.run(args)
    raw, sga, both = metrics["raw"][0], metrics["SGA"][0], metrics["SGA + LGA"][0]
    assert sga < 0.6 * raw
    assert both <= sga + 0.005
    names = {"left.png", "disparity_true.png", "disparity_raw.png", "disparity_sga.png",
             "disparity_sga_lga.png", "overview.png"}
    assert names <= set(os.listdir(tmp_path))
    assert "pictures written to" in capsys.readouterr().out


def _write_png(path, array):
    from PIL import Image
    Image.fromarray(array).save(path)


def test_user_pair_and_clear_errors(tmp_path, capsys):
    left, right, _, _ = demo.make_scene(32, 48, 8, 0)
    lp, rp = tmp_path / "l.png", tmp_path / "r.png"
    _write_png(lp, (left * 255).astype(np.uint8))
    _write_png(rp, (right * 255).astype(np.uint8))
    out = str(tmp_path / "out")
    assert demo.main(["--left", str(lp), "--right", str(rp), "--max-disparity", "7",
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
        assert demo.main(argv + ["--out", out, "--quiet"]) == 2
        assert text in capsys.readouterr().err
