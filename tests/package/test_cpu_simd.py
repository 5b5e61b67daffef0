"""The host backward's AVX2 form and its baseline form (LUMORA_SIMD=baseline)
give the same bits, on shapes with partial vectors of scan lines and depth 1."""
import json
import os
import subprocess
import sys

import pytest
import torch

# Column blocks hold 16 scan lines and row blocks 8: widths and heights below,
# between and past those, depth 1, scan lines longer than a segment of the
# backward (the last shape), LGA rows narrower than a vector, and LGA slices
# enough for the backward's blocks of eight.
SGA_SHAPES = [(1, 1, 3, 5, 7), (1, 2, 1, 9, 17), (2, 1, 4, 17, 33), (1, 1, 2, 1, 1),
              (1, 1, 5, 8, 16), (1, 1, 48, 50, 90)]
LGA_CASES = [("2d", (1, 2, 5, 7), 1), ("2d", (1, 1, 9, 21), 2), ("3d", (1, 2, 1, 6, 19), 1),
             ("2d", (1, 11, 4, 37), 1)]

SCRIPT = r"""
import hashlib, json, sys
import torch
import lumora_ops
from helpers import lga_case, sga_case

def digest(tensors):
    h = hashlib.sha256()
    for t in tensors:
        h.update(t.detach().contiguous().view(torch.uint8).numpy().tobytes())
    return h.hexdigest()

def grads(fn, leaves, go):
    leaves = [t.clone().requires_grad_() for t in leaves]
    out = fn(*leaves)
    return [out] + list(torch.autograd.grad(out, leaves, go))

sga_shapes, lga_cases = json.loads(sys.argv[1])
result = []
for n in (1, 4):
    torch.set_num_threads(n)
    for shape in sga_shapes:
        x, g = sga_case(tuple(shape), seed=41)
        result.append(digest(grads(lumora_ops.sga, [x, *g], torch.randn(shape))))
    for form, shape, radius in lga_cases:
        x, f = lga_case(form, tuple(shape), radius, seed=42)
        op = lumora_ops.lga if form == "2d" else lumora_ops.lga3d
        result.append(digest(grads(lambda a, b: op(a, b, radius), [x, f], torch.randn(shape))))
print(json.dumps(result))
"""


def run_with(simd):
    env = dict(os.environ)
    env.pop("LUMORA_SIMD", None)
    if simd is not None:
        env["LUMORA_SIMD"] = simd
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = os.pathsep.join([tests, env.get("PYTHONPATH", "")])
    torch.manual_seed(0)
    proc = subprocess.run([sys.executable, "-c", "import torch; torch.manual_seed(0)\n" + SCRIPT,
                           json.dumps([SGA_SHAPES, LGA_CASES])],
                          env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_avx2_and_baseline_backward_give_the_same_bits():
    if not torch.backends.cpu.get_cpu_capability().startswith("AVX"):
        pytest.skip("the processor has no AVX2: only the baseline form runs")
    assert run_with(None) == run_with("baseline")
