"""Training of the learned stereo model: the loss falls, resume is exact,
errors are clear, and two gloo processes take the step of one."""
import json
import multiprocessing
import os
import re

import numpy as np
import pytest
import torch

from lumora_ops.stereo import StereoError
from lumora_ops.stereo import train as tr
from lumora_ops.stereo.model import LearnedStereo
from lumora_ops.stereo.scenes import make_scene

# A tiny model on tiny crops: a step takes a few tens of milliseconds.
TINY = ["--width", "8", "--max-disparity", "16", "--crop", "32x48", "--batch-size", "2",
        "--threads", "2", "--workers", "0", "--val-scenes", "0", "--quiet", "--warmup", "2"]


def _run(out, *extra):
    return tr.train(tr.parse_args(TINY + ["--out", str(out)] + list(extra)))


def _weights(path):
    return torch.load(path, map_location="cpu", weights_only=True)["model"]


def _folder(root, count=2, size=(40, 64)):
    """Pairs written as files: PNG images, PFM and 16-bit PNG disparity."""
    from PIL import Image
    from lumora_ops.stereo.io import write_pfm
    for sub in ("left", "right", "disparity"):
        os.makedirs(root / sub, exist_ok=True)
    for i in range(count):
        s = make_scene(*size, 16, seed=100 + i)
        for view in ("left", "right"):
            img = (s[view].permute(1, 2, 0).numpy() * 255 + 0.5).astype(np.uint8)
            Image.fromarray(img).save(root / view / f"{i}.png")
        d = s["disparity"].numpy()
        if i % 2:
            Image.fromarray(np.round(d * 256).astype(np.uint16)).save(root / "disparity" / f"{i}.png")
        else:
            write_pfm(root / "disparity" / f"{i}.pfm", d)
    return root


@pytest.mark.parametrize("options", [
    [],
    # the correction's features with a 1/2-resolution level and the volume's context
    ["--fine-unet", "--fine-context"],
    # a volume alone, no correction, with dilated matching features
    ["--refine-radius", "0", "--feature-dilation", "2"],
])
def test_a_few_steps_lower_the_loss(tmp_path, options):
    # Two pairs seen over and over: the loss must fall well below its start.
    data = _folder(tmp_path / "data")
    summary = _run(tmp_path / "run", "--data", str(data), "--val-fraction", "0", "--steps", "30",
                   "--lr", "3e-3", "--log-every", "10", *options)
    history = torch.load(tmp_path / "run" / "last.pt", weights_only=True)["history"]
    losses = [h["loss"] for h in history]
    assert len(losses) == 30 and summary["steps"] == 30
    assert np.mean(losses[-5:]) < 0.7 * np.mean(losses[:5])
    for name in ("last.pt", "model.pt", "train.log", "loss.png"):
        assert (tmp_path / "run" / name).is_file()
    log = (tmp_path / "run" / "train.log").read_text()
    assert "step 30 loss" in log and "pairs/s" in log


@pytest.mark.parametrize("optimizer", ["adamw", "sgd"])
def test_resume_continues_exactly(tmp_path, optimizer):
    common = ["--steps", "6", "--save-every", "100", "--optimizer", optimizer]
    _run(tmp_path / "straight", *common)
    _run(tmp_path / "parts", *common, "--stop-at", "3")
    assert torch.load(tmp_path / "parts" / "last.pt", weights_only=True)["step"] == 3
    _run(tmp_path / "parts", *common, "--resume", str(tmp_path / "parts" / "last.pt"))
    a, b = _weights(tmp_path / "straight" / "model.pt"), _weights(tmp_path / "parts" / "model.pt")
    assert a.keys() == b.keys()
    for k in a:
        assert torch.equal(a[k], b[k]), k
    # ... and the weights did move.
    c = _weights(tmp_path / "straight" / "model.pt")
    start = LearnedStereo(tr.model_config(tr.parse_args(TINY))).state_dict()
    assert any(not torch.equal(c[k], start[k]) for k in start if start[k].is_floating_point())


