"""Batch norm whose training statistics are shared by every process of a
data-parallel job, on CPU and CUDA tensors.

A drop-in for ``torch.nn.SyncBatchNorm``: same arguments, parameters, buffers
and ``state_dict`` keys, so checkpoints load both ways. Unlike it, it trains on
CPU tensors too (gloo), which is where small-batch networks are often debugged.
Communication is ``torch.distributed`` collectives only: per training step an
all-gather of 3 float64 values (element count, channel count, dtype: ranks
that disagree on the last two all raise the same error) and one of 2C
forward, and one all-reduce of 2C float64 values backward, independent of the
batch size. A collective that times out or loses a rank raises an error
naming the collective, this rank and the ranks it waited for.
"""
from __future__ import annotations

from typing import Optional, Type

import torch
import torch.nn.functional as F
from torch.nn.modules.batchnorm import _BatchNorm

from ._sync_batchnorm_function import KERNELS, SyncBatchNormFunction, choose_path, group_size

__all__ = ["SyncBatchNorm", "revert_sync_batchnorm"]


class SyncBatchNorm(_BatchNorm):
    r"""Batch norm over the whole batch of all processes in ``process_group``.

    Input (N, C, \*) with any number of trailing dimensions, e.g. images
    (N, C, H, W) or cost volumes (N, C, D, H, W); the output has the input's
    shape, dtype and memory format (channels_last stays channels_last).
    float32 and float64 compute in their own type; float16/bfloat16 inputs
    keep their statistics in float32. Differentiable in the input, ``weight``
    and ``bias``.

    In training, each process reduces its own samples to per-channel
    statistics, which are combined in float64 weighted by each process's
    element count (a process may have zero samples; it still takes part in
    every collective). ``weight`` and ``bias`` gradients stay local, for
    DistributedDataParallel to reduce. Running statistics are updated as
    ``torch.nn.BatchNorm*d`` does, from the global statistics. Eval mode, a
    group of one process and an uninitialised ``torch.distributed`` use no
    communication.

    Args:
        num_features: C, the channel count (dimension 1 of the input).
        eps: added to the variance under the square root.
        momentum: running-statistics factor; ``None`` for a cumulative average.
        affine: learnable per-channel ``weight`` and ``bias``.
        track_running_stats: keep ``running_mean``, ``running_var`` and
            ``num_batches_tracked``.
        process_group: the group whose processes share statistics (default:
            the whole world).
        kernels: ``"auto"``: the ``pelnorm_gpu`` kernels for CUDA tensors;
            for CPU tensors tensor-library operators, or the kernels' host
            emulation under ``lumora_ops.cpu_backend("emulated")`` (or
            ``LUMORA_CPU_BACKEND=emulated``). ``"pelnorm_gpu"``: the kernels
            always (the host-emulated build for CPU tensors). ``"torch"``:
            tensor-library operators on any device.
    """

    def __init__(self, num_features: int, eps: float = 1e-5, momentum: Optional[float] = 0.1,
                 affine: bool = True, track_running_stats: bool = True,
                 process_group: Optional[object] = None, device=None, dtype=None, *,
                 kernels: str = "auto") -> None:
        super().__init__(num_features, eps, momentum, affine, track_running_stats,
                         device=device, dtype=dtype)
        if kernels not in KERNELS:
            raise ValueError(f"kernels must be one of {', '.join(KERNELS)}, got {kernels!r}")
        self.process_group = process_group
        self.kernels = kernels

    def _check_input_dim(self, input: torch.Tensor) -> None:
        if input.dim() < 2:
            raise ValueError(f"expected at least 2D input (got {input.dim()}D input)")
        if not input.is_floating_point():
            raise TypeError(f"SyncBatchNorm: expected a floating-point input, got {input.dtype}")
        if input.size(1) == 0:
            raise ValueError("SyncBatchNorm number of input channels should be non-zero")
        if input.size(1) != self.num_features:
            raise ValueError(f"SyncBatchNorm: expected {self.num_features} channels in "
                             f"dimension 1 of the input, got shape {tuple(input.shape)}")

    def extra_repr(self) -> str:
        text = super().extra_repr()
        return text if self.kernels == "auto" else f"{text}, kernels={self.kernels!r}"

    def forward(self, input: torch.Tensor) -> torch.Tensor:
        self._check_input_dim(input)
        factor = 0.0 if self.momentum is None else self.momentum
        if self.training and self.track_running_stats and self.num_batches_tracked is not None:
            self.num_batches_tracked.add_(1)
            factor = (1.0 / float(self.num_batches_tracked) if self.momentum is None
                      else self.momentum)
        uses_batch = self.training or (self.running_mean is None and self.running_var is None)
        running_mean = self.running_mean if not self.training or self.track_running_stats else None
        running_var = self.running_var if not self.training or self.track_running_stats else None
        if not self.training:
            # Eval: running statistics, or the local batch without them; no communication.
            return F.batch_norm(input, running_mean, running_var, self.weight, self.bias,
                                uses_batch, 0.0, self.eps)
        world = group_size(self.process_group)
        path = choose_path(self.kernels, input.device)
        return SyncBatchNormFunction.apply(input, self.weight, self.bias, running_mean,
                                           running_var, self.eps, factor, self.process_group,
                                           world, path)

    @classmethod
    def convert_sync_batchnorm(cls, module: torch.nn.Module,
                               process_group: Optional[object] = None) -> torch.nn.Module:
        """Replaces every batch-norm layer of `module` (``torch.nn.BatchNorm*d``,
        ``torch.nn.SyncBatchNorm``) by a :class:`SyncBatchNorm` sharing its
        parameters and buffers; returns the converted module (a new object when
        `module` itself is such a layer). Layers that are already
        :class:`SyncBatchNorm` are kept. :func:`revert_sync_batchnorm` undoes it.
        """
        output = module
        if isinstance(module, _BatchNorm) and not isinstance(module, cls):
            output = cls(module.num_features, module.eps, module.momentum, module.affine,
                         module.track_running_stats, process_group)
            _move_state(module, output)
            output._batchnorm_class = type(module)
        for name, child in module.named_children():
            output.add_module(name, cls.convert_sync_batchnorm(child, process_group))
        del module
        return output


