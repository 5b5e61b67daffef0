"""Where the pixels off by more than 1 px lie on the Motorcycle pair.

    python benchmarks/learned_stereo_errors.py [--threads N] [M ...]

For the hand-set pipeline (the stereo tool's defaults) and each learned
checkpoint M (default: the shipped one), scored as the stereo tool scores
the pair (valid truth, the columns that see all 64 levels): the share of
those pixels off by more than 1 px, split into pixels occluded in the right
view (by the truth: a pixel to the right lands on or left of this one's
match), pixels near depth edges (the truth spans more than 2 px within 3 px),
flat pixels (the left image's grey level spans less than 0.06 within 3 px)
and the rest, and the share of the bad pixels whose estimate is too large.
"""
import argparse

import numpy as np
import torch
from scipy.ndimage import maximum_filter, minimum_filter

from lumora_ops.stereo import scenes
from lumora_ops.stereo.cost import full_range_columns
from lumora_ops.stereo.evaluate import handset_matcher
from lumora_ops.stereo.model import LearnedStereo
from lumora_ops.stereo.checkpoint import DEFAULT_CHECKPOINT

LEVELS = 64


def occluded(truth: np.ndarray, visible: np.ndarray) -> np.ndarray:
    """Pixels whose match in the right view a pixel to their right lands on or beyond."""
    h, w = truth.shape
    out = np.zeros((h, w), bool)
    for y in range(h):
        xr = np.arange(w) - truth[y]
        nearest = np.inf
        for x in range(w - 1, -1, -1):
            out[y, x] = xr[x] > nearest + 0.5
            if visible[y, x]:
                nearest = min(nearest, xr[x])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("models", nargs="*", default=[DEFAULT_CHECKPOINT])
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    sc = scenes.motorcycle()
    truth = sc.truth
    seen = sc.visible & full_range_columns(truth.shape[1], 0, LEVELS).numpy()[None]
    occ = occluded(truth, sc.visible)
    edge = (maximum_filter(truth, 7) - minimum_filter(truth, 7)) > 2
    grey = sc.left.mean(0).numpy()
    flat = (maximum_filter(grey, 7) - minimum_filter(grey, 7)) < 0.06
    parts = {"occluded": occ, "depth edge": edge & ~occ, "flat": flat & ~occ & ~edge,
             "rest": ~occ & ~edge & ~flat}
    n = seen.sum()
    print(f"{n} pixels: " + ", ".join(f"{k} {100 * (m & seen).sum() / n:.1f} %"
                                      for k, m in parts.items()))
    maps = {"hand-set pipeline": handset_matcher(LEVELS)(sc.left, sc.right).numpy()}
    for m in args.models:
        maps[m] = LearnedStereo.from_pretrained(m).match(sc.left, sc.right, LEVELS).numpy()
    print(f"{'method':<50} {'> 1 px':>7} " + " ".join(f"{k:>10}" for k in parts)
          + f" {'too large':>10}")
    for name, d in maps.items():
        bad = (np.abs(d - truth) > 1) & seen
        cells = " ".join(f"{100 * (bad & m).sum() / n:>9.2f}%" for m in parts.values())
        print(f"{name[-50:]:<50} {100 * bad.sum() / n:>6.2f}% {cells} "
              f"{100 * (bad & (d > truth)).sum() / max(1, bad.sum()):>9.0f}%")


if __name__ == "__main__":
    main()
