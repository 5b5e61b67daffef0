"""Functional SGA and LGA operators (forward only for now; the differentiable,
dispatcher-registered forms replace these)."""
from __future__ import annotations

import torch

from . import _ext


def _module(t: torch.Tensor):
    return _ext.lumora_gpu() if t.is_cuda else _ext.lumora_cpu()


def sga(input: torch.Tensor, down: torch.Tensor, up: torch.Tensor, right: torch.Tensor,
        left: torch.Tensor) -> torch.Tensor:
    """SGA forward: ``input`` (N, C, D, H, W) float32, guidance (N, C, 5, H, W)
    each; returns the aggregated volume of ``input``'s shape."""
    input = input.contiguous()
    g = [t.contiguous() for t in (down, up, right, left)]
    temp, out, mask = torch.empty_like(input), torch.empty_like(input), torch.zeros_like(input)
    m = _module(input)
    fn = m.sga_cuda_forward if input.is_cuda else m.sga_nocuda_forward
    fn(input, *g, temp, out, mask)
    return out


def _lga(input, filters, radius, dims):
    input, filters = input.contiguous(), filters.contiguous()
    out = torch.zeros_like(input)
    m = _module(input)
    name = ("lga" if dims == 4 else "lga3d") + ("_cuda_forward" if input.is_cuda
                                                 else "_nocuda_forward")
    getattr(m, name)(input, filters, out, int(radius))
    return out


def lga(input: torch.Tensor, filters: torch.Tensor, radius: int) -> torch.Tensor:
    """LGA, 2-D form: ``input`` (N, C, H, W), ``filters`` (N, 3*(2r+1)^2, H, W)."""
    return _lga(input, filters, radius, 4)


def lga3d(input: torch.Tensor, filters: torch.Tensor, radius: int) -> torch.Tensor:
    """LGA, 3-D form: ``input`` (N, C, D, H, W), ``filters`` (N, C, 3*(2r+1)^2, H, W)."""
    return _lga(input, filters, radius, 5)
