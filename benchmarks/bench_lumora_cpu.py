"""Lumora_cpu: SGA forward and both LGA forms against plain PyTorch references.

    python benchmarks/bench_lumora_cpu.py [--quick] [--ops sga|lga] [--no-reference]
                                          [--sga-shapes NxCxDxHxW ...]

For each case and thread count (1 and all): time, elements per second, the
reference's time and the speed-up over it, the peak extra host memory of both,
and two bandwidth ratios. `roofline`: the bytes the operator must move at the
least (SGA: read input, the four guidance tensors and mask, write output, mask
and temp_out; LGA: read input, filters and output, write output) per second,
over the copy bandwidth measured in the same run. `of stream`: the time of one
streaming pass over exactly those bytes (`stream ms`, timed interleaved with the
operator, best of 5, same thread count) over the operator's time. LGA rows also
give `of peak`: multiply+add pairs per second over the float32 multiply+add
peak of the threads used (see common.madd_peak). After the table, for each
thread count, the SGA shapes with the most and the fewest elements per second
and their ratio (the spread).
"""
import argparse
import sys

import torch
import torch.nn.functional as F

import Lumora_cpu
from common import (best_time, cpu_columns, cpu_row, interleaved_best,
                    madd_peak, peak_extra_bytes, print_table, stream_pass, thread_bandwidths)

# The SGA reference: the four-direction recurrence as a loop over scan
# positions, each step a handful of tensor operations over all scan lines and
# depths at once (the tests' oracle too).
from lumora_ops.testing.reference import sga_forward_torch as sga_reference

# (1, 1, 96, 370, 427) is the stereo demo's cost volume (one plane, long scan lines).
SGA_CASES = [(1, 16, 48, 64, 128), (2, 32, 48, 96, 192), (1, 1, 96, 370, 427),
             (1, 32, 64, 96, 320), (4, 16, 24, 64, 128)]
# Width 264 next to 256: weight planes 128 KiB apart share cache sets at 256.
LGA_CASES = [("2d", (2, 48, 128, 256), 1), ("2d", (2, 48, 128, 256), 2),
             ("2d", (2, 48, 128, 264), 2),
             ("3d", (1, 16, 48, 96, 192), 1), ("3d", (1, 16, 48, 96, 192), 2),
             ("2d", (1, 96, 370, 427), 1), ("2d", (1, 96, 370, 427), 2),
             ("3d", (1, 32, 64, 96, 320), 1), ("3d", (4, 16, 24, 64, 128), 2)]
QUICK_SGA = [(1, 8, 16, 32, 64)]
QUICK_LGA = [("2d", (1, 8, 64, 64), 1), ("3d", (1, 4, 8, 32, 64), 1)]


def sga_inputs(shape):
    """Input and four guidance tensors, each pixel's weights a softmax."""
    n, c, d, h, w = shape
    return torch.rand(shape), [torch.softmax(torch.randn(n, c, 5, h, w), 2) for _ in range(4)]


def lga_inputs(form, shape, radius):
    """Input, filters (each element's weights a softmax) and the weight count."""
    k = 3 * (2 * radius + 1) ** 2
    fshape = (shape[0], k, *shape[2:]) if form == "2d" else (*shape[:2], k, *shape[3:])
    return torch.rand(shape), torch.softmax(torch.randn(fshape), 1 if form == "2d" else 2), k