def revert_sync_batchnorm(module: torch.nn.Module,
                          batchnorm_class: Optional[Type[_BatchNorm]] = None) -> torch.nn.Module:
    """Replaces every :class:`SyncBatchNorm` of `module` by a plain batch-norm
    layer sharing its parameters and buffers, for single-process inference or
    export; returns the reverted module.

    A layer made by :meth:`SyncBatchNorm.convert_sync_batchnorm` becomes its
    original class again, except that one converted from a
    ``torch.nn.SyncBatchNorm`` becomes `batchnorm_class` when that is given;
    any other layer becomes `batchnorm_class` (for example
    ``torch.nn.BatchNorm3d`` for cost volumes), which must then be given.
    """
    output = module
    if isinstance(module, SyncBatchNorm):
        target = getattr(module, "_batchnorm_class", None)
        if target is None or (target is torch.nn.SyncBatchNorm and batchnorm_class is not None):
            target = batchnorm_class
        if target is None:
            raise ValueError(
                f"revert_sync_batchnorm: {module!r} was not made by convert_sync_batchnorm, "
                f"so its input dimension is unknown; pass batchnorm_class, e.g. "
                f"torch.nn.BatchNorm2d")
        if target is torch.nn.SyncBatchNorm:
            output = target(module.num_features, module.eps, module.momentum, module.affine,
                            module.track_running_stats, module.process_group)
        else:
            output = target(module.num_features, module.eps, module.momentum, module.affine,
                            module.track_running_stats)
        _move_state(module, output)
    for name, child in module.named_children():
        output.add_module(name, revert_sync_batchnorm(child, batchnorm_class))
    del module
    return output


def _move_state(source: _BatchNorm, target: _BatchNorm) -> None:
    """Gives `target` the very parameters and buffers of `source` (optimisers
    holding them stay valid), its training flag and quantisation config."""
    if source.affine:
        with torch.no_grad():
            target.weight = source.weight
            target.bias = source.bias
    target.running_mean = source.running_mean
    target.running_var = source.running_var
    target.num_batches_tracked = source.num_batches_tracked
    target.training = source.training
    if hasattr(source, "qconfig"):
        target.qconfig = source.qconfig
