"""Training and evaluation data for the learned stereo model.

Two sources, one sample format (a dict of float32 tensors: ``left`` and
``right`` (3, H, W) in [0, 1], ``disparity`` (H, W) in pixels with 0 where
there is no truth, ``occluded`` (H, W) bool, true where the left pixel has no
match in the right image; ``occluded`` is all false for user data, which does
not say):

* :func:`make_scene` draws a procedural pair from a seed: a slanted or curved
  background, slanted and curved foreground shapes, thin bars, textured and
  textureless surfaces, occlusions, photometric differences between the views
  and sensor noise. :class:`ProceduralScenes` gives scene ``i`` of a seed,
  the same on every process and every run.
* :class:`FolderPairs` reads a user's folder: ``left/``, ``right/`` and
  ``disparity/`` subfolders with files of the same stem, disparity as PFM
  (pixels, ``inf`` = no value) or 16-bit PNG (disparity x 256, 0 = no value),
  or ``.npy``.

:func:`random_crop` cuts training crops, :func:`split` makes a validation split.
"""
from __future__ import annotations

import math
import os
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np
import torch
import torch.nn.functional as F

from .errors import StereoError
from .io import read_disparity, read_image
from .textures import TextureBank, camera_effects

Sample = Dict[str, torch.Tensor]
IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".ppm", ".bmp", ".tif", ".tiff")
DISPARITY_SUFFIXES = (".pfm", ".png", ".npy")
SUPERSAMPLE = 4  # sub-samples per pixel along x when rendering


# --- procedural scenes -------------------------------------------------------------

def _smooth_noise(rng: np.random.Generator, shape: Tuple[int, int], scale: float) -> np.ndarray:
    """Band-limited noise in about [-1, 1] with features of ``scale`` pixels
    (x counted in sub-samples on the rendering grid)."""
    h, w = shape
    gh, gw = max(2, int(math.ceil(h / scale)) + 2), max(2, int(math.ceil(w / scale)) + 2)
    coarse = torch.from_numpy(rng.standard_normal((1, 1, gh, gw)).astype(np.float32))
    fine = F.interpolate(coarse, size=(h, w), mode="bicubic", align_corners=True)[0, 0]
    fine = fine.numpy()
    return fine / (np.abs(fine).max() + 1e-6)


TEXTURELESS_SHARE = 0.15  # share of the surfaces without texture


