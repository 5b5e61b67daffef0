"""The pretrained backbone: by name from the model hub or from a folder, kept
out of our checkpoint, a clear line when it cannot be had, and it trains."""
import os
import subprocess
import sys

import numpy as np
import pytest
import torch

pytest.importorskip("timm")

from lumora_ops.stereo import StereoError
from lumora_ops.stereo.backbone import BACKBONE_DIR_ENV, load_backbone
from lumora_ops.stereo.model import LearnedStereo

# The small model the environment's model hub serves.
NAME = "timm/resnet18.a1_in1k"


@pytest.fixture(scope="module")
def hub_folder(tmp_path_factory):
    """The hub repository's files in a folder of their own, as a user who
    downloaded them would have it."""
    from huggingface_hub import snapshot_download
    folder = tmp_path_factory.mktemp("backbone") / "resnet18"
    snapshot_download(NAME, local_dir=str(folder))
    return str(folder)


def _images(seed=0, size=(2, 3, 40, 64)):
    return torch.rand(size, generator=torch.Generator().manual_seed(seed))


def _resnet_stem_and_first_stage(folder, x):
    """Plain reference from the hub file's weights: conv 7x7/2, batch norm,
    ReLU, max pool 3x3/2, then two basic residual blocks of 3x3 layers."""
    import torch.nn.functional as F
    from safetensors.torch import load_file
    w = load_file(os.path.join(folder, "model.safetensors"))

    def bn(t, p):
        return F.batch_norm(t, w[p + ".running_mean"], w[p + ".running_var"], w[p + ".weight"],
                            w[p + ".bias"], False, 0.0, 1e-5)

    mean = torch.tensor([0.485, 0.456, 0.406]).view(1, 3, 1, 1)
    std = torch.tensor([0.229, 0.224, 0.225]).view(1, 3, 1, 1)
    t = F.relu(bn(F.conv2d((x - mean) / std, w["conv1.weight"], stride=2, padding=3), "bn1"))
    t = F.max_pool2d(t, 3, 2, 1)
    for b in ("layer1.0", "layer1.1"):
        y = F.relu(bn(F.conv2d(t, w[b + ".conv1.weight"], padding=1), b + ".bn1"))
        t = F.relu(t + bn(F.conv2d(y, w[b + ".conv2.weight"], padding=1), b + ".bn2"))
    return t


@pytest.mark.parametrize("source", ["hub", "option", "environment"])
def test_backbone_loads_by_name_and_from_a_folder(source, hub_folder, monkeypatch):
    monkeypatch.delenv(BACKBONE_DIR_ENV, raising=False)
    if source == "environment":
        monkeypatch.setenv(BACKBONE_DIR_ENV, hub_folder)
    body = load_backbone(NAME, 4, hub_folder if source == "option" else None)
    x = _images()
    got = body(x)
    assert got.shape == (2, 64, 10, 16)
    assert not any(p.requires_grad for p in body.parameters())
    body.train()
    assert not body.training   # batch norm keeps the pretrained statistics
    torch.testing.assert_close(got, _resnet_stem_and_first_stage(hub_folder, x),
                               rtol=1e-4, atol=1e-4)


def test_model_keeps_the_backbone_out_of_its_checkpoint(hub_folder, tmp_path):
    torch.manual_seed(0)
    plain = LearnedStereo(width=8, max_disparity=16, refine_radius=1)
    torch.manual_seed(0)
    model = LearnedStereo(width=8, max_disparity=16, refine_radius=1, backbone=NAME)
    # Our own layers only: the projection starts at zero, so the network
    # starts as the one without the backbone whose weights it takes.
    missing = model.load_state_dict(plain.state_dict(), strict=False).missing_keys
    assert missing and all(k.startswith("backbone_proj.") for k in missing)
    assert set(plain.state_dict()) < set(model.state_dict())
    assert all(k.startswith("backbone_proj.") for k in set(model.state_dict())
               - set(plain.state_dict()))
    left, right = _images(1, (1, 3, 32, 48)), _images(2, (1, 3, 32, 48))
    plain.eval(), model.eval()
    torch.testing.assert_close(model.predict(left, right), plain.predict(left, right))

    with torch.no_grad():
        model.backbone_proj[1].weight.normal_()
    model.save_pretrained(str(tmp_path / "net"))
    size = os.path.getsize(tmp_path / "net" / "model.safetensors")
    assert size < 1.2 * sum(t.numel() * 4 for t in model.state_dict().values()) + 20000
    again = LearnedStereo.from_pretrained(str(tmp_path / "net"), backbone_dir=hub_folder)
    assert again.config.backbone == NAME
    torch.testing.assert_close(again.predict(left, right), model.predict(left, right))
    assert not torch.allclose(model.predict(left, right), plain.predict(left, right))


