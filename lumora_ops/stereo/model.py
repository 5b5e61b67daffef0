"""A small learned stereo network built on SGA, LGA and batch norm.

Pipeline (``downsample`` = 4 by default):

1. A 2-D feature extractor shared by both images brings them to 1/downsample
   resolution.
2. A group-wise correlation cost volume (N, groups, D/downsample, H/ds, W/ds).
3. A guidance branch on the left image produces, per SGA layer, the 20
   weights per channel and pixel (down, up, right, left x 5) at the volume's
   resolution, and the LGA filters at full resolution.
4. 3-D convolutions with batch norm around ``sga_layers`` SGA layers turn the
   volume into one matching score per level; ``hourglass`` adds a coarser
   level of the volume (half the rows, columns and levels) after them, and ``guide_context`` a dilated residual block to the guidance.
5. The scores are upsampled to full resolution and all D levels, turned into
   a distribution over the levels by a softmax, refined by LGA (twice, with
   the same filters) and regressed to a disparity by a soft arg-min (the
   expected level; the scores are similarities, so the arg-min of the cost is
   the arg-max here).
6. A full-resolution correction (``refine_radius`` > 0): full-resolution
   features of the right image are sampled at x - d - k for the offsets
   k = -refine_radius .. refine_radius around that disparity d, their
   correlations with the left features and the left features give a
   distribution over the offsets, and its expectation is added to d. The
   volume works at 1/downsample of the resolution; this step gives back the
   pixel and sub-pixel precision.
   ``fine_unet`` gives its features a 1/2-resolution level and
   ``fine_context`` the volume's matching features, for a wider view than
   3x3 layers give.

The census matching cost of the hand-set pipeline can join the learned one
(each path through weights that start at zero): ``census_cost`` as two more
inputs of the volume's first 3-D layer and of its score, ``census_full`` at
full resolution on every level, weighted per pixel by the guidance, before
LGA, and ``fine_census`` at the correction's offsets.

Training uses the expectation over all levels; :meth:`LearnedStereo.predict`
takes the expectation over a few levels around the distribution's peak, which
keeps a two-peaked pixel (a depth edge) at one of its peaks instead of
between them.
"""
from __future__ import annotations

import math
from dataclasses import asdict, dataclass, field, fields, replace
from typing import Any, Dict, Mapping, Optional

import torch
import torch.nn as nn
import torch.nn.functional as F

import lumora_ops

from .checkpoint import (DEFAULT_CHECKPOINT, load_state, plain_state_dict, read_pretrained,
                         write_pretrained)
from . import checks
from .errors import StereoError

__all__ = ["LearnedStereo", "ModelConfig", "count_parameters"]


def _inference() -> bool:
    """Whether the layers may take their inference forms: no gradients are
    recorded (see :class:`_Layers`)."""
    return not torch.is_grad_enabled()


def folded(layer: nn.Module, bn: Optional[nn.Module] = None):
    """(weight, bias) of convolution ``layer`` with batch norm ``bn`` (eval
    mode) after it folded in; the layer's own when ``bn`` is None."""
    weight, bias = layer.weight, layer.bias
    if bn is not None:
        scale = bn.weight * torch.rsqrt(bn.running_var + bn.eps)
        weight = weight * scale.view(-1, *([1] * (weight.dim() - 1)))
        bias = bn.bias - bn.running_mean * scale + (0 if bias is None else bias * scale)
    return weight, bias


def conv(layer: nn.Module, x: torch.Tensor, bn: Optional[nn.Module] = None) -> torch.Tensor:
    """``layer`` (a Conv2d or Conv3d) on ``x``, followed by ``bn`` when given
    (batch norm in eval mode, folded into the layer's weights and bias).
    Without gradients, 3-D layers on the CPU go straight to the oneDNN
    convolution: PyTorch's own choice sends small single-pair volumes to a
    generic path that is 10-30 times slower."""
    weight, bias = folded(layer, bn)
    if (_inference() and x.dim() == 5 and x.device.type == "cpu" and x.dtype == torch.float32
            and torch.backends.mkldnn.is_available() and layer.padding_mode == "zeros"):
        return torch.ops.aten.mkldnn_convolution(
            x, weight.contiguous(memory_format=torch.channels_last_3d), bias,
            list(layer.padding), list(layer.stride), list(layer.dilation), layer.groups)
    return layer._conv_forward(x, weight, bias)


class _Layers(nn.Sequential):
    """A sequence of layers that runs without gradients in a leaner form:
    each convolution followed by a batch norm in eval mode is one
    convolution with the batch norm folded in (see :func:`conv`), and ReLUs
    work in place. With gradients, or batch norm in training mode, it is a
    plain ``nn.Sequential``; the weights are the same either way."""

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        if not _inference():
            return super().forward(x)
        return self._rest(x, 0)

    def _rest(self, x: torch.Tensor, i: int) -> torch.Tensor:
        """The inference form of the layers from the ``i``-th on."""
        while i < len(self):
            m = self[i]
            if isinstance(m, (nn.Conv2d, nn.Conv3d)):
                bn = self._folded_bn(i + 1)
                x = conv(m, x, bn)
                i += 2 if bn is not None else 1
                continue
            x = F.relu_(x) if isinstance(m, nn.ReLU) else m(x)
            i += 1
        return x

    def forward_parts(self, parts) -> torch.Tensor:
        """The layers on the concatenation of ``parts`` along the channels.
        Without gradients the first convolution runs on each part with its
        share of the weights and the results are summed: the concatenation
        is never written (it is the largest tensor at full resolution)."""
        first = self[0]
        if not _inference() or not (isinstance(first, _Layers) or
                                    (isinstance(first, nn.Conv2d) and first.groups == 1)):
            return self(torch.cat(parts, 1))
        if isinstance(first, _Layers):
            return self._rest(first.forward_parts(parts), 1)
        bn = self._folded_bn(1)
        weight, bias = folded(first, bn)
        out, at = None, 0
        for part in parts:
            c = part.shape[1]
            y = first._conv_forward(part, weight[:, at:at + c], bias if out is None else None)
            out = y if out is None else out.add_(y)
            at += c
        return self._rest(out, 2 if bn is not None else 1)

    def _folded_bn(self, i: int):
        """The batch norm at ``i`` if it is one that folds into the convolution before it."""
        m = self[i] if i < len(self) else None
        return m if type(m) in (nn.BatchNorm2d, nn.BatchNorm3d) and not m.training else None