def _texture(rng: np.random.Generator, y: np.ndarray, x: np.ndarray, shape,
             flat: float = TEXTURELESS_SHARE) -> np.ndarray:
    """One surface's pattern in [-1, 1] on the rendering grid (x in pixels);
    ``flat`` is the chance of no texture, the other kinds keep their ratios."""
    other = (1.0 - flat) / (1.0 - TEXTURELESS_SHARE)
    kind = rng.choice(["noise", "noise", "multi", "stripes", "dots", "flat"],
                      p=[0.25 * other, 0.1 * other, 0.25 * other, 0.15 * other, 0.1 * other,
                         flat])
    h, ws = shape
    if kind == "flat":
        return np.zeros(shape, np.float32)
    if kind == "stripes":
        angle = rng.uniform(0, math.pi)
        period = rng.uniform(3, 14)
        phase = rng.uniform(0, 2 * math.pi)
        t = np.sin(2 * math.pi * (np.cos(angle) * x + np.sin(angle) * y) / period + phase)
        return (t * rng.uniform(0.4, 1.0)).astype(np.float32)
    if kind == "dots":
        dots = (rng.random((h, ws // SUPERSAMPLE + 1)) < rng.uniform(0.1, 0.5)).astype(np.float32)
        dots = np.repeat(dots, SUPERSAMPLE, axis=1)[:, :ws]
        return dots * 2 - 1
    if kind == "multi":
        t = sum(_smooth_noise(rng, shape, s * SUPERSAMPLE) * a
                for s, a in ((1.5, 0.5), (4, 0.3), (12, 0.2)))
        return t.astype(np.float32)
    return _smooth_noise(rng, shape, rng.uniform(1.0, 6.0) * SUPERSAMPLE)


def _disparity_field(rng: np.random.Generator, y: np.ndarray, x: np.ndarray, lo: float,
                     hi: float, cx: float, cy: float, size: float, curved: bool) -> np.ndarray:
    """A slanted (and optionally curved) surface's disparity: a value in
    [lo, hi] at (cx, cy) plus a gradient of at most 0.25 px per pixel."""
    d0 = rng.uniform(lo, hi)
    gx, gy = rng.uniform(-0.25, 0.25), rng.uniform(-0.25, 0.25)
    if rng.random() < 0.25:  # fronto-parallel
        gx = gy = 0.0
    d = d0 + gx * (x - cx) + gy * (y - cy)
    if curved:
        k = rng.uniform(-1, 1) * 0.15 / max(size, 1.0)
        d = d + k * ((x - cx) ** 2 + (y - cy) ** 2)
    return np.clip(d, lo, hi).astype(np.float32)


def _shape_mask(rng: np.random.Generator, y: np.ndarray, x: np.ndarray, h: int, w: int,
                kind: str, size_range: Tuple[float, float] = (0.08, 0.35)
                ) -> Tuple[np.ndarray, float, float, float]:
    """A region of the left image: (mask on the grid, centre x, centre y, size)."""
    cx, cy = rng.uniform(0, w), rng.uniform(0, h)
    if kind == "spokes":
        # Thin structures through one point (spokes, twigs, a railing): 3 to 12
        # bars 0.7 to 2.5 px wide at any angles.
        mask = np.zeros_like(x, dtype=bool)
        reach = rng.uniform(0.2, 0.8) * max(h, w)
        for _ in range(int(rng.integers(3, 13))):
            angle = rng.uniform(0, math.pi)
            width = rng.uniform(0.7, 2.5)
            u = (x - cx) * math.cos(angle) + (y - cy) * math.sin(angle)
            v = -(x - cx) * math.sin(angle) + (y - cy) * math.cos(angle)
            lo = -reach * rng.uniform(0, 1)
            mask |= (np.abs(v) < width / 2) & (u > lo) & (u < reach)
        return mask, cx, cy, 2.0
    if kind == "floor":
        # A ground plane below a horizon, which the disparity field tilts towards the camera.
        horizon = rng.uniform(-0.2, 0.8) * h
        return y > horizon, w / 2, horizon, max(h, w)
    if kind == "bar":
        # Thin structure: a straight bar 1 to 3 px wide, any direction.
        angle = rng.uniform(0, math.pi)
        width = rng.uniform(1.0, 3.0)
        length = rng.uniform(0.3, 1.0) * max(h, w)
        u = (x - cx) * math.cos(angle) + (y - cy) * math.sin(angle)
        v = -(x - cx) * math.sin(angle) + (y - cy) * math.cos(angle)
        return (np.abs(v) < width / 2) & (np.abs(u) < length / 2), cx, cy, width
    size = rng.uniform(*size_range) * min(h, w)
    if kind == "ellipse":
        a, b = size, size * rng.uniform(0.4, 1.6)
        angle = rng.uniform(0, math.pi)
        u = (x - cx) * math.cos(angle) + (y - cy) * math.sin(angle)
        v = -(x - cx) * math.sin(angle) + (y - cy) * math.cos(angle)
        return (u / a) ** 2 + (v / b) ** 2 < 1, cx, cy, size
    # Convex polygon: intersection of half-planes around the centre.
    mask = np.ones_like(x, dtype=bool)
    for k in range(int(rng.integers(3, 7))):
        angle = 2 * math.pi * k / 6 + rng.uniform(-0.4, 0.4)
        reach = size * rng.uniform(0.6, 1.2)
        mask &= (x - cx) * math.cos(angle) + (y - cy) * math.sin(angle) < reach
    return mask, cx, cy, size


def make_scene(height: int, width: int, max_disparity: int, seed: int,
               noise: Optional[float] = None, grey: Optional[bool] = None,
               photometric: bool = True, textureless: float = TEXTURELESS_SHARE,
               photo: bool = False, textures: Optional[TextureBank] = None,
               photo_share: float = 0.8, camera: bool = True) -> Sample:
    """Draws one procedural stereo pair.

    Disparities lie in [1, max_disparity - 1]; the left pixel (y, x) shows the
    point that the right image shows at (y, x - d). Surfaces are layers drawn
    front to back by disparity in both views, so occlusions and the areas that
    only one view sees come out as they would with a camera. ``noise`` (the
    standard deviation of the sensor noise, in [0, 1] units) and ``grey``
    (a grey pair with three equal channels) are drawn from the seed when None;
    ``photometric=False`` leaves out the gain, bias and gamma differences
    between the views; ``textureless`` is each surface's chance of having no
    texture (the geometry, disparity and occlusion, does not depend on it).

    ``photo=True`` draws a scene that looks photographed: more objects, from
    small to larger than the crop, a ground plane, bundles of thin bars at
    any angle, ``photo_share`` of the textured surfaces wearing patches of
    the photographs in ``textures`` (a :class:`.textures.TextureBank`; none:
    procedural textures only), and the two views through
    :func:`.textures.camera_effects` instead of the gain, bias, gamma and
    noise above (``noise`` and ``photometric`` are then not used;
    ``camera=False`` leaves the views as rendered).
    """
    if not 0.0 <= textureless <= 1.0:
        raise StereoError(f"make_scene: textureless must lie in [0, 1], got {textureless}")
    if height < 4 or width < 4 or max_disparity < 4:
        raise StereoError(f"make_scene: needs height, width >= 4 and max_disparity >= 4, got "
                          f"{height}x{width} with max_disparity {max_disparity}")
    rng = np.random.default_rng(seed)
    top = float(max_disparity - 1)
    ext = width + max_disparity + 2  # left coordinates that the right image can see
    ws = ext * SUPERSAMPLE
    x = ((np.arange(ws, dtype=np.float32) + 0.5) / SUPERSAMPLE - 0.5)[None, :].repeat(height, 0)
    y = np.arange(height, dtype=np.float32)[:, None].repeat(ws, 1)
    grey = bool(rng.random() < 0.35) if grey is None else grey

    # Layers: (disparity field, mask, colour image) on the sub-sampled grid.
    layers = []
    far = rng.uniform(1.0, top * 0.45)
    back_d = _disparity_field(rng, y, x, 1.0, max(far, 1.5), width / 2, height / 2,
                              max(height, width), curved=rng.random() < 0.4)
    layers.append((back_d, np.ones_like(back_d, dtype=bool)))
    if photo:
        kinds = ["ellipse", "polygon", "bar", "spokes", "floor"]
        odds = [0.3, 0.35, 0.18, 0.12, 0.05]
        n_shapes = int(rng.integers(3, 11))
        size_range = (0.04, 0.8)
    else:
        kinds, odds = ["ellipse", "polygon", "polygon", "bar"], [0.35, 0.35, 0.1, 0.2]
        n_shapes = int(rng.integers(2, 7))
        size_range = (0.08, 0.35)
    for _ in range(n_shapes):
        kind = rng.choice(kinds, p=odds)
        mask, cx, cy, size = _shape_mask(rng, y, x, height, width, kind, size_range)
        lo = rng.uniform(1.0, top * 0.8)
        if kind == "floor":
            lo = rng.uniform(1.0, top * 0.5)
            d = lo + rng.uniform(0.05, 0.4) * (y - cy) + rng.uniform(-0.05, 0.05) * (x - cx)
            layers.append((np.clip(d, 1.0, top).astype(np.float32), mask))
            continue
        d = _disparity_field(rng, y, x, lo, min(top, lo + top * 0.4), cx, cy, size,
                             curved=kind not in ("bar", "spokes") and rng.random() < 0.4)
        layers.append((d, mask))

    images = []
    for d, mask in layers:
        base = rng.uniform(0.15, 0.85, size=3).astype(np.float32)
        if grey:
            base[:] = base[0]
        tint = rng.uniform(0.5, 1.0, size=3).astype(np.float32)
        if grey:
            tint[:] = 1.0
        amp = rng.uniform(0.05, 0.35)
        if photo and textures is not None and rng.random() >= textureless and (
                rng.random() < photo_share):
            img = textures.patch(rng, height, ext, SUPERSAMPLE)
            if grey:
                img = img.mean(0, keepdims=True).repeat(3, 0)
            images.append(img)
            continue
        t = _texture(rng, y, x, (height, ws), textureless)
        images.append(np.clip(base[:, None, None] + amp * tint[:, None, None] * t[None], 0, 1))

    # Left view: the nearest layer (largest disparity) at each sub-sample.
    disp_stack = np.stack([np.where(m, d, -np.inf) for d, m in layers])   # (L, H, ws)
    front = disp_stack.argmax(0)
    rows, cols = np.indices(front.shape)
    colour_stack = np.stack(images)                                        # (L, 3, H, ws)
    left_ss = colour_stack[front, :, rows, cols]                           # (H, ws, 3)
    truth_ss = disp_stack[front, rows, cols]

    # Right view: splat every layer's sub-samples to x - d, nearest wins.
    right_ss = np.full((height, ws, 3), np.nan, np.float32)
    zbuf = np.full((height, ws), -np.inf, np.float32)
    for li, (d, m) in enumerate(layers):
        tx = np.rint((x - d + 0.5) * SUPERSAMPLE - 0.5).astype(np.int64)
        ok = m & (tx >= 0) & (tx < ws)
        # Write far to near so the nearest sample stays where several land.
        yy, xs, txx = rows[ok], cols[ok], tx[ok]
        dd = d[ok]
        order = np.argsort(dd, kind="stable")
        yy, xs, txx, dd = yy[order], xs[order], txx[order], dd[order]
        nearer = dd >= zbuf[yy, txx]
        yy, xs, txx, dd = yy[nearer], xs[nearer], txx[nearer], dd[nearer]
        zbuf[yy, txx] = dd
        right_ss[yy, txx] = colour_stack[li][:, yy, xs].T
    # Sub-samples no surface reached (stretched slants) take their row neighbour.
    hole = np.isnan(right_ss[..., 0])
    if hole.any():
        idx = np.where(~hole, np.arange(ws)[None, :], 0)
        np.maximum.accumulate(idx, axis=1, out=idx)
        right_ss = right_ss[rows, idx]
        zbuf = zbuf[rows, idx]
        right_ss = np.nan_to_num(right_ss, nan=0.5)

    def pixels(a):  # (H, ws, ...) sub-samples -> (H, width, ...) pixel means
        a = a[:, :width * SUPERSAMPLE]
        return a.reshape(height, width, SUPERSAMPLE, *a.shape[2:]).mean(2)

    left = pixels(left_ss)
    right = pixels(right_ss)
    centre = SUPERSAMPLE // 2
    truth = truth_ss[:, centre::SUPERSAMPLE][:, :width]
    # A left pixel is seen by the right camera when the nearest surface at its
    # match is the pixel's own (same disparity) and the match is on the image.
    xr = np.arange(width)[None, :] - truth
    txr = np.rint((xr + 0.5) * SUPERSAMPLE - 0.5).astype(np.int64)
    inside = txr >= 0
    z = zbuf[np.arange(height)[:, None], np.clip(txr, 0, ws - 1)]
    occluded = ~inside | (z > truth + 0.5)

    if photo:
        views = camera_effects(rng, left, right, grey) if camera else [left, right]
        return _sample(views, truth, occluded)
    # Photometric differences: per-view gain, bias and gamma, then noise.
    noise = rng.uniform(0.0, 0.1) ** 1.5 * 3.2 if noise is None else noise  # 0 .. 0.1
    views = []
    for img in (left, right):
        gain = rng.uniform(0.85, 1.15, size=3)
        bias = rng.uniform(-0.06, 0.06, size=3)
        gamma = rng.uniform(0.85, 1.15)
        if grey:
            gain[:], bias[:] = gain[0], bias[0]
        if photometric:
            img = np.clip(img * gain + bias, 0, 1) ** gamma
        n = rng.normal(0, noise, img.shape[:2] + ((1,) if grey else (3,)))
        views.append(np.clip(img + n, 0, 1).astype(np.float32))
    return _sample(views, truth, occluded)


def _sample(views, truth: np.ndarray, occluded: np.ndarray) -> Sample:
    return {
        "left": torch.from_numpy(np.ascontiguousarray(views[0].transpose(2, 0, 1))),
        "right": torch.from_numpy(np.ascontiguousarray(views[1].transpose(2, 0, 1))),
        "disparity": torch.from_numpy(np.ascontiguousarray(truth.astype(np.float32))),
        "occluded": torch.from_numpy(np.ascontiguousarray(occluded)),
    }


class ProceduralScenes(torch.utils.data.Dataset):
    """``count`` procedural pairs of ``height`` x ``width``; pair ``i`` is
    :func:`make_scene` with seed ``seed * 1_000_003 + i``, so two datasets with
    different seeds (training, held-out) share no scene."""

    def __init__(self, count: int, height: int, width: int, max_disparity: int, seed: int = 0):
        self.count, self.height, self.width = count, height, width
        self.max_disparity, self.seed = max_disparity, seed

    def __len__(self) -> int:
        return self.count

    def __getitem__(self, i: int) -> Sample:
        if not 0 <= i < self.count:
            raise IndexError(i)
        return make_scene(self.height, self.width, self.max_disparity,
                          self.seed * 1_000_003 + i)


# --- users' folders ----------------------------------------------------------------

def _files(folder: str, suffixes: Sequence[str]) -> Dict[str, str]:
    out = {}
    for name in sorted(os.listdir(folder)):
        stem, ext = os.path.splitext(name)
        if ext.lower() in suffixes:
            out.setdefault(stem, os.path.join(folder, name))
    return out


def _as_rgb(img: torch.Tensor) -> torch.Tensor:
    return img.expand(3, -1, -1).contiguous() if img.shape[0] == 1 else img


class FolderPairs(torch.utils.data.Dataset):
    """Pairs from a folder with subfolders ``left``, ``right`` and ``disparity``.

    Files pair up by stem (``left/0001.png``, ``right/0001.png``,
    ``disparity/0001.pfm``). Disparity maps are PFM, 16-bit PNG scaled by 256
    (``disparity_scale`` overrides the scale) or ``.npy``; pixels without
    truth (``inf``, NaN, 0 or negative) get 0 in the sample."""

    def __init__(self, root: str, disparity_scale: Optional[float] = None):
        if not os.path.isdir(root):
            raise StereoError(f"data folder {root!r} does not exist")
        dirs = {k: os.path.join(root, k) for k in ("left", "right", "disparity")}
        missing = [k for k, d in dirs.items() if not os.path.isdir(d)]
        if missing:
            raise StereoError(f"data folder {root!r} needs subfolders left/, right/ and "
                              f"disparity/; missing: {', '.join(m + '/' for m in missing)}")
        lefts = _files(dirs["left"], IMAGE_SUFFIXES)
        rights = _files(dirs["right"], IMAGE_SUFFIXES)
        disps = _files(dirs["disparity"], DISPARITY_SUFFIXES)
        stems = sorted(set(lefts) & set(rights) & set(disps))
        if not stems:
            raise StereoError(
                f"data folder {root!r} has no complete pair: found {len(lefts)} left, "
                f"{len(rights)} right and {len(disps)} disparity files, none sharing a stem "
                f"(disparity as .pfm, .png or .npy)")
        self.root, self.scale = root, disparity_scale
        self.items: List[Tuple[str, str, str]] = [(lefts[s], rights[s], disps[s]) for s in stems]
        self.stems = stems

    def __len__(self) -> int:
        return len(self.items)

    def __getitem__(self, i: int) -> Sample:
        lp, rp, dp = self.items[i]
        left, right = _as_rgb(read_image(lp)), _as_rgb(read_image(rp))
        disp = read_disparity(dp, self.scale)
        if left.shape != right.shape or left.shape[1:] != disp.shape:
            raise StereoError(
                f"pair {self.stems[i]!r} in {self.root!r}: left {tuple(left.shape[1:])}, right "
                f"{tuple(right.shape[1:])} and disparity {disp.shape} differ in size")
        disp = np.where(np.isfinite(disp) & (disp > 0), disp, 0).astype(np.float32)
        return {"left": left, "right": right, "disparity": torch.from_numpy(disp),
                "occluded": torch.zeros(disp.shape, dtype=torch.bool)}


# --- crops and splits ----------------------------------------------------------------

def random_crop(sample: Sample, height: int, width: int, generator: torch.Generator) -> Sample:
    """The same random ``height`` x ``width`` window of every map of ``sample``."""
    h, w = sample["disparity"].shape
    if height > h or width > w:
        raise StereoError(f"crop {height}x{width} is larger than the pair ({h}x{w})")
    y0 = int(torch.randint(0, h - height + 1, (1,), generator=generator))
    x0 = int(torch.randint(0, w - width + 1, (1,), generator=generator))
    return {k: v[..., y0:y0 + height, x0:x0 + width].contiguous() for k, v in sample.items()}


def split(count: int, validation_fraction: float, seed: int = 0) -> Tuple[List[int], List[int]]:
    """Shuffles ``range(count)`` with ``seed`` and returns (training, validation)
    indices; validation gets ``round(count * fraction)`` items, at least one when
    the fraction is positive and there are two items or more."""
    if not 0 <= validation_fraction < 1:
        raise StereoError(f"validation fraction must be in [0, 1), got {validation_fraction}")
    order = torch.randperm(count, generator=torch.Generator().manual_seed(seed)).tolist()
    n_val = int(round(count * validation_fraction))
    if validation_fraction > 0 and count >= 2:
        n_val = max(1, min(n_val, count - 1))
    return sorted(order[n_val:]), sorted(order[:n_val])
