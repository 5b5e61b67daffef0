"""Functional SGA and LGA operators: they allocate their results, are
differentiable, and are registered operators (``torch.ops.lumora_ops``), so
``torch.compile`` traces them without a graph break."""
from __future__ import annotations

import torch

from . import _ops  # noqa: F401  (registers torch.ops.lumora_ops)

__all__ = ["sga", "lga", "lga3d"]


def _radius(op: str, radius: int) -> int:
    """``radius`` as an int; an error unless it is an integer (1.9 and "1"
    are refused, as the LGA modules refuse them; the operator itself refuses
    a negative one)."""
    try:
        r = int(radius)
    except (TypeError, ValueError, OverflowError):
        r = None
    if r is None or isinstance(radius, (str, bytes)) or r != radius:
        raise ValueError(f"{op}: radius must be an integer, got {radius!r}")
    return r


def sga(input: torch.Tensor, down: torch.Tensor, up: torch.Tensor, right: torch.Tensor,
        left: torch.Tensor) -> torch.Tensor:
    """Semi-global aggregation of a cost volume.

    Args:
        input: (N, C, D, H, W) float32 (or float64 on the CPU), the volume;
            D is the depth (disparity) dimension along which the best-depth
            term and the neighbouring depths are taken.
        down, up, right, left: (N, C, K, H, W) each, input's dtype, K >= 5, the
            guidance of the four scan directions; weights 0 to 4 of a pixel
            multiply its own value, the predecessor's value at the same depth,
            at the depth below, at the depth above, and at its best depth
            (planes 5 and up are ignored).

    Returns:
        (N, C, D, H, W) float32: per element the largest of the four
        directions' recurrences.

    Differentiable with respect to ``input`` and all four guidance tensors.
    In float32 the gradient is the operator's defined one, on every device: at
    the first pixel of every scan line, where the forward applies all five
    weights to the input, only the weight-0 term and the depth-boundary terms
    (weight 2 at depth 0, weight 3 at the last depth) pass gradient to
    ``input``, and weights 1 to 4 of that pixel receive no gradient. In
    float64 (CPU tensors, host backend) it is the derivative of the forward
    everywhere, so ``torch.autograd.gradcheck`` holds.

    Tensors may be non-contiguous (they are made contiguous); under
    ``torch.autocast`` float16/bfloat16 inputs are computed in float32 and the
    result is returned in ``input``'s dtype. On CUDA tensors the GPU kernels
    run, on CPU tensors the host routines.
    """
    tensors = (input, down, up, right, left)
    if torch.is_grad_enabled() and any(t.requires_grad for t in tensors):
        return torch.ops.lumora_ops.sga(*tensors)[0]
    # Nothing will differentiate this call: the forward without what only the
    # backward reads (temp_out and mask).
    return torch.ops.lumora_ops.sga_inference(*tensors)


def lga(input: torch.Tensor, filters: torch.Tensor, radius: int) -> torch.Tensor:
    """Local guided aggregation, 2-D form.

    Args:
        input: (N, C, H, W) float32 (or float64 on the CPU); C is the slice
            dimension.
        filters: (N, 3*(2*radius+1)**2, H, W), input's dtype, per-pixel weights of the
            window positions (previous, same, next slice) x (row offset) x
            (column offset), row-major; shared by all slices of a sample.
        radius: window radius r >= 0 (window 3 x (2r+1) x (2r+1)).

    Returns:
        (N, C, H, W) float32: each element's weighted window sum; window
        positions outside the tensor use the element's own value.

    Differentiable with respect to ``input`` and ``filters``. Non-contiguous
    tensors are accepted; autocast as for :func:`sga`.
    """
    if not torch.jit.is_scripting():  # a scripted caller's radius is an int already
        radius = _radius("lga", radius)
    return torch.ops.lumora_ops.lga(input, filters, radius)


def lga3d(input: torch.Tensor, filters: torch.Tensor, radius: int) -> torch.Tensor:
    """Local guided aggregation, 3-D form.

    Args:
        input: (N, C, D, H, W) float32 (or float64 on the CPU); D is the
            slice dimension.
        filters: (N, C, 3*(2*radius+1)**2, H, W), input's dtype, weights per (sample,
            channel) and pixel, shared by the D slices.
        radius: window radius r >= 0.

    Returns:
        (N, C, D, H, W) float32, the window sums as for :func:`lga`.

    Differentiable with respect to ``input`` and ``filters``.
    """
    if not torch.jit.is_scripting():  # a scripted caller's radius is an int already
        radius = _radius("lga3d", radius)
    return torch.ops.lumora_ops.lga3d(input, filters, radius)