def _on_parts(layers: nn.Module, parts) -> torch.Tensor:
    """``layers`` on the concatenation of ``parts`` along the channels."""
    if isinstance(layers, _Layers):
        return layers.forward_parts(parts)
    return layers(torch.cat(parts, 1))


def _conv2d(cin: int, cout: int, stride: int = 1) -> _Layers:
    return _Layers(nn.Conv2d(cin, cout, 3, stride, 1, bias=False),
                   nn.BatchNorm2d(cout), nn.ReLU(inplace=True))


def _conv3d(cin: int, cout: int) -> _Layers:
    return _Layers(nn.Conv3d(cin, cout, 3, 1, 1, bias=False),
                   nn.BatchNorm3d(cout), nn.ReLU(inplace=True))


def _channels_last(volume: torch.Tensor) -> torch.Tensor:
    return volume.contiguous(memory_format=torch.channels_last_3d)


def _softmax_fresh(x: torch.Tensor, dim: int) -> torch.Tensor:
    """Softmax along ``dim`` of a tensor nothing else holds: without
    gradients in place (no second volume in memory)."""
    if not _inference():
        return F.softmax(x, dim)
    x = x.sub_(x.amax(dim, keepdim=True)).exp_()
    return x.div_(x.sum(dim, keepdim=True))


def _normalised(prob: torch.Tensor) -> torch.Tensor:
    """Distributions over the levels (dim 1) scaled to sum to 1."""
    return prob / prob.sum(1, keepdim=True).clamp_min(1e-6)


def _layout(images: torch.Tensor) -> torch.Tensor:
    """Images in the layout of the 2-D layers: channels-last without
    gradients (oneDNN's 3x3 layers run 2-7 times faster so at full
    resolution), as given otherwise (training keeps its layout)."""
    return images.contiguous(memory_format=torch.channels_last) if _inference() else images


class _Residual(nn.Module):
    def __init__(self, channels: int, dilation: int = 1):
        super().__init__()
        d = dilation
        self.body = _Layers(
            nn.Conv2d(channels, channels, 3, 1, d, dilation=d, bias=False),
            nn.BatchNorm2d(channels), nn.ReLU(inplace=True),
            nn.Conv2d(channels, channels, 3, 1, d, dilation=d, bias=False),
            nn.BatchNorm2d(channels))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        y = self.body(x)
        return F.relu_(y.add_(x)) if _inference() else F.relu(x + y)


class _SGALayer(nn.Module):
    """SGA on a (N, C, D, H, W) volume with guidance from a 1x1 layer
    (20*C outputs) on features (N, F, H, W): each pixel's five weights per
    direction divided by the sum of their absolute values, so the
    recurrence stays bounded."""

    def __init__(self, channels: int):
        super().__init__()
        self.channels = channels

    def directions(self, layer: nn.Conv2d, x: torch.Tensor):
        """The normalised weights (down, up, right, left), each (N, C, 5, H, W)."""
        n, _, h, w = x.shape
        c = self.channels
        if not _inference():
            g = layer(x).view(n, c, 4, 5, h, w)
            g = g / (g.abs().sum(3, keepdim=True) + 1e-6)
            return tuple(t.contiguous() for t in g.unbind(2))
        # The layer's outputs reordered direction first and computed as one
        # matrix product into the layout SGA reads: for one pair each
        # direction is then a contiguous block, normalised in place.
        weight = layer.weight.view(c, 4, 5, -1).transpose(0, 1).reshape(20 * c, -1)
        g = torch.matmul(weight, x.flatten(2))                            # (N, 20C, HW)
        if layer.bias is not None:
            g.add_(layer.bias.view(c, 4, 5).transpose(0, 1).reshape(-1, 1))
        g = g.view(n, 4, c, 5, h, w)
        g.div_(g.abs().sum(3, keepdim=True).add_(1e-6))
        return tuple(t.contiguous() for t in g.unbind(1))

    def forward(self, volume: torch.Tensor, layer: nn.Conv2d, x: torch.Tensor) -> torch.Tensor:
        return lumora_ops.sga(volume.contiguous(), *self.directions(layer, x))

    def extra_repr(self) -> str:
        return f"channels={self.channels}"


class _Hourglass(nn.Module):
    """A coarser level of the volume: a stride-2 3-D layer (half the rows,
    columns and levels) to twice the channels and one more layer there,
    projected back, upsampled and added, so each cell sees twice as far."""

    def __init__(self, channels: int):
        super().__init__()
        c = channels
        self.down = _Layers(nn.Conv3d(c, 2 * c, 3, 2, 1, bias=False),
                            nn.BatchNorm3d(2 * c), nn.ReLU(inplace=True),
                            _conv3d(2 * c, 2 * c))
        self.up = _Layers(nn.Conv3d(2 * c, c, 1, bias=False), nn.BatchNorm3d(c))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        y = self.up(self.down(x))
        y = F.interpolate(y, size=x.shape[2:], mode="trilinear", align_corners=False)
        return F.relu_(y.add_(x)) if _inference() else F.relu(x + y)


def _linear_weights(n_out: int, n_in: int, factor: int, device, dtype) -> torch.Tensor:
    """(n_out, n_in) linear interpolation with input sample j at output
    position factor * j (the centre of a stride-``factor`` convolution's
    output), the ends held constant."""
    pos = torch.arange(n_out, device=device, dtype=dtype) / factor
    pos = pos.clamp(0, n_in - 1)
    lo = pos.floor().long()
    hi = (lo + 1).clamp(max=n_in - 1)
    frac = pos - lo.to(dtype)
    m = torch.zeros(n_out, n_in, device=device, dtype=dtype)
    m.scatter_add_(1, lo[:, None], (1 - frac)[:, None])
    m.scatter_add_(1, hi[:, None], frac[:, None])
    return m


