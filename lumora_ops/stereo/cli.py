"""The stereo matching tool: ``python -m lumora_ops.stereo``.

Runs matching cost -> SGA -> LGA -> winner-take-all -> refinement on a
rectified pair (your own, or a built-in synthetic one with known disparity),
prints a table of each stage's scores and times, and writes every stage's
disparity array and pictures.
"""
from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Dict, List, Optional, Sequence

import numpy as np
import torch

from . import checks
from . import io as sio
from . import metrics, pictures, scenes
from .checks import Bound
from .cost import COSTS, full_range_columns
from .errors import StereoError
from .guidance import HandGuidance
from .pipeline import RIGHT_VIEWS, Guidance, Matcher, StereoOptions, match, match_matcher

ARRAY_FORMATS = ("pfm", "png", "npy")
DEFAULTS = HandGuidance()
# The names of the stages a run can write (disparity_<stage>.<format>, ...).
STAGE_NAMES = ("cost", "sga", "lga", "matcher", "refined")
# Every numeric option: finite and within these bounds, checked before any work.
OPTION_BOUNDS = {
    "truth_scale": Bound(0, lo_open=True), "height": Bound(1), "width": Bound(1),
    "seed": checks.SEED, "noise": Bound(0, 1), "min_disparity": Bound(-2 ** 20, 2 ** 20),
    "max_disparity": Bound(-2 ** 20, 2 ** 20), "window": Bound(1, odd=True),
    "census_window": Bound(1, odd=True), "lga_radius": Bound(0),
    "median": Bound(0, odd=True, also=(0,)), "lr_tolerance": Bound(0),
    "sigma": Bound(0, lo_open=True), "same": Bound(0, 1), "neighbour": Bound(0, 1),
    "best": Bound(0, 1), "smooth": Bound(1), "lga_sigma": Bound(0, lo_open=True),
    "lga_side": Bound(0), "threads": checks.THREADS,
}
# Bytes per pixel and disparity level that the hand-set pipeline keeps at
# once, at most: the cost volume, the aggregated volumes and the right view's.
PIPELINE_BYTES_PER_VOXEL = 4 * 8


def _census_window(text: str):
    try:
        h, w = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected HxW such as 7x7, got {text!r}") from None
    return h, w


class _Help(argparse.ArgumentDefaultsHelpFormatter):
    """Appends the default unless the help states it already or there is none."""

    def _get_help_string(self, action):
        text = action.help or ""
        if action.default is None or "default" in text:
            return text
        return super()._get_help_string(action)


