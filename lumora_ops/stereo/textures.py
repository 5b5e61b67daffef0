"""Photographs as surface textures, and what a camera does to the views.

A :class:`TextureBank` holds photographs (scikit-image's openly licensed
sample images and any folder a user names) and cuts random patches from
them: zoomed, flipped, turned and recoloured, so the procedural scenes of
:mod:`.data` can wear real textures while keeping their exact geometry.
:func:`camera_effects` turns a rendered pair into one that looks taken with
two real cameras: defocus, exposure, gain and gamma differences between the
views, vignetting, sensor noise, JPEG artefacts and a slight vertical
misalignment of the right view.
"""
from __future__ import annotations

import io
import math
import os
from typing import List, Optional, Sequence

import numpy as np
import torch
import torch.nn.functional as F

from .errors import StereoError

IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".ppm", ".bmp", ".tif", ".tiff")
# Files of scikit-image's data folder that are not photographs of surfaces
# (silhouettes, test charts, a stack of faces) or that are kept for
# evaluation (the motorcycle pair is never trained on).
_SKIMAGE_SKIP = ("motorcycle", "lfw_subset", "horse", "phantom", "chessboard", "logo",
                 "no_time_for_that", "multipage", "clock_motion", "color")
MIN_SIDE = 32        # smaller images are skipped
MAX_SIDE = 1024      # larger ones are shrunk to this longest side on loading


def skimage_texture_files() -> List[str]:
    """The photographs in the installed scikit-image's data folder (empty
    when scikit-image is not installed), the motorcycle pair excluded."""
    try:
        from skimage import data as skdata
    except ImportError:
        return []
    folder = skdata.data_dir
    return sorted(os.path.join(folder, n) for n in os.listdir(folder)
                  if n.lower().endswith(IMAGE_SUFFIXES)
                  and not n.lower().startswith(_SKIMAGE_SKIP))


def folder_texture_files(folder: str) -> List[str]:
    """The image files in ``folder`` and its subfolders, sorted."""
    if not os.path.isdir(folder):
        raise StereoError(f"texture folder {folder!r} does not exist")
    out = []
    for root, _, names in os.walk(folder):
        out += [os.path.join(root, n) for n in names if n.lower().endswith(IMAGE_SUFFIXES)]
    if not out:
        raise StereoError(f"texture folder {folder!r} holds no image "
                          f"({', '.join(IMAGE_SUFFIXES)})")
    return sorted(out)


def _load(path: str) -> Optional[np.ndarray]:
    """(H, W, 3) float32 in [0, 1], or None for an image too small to use."""
    from .io import read_image
    img = read_image(path)
    if img.shape[0] == 1:
        img = img.expand(3, -1, -1)
    h, w = img.shape[1:]
    if min(h, w) < MIN_SIDE:
        return None
    if max(h, w) > MAX_SIDE:
        s = MAX_SIDE / max(h, w)
        img = F.interpolate(img[None], size=(max(1, round(h * s)), max(1, round(w * s))),
                            mode="bilinear", antialias=True, align_corners=False)[0]
    return np.ascontiguousarray(img.clamp(0, 1).permute(1, 2, 0).numpy())


