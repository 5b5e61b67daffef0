"""The Python half of the SGA and LGA operators' registration.

The schemas (namespace ``lumora_ops``) and the CPU and CUDA kernels are
registered in C++ by the operator libraries ``lumora_ops._C`` and, in the nvcc
build, ``lumora_ops._C_cuda`` (src/ops), so that a C++ program that loads them
runs exported models. This module adds what tracing and training need, as
torchvision registers its operators: the fake (meta) kernels, for tracing,
``torch.compile`` and ``torch.export``; the autograd formulas; the autocast
rules.

The operators:

    sga(input, down, up, right, left) -> (output, temp_out, mask)
    sga_inference(input, down, up, right, left) -> output
    sga_backward(grad_output, input, down, up, right, left, temp_out, mask)
        -> (grad_input, grad_down, grad_up, grad_right, grad_left)
    lga(input, filters, radius) -> output
    lga_backward(grad_output, input, filters, radius) -> (grad_input, grad_filters)
    lga3d, lga3d_backward: the same for the 3-D form.

``temp_out`` (the left direction's result) and ``mask`` (the winning direction
of every element) are what the SGA backward needs from the forward; they are
outputs, not differentiable; ``sga_inference`` is the forward of calls that
autograd does not record (the host kernel then writes neither). No kernel
writes into a tensor it was given: the
GPU backward, which overwrites its ``temp_out``, works on a copy, so a second
backward through the same graph gives the same gradients.
"""
from __future__ import annotations

import os
from typing import Sequence, Tuple

import torch

from . import _ext

_ext.ops_library()
if os.environ.get("LUMORA_CPU_BACKEND") == "emulated":
    _ext.offer_emulated_kernels()
_lib = torch.library.Library("lumora_ops", "FRAGMENT")  # noqa: TOR901

GUIDANCE_NAMES = ("down", "up", "right", "left")


# --- argument checks of the fake kernels (the real ones check in C++, op_checks.h) --

def _check_float(fn: str, name: str, t: torch.Tensor, input: torch.Tensor) -> None:
    """float32, or float64 on the CPU; every tensor of input's dtype."""
    if t is not input and input.dtype == torch.float64 and input.device.type == "cpu":
        if t.dtype != torch.float64:
            raise TypeError(f"{fn}: {name} must be float64 like input, got {t.dtype}")
        return
    if t is not input:
        if t.dtype != torch.float32:
            raise TypeError(f"{fn}: {name} must be float32 like input, got {t.dtype}")
        return
    if not (t.dtype == torch.float32 or (t.dtype == torch.float64 and t.device.type == "cpu")):
        raise TypeError(f"{fn}: {name} must be float32 (or float64 on the CPU), got {t.dtype} "
                        "(under torch.autocast float16 and bfloat16 are computed in float32)")


def _check_device(fn: str, name: str, t: torch.Tensor, model: torch.Tensor) -> None:
    if t.device != model.device:
        raise ValueError(f"{fn}: {name} must be on {model.device} like input, got {t.device}")


def _shape(t: torch.Tensor) -> Tuple[int, ...]:
    return tuple(t.shape)


def check_sga(fn: str, input: torch.Tensor, guidance: Sequence[torch.Tensor]) -> None:
    _check_float(fn, "input", input, input)
    if input.dim() != 5:
        raise ValueError(f"{fn}: input must be 5-D (N, C, D, H, W), got shape {_shape(input)}")
    n, c, _, h, w = input.shape
    for name, g in zip(GUIDANCE_NAMES, guidance):
        _check_float(fn, name, g, input)
        _check_device(fn, name, g, input)
        if g.dim() != 5 or g.shape[0] != n or g.shape[1] != c or g.shape[3] != h \
                or g.shape[4] != w or g.shape[2] < 5:
            raise ValueError(f"{fn}: {name} must have shape (N, C, K, H, W) = ({n}, {c}, K>=5, "
                             f"{h}, {w}) for input of shape {_shape(input)}, got {_shape(g)}")
    for name, g in zip(GUIDANCE_NAMES[1:], guidance[1:]):
        if g.shape[2] != guidance[0].shape[2]:
            raise ValueError(f"{fn}: {name} must have the shape of down {_shape(guidance[0])}, "
                             f"got {_shape(g)}")


def check_lga(fn: str, form_dims: int, input: torch.Tensor, filters: torch.Tensor,
              radius: int) -> None:
    _check_float(fn, "input", input, input)
    _check_float(fn, "filters", filters, input)
    _check_device(fn, "filters", filters, input)
    layout = "(N, C, H, W)" if form_dims == 4 else "(N, C, D, H, W)"
    if input.dim() != form_dims:
        raise ValueError(f"{fn}: input must be {form_dims}-D {layout}, got shape {_shape(input)}")
    if radius < 0:
        raise ValueError(f"{fn}: radius must be at least 0, got {radius}")
    planes = 3 * (2 * radius + 1) ** 2
    want = list(input.shape)
    want[form_dims - 3] = planes
    if list(filters.shape) != want:
        flayout = "(N, 3*(2r+1)^2, H, W)" if form_dims == 4 else "(N, C, 3*(2r+1)^2, H, W)"
        raise ValueError(f"{fn}: filters must have shape {flayout} = {tuple(want)} for input of "
                         f"shape {_shape(input)} and radius {radius}, got {_shape(filters)}")