def build_parser() -> argparse.ArgumentParser:
    ap = checks.OneLineParser(
        prog="python -m lumora_ops.stereo",
        description="Stereo matching with the SGA and LGA operators. Builds a matching-cost "
                    "volume from a rectified pair, aggregates it with SGA and LGA, picks the "
                    "best disparity per pixel, refines it, and writes the disparity arrays, "
                    "pictures and (with a known truth) the scores of every stage.",
        formatter_class=_Help)
    src = ap.add_argument_group("input")
    src.add_argument("--left", help="left image of a rectified pair (PNG 8/16-bit, JPEG, grey "
                                    "or colour); needs --right")
    src.add_argument("--right", help="right image of the pair; needs --left")
    src.add_argument("--truth", help="true disparity of the left image to score against "
                                     "(.pfm, 16-bit .png scaled by 256, .npy); goes with --left")
    src.add_argument("--truth-scale", type=float, default=None,
                     help="divide the truth's stored values by this (default: 256 for 16-bit "
                          "PNG, 1 otherwise)")
    src.add_argument("--scene", choices=sorted(scenes.SCENES), default="dots",
                     help="built-in pair used without --left/--right: synthetic (dots, "
                          "slanted) or the real motorcycle photographs from scikit-image")
    src.add_argument("--height", type=int, default=120, help="height of a synthetic built-in pair")
    src.add_argument("--width", type=int, default=160, help="width of a synthetic built-in pair")
    src.add_argument("--seed", type=int, default=0, help="seed of the built-in pair")
    src.add_argument("--noise", type=float, default=None,
                     help="noise of the built-in pair (intensities in [0, 1]; default 0.08 for "
                          "dots, 0.02 for slanted)")
    rng = ap.add_argument_group("disparity range")
    rng.add_argument("--min-disparity", type=int, default=0, help="smallest disparity searched (px)")
    rng.add_argument("--max-disparity", type=int, default=None,
                     help="largest disparity searched (px); required with --left/--right, "
                          "default 23 (dots), 47 (slanted) or 63 (motorcycle) for the built-in pair")
    st = ap.add_argument_group("pipeline stages")
    st.add_argument("--cost", choices=COSTS, default="census",
                    help="matching cost: census (Hamming distance of census strings, every "
                         "channel) or ad (absolute difference, mean over the channels)")
    st.add_argument("--window", type=int, default=3,
                    help="odd side of the square the cost is averaged over")
    st.add_argument("--census-window", type=_census_window, default=(7, 7), metavar="HxW",
                    help="census neighbourhood (odd sides, at most 63 neighbours; default 7x7)")
    st.add_argument("--sga", action=argparse.BooleanOptionalAction, default=True,
                    help="SGA aggregation")
    st.add_argument("--lga", action=argparse.BooleanOptionalAction, default=True,
                    help="LGA aggregation after SGA")
    st.add_argument("--lga-radius", type=int, default=1, help="LGA window 3 x (2r+1) x (2r+1)")
    st.add_argument("--model", metavar="PATH", default=None,
                    help="match with a trained network instead of cost, SGA and LGA: a "
                         "folder that LearnedStereo.save_pretrained wrote (a training run's "
                         "pretrained/), a checkpoint of python -m lumora_ops.stereo.train "
                         "(model.pt), a model hub id (user/name), or 'default' for the one "
                         "shipped with the package. The network's "
                         "own map is the result: the left-right check (with its fill) and the "
                         "median filter are off unless --lr-check or --median is given")
    st.add_argument("--backbone-dir", metavar="DIR", default=None,
                    help="with --model: folder holding the files of the network's pretrained "
                         "backbone, used instead of the model hub (default: "
                         "$LUMORA_STEREO_BACKBONE_DIR)")
    st.add_argument("--subpixel", action=argparse.BooleanOptionalAction, default=True,
                    help="sub-pixel refinement (parabola through the best level and its "
                         "neighbours)")
    st.add_argument("--lr-check", action=argparse.BooleanOptionalAction, default=None,
                    help="left-right consistency check (matches the right view too; "
                         "default: on, off with --model)")
    st.add_argument("--right-view", choices=RIGHT_VIEWS, default="match",
                    help="right view for the check: match (aggregate the right image's "
                         "volume with its own guidance) or derive (read it off the left "
                         "view's aggregated volume: about half the SGA and LGA time, "
                         "slightly more error)")
    st.add_argument("--median", type=int, default=None,
                    help="side of the median filter applied last (odd; 0 or 1: off; "
                         "default: 5, off with --model)")
    st.add_argument("--lr-tolerance", type=float, default=1.0,
                    help="largest left-right disagreement kept (px)")
    st.add_argument("--fill", action=argparse.BooleanOptionalAction, default=True,
                    help="fill pixels rejected by the left-right check from the background "
                         "side (else they stay without a value: NaN)")
    gd = ap.add_argument_group("hand-set guidance")
    gd.add_argument("--sigma", type=float, default=DEFAULTS.sigma,
                    help="SGA edge-stopping scale (intensity difference, [0, 1] images)")
    gd.add_argument("--same", type=float, default=DEFAULTS.same,
                    help="SGA weight of the predecessor at the same disparity")
    gd.add_argument("--neighbour", type=float, default=DEFAULTS.neighbour,
                    help="SGA weight of the predecessor at each neighbouring disparity")
    gd.add_argument("--best", type=float, default=DEFAULTS.best,
                    help="SGA weight of the predecessor's best disparity")
    gd.add_argument("--smooth", type=int, default=DEFAULTS.smooth,
                    help="box smoothing of the image before the guidance is taken")
    gd.add_argument("--lga-sigma", type=float, default=DEFAULTS.lga_sigma,
                    help="LGA edge-stopping scale")
    gd.add_argument("--lga-side", type=float, default=DEFAULTS.lga_side,
                    help="LGA weight of the neighbouring disparity slices")
    out = ap.add_argument_group("output")
    out.add_argument("--out", default="out/stereo", help="folder for the arrays and pictures")
    out.add_argument("--overwrite", action=argparse.BooleanOptionalAction, default=False,
                     help="replace the files of an earlier run in --out (the files named by "
                          "--left, --right and --truth are never written)")
    out.add_argument("--format", choices=ARRAY_FORMATS, default="pfm",
                     help="format of the disparity arrays (16-bit png: disparity x 256)")
    out.add_argument("--pictures", action=argparse.BooleanOptionalAction, default=True,
                     help="write the pictures")
    run = ap.add_argument_group("running")
    run.add_argument("--device", default="cpu",
                     help="cpu, cuda or cuda:N (a GPU that this machine has)")
    run.add_argument("--threads", type=int, default=None,
                     help="CPU threads (default: torch's, usually the number of cores)")
    run.add_argument("--quiet", action=argparse.BooleanOptionalAction, default=False,
                     help="no progress lines")
    return ap


