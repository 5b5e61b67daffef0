"""The stereo tool end to end: the chosen pipeline beats the old one on the
built-in pair, it writes what it names, scores a user's pair against a truth
file, and handles odd input soundly."""
import os

import numpy as np
import torch
import pytest
from PIL import Image

from lumora_ops.stereo import cli, metrics, scenes
from lumora_ops.stereo import io as sio

SMALL = ["--height", "64", "--width", "96", "--max-disparity", "15", "--seed", "3", "--quiet"]
# The pipeline before the census cost and the refinement: windowed absolute
# difference, SGA with the old guidance weights, LGA, winner-take-all.
OLD = ["--cost", "ad", "--no-lr-check", "--no-subpixel", "--same", "0.8", "--neighbour", "0.05",
       "--best", "0.04"]


@pytest.mark.parametrize("right_view", ["match", "derive"])
def test_census_and_left_right_beat_the_old_pipeline(tmp_path, right_view):
    old = cli.run(cli.parse_args(SMALL + OLD + ["--out", str(tmp_path / "old"),
                                                "--no-pictures"]))["scores"]["lga"]
    new = cli.run(cli.parse_args(SMALL + ["--out", str(tmp_path / "new"), "--no-pictures",
                                          "--right-view", right_view]))["scores"]["refined"]
    assert new["bad1"] <= old["bad1"] - 0.005
    assert new["mae"] <= old["mae"]
    assert new["density"] == 1.0


def test_writes_the_arrays_and_pictures_it_names(tmp_path, capsys):
    out = tmp_path / "o"
    result = cli.run(cli.parse_args(SMALL + ["--out", str(out), "--format", "png"]))
    stages = ["cost", "sga", "lga", "refined"]
    expect = ({f"disparity_{s}.png" for s in stages} | {"disparity.png", "left.png",
              "overview.png", "picture_truth.png"} | {f"picture_{s}.png" for s in stages}
              | {f"error_{s}.png" for s in stages})
    assert {os.path.basename(f) for f in result["files"]} == expect
    assert set(os.listdir(out)) == expect
    # The final array holds the refined map (16-bit PNG: 1/256 px steps).
    final = sio.read_disparity(out / "disparity.png")
    pair = scenes.dots(64, 96, 15, 3)
    valid = pair.visible & (np.arange(96) >= 15)[None, :]
    assert metrics.score(final, pair.truth, valid)["bad1"] == pytest.approx(
        result["scores"]["refined"]["bad1"], abs=2e-3)
    text = capsys.readouterr().out
    for word in ("bad>1px", "rms", "density", "total", "CPU thread", "both views"):
        assert word in text


def test_scores_a_user_pair_with_a_truth_file(tmp_path, capsys):
    pair = scenes.slanted(48, 96, 15, seed=2)
    left = (np.moveaxis(pair.left.numpy(), 0, -1) * 255).round().astype(np.uint8)
    grey16 = (pair.right.numpy().mean(0) * 65535).round().astype(np.uint16)
    Image.fromarray(left).save(tmp_path / "l.png")
    Image.fromarray((np.moveaxis(pair.right.numpy(), 0, -1) * 255).round().astype(np.uint8)).save(
        tmp_path / "r.png")
    Image.fromarray(grey16).save(tmp_path / "r16.png")
    sio.write_pfm(tmp_path / "t.pfm", np.where(pair.visible, pair.truth, np.inf), little_endian=False)
    out = tmp_path / "o"
    args = ["--left", str(tmp_path / "l.png"), "--right", str(tmp_path / "r.png"),
            "--max-disparity", "15", "--truth", str(tmp_path / "t.pfm"), "--out", str(out),
            "--quiet", "--no-pictures", "--format", "npy", "--overwrite"]
    scores = cli.run(cli.parse_args(args))["scores"]
    expect = metrics.score(np.load(out / "disparity_refined.npy"), pair.truth, pair.visible)
    assert scores["refined"] == expect
    assert f"scored over {expect['pixels']} pixels with valid truth" in capsys.readouterr().out
    # A colour left with a 16-bit grey right is matched in grey, with a warning.
    args[3] = str(tmp_path / "r16.png")
    assert cli.main(args) == 0
    assert "matched in grey" in capsys.readouterr().err


def _pair_files(tmp_path, width=48):
    pair = scenes.dots(32, width, 8, 0)
    for name, img in (("l.png", pair.left), ("r.png", pair.right)):
        Image.fromarray((img[0].numpy() * 255).astype(np.uint8)).save(tmp_path / name)
    return ["--left", str(tmp_path / "l.png"), "--right", str(tmp_path / "r.png")]


