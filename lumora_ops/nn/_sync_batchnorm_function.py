"""The training pass of the synchronized batch norm: per-process statistics,
their combination across the process group, and the gradient.

Each process reduces its own part of the batch to (count, mean, M2) per channel
(M2 = sum of squared deviations from the local mean). One all-gather shares
these triples; every process combines them in float64 in rank order,

    mean = sum(n_p * mean_p) / N,   M2 = sum(M2_p) + sum(n_p * (mean_p - mean)^2),

which has no cancellation (every term is non-negative) and gives the same bits
on every process. The backward pass all-reduces two per-channel gradient sums
and forms the input gradient against the global count N.

Two arithmetic paths compute the local parts:

``torch``
    tensor-library operators on any device: ``torch.batch_norm_update_stats``
    for the local statistics, a per-channel affine kernel for the normalisation and the
    input gradient.
``pelnorm_gpu``
    the kernels of ``pelnorm_gpu`` (float32/float64, contiguous (N, C, L)). The
    kernels accumulate E[x] and E[x^2] in the element type, so the input is
    first shifted by its per-channel float mean: the variance then comes from
    E[(x-K)^2] - E[x-K]^2 with E[x-K] close to zero instead of from two nearly
    equal large numbers.
"""
from __future__ import annotations

import itertools
import time
from typing import Callable, List, Optional, Tuple

import torch
import torch.distributed as dist

from .. import _ext

KERNELS = ("auto", "torch", "pelnorm_gpu")

F64 = torch.float64


def compute_dtype(dtype: torch.dtype) -> torch.dtype:
    """float16/bfloat16 inputs keep their statistics and arithmetic in float32."""
    return dtype if dtype in (torch.float32, torch.float64) else torch.float32


def choose_path(kernels: str, device: torch.device):
    """The arithmetic path for a tensor on `device` under the option `kernels`.

    "auto": the kernels for CUDA tensors; for CPU tensors the tensor-library
    operators, or the emulated kernels under ``lumora_ops.cpu_backend("emulated")``
    (``LUMORA_CPU_BACKEND=emulated``). "pelnorm_gpu": the kernels always, the
    emulated build for CPU tensors. "torch": the operators always.
    """
    if kernels == "auto":
        module = _ext.gpu_family("pelnorm_gpu", device)
        return TorchPath() if module is None else KernelPath(module)
    if kernels == "pelnorm_gpu":
        if device.type == "cpu":
            return KernelPath(_ext.pelnorm_emulated())
        if device.type != "cuda":
            raise ValueError(f"SyncBatchNorm: the pelnorm_gpu kernels take CUDA or (emulated) "
                             f"CPU tensors, got a tensor on {device}")
        return KernelPath(_ext.pelnorm_gpu())
    return TorchPath()


def group_size(process_group) -> int:
    """World size of `process_group`, 1 when torch.distributed is not set up."""
    if not (dist.is_available() and dist.is_initialized()):
        return 1
    size = dist.get_world_size(process_group)
    if size < 1:
        raise RuntimeError("SyncBatchNorm: this process is not a member of its process_group")
    return size


def channel_view(t: torch.Tensor) -> Tuple[int, ...]:
    """Shape that broadcasts a per-channel vector against `t` (dimension 1)."""
    return (1, -1) + (1,) * (t.dim() - 2)


# --- combination across processes ---------------------------------------------

# Codes of the input dtypes in the forward's header.
DTYPE_CODES = {torch.float16: 1, torch.bfloat16: 2, torch.float32: 3, torch.float64: 4}
_DTYPE_NAMES = {code: str(t).replace("torch.", "") for t, code in DTYPE_CODES.items()}
# Numbers the collectives of this process, in the order every rank makes
# them, so that a failure can tell which ranks reached the same one.
_sequence = itertools.count()
# Seconds a rank whose collective failed waits to hear from the others.
DIAGNOSIS_WAIT = 2.0