def parse_args(argv: Optional[Sequence[str]] = None) -> argparse.Namespace:
    """The options of ``argv``, every value checked (:class:`StereoError` when one is off)."""
    args = build_parser().parse_args(argv)
    checks.check_options(args, OPTION_BOUNDS)
    checks.check_device(args.device)
    # The clean-up stages suit the hand-set pipeline's map; on a trained
    # network's map they remove more good pixels than bad ones, so with
    # --model they run only when asked for.
    if args.lr_check is None:
        args.lr_check = args.model is None
    if args.median is None:
        args.median = 5 if args.model is None else 0
    return args


def _warn(text: str) -> None:
    print(f"warning: {text}", file=sys.stderr, flush=True)


def _busy_note(device: torch.device) -> Optional[str]:
    """A note for the table when the machine was already busy: OpenMP threads
    spin while they wait unless told otherwise, which then makes every
    parallel step many times slower."""
    if device.type != "cpu" or "OMP_WAIT_POLICY" in os.environ or torch.get_num_threads() < 2:
        return None
    try:
        load = os.getloadavg()[0]
    except OSError:
        return None
    cores = os.cpu_count() or 1
    if load <= cores / 2:
        return None
    return (f"the machine was busy (load {load:.1f} on {cores} cores): the times are "
            f"many times shorter with OMP_WAIT_POLICY=PASSIVE in the environment or "
            f"fewer --threads")


def _progress(quiet: bool):
    def say(text: str) -> None:
        if not quiet:
            print(f"... {text}", file=sys.stderr, flush=True)
    return say


def run_files(args: argparse.Namespace) -> List[str]:
    """Every file a run with ``args`` may write into ``--out`` (the arrays in
    every format: one of them in the folder marks an earlier run)."""
    names = []
    for fmt in ARRAY_FORMATS:
        names.append(f"disparity.{fmt}")
        names += [f"disparity_{s}.{fmt}" for s in STAGE_NAMES]
    if args.pictures:
        names += ["left.png", "overview.png", "picture_truth.png"]
        names += [f"{kind}_{s}.png" for kind in ("picture", "error") for s in STAGE_NAMES]
    return [os.path.join(args.out, n) for n in names]


def _check_out(args: argparse.Namespace) -> None:
    """Checks the output folder before any work is done, changing nothing:
    never a file named by --left, --right or --truth, no earlier run's
    files unless --overwrite."""
    checks.check_folder(args.out)
    checks.check_writes(run_files(args), {"--left": args.left, "--right": args.right,
                                          "--truth": args.truth, "--model": args.model},
                        getattr(args, "overwrite", False))


