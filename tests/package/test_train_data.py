"""Data of the learned stereo model: procedural scenes, folder readers, crops, splits."""
import os

import numpy as np
import pytest
import torch

from lumora_ops.stereo import StereoError
from lumora_ops.stereo.data import FolderPairs, random_crop, split
from lumora_ops.stereo.scenes import ProceduralScenes, make_scene


def test_scene_is_a_function_of_its_seed_and_geometrically_consistent():
    a, b = make_scene(48, 96, 24, seed=5), make_scene(48, 96, 24, seed=5)
    for k in a:
        assert torch.equal(a[k], b[k])
    assert not torch.equal(a["left"], make_scene(48, 96, 24, seed=6)["left"])
    d, occ = a["disparity"], a["occluded"]
    assert a["left"].shape == (3, 48, 96) and d.shape == (48, 96) and occ.dtype == torch.bool
    assert float(d.min()) >= 1 and float(d.max()) <= 23
    # A left pixel without a match in the image (x - d < 0) is occluded.
    x = torch.arange(96).view(1, -1).expand(48, -1)
    assert occ[x - d < -0.5].all()
    # Where the pair is seen by both cameras, a pair without noise and
    # photometric differences agrees at the truth far better than 3 px off.
    s = make_scene(48, 96, 24, seed=11, noise=0.0, photometric=False)
    left, right = s["left"].numpy(), s["right"].numpy()
    ys, xs = np.nonzero(~s["occluded"].numpy())
    xr = np.rint(xs - s["disparity"].numpy()[ys, xs]).astype(int)
    ok = (xr >= 3) & (xs >= 3)
    ys, xs, xr = ys[ok], xs[ok], xr[ok]
    at_truth = np.abs(left[:, ys, xs] - right[:, ys, xr]).mean()
    off = np.abs(left[:, ys, xs] - right[:, ys, xr - 3]).mean()
    assert at_truth < 0.25 * off


def test_procedural_training_and_validation_scenes_differ():
    train, val = ProceduralScenes(3, 32, 64, 16, seed=0), ProceduralScenes(3, 32, 64, 16, seed=1)
    assert len(train) == 3
    assert all(not torch.equal(train[i]["left"], val[j]["left"])
               for i in range(3) for j in range(3))
    with pytest.raises(IndexError):
        train[3]


@pytest.mark.parametrize("share, lo, hi", [(0.0, 0.0, 0.1), (1.0, 0.8, 1.0)])
def test_textureless_share_changes_the_textures_only(share, lo, hi):
    # Without noise and photometric differences an untextured surface is one
    # colour, so the share of pixels whose 3x3 neighbourhood is constant
    # follows the share of untextured surfaces; the geometry stays that of
    # the default mix.
    for seed in range(3):
        s = make_scene(48, 96, 24, seed, noise=0.0, photometric=False, textureless=share)
        default = make_scene(48, 96, 24, seed)
        assert torch.equal(s["disparity"], default["disparity"])
        assert torch.equal(s["occluded"], default["occluded"])
        left = s["left"]
        dx = (left[:, 1:-1, 2:] - left[:, 1:-1, :-2]).abs().amax(0)
        dy = (left[:, 2:, 1:-1] - left[:, :-2, 1:-1]).abs().amax(0)
        assert lo <= float(((dx == 0) & (dy == 0)).float().mean()) <= hi
    with pytest.raises(StereoError, match="textureless must lie in"):
        make_scene(48, 96, 24, 0, textureless=1.5)


def _write_png(path, array):
    from PIL import Image
    Image.fromarray(array).save(path)


def _write_pfm(path, array, little_endian):
    a = np.asarray(array, np.float32)
    with open(path, "wb") as f:
        f.write(b"Pf\n%d %d\n%s\n" % (a.shape[1], a.shape[0], b"-1.0" if little_endian else b"1.0"))
        f.write(np.flipud(a).astype("<f4" if little_endian else ">f4").tobytes())


