"""lumora_ops.lga / lga3d (forward without grad, backward) and lumora_ops.sga
(forward without grad) of two builds of the package, timed in pairs.

    python benchmarks/ab_functional_cpu.py --base-dir DIR [--threads 15 1]
                                           [--pairs 20] [--cases lga-r2 ...]

DIR holds the other build's package: a folder with its lumora_ops/ (and the
_C library inside it), for example a copy of
build/__editable__.lumora_ops-*/ of a checkout of an earlier commit after its
`make build`; the new one is the installed package. Two builds of the operator
library cannot live in one process, so each runs in a worker process of its
own; the pairs call the two back to back, the order alternating, so that both
see the same machine load. The table gives each build's best and median time
and the median and quartiles of the per-pair ratio new / base, which wander
far less than the times on a shared machine.
"""
import argparse
import json
import os
import subprocess
import sys

from common import paired_summary, print_table

# name: (operator, form, shape, radius); the LGA shapes of
# bench_functional_cpu.py and its SGA shapes.
CASES = {
    "lga-r1": ("lga", "2d", (8, 48, 64, 128), 1),
    "lga-r2": ("lga", "2d", (2, 48, 128, 256), 2),
    "lga3d-r1": ("lga", "3d", (1, 16, 48, 96, 192), 1),
    "lga3d-r2": ("lga", "3d", (4, 16, 24, 64, 128), 2),
    "sga-stereo": ("sga", None, (1, 1, 96, 370, 427), None),
    "sga-net": ("sga", None, (2, 16, 48, 96, 192), None),
    "sga-small": ("sga", None, (4, 16, 24, 64, 128), None),
}

WORKER = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1]) if sys.argv[1] else None
sys.path.insert(0, sys.argv[2])
import torch
import lumora_ops
from bench_lumora_cpu import lga_inputs, sga_inputs
calls = {}
for line in sys.stdin:
    cmd = json.loads(line)
    if cmd[0] == "setup":
        _, key, op, form, shape, radius = cmd
        torch.manual_seed(0)
        shape = tuple(shape)
        if op == "sga":
            x, g = sga_inputs(shape)
            def fwd(x=x, g=g):
                with torch.no_grad():
                    lumora_ops.sga(x, *g)
            calls[key + ":fwd"] = fwd
        else:
            x, f, _ = lga_inputs(form, shape, radius)
            go = torch.randn(shape)
            fn = lumora_ops.lga if form == "2d" else lumora_ops.lga3d
            bop = (torch.ops.lumora_ops.lga_backward if form == "2d"
                   else torch.ops.lumora_ops.lga3d_backward)
            def fwd(x=x, f=f, fn=fn, radius=radius):
                with torch.no_grad():
                    fn(x, f, radius)
            calls[key + ":fwd"] = fwd
            calls[key + ":bwd"] = lambda go=go, x=x, f=f, bop=bop, radius=radius: bop(go, x, f, radius)
        print(json.dumps(sorted(k for k in calls if k.startswith(key + ":"))), flush=True)
    elif cmd[0] == "threads":
        torch.set_num_threads(cmd[1])
        print("[]", flush=True)
    else:
        fn = calls[cmd[1]]
        t0 = time.perf_counter()
        fn()
        print(json.dumps(time.perf_counter() - t0), flush=True)
"""


class Worker:
    def __init__(self, path):
        here = os.path.dirname(os.path.abspath(__file__))
        env = dict(os.environ)
        self.proc = subprocess.Popen([sys.executable, "-c", WORKER, path or "", here],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=env)

    def ask(self, *cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit("a worker process ended")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def compare(base, new, call, pairs):
    for w in (base, new):
        w.ask("call", call)
    tb, tn = [], []
    for k in range(pairs):
        order = [(new, tn), (base, tb)] if k % 2 == 0 else [(base, tb), (new, tn)]
        for w, times in order:
            times.append(w.ask("call", call))
    return paired_summary(tb, tn)


COLUMNS = ["call", "threads", "base best ms", "base median ms", "new best ms",
           "new median ms", "new / base", "quartiles"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--base-dir", required=True, help="folder holding the other build's lumora_ops/")
    ap.add_argument("--new-dir", help="folder holding the new build's lumora_ops/ "
                                      "(default: the installed package)")
    ap.add_argument("--threads", type=int, nargs="+", default=[15, 1])
    ap.add_argument("--pairs", type=int, default=20)
    ap.add_argument("--cases", nargs="+", choices=sorted(CASES), default=sorted(CASES))
    ap.add_argument("--calls", nargs="+", choices=["fwd", "bwd"], default=["fwd", "bwd"])
    args = ap.parse_args()
    base, new = Worker(args.base_dir), Worker(args.new_dir)
    rows = []
    try:
        for key in args.cases:
            op, form, shape, radius = CASES[key]
            calls = base.ask("setup", key, op, form, shape, radius)
            new.ask("setup", key, op, form, shape, radius)
            for threads in args.threads:
                base.ask("threads", threads)
                new.ask("threads", threads)
                for call in calls:
                    if call.split(":")[1] not in args.calls:
                        continue
                    row = {"call": call, "threads": threads}
                    row.update(compare(base, new, call, args.pairs))
                    rows.append(row)
                    print(f"{call} on {threads} threads: new / base {row['new / base']}",
                          flush=True)
    finally:
        base.close()
        new.close()
    print_table(rows, COLUMNS)


if __name__ == "__main__":
    main()
