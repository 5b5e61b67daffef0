"""Matching-cost volumes of a rectified pair, as whole-tensor operations.

A volume is a float32 tensor (D, H, W) of similarities, larger meaning a
better match, for the disparities ``min_disparity`` .. ``min_disparity`` + D - 1:
entry (i, y, x) compares left pixel (y, x) with right pixel (y, x - d),
d = ``min_disparity`` + i. Where x - d falls off the right image the entry is
``OFF_IMAGE`` (-1, the worst similarity), so no column ever matches pixels
from the other edge.

Costs: ``ad`` (absolute difference averaged over the channels and a square
window) and ``census`` (Hamming distance of census bit strings, one string
per channel). Both are normalised to [0, 1], the similarity is minus the cost.
On CPU float32 images :func:`cost_volumes` runs the native routines of
``lumora_ops._C`` (packed census strings and popcount over whole rows, both
views written once, multi-threaded); they give the bits of the whole-tensor
forms below (:func:`ad_volume`, :func:`census_volume`,
:func:`right_view_volume`), which stay as the reference and as the path for
other devices. Those compute a block of disparities at a time to bound the
temporary memory.
"""
from __future__ import annotations

from typing import Optional, Tuple

import torch
import torch.nn.functional as F

from .. import _ops  # noqa: F401  (loads torch.ops.lumora_ops)
from .errors import StereoError

COSTS = ("ad", "census")
OFF_IMAGE = -1.0
# Temporary elements per block of disparities (about 64 MB of int64 / 32 MB of float).
_BLOCK_ELEMENTS = 1 << 23


def _check_pair(left: torch.Tensor, right: torch.Tensor) -> None:
    if left.dim() != 3 or right.dim() != 3:
        raise StereoError(f"images are (C, H, W) tensors, got {tuple(left.shape)} and "
                          f"{tuple(right.shape)}")
    if left.shape != right.shape:
        raise StereoError(f"the images differ in size: {tuple(left.shape[1:])} and "
                          f"{tuple(right.shape[1:])} (height, width)")


def shifted_view(right: torch.Tensor, min_disparity: int, num_disparities: int,
                 fill: float = 0.0) -> torch.Tensor:
    """A view (C, K, H, W), K = num_disparities, whose slice k holds the right
    image moved right by d = min_disparity + num_disparities - 1 - k (largest
    disparity first), ``fill`` where the moved image leaves no pixel. It is
    one padded copy of ``right``; the slices are not materialised."""
    c, h, w = right.shape
    max_d = min_disparity + num_disparities - 1
    pad_left, pad_right = max(0, max_d), max(0, -min_disparity)
    padded = F.pad(right, (pad_left, pad_right), value=fill) if right.is_floating_point() else \
        torch.cat([right.new_full((c, h, pad_left), int(fill)), right,
                   right.new_full((c, h, pad_right), int(fill))], dim=2)
    # Window k of the unfolded rows starts at padded column k, so it shows
    # right[x - d] at x for d = pad_left - k.
    first = pad_left - max_d
    windows = padded.unfold(2, w, 1)[:, :, first:first + num_disparities]
    return windows.permute(0, 2, 1, 3)


def on_image(width: int, min_disparity: int, num_disparities: int,
             device=None) -> torch.Tensor:
    """Bool (D, W): True where column x - d lies on the right image."""
    d = torch.arange(min_disparity, min_disparity + num_disparities, device=device)[:, None]
    x = torch.arange(width, device=device)[None, :]
    return (x - d >= 0) & (x - d < width)


def full_range_columns(width: int, min_disparity: int, num_disparities: int) -> torch.Tensor:
    """Bool (W,): the columns that see every disparity of the range."""
    return on_image(width, min_disparity, num_disparities).all(0)


