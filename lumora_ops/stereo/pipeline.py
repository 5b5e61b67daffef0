"""The stereo pipeline: matching cost -> SGA -> LGA -> winner-take-all ->
refinement (sub-pixel, left-right check, background fill), each stage
selectable, each stage's disparity map and time kept.

Two points where other methods plug in:

- ``guidance``: any object with ``sga_weights(image)`` and
  ``lga_filters(image, radius)`` (the hand-set :class:`HandGuidance`, or a
  learned guidance network with the same outputs);
- :func:`match_matcher` (and the plain :func:`match_with`): a whole matcher,
  any callable (left, right) -> disparity (H, W) such as a trained model,
  gets the same left-right check and fill, its right view computed on the
  mirrored pair.
"""
from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Protocol, Tuple

import torch

from .. import lga as lga_op
from .. import sga as sga_op
from . import cost as costs
from . import refine
from .errors import StereoError
from .guidance import HandGuidance

RIGHT_VIEWS = ("match", "derive")
Matcher = Callable[[torch.Tensor, torch.Tensor], torch.Tensor]
Progress = Callable[[str], None]


class Guidance(Protocol):
    def sga_weights(self, image: torch.Tensor) -> List[torch.Tensor]:
        """Four tensors (1, 1, 5, H, W): down, up, right, left."""

    def lga_filters(self, image: torch.Tensor, radius: int) -> torch.Tensor:
        """One tensor (1, 3*(2*radius+1)^2, H, W)."""


@dataclass
class StereoOptions:
    """What the pipeline runs. Disparities searched: ``min_disparity`` ..
    ``min_disparity`` + ``num_disparities`` - 1."""

    num_disparities: int
    min_disparity: int = 0
    cost: str = "census"
    window: int = 3
    census_window: Tuple[int, int] = (7, 7)
    sga: bool = True
    lga: bool = True
    lga_radius: int = 1
    subpixel: bool = True
    lr_check: bool = True
    lr_tolerance: float = 1.0
    fill: bool = True
    # The right view for the check: "match" aggregates the right image's volume
    # with its own guidance; "derive" reads it off the left view's aggregated
    # volume (no second SGA/LGA pass, a little less accurate).
    right_view: str = "match"
    median: int = 5
    guidance: Guidance = field(default_factory=HandGuidance)

    def __post_init__(self) -> None:
        if self.num_disparities < 1:
            raise StereoError(f"the disparity range must have at least one level, "
                              f"got {self.num_disparities}")
        if self.lga_radius < 0:
            raise StereoError(f"the LGA radius must be at least 0, got {self.lga_radius}")
        if self.right_view not in RIGHT_VIEWS:
            raise StereoError(f"unknown right view {self.right_view!r}: use one of "
                              f"{', '.join(RIGHT_VIEWS)}")
        if self.median < 0 or (self.median > 1 and self.median % 2 == 0):
            raise StereoError(f"the median filter needs an odd size (0 or 1: off), got {self.median}")
        if self.lr_tolerance < 0:
            raise StereoError(f"the left-right tolerance must be at least 0, got {self.lr_tolerance}")

    @property
    def max_disparity(self) -> int:
        return self.min_disparity + self.num_disparities - 1


@dataclass
class Stage:
    name: str          # short key: cost, sga, lga, refined
    label: str         # what a reader sees on a picture or in the table
    disparity: torch.Tensor   # float32 (H, W), NaN where there is no value


@dataclass
class MatchResult:
    stages: List[Stage]
    times: Dict[str, float]           # seconds per step, plus "total"
    full_range: torch.Tensor          # bool (W,): columns that see every disparity
    rejected: Optional[torch.Tensor] = None   # bool (H, W): failed the left-right check

    @property
    def disparity(self) -> torch.Tensor:
        return self.stages[-1].disparity

    def stage(self, name: str) -> Stage:
        for s in self.stages:
            if s.name == name:
                return s
        raise KeyError(name)


class _Clock:
    """Adds up the time of named steps; waits for the GPU before reading it."""

    def __init__(self, device: torch.device):
        self.cuda = device.type == "cuda"
        self.times: Dict[str, float] = {}

    def __call__(self, name: str):
        clock = self

        class _Step:
            def __enter__(self):
                if clock.cuda:
                    torch.cuda.synchronize()
                self.t0 = time.perf_counter()

            def __exit__(self, *exc):
                if clock.cuda:
                    torch.cuda.synchronize()
                clock.times[name] = clock.times.get(name, 0.0) + time.perf_counter() - self.t0

        return _Step()