def group_ranks(process_group) -> List[int]:
    """The global ranks of ``process_group`` (default: the world)."""
    try:
        return list(dist.get_process_group_ranks(process_group or dist.group.WORLD))
    except (AttributeError, RuntimeError, ValueError):
        return list(range(dist.get_world_size(process_group)))


def absent_ranks(tag: str, sequence: int, ranks: List[int]) -> Optional[List[int]]:
    """After a failed collective (``sequence`` of the caller's ``tag``, counted
    alike on every rank): posts this rank's failure to the rendezvous store
    and returns the ranks of ``ranks`` that have not posted the same failure
    within DIAGNOSIS_WAIT seconds (the ones that never reached the
    collective), or None where the store cannot be used."""
    try:
        store = dist.distributed_c10d._get_default_store()
        prefix = f"lumora_failed/{tag}/{sequence}/"
        store.set(prefix + str(dist.get_rank()), "1")
        deadline = time.monotonic() + DIAGNOSIS_WAIT
        while True:
            absent = [r for r in ranks if not store.check([prefix + str(r)])]
            if not absent or time.monotonic() >= deadline:
                return absent
            time.sleep(0.05)
    except Exception:  # noqa: BLE001 - the diagnosis is best effort
        return None


def _collective(what: str, process_group, call: Callable[[], object]) -> None:
    """Runs one collective; a timeout or a rank that stopped becomes one
    clear error naming the collective, this rank and the ranks it waited for."""
    sequence = next(_sequence)
    try:
        call()
    except RuntimeError as e:
        ranks = group_ranks(process_group)
        text = " ".join(str(e).split())
        kind = "timed out" if "timed out" in text.lower() or "timeout" in text.lower() \
            else "failed"
        absent = absent_ranks("syncbn", sequence, ranks)
        waited = (f"; it waited for rank{'s' if len(absent) > 1 else ''} "
                  f"{', '.join(map(str, absent))}, which did not reach it" if absent else
                  "; every rank reached it, and another gave up first" if absent == [] else "")
        raise RuntimeError(f"SyncBatchNorm: the {what} {kind} on rank {dist.get_rank()} "
                           f"(group of ranks {', '.join(map(str, ranks))}){waited}: "
                           f"{text[:300]}") from None


def _check_agreement(headers: torch.Tensor, process_group) -> None:
    """The same error on every rank when the ranks do not all send the same
    channel count and dtype (``headers``: (world, 3) counts, channels, dtype codes)."""
    rows = [(int(c), int(d)) for c, d in headers[:, 1:].tolist()]
    if len(set(rows)) == 1:
        return
    ranks = group_ranks(process_group)
    kinds = {}
    for rank, row in zip(ranks, rows):
        kinds.setdefault(row, []).append(rank)
    parts = [f"rank{'s' if len(rs) > 1 else ''} {', '.join(map(str, rs))}: {c} channels of "
             f"{_DTYPE_NAMES.get(d, 'another dtype')}" for (c, d), rs in kinds.items()]
    raise ValueError("SyncBatchNorm: the ranks of the process group disagree on the input's "
                     "channel count or dtype (" + "; ".join(parts) + "); every rank must run "
                     "the same layer on inputs of one dtype")


