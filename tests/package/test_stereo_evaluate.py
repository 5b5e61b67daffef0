"""The evaluation tool: the volume's own map, the built-in pairs scored as
the stereo tool scores them, and usage errors."""
import numpy as np
import pytest
import torch

from lumora_ops.stereo import evaluate as ev
from lumora_ops.stereo import train as tr
from lumora_ops.stereo.model import LearnedStereo
from lumora_ops.stereo.scenes import slanted

# Bound on the shipped network's > 1 px share on the motorcycle pair, a
# margin above what it has (its model card).
SHIPPED_MOTORCYCLE_BAD1 = 0.15

TINY = ["--width", "8", "--max-disparity", "16", "--crop", "32x48", "--batch-size", "2",
        "--threads", "2", "--workers", "0", "--val-scenes", "0", "--quiet", "--warmup", "2"]


@pytest.fixture(scope="module")
def checkpoint(tmp_path_factory):
    out = tmp_path_factory.mktemp("run")
    tr.train(tr.parse_args(TINY + ["--out", str(out), "--steps", "2"]))
    return str(out / "model.pt")


def test_volume_only_is_the_map_the_correction_starts_from(checkpoint):
    model = LearnedStereo.from_pretrained(checkpoint).eval()
    torch.manual_seed(0)
    left, right = torch.rand(2, 3, 24, 40).unbind(0)
    with torch.no_grad():   # as match runs it
        out = model(left[None], right[None], peak_window=3)
    volume = model.match(left, right, volume_only=True)
    assert torch.equal(volume, out["lga_disparity"][0])
    assert torch.equal(model.match(left, right), out["disparity"][0])
    assert not torch.equal(volume, out["disparity"][0])


def test_builtin_pair_scores_visible_pixels_that_see_every_disparity(checkpoint, capsys):
    levels = 16
    (pair,) = ev.builtin_pairs("slanted", levels)
    sc = slanted(120, 160, levels - 1, 0)
    assert torch.equal(pair["left"], sc.left) and torch.equal(pair["right"], sc.right)
    # Column x sees disparities 0 .. levels - 1 from x = levels - 1 on.
    scored = sc.visible & (np.arange(160) >= levels - 1)[None, :]
    assert np.array_equal(~pair["occluded"].numpy(), scored)
    # The table's row against the rates worked out here on the same map.
    model = LearnedStereo.from_pretrained(checkpoint)
    disp = model.match(sc.left, sc.right, levels, volume_only=True).numpy()
    err = np.abs(disp - sc.truth)[scored]
    assert ev.main(["--model", checkpoint, "--scene", "slanted", "--volume-only",
                    "--max-disparity", str(levels), "--no-handset", "--quiet",
                    "--threads", "2"]) == 0
    row = next(line for line in capsys.readouterr().out.splitlines()
               if line.startswith("learned, volume alone"))
    shown = [float(v.rstrip("%")) for v in row.split()[3:7]]
    expected = [100 * (err > 1).mean(), 100 * (err > 2).mean(), 100 * (err > 4).mean(),
                err.mean()]
    assert shown == pytest.approx(expected, abs=0.051)


@pytest.mark.parametrize("name, levels", [("dots", 24), ("slanted", 48), ("motorcycle", 64)])
def test_builtin_pair_defaults_to_the_stereo_tools_range(name, levels):
    # The tool searches 0 .. 23 on the dots pair, 0 .. 47 on the slanted one
    # and 0 .. 63 on the real motorcycle pair.
    assert ev.builtin_levels(name) == levels
    (pair,) = ev.builtin_pairs(name)
    scored = ~pair["occluded"].numpy()
    assert not scored[:, :levels - 1].any() and scored[:, levels - 1:].any()
    assert pair["disparity"].max() <= levels - 1


def test_data_and_scene_together_are_a_usage_error(checkpoint, tmp_path, capsys):
    assert ev.main(["--model", checkpoint, "--scene", "dots", "--data", str(tmp_path),
                    "--quiet"]) == 2
    assert "--data and --scene exclude each other" in capsys.readouterr().err


def test_real_pair_is_scored_as_the_stereo_tool_scores_it(tmp_path, capsys):
    # The hand-set row of the evaluation and the final stage of the tool's
    # table on the motorcycle pair: the same map over the same pixels (valid
    # truth, the columns that see all 64 levels).
    from lumora_ops.stereo import cli
    assert cli.main(["--scene", "motorcycle", "--threads", "2", "--quiet", "--no-pictures",
                     "--format", "npy", "--out", str(tmp_path / "tool")]) == 0
    tool = capsys.readouterr().out
    assert "pixels with valid truth of the motorcycle pair" in tool
    final = next(line for line in tool.splitlines() if line.startswith("sub-pixel"))
    tool_rates = [v for v in final.split() if v.endswith("%")][:3]
    (pair,) = ev.builtin_pairs("motorcycle")
    assert pair["left"].shape == (3, 500, 741)
    scored = int((~pair["occluded"]).sum())
    assert f"scored over {scored} " in tool and 0.8 < scored / (500 * 741) < 0.93
    results = ev.evaluate({"hand-set": ev.handset_matcher(64)}, [pair], max_disparity=64)
    shown = [f"{100 * results['hand-set'][k]:.1f}%" for k in ("bad1", "bad2", "bad4")]
    assert shown == tool_rates


def test_shipped_network_on_the_real_pair():
    # The shipped checkpoint's share of motorcycle pixels off by more than
    # 1 px: 13.8 % (version 8 had 15.8 %, version 7 16.1 %, the checkpoint
    # before the photographic stage 21.6 %; the hand-set pipeline has 9.0 %,
    # which the network does not yet beat).
    model = LearnedStereo.from_pretrained()
    results = ev.evaluate({"net": ev.learned_matcher(model, 64)}, ev.builtin_pairs("motorcycle"),
                          max_disparity=64)
    assert results["net"]["bad1"] < SHIPPED_MOTORCYCLE_BAD1