def test_trained_checkpoint_loads_as_a_model(tmp_path):
    _run(tmp_path / "run", "--steps", "2")
    model = LearnedStereo.from_pretrained(str(tmp_path / "run" / "model.pt"))
    assert not model.training and model.width == 8 and model.max_disparity == 16
    s = make_scene(24, 40, 16, seed=1)
    disp = model.match(s["left"], s["right"])
    assert disp.shape == (24, 40) and torch.isfinite(disp).all()
    assert float(disp.min()) >= 0 and float(disp.max()) <= 15


def test_last_step_writes_the_pretrained_folder_of_model_pt(tmp_path):
    _run(tmp_path / "run", "--steps", "2")
    folder = LearnedStereo.from_pretrained(str(tmp_path / "run" / "pretrained"))
    file = LearnedStereo.from_pretrained(str(tmp_path / "run" / "model.pt"))
    assert folder.config == file.config
    for k, v in file.state_dict().items():
        assert torch.equal(folder.state_dict()[k], v), k
    info = json.loads((tmp_path / "run" / "pretrained" / "config.json").read_text())
    assert info["steps"] == 2 and "out" not in info["training"]
    assert "width" not in info["training"]   # the model's options are in "config" alone


def test_checkpoint_without_the_newer_options_loads_and_resumes_as_trained(tmp_path):
    # A checkpoint written before the correction's U-Net, the volume's context
    # and the features' dilation were options, naming options removed since at
    # the values that meant the model without them: its model is the one
    # without them.
    earlier = ["--steps", "3", "--save-every", "1"]
    _run(tmp_path / "run", *earlier, "--stop-at", "2")
    last = tmp_path / "run" / "last.pt"
    ckpt = torch.load(last, weights_only=True)
    for key in ("fine_unet", "fine_context", "feature_dilation"):
        del ckpt["config"][key]
    ckpt["config"].update(refine_prior=0, fine_layers=2, refine_passes=1, fine_width=0,
                          mid_radius=0, hypotheses=1, in_channels=3)
    torch.save(ckpt, last)
    model = LearnedStereo.from_pretrained(str(last))
    assert len(model.fine_features) == 3
    assert not model.fine_unet and not model.fine_context
    assert all(m.dilation == (1, 1) for m in model.features.modules()
               if isinstance(m, torch.nn.Conv2d))
    _run(tmp_path / "run", *earlier, "--resume", str(last))
    assert torch.load(last, weights_only=True)["step"] == 3


def test_stereo_tool_matches_with_a_checkpoint(tmp_path, capsys):
    from lumora_ops.stereo import cli
    _run(tmp_path / "run", "--steps", "1")
    out = tmp_path / "tool"
    argv = ["--height", "40", "--width", "64", "--max-disparity", "11", "--quiet", "--no-pictures",
            "--format", "npy", "--threads", "2", "--out", str(out)]
    model = ["--model", str(tmp_path / "run" / "model.pt")]
    assert cli.main(argv + model) == 0
    assert "learned network" in capsys.readouterr().out
    disp = np.load(out / "disparity_matcher.npy")
    assert disp.shape == (40, 64) and np.isfinite(disp).all()
    assert disp.min() >= 0 and disp.max() <= 11
    # By default the network's own map is the final one; the check and the
    # median run only when asked for.
    assert not (out / "disparity_refined.npy").exists()
    assert np.array_equal(np.load(out / "disparity.npy"), disp)
    asked = tmp_path / "asked"
    argv_asked = [a if a != str(out) else str(asked) for a in argv]
    assert cli.main(argv_asked + model + ["--lr-check", "--median", "3"]) == 0
    assert "left-right check + background fill, 3x3 median" in capsys.readouterr().out
    refined = np.load(asked / "disparity_refined.npy")
    assert np.array_equal(np.load(asked / "disparity_matcher.npy"), disp)
    assert np.array_equal(np.load(asked / "disparity.npy"), refined, equal_nan=True)
    # A file that is no checkpoint is one line on stderr and exit code 2.
    torch.save({"hello": 1}, tmp_path / "other.pt")
    assert cli.main(argv + ["--model", str(tmp_path / "other.pt")]) == 2
    assert "is not a checkpoint" in capsys.readouterr().err