# --- fake kernels: shapes and dtypes only -------------------------------------------

def _empty(t: torch.Tensor) -> torch.Tensor:
    return t.new_empty(t.shape)


@torch.library.register_fake("lumora_ops::sga")
def _sga_fake(input, down, up, right, left):
    check_sga("lumora_ops.sga", input, (down, up, right, left))
    return _empty(input), _empty(input), _empty(input)


@torch.library.register_fake("lumora_ops::sga_inference")
def _sga_inference_fake(input, down, up, right, left):
    check_sga("lumora_ops.sga", input, (down, up, right, left))
    return _empty(input)


@torch.library.register_fake("lumora_ops::sga_backward")
def _sga_backward_fake(grad_output, input, down, up, right, left, temp_out, mask):
    return tuple(_empty(t) for t in (input, down, up, right, left))


def _register_lga_fakes(name: str, form_dims: int) -> None:
    def fake(input, filters, radius):
        check_lga(f"lumora_ops.{name}", form_dims, input, filters, radius)
        return _empty(input)

    def backward_fake(grad_output, input, filters, radius):
        return _empty(input), _empty(filters)

    torch.library.register_fake(f"lumora_ops::{name}")(fake)
    torch.library.register_fake(f"lumora_ops::{name}_backward")(backward_fake)


for _name, _dims in (("lga", 4), ("lga3d", 5)):
    _register_lga_fakes(_name, _dims)


# --- autograd -----------------------------------------------------------------------

def _sga_setup_context(ctx, inputs, output):
    _, temp_out, mask = output
    ctx.save_for_backward(*inputs, temp_out, mask)
    ctx.mark_non_differentiable(temp_out, mask)
    # temp_out and mask get no gradient: None rather than two volumes of zeros.
    ctx.set_materialize_grads(False)


def _sga_backward(ctx, grad_output, _grad_temp_out, _grad_mask):
    if grad_output is None:
        return (None,) * 5
    return torch.ops.lumora_ops.sga_backward(grad_output, *ctx.saved_tensors)


torch.library.register_autograd("lumora_ops::sga", _sga_backward,
                                setup_context=_sga_setup_context)


def _register_lga_autograd(name: str) -> None:
    backward_op = getattr(torch.ops.lumora_ops, f"{name}_backward")

    def setup_context(ctx, inputs, output):
        input, filters, radius = inputs
        ctx.save_for_backward(input, filters)
        ctx.radius = radius

    def backward(ctx, grad_output):
        input, filters = ctx.saved_tensors
        grad_input, grad_filters = backward_op(grad_output, input, filters, ctx.radius)
        return grad_input, grad_filters, None

    torch.library.register_autograd(f"lumora_ops::{name}", backward,
                                    setup_context=setup_context)


for _name in ("lga", "lga3d"):
    _register_lga_autograd(_name)


def _no_double_backward(name: str) -> None:
    def setup_context(ctx, inputs, output):
        pass

    def backward(ctx, *grads):
        raise RuntimeError(f"lumora_ops.{name}: the gradient of the gradient (double backward) "
                           "is not implemented")

    torch.library.register_autograd(f"lumora_ops::{name}", backward,
                                    setup_context=setup_context)


for _name in ("sga_backward", "lga_backward", "lga3d_backward"):
    _no_double_backward(_name)


# --- autocast: compute in float32, return the input's dtype ------------------------

_AUTOCAST_KEYS = {"AutocastCPU": torch._C.DispatchKey.AutocastCPU,
                  "AutocastCUDA": torch._C.DispatchKey.AutocastCUDA}
_LOW_PRECISION = (torch.float16, torch.bfloat16)


def _to_float(t: torch.Tensor) -> torch.Tensor:
    return t.float() if t.dtype in _LOW_PRECISION else t


def _autocast(op, key: torch._C.DispatchKey):
    def kernel(input, *args):
        with torch._C._ExcludeDispatchKeyGuard(torch._C.DispatchKeySet(key)):
            result = op(_to_float(input), *[_to_float(a) if isinstance(a, torch.Tensor) else a
                                            for a in args])
        dtype = input.dtype
        if isinstance(result, tuple):
            return tuple(r.to(dtype) for r in result)
        return result.to(dtype)

    return kernel


for _key_name, _key in _AUTOCAST_KEYS.items():
    for _name in ("sga", "sga_inference", "lga", "lga3d"):
        _lib.impl(_name, _autocast(getattr(torch.ops.lumora_ops, _name).default, _key),
                  _key_name)