def _blocks(num_disparities: int, per_disparity: int):
    step = max(1, _BLOCK_ELEMENTS // max(1, per_disparity))
    for start in range(0, num_disparities, step):
        yield start, min(num_disparities, start + step)


def _box_sum_(x: torch.Tensor, radius: int, dim: int) -> torch.Tensor:
    """Sum over [i - radius, i + radius] along ``dim``, positions off the
    tensor left out; returns a new tensor."""
    out = x.clone()
    n = x.shape[dim]
    for j in range(1, min(radius, n - 1) + 1):
        out.narrow(dim, j, n - j).add_(x.narrow(dim, 0, n - j))
        out.narrow(dim, 0, n - j).add_(x.narrow(dim, j, n - j))
    return out


def _box_mean(cost: torch.Tensor, on_image: torch.Tensor, window: int) -> torch.Tensor:
    """Mean of ``cost`` (K, H, W) over the on-image entries (``on_image``
    bool (K, 1, W)) of each window x window square; off-image entries of the
    result are left for the caller to overwrite."""
    if window <= 1:
        return cost
    r = window // 2
    cost = cost.masked_fill(~on_image, 0.0)
    total = _box_sum_(_box_sum_(cost, r, 2), r, 1)
    h = cost.shape[1]
    rows = _box_sum_(torch.ones((1, h, 1), dtype=cost.dtype, device=cost.device), r, 1)
    cols = _box_sum_(on_image.to(cost.dtype), r, 2).clamp_min_(1.0)
    return total.div_(rows).div_(cols)


def ad_volume(left: torch.Tensor, right: torch.Tensor, min_disparity: int,
              num_disparities: int, window: int = 3) -> torch.Tensor:
    """Similarity volume (D, H, W): minus the absolute difference of the two
    images averaged over all channels and over the on-image pixels of a
    ``window`` x ``window`` square."""
    _check_pair(left, right)
    c, h, w = left.shape
    right_view = shifted_view(right, min_disparity, num_disparities)
    mask = on_image(w, min_disparity, num_disparities, left.device).flip(0)
    out = torch.empty((num_disparities, h, w), dtype=torch.float32, device=left.device)
    for k0, k1 in _blocks(num_disparities, c * h * w):
        diff = (left.unsqueeze(1) - right_view[:, k0:k1]).abs_().mean(0)
        seen = mask[k0:k1, None, :]
        cost = _box_mean(diff, seen, window).neg_().masked_fill_(~seen, OFF_IMAGE)
        out[num_disparities - k1:num_disparities - k0] = cost.flip(0)
    return out


def _check_census_window(window: Tuple[int, int]) -> None:
    wh, ww = window
    if wh < 1 or ww < 1 or wh % 2 == 0 or ww % 2 == 0 or wh * ww < 2:
        raise StereoError(f"the census window must have odd sides and more than one pixel, "
                          f"got {wh}x{ww}")
    if wh * ww - 1 > 63:
        raise StereoError(f"a census window of {wh}x{ww} needs {wh * ww - 1} bits; at most 63 fit")


def census_transform(image: torch.Tensor, window: Tuple[int, int] = (7, 7)) -> torch.Tensor:
    """Census bit strings, int64 (C, H, W): bit j of a pixel is 1 when the j-th
    neighbour of its ``window`` (height, width), in row-major order without
    the centre, is darker than the pixel. Neighbours off the image repeat the
    nearest edge pixel. At most 63 bits per string."""
    _check_census_window(window)
    wh, ww = window
    c, h, w = image.shape
    ry, rx = wh // 2, ww // 2
    padded = F.pad(image.unsqueeze(0), (rx, rx, ry, ry), mode="replicate")
    # All window positions at once: (C, wh*ww, H*W), centre dropped.
    windows = F.unfold(padded.transpose(0, 1), (wh, ww)).view(c, wh * ww, h * w)
    centre = ry * ww + rx
    neighbours = torch.cat([windows[:, :centre], windows[:, centre + 1:]], dim=1)
    darker = neighbours < image.reshape(c, 1, h * w)
    weights = torch.tensor([1 << j for j in range(wh * ww - 1)], dtype=torch.int64,
                           device=image.device)
    bits = (darker.to(torch.int64) * weights.view(1, -1, 1)).sum(1)
    return bits.view(c, h, w)


def _census_signs(padded: torch.Tensor, image: torch.Tensor, window: Tuple[int, int],
                  y0: int, y1: int, out: torch.Tensor) -> None:
    """Writes into ``out`` (wh*ww*C, y1 - y0, W) float32, for image rows y0 ..
    y1 - 1: +1 where a window neighbour is darker than the pixel, -1 elsewhere
    (the centre itself always -1), the comparisons of :func:`census_transform`
    laid out for a matrix product. ``padded`` is the image with its edges
    repeated by the window's half sides. One comparison per window offset
    over whole rows."""
    wh, ww = window
    c, _, w = image.shape
    centre = image[:, y0:y1]
    for dy in range(wh):
        for dx in range(ww):
            k = (dy * ww + dx) * c
            torch.lt(padded[:, y0 + dy:y1 + dy, dx:dx + w], centre, out=out[k:k + c])
    out.mul_(2).sub_(1)


def census_volume(left: torch.Tensor, right: torch.Tensor, min_disparity: int,
                  num_disparities: int, window: Tuple[int, int] = (7, 7),
                  aggregate: int = 1, tile: int = 96, rows: int = 16) -> torch.Tensor:
    """Similarity volume (D, H, W): minus the Hamming distance between the
    census strings (:func:`census_transform`) of the two pixels, summed over
    the channels and divided by the number of bits, then averaged over an
    ``aggregate`` square.

    With the bits as +-1 vectors, Hamming = (B - a.b) / 2, so all disparities
    of a run of ``tile`` left pixels come from one batched matrix product (one
    per image row) with the ``tile`` + D - 1 right pixels they can match.
    Blocks of ``rows`` image rows at a time keep the temporaries small enough
    to be reused from block to block."""
    _check_pair(left, right)
    _check_census_window(window)
    c, h, w = left.shape
    wh, ww = window
    nbits = c * (wh * ww - 1)
    b = c * wh * ww
    d = num_disparities
    max_d = min_disparity + d - 1
    # Right columns padded so that column x - max_d of the image sits at padded column x.
    pad_left = max(0, max_d)
    pad_right = max(0, -min_disparity) + tile
    edges = (ww // 2, ww // 2, wh // 2, wh // 2)
    lpad = F.pad(left.unsqueeze(0), edges, mode="replicate")[0]
    rpad = F.pad(right.unsqueeze(0), edges, mode="replicate")[0]
    rows = max(1, min(rows, h))
    ls = torch.empty((b, rows, w), dtype=torch.float32, device=left.device)
    rs = torch.zeros((b, rows, pad_left + w + pad_right), dtype=torch.float32, device=left.device)
    # Slice k of the result holds disparity max_d - k until the final flip.
    out = torch.empty((d, h, w), dtype=torch.float32, device=left.device)
    for y0 in range(0, h, rows):
        y1 = min(h, y0 + rows)
        r = y1 - y0
        lb, rb = ls[:, :r], rs[:, :r]
        _census_signs(lpad, left, window, y0, y1, lb)
        # The padding columns of rs stay 0 (no match) from block to block.
        _census_signs(rpad, right, window, y0, y1, rb[:, :, pad_left:pad_left + w])
        # Matrices per row without copies: left (W, B) and right (B, columns).
        lm = lb.permute(1, 2, 0)
        rm = rb.permute(1, 0, 2)[:, :, pad_left - max_d:]
        for x0 in range(0, w, tile):
            x1 = min(w, x0 + tile)
            n = x1 - x0
            dots = torch.bmm(lm[:, x0:x1], rm[:, :, x0:x0 + n + d - 1])  # (r, n, n+d-1)
            # Left pixel t against right column t + k of the window: disparity max_d - k.
            band = dots.as_strided((r, n, d), (n * (n + d - 1), n + d, 1))
            # -Hamming / bits = (a.b - B) / (2 bits), written while the band is copied out.
            torch.sub(band.permute(2, 0, 1), b, out=out[:, y0:y1, x0:x1])
    out = out.flip(0).mul_(1.0 / (2.0 * nbits))
    mask = on_image(w, min_disparity, d, left.device)[:, None, :]
    out = _box_mean(out, mask, aggregate)
    return out.masked_fill_(~mask, OFF_IMAGE)


def right_view_volume(volume: torch.Tensor, min_disparity: int) -> torch.Tensor:
    """The volume of the right image as reference, from the left one: entry
    (i, y, x) compares right pixel (y, x) with left pixel (y, x + d), which is
    the left volume's entry (i, y, x + d). Both costs are symmetric in the two
    pixels and their windows, so this equals matching the right image afresh."""
    d, h, w = volume.shape
    out = torch.full_like(volume, OFF_IMAGE)
    # Slice i moves d_i = min_disparity + i columns to the left; one copy per slice.
    for i in range(d):
        di = min_disparity + i
        if di >= w or di <= -w:
            continue
        if di >= 0:
            out[i, :, :w - di] = volume[i, :, di:]
        else:
            out[i, :, -di:] = volume[i, :, :w + di]
    return out


def _check_cost(num_disparities: int, cost: str, window: int) -> None:
    if num_disparities < 1:
        raise StereoError(f"the disparity range must have at least one level, got {num_disparities}")
    if window < 1 or window % 2 == 0:
        raise StereoError(f"the cost window must be an odd number of pixels, got {window}")
    if cost not in COSTS:
        raise StereoError(f"unknown cost {cost!r}: use one of {', '.join(COSTS)}")


def _volume_buffer(out: Optional[torch.Tensor], shape: Tuple[int, int, int], name: str
                   ) -> torch.Tensor:
    if out is None:
        # From the operators' volume blocks: huge pages, reused from call to call.
        return torch.ops.lumora_ops._empty_volume(list(shape))
    if tuple(out.shape) != shape or out.dtype != torch.float32 or out.device.type != "cpu" \
            or not out.is_contiguous():
        raise StereoError(f"{name} must be a contiguous CPU float32 tensor of shape {shape}, got "
                          f"{out.dtype} {tuple(out.shape)} on {out.device}")
    return out


def cost_volumes(left: torch.Tensor, right: torch.Tensor, min_disparity: int,
                 num_disparities: int, cost: str = "census", window: int = 3,
                 census_window: Tuple[int, int] = (7, 7), left_view: bool = True,
                 right_view: bool = False, out_left: Optional[torch.Tensor] = None,
                 out_right: Optional[torch.Tensor] = None,
                 out_winner: Optional[torch.Tensor] = None,
                 strings: Optional[torch.Tensor] = None
                 ) -> Tuple[Optional[torch.Tensor], Optional[torch.Tensor]]:
    """The volumes (D, H, W) of the named cost for the left view and, with
    ``right_view``, for the right one (:func:`right_view_volume` of the left),
    written once each: ``ad`` with a ``window`` square, or ``census`` with its
    ``census_window`` and the Hamming distances averaged over a ``window``
    square. On CPU float32 images the native routines run and write into
    ``out_left`` / ``out_right`` when given (contiguous float32 (D, H, W)), so
    a caller can reuse its buffers; without ``left_view`` only the right
    view's volume is kept (the left one is computed a band at a time).
    ``out_winner`` (float32 (H, W)), with ``left_view``, receives the left
    volume's winner-take-all disparity (``refine.best_disparity`` without the
    sub-pixel step), folded in while the volume is written. ``strings``: the
    pair's :func:`census_strings` (census on the native path only; ignored
    otherwise), so that two calls on one pair make them once."""
    _check_cost(num_disparities, cost, window)
    _check_pair(left, right)
    if cost == "census":
        _check_census_window(census_window)
    if not (left_view or right_view):
        return None, None
    c, h, w = left.shape
    if left.device.type != "cpu" or left.dtype != torch.float32 or right.dtype != torch.float32:
        if cost == "ad":
            vol = ad_volume(left, right, min_disparity, num_disparities, window)
        else:
            vol = census_volume(left, right, min_disparity, num_disparities, census_window, window)
        if out_winner is not None and left_view:
            from .refine import best_disparity
            out_winner.copy_(best_disparity(vol, min_disparity, subpixel=False)[1])
        return (vol if left_view else None,
                right_view_volume(vol, min_disparity) if right_view else None)
    shape = (num_disparities, h, w)
    lv = _volume_buffer(out_left, shape, "out_left") if left_view else None
    rv = _volume_buffer(out_right, shape, "out_right") if right_view else None
    left, right = left.contiguous(), right.contiguous()
    winner = out_winner if left_view else None
    if winner is not None and (tuple(winner.shape) != (h, w) or winner.dtype != torch.float32
                               or winner.device.type != "cpu" or not winner.is_contiguous()):
        raise StereoError(f"out_winner must be a contiguous CPU float32 tensor of shape "
                          f"{(h, w)}, got {winner.dtype} {tuple(winner.shape)} on {winner.device}")
    if cost == "ad":
        torch.ops.lumora_ops._ad_cost(left, right, min_disparity, num_disparities, window,
                                      lv, rv, winner)
    else:
        torch.ops.lumora_ops._census_cost(left, right, min_disparity, num_disparities,
                                          census_window[0], census_window[1], window, lv, rv,
                                          winner, strings)
    return lv, rv


def census_strings(left: torch.Tensor, right: torch.Tensor, window: Tuple[int, int] = (7, 7)
                   ) -> Optional[torch.Tensor]:
    """Both images' packed census strings (int64 (2, C, H, W), as
    :func:`census_transform`) for :func:`cost_volumes`, on CPU float32 images;
    None elsewhere (the whole-tensor forms make their own)."""
    _check_pair(left, right)
    _check_census_window(window)
    if left.device.type != "cpu" or left.dtype != torch.float32 or right.dtype != torch.float32:
        return None
    return torch.ops.lumora_ops._census_strings(left.contiguous(), right.contiguous(), *window)


def cost_volume(left: torch.Tensor, right: torch.Tensor, min_disparity: int,
                num_disparities: int, cost: str = "census", window: int = 3,
                census_window: Tuple[int, int] = (7, 7)) -> torch.Tensor:
    """The left view's volume of :func:`cost_volumes`."""
    return cost_volumes(left, right, min_disparity, num_disparities, cost, window,
                        census_window)[0]