def _load_pair(args, say):
    """Returns left, right (C, H, W), truth, valid mask, and what was scored."""
    if (args.left is None) != (args.right is None):
        raise StereoError("--left and --right go together")
    if args.left is None:
        if args.truth is not None:
            raise StereoError("--truth goes with --left/--right; the built-in pair has its own")
        if args.max_disparity is None:
            args.max_disparity = scenes.BUILTIN_MAX_DISPARITY[args.scene]
        kwargs = {} if args.noise is None else {"noise": args.noise}
        if args.scene in scenes.REAL_SCENES:
            say(f"reading the {args.scene} pair, disparities up to {args.max_disparity}")
        else:
            checks.check_memory(f"the built-in {args.width}x{args.height} pair",
                                args.width * args.height * 200.0)
            say(f"making the built-in {args.scene} pair, {args.width}x{args.height}, "
                f"disparities up to {args.max_disparity}")
        sc = scenes.SCENES[args.scene](args.height, args.width, args.max_disparity, args.seed,
                                       **kwargs)
        scored = (f"pixels with valid truth of the {args.scene} pair"
                  if args.scene in scenes.REAL_SCENES
                  else "non-occluded pixels of the built-in pair")
        return sc.left, sc.right, sc.truth, sc.visible, scored
    if args.max_disparity is None:
        raise StereoError("--max-disparity is required with --left/--right")
    say(f"reading {args.left} and {args.right}")
    left, right = sio.read_image(args.left), sio.read_image(args.right)
    if left.shape[1:] != right.shape[1:]:
        raise StereoError(f"the images differ in size: {left.shape[2]}x{left.shape[1]} and "
                          f"{right.shape[2]}x{right.shape[1]} (width x height)")
    if left.shape[0] != right.shape[0]:
        _warn("one image is grey and the other colour; both are matched in grey")
        left, right = left.mean(0, keepdim=True), right.mean(0, keepdim=True)
    truth = valid = None
    if args.truth is not None:
        truth = sio.read_disparity(args.truth, args.truth_scale)
        if truth.shape != tuple(left.shape[1:]):
            raise StereoError(f"the truth is {truth.shape[1]}x{truth.shape[0]}, the images "
                              f"{left.shape[2]}x{left.shape[1]} (width x height)")
        valid = metrics.truth_mask(truth)
    return left, right, truth, valid, "pixels with valid truth"


def _disparity_range(args, width: int, say) -> int:
    if args.min_disparity > args.max_disparity:
        raise StereoError(f"empty disparity range: {args.min_disparity} to {args.max_disparity}")
    if args.min_disparity >= width or args.max_disparity <= -width:
        raise StereoError(f"the disparity range {args.min_disparity} to {args.max_disparity} lies "
                          f"off the image: disparities must be between {-(width - 1)} and "
                          f"{width - 1} for a width of {width}")
    if args.max_disparity >= width:
        _warn(f"--max-disparity {args.max_disparity} is not below the width {width}; "
              f"clamped to {width - 1}")
        args.max_disparity = width - 1
    if args.min_disparity <= -width:
        _warn(f"--min-disparity {args.min_disparity} is not above minus the width {width}; "
              f"clamped to {-(width - 1)}")
        args.min_disparity = -(width - 1)
    levels = args.max_disparity - args.min_disparity + 1
    if levels == 1:
        _warn(f"the range has one level (disparity {args.min_disparity}): every pixel gets it, "
              f"and aggregation, sub-pixel refinement and the check cannot change that")
    return levels


def _check_run_memory(args, height: int, width: int, levels: int,
                      matcher: Optional[Matcher]) -> None:
    """Refuses a run whose volumes (or median filter) would not fit, before any of it."""
    pixels = float(height) * width
    if matcher is not None and hasattr(matcher, "bytes_per_voxel"):
        checks.check_memory(f"the network's match of {width}x{height} px over {levels} "
                            f"disparities", pixels * (levels * matcher.bytes_per_voxel
                                                      + matcher.bytes_per_pixel))
    if matcher is None:
        checks.check_memory(f"matching {width}x{height} px over {levels} disparities",
                            pixels * levels * PIPELINE_BYTES_PER_VOXEL
                            + pixels * 3 * (2 * args.lga_radius + 1) ** 2 * 4)
    if args.median > 1:
        checks.check_memory(f"the {args.median}x{args.median} median filter of a "
                            f"{width}x{height} map", pixels * args.median ** 2 * 4 * 2)


def _range_note(full: np.ndarray, lo: int, hi: int) -> str:
    bad = ~full
    if not bad.any():
        return f"every column sees the whole range {lo} to {hi} px"
    w = full.size
    left_cols = int(np.argmax(full)) if full.any() else w
    right_cols = int(np.argmax(full[::-1])) if full.any() else 0
    parts = []
    if left_cols:
        parts.append(f"the first {left_cols} columns cannot see disparities above their column "
                     f"index (the match would be off the right image)")
    if right_cols:
        parts.append(f"the last {right_cols} columns cannot see the negative disparities "
                     f"{lo} .. (their match would be off the right image)")
    return "hatched: " + "; ".join(parts) + f"; there they choose within what they see of {lo} to {hi} px"


def _fmt_rate(v: float) -> str:
    return "-" if v is None or not np.isfinite(v) else f"{100 * v:.1f}%"


