"""From an aggregated volume to a disparity map: winner-take-all, sub-pixel
refinement, the left-right consistency check, the fill of rejected pixels
from the background side and a median filter.

The pipeline calls the fused forms (:func:`best_disparity`,
:func:`check_and_fill`, :func:`median`): on CPU float32 tensors they run the
native routines of ``lumora_ops._C`` over whole rows, multi-threaded, with
the bits of the whole-tensor forms below, which stay as their reference and
serve other devices.
"""
from __future__ import annotations

from typing import Optional, Tuple

import torch
import torch.nn.functional as F

from .. import _ops  # noqa: F401  (loads torch.ops.lumora_ops)


def _native(*tensors: torch.Tensor) -> bool:
    return all(t.device.type == "cpu" and t.dtype == torch.float32 for t in tensors)


def on_image_levels(width: int, min_disparity: int, num_disparities: int,
                    right_view: bool = False, device=None) -> torch.Tensor:
    """Bool (D, W): True where level i's partner column, x - d for the left
    view and x + d for the right one, lies on the other image."""
    d = torch.arange(min_disparity, min_disparity + num_disparities, device=device)[:, None]
    x = torch.arange(width, device=device)[None, :]
    partner = x + d if right_view else x - d
    return (partner >= 0) & (partner < width)


def best_disparity(volume: torch.Tensor, min_disparity: int, subpixel: bool = True,
                   right_view: bool = False) -> Tuple[torch.Tensor, torch.Tensor]:
    """(index int64 (H, W), disparity float32 (H, W)) of a volume (D, H, W):
    :func:`winner_take_all`, and ``min_disparity`` + index plus, with
    ``subpixel``, :func:`subpixel_offset` with the view's on-image levels."""
    if _native(volume):
        index, disp = torch.ops.lumora_ops._best_disparity(volume.contiguous(), min_disparity,
                                                            subpixel, right_view)
        return index, disp
    index = winner_take_all(volume)
    disp = (index + min_disparity).to(torch.float32)
    if subpixel:
        d, _, w = volume.shape
        seen = on_image_levels(w, min_disparity, d, right_view, volume.device)
        disp = disp + subpixel_offset(volume, index, seen[:, None, :])
    return index, disp


def check_and_fill(disparity: torch.Tensor, right_disparity: torch.Tensor,
                   tolerance: float = 1.0, fill: bool = True
                   ) -> Tuple[torch.Tensor, torch.Tensor]:
    """(disparity, rejected bool (H, W)): :func:`left_right_consistent`, then
    the rejected pixels :func:`fill_from_background` with ``fill``, else NaN."""
    if _native(disparity, right_disparity):
        out, rejected = torch.ops.lumora_ops._check_and_fill(disparity.contiguous(),
                                                             right_disparity.contiguous(),
                                                             float(tolerance), fill)
        return out, rejected
    ok = left_right_consistent(disparity, right_disparity, tolerance)
    out = fill_from_background(disparity, ok) if fill else \
        torch.where(ok, disparity, torch.full_like(disparity, float("nan")))
    return out, ~ok


def median(disparity: torch.Tensor, size: int) -> torch.Tensor:
    """:func:`median_filter`, on CPU float32 maps without a padded copy."""
    if size <= 1:
        return disparity
    if _native(disparity) and size <= 31:
        return torch.ops.lumora_ops._median_filter(disparity.contiguous(), size)
    return median_filter(disparity, size)


def winner_take_all(volume: torch.Tensor) -> torch.Tensor:
    """Index (H, W), int64, of the most similar disparity level of (D, H, W);
    the lowest level on a tie, NaN never wins."""
    # A running maximum over the levels: reads each plane once in memory
    # order, about twice as fast as a reduction across the strided level axis.
    best = volume[0].masked_fill(volume[0].isnan(), float("-inf"))
    index = torch.zeros(volume.shape[1:], dtype=torch.int64, device=volume.device)
    for i in range(1, volume.shape[0]):
        better = volume[i] > best
        index.masked_fill_(better, i)
        torch.where(better, volume[i], best, out=best)
    return index