def test_odd_ranges_are_clamped_or_stated(tmp_path, capsys):
    pair = _pair_files(tmp_path)
    out = ["--out", str(tmp_path / "o"), "--quiet", "--no-pictures", "--format", "npy",
           "--overwrite"]
    assert cli.main(pair + ["--max-disparity", "600"] + out) == 0
    assert "clamped to 47" in capsys.readouterr().err
    assert np.load(tmp_path / "o" / "disparity_cost.npy").max() <= 47
    assert cli.main(pair + ["--min-disparity", "5", "--max-disparity", "5"] + out) == 0
    assert "one level" in capsys.readouterr().err
    assert (np.load(tmp_path / "o" / "disparity_lga.npy") == 5).all()
    # A shifted range: columns left of the smallest disparity have no partner;
    # their estimate comes from the fill, never from the other edge.
    assert cli.main(pair + ["--min-disparity", "3", "--max-disparity", "10", "--no-subpixel"]
                    + out) == 0
    final = np.load(tmp_path / "o" / "disparity.npy")
    assert final.min() >= 3 and final.max() <= 10


def test_out_naming_a_file_fails_before_any_work(tmp_path, capsys):
    target = tmp_path / "taken"
    target.write_text("x")
    assert cli.main(_pair_files(tmp_path) + ["--max-disparity", "7", "--out", str(target)]) == 2
    out, err = capsys.readouterr()
    assert "is an existing file" in err and err.count("\n") == 1
    assert "cost volume" not in out and target.read_text() == "x"


@pytest.mark.parametrize("extra, text", [
    (["--truth", "{tmp}/missing.pfm"], "no such file"),
    (["--truth", "{tmp}/short.npy"], "the truth is 5x2, the images 48x32"),
    (["--truth-scale", "0", "--truth", "{tmp}/short.npy"], "must be above 0"),
    (["--min-disparity", "-50", "--max-disparity", "-48"], "lies off the image"),
    (["--lga-radius", "-1"], "at least 0"),
    (["--same", "0.9", "--best", "0.2"], "at most 1"),
])
def test_clear_one_line_errors(tmp_path, capsys, extra, text):
    np.save(tmp_path / "short.npy", np.ones((2, 5), np.float32))
    argv = _pair_files(tmp_path) + ["--max-disparity", "7", "--out", str(tmp_path / "o"), "--quiet"]
    argv += [a.format(tmp=tmp_path) for a in extra]
    assert cli.main(argv) == 2
    err = capsys.readouterr().err
    assert text in err and err.count("\n") == 1


def test_help_states_the_defaults(capsys):
    with pytest.raises(SystemExit):
        cli.main(["--help"])
    text = " ".join(capsys.readouterr().out.split())
    for phrase in ("--lr-check", "--subpixel", "(default: census)", "--truth-scale"):
        assert phrase in text


@pytest.mark.parametrize("extra, lr_check, median", [
    ([], True, 5),
    (["--model", "net.pt"], False, 0),
    (["--model", "net.pt", "--lr-check"], True, 0),
    (["--model", "net.pt", "--median", "3"], False, 3),
    (["--model", "net.pt", "--no-lr-check", "--median", "5"], False, 5),
    (["--no-lr-check"], False, 5),
    (["--median", "0"], True, 0),
])
def test_model_keeps_the_networks_map_unless_asked(extra, lr_check, median):
    args = cli.parse_args(SMALL + extra)
    assert (args.lr_check, args.median) == (lr_check, median)


def test_a_whole_matcher_plugs_in(tmp_path, capsys):
    # The right view comes from the mirrored pair; where the right map
    # disagrees (a block off by 4 px) the left pixels that land there are
    # rejected (left without a value here), the rest keep the matcher's value.
    seen = []

    def matcher(left, right):
        seen.append((left, right))
        d = torch.full(left.shape[1:], 5.0)
        if len(seen) == 2:
            d[:, 30:40] = 9.0
        return d

    out = tmp_path / "o"
    result = cli.run(cli.parse_args(SMALL + ["--out", str(out), "--format", "npy", "--no-fill"]),
                     matcher=matcher, label="constant guess")
    pair = scenes.dots(64, 96, 15, 3)
    assert torch.equal(seen[1][0], pair.right.flip(-1)) and torch.equal(seen[1][1], pair.left.flip(-1))
    assert set(result["scores"]) == {"matcher", "refined"}
    assert "constant guess" in capsys.readouterr().out
    first = np.load(out / "disparity_matcher.npy")
    assert (first == 5).all()
    # Mirrored columns 30..39 are right columns 56..65, reached by left 61..70.
    final = np.load(out / "disparity.npy")
    # The first 5 columns have no partner on the right image.
    assert np.isnan(final[:, 61:71]).all() and np.isnan(final[:, :5]).all()
    assert (final[:, 5:61] == 5).all() and (final[:, 71:] == 5).all()
