"""CPU backward of lumora_ops.sga / lga / lga3d against backpropagating the
plain PyTorch references that benchmarks/bench_lumora_cpu.py times (the SGA
one from tests/reference.py).

    python benchmarks/bench_backward_cpu.py [--quick]

For each case and thread count (1 and all): the time of the registered
backward op alone (the forward's saved tensors given), elements per second,
the reference's backward time (its graph built first, only
torch.autograd.grad timed) and the speed-up over it, the peak extra host
memory of both beyond the gradients they return (the reference's includes its
saved graph), `of forward`: the
backward's time over the operator's own forward at the same thread count,
`roofline`: the backward's compulsory bytes (SGA: read input, the five used
weight planes of each guidance tensor, temp_out, mask and the output gradient,
write the input gradient and the gradients of the full guidance tensors; LGA:
read input, filters and the output gradient, write both gradients) per second
over the copy bandwidth measured in the same run, and the op-call overhead of
the package on a tiny input against calling the native forward directly.

The SGA reference is backpropagated a few planes (N*C) at a time, as its
planes are independent, so that its saved graph stays within about 2 GiB.
"""
import argparse
import sys
import time

import torch

import Lumora_cpu
import lumora_ops
from bench_lumora_cpu import lga_inputs, lga_reference, sga_inputs, sga_reference
from common import (best_time, cpu_columns, cpu_row, peak_extra_bytes, print_table,
                    thread_bandwidths)

# The reference's backward takes minutes at one thread: one SGA case.
SGA_CASES = [(2, 32, 48, 96, 192)]
# The first LGA case is the learned stereo network's (lumora_ops.stereo.model at
# its training defaults: batch 8, 48 levels, crop 64x128, radius 1).
LGA_CASES = [("2d", (8, 48, 64, 128), 1),
             ("2d", (2, 48, 128, 256), 1), ("2d", (2, 48, 128, 256), 2),
             ("3d", (1, 16, 48, 96, 192), 1), ("3d", (1, 16, 48, 96, 192), 2)]
QUICK_SGA = [(1, 8, 16, 32, 64)]
QUICK_LGA = [("2d", (1, 8, 64, 64), 1), ("3d", (1, 4, 8, 32, 64), 1)]
GRAPH_BYTES = 2 << 30


def sga_backward_bytes(shape, wsize=5):
    n, c, d, h, w = shape
    volume, plane = n * c * d * h * w, n * c * h * w
    return 4 * (5 * volume + 4 * 5 * plane + 4 * wsize * plane)


def lga_backward_bytes(x, f):
    return 4 * (3 * x.numel() + 2 * f.numel())


def gradient_bytes(*tensors):
    """Bytes of the gradients of `tensors` (one float32 tensor each)."""
    return sum(4 * t.numel() for t in tensors)


def _grad_time(out, leaves, go):
    t0 = time.perf_counter()
    torch.autograd.grad(out, leaves, go)
    return time.perf_counter() - t0


