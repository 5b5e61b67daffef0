"""Rectified pairs with known disparity: the procedural training scenes and
the stereo tool's built-in pairs (for the demo, tests and benchmarks).

:func:`make_scene` draws a procedural pair from a seed (one sample: a dict of
float32 tensors, ``left`` and ``right`` (3, H, W) in [0, 1], ``disparity``
(H, W) in pixels, ``occluded`` (H, W) bool, true where the left pixel has no
match in the right image): a slanted or curved background, slanted and
curved foreground shapes, thin bars, textured and textureless surfaces,
occlusions, photometric differences between the views and sensor noise;
with ``photo=True`` photographs as textures (:mod:`.textures`), objects of
many sizes, bundles of thin bars, a ground plane and camera effects.
:class:`ProceduralScenes` gives scene ``i`` of a seed, the same on every
process and every run.

Built-in pairs (:data:`SCENES`): ``dots``, grey random-dot surfaces (a
slanted plane, two rectangles and a disc) at integer disparities;
``slanted``, a colour scene with planes slanted in x and y, textured and
textureless surfaces, a radiometric difference between the views and
occlusions, rendered at sub-pixel disparities; ``motorcycle``, a real
photograph pair with measured truth (scikit-image's copy of the Middlebury
Motorcycle pair), the evaluation's real check.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Tuple

import numpy as np
import torch
import torch.nn.functional as F

from .errors import StereoError
from .textures import TextureBank, camera_effects

Sample = Dict[str, torch.Tensor]
SUPERSAMPLE = 4  # sub-samples per pixel along x when rendering


# --- procedural training scenes ------------------------------------------------------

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


def _pattern(rng: np.random.Generator, y: np.ndarray, x: np.ndarray, shape,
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
        t = _pattern(rng, y, x, (height, ws), textureless)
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



# --- built-in pairs of the stereo tool -------------------------------------------------

@dataclass
class Scene:
    left: torch.Tensor      # float32 (C, H, W) in [0, 1]
    right: torch.Tensor
    truth: np.ndarray       # float32 (H, W): disparity of every left pixel
    visible: np.ndarray     # bool (H, W): the left pixel is seen in the right image


def dots(height: int = 120, width: int = 160, max_disparity: int = 23, seed: int = 0,
         noise: float = 0.08) -> Scene:
    """A random-dot pair: each surface has its own brightness plus fine dots;
    a slanted background, two rectangles and a disc in front, disparities
    2 .. ``max_disparity``."""
    if max_disparity < 4 or height < 8 or width < 2 * max_disparity:
        raise StereoError("the dots pair needs a maximum disparity of at least 4, a height of "
                          "at least 8 and a width of at least twice the maximum disparity")
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    top = max_disparity
    disparity = np.floor(2 + (top * 0.35) * x / width).astype(np.int64)    # slanted plane
    brightness = np.full((height, width), 0.3)
    shapes = [
        ((y > height * 0.15) & (y < height * 0.55) & (x > width * 0.2) & (x < width * 0.5),
         int(top * 0.6), 0.7),
        ((y > height * 0.5) & (y < height * 0.85) & (x > width * 0.55) & (x < width * 0.85),
         int(top * 0.8), 0.55),
        ((y - height * 0.7) ** 2 + (x - width * 0.3) ** 2 < (min(height, width) * 0.15) ** 2,
         top, 0.85),
    ]
    for region, d, b in shapes:
        disparity[region] = d
        brightness[region] = b
    dots_ = rng.random((height, width)) < 0.5
    left = np.clip(brightness + np.where(dots_, 0.12, -0.12), 0, 1)

    # Right image: every left pixel moves left by its disparity; nearer
    # surfaces (larger disparity) cover farther ones. Uncovered pixels get new dots.
    right = np.clip(0.3 + np.where(rng.random((height, width)) < 0.5, 0.12, -0.12), 0, 1)
    owner = np.full((height, width), -1)
    order = np.argsort(disparity, axis=None, kind="stable")
    ys, xs = np.unravel_index(order, disparity.shape)
    xr = xs - disparity[ys, xs]
    ok = xr >= 0
    right[ys[ok], xr[ok]] = left[ys[ok], xs[ok]]
    owner[ys[ok], xr[ok]] = xs[ok]
    xr_all = x - disparity
    visible = (xr_all >= 0) & (owner[y, np.clip(xr_all, 0, None)] == x)
    right = np.clip(right + rng.normal(0, noise, right.shape), 0, 1)
    return Scene(torch.from_numpy(left.astype(np.float32))[None],
                 torch.from_numpy(right.astype(np.float32))[None],
                 disparity.astype(np.float32), visible)


def _field_sampler(rng: np.random.Generator, height: int, width: int, grain: float,
             contrast: float) -> Callable[[np.ndarray, np.ndarray], np.ndarray]:
    """A smooth random field over the left image plane, sampled bilinearly at
    any (x, y): the same surface point looks the same in both views."""
    import torch.nn.functional as F
    pad = 4
    field = torch.from_numpy(rng.normal(0, 1, (height + 2 * pad, width + 2 * pad)).astype(np.float32))
    size = max(1, int(round(grain)) * 2 + 1)
    if size > 1:
        field = F.avg_pool2d(field[None, None], size, 1, size // 2, count_include_pad=False)[0, 0]
    f = field.numpy()
    f = contrast * f / max(float(f.std()), 1e-6)

    def sample(xs: np.ndarray, ys: np.ndarray) -> np.ndarray:
        xs = np.clip(xs + pad, 0, f.shape[1] - 1.001)
        ys = np.clip(ys + pad, 0, f.shape[0] - 1.001)
        x0, y0 = np.floor(xs).astype(np.int64), np.floor(ys).astype(np.int64)
        ax, ay = xs - x0, ys - y0
        return ((1 - ay) * ((1 - ax) * f[y0, x0] + ax * f[y0, x0 + 1])
                + ay * ((1 - ax) * f[y0 + 1, x0] + ax * f[y0 + 1, x0 + 1]))

    return sample


@dataclass
class _Surface:
    region: Callable[[np.ndarray, np.ndarray], np.ndarray]   # (x_left, y) -> bool
    plane: tuple          # disparity a + b*x + c*y, x in left-image columns
    colour: tuple         # base RGB
    texture: Callable[[np.ndarray, np.ndarray], np.ndarray]


def slanted(height: int = 240, width: int = 320, max_disparity: int = 47, seed: int = 0,
            noise: float = 0.02) -> Scene:
    """A colour pair with sub-pixel, slanted surfaces: a textured background
    slanted in x, a weakly textured floor slanted in y, a textured box facing
    the camera, a textureless box slanted in x and a textured disc in front
    (disparity ``max_disparity``). The right view is 8 % darker."""
    if max_disparity < 8 or height < 16 or width < 2 * max_disparity:
        raise StereoError("the slanted pair needs a maximum disparity of at least 8, a height of "
                          "at least 16 and a width of at least twice the maximum disparity")
    rng = np.random.default_rng(seed)
    H, W, D = height, width, float(max_disparity)
    tex = lambda grain, contrast: _field_sampler(rng, H, W, grain, contrast)  # noqa: E731
    flat = lambda xs, ys: np.zeros_like(xs)   # noqa: E731  (no texture)
    surfaces: List[_Surface] = [
        _Surface(lambda xs, ys: np.ones_like(xs, bool), (0.12 * D, 0.22 * D / W, 0.0),
                 (0.45, 0.5, 0.6), tex(1.0, 0.12)),
        _Surface(lambda xs, ys: ys > 0.72 * H,
                 (0.34 * D - 0.72 * H * (0.3 * D / (0.28 * H)), 0.0, 0.3 * D / (0.28 * H)),
                 (0.55, 0.45, 0.35), tex(3.0, 0.03)),
        _Surface(lambda xs, ys: (xs > 0.14 * W) & (xs < 0.42 * W) & (ys > 0.12 * H) & (ys < 0.5 * H),
                 (0.55 * D, 0.0, 0.0), (0.7, 0.3, 0.25), tex(0.0, 0.15)),
        _Surface(lambda xs, ys: (xs > 0.55 * W) & (xs < 0.86 * W) & (ys > 0.18 * H) & (ys < 0.6 * H),
                 (0.62 * D - 0.55 * W * (0.22 * D / (0.31 * W)), 0.22 * D / (0.31 * W), 0.0),
                 (0.3, 0.6, 0.35), flat),
        _Surface(lambda xs, ys: (xs - 0.33 * W) ** 2 + (ys - 0.74 * H) ** 2
                 < (0.13 * min(H, W)) ** 2, (D, 0.0, 0.0), (0.85, 0.8, 0.3), tex(0.0, 0.1)),
    ]

    def render(right_view: bool):
        y, x = np.mgrid[0:H, 0:W].astype(np.float64)
        best_d = np.full((H, W), -np.inf)
        owner = np.full((H, W), -1)
        x_left = np.zeros((H, W))
        for i, s in enumerate(surfaces):
            a, b, c = s.plane
            xl = (x + a + c * y) / (1 - b) if right_view else x
            d = a + b * xl + c * y
            hit = s.region(xl, y) & (xl >= 0) & (xl <= W - 1) & (d > best_d)
            best_d[hit], owner[hit], x_left[hit] = d[hit], i, xl[hit]
        img = np.zeros((3, H, W))
        for i, s in enumerate(surfaces):
            m = owner == i
            t = s.texture(x_left[m], y[m])
            for ch in range(3):
                img[ch][m] = s.colour[ch] + t
        return img, best_d, owner

    left, truth, owner_l = render(False)
    right, _, owner_r = render(True)
    # Right pixels that no surface covers (off the left image) get fresh texture.
    bare = owner_r < 0
    right[:, bare] = 0.45 + 0.12 * rng.normal(0, 1, (3, int(bare.sum())))
    right = right * 0.92
    left = left + rng.normal(0, noise, left.shape)
    right = right + rng.normal(0, noise, right.shape)
    xr = np.arange(W)[None, :] - truth
    col = np.clip(np.round(xr), 0, W - 1).astype(np.int64)
    visible = (xr >= -0.5) & (owner_r[np.arange(H)[:, None], col] == owner_l)
    return Scene(torch.from_numpy(np.clip(left, 0, 1).astype(np.float32)),
                 torch.from_numpy(np.clip(right, 0, 1).astype(np.float32)),
                 truth.astype(np.float32), visible)


def motorcycle(height: int = 0, width: int = 0, max_disparity: int = 0, seed: int = 0,
               noise: float = 0.0) -> Scene:
    """The real Middlebury Motorcycle pair that scikit-image ships (741x500,
    disparities 7 to 60 px, truth on 93 % of the pixels): a photograph pair
    for evaluation, never for training. Its size and content are fixed; the
    arguments that shape the synthetic pairs are not used."""
    try:
        from skimage import data as skdata
    except ImportError:
        raise StereoError("the motorcycle pair comes with scikit-image, which is not "
                          "installed (pip install scikit-image)") from None
    left, right, disparity = skdata.stereo_motorcycle()
    as_tensor = lambda a: torch.from_numpy(  # noqa: E731
        np.ascontiguousarray(a.transpose(2, 0, 1)).astype(np.float32) / 255.0)
    truth = np.asarray(disparity, dtype=np.float32)
    visible = np.isfinite(truth) & (truth > 0)
    return Scene(as_tensor(left), as_tensor(right), np.where(visible, truth, 0).astype(np.float32),
                 visible)


SCENES: Dict[str, Callable[..., Scene]] = {"dots": dots, "slanted": slanted,
                                           "motorcycle": motorcycle}
# Pairs that are photographs: fixed in size, not drawn from a seed.
REAL_SCENES = ("motorcycle",)
# The largest disparity the stereo tool searches on each built-in pair by default.
BUILTIN_MAX_DISPARITY: Dict[str, int] = {"dots": 23, "slanted": 47, "motorcycle": 63}