def combine_statistics(count: int, mean: torch.Tensor, m2: torch.Tensor, world: int,
                       process_group, dtype: torch.dtype = torch.float32
                       ) -> Tuple[int, torch.Tensor, torch.Tensor]:
    """Global (N, mean, biased variance) from every process's (n, mean, M2), in float64.

    The forward's exchange: first every process's (n, C, dtype), three
    values whatever C is, so that ranks that disagree on C or the dtype all
    stop with the same error instead of making a collective of different
    sizes; then, unless no process has an element, the 2C statistics. A
    process with n = 0 sends zeros and contributes nothing. Without
    communication when `world` is 1.
    """
    C = mean.numel()
    if world == 1:
        if count == 0:
            return 0, mean, m2
        return count, mean, m2 / count
    header = torch.tensor([count, C, DTYPE_CODES.get(dtype, 0)], dtype=F64, device=mean.device)
    headers = torch.empty(world * 3, dtype=F64, device=mean.device)
    _collective("forward all-gather of element counts, channel counts and dtypes",
                process_group,
                lambda: dist.all_gather_into_tensor(headers, header, group=process_group))
    headers = headers.view(world, 3)
    _check_agreement(headers, process_group)
    counts = headers[:, :1]
    total = int(counts.sum().item())
    if total == 0:
        return 0, torch.zeros_like(mean), torch.zeros_like(m2)
    local = torch.cat([mean.to(F64), m2.to(F64)])
    gathered = torch.empty(world * 2 * C, dtype=F64, device=mean.device)
    _collective("forward all-gather of the per-channel statistics", process_group,
                lambda: dist.all_gather_into_tensor(gathered, local, group=process_group))
    gathered = gathered.view(world, 2 * C)
    means, m2s = gathered[:, :C], gathered[:, C:]
    global_mean = (counts * means).sum(0) / total
    global_m2 = m2s.sum(0) + (counts * (means - global_mean) ** 2).sum(0)
    return total, global_mean, global_m2 / total


def sum_across(local: torch.Tensor, world: int, process_group) -> torch.Tensor:
    """Element-wise sum of `local` (float64) over the group; a copy when alone."""
    total = local.to(F64).clone()
    if world > 1:
        _collective("backward all-reduce of the gradient sums", process_group,
                    lambda: dist.all_reduce(total, op=dist.ReduceOp.SUM, group=process_group))
    return total


# --- the torch-operator path ---------------------------------------------------

class TorchPath:
    """Statistics and gradients from tensor-library operators (any device)."""

    def local_statistics(self, x: torch.Tensor, count: int):
        C = x.size(1)
        if count == 0:
            zeros = torch.zeros(C, dtype=F64, device=x.device)
            return zeros, zeros.clone(), None
        # Per-channel mean and biased variance, two passes with wide accumulators.
        mean, var = torch.batch_norm_update_stats(x, None, None, 0.0)
        return mean.to(F64), var.to(F64) * count, None

    def normalise(self, x, state, mean, var, eps, weight, bias):
        T = x.dtype
        mean_t, var_t = mean.to(T), var.to(T)
        weight = weight.to(T) if weight is not None else None
        bias = bias.to(T) if bias is not None else None
        out = torch.batch_norm(x, weight, bias, mean_t, var_t, False, 0.0, eps, False)
        return out, x, mean_t

    def backward(self, grad, saved_x, centre, invstd, weight, count, total, world, process_group):
        """Input gradient and the local weight/bias gradients (float64 per channel)."""
        T = saved_x.dtype
        C = saved_x.size(1)
        if count > 0:
            ones = torch.ones(C, dtype=T, device=saved_x.device)
            _, sum_gx, sum_g = torch.ops.aten.native_batch_norm_backward(
                grad, saved_x, None, None, None, centre, ones, True, 0.0, [False, True, True])
            local = torch.cat([sum_g.to(F64), sum_gx.to(F64)])
        else:
            local = torch.zeros(2 * C, dtype=F64, device=saved_x.device)
        sums = sum_across(local, world, process_group)
        grad_bias, grad_weight = local[:C], local[C:] * invstd
        if count == 0:
            return torch.zeros_like(saved_x), grad_weight, grad_bias
        # grad_input = a*g + b*(x - mean) + c per channel.
        w = weight.to(F64) if weight is not None else torch.ones_like(invstd)
        a = w * invstd
        b = -a * invstd * invstd * (sums[C:] / total)
        c = -a * (sums[:C] / total)
        one = torch.ones(C, dtype=T, device=saved_x.device)
        grad_input = torch.batch_norm(saved_x, b.to(T), c.to(T), centre, one, False, 0.0, 0.0,
                                      False)
        grad_input.addcmul_(grad, a.to(T).view(channel_view(grad)))
        return grad_input, grad_weight, grad_bias


