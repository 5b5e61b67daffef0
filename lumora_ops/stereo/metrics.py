"""Scores a disparity map against ground truth.

A truth pixel counts when it is finite and positive (PFM marks holes with
``inf``, PNG with 0) and, if given, inside ``valid``. An estimate pixel that
is not finite (NaN after a left-right check without fill) is missing: it
counts as bad in the bad-pixel rates and lowers the density, and the errors
are taken over the pixels that have both.
"""
from __future__ import annotations

from typing import Dict, Optional, Union

import numpy as np
import torch

from .errors import StereoError

ArrayLike = Union[np.ndarray, torch.Tensor]
BAD_THRESHOLDS = (1.0, 2.0, 4.0)
SCORE_KEYS = ("bad1", "bad2", "bad4", "mae", "rms", "density", "pixels")


def _numpy(a: ArrayLike) -> np.ndarray:
    if isinstance(a, torch.Tensor):
        a = a.detach().cpu().numpy()
    return np.asarray(a)


def truth_mask(truth: ArrayLike, valid: Optional[ArrayLike] = None) -> np.ndarray:
    """Pixels with usable truth: finite and > 0, and inside ``valid`` if given."""
    t = _numpy(truth).astype(np.float64)
    mask = np.isfinite(t) & (t > 0)
    if valid is not None:
        v = _numpy(valid)
        if v.shape != t.shape:
            raise StereoError(f"the valid mask has shape {v.shape}, the truth {t.shape}")
        mask &= v.astype(bool)
    return mask


def score(disparity: ArrayLike, truth: ArrayLike, valid: Optional[ArrayLike] = None
          ) -> Dict[str, float]:
    """Scores ``disparity`` (H, W) against ``truth`` (H, W).

    Returns a dict with
    ``bad1``, ``bad2``, ``bad4``: fraction of truth pixels whose estimate is
    missing or off by more than 1, 2, 4 px;
    ``mae``, ``rms``: mean and root-mean-square absolute error in px over the
    truth pixels that have an estimate;
    ``density``: fraction of truth pixels that have an estimate;
    ``pixels``: number of truth pixels.
    With no usable truth pixel the rates and errors are NaN."""
    d = _numpy(disparity).astype(np.float64)
    t = _numpy(truth).astype(np.float64)
    if d.shape != t.shape:
        raise StereoError(f"the disparity map has shape {d.shape}, the truth {t.shape}")
    mask = truth_mask(t, valid)
    n = int(mask.sum())
    if n == 0:
        nan = float("nan")
        return {"bad1": nan, "bad2": nan, "bad4": nan, "mae": nan, "rms": nan,
                "density": nan, "pixels": 0}
    est = d[mask]
    have = np.isfinite(est)
    err = np.abs(est - t[mask])
    out: Dict[str, float] = {}
    for thr in BAD_THRESHOLDS:
        out[f"bad{int(thr)}"] = float(((~have) | (err > thr)).sum() / n)
    e = err[have]
    out["mae"] = float(e.mean()) if e.size else float("nan")
    out["rms"] = float(np.sqrt((e * e).mean())) if e.size else float("nan")
    out["density"] = float(have.sum() / n)
    out["pixels"] = n
    return out