class TextureBank:
    """Photographs to texture surfaces with.

    Args:
        files: image files (grey or colour, anything :func:`.io.read_image`
            reads); images smaller than 32 px on a side are skipped.
    """

    def __init__(self, files: Sequence[str]):
        self.files = list(files)
        self.images: List[np.ndarray] = []
        for f in self.files:
            img = _load(f)
            if img is not None:
                self.images.append(img)
        if not self.images:
            raise StereoError("the texture bank has no usable image (each needs at least "
                              f"{MIN_SIDE} px on a side)")

    @classmethod
    def from_spec(cls, spec: Optional[str]) -> Optional["TextureBank"]:
        """The bank a ``--textures`` option names: ``builtin`` (scikit-image's
        photographs), ``none`` (no bank: procedural textures only) or a
        folder, whose images join the built-in ones."""
        if spec is None or spec == "none":
            return None
        files = skimage_texture_files()
        if spec != "builtin":
            files += folder_texture_files(spec)
        if not files:
            raise StereoError("--textures builtin needs scikit-image (pip install "
                              "scikit-image) or a folder of images")
        return cls(files)

    def __len__(self) -> int:
        return len(self.images)

    def patch(self, rng: np.random.Generator, height: int, width: int,
              supersample: int = 1) -> np.ndarray:
        """A random patch (3, height, width * supersample) in [0, 1]: a window
        of one photograph, zoomed by 0.35 to 2.5 output pixels per source
        pixel, flipped or turned, its colours mixed and its contrast
        changed; ``supersample`` sub-samples per pixel along x."""
        img = self.images[int(rng.integers(len(self.images)))]
        if rng.random() < 0.5:
            img = img.transpose(1, 0, 2)                  # turned by a quarter
        sh, sw = img.shape[:2]
        zoom = math.exp(rng.uniform(math.log(0.35), math.log(2.5)))
        zoom = max(zoom, height / sh, width / sw)          # the window must fit
        ch, cw = min(sh, height / zoom), min(sw, width / zoom)
        y0 = rng.uniform(0, sh - ch)
        x0 = rng.uniform(0, sw - cw)
        # Bilinear sampling of the window on the output grid (sub-samples along x).
        ys = y0 + (np.arange(height) + 0.5) * ch / height - 0.5
        xs = x0 + (np.arange(width * supersample) + 0.5) * cw / (width * supersample) - 0.5
        # Only the window (and a margin for the blur) is sampled from.
        k = int(2 * round(0.5 / zoom) + 1) if zoom < 1 else 1
        ya, xa = max(0, int(y0) - k), max(0, int(x0) - k)
        yb, xb = min(sh, int(y0 + ch) + k + 2), min(sw, int(x0 + cw) + k + 2)
        src = torch.from_numpy(np.ascontiguousarray(img[ya:yb, xa:xb])).permute(2, 0, 1)[None]
        if k > 1:
            # Shrinking: blur first so the patch does not alias.
            src = F.avg_pool2d(src, k, 1, k // 2, count_include_pad=False)
        sh, sw = yb - ya, xb - xa
        ys, xs = ys - ya, xs - xa
        grid = torch.from_numpy(np.stack(np.broadcast_arrays(
            (xs[None, :] + 0.5) / sw * 2 - 1, (ys[:, None] + 0.5) / sh * 2 - 1), -1)
            .astype(np.float32))[None]
        out = F.grid_sample(src, grid, mode="bilinear", padding_mode="border",
                            align_corners=False)[0].numpy()
        if rng.random() < 0.5:
            out = out[:, :, ::-1]
        if rng.random() < 0.5:
            out = out[:, ::-1, :]
        # Colours: a random mix of the channels, then contrast and brightness.
        mix = np.eye(3, dtype=np.float32) * rng.uniform(0.4, 1.0) + rng.uniform(
            0, 0.4, (3, 3)).astype(np.float32)
        mix = mix[rng.permutation(3)]
        mix /= mix.sum(1, keepdims=True)
        out = np.einsum("ij,jhw->ihw", mix, out)
        mean = out.mean()
        out = (out - mean) * rng.uniform(0.5, 1.4) + mean + rng.uniform(-0.2, 0.2)
        return np.clip(out, 0, 1).astype(np.float32)


# --- camera effects -------------------------------------------------------------------

def _gaussian_blur(img: np.ndarray, sigma: float) -> np.ndarray:
    """(H, W, C) blurred by a Gaussian of ``sigma`` px (edge pixels repeated)."""
    if sigma < 0.2:
        return img
    r = max(1, int(math.ceil(2.5 * sigma)))
    t = np.arange(-r, r + 1, dtype=np.float32)
    k = np.exp(-0.5 * (t / sigma) ** 2)
    k /= k.sum()
    h, w = img.shape[:2]
    for axis, n in ((0, h), (1, w)):
        padded = np.pad(img, [(r, r) if a == axis else (0, 0) for a in range(3)], mode="edge")
        acc = np.zeros_like(img)
        for i, kv in enumerate(k):
            acc += kv * (padded[i:i + n] if axis == 0 else padded[:, i:i + n])
        img = acc
    return img


def _jpeg(img: np.ndarray, quality: int) -> np.ndarray:
    """(H, W, 3) in [0, 1] through a JPEG encoder and decoder at ``quality``."""
    from PIL import Image
    buf = io.BytesIO()
    Image.fromarray((np.clip(img, 0, 1) * 255 + 0.5).astype(np.uint8)).save(
        buf, format="JPEG", quality=int(quality))
    buf.seek(0)
    with Image.open(buf) as im:
        return np.asarray(im.convert("RGB"), dtype=np.float32) / 255.0


def _shift_rows(img: np.ndarray, dy: float) -> np.ndarray:
    """(H, W, C) moved down by ``dy`` px (linear interpolation, edge rows repeated)."""
    h = img.shape[0]
    src = np.clip(np.arange(h) - dy, 0, h - 1)
    lo = np.floor(src).astype(np.int64)
    hi = np.minimum(lo + 1, h - 1)
    f = (src - lo).astype(np.float32)[:, None, None]
    return img[lo] * (1 - f) + img[hi] * f


def camera_effects(rng: np.random.Generator, left: np.ndarray, right: np.ndarray,
                   grey: bool = False) -> List[np.ndarray]:
    """The two views (H, W, 3) in [0, 1] as two real cameras would give them:
    a shared defocus with a small difference between the views, per-view
    exposure, gain, bias and gamma, vignetting around a random centre, noise
    that grows with the brightness, JPEG artefacts on some pairs and, on
    some, the right view moved up or down by at most 0.6 px. The truth of
    every pixel stays as it was (the vertical move is the only geometric
    change, and it is across the search direction)."""
    h, w = left.shape[:2]
    blur = rng.uniform(0, 1.3) if rng.random() < 0.6 else 0.0
    quality = int(rng.integers(35, 95)) if rng.random() < 0.4 else 0
    noise = rng.uniform(0.0, 0.1) ** 1.5 * 3.2              # 0 .. 0.1
    shot = rng.uniform(0, 0.03)
    dy = rng.uniform(-0.6, 0.6) if rng.random() < 0.5 else 0.0
    # Vignetting: the crop is a window of a larger frame whose centre lies anywhere near it.
    cy, cx = rng.uniform(-0.5, 1.5) * h, rng.uniform(-0.5, 1.5) * w
    radius = rng.uniform(1.0, 3.0) * max(h, w)
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    rr = ((yy - cy) ** 2 + (xx - cx) ** 2) / radius ** 2
    out = []
    for view, img in enumerate((left, right)):
        sigma = blur * rng.uniform(0.8, 1.2)
        img = _gaussian_blur(img, sigma)
        exposure = math.exp(rng.uniform(-0.25, 0.25))
        gain = rng.uniform(0.88, 1.12, size=3)
        bias = rng.uniform(-0.05, 0.05, size=3)
        gamma = rng.uniform(0.8, 1.25)
        if grey:
            gain[:], bias[:] = gain[0], bias[0]
        vignette = 1.0 - rng.uniform(0, 0.35) * rr[..., None]
        img = np.clip(img * exposure * gain * vignette + bias, 0, 1) ** gamma
        sd = np.sqrt(noise ** 2 + shot ** 2 * img)
        n = rng.normal(0, 1, img.shape[:2] + ((1,) if grey else (3,))) * sd
        img = np.clip(img + n, 0, 1)
        if view == 1 and dy:
            img = _shift_rows(img, dy)
        if quality:
            img = _jpeg(img, quality)
        out.append(img.astype(np.float32))
    return out