def test_shipped_checkpoint_beats_the_handset_pipeline_on_the_slanted_pair(tmp_path):
    # The built-in colour pair with sub-pixel slants; the hand-set tool's
    # final map against the network's own map (about 16 % against 25 % of the
    # pixels off by more than 1 px; beyond 2 and 4 px the network is far ahead).
    from lumora_ops.stereo import cli
    common = ["--scene", "slanted", "--quiet", "--no-pictures", "--format", "npy",
              "--threads", "2"]
    hand = cli.run(cli.parse_args(common + ["--out", str(tmp_path / "hand")]))["scores"]
    args = cli.parse_args(common + ["--out", str(tmp_path / "net"), "--model", "default"])
    learned = cli.run(args, **cli.plug_in(args))["scores"]["matcher"]
    hand = hand["refined"]
    assert learned["bad4"] < 0.5 * hand["bad4"]
    assert learned["bad2"] < 0.75 * hand["bad2"]
    assert learned["mae"] < 0.7 * hand["mae"]


@pytest.mark.parametrize("case, message", [
    ("width", "does not fit the model: it was trained with width=8 (asked 12)"),
    ("weights-only", "holds weights only"),
    ("not-a-checkpoint", "is not a checkpoint"),
    ("missing", "does not exist"),
    ("wrong-keys", "does not fit the model"),
    ("data", "needs subfolders left/, right/ and disparity/"),
    ("batch", "does not split evenly"),
    ("validation-seed", "--seed 999 would train on the validation scenes"),
    # a fixed volume must be built as it was trained, even where the weights
    # would fit another build of it
    ("volume-dilation", "its volume was trained with feature_dilation=1 (asked 2)"),
    ("volume-sga-layers", "its volume was trained with sga_layers=2 (asked 1)"),
])
def test_clear_errors(tmp_path, monkeypatch, case, message):
    _run(tmp_path / "run", "--steps", "1")
    last = tmp_path / "run" / "last.pt"
    extra = ["--steps", "3", "--resume", str(last)]
    if case == "width":
        extra += ["--width", "12"]
    elif case == "weights-only":
        extra[-1] = str(tmp_path / "run" / "model.pt")
    elif case == "not-a-checkpoint":
        torch.save({"hello": 1}, tmp_path / "other.pt")
        extra[-1] = str(tmp_path / "other.pt")
    elif case == "missing":
        extra[-1] = str(tmp_path / "nothing.pt")
    elif case == "wrong-keys":
        ckpt = torch.load(last, weights_only=True)
        ckpt["model"] = {("x" + k): v for k, v in ckpt["model"].items()}
        torch.save(ckpt, tmp_path / "renamed.pt")
        extra[-1] = str(tmp_path / "renamed.pt")
    elif case == "data":
        os.makedirs(tmp_path / "empty")
        extra = ["--data", str(tmp_path / "empty")]
    elif case == "batch":
        # Checked before any process group is made.
        monkeypatch.setenv("WORLD_SIZE", "2")
        extra = ["--batch-size", "3"]
    elif case == "validation-seed":
        extra = ["--seed", "999", "--val-scenes", "1"]
    elif case.startswith("volume-"):
        extra = ["--init-from", str(tmp_path / "run" / "model.pt"), "--freeze-volume",
                 "--feature-dilation" if case == "volume-dilation" else "--sga-layers",
                 "2" if case == "volume-dilation" else "1"]
    with pytest.raises(StereoError, match=re.escape(message)):
        _run(tmp_path / "again", *extra)
    # The command line prints the same message in one line and exits with 2.
    assert tr.main(TINY + ["--out", str(tmp_path / "again")] + extra) == 2