def upsample(x: torch.Tensor, size, factor: int) -> torch.Tensor:
    """Upsamples the last len(size) dimensions of ``x`` by ``factor`` so that
    sample j lands on position factor * j: a low-resolution pixel j of the
    stride-``factor`` features sits at full-resolution pixel factor * j, and
    volume level k means disparity factor * k. Linear between the samples;
    past the last one it holds."""
    dims = len(size)
    spatial = x.shape[-dims:]
    if any(n > factor * m for n, m in zip(size, spatial)):
        raise ValueError(f"upsample: size {tuple(size)} is more than {factor} x "
                         f"{tuple(spatial)}")
    for i, n_out in enumerate(size):
        axis = x.dim() - dims + i
        if _inference():
            # One axis at a time, each output row written once in x's layout.
            x = _upsample_axis(x, axis, factor, n_out)
        else:
            m = _linear_weights(n_out, x.shape[axis], factor, x.device, x.dtype)
            x = torch.movedim(torch.movedim(x, axis, -1) @ m.t(), -1, axis)
    return x


def _upsample_axis(x: torch.Tensor, axis: int, factor: int, n_out: int) -> torch.Tensor:
    """:func:`upsample` along one axis without gradients: output i = r (mod
    factor) below factor * (n - 1) is x[i // factor] moved r / factor of the
    way to the next sample, the rest is the last sample."""
    n = x.shape[axis]
    shape = list(x.shape)
    shape[axis] = n_out
    layout = (torch.channels_last if x.dim() == 4 and not x.is_contiguous()
              and x.is_contiguous(memory_format=torch.channels_last) else torch.contiguous_format)
    out = torch.empty(shape, dtype=x.dtype, device=x.device, memory_format=layout)
    take = lambda t, s: t[(slice(None),) * axis + (s,)]  # noqa: E731
    lo, hi = take(x, slice(0, n - 1)), take(x, slice(1, n))
    for r in range(factor):
        m = min(n - 1, max(0, (n_out - r + factor - 1) // factor))
        if m == 0:
            continue
        # (lerp with weight 0 is the sample itself, and writes a strided
        # output faster than copy_ does)
        torch.lerp(take(lo, slice(0, m)), take(hi, slice(0, m)), r / factor,
                   out=take(out, slice(r, r + factor * m, factor)))
    tail = take(out, slice(factor * (n - 1), None))
    if tail.shape[axis]:
        tail.copy_(take(x, slice(n - 1, n)).expand_as(tail))
    return out


class _FineUNet(nn.Module):
    """Full-resolution features with a 1/2-resolution level: the full-resolution
    layers, then a stride-2 branch with twice the channels whose output,
    upsampled, is concatenated to theirs and mixed by a 3x3 layer."""

    def __init__(self, cin: int, channels: int):
        super().__init__()
        self.full = _Layers(_conv2d(cin, channels), _conv2d(channels, channels))
        self.down = _Layers(_conv2d(channels, 2 * channels, 2),
                            _conv2d(2 * channels, 2 * channels))
        self.mix = _conv2d(3 * channels, channels)
        self.out = nn.Conv2d(channels, channels, 3, 1, 1)

    def forward(self, x: torch.Tensor):
        full = self.full(x)
        half = self.down(full)
        up = upsample(half, full.shape[-2:], 2)
        return self.out(_on_parts(self.mix, [full, up]))


def _offset_head(cin: int, channels: int, offsets: int, dilations) -> _Layers:
    """3x3 layers from the correlations and features to logits over the offsets."""
    layers = [_conv2d(cin, channels)]
    for d in dilations:
        layers += [nn.Conv2d(channels, channels, 3, 1, d, dilation=d, bias=False),
                   nn.BatchNorm2d(channels), nn.ReLU(inplace=True)]
    return _Layers(*layers, nn.Conv2d(channels, offsets, 3, 1, 1))


def warped_correlations(fl: torch.Tensor, fr: torch.Tensor, base: torch.Tensor,
                        offsets: torch.Tensor) -> torch.Tensor:
    """(N, K, H, W): the mean over channels of fl(x) * fr(x - base - k) for
    the K integer ``offsets`` k, fr sampled linearly with the edge column
    beyond the image. Without gradients: the offsets share the fraction of
    x - base, so this is the interpolation of the correlations with the whole
    columns around it, each column's correlation computed once."""
    n, c, h, w = fl.shape
    if not _inference():
        ys = torch.linspace(-1, 1, h, dtype=base.dtype, device=base.device).view(1, h, 1)
        ys = ys.expand(n, h, w)
        xs = torch.arange(w, dtype=base.dtype, device=base.device).view(1, 1, w)
        scale = 2.0 / max(w - 1, 1)
        corr = []
        for k in offsets:
            gx = (xs - base - k) * scale - 1
            warped = F.grid_sample(fr, torch.stack([gx, ys], -1), mode="bilinear",
                                   padding_mode="border", align_corners=True)
            corr.append((fl * warped).mean(1))
        return torch.stack(corr, 1)
    ks = [int(k) for k in offsets.tolist()]
    if ks != offsets.tolist():
        raise ValueError(f"warped_correlations: offsets must be whole numbers, got "
                         f"{offsets.tolist()}")
    pos = torch.arange(w, dtype=base.dtype, device=base.device) - base      # (N, H, W)
    start = pos.floor()
    frac = (pos - start).unsqueeze(-1)
    start = start.long()
    # Rows of C channels (no copy for channels-last features, the inference
    # layout): a column of fr is one row, read by its index.
    flt = fl.permute(0, 2, 3, 1).reshape(-1, 1, c)
    frt = fr.permute(0, 2, 3, 1).reshape(-1, c)
    rows = torch.arange(0, n * h * w, w, device=base.device).view(n, h, 1)
    columns: Dict[int, torch.Tensor] = {}

    def column(j: int) -> torch.Tensor:
        # Clamping the column is the edge padding: outside the image both
        # neighbours are the edge column.
        if j not in columns:
            at = ((start + j).clamp_(0, w - 1) + rows).view(-1)
            columns[j] = torch.bmm(flt, frt.index_select(0, at).unsqueeze(-1)).view(n, h, w) / c
        return columns[j]

    lo = torch.stack([column(-k) for k in ks], -1)
    hi = torch.stack([column(1 - k) for k in ks], -1)
    return torch.lerp(lo, hi, frac).permute(0, 3, 1, 2)


def peak_expectation(prob: torch.Tensor, window: int) -> torch.Tensor:
    """(N, H, W): the expectation over the levels within ``window`` of each
    pixel's most likely level (the first of equal ones) of the distributions
    ``prob`` (N, D, H, W), which need not be normalised."""
    levels = prob.shape[1]
    peak = prob.max(1, keepdim=True).indices
    num = den = None
    for k in range(-window, window + 1):
        at = peak + k
        inside = (at >= 0) & (at < levels)
        p = prob.gather(1, at.clamp(0, levels - 1)).masked_fill_(~inside, 0)
        num = p * at if num is None else num.addcmul_(p, at.to(p.dtype))
        den = p.clone() if den is None else den.add_(p)
    return (num / den.clamp_min(1e-12))[:, 0]


# Census evidence per volume level: the best and the mean similarity over
# the disparities the level stands for.
CENSUS_CHANNELS = 2
CENSUS_WINDOW = (7, 7)


@torch.no_grad()
def census_evidence(left: torch.Tensor, right: torch.Tensor, levels: int,
                    downsample: int) -> torch.Tensor:
    """(N, 2, levels, H/ds, W/ds), ds = ``downsample``: the census matching
    cost of the hand-set pipeline (:func:`lumora_ops.stereo.cost.cost_volume`,
    7x7 census strings per channel) at the volume's resolution, for images
    (N, C, H, W) whose sides are multiples of ds. The Hamming distance h is
    averaged over the (ds+1) x (ds+1) pixels around full-resolution pixel
    (ds*i, ds*j), the position of volume pixel (i, j), and given as 1 - 2h
    (1: the same strings, about 0: unrelated ones, -1 off the image). Level
    k stands for the disparities ds*k - ds/2 .. ds*k + ds/2; channel 0 is
    the largest of their values, channel 1 their mean. No gradients: the
    cost is an input, like the images."""
    from .cost import cost_volume
    n, _, h, w = left.shape
    ds = downsample
    half = ds // 2
    count = ds * (levels - 1) + 2 * half + 1
    sims = []
    for i in range(n):
        vol = cost_volume(left[i].float(), right[i].float(), -half, count, "census", ds + 1,
                          CENSUS_WINDOW)                           # (count, H, W), -h
        sims.append(vol[:, ::ds, ::ds])
    v = torch.stack(sims).mul_(2).add_(1)                              # (N, count, h, w)
    groups = v.unfold(1, 2 * half + 1, ds)                             # (N, levels, h, w, ds+1)
    return torch.stack([groups.amax(-1), groups.mean(-1)], 1).to(left.dtype)


@torch.no_grad()
def census_volumes(left: torch.Tensor, right: torch.Tensor, levels: int) -> torch.Tensor:
    """(N, levels, H, W): the census matching cost of the hand-set pipeline
    (7x7 census strings per channel, the Hamming distance h averaged over
    3x3 pixels) for disparities 0 .. levels - 1, as 1 - 2h (-1 off the
    image). Images (N, C, H, W)."""
    from .cost import cost_volume
    vols = [cost_volume(left[i].float().contiguous(), right[i].float().contiguous(), 0, levels,
                        "census", 3, CENSUS_WINDOW) for i in range(left.shape[0])]
    out = vols[0].unsqueeze(0) if len(vols) == 1 else torch.stack(vols)   # (one pair: no copy)
    return out.mul_(2).add_(1).to(left.dtype)


@torch.no_grad()
def census_offsets(left: torch.Tensor, right: torch.Tensor, base: torch.Tensor,
                   offsets: torch.Tensor) -> torch.Tensor:
    """(N, K, H, W): the census matching cost of the hand-set pipeline
    (7x7 census strings per channel, the Hamming distance h averaged over
    3x3 pixels) between left pixel x and right pixel x - base - k for the K
    whole ``offsets`` k around disparity ``base`` (N, H, W), as 1 - 2h
    (-1 off the image), linear between whole disparities. Images (N, C, H, W)."""
    from .cost import cost_volume
    lo_k, hi_k = int(offsets.min()), int(offsets.max())
    out = []
    for i in range(left.shape[0]):
        b = base[i]
        d0 = int(math.floor(float(b.min()))) + lo_k
        count = int(math.floor(float(b.max()))) + hi_k + 2 - d0
        vol = cost_volume(left[i].float().contiguous(), right[i].float().contiguous(), d0,
                          count, "census", 3, CENSUS_WINDOW)           # (count, H, W), -h
        pos = (b.unsqueeze(0) + offsets.view(-1, 1, 1) - d0).to(vol.dtype)
        at = pos.floor()
        frac = pos - at
        at = at.long().clamp_(0, count - 1)
        out.append(torch.lerp(vol.gather(0, at), vol.gather(0, (at + 1).clamp_(max=count - 1)),
                              frac))
    return torch.stack(out).mul_(2).add_(1).to(left.dtype)


def _option(default, help: str, volume: bool = False, choices=None):
    """A model option: its default (what a checkpoint that lacks the option
    means, so the default is the option's off state and never changes),
    the help the training command shows, and whether it shapes the volume
    (kept as trained by ``--freeze-volume``)."""
    return field(default=default, metadata={"help": help, "volume": volume, "choices": choices})


# Options that earlier checkpoints name but no trained model needed, with the
# value that meant the model without them (what the network is now).
REMOVED_OPTIONS: Dict[str, Any] = {
    "in_channels": 3, "refine_passes": 1, "refine_prior": False, "fine_layers": 2,
    "fine_width": 0, "mid_radius": 0, "hypotheses": 1,
}


@dataclass(frozen=True)
class ModelConfig:
    """The options of :class:`LearnedStereo`, the one list of them: the
    constructor, the checkpoints' configuration, the recipes and the
    training command's model options all come from these fields."""

    width: int = _option(16, "base channel count (features have 2*width channels, the volume "
                             "width); 16 gives about 0.2 million parameters", volume=True)
    max_disparity: int = _option(48, "disparity levels D of the model, 0 .. D-1 px; forward "
                                     "takes another value at run time", volume=True)
    downsample: int = _option(4, "resolution of the cost volume, 1/2 or 1/4", volume=True,
                              choices=(2, 4))
    sga_layers: int = _option(2, "SGA layers in the aggregation", volume=True)
    lga_radius: int = _option(1, "LGA window radius r (windows 3 x (2r+1) x (2r+1))",
                              volume=True)
    refine_radius: int = _option(4, "offsets searched by the full-resolution correction, "
                                    "0 for none")
    fine_unet: bool = _option(False, "the correction's features get a 1/2-resolution level "
                                     "with twice the channels")
    fine_context: bool = _option(False, "the volume's matching features, upsampled through a "
                                         "3x3 layer, are added to the correction's features")
    census_full: bool = _option(False, "the census cost (7x7 strings, Hamming distance "
                                       "over 3x3 pixels) at full resolution and every level, "
                                       "times a weight per pixel that the guidance gives "
                                       "(zero at the start), is added to the upsampled "
                                       "scores before LGA", volume=True)
    fine_census: bool = _option(False, "the correction also sees the census cost (7x7 "
                                       "strings, Hamming distance over 3x3 pixels) at each "
                                       "offset it searches, at full resolution")
    feature_dilation: int = _option(1, "dilation of the matching features' second residual "
                                       "block, a wider view at the same cost", volume=True)
    hourglass: int = _option(0, "a coarser level of the volume after the SGA layers, added "
                                "back to it: 2 for one, 0 none", volume=True, choices=(0, 2))
    guide_context: bool = _option(False, "the guidance gets a residual block dilated by 2 at "
                                          "the volume's resolution, so the SGA weights and LGA "
                                          "filters tell a surface's texture from its edges",
                                  volume=True)
    census_cost: bool = _option(False, "the census matching cost of the hand-set pipeline "
                                       "(7x7 census strings, Hamming distance over 5x5 "
                                       "pixels), brought to the volume's levels, is two more "
                                       "inputs of the volume's first 3-D layer and of its "
                                       "score, through weights that start at zero",
                                volume=True)
    backbone: str = _option("", "model hub name of an ImageNet-pretrained network whose first "
                                "stages, frozen and fetched by name (never stored in the "
                                "checkpoint), are added to the matching features, e.g. "
                                "timm/resnet18.a1_in1k; empty for none", volume=True)

    def __post_init__(self):
        for f in fields(self):
            if f.type in (bool, "bool"):
                object.__setattr__(self, f.name, bool(getattr(self, f.name)))
        if self.downsample not in (2, 4):
            raise ValueError(f"downsample must be 2 or 4, got {self.downsample}")
        if self.width < 4 or self.width % 2:
            raise ValueError(f"width must be an even number >= 4, got {self.width}")
        if self.max_disparity < 2:
            raise ValueError(f"max_disparity must be at least 2, got {self.max_disparity}")
        if self.refine_radius < 0:
            raise ValueError(f"refine_radius must be at least 0, got {self.refine_radius}")
        if self.feature_dilation < 1:
            raise ValueError(f"feature_dilation must be at least 1, got {self.feature_dilation}")
        if self.hourglass not in (0, 2):
            raise ValueError(f"hourglass must be 0 or 2, got {self.hourglass}")

    @classmethod
    def from_dict(cls, options: Mapping[str, Any]) -> "ModelConfig":
        """The configuration a checkpoint or recipe names; options it lacks
        take their defaults (a checkpoint made before an option existed
        means the model without it). An option that was removed is accepted
        at the value that meant the model without it and refused otherwise;
        an unknown name is a ValueError."""
        options = dict(options)
        for name, off in REMOVED_OPTIONS.items():
            if name in options:
                value = options.pop(name)
                if value != off:
                    raise ValueError(f"model option {name}={value!r} is no longer supported "
                                     f"(only {name}={off!r}, the model without it, loads)")
        names = {f.name for f in fields(cls)}
        unknown = sorted(set(options) - names)
        if unknown:
            raise ValueError(f"unknown model option(s): {', '.join(unknown)}")
        return cls(**options)

    def to_dict(self) -> Dict[str, Any]:
        return asdict(self)

    def volume_options(self) -> Dict[str, Any]:
        """The options that shape the volume (all but the corrections')."""
        return {f.name: getattr(self, f.name) for f in fields(self) if f.metadata["volume"]}


class LearnedStereo(nn.Module):
    """Learned guided-aggregation stereo network.

    ``LearnedStereo(config)`` builds the network of a :class:`ModelConfig`;
    keyword options replace single fields (``LearnedStereo(width=8)``).
    :meth:`from_pretrained` loads a trained one, :meth:`save_pretrained`
    writes it.
    """
    def __init__(self, config: Optional[ModelConfig] = None, *,
                 backbone_dir: Optional[str] = None, **options: Any):
        """``backbone_dir``: a folder holding the pretrained backbone's files,
        used instead of the model hub (default: $LUMORA_STEREO_BACKBONE_DIR)."""
        super().__init__()
        config = replace(config or ModelConfig(), **options)
        self.config = config
        c = config
        width, max_disparity, downsample = c.width, c.max_disparity, c.downsample
        sga_layers, lga_radius, refine_radius = c.sga_layers, c.lga_radius, c.refine_radius
        fine_unet, fine_context = c.fine_unet, c.fine_context
        self.fine_unet, self.fine_context = fine_unet, fine_context
        self.refine_radius = refine_radius
        self.width, self.max_disparity, self.downsample = width, max_disparity, downsample
        self.lga_radius, self.groups = lga_radius, width // 2
        feat = 2 * width
        stem = [_conv2d(3, width, 2), _conv2d(width, width)]
        if downsample == 4:
            stem.append(_conv2d(width, feat, 2))
        else:
            stem.append(_conv2d(width, feat))
        self.features = _Layers(*stem, _Residual(feat), _Residual(feat, c.feature_dilation),
                                nn.Conv2d(feat, feat, 3, 1, 1))
        if c.backbone:
            self._attach_backbone(c.backbone, backbone_dir, feat)

        # Guidance from the left image: full resolution for LGA, 1/ds for SGA.
        g_full = max(8, width // 2)
        self.guide_full = _conv2d(3, g_full)
        down = [_conv2d(g_full, width, 2)]
        down.append(_conv2d(width, feat, 2) if downsample == 4 else _conv2d(width, feat))
        if c.guide_context:
            down.append(_Residual(feat, 2))
        self.guide_low = _Layers(*down, _conv2d(feat, feat))
        self.sga_weights = nn.ModuleList(
            nn.Conv2d(feat, 20 * width, 1) for _ in range(sga_layers))
        taps = 3 * (2 * lga_radius + 1) ** 2
        self.lga_filters = _Layers(_conv2d(feat + g_full, width),
                                   nn.Conv2d(width, taps, 3, 1, 1))

        self.volume_in = _conv3d(self.groups, width)
        if c.census_cost:
            # Zero at the start, so a network trained without the census cost
            # starts as it was.
            self.census_in = nn.Conv3d(CENSUS_CHANNELS, width, 3, 1, 1, bias=False)
            self.census_direct = nn.Conv3d(CENSUS_CHANNELS, 1, 1)
            for m in (self.census_in, self.census_direct):
                for p in m.parameters():
                    nn.init.zeros_(p)
        if c.census_full:
            self.census_weight = nn.Conv2d(g_full, 1, 3, 1, 1)
            nn.init.zeros_(self.census_weight.weight)
            nn.init.zeros_(self.census_weight.bias)
        if c.hourglass:
            self.hourglass = _Hourglass(width)
        self.sga = nn.ModuleList(_SGALayer(width) for _ in range(sga_layers))
        self.after_sga = nn.ModuleList(
            _Layers(nn.BatchNorm3d(width), nn.ReLU(inplace=True), _conv3d(width, width))
            for _ in range(sga_layers))
        self.score = nn.Conv3d(width, 1, 3, 1, 1)
        # The correlation itself, straight to the score: a working matcher from
        # the first step on, which the aggregation then improves.
        self.direct = nn.Conv3d(self.groups, 1, 1)

        if refine_radius:
            fine = max(8, width)
            if fine_unet:
                self.fine_features = _FineUNet(3, fine)
            else:
                self.fine_features = _Layers(_conv2d(3, fine), _conv2d(fine, fine),
                                             nn.Conv2d(fine, fine, 3, 1, 1))
            if fine_context:
                self.fine_context_proj = nn.Conv2d(feat, fine, 3, 1, 1)
            offsets = 2 * refine_radius + 1
            cin = offsets + fine + (offsets if c.fine_census else 0)
            self.fine_offsets = _offset_head(cin, 2 * fine, offsets, (2, 4))
        # The 3-D weights in the layout of the volume they see, so that their
        # gradients come in the parameters' own layout (DDP's buckets want it).
        # A fresh channels-last tensor, not .contiguous(): that keeps the
        # strides of a 1x1x1 weight, which differ from its gradient's.
        with torch.no_grad():
            for m in self.modules():
                if isinstance(m, nn.Conv3d):
                    w = torch.empty(m.weight.shape, dtype=m.weight.dtype,
                                    device=m.weight.device,
                                    memory_format=torch.channels_last_3d)
                    m.weight.set_(w.copy_(m.weight))

    def _attach_backbone(self, name: str, folder: Optional[str], feat: int) -> None:
        """The frozen pretrained stages (kept out of the module tree, so out of
        the checkpoint, the optimiser and DDP) and our projection of their
        features onto the matching features, zero at the start so that a
        network trained without the backbone starts as it was."""
        from .backbone import load_backbone
        building_only = torch.empty(0).device.type == "meta"
        body = load_backbone(name, self.downsample, folder, pretrained=not building_only)
        object.__setattr__(self, "_backbone", body)
        self.backbone_proj = nn.Sequential(_conv2d(body.channels, feat),
                                           nn.Conv2d(feat, feat, 1))
        nn.init.zeros_(self.backbone_proj[1].weight)
        nn.init.zeros_(self.backbone_proj[1].bias)

    def image_features(self, images: torch.Tensor) -> torch.Tensor:
        """The matching features (N, 2*width, H/ds, W/ds) of images padded to a
        multiple of ``downsample``."""
        feats = self.features(images)
        if self.config.backbone:
            body = self._backbone
            if body.mean.device != images.device:
                body.to(images.device)
            feats = feats + self.backbone_proj(body(images))
        return feats

    @classmethod
    def from_pretrained(cls, source: str = DEFAULT_CHECKPOINT,
                        device: str = "cpu", backbone_dir: Optional[str] = None
                        ) -> "LearnedStereo":
        """A trained model, in eval mode on ``device``. ``source``: a folder
        that :meth:`save_pretrained` wrote (default: the one shipped with
        the package), the id of a model hub repository holding one (with
        ``huggingface_hub`` installed), or a checkpoint of the training
        command (``model.pt``, ``last.pt``; read with ``weights_only``).
        ``backbone_dir``: where a model with a pretrained ``backbone`` finds
        it instead of the model hub (default: $LUMORA_STEREO_BACKBONE_DIR)."""
        config, state, where = read_pretrained(source)
        try:
            # Built without memory first: its size is checked, and its weights
            # against the file's, before anything is allocated.
            with torch.device("meta"):
                planned = cls(ModelConfig.from_dict(config), backbone_dir=backbone_dir)
        except StereoError:
            raise
        except Exception as e:  # noqa: BLE001 - any bad configuration is the same user error
            raise StereoError(f"checkpoint {where!r} has an unusable model configuration: "
                              f"{checks.one_line(e, 200)}") from None
        own = planned.state_dict()
        bytes_needed = sum(t.numel() * t.element_size() for t in own.values())
        checks.check_memory(f"the model of checkpoint {where!r}", 2.0 * bytes_needed)
        wrong = [k for k in own if k not in state or tuple(state[k].shape) != tuple(own[k].shape)]
        extra = [k for k in state if k not in own]
        if wrong or extra:
            k = (wrong or extra)[0]
            detail = (f"{k} is {tuple(state[k].shape)} there, {tuple(own[k].shape)} in the model"
                      if k in state and k in own else
                      f"{k} is missing" if k in own else f"{k} is not in the model")
            raise StereoError(f"checkpoint {where!r} does not fit its own configuration: "
                              f"{detail} ({len(wrong) + len(extra)} of {len(own)} entries differ)")
        model = cls(planned.config, backbone_dir=backbone_dir)
        load_state(model, state, where)
        return model.to(device).eval()

    def save_pretrained(self, folder: str, **extra: Any) -> None:
        """Writes ``folder/config.json`` (the configuration and ``extra``
        entries such as ``training`` options or ``validation`` scores; file
        paths among the training options are left out) and
        ``folder/model.safetensors``, which :meth:`from_pretrained` reads."""
        write_pretrained(folder, self.config.to_dict(), plain_state_dict(self), extra)

    # --- pieces -------------------------------------------------------------------

    def cost_volume(self, fl: torch.Tensor, fr: torch.Tensor, levels: int) -> torch.Tensor:
        """Group-wise correlation: (N, groups, levels, h, w), 0 where x - d is off."""
        n, c, h, w = fl.shape
        g = self.groups
        fl = fl.reshape(n, g, c // g, h, w)
        fr = fr.reshape(n, g, c // g, h, w)
        if not _inference():
            # Window k of the right features padded by levels - 1 zeros on the
            # left is fr shifted by levels - 1 - k: one op each way, not one per level.
            shifted = F.pad(fr, (levels - 1, 0)).unfold(-1, w, 1).flip(-2)  # (n, g, c/g, h, L, w)
            return (fl.unsqueeze(-2) * shifted).mean(2).transpose(2, 3)
        # Without gradients level by level: the same values, several times faster.
        volume = fl.new_zeros(n, g, levels, h, w)
        for d in range(min(levels, w)):
            volume[:, :, d, :, d:] = (fl[..., d:] * fr[..., :w - d]).mean(2)
        return volume

    def _volume_in_with(self, cost: torch.Tensor, census: torch.Tensor) -> torch.Tensor:
        """``volume_in`` on the correlations and the census evidence side by
        side: its 3-D layer and ``census_in`` are one layer over both inputs."""
        first, bn = self.volume_in[0], self.volume_in[1]
        x = torch.cat([cost, census], 1)
        weight = torch.cat([first.weight, self.census_in.weight], 1)
        if not _inference() or bn.training:
            return self.volume_in[2](bn(F.conv3d(x, weight, None, 1, 1)))
        scale = bn.weight * torch.rsqrt(bn.running_var + bn.eps)
        weight = weight * scale.view(-1, 1, 1, 1, 1)
        bias = bn.bias - bn.running_mean * scale
        if x.device.type == "cpu" and torch.backends.mkldnn.is_available():
            y = torch.ops.aten.mkldnn_convolution(
                x, weight.contiguous(memory_format=torch.channels_last_3d), bias,
                [1, 1, 1], [1, 1, 1], [1, 1, 1], 1)
        else:
            y = F.conv3d(x, weight, bias, 1, 1)
        return F.relu_(y)

    @staticmethod
    def _pad(x: torch.Tensor, multiple: int):
        h, w = x.shape[-2:]
        ph, pw = (-h) % multiple, (-w) % multiple
        if ph or pw:
            x = F.pad(x, (0, pw, 0, ph), mode="replicate")
        return x

    def refine(self, left: torch.Tensor, right: torch.Tensor, base: torch.Tensor,
               features=None):
        """The full-resolution correction of disparity ``base`` (N, H, W):
        (logits over the offsets (N, 2R+1, H, W), offsets (2R+1,)).
        ``features``: the fine features of both images when already computed."""
        if features is None:
            features = self.fine_features(torch.cat([left, right], 0)).chunk(2, 0)
        fl, fr = features
        r = self.refine_radius
        offsets = torch.arange(-r, r + 1, dtype=base.dtype, device=base.device)
        corr = warped_correlations(fl, fr, base, offsets)
        parts = [corr, fl]
        if self.config.fine_census:
            parts.append(_layout(census_offsets(left, right, base, offsets)))
        return _on_parts(self.fine_offsets, parts), offsets

    def correction_features(self, left: torch.Tensor, right: torch.Tensor,
                            low: Optional[torch.Tensor] = None):
        """The correction's full-resolution features of both images, (left,
        right). ``low``: the volume's matching features of both images
        (2N, C, H/ds, W/ds), on images padded to a multiple of ``downsample``."""
        full = self.fine_features(_layout(torch.cat([left, right], 0)))
        if self.fine_context:
            h, w = left.shape[-2:]
            ds = self.downsample
            size = (low.shape[-2] * ds, low.shape[-1] * ds)
            context = upsample(conv(self.fine_context_proj, low), size, ds)[..., :h, :w]
            full = full.add_(context) if _inference() else full + context
        return full.chunk(2, 0)

    def _volume(self, left: torch.Tensor, right: torch.Tensor, levels: int,
                peak_window: Optional[int], training_outputs: bool):
        """The volume's part of :meth:`forward`: (its outputs, the matching
        features of both padded images). Its volumes are freed on return,
        before the correction's full-resolution layers run."""
        ds = self.downsample
        n, _, h, w = left.shape
        images = _layout(torch.cat([self._pad(left, ds), self._pad(right, ds)], 0))
        hp, wp = images.shape[-2:]
        low_levels = max(1, math.ceil(levels / ds))

        feats = self.image_features(images)
        fl, fr = feats.chunk(2, 0)
        # The 3-D convolutions run channels-last (two to three times faster on the
        # CPU, forward and backward); SGA takes the volume contiguous.
        cost = _channels_last(self.cost_volume(fl, fr, low_levels))
        census = None
        if self.config.census_cost:
            census = _channels_last(census_evidence(images[:n], images[n:], low_levels, ds))
            volume = self._volume_in_with(cost, census)
        else:
            volume = self.volume_in(cost)

        g_full = self.guide_full(images[:n])
        g_low = self.guide_low(g_full)
        for sga, weights, post in zip(self.sga, self.sga_weights, self.after_sga):
            volume = post(_channels_last(sga(volume, weights, g_low)))
        if self.config.hourglass:
            volume = self.hourglass(volume)
        score = conv(self.score, volume) + conv(self.direct, cost)    # (N, 1, D/ds, h, w)
        if census is not None:
            score = score + conv(self.census_direct, census)

        scores = upsample(score[:, 0], (levels, hp, wp), ds)
        if self.config.census_full:
            weight = conv(self.census_weight, g_full)                  # (N, 1, H, W)
            census_full = census_volumes(images[:n], images[n:], levels)
            scores = (scores.addcmul_(census_full, weight) if _inference()
                      else scores + census_full * weight)
            del census_full
        prob = _softmax_fresh(scores, 1)
        up = upsample(g_low, (hp, wp), ds)
        filters = F.softmax(_on_parts(self.lga_filters, [up, g_full]), 1).contiguous()
        for _ in range(2):
            prob = lumora_ops.lga(prob.contiguous(), filters, self.lga_radius)
        if peak_window is None:
            prob = _normalised(prob)[..., :h, :w]
            d = torch.arange(levels, dtype=prob.dtype, device=prob.device).view(1, -1, 1, 1)
            lga_disparity = (prob * d).sum(1)
        else:
            # The window's expectation is the same for any scale of the
            # distribution, so it needs no normalised one.
            lga_disparity = peak_expectation(prob, peak_window)[..., :h, :w]
            if training_outputs:
                prob = _normalised(prob)[..., :h, :w]
        out = {"lga_disparity": lga_disparity}
        if training_outputs:
            coarse_p = F.softmax(score[:, 0], 1)
            lv = torch.arange(low_levels, dtype=score.dtype,
                              device=score.device).view(1, -1, 1, 1)
            out.update(probability=prob,
                       coarse=upsample((coarse_p * lv).sum(1) * ds, (hp, wp), ds)[:, :h, :w],
                       coarse_probability=upsample(coarse_p, (hp, wp), ds)[..., :h, :w])
        return out, feats

    def forward(self, left: torch.Tensor, right: torch.Tensor,
                max_disparity: Optional[int] = None,
                peak_window: Optional[int] = None,
                training_outputs: bool = True) -> Dict[str, torch.Tensor]:
        """``left``, ``right``: (N, 3, H, W) float in [0, 1]. Returns a dict:
        ``disparity`` (N, H, W), the final disparity; ``lga_disparity``, the
        expectation of ``probability`` (N, D, H, W), the distribution after
        LGA, over all levels (over the levels within ``peak_window`` of its
        peak when given), which the full-resolution correction starts from;
        ``offset_logits`` (N, 2R+1, H, W) of that correction; ``coarse``
        (N, H, W) and ``coarse_probability`` (N, D/ds, H, W), the disparity and
        distribution of the low-resolution volume upsampled in H and W
        (auxiliary outputs for training). ``training_outputs=False`` returns
        the two disparities alone, which spares their work."""
        if left.shape != right.shape or left.dim() != 4:
            raise ValueError(f"left and right must be (N, C, H, W) of one shape, got "
                             f"{tuple(left.shape)} and {tuple(right.shape)}")
        levels = int(max_disparity or self.max_disparity)
        out, feats = self._volume(left, right, levels, peak_window, training_outputs)
        if self.refine_radius:
            # The correction learns offsets from where the volume's estimate
            # is; it does not move that estimate.
            base = out["lga_disparity"].detach()
            logits, offsets = self.refine(left, right, base,
                                          self.correction_features(left, right, feats))
            step = (F.softmax(logits, 1) * offsets.view(1, -1, 1, 1)).sum(1)
            out["offset_logits"] = logits
            out["disparity"] = (base + step).clamp(0, levels - 1)
        else:
            out["disparity"] = out["lga_disparity"]
        return out

    # Parameter names of the full-resolution correction; everything else
    # makes the volume's estimate it starts from.
    CORRECTION_PREFIXES = ("fine_",)

    def freeze_volume(self) -> None:
        """Keeps everything but the corrections fixed: no gradients, and batch
        norm with its running statistics even in training mode."""
        self.volume_frozen = True
        for name, p in self.named_parameters():
            if not name.startswith(self.CORRECTION_PREFIXES):
                p.requires_grad_(False)
        self.train(self.training)

    def train(self, mode: bool = True):
        super().train(mode)
        if getattr(self, "volume_frozen", False):
            for name, child in self.named_children():
                if not name.startswith(self.CORRECTION_PREFIXES):
                    child.eval()
        return self

    @torch.no_grad()
    def predict(self, left: torch.Tensor, right: torch.Tensor,
                max_disparity: Optional[int] = None, window: int = 3,
                volume_only: bool = False) -> torch.Tensor:
        """Disparity (N, H, W) for inference: the correction starts from the
        expectation over the levels within ``window`` of each pixel's most
        likely level, which keeps a two-peaked pixel (a depth edge) at one of
        its peaks instead of between them. ``volume_only``: that start itself,
        the volume's own map before any correction."""
        out = self.forward(left, right, max_disparity, peak_window=window,
                           training_outputs=False)
        return out["lga_disparity" if volume_only else "disparity"]

    @torch.no_grad()
    def match(self, left: torch.Tensor, right: torch.Tensor, num_disparities: Optional[int] = None,
              min_disparity: int = 0, volume_only: bool = False) -> torch.Tensor:
        """Disparity (H, W) of one rectified pair, images (C, H, W) in [0, 1]
        with C = 1 or 3, searching ``min_disparity`` .. ``min_disparity`` +
        ``num_disparities`` - 1 (default: the model's levels from 0).
        ``volume_only``: the volume's map before the correction."""
        if left.dim() != 3 or left.shape != right.shape:
            raise ValueError(f"match: left and right must be (C, H, W) of one shape, got "
                             f"{tuple(left.shape)} and {tuple(right.shape)}")
        device = next(self.parameters()).device
        left, right = (t.to(device, torch.float32) for t in (left, right))
        if left.shape[0] == 1:
            left, right = left.expand(3, -1, -1), right.expand(3, -1, -1)
        if min_disparity:
            # Right pixel x - min_disparity moves to x; columns with no source repeat the edge.
            w = right.shape[-1]
            src = (torch.arange(w, device=device) - min_disparity).clamp(0, w - 1)
            right = right[..., src]
        levels = num_disparities or self.max_disparity
        was_training = self.training
        self.eval()
        try:
            disp = self.predict(left[None], right[None], levels, volume_only=volume_only)[0]
        finally:
            self.train(was_training)
        return disp + min_disparity


def count_parameters(model: nn.Module) -> int:
    return sum(p.numel() for p in model.parameters())
