"""Users' stereo data for training and evaluation, and how training cuts it.

:class:`FolderPairs` reads a user's folder: ``left/``, ``right/`` and
``disparity/`` subfolders with files of the same stem, disparity as PFM
(pixels, ``inf`` = no value) or 16-bit PNG (disparity x 256, 0 = no value),
or ``.npy``. Its samples have the format of the procedural scenes of
:mod:`.scenes` (a dict of float32 tensors: ``left`` and ``right`` (3, H, W)
in [0, 1], ``disparity`` (H, W) in pixels with 0 where there is no truth,
``occluded`` (H, W) bool, all false for user data, which does not say).

:func:`random_crop` cuts training crops, :func:`split` makes a validation split.
"""
from __future__ import annotations

import os
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np
import torch

from .errors import StereoError
from .io import read_disparity, read_image
from .scenes import Sample

IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".ppm", ".bmp", ".tif", ".tiff")
DISPARITY_SUFFIXES = (".pfm", ".png", ".npy")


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
