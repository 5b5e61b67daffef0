"""Synthetic rectified pairs with known disparity, for the demo, tests and
benchmarks.

``dots``: grey random-dot surfaces (a slanted plane, two rectangles and a
disc) at integer disparities. ``slanted``: a colour scene with planes slanted
in x and y, textured and textureless surfaces, a radiometric difference
between the views and occlusions, rendered at sub-pixel disparities.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Dict, List

import numpy as np
import torch

from .errors import StereoError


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


def _texture(rng: np.random.Generator, height: int, width: int, grain: float,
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
    tex = lambda grain, contrast: _texture(rng, H, W, grain, contrast)  # noqa: E731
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


SCENES: Dict[str, Callable[..., Scene]] = {"dots": dots, "slanted": slanted}
# The largest disparity the stereo tool searches on each built-in pair by default.
BUILTIN_MAX_DISPARITY: Dict[str, int] = {"dots": 23, "slanted": 47}