def _quiet(_: str) -> None:
    pass


def _fused_lga(volume: torch.Tensor, filters: torch.Tensor, radius: int) -> bool:
    """Whether the native LGA + winner-take-all applies."""
    return volume.device.type == "cpu" and volume.dtype == torch.float32 and \
        filters.device.type == "cpu" and filters.dtype == torch.float32 and radius <= 2


def _hand_lga(opts: StereoOptions, volume: torch.Tensor, image: torch.Tensor) -> bool:
    """Whether the native LGA + winner-take-all can make the hand-set filters
    itself: CPU float32 volume and image, radius at most 2."""
    g = opts.guidance
    return isinstance(g, HandGuidance) and g.smooth % 2 == 1 and opts.lga_radius <= 2 and \
        volume.device.type == "cpu" and volume.dtype == torch.float32 and \
        image.device.type == "cpu" and image.dtype == torch.float32 and image.dim() == 3


def _same_level_only(opts: StereoOptions, volume: torch.Tensor, finite: bool) -> bool:
    """Whether the native SGA over its input applies: the hand-set guidance
    without neighbouring-level or best-level terms, finite CPU float32 costs."""
    g = opts.guidance
    return finite and isinstance(g, HandGuidance) and g.neighbour == 0 and g.best == 0 and \
        volume.device.type == "cpu" and volume.dtype == torch.float32 and \
        volume.is_contiguous()


def _aggregate(held: List[torch.Tensor], image: torch.Tensor, opts: StereoOptions,
               clock: _Clock, keep: Optional[Dict[str, torch.Tensor]], progress: Progress,
               view: str, reduce: Optional[Tuple[bool, bool]] = None,
               finite: bool = False, cost_winner: Optional[torch.Tensor] = None
               ) -> torch.Tensor:
    """SGA and LGA as selected over the volume ``held`` holds (taken out of
    it, so that each input volume is freed as soon as its stage is done);
    ``keep`` receives each stage's winner-take-all disparity (float32).
    Returns the aggregated volume or, with ``reduce`` = (subpixel,
    right_view), its :func:`refine.best_disparity` map: on CPU the LGA then
    goes straight to that map without writing its volume. ``finite``: the
    images are finite, so the costs are. ``cost_winner``: the cost volume's
    winner-take-all map when the cost stage already made it."""
    volume = held.pop()
    d, h, w = volume.shape
    lo = opts.min_disparity
    # Each stage's time includes its winner-take-all.
    if keep is not None:
        with clock("cost"):
            keep["cost"] = cost_winner if cost_winner is not None else \
                refine.best_disparity(volume, lo, subpixel=False)[1]
    if opts.sga:
        progress(f"SGA over the {d}x{h}x{w} volume ({view} view)")
        with clock("SGA"):
            if _same_level_only(opts, volume, finite):
                # The same bits as the operator, written over the cost volume;
                # the hand-set own-cost weight is 1 - the same-level one.
                weights = opts.guidance.same_level_weights(image)
                torch.ops.lumora_ops._sga_same_level_(volume, *weights, True)
            else:
                weights = opts.guidance.sga_weights(image)
                volume = sga_op(volume.view(1, 1, d, h, w), *weights).view(d, h, w)
            del weights
            if keep is not None and not (opts.lga and reduce is not None):
                keep["sga"] = refine.best_disparity(volume, lo, subpixel=False)[1]
    if opts.lga:
        progress(f"LGA with radius {opts.lga_radius} ({view} view)")
        with clock("LGA"):
            g = opts.guidance
            if reduce is not None and _hand_lga(opts, volume, image):
                # The hand-set filters made a row at a time inside the sums
                # (the values of lga_filters), never written as planes.
                index, disp, before = torch.ops.lumora_ops._lga_best_hand(
                    volume, image.contiguous(), g.smooth, g.lga_sigma, g.lga_side,
                    opts.lga_radius, lo, reduce[0], reduce[1], keep is not None and opts.sga)
                del volume
                if keep is not None:
                    if opts.sga:
                        keep["sga"] = before
                    keep["lga"] = (index + lo).to(torch.float32)
                return disp
            filters = g.lga_filters(image, opts.lga_radius)
            if reduce is not None and _fused_lga(volume, filters, opts.lga_radius):
                # The SGA stage's map is the input's winner, read on the way.
                index, disp, before = torch.ops.lumora_ops._lga_best(
                    volume, filters, opts.lga_radius, lo, reduce[0], reduce[1],
                    keep is not None and opts.sga)
                del volume, filters
                if keep is not None:
                    if opts.sga:
                        keep["sga"] = before
                    keep["lga"] = (index + lo).to(torch.float32)
                return disp
            if keep is not None and opts.sga and "sga" not in keep:
                keep["sga"] = refine.best_disparity(volume, lo, subpixel=False)[1]
            volume = lga_op(volume.view(1, d, h, w), filters, opts.lga_radius).view(d, h, w)
            del filters
            if keep is not None:
                keep["lga"] = refine.best_disparity(volume, lo, subpixel=False)[1]
    if reduce is None:
        return volume
    if not reduce[0] and keep is not None:
        return list(keep.values())[-1]
    with clock("refinement"):
        return refine.best_disparity(volume, lo, reduce[0], right_view=reduce[1])[1]