# --- the pelnorm_gpu path --------------------------------------------------------

class KernelPath:
    """Statistics and gradients from the pelnorm_gpu kernels on (N, C, L) views."""

    def __init__(self, module):
        self.pg = module  # pelnorm_gpu of the nvcc or the emulated build

    @staticmethod
    def flat(x: torch.Tensor) -> torch.Tensor:
        L = 1
        for s in x.shape[2:]:
            L *= s
        return x.contiguous().view(x.size(0), x.size(1), L)

    def local_statistics(self, x: torch.Tensor, count: int):
        C = x.size(1)
        x3 = KernelPath.flat(x)
        if count == 0:
            zeros = torch.zeros(C, dtype=F64, device=x.device)
            return zeros, zeros.clone(), (x3, torch.zeros(C, dtype=x.dtype, device=x.device))
        pg = self.pg
        shift, _ = pg.expectation_forward(x3)
        shifted = x3 - shift.view(1, C, 1)
        ex, exs = pg.expectation_forward(shifted)
        ex64 = ex.to(F64)
        mean = shift.to(F64) + ex64
        m2 = ((exs.to(F64) - ex64 * ex64) * count).clamp_min(0.0)
        return mean, m2, (shifted, shift)

    def normalise(self, x, state, mean, var, eps, weight, bias):
        shifted, shift = state
        T = shifted.dtype
        C = shifted.size(1)
        # The kernels normalise the shifted values: ex = mean - K (small), and
        # exs = var + eps + ex^2, so that the std the host op forms,
        # sqrt(exs - ex*ex + 0), is sqrt(var + eps) without cancellation.
        ex = (mean - shift.to(F64)).to(T)
        exs = (var + eps + ex.to(F64) ** 2).to(T)
        gamma = weight.to(T).contiguous() if weight is not None else torch.ones(
            C, dtype=T, device=shifted.device)
        beta = bias.to(T).contiguous() if bias is not None else torch.zeros(
            C, dtype=T, device=shifted.device)
        if shifted.numel() == 0:
            out3 = torch.empty_like(shifted)
        else:
            out3 = self.pg.batchnorm_forward(shifted, ex, exs, gamma, beta, 0.0)
        out = out3.view(x.shape)
        return out, shifted, (ex, exs, gamma, beta)

    def backward(self, grad, shifted, centre, invstd, weight, count, total, world,
                 process_group):
        ex, exs, gamma, beta = centre
        T = shifted.dtype
        C = shifted.size(1)
        pg = self.pg
        if count > 0:
            g3 = grad.to(T).contiguous().view(shifted.shape)
            direct, grad_ex, grad_exs, grad_gamma, grad_beta = pg.batchnorm_backward(
                g3, shifted, ex, exs, gamma, beta, 0.0)
            # ex = mean - K and exs = var + eps + ex^2: the gradients with
            # respect to the global mean and (biased) variance.
            grad_mean = grad_ex.to(F64) + 2.0 * grad_exs.to(F64) * ex.to(F64)
            local = torch.cat([grad_mean, grad_exs.to(F64)])
        else:
            local = torch.zeros(2 * C, dtype=F64, device=shifted.device)
        sums = sum_across(local, world, process_group)
        if count == 0:
            zeros = torch.zeros(C, dtype=F64, device=shifted.device)
            return torch.zeros(grad.shape, dtype=T, device=shifted.device), zeros, zeros.clone()
        g_mean, g_var = sums[:C], sums[C:]
        # d mean/dx = 1/N, d var/dx = 2(x - mean)/N with x - mean = shifted - ex.
        # expectation_backward divides by the local count n, hence the factor n/N.
        scale = count / total
        grad_ex_in = ((g_mean - 2.0 * g_var * ex.to(F64)) * scale).to(T)
        grad_exs_in = (g_var * scale).to(T)
        direct.add_(pg.expectation_backward(shifted, grad_ex_in, grad_exs_in))
        return direct.view(grad.shape), grad_gamma.to(F64), grad_beta.to(F64)


