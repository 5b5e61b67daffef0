"""The CPU SGA forward of two builds of Lumora_cpu, timed in pairs in one process.

    python benchmarks/ab_lumora_cpu.py --base-dir DIR [--new-dir DIR2] [--threads 15 8 4 1]
                                       [--pairs 30] [--shapes 1x1x96x370x427 ...]
                                       [--flush-mb 256]

DIR holds the other build's Lumora_cpu*.so, for example
build/lib.linux-x86_64-cpython-311 of a checkout of an earlier commit after its
`make build`; the new one is the installed module, or the one in DIR2. Build
both the same way: the compiler's flags alone can move times by a few per
cent. Each pair calls both
builds back to back, the order alternating, so that both see the same load;
the table gives each build's best and median time and the median and
quartiles of the per-pair ratio new / base, which wander far less than the
times on a shared machine. Back to back, a call finds some of the tensors the
call before left in the caches; with --flush-mb each call comes after a pass
that reads and writes that many MB, as in bench_lumora_cpu.py, where the
stream pass runs between the calls.
"""
import argparse
import glob
import importlib.util
import os
import time

import torch

from bench_lumora_cpu import SGA_CASES, parse_shape, sga_inputs
from common import paired_summary, print_table

COLUMNS = ["shape", "threads", "base best ms", "base median ms", "new best ms",
           "new median ms", "new / base", "quartiles"]


def load_build(directory, name):
    """Lumora_cpu from the .so in `directory`, under a private module name."""
    paths = glob.glob(os.path.join(directory, "Lumora_cpu*.so"))
    if not paths:
        raise SystemExit(f"no Lumora_cpu*.so in {directory}")
    spec = importlib.util.spec_from_file_location(name, paths[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def compare(base, new, shape, pairs, flush_mb=0):
    x, g = sga_inputs(shape)
    temp, out, mask = torch.empty(shape), torch.empty(shape), torch.zeros(shape)
    flush = torch.ones(flush_mb * (1 << 18)) if flush_mb > 0 else None

    def timed(module):
        if flush is not None:
            flush.mul_(1.0)
        t0 = time.perf_counter()
        module.sga_nocuda_forward(x, *g, temp, out, mask)
        return time.perf_counter() - t0

    timed(base), timed(new)
    tb, tn = [], []
    for k in range(pairs):
        if k % 2:
            tb.append(timed(base))
            tn.append(timed(new))
        else:
            tn.append(timed(new))
            tb.append(timed(base))
    return paired_summary(tb, tn)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--base-dir", required=True, help="folder with the other build's .so")
    ap.add_argument("--new-dir", help="folder with the new build's .so (default: the installed one)")
    ap.add_argument("--threads", type=int, nargs="+", default=[15, 8, 4, 1])
    ap.add_argument("--pairs", type=int, default=30)
    ap.add_argument("--shapes", nargs="+", type=parse_shape, default=SGA_CASES,
                    metavar="NxCxDxHxW")
    ap.add_argument("--flush-mb", type=int, default=0,
                    help="read and write this many MB before each call (default 0: none)")
    args = ap.parse_args()
    base = load_build(args.base_dir, "base_build.Lumora_cpu")
    if args.new_dir:
        new = load_build(args.new_dir, "new_build.Lumora_cpu")
    else:
        import Lumora_cpu as new
    torch.manual_seed(0)
    rows = []
    for threads in args.threads:
        torch.set_num_threads(threads)
        for shape in args.shapes:
            spec = "x".join(map(str, shape))
            row = {"shape": spec, "threads": threads}
            row.update(compare(base, new, shape, args.pairs, args.flush_mb))
            rows.append(row)
            print(f"{spec} on {threads} threads: new / base {row['new / base']}", flush=True)
    print_table(rows, COLUMNS)


if __name__ == "__main__":
    main()
