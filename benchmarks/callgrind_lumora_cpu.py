"""Instructions per element of the CPU SGA and LGA forwards, counted by callgrind.

    python benchmarks/callgrind_lumora_cpu.py [--module-dir DIR] [--quick]

Runs every case once on one thread in one process under
`valgrind --tool=callgrind`, counting only inside the operators' C routines
(`sga_nokernel_forward`, `lga_filtering_forward`), and prints the instructions
executed per element. Instruction counts do not depend on the machine's load,
so they compare builds where timings wander. `--module-dir` names a folder that
holds another build of Lumora_cpu (for example one built from an earlier
commit) to measure instead of the installed one.
"""
import argparse
import glob
import os
import subprocess
import sys
import tempfile

from common import print_table

SGA_CASES = [(1, 2, 48, 96, 192), (1, 2, 48, 95, 192), (1, 1, 96, 370, 427)]
LGA_CASES = [("2d", (1, 8, 128, 256), 1), ("2d", (1, 8, 128, 256), 2),
             ("2d", (1, 8, 128, 264), 2), ("3d", (1, 2, 48, 96, 192), 1)]
QUICK_SGA = [(1, 1, 8, 16, 32)]
QUICK_LGA = [("2d", (1, 2, 16, 32), 1)]

DRIVER = r"""
import torch
import Lumora_cpu as L
torch.set_num_threads(1)
torch.manual_seed(0)
for shape in {sga!r}:
    n, c, d, h, w = shape
    x = torch.rand(shape)
    g = [torch.softmax(torch.randn(n, c, 5, h, w), 2) for _ in range(4)]
    L.sga_nocuda_forward(x, *g, torch.empty(shape), torch.empty(shape), torch.zeros(shape))
for form, shape, radius in {lga!r}:
    k = 3 * (2 * radius + 1) ** 2
    fshape = (shape[0], k, *shape[2:]) if form == "2d" else (*shape[:2], k, *shape[3:])
    fn = L.lga_nocuda_forward if form == "2d" else L.lga3d_nocuda_forward
    fn(torch.rand(shape), torch.rand(fshape), torch.zeros(shape), radius)
"""


def _totals(path):
    with open(path) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    return 0


def run(module_dir="", quick=False):
    sga = QUICK_SGA if quick else SGA_CASES
    lga = QUICK_LGA if quick else LGA_CASES
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        cmd = ["valgrind", "--tool=callgrind", "--collect-atstart=no",
               "--toggle-collect=sga_nokernel_forward", "--toggle-collect=lga_filtering_forward",
               "--dump-after=sga_nokernel_forward", "--dump-after=lga_filtering_forward",
               f"--callgrind-out-file={out}", sys.executable, "-c",
               DRIVER.format(sga=sga, lga=lga)]
        print(f"running {len(sga) + len(lga)} cases under callgrind (about a minute)...",
              flush=True)
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=dict(os.environ, OMP_NUM_THREADS="1",
                                **({"PYTHONPATH": module_dir} if module_dir else {})))
        dumps = sorted((p for p in glob.glob(out + ".*") if p.rsplit(".", 1)[1].isdigit()),
                       key=lambda p: int(p.rsplit(".", 1)[1]))
        counts = [_totals(p) for p in dumps]
    cases = [("SGA forward", s) for s in sga] + [(f"LGA {f} r={r}", s) for f, s, r in lga]
    if len(counts) != len(cases):
        raise SystemExit(f"expected {len(cases)} callgrind dumps, got {len(counts)}")
    rows = []
    for (op, shape), ir in zip(cases, counts):
        elements = 1
        for v in shape:
            elements *= v
        rows.append({"operator": op, "shape": "x".join(map(str, shape)),
                     "instructions": f"{ir:,}", "per element": f"{ir / elements:.1f}"})
    return rows


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--module-dir", default="", help="folder with another Lumora_cpu build")
    ap.add_argument("--quick", action="store_true", help="one small case per operator")
    args = ap.parse_args()
    print_table(run(os.path.abspath(args.module_dir) if args.module_dir else "", args.quick),
                ["operator", "shape", "instructions", "per element"])