def _labels(opts: StereoOptions) -> Dict[str, str]:
    cost = {"ad": "absolute difference", "census": "census"}[opts.cost]
    refined = []
    if opts.subpixel:
        refined.append("sub-pixel")
    if opts.lr_check:
        refined.append("left-right check" + (" (right view derived)" if opts.right_view == "derive"
                                             else "") + (" + background fill" if opts.fill else ""))
    if opts.median > 1:
        refined.append(f"{opts.median}x{opts.median} median")
    return {"cost": f"{cost} cost only, winner-take-all",
            "sga": "after SGA",
            "lga": "after SGA + LGA" if opts.sga else "after LGA",
            "refined": ", ".join(refined)}


@torch.no_grad()
def match(left: torch.Tensor, right: torch.Tensor, opts: StereoOptions,
          progress: Progress = _quiet) -> MatchResult:
    """Runs the pipeline on a rectified pair, images (C, H, W) in [0, 1] on the
    device the operators should use."""
    if left.shape != right.shape:
        raise StereoError(f"the images differ in size: {tuple(left.shape[1:])} and "
                          f"{tuple(right.shape[1:])} (height, width)")
    clock = _Clock(left.device)
    t_start = time.perf_counter()
    lo = opts.min_disparity
    progress(f"{opts.cost} cost volume over {opts.num_disparities} disparities "
             f"({lo} to {opts.max_disparity})")
    # One view at a time, each stage's input freed once it is done, each
    # aggregated volume reduced to its disparity map before the next view's
    # cost is made: a stage's input and output (and the aggregation's own
    # scratch) are all the volumes alive at once.
    match_right = opts.lr_check and opts.right_view == "match"
    cost_args = (left, right, lo, opts.num_disparities, opts.cost, opts.window,
                 opts.census_window)
    with clock("cost"):
        # A NaN or infinity anywhere makes the sum non-finite (so does an
        # overflow, which only costs the general path).
        finite = bool(torch.isfinite(left.sum() + right.sum()))
        # The cost stage's own map, folded in while the volume is written.
        first = torch.empty(left.shape[1:], dtype=torch.float32) \
            if left.device.type == "cpu" else None
        # Both views' census costs read the same strings: made once.
        strings = costs.census_strings(left, right, opts.census_window) \
            if match_right and opts.cost == "census" else None
        held = [costs.cost_volumes(*cost_args, out_winner=first, strings=strings)[0]]
    winners: Dict[str, torch.Tensor] = {}
    refined = opts.subpixel or opts.lr_check or opts.median > 1
    # Deriving the right view needs the left view's aggregated volume itself.
    derive = opts.lr_check and not match_right
    if refined and not derive:
        disp = _aggregate(held, left, opts, clock, winners, progress, "left",
                          reduce=(opts.subpixel, False), finite=finite, cost_winner=first)
    else:
        volume = _aggregate(held, left, opts, clock, winners, progress, "left",
                            finite=finite, cost_winner=first)
    labels = _labels(opts)
    stages = [Stage(k, labels[k], v) for k, v in winners.items()]
    result = MatchResult(stages, clock.times,
                         costs.full_range_columns(left.shape[2], lo, opts.num_disparities))
    if refined:
        if derive:
            with clock("refinement"):
                disp = refine.best_disparity(volume, lo, opts.subpixel)[1] if opts.subpixel \
                    else list(winners.values())[-1]
                right_volume = costs.right_view_volume(volume, lo)
                del volume
                disp_r = refine.best_disparity(right_volume, lo, opts.subpixel,
                                               right_view=True)[1]
                del right_volume
        elif match_right:
            with clock("cost"):
                held = [costs.cost_volumes(*cost_args, left_view=False, right_view=True,
                                           strings=strings)[1]]
                del strings
            disp_r = _aggregate(held, right, opts, clock, None, progress, "right",
                                reduce=(opts.subpixel, True), finite=finite)
        progress("refinement: " + labels["refined"])
        with clock("refinement"):
            if opts.lr_check:
                # The right map indexes the right image; the check reads it at x - d.
                disp, result.rejected = refine.check_and_fill(disp, disp_r, opts.lr_tolerance,
                                                              opts.fill)
            disp = refine.median(disp, opts.median)
        stages.append(Stage("refined", labels["refined"], disp))
    clock.times["total"] = time.perf_counter() - t_start
    return result


