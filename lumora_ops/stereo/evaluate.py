"""Scores the learned stereo model beside the hand-set pipeline.

    python -m lumora_ops.stereo.evaluate                       # held-out procedural scenes
    python -m lumora_ops.stereo.evaluate --model runs/default/model.pt --scenes 50
    python -m lumora_ops.stereo.evaluate --data FOLDER         # your pairs with truth
    python -m lumora_ops.stereo.evaluate --scene slanted       # a built-in pair
    python -m lumora_ops.stereo.evaluate --scene motorcycle    # the real pair
    python -m lumora_ops.stereo.evaluate --volume-only         # the map before the correction

Both methods see the same pairs; the table gives the share of pixels off by
more than 1, 2 and 4 px and the mean error (end-point error) over the pixels
that have truth and are seen by both cameras (procedural scenes; every pixel
with truth for a folder), the same share at 1 px over all pixels with truth,
and the time per pair. The held-out scenes come from a seed that neither
training nor its validation uses. A built-in pair of the stereo tool
(``--scene``) is scored as the tool scores it: its non-occluded pixels in the
columns that see every disparity. ``--volume-only`` scores the network's
volume alone (the map its correction starts from), which is how stage-1
volumes compare.
"""
from __future__ import annotations

import argparse
import math
import sys
import time
from typing import Callable, Dict, List, Optional

import numpy as np
import torch

from . import checks
from .checkpoint import DEFAULT_CHECKPOINT
from .checks import Bound
from .data import FolderPairs
from .errors import StereoError
from .metrics import score
from .model import LearnedStereo
from .scenes import BUILTIN_MAX_DISPARITY, ProceduralScenes

HELD_OUT_SEED = 1000
COLUMNS = ("bad1", "bad2", "bad4", "mae", "bad1_all", "ms")
LEARNED = "learned (SGA + LGA net)"
# Every numeric option: finite and within these bounds, checked before any work.
OPTION_BOUNDS = {
    "disparity_scale": Bound(0, lo_open=True), "scenes": Bound(1, 10 ** 6),
    "height": Bound(4, 8192), "width": Bound(4, 8192), "seed": checks.SEED,
    "max_disparity": Bound(1, 1024), "threads": checks.THREADS,
}


def learned_matcher(model: LearnedStereo, max_disparity: int,
                    volume_only: bool = False) -> Callable:
    """(left, right) images (C, H, W) -> disparity (H, W) with the model
    (its volume's map before the correction with ``volume_only``)."""
    def run(left: torch.Tensor, right: torch.Tensor) -> torch.Tensor:
        return model.match(left, right, max_disparity, volume_only=volume_only)
    return run


def builtin_levels(name: str) -> int:
    """The disparity levels the stereo tool searches on its built-in pair ``name``."""
    return BUILTIN_MAX_DISPARITY[name] + 1


def builtin_pairs(name: str, levels: Optional[int] = None) -> list:
    """The stereo tool's built-in pair ``name`` at its default size and seed
    for ``levels`` disparity levels (default: the tool's), as one sample;
    pixels that are occluded or in the columns that do not see every
    disparity count as occluded, so they are not scored."""
    from .cost import full_range_columns
    from .scenes import SCENES
    levels = levels or builtin_levels(name)
    sc = SCENES[name](120, 160, levels - 1, 0)
    truth = torch.as_tensor(sc.truth, dtype=torch.float32)
    seen = torch.as_tensor(sc.visible) & full_range_columns(truth.shape[1], 0, levels)[None, :]
    return [{"left": sc.left, "right": sc.right, "disparity": truth, "occluded": ~seen}]


def handset_matcher(max_disparity: int) -> Optional[Callable]:
    """The stereo tool's hand-set pipeline with its default options (census
    cost, SGA, LGA, sub-pixel, left-right check with fill), or None where
    this build has no such pipeline."""
    try:
        from .pipeline import StereoOptions, match
    except ImportError:
        return None
    opts = StereoOptions(num_disparities=max_disparity)

    def run(left: torch.Tensor, right: torch.Tensor) -> torch.Tensor:
        return match(left, right, opts).disparity
    return run


def evaluate(methods: Dict[str, Callable], pairs, progress: bool = False,
             max_disparity: Optional[int] = None) -> Dict[str, Dict[str, float]]:
    """Mean scores per method over ``pairs`` (samples of :mod:`.data`)."""
    sums: Dict[str, Dict[str, float]] = {m: {k: 0.0 for k in COLUMNS} for m in methods}
    counts: Dict[str, Dict[str, int]] = {m: {k: 0 for k in COLUMNS} for m in methods}
    for i in range(len(pairs)):
        s = pairs[i]
        truth, occluded = s["disparity"], s["occluded"]
        if max_disparity is not None:
            truth = torch.where(truth < max_disparity, truth, torch.zeros_like(truth))
        for name, run in methods.items():
            t0 = time.perf_counter()
            disp = run(s["left"], s["right"])
            ms = 1e3 * (time.perf_counter() - t0)
            noc = score(disp, truth, ~occluded)
            every = score(disp, truth)
            row = {"bad1": noc["bad1"], "bad2": noc["bad2"], "bad4": noc["bad4"],
                   "mae": noc["mae"], "bad1_all": every["bad1"], "ms": ms}
            for k, v in row.items():
                if not math.isnan(v):
                    sums[name][k] += v
                    counts[name][k] += 1
        if progress:
            print(f"... pair {i + 1}/{len(pairs)}", file=sys.stderr, flush=True)
    return {m: {k: (sums[m][k] / counts[m][k] if counts[m][k] else float("nan"))
                for k in COLUMNS} for m in methods}