def lga_reference(x, filters, radius, form):
    """The window sum by unfold: every window value materialised, outside
    positions replaced by the element's own value, then a weighted sum; groups
    are taken a few at a time so that the unfolded copy stays within 2 GiB."""
    groups = x if form == "2d" else x.reshape(-1, *x.shape[2:])
    filt = filters if form == "2d" else filters.reshape(-1, *filters.shape[2:])
    G, S, H, W = groups.shape
    per_group = 4 * S * (2 * radius + 1) ** 2 * H * W * 4
    chunk = max(1, (2 << 30) // per_group)
    if chunk < G:
        return torch.cat([_lga_groups_reference(groups[i:i + chunk], filt[i:i + chunk], radius)
                          for i in range(0, G, chunk)]).reshape(x.shape)
    return _lga_groups_reference(groups, filt, radius).reshape(x.shape)


def _lga_groups_reference(groups, filt, radius):
    G, S, H, W = groups.shape
    ws = 2 * radius + 1
    raw = F.unfold(groups, ws, padding=radius).view(G, S, ws * ws, H, W)
    valid = F.unfold(torch.ones(1, 1, H, W), ws, padding=radius).view(1, 1, ws * ws, H, W) > 0
    centre = groups.unsqueeze(2)
    out = torch.zeros_like(groups)
    for d in (-1, 0, 1):
        shifted = torch.roll(raw, -d, dims=1)
        slice_ok = torch.zeros(1, S, 1, 1, 1, dtype=torch.bool)
        lo, hi = max(0, -d), min(S, S - d)
        slice_ok[:, lo:hi] = True
        value = torch.where(valid & slice_ok, shifted, centre)
        weight = filt[:, (d + 1) * ws * ws:(d + 2) * ws * ws].unsqueeze(1)
        out = out + (value * weight).sum(2)
    return out


def sga_bytes(shape):
    """input and mask read, output, mask and temp_out written, five weight
    planes of each guidance tensor read."""
    n, c, d, h, w = shape
    return 4 * (n * c * d * h * w * 5 + 4 * n * c * 5 * h * w)


def lga_bytes(x, f):
    """input, filters and output read, output written."""
    return 4 * (3 * x.numel() + f.numel())


def run(quick=False, ops=("sga", "lga"), reference=True, sga_shapes=None):
    """Rows of the table; ``reference=False`` leaves the slow plain-PyTorch
    rows out (their columns read "-"), ``sga_shapes`` replaces the SGA cases."""
    torch.manual_seed(0)
    all_threads, bandwidth = thread_bandwidths(quick)
    rows = []
    sga_cases = sga_shapes or (QUICK_SGA if quick else SGA_CASES)
    for shape in sga_cases if "sga" in ops else ():
        x, g = sga_inputs(shape)
        temp, out, mask = torch.empty(shape), torch.empty(shape), torch.zeros(shape)
        call = lambda: Lumora_cpu.sga_nocuda_forward(x, *g, temp, out, mask)  # noqa: E731
        g5 = [gd[:, :, :5] for gd in g]
        stream = stream_pass([x, *g5], [mask], [out, temp])
        for threads in bandwidth:
            torch.set_num_threads(threads)
            t_op, t_stream = interleaved_best([call, stream])
            mem_op = peak_extra_bytes(call)
            t_ref = mem_ref = None
            if reference:
                mask.zero_()
                call()
                t_ref = best_time(lambda: sga_reference(x, g), repeat=1, warmup=0)
                mem_ref = peak_extra_bytes(lambda: sga_reference(x, g))
                ref_out = sga_reference(x, g)
                assert torch.equal(ref_out[0], out) and torch.equal(ref_out[1], mask)
            roof = sga_bytes(shape) / t_op / bandwidth[threads]
            rows.append(row("SGA forward", shape, threads, x.numel(), t_op, t_ref, mem_op, mem_ref,
                            roof, bandwidth[threads], t_stream))
    for form, shape, radius in (QUICK_LGA if quick else LGA_CASES) if "lga" in ops else ():
        x, f, k = lga_inputs(form, shape, radius)
        out = torch.zeros(shape)
        fn = Lumora_cpu.lga_nocuda_forward if form == "2d" else Lumora_cpu.lga3d_nocuda_forward
        # Timed without clearing `output` (the operator adds into it).
        call = lambda: fn(x, f, out, radius)  # noqa: E731
        stream = stream_pass([x, f], [out], [])
        for threads in bandwidth:
            torch.set_num_threads(threads)
            t_op, t_stream = interleaved_best([call, stream])
            mem_op = peak_extra_bytes(call)
            t_ref = mem_ref = None
            if reference:
                t_ref = best_time(lambda: lga_reference(x, f, radius, form), repeat=1, warmup=0)
                mem_ref = peak_extra_bytes(lambda: lga_reference(x, f, radius, form))
                out.zero_()
                call()
                torch.testing.assert_close(lga_reference(x, f, radius, form), out)
            roof = lga_bytes(x, f) / t_op / bandwidth[threads]
            r = row(f"LGA {form} r={radius}", shape, threads, x.numel(), t_op, t_ref, mem_op,
                    mem_ref, roof, bandwidth[threads], t_stream)
            r["of peak"] = f"{x.numel() * k / t_op / madd_peak(threads):.2f}"
            rows.append(r)
    torch.set_num_threads(all_threads)
    return rows


def row(op, shape, threads, elements, t_op, t_ref, mem_op, mem_ref, roof, bandwidth, t_stream):
    r = {**cpu_row(op, shape, threads, elements, t_op, t_ref or 0.0, mem_op, mem_ref or 0,
                   roof, bandwidth),
         "stream ms": f"{t_stream * 1e3:.1f}", "of stream": f"{t_stream / t_op:.2f}"}
    if t_ref is None:
        r.update({"reference ms": "-", "speed-up": "-", "reference extra MB": "-"})
    return r


def spread_lines(rows):
    """Per SGA thread count: the shapes with the most and the fewest elements
    per second, and the ratio of the two (the spread of the SGA rows)."""
    lines = []
    sga = [r for r in rows if r["operator"] == "SGA forward"]
    for threads in sorted({r["threads"] for r in sga}):
        at = [r for r in sga if r["threads"] == threads]
        if len(at) < 2:
            continue
        best = max(at, key=lambda r: float(r["Melem/s"]))
        slow = min(at, key=lambda r: float(r["Melem/s"]))
        lines.append(f"SGA forward, {threads} thread{'s' * (threads != 1)}: most Melem/s "
                     f"{best['shape']} ({best['Melem/s']}), fewest {slow['shape']} "
                     f"({slow['Melem/s']}), spread "
                     f"{float(best['Melem/s']) / float(slow['Melem/s']):.2f}")
    return lines


def parse_shape(text):
    """'1x1x96x370x427' as a shape of five positive sizes."""
    try:
        shape = tuple(int(v) for v in text.lower().split("x"))
    except ValueError:
        shape = ()
    if len(shape) != 5 or min(shape) < 1:
        raise argparse.ArgumentTypeError(
            f"expected five positive sizes like 1x1x96x370x427, got {text!r}")
    return shape


COLUMNS = cpu_columns(["stream ms", "of stream"], ["of peak"])

if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="small shapes, a few seconds")
    ap.add_argument("--ops", choices=["sga", "lga"], action="append",
                    help="only these operators (repeatable; default both)")
    ap.add_argument("--no-reference", action="store_true",
                    help="leave out the plain-PyTorch reference rows (they take minutes)")
    ap.add_argument("--sga-shapes", nargs="+", type=parse_shape, metavar="NxCxDxHxW",
                    help="SGA cases to time instead of the usual ones, e.g. 1x1x96x370x432")
    args = ap.parse_args()
    table = run(args.quick, tuple(args.ops or ("sga", "lga")), not args.no_reference,
                args.sga_shapes)
    print_table(table, COLUMNS)
    for text in spread_lines(table):
        print(text)
    sys.exit(0)