def subpixel_offset(volume: torch.Tensor, index: torch.Tensor,
                    on_image: Optional[torch.Tensor] = None) -> torch.Tensor:
    """Offset in [-0.5, 0.5] of the vertex of the parabola through the
    similarities at ``index`` - 1, ``index``, ``index`` + 1; 0 at the ends of
    the range, where a neighbour level is off the image (``on_image``, bool
    broadcastable to the volume, e.g. (D, 1, W)) and where the three are not
    a peak."""
    d = volume.shape[0]
    if d < 3:
        return torch.zeros(index.shape, dtype=volume.dtype, device=volume.device)
    lo, hi = (index - 1).clamp(0, d - 1), (index + 1).clamp(0, d - 1)
    c0 = volume.gather(0, index.unsqueeze(0))[0]
    cm = volume.gather(0, lo.unsqueeze(0))[0]
    cp = volume.gather(0, hi.unsqueeze(0))[0]
    curvature = cm - 2 * c0 + cp
    usable = (index > 0) & (index < d - 1) & (curvature < 0)
    if on_image is not None:
        seen = on_image.expand_as(volume)
        usable &= seen.gather(0, lo.unsqueeze(0))[0] & seen.gather(0, hi.unsqueeze(0))[0]
    offset = (cm - cp) / (2 * torch.where(usable, curvature, torch.full_like(curvature, -1.0)))
    return torch.where(usable, offset.clamp(-0.5, 0.5), torch.zeros_like(offset))


def left_right_consistent(left_disparity: torch.Tensor, right_disparity: torch.Tensor,
                          tolerance: float = 1.0) -> torch.Tensor:
    """Bool (H, W): left pixel x with disparity d passes when the right map at
    column round(x - d) lies on the image and agrees with d within
    ``tolerance`` pixels. NaN on either side fails."""
    h, w = left_disparity.shape
    x = torch.arange(w, device=left_disparity.device, dtype=left_disparity.dtype).expand(h, w)
    target = torch.round(x - left_disparity)
    inside = (target >= 0) & (target <= w - 1)
    col = torch.where(inside, target, torch.zeros_like(target)).long()
    matched = right_disparity.gather(1, col)
    return inside & ((left_disparity - matched).abs() <= tolerance)


def fill_from_background(disparity: torch.Tensor, keep: torch.Tensor) -> torch.Tensor:
    """Replaces every pixel not in ``keep`` by the smaller (farther) of the
    nearest kept disparities to its left and right on the same row, or by the
    one that exists; rows without a kept pixel become NaN. Occluded pixels
    belong to the background, which is why the smaller value is taken."""
    h, w = disparity.shape
    cols = torch.arange(w, device=disparity.device).expand(h, w)
    last_left = torch.where(keep, cols, torch.full_like(cols, -1)).cummax(1).values
    flipped = torch.where(keep, cols, torch.full_like(cols, w)).flip(1)
    next_right = (-(-flipped).cummax(1).values).flip(1)
    nan = torch.full_like(disparity, float("nan"))
    from_left = torch.where(last_left >= 0, disparity.gather(1, last_left.clamp(0, w - 1)), nan)
    from_right = torch.where(next_right < w, disparity.gather(1, next_right.clamp(0, w - 1)), nan)
    background = torch.fmin(from_left, from_right)
    return torch.where(keep, disparity, background)


def median_filter(disparity: torch.Tensor, size: int) -> torch.Tensor:
    """Median of each ``size`` x ``size`` square (``size`` odd; 1 or less: no
    filter), the border repeated; NaN neighbours are left out and NaN pixels
    stay NaN. For an even count the lower of the two middle values is taken."""
    if size <= 1:
        return disparity
    h, w = disparity.shape
    r = size // 2
    padded = F.pad(disparity[None, None], (r, r, r, r), mode="replicate")
    med = F.unfold(padded, size).nanmedian(1).values.view(h, w)
    return torch.where(disparity.isnan(), disparity, med)