def format_table(results: Dict[str, Dict[str, float]]) -> str:
    head = (f"{'method':<26} {'> 1 px':>8} {'> 2 px':>8} {'> 4 px':>8} {'EPE px':>8} "
            f"{'> 1 px all':>11} {'ms/pair':>9}")
    lines = [head, "-" * len(head)]
    for name, r in results.items():
        lines.append(f"{name:<26} {r['bad1']:>8.1%} {r['bad2']:>8.1%} {r['bad4']:>8.1%} "
                     f"{r['mae']:>8.2f} {r['bad1_all']:>11.1%} {r['ms']:>9.1f}")
    return "\n".join(lines)


def parse_args(argv: Optional[List[str]] = None) -> argparse.Namespace:
    ap = checks.OneLineParser(
        prog="python -m lumora_ops.stereo.evaluate",
        description="Scores the learned stereo model and the hand-set SGA/LGA pipeline on "
                    "held-out procedural scenes or on a folder of pairs with truth.")
    ap.add_argument("--model", default=DEFAULT_CHECKPOINT,
                    help="checkpoint (model.pt or last.pt; default: the trained one "
                         "shipped with the package)")
    ap.add_argument("--backbone-dir", metavar="DIR", default=None,
                    help="folder holding the files of the model's pretrained backbone, used "
                         "instead of the model hub (default: $LUMORA_STEREO_BACKBONE_DIR)")
    ap.add_argument("--data", help="folder with left/, right/, disparity/ (default: "
                                   "procedural scenes)")
    ap.add_argument("--disparity-scale", type=float, default=None,
                    help="divisor of stored disparities (default 256 for 16-bit PNG, else 1)")
    ap.add_argument("--scene", choices=("dots", "slanted", "motorcycle"), default=None,
                    help="a built-in pair of the stereo tool instead of the procedural scenes "
                         "(motorcycle: the real pair that scikit-image ships)")
    ap.add_argument("--volume-only", action=argparse.BooleanOptionalAction, default=False,
                    help="score the network's volume alone: its map before the correction")
    ap.add_argument("--scenes", type=int, default=20, help="procedural scenes (default 20)")
    ap.add_argument("--height", type=int, default=120, help="scene height (default 120)")
    ap.add_argument("--width", type=int, default=160, help="scene width (default 160)")
    ap.add_argument("--seed", type=int, default=HELD_OUT_SEED,
                    help=f"seed of the procedural scenes (default {HELD_OUT_SEED}, held out)")
    ap.add_argument("--max-disparity", type=int, default=None,
                    help="disparity levels searched, 0 .. N-1 (default: the model's; the "
                         "stereo tool's with --scene)")
    ap.add_argument("--handset", action=argparse.BooleanOptionalAction, default=True,
                    help="score the hand-set pipeline too")
    ap.add_argument("--threads", type=int, default=None, help="threads (default: all)")
    ap.add_argument("--quiet", action=argparse.BooleanOptionalAction, default=False,
                    help="no progress lines")
    args = ap.parse_args(argv)
    checks.check_options(args, OPTION_BOUNDS)
    return args


def main(argv: Optional[List[str]] = None) -> int:
    return checks.run_main("evaluate", lambda: _main(argv))


def _main(argv: Optional[List[str]]) -> int:
    args = parse_args(argv)
    if args.threads:
        torch.set_num_threads(args.threads)
    model = LearnedStereo.from_pretrained(args.model, backbone_dir=args.backbone_dir)
    levels = args.max_disparity or (builtin_levels(args.scene) if args.scene
                                    else model.max_disparity)
    if args.data and args.scene:
        raise StereoError("--data and --scene exclude each other")
    if args.data:
        pairs = FolderPairs(args.data, args.disparity_scale)
    elif args.scene:
        pairs = builtin_pairs(args.scene, levels)
    else:
        checks.check_memory(f"scenes of {args.width}x{args.height} px over {levels} levels",
                            args.width * args.height * (levels * 4.0 * 64 + 400))
        pairs = ProceduralScenes(args.scenes, args.height, args.width, levels, args.seed)
    learned = "learned, volume alone" if args.volume_only else LEARNED
    methods = {learned: learned_matcher(model, levels, args.volume_only)}
    hand = handset_matcher(levels) if args.handset else None
    if hand is not None:
        methods["hand-set SGA + LGA"] = hand
    elif args.handset:
        print("evaluate: note: this build has no hand-set pipeline to compare with",
              file=sys.stderr)
    if not args.quiet:
        print(f"... {len(pairs)} pair(s), {levels} disparity levels, "
              f"{torch.get_num_threads()} threads", file=sys.stderr)
    results = evaluate(methods, pairs, not args.quiet, levels)
    print(format_table(results))
    if hand is not None:
        ratio = results[learned]["bad1"] / max(
            results["hand-set SGA + LGA"]["bad1"], 1e-12)
        print(f"\nlearned / hand-set share of pixels off by > 1 px: {ratio:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
