"""The GPU memory-transaction model on the real kernels (instrumented build:
LUMORA_EMULATED_DIR=build/emulated-model, as `make test` runs it).

The hand counts enumerate, from the kernels' indexing, the addresses every lane
touches at each step of its program and count the distinct 32-byte sectors of
each warp's step; the model must find the same requests and sectors.
"""
import collections
import json
import os
import subprocess
import sys

import pytest
import torch

from lumora_ops.testing.gpu_model import model_library, record

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KERNELS = {
    "Max", "get_temp_grad", "MaxDepth", "lga_filtering_forward", "lga_filter_backward",
    "lga_data_backward",
    *(f"sga_{d}_{k}" for d in ("down", "up", "right", "left")
      for k in ("forward", "data_backward", "weight_backward")),
    *(f"{k}<float>" for k in (
        "BatchNorm_Forward_kernel", "BatchNorm_Forward_Inp_kernel", "BatchNorm_Backward_kernel",
        "BatchNorm_Backward_Inp_kernel", "Expectation_Forward_kernel",
        "Expectation_Backward_kernel", "Expectation_Backward_Inp_kernel")),
}


def recorder(module):
    lib = model_library(module)
    if lib is None:
        pytest.skip("needs the instrumented build: LUMORA_EMULATED_DIR=build/emulated-model")
    return lib


def totals(launch):
    t = collections.Counter()
    for _pc, write, requests, sectors, _accesses, _bytes in launch["sites"]:
        kind = "store" if write else "load"
        t[kind + "_requests"] += requests
        t[kind + "_sectors"] += sectors
    t["unique"] = launch["unique_sectors"]
    return dict(t)


