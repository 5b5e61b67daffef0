"""Photographic training data: the texture bank, camera effects and the real pair."""
import numpy as np
import pytest
import torch

from lumora_ops.stereo import StereoError
from lumora_ops.stereo.data import make_scene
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
        off, _ = _warp_error(s, 1.0)
        assert n > 1000
        # Sub-pixel rendering and linear warping leave a small residue; one
        # pixel off the truth is several times worse on photographs.
        assert err < 0.02 and err < 0.4 * off, (seed, err, off)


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