@pytest.mark.parametrize("first_options", [
    [],
    # a volume trained without any correction: its checkpoint has none of
    # the correction's weights
    ["--refine-radius", "0"],
])
def test_frozen_volume_stays_as_loaded_while_the_corrections_train(tmp_path, first_options):
    # The volume (weights and batch-norm statistics) comes from a checkpoint
    # and stays; the corrections, here with options that checkpoint lacks,
    # start afresh and train.
    _run(tmp_path / "first", "--steps", "2", *first_options)
    first = _weights(tmp_path / "first" / "model.pt")
    extra = ["--fine-unet", "--fine-context"]
    _run(tmp_path / "second", "--steps", "3", "--init-from", str(tmp_path / "first" / "model.pt"),
         "--freeze-volume", *extra)
    second = _weights(tmp_path / "second" / "model.pt")
    start = LearnedStereo(tr.model_config(tr.parse_args(TINY + extra))).state_dict()
    volume = [k for k in second if not k.startswith("fine_")]
    assert volume and all(torch.equal(second[k], first[k]) for k in volume)
    moved = [k for k in second if k.startswith("fine_") and k.endswith("weight")]
    assert moved and all(not torch.equal(second[k], start[k]) for k in moved)


def test_corrections_taken_over_start_as_they_were(tmp_path):
    # A correction taken over with --init-corrections gives the logits it gave before.
    _run(tmp_path / "first", "--steps", "2", "--fine-context")
    path = str(tmp_path / "first" / "model.pt")
    old = LearnedStereo.from_pretrained(path)
    args = tr.parse_args(TINY + ["--fine-context", "--init-from", path,
                                 "--freeze-volume", "--init-corrections"])
    new = LearnedStereo(tr.model_config(args))
    tr._init_from(new, path, True, True)
    new.eval()
    torch.manual_seed(0)
    left, right = torch.rand(1, 3, 16, 24), torch.rand(1, 3, 16, 24)
    base = torch.rand(1, 16, 24) * 10
    with torch.no_grad():
        low = old.features(torch.cat([left, right], 0))
        want, _ = old.refine(left, right, base, features=old.correction_features(
            left, right, low))
        got, _ = new.refine(left, right, base, features=new.correction_features(
            left, right, low))
    torch.testing.assert_close(got, want)


def test_census_cost_taken_up_starts_as_before_and_learns(tmp_path):
    # A network trained without the census cost, taken over by one with it
    # in the volume and the correction, gives the same disparities (the
    # census layers and inputs start at zero); training
    # then moves those layers, faster with --census-lr-scale.
    _run(tmp_path / "first", "--steps", "2")
    path = str(tmp_path / "first" / "model.pt")
    old = LearnedStereo.from_pretrained(path)
    args = tr.parse_args(TINY + ["--census-cost", "--fine-census", "--census-full"])
    new = LearnedStereo(tr.model_config(args))
    tr._init_from(new, path, False)
    new.eval()
    torch.manual_seed(0)
    left, right = torch.rand(1, 3, 24, 40), torch.rand(1, 3, 24, 40)
    with torch.no_grad():
        torch.testing.assert_close(new(left, right)["disparity"], old(left, right)["disparity"])
    moved = {}
    for scale in ("1", "20"):
        _run(tmp_path / scale, "--steps", "3", "--census-cost", "--census-full", "--init-from",
             path, "--census-lr-scale", scale, "--lr", "1e-3")
        weights = _weights(tmp_path / scale / "last.pt")
        moved[scale] = [float(weights[k].abs().max())
                        for k in ("census_in.weight", "census_weight.weight")]
    assert all(0 < a < b for a, b in zip(moved["1"], moved["20"]))


@pytest.mark.parametrize("options, message", [
    (["--init-corrections"], "--init-corrections needs --freeze-volume"),
    (["--freeze-volume"], "--freeze-volume needs --init-from"),
    (["--feature-dilation", "0"], "--feature-dilation must be between 1 and 64"),
    (["--hourglass", "1"], "invalid choice"),
])
def test_options_that_do_not_fit_together_are_usage_errors(capsys, options, message):
    with pytest.raises(SystemExit) as e:
        tr.parse_args(TINY + options)
    assert e.value.code == 2 and message in capsys.readouterr().err


# --- recipes -------------------------------------------------------------------------

RECIPES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "recipes")