def hand_count(lanes):
    """`lanes`: {lane index: [(site, store?, byte address), ...] in program order}
    -> the totals a warp-wide request model gives."""
    requests = collections.defaultdict(set)
    for lane, accesses in lanes.items():
        executions = collections.Counter()
        for site, store, address in accesses:
            k = executions[site]
            executions[site] += 1
            requests[(lane // 32, site, store, k)].add(address // 32)
    t = collections.Counter()
    unique = set()
    for (_warp, _site, store, _k), sectors in requests.items():
        kind = "store" if store else "load"
        t[kind + "_requests"] += 1
        t[kind + "_sectors"] += len(sectors)
        unique |= sectors
    t["unique"] = len(unique)
    return dict(t)


def sga_tensors(shape, seed=0):
    n, c, d, h, w = shape
    gen = torch.Generator().manual_seed(seed)
    x = torch.rand(shape, generator=gen)
    g = [torch.rand(n, c, 5, h, w, generator=gen) for _ in range(4)]
    return x, g, torch.zeros_like(x), torch.zeros_like(x), torch.zeros_like(x)


def sga_forward_lanes(direction, shape, filters, top, reloads):
    """Accesses of sga_<direction>_forward, from the scan-line geometry: per
    pixel the five weights, per depth x, the three values the recurrence
    multiplies besides it (the predecessor's, or x itself at the first pixel
    and the depth ends) and the store. With `reloads` False a lane loads an
    address only once per step (the reloads of x a compiler may drop)."""
    n, c, depth, h, w = shape
    step = h * w
    lines = n * c * (w if direction < 2 else h)
    f0, t0 = filters.data_ptr(), top.data_ptr()
    lanes = {}
    for index in range(lines):
        if direction < 2:
            plane, col = divmod(index, w)
            base, fbase = plane * depth * step + col, plane * 5 * step + col
            length, stride = h, w
        else:
            plane, row = divmod(index, h)
            base, fbase = plane * depth * step + row * w, plane * 5 * step + row * w
            length, stride = w, 1
        acc = []
        for i in range(length):
            offset = i * stride
            acc += [(f"w{k}", False, f0 + 4 * (fbase + offset + k * step)) for k in range(5)]
            for d in range(depth):
                loc = base + offset + d * step
                prev = loc - stride
                first = i == 0
                step_loads = [("x", loc),
                              ("a", loc if first else prev),
                              ("b", loc if first or d == 0 else prev - step),
                              ("c", loc if first or d + 1 == depth else prev + step)]
                seen = set()
                for site, element in step_loads:
                    if reloads or element not in seen:
                        acc.append((site, False, t0 + 4 * element))
                    seen.add(element)
                acc.append(("out", True, t0 + 4 * loc))
        lanes[index] = acc
    return lanes


SHAPE = (2, 2, 3, 4, 5)


def launch_of(session, kernel):
    return next(launch for launch in session["launches"] if launch["kernel"] == kernel)


@pytest.mark.parametrize("kernel, direction, guidance", [
    ("sga_down_forward", 0, 0),    # lanes on consecutive columns
    ("sga_right_forward", 2, 2),   # lanes on rows 5 floats apart
])
def test_sga_forward_matches_the_hand_count(lumora, kernel, direction, guidance):
    lib = recorder(lumora)
    x, g, temp, out, mask = sga_tensors(SHAPE)
    s = record(lib, lambda: lumora.sga_cuda_forward(x, *g, temp, out, mask))
    launch = launch_of(s, kernel)
    got = totals(launch)
    fewest = hand_count(sga_forward_lanes(direction, SHAPE, g[guidance], temp, reloads=False))
    most = hand_count(sga_forward_lanes(direction, SHAPE, g[guidance], temp, reloads=True))
    # The sectors touched and the stores are exact; the loads lie between one
    # load per distinct address of a step and one per operand of the source.
    assert (got["unique"], got["store_requests"], got["store_sectors"]) == \
        (most["unique"], most["store_requests"], most["store_sectors"])
    for key in ("load_requests", "load_sectors"):
        assert fewest[key] <= got[key] <= most[key], key
    # By hand. Down: 20 lanes (4 planes x 5 columns) in one warp, 4 rows of 3
    # depths: 4 x 5 weight loads, 12 x, 3 x (3 a + 2 b + 2 c) after the first
    # row, 12 stores. Right: 16 lanes (rows), 5 pixels: 25 + 15 + 4 x 7 loads,
    # 15 stores. Unique: the guidance plane pattern and the whole temp_out.
    assert (fewest["load_requests"], most["store_requests"]) == \
        ((20 + 12 + 21, 12) if direction == 0 else (25 + 15 + 28, 15))
    assert most["load_requests"] == (20 + 48 if direction == 0 else 25 + 60)


def test_copies_and_fills_count_as_coalesced_transfers(lumora):
    lib = recorder(lumora)
    x, g, temp, out, mask = sga_tensors(SHAPE)
    s = record(lib, lambda: lumora.sga_cuda_forward(x, *g, temp, out, mask))
    copies = [launch for launch in s["launches"] if launch["kernel"] == "cudaMemcpy"]
    assert len(copies) == 5  # input -> temp_out, then temp_out -> output, input -> temp_out x 3
    # 240 floats = 960 bytes, 64-byte aligned: 8 requests of 128 bytes, 30 sectors each way.
    assert copies[0]["sites"] == [[0, 0, 8, 30, 8, 960, ], [1, 1, 8, 30, 8, 960]]
    assert copies[0]["unique_sectors"] == 60
    gi = torch.zeros(SHAPE)
    f = torch.rand(2, 2, 27, 4, 5)
    s = record(lib, lambda: lumora.lga3d_cuda_backward(x, f, x, gi, torch.zeros_like(f), 1))
    fills = [launch for launch in s["launches"] if launch["kernel"] == "cudaMemset"]
    assert [launch["sites"] for launch in fills] == [[[1, 1, 8, 30, 8, 960]]]


@pytest.mark.parametrize("values", ["random", "rising", "falling"])
def test_max_depth_gather_matches_the_hand_count(lumora, values):
    """MaxDepth re-reads the value at each lane's best depth so far: a gather
    whose addresses follow the data. The first MaxDepth of the backward reads
    temp_out as passed in (later ones read recomputed directions)."""
    lib = recorder(lumora)
    n, c, depth, h, w = SHAPE
    step = h * w
    x, g, _, _, _ = sga_tensors(SHAPE)
    if values == "random":
        temp = torch.rand(SHAPE, generator=torch.Generator().manual_seed(5))
    else:  # best moves to every new depth / stays at depth 0
        ramp = torch.arange(depth, dtype=torch.float32).view(1, 1, depth, 1, 1)
        temp = (ramp if values == "rising" else -ramp).expand(SHAPE).contiguous()
    mask, max_idx = torch.full(SHAPE, 3.0), torch.zeros(n, c, h, w)
    go = torch.rand(SHAPE)
    grads = [torch.zeros_like(t) for t in g]
    before = temp.flatten().tolist()
    s = record(lib, lambda: lumora.sga_cuda_backward(
        x, *g, temp, mask, max_idx, go, torch.zeros_like(x), torch.zeros_like(x), *grads))
    launch = launch_of(s, "MaxDepth")
    t0, i0 = temp.data_ptr(), max_idx.data_ptr()
    lanes = {}
    for index in range(n * c * h * w):
        pix = index % step
        base = (index - pix) * depth + pix
        best, acc = 0, []
        for d in range(1, depth):
            acc += [("best", False, t0 + 4 * (base + best * step)),
                    ("d", False, t0 + 4 * (base + d * step))]
            if before[base + best * step] < before[base + d * step]:
                best = d
        acc.append(("idx", True, i0 + 4 * index))
        lanes[index] = acc
    want = hand_count(lanes)
    assert totals(launch) == want
    # 80 pixels: warps of 32, 32 and 16 lanes, 2 x 2 loads and a store each.
    assert (want["load_requests"], want["store_requests"]) == (12, 3)
    if values == "falling":  # every best load is the depth-0 row: 5 + 5 + 2 sectors each
        assert want["load_sectors"] == 2 * 12 + 26


def test_lga_filter_backward_matches_the_hand_count(lumora):
    lib = recorder(lumora)
    gen = torch.Generator().manual_seed(3)
    n, m, channel, h, w = SHAPE  # 3-D form: the window's slice axis has extent 3
    radius, wsize = 1, 3
    x = torch.rand(SHAPE, generator=gen)
    f = torch.rand(n, m, 3 * wsize * wsize, h, w, generator=gen)
    go, gi, gf = torch.rand(SHAPE, generator=gen), torch.zeros(SHAPE), torch.zeros_like(f)
    s = record(lib, lambda: lumora.lga3d_cuda_backward(x, f, go, gi, gf, radius))
    launch = launch_of(s, "lga_filter_backward")
    step = h * w
    b0, t0, f0 = x.data_ptr(), go.data_ptr(), gf.data_ptr()
    lanes = {}
    for index in range(f.numel()):
        pixel, k, group = index % step, (index // step) % 27, index // (27 * step)
        d, r, c = k // 9 - 1, (k // 3) % 3 - 1, k % 3 - 1
        row, col = pixel // w, index % w
        plane_in = 0 <= row + r < h and 0 <= col + c < w
        base = group * channel * step + pixel
        acc = [("sum", False, f0 + 4 * index)]
        for i in range(channel):
            location = base + i * step
            inside = plane_in and 0 <= i + d < channel
            shift = d * step + r * w + c if inside else 0
            acc += [("v", False, b0 + 4 * (location + shift)), ("g", False, t0 + 4 * location)]
        acc.append(("out", True, f0 + 4 * index))
        lanes[index] = acc
    want = hand_count(lanes)
    assert totals(launch) == want
    # 2160 work items = 67 full warps and one of 16 lanes; 1 + 2 * 3 loads and
    # 1 store per lane, one request each per warp.
    assert want["load_requests"] == 68 * 7 and want["store_requests"] == 68


def test_counts_do_not_depend_on_the_lane_order(lumora, pelnorm_gpu, monkeypatch):
    """Runs with barriers and shuffles (the batch-norm reduction) and without."""
    libs = recorder(lumora), recorder(pelnorm_gpu)
    x, g, temp, out, mask = sga_tensors((1, 1, 3, 6, 40))
    gen = torch.Generator().manual_seed(4)
    v = torch.randn(3, 2, 100, generator=gen)
    ones, zeros = torch.ones(2), torch.zeros(2)
    sessions = collections.defaultdict(list)
    for order in ("forward", "reversed", "random:1", "random:2"):
        monkeypatch.setenv("LUMORA_EMU_LANE_ORDER", order)
        sessions["sga"].append(record(libs[0], lambda: lumora.sga_cuda_forward(
            x, *g, temp, out, mask)))
        sessions["bn"].append(record(libs[1], lambda: pelnorm_gpu.batchnorm_backward(
            v, v, zeros, ones, ones, zeros, 1e-5)))
    for runs in sessions.values():
        assert all(r == runs[0] for r in runs[1:])


def test_counts_scale_with_the_number_of_planes(lumora):
    """The report's scaling rule: planes are disjoint and fill whole warps, so
    twice the planes (the same data twice, for the data-dependent stores of
    Max) give exactly twice every count."""
    lib = recorder(lumora)
    x, g, temp, out, mask = sga_tensors((1, 1, 2, 32, 64))
    twice = [torch.cat([t, t]) for t in (x, *g, temp, out, mask)]
    one = record(lib, lambda: lumora.sga_cuda_forward(x, *g, temp, out, mask))
    two = record(lib, lambda: lumora.sga_cuda_forward(*twice))
    assert len(one["launches"]) == len(two["launches"]) == 7 + 5  # kernels and copies
    for a, b in zip(one["launches"], two["launches"]):
        assert {k: 2 * v for k, v in totals(a).items()} == totals(b), a["kernel"]
    assert 2 * one["unique_sectors"] == two["unique_sectors"]


def test_report_on_tiny_shapes_names_every_kernel(lumora, tmp_path):
    recorder(lumora)
    out, raw = tmp_path / "model.md", tmp_path / "model.json"
    subprocess.run([sys.executable, os.path.join(ROOT, "benchmarks", "gpu_model.py"), "--tiny",
                    "--modules", os.path.dirname(lumora.__file__), "--out", str(out),
                    "--json", str(raw)], check=True, timeout=120, capture_output=True)
    results = json.loads(raw.read_text())
    seen = {launch["symbol"] for r in results for launch in r["session"]["launches"]}
    assert seen == KERNELS | {"cudaMemcpy", "cudaMemset"}
    text = out.read_text()
    for name in KERNELS:
        assert f"| `{name}` |" in text
    # Every site resolves to a file:line of the kernel sources.
    sites = [site[-1] for r in results for launch in r["session"]["launches"]
             for site in launch["sites"] if launch["entry"]]
    assert all(s.startswith("src/") and s.rsplit(":", 1)[1].isdigit() for s in sites), sites