def _folder(root, fmt, truth):
    """A pair folder with one pair in the given disparity format."""
    for sub in ("left", "right", "disparity"):
        os.makedirs(root / sub, exist_ok=True)
    h, w = truth.shape
    rng = np.random.default_rng(0)
    _write_png(root / "left" / "a.png", rng.integers(0, 256, (h, w, 3), dtype=np.uint8))
    _write_png(root / "right" / "a.png", rng.integers(0, 256, (h, w), dtype=np.uint8))
    if fmt == "pfm-le" or fmt == "pfm-be":
        _write_pfm(root / "disparity" / "a.pfm", truth, fmt == "pfm-le")
    elif fmt == "png16":
        stored = np.where(np.isfinite(truth), np.round(np.nan_to_num(truth, posinf=0) * 256), 0)
        _write_png(root / "disparity" / "a.png", stored.astype(np.uint16))
    else:
        np.save(root / "disparity" / "a.npy", truth)


@pytest.mark.parametrize("fmt", ["pfm-le", "pfm-be", "png16", "npy"])
def test_folder_reader_formats(tmp_path, fmt):
    truth = np.array([[1.5, 2.25, np.inf], [0.0, 10.75, 200.5]], np.float32)
    _folder(tmp_path, fmt, truth)
    pairs = FolderPairs(str(tmp_path))
    assert len(pairs) == 1
    s = pairs[0]
    assert s["left"].shape == s["right"].shape == (3, 2, 3)  # grey right made three-channel
    assert torch.equal(s["right"][0], s["right"][2])
    # inf and 0 mean "no truth" and read as 0; PNG holds multiples of 1/256.
    want = np.where(np.isfinite(truth), truth, 0)
    np.testing.assert_array_equal(s["disparity"].numpy(), want)
    assert not s["occluded"].any()


def test_png_disparity_scale_override(tmp_path):
    truth = np.array([[4.0, 8.0]], np.float32)
    _folder(tmp_path, "png16", truth)
    s = FolderPairs(str(tmp_path), disparity_scale=512)[0]
    np.testing.assert_array_equal(s["disparity"].numpy(), truth / 2)


@pytest.mark.parametrize("layout, message", [
    ("missing", "does not exist"),
    ("no-right", "missing: right/"),
    ("no-pair", "no complete pair"),
    ("sizes", "differ in size"),
])
def test_folder_reader_errors(tmp_path, layout, message):
    root = tmp_path / "data"
    if layout != "missing":
        _folder(root, "npy", np.ones((4, 5), np.float32))
    if layout == "no-right":
        for f in (root / "right").iterdir():
            f.unlink()
        (root / "right").rmdir()
    elif layout == "no-pair":
        (root / "disparity" / "a.npy").rename(root / "disparity" / "b.npy")
    elif layout == "sizes":
        np.save(root / "disparity" / "a.npy", np.ones((4, 6), np.float32))
    with pytest.raises(StereoError, match=message):
        FolderPairs(str(root))[0]


def test_random_crop_cuts_the_same_window_everywhere():
    h, w = 10, 12
    y, x = torch.meshgrid(torch.arange(h), torch.arange(w), indexing="ij")
    code = (100 * y + x).float()
    sample = {"left": code.expand(3, h, w), "right": -code.expand(3, h, w),
              "disparity": code, "occluded": code > 500}
    g = torch.Generator().manual_seed(0)
    seen = set()
    for _ in range(20):
        c = random_crop(sample, 4, 5, g)
        assert c["left"].shape == (3, 4, 5) and c["occluded"].shape == (4, 5)
        assert torch.equal(c["left"][1], c["disparity"]) and torch.equal(c["right"][0], -c["disparity"])
        assert torch.equal(c["occluded"], c["disparity"] > 500)
        y0, x0 = divmod(int(c["disparity"][0, 0]), 100)
        assert 0 <= y0 <= h - 4 and 0 <= x0 <= w - 5
        seen.add((y0, x0))
    assert len(seen) > 5
    with pytest.raises(StereoError, match="larger than the pair"):
        random_crop(sample, 11, 5, g)


@pytest.mark.parametrize("count, fraction, n_val", [(10, 0.1, 1), (10, 0.25, 2), (2, 0.01, 1),
                                                    (5, 0.0, 0), (1, 0.5, 0)])
def test_split_is_a_seeded_partition(count, fraction, n_val):
    train, val = split(count, fraction, seed=3)
    assert sorted(train + val) == list(range(count)) and len(val) == n_val
    assert split(count, fraction, seed=3) == (train, val)