def _fmt_px(v: float) -> str:
    return "-" if v is None or not np.isfinite(v) else f"{v:.2f}"


STAGE_TIME = {"cost": "cost", "sga": "SGA", "lga": "LGA", "refined": "refinement",
              "matcher": "matcher"}


def print_table(result, scores: Dict[str, dict], both_views: bool, scored: str,
                threads: int, device: str, busy: Optional[str] = None) -> None:
    label_w = max(len(s.label) for s in result.stages) + 2
    head = (f"{'stage':<{label_w}}{'bad>1px':>8}{'bad>2px':>8}{'bad>4px':>8}{'mean':>7}{'rms':>7}"
            f"{'density':>9}{'time':>10}")
    print()
    print(head)
    print("-" * len(head))
    for s in result.stages:
        m = scores.get(s.name, {})
        t = result.times.get(STAGE_TIME[s.name])
        print(f"{s.label:<{label_w}}{_fmt_rate(m.get('bad1')):>8}{_fmt_rate(m.get('bad2')):>8}"
              f"{_fmt_rate(m.get('bad4')):>8}{_fmt_px(m.get('mae')):>7}{_fmt_px(m.get('rms')):>7}"
              f"{_fmt_rate(m.get('density')):>9}{(f'{t * 1e3:.0f} ms' if t is not None else '-'):>10}")
    print(f"{'total':<{label_w}}{'':>55}{result.times['total'] * 1e3:>7.0f} ms")
    notes = [f"device {device}, {threads} CPU thread{'s' if threads != 1 else ''}"]
    if both_views:
        steps = "the matcher's time covers" if "matcher" in result.times else \
            "SGA and LGA times cover"
        notes.append(f"{steps} both views (the right view serves the left-right check)")
    if scores:
        n = next(iter(scores.values()))["pixels"]
        notes.append(f"scored over {n} {scored}; errors in px")
    else:
        notes.append("no truth given: nothing scored (--truth FILE)")
    if busy:
        notes.append(busy)
    for n in notes:
        print(f"  {n}")


def plug_in(args: argparse.Namespace) -> dict:
    """What replaces hand-set parts of the pipeline for this run, as keyword
    arguments of :func:`run`: ``guidance`` (an object with ``sga_weights`` and
    ``lga_filters``, used by SGA and LGA instead of the hand-set weights) or
    ``matcher`` (a callable (left, right) -> disparity (H, W) run instead of
    cost, SGA and LGA, with ``label`` naming it). None for the hand-set tool."""
    if args.model is None:
        return {}
    from .checkpoint import DEFAULT_CHECKPOINT
    from .model import LearnedStereo
    path = DEFAULT_CHECKPOINT if args.model == "default" else args.model
    model = LearnedStereo.from_pretrained(path, args.device, backbone_dir=args.backbone_dir)

    def learned(left: torch.Tensor, right: torch.Tensor) -> torch.Tensor:
        # The range is read at call time: run() clamps it to the image first.
        levels = args.max_disparity - args.min_disparity + 1
        return model.match(left, right, levels, args.min_disparity)

    # A rough upper bound of what a match holds at once, for the memory check:
    # the volume's channels through its layers at 1/downsample, and the
    # full-resolution correction's features per offset.
    cfg = model.config
    learned.bytes_per_voxel = 4.0 * cfg.width * 16 / cfg.downsample ** 3
    learned.bytes_per_pixel = 4.0 * 64 * (2 * cfg.refine_radius + 1)
    return {"matcher": learned, "label": "learned network"}