def test_the_shipped_network_is_its_recipe():
    # The shipped weights' configuration and training options are those of
    # the recipe file they name.
    from lumora_ops.stereo.checkpoint import DEFAULT_CHECKPOINT
    from lumora_ops.stereo.model import ModelConfig
    with open(os.path.join(DEFAULT_CHECKPOINT, "config.json")) as f:
        shipped = json.load(f)
    assert shipped["recipe"].startswith("recipes/")
    args = tr.parse_args(["--recipe", os.path.join(RECIPES, os.path.basename(shipped["recipe"]))])
    assert tr.model_config(args) == ModelConfig.from_dict(shipped["config"])
    for key in ("steps", "batch_size", "lr", "warmup", "seed", "photo", "photo_share",
                "backbone_lr_scale", "census_lr_scale"):
        # (a network trained before the option existed: its default)
        want = shipped["training"].get(key, 1.0) if key.endswith("lr_scale") \
            else shipped["training"][key]
        assert getattr(args, key) == want, key
    assert list(args.crop) == shipped["training"]["crop"]


def test_a_recipe_gives_the_defaults_and_typed_flags_win(tmp_path, capsys):
    recipe = tmp_path / "r.json"
    recipe.write_text('{"model": {"width": 8, "hourglass": 2, "guide_context": true}, '
                      '"training": {"crop": [32, 48], "lr": 0.01, "quiet": true}}')
    args = tr.parse_args(["--recipe", str(recipe), "--lr", "0.02"])
    assert (args.width, args.hourglass, args.guide_context) == (8, 2, 1)
    assert args.crop == (32, 48) and args.lr == 0.02 and args.quiet
    for text, message in [('{"model": {"widht": 8}}', "unknown option 'widht'"),
                          ('{"model": {"hourglass": 3}}', "invalid choice"),
                          ('{"steps": 3}', "'model' and 'training' sections"),
                          ('{"model": ', "cannot read the recipe")]:
        recipe.write_text(text)
        with pytest.raises(SystemExit) as e:
            tr.parse_args(["--recipe", str(recipe)])
        assert e.value.code == 2 and message in capsys.readouterr().err, text


# --- two processes ------------------------------------------------------------------

def _worker(rank, world, init, out, extra, queue):
    os.environ.update(WORLD_SIZE=str(world), RANK=str(rank), LOCAL_RANK=str(rank),
                      LOCAL_WORLD_SIZE=str(world))
    try:
        code = tr.main(TINY + ["--out", out, "--dist-init", init, "--threads", "1"] + extra)
        queue.put((rank, code))
    except BaseException as e:  # noqa: BLE001 - reported to the test
        queue.put((rank, repr(e)))


def test_two_gloo_processes_take_the_step_of_one(tmp_path):
    pytest.importorskip("lumora_ops.nn", reason="needs lumora_ops.nn")
    from lumora_ops import nn as lnn
    if not hasattr(lnn, "SyncBatchNorm"):
        pytest.skip("lumora_ops.nn.SyncBatchNorm is not in this build")
    # SGD: its step is linear in the gradient, so float32 rounding of the
    # gradient average stays at rounding size in the parameters.
    extra = ["--steps", "2", "--batch-size", "4", "--optimizer", "sgd", "--lr", "0.05"]
    one = tmp_path / "one"
    _run(one, *extra)
    ctx = multiprocessing.get_context("spawn")
    queue = ctx.Queue()
    init = "file://" + str(tmp_path / "rendezvous")
    procs = [ctx.Process(target=_worker, args=(r, 2, init, str(tmp_path / "two"), extra, queue))
             for r in range(2)]
    for p in procs:
        p.start()
    try:
        results = dict(queue.get(timeout=180) for _ in procs)
    finally:
        for p in procs:
            p.join(timeout=30)
            if p.is_alive():
                p.kill()
    assert results == {0: 0, 1: 0}
    a, b = _weights(one / "model.pt"), _weights(tmp_path / "two" / "model.pt")
    for k in a:
        if a[k].is_floating_point():
            torch.testing.assert_close(b[k], a[k], rtol=1e-4, atol=1e-5, msg=k)
        else:
            assert torch.equal(a[k], b[k]), k