def sga_reference_backward(x, g, go):
    """Backward time of the reference, summed over chunks of planes."""
    n, c, d, h, w = x.shape
    planes = n * c
    # About a dozen volume-sized tensors are saved per direction and step.
    per_plane = 4 * d * h * w * 4 * 12
    chunk = max(1, min(planes, GRAPH_BYTES // per_plane))
    xp = x.reshape(planes, 1, d, h, w)
    gp = [t.reshape(planes, 1, *t.shape[2:]) for t in g]
    gop = go.reshape(planes, 1, d, h, w)
    total = 0.0
    for i in range(0, planes, chunk):
        leaves = [t[i:i + chunk].clone().requires_grad_() for t in (xp, *gp)]
        out = sga_reference(leaves[0], leaves[1:])[0]
        total += _grad_time(out, leaves, gop[i:i + chunk])
        del out, leaves
    return total


def lga_reference_backward(x, f, go, radius, form):
    leaves = [x.clone().requires_grad_(), f.clone().requires_grad_()]
    out = lga_reference(leaves[0], leaves[1], radius, form)
    return _grad_time(out, leaves, go)


def op_overhead():
    """Microseconds per call of lumora_ops.lga (forward, no grad) and of the
    native forward it wraps, on a 1x1x4x4 input with radius 0."""
    x, f = torch.rand(1, 1, 4, 4), torch.rand(1, 3, 4, 4)
    out = torch.zeros_like(x)
    reps = 2000

    def per_call(fn):
        return best_time(lambda: [fn() for _ in range(reps)], repeat=5) / reps * 1e6

    with torch.no_grad():
        package = per_call(lambda: lumora_ops.lga(x, f, 0))
    native = per_call(lambda: Lumora_cpu.lga_nocuda_forward(x, f, out, 0))
    return package, native


def run(quick=False):
    torch.manual_seed(0)
    ops = torch.ops.lumora_ops
    all_threads, bandwidth = thread_bandwidths(quick)
    rows = []
    for shape in (QUICK_SGA if quick else SGA_CASES):
        x, g = sga_inputs(shape)
        go = torch.randn(shape)
        _, temp_out, mask = ops.sga(x, *g)
        call = lambda: ops.sga_backward(go, x, *g, temp_out, mask)  # noqa: E731
        for threads in bandwidth:
            torch.set_num_threads(threads)
            t_op = best_time(call)
            t_fwd = best_time(lambda: ops.sga(x, *g))
            grads = gradient_bytes(x, *g)
            mem_op = peak_extra_bytes(call) - grads
            times = []
            mem_ref = peak_extra_bytes(
                lambda: times.append(sga_reference_backward(x, g, go))) - grads
            t_ref = times[0]
            roof = sga_backward_bytes(shape) / t_op / bandwidth[threads]
            rows.append(row("SGA backward", shape, threads, x.numel(), t_op, t_fwd, t_ref,
                            mem_op, mem_ref, roof, bandwidth[threads]))
    for form, shape, radius in (QUICK_LGA if quick else LGA_CASES):
        x, f, _ = lga_inputs(form, shape, radius)
        go = torch.randn(shape)
        name = "lga" if form == "2d" else "lga3d"
        forward, backward = getattr(ops, name), getattr(ops, f"{name}_backward")
        call = lambda: backward(go, x, f, radius)  # noqa: E731
        for threads in bandwidth:
            torch.set_num_threads(threads)
            t_op = best_time(call)
            t_fwd = best_time(lambda: forward(x, f, radius))
            grads = gradient_bytes(x, f)
            mem_op = peak_extra_bytes(call) - grads
            times = [lga_reference_backward(x, f, go, radius, form)]
            mem_ref = peak_extra_bytes(
                lambda: times.append(lga_reference_backward(x, f, go, radius, form))) - grads
            t_ref = min(times)
            roof = lga_backward_bytes(x, f) / t_op / bandwidth[threads]
            rows.append(row(f"LGA {form} r={radius} backward", shape, threads, x.numel(), t_op,
                            t_fwd, t_ref, mem_op, mem_ref, roof, bandwidth[threads]))
    torch.set_num_threads(all_threads)
    return rows


def row(op, shape, threads, elements, t_op, t_fwd, t_ref, mem_op, mem_ref, roof, bandwidth):
    return {**cpu_row(op, shape, threads, elements, t_op, t_ref, mem_op, mem_ref, roof, bandwidth),
            "forward ms": f"{t_fwd * 1e3:.1f}", "of forward": f"{t_op / t_fwd:.2f}"}


COLUMNS = cpu_columns(["forward ms", "of forward"])


def overhead_note():
    package, native = op_overhead()
    return (f"Op-call overhead on a 1x1x4x4 LGA (radius 0, no grad): lumora_ops.lga "
            f"{package:.1f} us per call, the native forward alone {native:.1f} us.")


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="small shapes, a few seconds")
    args = ap.parse_args()
    print_table(run(args.quick), COLUMNS)
    print(overhead_note())
    sys.exit(0)