def run(args: argparse.Namespace, guidance: Optional[Guidance] = None,
        matcher: Optional[Matcher] = None, label: str = "learned network") -> dict:
    """Runs the tool; returns {"scores": {stage: score dict}, "times": ..., "files": [...]}.
    ``guidance`` and ``matcher``: see :func:`plug_in`."""
    say = _progress(args.quiet)
    checks.check_options(args, OPTION_BOUNDS)
    checks.check_device(args.device)
    if args.threads is not None:
        torch.set_num_threads(args.threads)
    device = torch.device(args.device)
    busy = _busy_note(device)
    if guidance is None:
        guidance = HandGuidance(sigma=args.sigma, same=args.same, neighbour=args.neighbour,
                                best=args.best, smooth=args.smooth, lga_sigma=args.lga_sigma,
                                lga_side=args.lga_side)
    _check_out(args)
    left, right, truth, valid, scored = _load_pair(args, say)
    height, width = left.shape[1:]
    levels = _disparity_range(args, width, say)
    _check_run_memory(args, height, width, levels, matcher)
    opts = StereoOptions(num_disparities=levels, min_disparity=args.min_disparity, cost=args.cost,
                         window=args.window, census_window=args.census_window, sga=args.sga,
                         lga=args.lga, lga_radius=args.lga_radius, subpixel=args.subpixel,
                         lr_check=args.lr_check, lr_tolerance=args.lr_tolerance, fill=args.fill,
                         right_view=args.right_view, median=args.median,
                         guidance=guidance)
    full = full_range_columns(width, args.min_disparity, levels).numpy()
    if args.left is None:
        # The built-in pair is scored where every disparity can be seen.
        valid = valid & full[None, :]
    checks.prepare_folder(args.out)
    if matcher is None:
        result = match(left.to(device), right.to(device), opts, say)
        method = f"{args.cost} cost"
    else:
        result = match_matcher(matcher, left.to(device), right.to(device), opts, label, say)
        method = label

    scores: Dict[str, dict] = {}
    if truth is not None:
        for s in result.stages:
            scores[s.name] = metrics.score(s.disparity.cpu(), truth, valid)
    both = opts.lr_check and (matcher is not None or
                              (opts.right_view == "match" and (opts.sga or opts.lga)))
    print_table(result, scores, both, scored, torch.get_num_threads(), device.type, busy)

    files: List[str] = []
    say(f"writing to {args.out}")
    ext = "." + args.format
    for s in result.stages:
        name = os.path.join(args.out, f"disparity_{s.name}{ext}")
        sio.write_disparity(name, s.disparity.cpu())
        files.append(name)
    final = os.path.join(args.out, f"disparity{ext}")
    sio.write_disparity(final, result.disparity.cpu())
    files.append(final)
    if args.pictures:
        files += _write_pictures(args, left, truth, valid, result, scores, full, method)
    print(f"\nwrote {len(files)} files to {os.path.abspath(args.out)}: final disparity "
          f"{os.path.basename(final)}" + (", overview.png" if args.pictures else ""))
    return {"scores": scores, "times": dict(result.times), "files": files}


def _write_pictures(args, left, truth, valid, result, scores, full, method) -> List[str]:
    files = []
    lo, hi = args.min_disparity, args.max_disparity
    disps = [s.disparity.cpu().numpy() for s in result.stages]
    vmin, vmax = pictures.disparity_range(truth, disps)
    left_path = os.path.join(args.out, "left.png")
    sio.write_image(left_path, left)
    files.append(left_path)
    if truth is not None:
        p = os.path.join(args.out, "picture_truth.png")
        pictures.save_picture(p, np.where(valid, truth, np.nan), vmin, vmax)
        files.append(p)
    panels = []
    for s, d in zip(result.stages, disps):
        p = os.path.join(args.out, f"picture_{s.name}.png")
        pictures.save_picture(p, d, vmin, vmax)
        files.append(p)
        caption = ""
        if s.name in scores:
            m = scores[s.name]
            caption = (f"bad>1px {100 * m['bad1']:.1f}%, mean error {m['mae']:.2f} px, "
                       f"density {100 * m['density']:.0f}%")
            p = os.path.join(args.out, f"error_{s.name}.png")
            pictures.save_error_picture(p, d, truth, valid)
            files.append(p)
        if s.name == "refined" and result.rejected is not None:
            share = float(result.rejected.float().mean())
            caption += ("; " if caption else "") + f"{100 * share:.1f}% rejected by the check"
        panels.append((s.label, d, caption))
    source = f"{args.left} / {args.right}" if args.left else f"built-in {args.scene} pair"
    title = (f"{source}: disparities {lo} to {hi} px, {method}; colour range "
             f"{vmin:.1f} to {vmax:.1f} px from the {'truth' if truth is not None else 'estimates'}")
    overview = os.path.join(args.out, "overview.png")
    pictures.save_overview(overview, left.numpy(), panels, truth, valid, full,
                           _range_note(full, lo, hi), title)
    files.append(overview)
    return files


def main(argv: Optional[Sequence[str]] = None) -> int:
    def body() -> int:
        args = parse_args(argv)
        run(args, **plug_in(args))
        return 0
    return checks.run_main("stereo", body)
