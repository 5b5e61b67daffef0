"""Hand-set guidance for SGA and LGA, computed from the reference image.

Both are edge-stopping weights: the more the (box-smoothed) image differs
between a pixel and its neighbour, the less the neighbour's aggregated cost
counts. A learned guidance network replaces this with weights of the same
shapes (see :class:`lumora_ops.stereo.pipeline.Guidance`).
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import List

import torch
import torch.nn.functional as F

from .. import _ops  # noqa: F401  (loads torch.ops.lumora_ops)
from .errors import StereoError

DIRECTIONS = ("down", "up", "right", "left")
# Offset (dy, dx) from a pixel to its predecessor along each direction's scan.
PREDECESSOR = {"down": (-1, 0), "up": (1, 0), "right": (0, -1), "left": (0, 1)}


def _native(image: torch.Tensor) -> bool:
    return image.device.type == "cpu" and image.dtype == torch.float32 and image.dim() == 3 \
        and image.numel() > 0


def box_smooth(image: torch.Tensor, size: int) -> torch.Tensor:
    """Box filter of ``size`` x ``size`` over each channel of (C, H, W), the
    border averaged over the pixels that exist."""
    if size <= 1:
        return image
    return F.avg_pool2d(image.unsqueeze(0), size, 1, size // 2, count_include_pad=False)[0]


@dataclass
class HandGuidance:
    """Edge-stopping SGA weights and LGA filters from the image.

    SGA, per pixel and direction, with a = exp(-|g - g_pred| / ``sigma``) the
    affinity to the predecessor (g the smoothed image, the difference averaged
    over the channels): weight 1 (same disparity) ``same``·a, weights 2 and 3
    (neighbouring disparities) ``neighbour``·a each, weight 4 (predecessor's
    best disparity) ``best``·a, weight 0 (own cost) the rest, so the five sum
    to 1. LGA, over a (3, 2r+1, 2r+1) window: exp(-|g_nb - g| / ``lga_sigma``),
    the two neighbouring disparity slices times ``lga_side``, normalised to
    sum 1 per pixel.

    The defaults come from ``python benchmarks/bench_stereo.py --sweep``: on
    both synthetic pairs the neighbouring-disparity and best-disparity terms
    only raised the error, and a tighter ``sigma`` (0.04) beat 0.08 and 0.16."""

    sigma: float = 0.04
    same: float = 0.9
    neighbour: float = 0.0
    best: float = 0.0
    smooth: int = 5
    lga_sigma: float = 0.08
    lga_side: float = 0.25

    def __post_init__(self) -> None:
        for name in ("sigma", "lga_sigma"):
            if not getattr(self, name) > 0:
                raise StereoError(f"guidance {name} must be positive, got {getattr(self, name)}")
        for name in ("same", "neighbour", "best", "lga_side"):
            if getattr(self, name) < 0:
                raise StereoError(f"guidance weight {name} must be at least 0, "
                                  f"got {getattr(self, name)}")
        total = self.same + 2 * self.neighbour + self.best
        if total > 1:
            raise StereoError(f"SGA weights same + 2 x neighbour + best must be at most 1, "
                              f"got {total:g}")
        if self.smooth < 1:
            raise StereoError(f"the guidance smoothing window must be at least 1, got {self.smooth}")

    def sga_weights(self, image: torch.Tensor) -> List[torch.Tensor]:
        """Four guidance tensors (1, 1, 5, H, W) for down, up, right, left; on
        a CPU float32 image from the native routine, which agrees with
        :meth:`sga_weights_torch` to float rounding."""
        if _native(image) and self.smooth % 2 == 1:
            return list(torch.ops.lumora_ops._hand_sga_weights(
                image.contiguous(), self.smooth, self.sigma, self.same, self.neighbour,
                self.best))
        return self.sga_weights_torch(image)

    def same_level_weights(self, image: torch.Tensor) -> List[torch.Tensor]:
        """Planes 0 and 1 (own cost, same level) of :meth:`sga_weights`, four
        tensors (1, 1, 2, H, W): all that an SGA without the neighbouring-level
        and best-level terms reads."""
        if _native(image) and self.smooth % 2 == 1:
            return list(torch.ops.lumora_ops._hand_sga_weights(
                image.contiguous(), self.smooth, self.sigma, self.same, self.neighbour,
                self.best, 2))
        return [w[:, :, :2].contiguous() for w in self.sga_weights_torch(image)]

    def sga_weights_torch(self, image: torch.Tensor) -> List[torch.Tensor]:
        """:meth:`sga_weights` as whole-tensor operations (any device)."""
        g = box_smooth(image, self.smooth)
        _, h, w = g.shape
        out = []
        for name in DIRECTIONS:
            dy, dx = PREDECESSOR[name]
            pred = torch.roll(g, shifts=(-dy, -dx), dims=(1, 2))
            affinity = torch.exp(-(g - pred).abs().mean(0) / self.sigma)
            w1, w23, w4 = self.same * affinity, self.neighbour * affinity, self.best * affinity
            w0 = 1 - (w1 + 2 * w23 + w4)
            out.append(torch.stack([w0, w1, w23, w23, w4]).view(1, 1, 5, h, w).contiguous())
        return out

    def lga_filters(self, image: torch.Tensor, radius: int) -> torch.Tensor:
        """LGA filters (1, 3*(2r+1)^2, H, W), each pixel's weights summing to 1;
        native on a CPU float32 image, as :meth:`sga_weights`."""
        if _native(image) and self.smooth % 2 == 1 and radius <= 16:
            return torch.ops.lumora_ops._hand_lga_filters(image.contiguous(), self.smooth,
                                                          radius, self.lga_sigma,
                                                          self.lga_side)
        return self.lga_filters_torch(image, radius)

    def lga_filters_torch(self, image: torch.Tensor, radius: int) -> torch.Tensor:
        """:meth:`lga_filters` as whole-tensor operations (any device)."""
        g = box_smooth(image, self.smooth)
        _, h, w = g.shape
        padded = F.pad(g.unsqueeze(0), (radius,) * 4, mode="replicate")[0]
        size = 2 * radius + 1
        same = torch.stack([torch.exp(-(padded[:, r:r + h, c:c + w] - g).abs().mean(0)
                                      / self.lga_sigma)
                            for r in range(size) for c in range(size)])
        f = torch.cat([self.lga_side * same, same, self.lga_side * same])
        return (f / f.sum(0, keepdim=True)).unsqueeze(0).contiguous()
