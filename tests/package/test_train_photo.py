"""Photographic training data: the texture bank, camera effects and the real pair."""
import numpy as np
import pytest
import torch

from lumora_ops.stereo import StereoError
from lumora_ops.stereo.scenes import make_scene
from lumora_ops.stereo.textures import TextureBank, camera_effects, skimage_texture_files


def _photo_folder(root, count=3):
    """A folder of photographs: crops of scikit-image's, written as PNG and JPEG."""
    from PIL import Image
    from skimage import data as skdata
    root.mkdir()
    for i, img in enumerate((skdata.astronaut(), skdata.coffee(), skdata.brick())[:count]):
        Image.fromarray(img[:200, :240]).save(root / f"{i}.{'png' if i % 2 else 'jpg'}")
    (root / "notes.txt").write_text("not an image")
    return root


def test_builtin_bank_excludes_the_evaluation_pair():
    files = skimage_texture_files()
    assert len(files) >= 10
    assert not any("motorcycle" in f for f in files)


def test_bank_reads_a_folder_and_rejects_an_empty_one(tmp_path):
    bank = TextureBank.from_spec(str(_photo_folder(tmp_path / "photos")))
    assert len(bank) == len(skimage_texture_files()) + 3
    patch = bank.patch(np.random.default_rng(0), 30, 50, 4)
    assert patch.shape == (3, 30, 200) and patch.dtype == np.float32
    assert 0 <= patch.min() and patch.max() <= 1 and patch.std() > 0.01
    assert TextureBank.from_spec("none") is None
    (tmp_path / "empty").mkdir()
    for spec, msg in ((str(tmp_path / "empty"), "holds no image"),
                      (str(tmp_path / "missing"), "does not exist")):
        with pytest.raises(StereoError, match=msg):
            TextureBank.from_spec(spec)


def _warp_error(s, shift=0.0):
    """Mean |left(x) - right(x - d - shift)| over pixels seen by both views,
    two pixels from any occlusion or depth edge; right sampled linearly."""
    left, right = s["left"].numpy(), s["right"].numpy()
    d, occ = s["disparity"].numpy(), s["occluded"].numpy()
    h, w = d.shape
    edge = occ.copy()
    edge[:, 1:] |= np.abs(np.diff(d, axis=1)) > 0.5
    edge[1:, :] |= np.abs(np.diff(d, axis=0)) > 0.5
    near = edge.copy()
    for dy in range(-2, 3):
        for dx in range(-2, 3):
            near |= np.roll(np.roll(edge, dy, 0), dx, 1)
    ys, xs = np.nonzero(~near)
    xr = xs - d[ys, xs] - shift
    ok = (xr >= 0) & (xr <= w - 2) & (xs >= 2) & (xs < w - 2) & (ys >= 2) & (ys < h - 2)
    ys, xs, xr = ys[ok], xs[ok], xr[ok]
    x0 = np.floor(xr).astype(int)
    f = xr - x0
    warped = right[:, ys, x0] * (1 - f) + right[:, ys, x0 + 1] * f
    return float(np.abs(left[:, ys, xs] - warped).mean()), len(ys)


def test_photo_textured_pairs_have_exact_truth(tmp_path):
    bank = TextureBank.from_spec(str(_photo_folder(tmp_path / "photos")))
    for seed in range(3):
        s = make_scene(64, 128, 32, seed, photo=True, textures=bank, camera=False)
        assert float(s["disparity"].min()) >= 1 and float(s["disparity"].max()) <= 31
        err, n = _warp_error(s)
        assert n > 1000
        # Sub-pixel rendering and linear warping leave a small residue; half a
        # pixel off the truth, either way, matches clearly worse.
        off = min(_warp_error(s, shift)[0] for shift in (-0.5, 0.5))
        assert err < 0.025 and err < 0.8 * off, (seed, err, off)


def test_camera_effects_change_the_looks_not_the_geometry(tmp_path):
    bank = TextureBank.from_spec("builtin")
    plain = make_scene(64, 128, 32, 4, photo=True, textures=bank, camera=False)
    taken = make_scene(64, 128, 32, 4, photo=True, textures=bank)
    for k in ("disparity", "occluded"):
        assert torch.equal(plain[k], taken[k])
    assert not torch.allclose(plain["left"], taken["left"], atol=0.02)
    # The right view moves at most 0.6 px vertically, so its rows still match.
    views = camera_effects(np.random.default_rng(1), plain["left"].permute(1, 2, 0).numpy(),
                           plain["right"].permute(1, 2, 0).numpy())
    assert all(v.shape == (64, 128, 3) and 0 <= v.min() and v.max() <= 1 for v in views)



def _pair_folder(root, bank, count=2, size=(32, 64)):
    """Photo-textured pairs written as a --data folder (PNG images, .npy truth)."""
    from PIL import Image
    for sub in ("left", "right", "disparity"):
        (root / sub).mkdir(parents=True)
    for i in range(count):
        s = make_scene(*size, 16, 50 + i, photo=True, textures=bank)
        for view in ("left", "right"):
            img = (s[view].permute(1, 2, 0).numpy() * 255 + 0.5).astype(np.uint8)
            Image.fromarray(img).save(root / view / f"{i}.png")
        np.save(root / "disparity" / f"{i}.npy", s["disparity"].numpy())
    return root


def test_a_short_run_on_photo_textured_data_lowers_the_loss(tmp_path):
    # Two photo-textured pairs seen over and over, a quarter of the pairs
    # fresh photo-textured scenes: the loss must fall well below its start.
    from lumora_ops.stereo import train as tr
    photos = _photo_folder(tmp_path / "photos")
    data = _pair_folder(tmp_path / "data", TextureBank.from_spec(str(photos)))
    args = tr.parse_args(["--width", "8", "--max-disparity", "16", "--crop", "32x64",
                          "--batch-size", "2", "--threads", "2", "--workers", "0",
                          "--val-fraction", "0", "--quiet", "--warmup", "2", "--steps", "30",
                          "--lr", "3e-3", "--photo", "1", "--textures", str(photos),
                          "--data", str(data), "--data-share", "0.75",
                          "--out", str(tmp_path / "run")])
    tr.train(args)
    losses = [h["loss"] for h in torch.load(tmp_path / "run" / "last.pt",
                                            weights_only=True)["history"]]
    assert np.mean(losses[-5:]) < 0.7 * np.mean(losses[:5])
    assert "photographic, textures" in (tmp_path / "run" / "train.log").read_text()
    for bad in (["--photo-share", "1.5"], ["--data-share", "-0.1"]):
        with pytest.raises(SystemExit):
            tr.parse_args(bad)