def match_with(matcher: Matcher, left: torch.Tensor, right: torch.Tensor,
               lr_check: bool = True, tolerance: float = 1.0, fill: bool = True
               ) -> Tuple[torch.Tensor, Optional[torch.Tensor]]:
    """Runs any matcher (left, right) -> disparity (H, W), with the left-right
    check: the right view's map is the mirrored pair's (mirrored right image
    as reference), mirrored back. Returns the disparity and the rejected mask."""
    disp = matcher(left, right).to(torch.float32)
    if not lr_check:
        return disp, None
    disp_r = matcher(right.flip(-1), left.flip(-1)).to(torch.float32).flip(-1)
    return refine.check_and_fill(disp, disp_r, tolerance, fill)


@torch.no_grad()
def match_matcher(matcher: Matcher, left: torch.Tensor, right: torch.Tensor,
                  opts: StereoOptions, label: str = "learned network",
                  progress: Progress = _quiet) -> MatchResult:
    """The tool's result for a whole matcher (left, right) -> disparity (H, W)
    over ``opts``' range, e.g. a trained network: its map as stage
    ``matcher`` (time "matcher"), then the left-right check and fill
    (``opts.lr_check``) and the median filter (``opts.median``) as stage
    ``refined``. Cost, SGA, LGA and the sub-pixel step are the matcher's
    own business."""
    if left.shape != right.shape:
        raise StereoError(f"the images differ in size: {tuple(left.shape[1:])} and "
                          f"{tuple(right.shape[1:])} (height, width)")
    clock = _Clock(left.device)
    t_start = time.perf_counter()
    progress(f"{label} over disparities {opts.min_disparity} to {opts.max_disparity}")
    with clock("matcher"):
        disp = matcher(left, right).to(torch.float32)
    stages = [Stage("matcher", label, disp)]
    result = MatchResult(stages, clock.times,
                         costs.full_range_columns(left.shape[2], opts.min_disparity,
                                                  opts.num_disparities))
    if opts.lr_check:
        progress(f"{label} on the mirrored pair (right view)")
        with clock("matcher"):
            disp_r = matcher(right.flip(-1), left.flip(-1)).to(torch.float32).flip(-1)
    if opts.lr_check or opts.median > 1:
        steps = []
        if opts.lr_check:
            steps.append("left-right check" + (" + background fill" if opts.fill else ""))
        if opts.median > 1:
            steps.append(f"{opts.median}x{opts.median} median")
        refined = ", ".join(steps)
        progress("refinement: " + refined)
        with clock("refinement"):
            out = disp
            if opts.lr_check:
                out, result.rejected = refine.check_and_fill(disp, disp_r, opts.lr_tolerance,
                                                             opts.fill)
            out = refine.median(out, opts.median)
        stages.append(Stage("refined", f"{label}, {refined}", out))
    clock.times["total"] = time.perf_counter() - t_start
    return result
