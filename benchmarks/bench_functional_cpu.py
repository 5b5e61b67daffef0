"""The package's operators as users call them: lumora_ops.sga / lga / lga3d
(forward without and with autograd recording) and their backward through
torch.autograd, each against a streaming pass over its compulsory bytes.

    python benchmarks/bench_functional_cpu.py [--quick] [--markdown] [--ops sga lga]

For each case and thread count (1 and all): the time of each call and, beside
it, `of stream`: the time of one streaming pass over the bytes the call must
move at the least (common.stream_pass), timed interleaved with it in the same
run at the same thread count, over the call's time. Compulsory bytes:

- SGA forward without grad: read input and the five used weight planes of
  each guidance tensor, write output;
- SGA forward with grad: the same, and write temp_out and mask;
- SGA backward: read input, the five used weight planes of each guidance
  tensor, temp_out, mask and the output gradient; write the input gradient and
  the gradients of the four guidance tensors;
- LGA forward: read input and filters, write output; LGA backward: read
  input, filters and the output gradient, write both gradients.

`no-grad`: the forward under torch.no_grad(); `grad`: the forward recorded by
autograd (inputs that require grad); `bwd`: torch.autograd.grad through it;
`bwd/fwd`: the backward's time over the recorded forward's.
"""
import argparse
import sys

import torch

import lumora_ops
from bench_lumora_cpu import lga_inputs, sga_inputs
from common import (interleaved_best, machine, markdown_table, print_table, stream_pass,
                    thread_bandwidths)

# The shapes of the issue that set the aims: the stereo demo's cost volume
# and two learned-network volumes.
SGA_CASES = [(1, 1, 96, 370, 427), (2, 16, 48, 96, 192), (4, 16, 24, 64, 128)]
LGA_CASES = [("2d", (8, 48, 64, 128), 1), ("2d", (2, 48, 128, 256), 2),
             ("3d", (1, 16, 48, 96, 192), 1), ("3d", (4, 16, 24, 64, 128), 2)]
QUICK_SGA = [(1, 4, 16, 32, 64)]
QUICK_LGA = [("2d", (1, 8, 64, 64), 1), ("3d", (1, 4, 8, 32, 64), 1)]
REPEAT = 5


def _ms(t):
    return f"{t * 1e3:.1f}"


def _ratio(stream, t):
    return f"{stream / t:.2f}"


def _grad_call(out, leaves, go):
    return lambda: torch.autograd.grad(out, leaves, go, retain_graph=True)


def sga_row(shape, threads, quick):
    x, g = sga_inputs(shape)
    go = torch.randn(shape)
    g5 = [t[:, :, :5] for t in g]
    out, temp, mask = torch.empty(shape), torch.empty(shape), torch.empty(shape)
    grads = [torch.empty_like(t) for t in (x, *g)]

    def plain():
        with torch.no_grad():
            lumora_ops.sga(x, *g)

    leaves = [t.clone().requires_grad_() for t in (x, *g)]
    recorded = lambda: lumora_ops.sga(*leaves)  # noqa: E731
    y = recorded()
    backward = _grad_call(y, leaves, go)
    streams = [stream_pass([x, *g5], [], [out]),
               stream_pass([x, *g5], [], [out, temp, mask]),
               stream_pass([x, *g5, temp, mask, go], [], grads)]
    t_plain, t_rec, t_bwd, s_plain, s_rec, s_bwd = interleaved_best(
        [plain, recorded, backward, *streams], repeat=2 if quick else REPEAT)
    return {"operator": "lumora_ops.sga", "shape": "x".join(map(str, shape)),
            "threads": threads,
            "no-grad ms": _ms(t_plain), "no-grad of stream": _ratio(s_plain, t_plain),
            "grad ms": _ms(t_rec), "grad of stream": _ratio(s_rec, t_rec),
            "bwd ms": _ms(t_bwd), "bwd of stream": _ratio(s_bwd, t_bwd),
            "bwd/fwd": f"{t_bwd / t_rec:.2f}"}


def lga_row(form, shape, radius, threads, quick):
    x, f, _ = lga_inputs(form, shape, radius)
    go = torch.randn(shape)
    op = lumora_ops.lga if form == "2d" else lumora_ops.lga3d
    out = torch.empty(shape)
    grads = [torch.empty_like(x), torch.empty_like(f)]

    def plain():
        with torch.no_grad():
            op(x, f, radius)

    leaves = [x.clone().requires_grad_(), f.clone().requires_grad_()]
    recorded = lambda: op(*leaves, radius)  # noqa: E731
    y = recorded()
    backward = _grad_call(y, leaves, go)
    fwd_stream = stream_pass([x, f], [], [out])
    bwd_stream = stream_pass([x, f, go], [], grads)
    t_plain, t_rec, t_bwd, s_fwd, s_bwd = interleaved_best(
        [plain, recorded, backward, fwd_stream, bwd_stream], repeat=2 if quick else REPEAT)
    return {"operator": f"lumora_ops.{'lga' if form == '2d' else 'lga3d'} r={radius}",
            "shape": "x".join(map(str, shape)), "threads": threads,
            "no-grad ms": _ms(t_plain), "no-grad of stream": _ratio(s_fwd, t_plain),
            "grad ms": _ms(t_rec), "grad of stream": _ratio(s_fwd, t_rec),
            "bwd ms": _ms(t_bwd), "bwd of stream": _ratio(s_bwd, t_bwd),
            "bwd/fwd": f"{t_bwd / t_rec:.2f}"}


def run(quick=False, ops=("sga", "lga")):
    torch.manual_seed(0)
    all_threads, bandwidth = thread_bandwidths(quick)
    rows = []
    for shape in (QUICK_SGA if quick else SGA_CASES) if "sga" in ops else []:
        for threads in bandwidth:
            torch.set_num_threads(threads)
            rows.append(sga_row(shape, threads, quick))
    for form, shape, radius in (QUICK_LGA if quick else LGA_CASES) if "lga" in ops else []:
        for threads in bandwidth:
            torch.set_num_threads(threads)
            rows.append(lga_row(form, shape, radius, threads, quick))
    torch.set_num_threads(all_threads)
    return rows


COLUMNS = ["operator", "shape", "threads", "no-grad ms", "no-grad of stream", "grad ms",
           "grad of stream", "bwd ms", "bwd of stream", "bwd/fwd"]

if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="small shapes, a few seconds")
    ap.add_argument("--markdown", action="store_true",
                    help="a Markdown table (as benchmarks/results.md holds it)")
    ap.add_argument("--ops", nargs="+", choices=["sga", "lga"], default=["sga", "lga"],
                    help="the operators to time (default: both; lga covers lga and lga3d)")
    args = ap.parse_args()
    rows = run(args.quick, args.ops)
    if args.markdown:
        print(f"Measured on: {machine()}.\n")
        print(markdown_table(rows, COLUMNS))
    else:
        print_table(rows, COLUMNS)
    sys.exit(0)