def check_batch(total: int, input_size: torch.Size) -> None:
    if total == 1:
        raise ValueError(
            f"Expected more than 1 value per channel when training, got input size {input_size}")


class SyncBatchNormFunction(torch.autograd.Function):
    """Training-mode batch norm with statistics over every process of the group."""

    @staticmethod
    def forward(ctx, input: torch.Tensor, weight: Optional[torch.Tensor],
                bias: Optional[torch.Tensor], running_mean: Optional[torch.Tensor],
                running_var: Optional[torch.Tensor], eps: float, factor: float,
                process_group, world: int, impl) -> torch.Tensor:
        T = compute_dtype(input.dtype)
        x = input.to(T)
        count = input.numel() // input.size(1) if input.size(1) else 0
        mean_l, m2_l, state = impl.local_statistics(x, count)
        total, mean, var = combine_statistics(count, mean_l, m2_l, world, process_group,
                                              input.dtype)
        check_batch(total, input.size())

        if total > 0 and running_mean is not None:
            running_mean.copy_(running_mean.to(F64) * (1.0 - factor) + mean * factor)
        if total > 0 and running_var is not None:
            unbiased = var * (total / (total - 1))
            running_var.copy_(running_var.to(F64) * (1.0 - factor) + unbiased * factor)

        invstd = torch.rsqrt(var + eps)
        out, saved, centre = impl.normalise(x, state, mean, var, eps, weight, bias)
        fmt = suggest_memory_format(input)
        if fmt is not torch.contiguous_format:
            out = out.contiguous(memory_format=fmt)
        ctx.impl, ctx.count, ctx.total, ctx.world = impl, count, total, world
        ctx.process_group = process_group
        ctx.input_dtype, ctx.memory_format = input.dtype, fmt
        ctx.centre = centre
        ctx.save_for_backward(saved, invstd, weight)
        return out.to(input.dtype)

    @staticmethod
    @torch.autograd.function.once_differentiable
    def backward(ctx, grad_output: torch.Tensor):
        saved, invstd, weight = ctx.saved_tensors
        if ctx.total == 0:
            # No process had an element: nothing to reduce, on any process.
            zeros = None if weight is None else torch.zeros_like(weight)
            return (torch.zeros_like(grad_output), zeros,
                    None if zeros is None else zeros.clone(), None, None, None, None, None,
                    None, None)
        grad_input, grad_weight, grad_bias = ctx.impl.backward(
            grad_output.to(saved.dtype), saved, ctx.centre, invstd, weight, ctx.count,
            ctx.total, ctx.world, ctx.process_group)
        grad_input = grad_input.to(ctx.input_dtype)
        if ctx.memory_format is not torch.contiguous_format:
            grad_input = grad_input.contiguous(memory_format=ctx.memory_format)
        if weight is not None:
            grad_weight = grad_weight.to(weight.dtype)
            grad_bias = grad_bias.to(weight.dtype)
        else:
            grad_weight = grad_bias = None
        return grad_input, grad_weight, grad_bias, None, None, None, None, None, None, None


def suggest_memory_format(t: torch.Tensor) -> torch.memory_format:
    """channels_last(_3d) when `t` is laid out so, else contiguous_format."""
    if t.dim() == 4 and not t.is_contiguous() and t.is_contiguous(
            memory_format=torch.channels_last):
        return torch.channels_last
    if t.dim() == 5 and not t.is_contiguous() and t.is_contiguous(
            memory_format=torch.channels_last_3d):
        return torch.channels_last_3d
    return torch.contiguous_format