def _run(args, env_extra, timeout=300):
    env = {k: v for k, v in os.environ.items() if k != BACKBONE_DIR_ENV}
    env.update(env_extra)
    return subprocess.run([sys.executable, "-m", "lumora_ops.stereo.evaluate", *args],
                          capture_output=True, text=True, env=env, timeout=timeout)


@pytest.mark.parametrize("where, code, message", [
    ("nowhere", 2, "cannot fetch the backbone 'timm/resnet18.a1_in1k' from the model hub"),
    ("bad folder", 2, "holds no readable config.json"),
    ("option", 0, None),
    ("environment", 0, None),
])
def test_unreachable_hub_is_one_line_and_a_folder_replaces_it(where, code, message, hub_folder,
                                                             tmp_path):
    torch.manual_seed(0)
    LearnedStereo(width=8, max_disparity=16, refine_radius=1, backbone=NAME).save_pretrained(
        str(tmp_path / "net"))
    (tmp_path / "empty").mkdir()
    # No hub and an empty cache: the backbone is out of reach but for the folder.
    env = {"HF_HUB_OFFLINE": "1", "HF_HOME": str(tmp_path / "hf")}
    args = ["--model", str(tmp_path / "net"), "--scenes", "1", "--height", "32", "--width",
            "48", "--no-handset", "--quiet", "--threads", "2"]
    if where == "option":
        args += ["--backbone-dir", hub_folder]
    elif where == "bad folder":
        args += ["--backbone-dir", str(tmp_path / "empty")]
    elif where == "environment":
        env[BACKBONE_DIR_ENV] = hub_folder
    r = _run(args, env)
    assert r.returncode == code, r.stderr
    if message:
        lines = r.stderr.strip().splitlines()
        assert len(lines) == 1 and message in lines[0], r.stderr
        if where == "nowhere":
            assert "--backbone-dir" in lines[0] and BACKBONE_DIR_ENV in lines[0]


def test_a_short_run_with_the_backbone_lowers_the_loss(hub_folder, tmp_path):
    # Two pairs seen over and over: the loss must fall well below its start.
    from PIL import Image
    from lumora_ops.stereo import train as tr
    from lumora_ops.stereo.scenes import make_scene
    data = tmp_path / "data"
    for sub in ("left", "right", "disparity"):
        (data / sub).mkdir(parents=True)
    for i in range(2):
        s = make_scene(32, 64, 16, 70 + i)
        for view in ("left", "right"):
            img = (s[view].permute(1, 2, 0).numpy() * 255 + 0.5).astype(np.uint8)
            Image.fromarray(img).save(data / view / f"{i}.png")
        np.save(data / "disparity" / f"{i}.npy", s["disparity"].numpy())
    args = tr.parse_args(["--width", "8", "--max-disparity", "16", "--crop", "32x64",
                          "--batch-size", "2", "--threads", "2", "--workers", "0",
                          "--data", str(data), "--val-fraction", "0",
                          "--quiet", "--warmup", "2", "--steps", "30",
                          "--lr", "3e-3", "--refine-radius", "1", "--backbone", NAME,
                          "--backbone-dir", hub_folder, "--out", str(tmp_path / "run")])
    tr.train(args)
    ckpt = torch.load(tmp_path / "run" / "last.pt", weights_only=True)
    losses = [h["loss"] for h in ckpt["history"]]
    assert np.mean(losses[-5:]) < 0.7 * np.mean(losses[:5])
    # The pretrained features were used: their projection moved off zero.
    assert float(ckpt["model"]["backbone_proj.1.weight"].abs().max()) > 0
    assert ckpt["config"]["backbone"] == NAME
    # The folder is a path of this machine: the shipped configuration leaves it out.
    import json
    info = json.loads((tmp_path / "run" / "pretrained" / "config.json").read_text())
    assert info["config"]["backbone"] == NAME and "backbone_dir" not in info["training"]
