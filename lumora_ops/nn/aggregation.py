"""Modules around the SGA and LGA operators: they take raw guidance from a
network and, by default, normalise it so that the aggregation stays bounded."""
from __future__ import annotations

from typing import Optional

import torch
from torch import nn

from .. import _functional as F

__all__ = ["SGA", "LGA", "LGA3d"]

# Floor of a pixel's absolute weight sum, so that all-zero weights stay zero.
_EPS = 1e-8


def _normalize(weights: torch.Tensor, dim: int, eps: float = _EPS) -> torch.Tensor:
    """Each pixel's weights along `dim` divided by the sum of their absolute values
    (at least `eps`; a default argument, as TorchScript reads no global floats)."""
    return weights / weights.abs().sum(dim, keepdim=True).clamp_min(eps)


class SGA(nn.Module):
    """Semi-global aggregation (:func:`lumora_ops.sga`) with guidance from a network.

    ``forward(input, guidance)`` or ``forward(input, down, up, right, left)``:

    - ``input``: (N, C, D, H, W) float32 volume.
    - ``guidance``: one (N, C, 20, H, W) tensor holding the five weights of the
      directions down, up, right, left in this order, or the four (N, C, 5, H, W)
      tensors separately.

    With ``normalize=True`` (the default) each pixel's five weights of a
    direction are divided by the sum of their absolute values; then every step
    of the recurrence is a combination with absolute weights summing to at most
    1, and ``|output| <= max |input|``. ``normalize=False`` passes the weights
    to the operator unchanged. Differentiable with respect to ``input`` and the
    guidance; returns an (N, C, D, H, W) tensor.
    """

    def __init__(self, normalize: bool = True) -> None:
        super().__init__()
        self.normalize = normalize

    def forward(self, input: torch.Tensor, down: Optional[torch.Tensor] = None,
                up: Optional[torch.Tensor] = None, right: Optional[torch.Tensor] = None,
                left: Optional[torch.Tensor] = None) -> torch.Tensor:
        # Named optional arguments rather than *guidance, so that
        # torch.jit.script compiles the module.
        given = int(down is not None) + int(up is not None) + int(right is not None) \
            + int(left is not None)
        if given == 1 and down is not None:
            if down.dim() != 5 or down.shape[2] != 20:
                raise ValueError("SGA: a single guidance tensor must have shape (N, C, 20, H, W) "
                                 f"(down, up, right, left), got {list(down.shape)}")
            parts = list(torch.split(down, 5, dim=2))
        elif down is not None and up is not None and right is not None and left is not None:
            parts = [down, up, right, left]
        else:
            raise TypeError("SGA.forward takes input and either one (N, C, 20, H, W) guidance "
                            f"tensor or four (N, C, 5, H, W) ones, got {given}")
        if self.normalize:
            parts = [_normalize(p[:, :, :5], 2) for p in parts]
        return F.sga(input, parts[0], parts[1], parts[2], parts[3])

    def extra_repr(self) -> str:
        return f"normalize={self.normalize}"


class _LGABase(nn.Module):
    # The dimension of filters that holds a pixel's window weights.
    _weight_dim = 1
    __constants__ = ["_weight_dim"]  # read by TorchScript

    def __init__(self, radius: int, normalize: bool = True) -> None:
        super().__init__()
        if int(radius) != radius or radius < 0:
            raise ValueError(f"{type(self).__name__}: radius must be an integer >= 0, "
                             f"got {radius!r}")
        self.radius = int(radius)
        self.normalize = normalize

    def _weights(self, filters: torch.Tensor) -> torch.Tensor:
        return _normalize(filters, self._weight_dim) if self.normalize else filters

    def extra_repr(self) -> str:
        return f"radius={self.radius}, normalize={self.normalize}"


class LGA(_LGABase):
    """Local guided aggregation, 2-D form (:func:`lumora_ops.lga`).

    ``forward(input, filters)``: ``input`` (N, C, H, W), ``filters``
    (N, 3*(2*radius+1)**2, H, W) raw weights from a network; with
    ``normalize=True`` (the default) each pixel's window weights are divided by
    the sum of their absolute values. Differentiable with respect to both.
    """

    _weight_dim = 1

    def forward(self, input: torch.Tensor, filters: torch.Tensor) -> torch.Tensor:
        return F.lga(input, self._weights(filters), self.radius)


class LGA3d(_LGABase):
    """Local guided aggregation, 3-D form (:func:`lumora_ops.lga3d`).

    ``forward(input, filters)``: ``input`` (N, C, D, H, W), ``filters``
    (N, C, 3*(2*radius+1)**2, H, W); normalisation as for :class:`LGA`.
    """

    _weight_dim = 2

    def forward(self, input: torch.Tensor, filters: torch.Tensor) -> torch.Tensor:
        return F.lga3d(input, self._weights(filters), self.radius)

