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
# The kernels that the calls of the report's tiny run launch.
KERNELS = {
    "sga_columns_forward", "sga_rows_forward", "sga_columns_recompute", "sga_rows_recompute",
    "sga_columns_data_backward", "sga_rows_data_backward", "sga_weight_backward", "MaxDepth",
    "lga_forward_slices<1>", "lga_filter_backward_pixels<1>", "lga_data_backward_slices<1>",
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


def recompute_column_lanes(shape, x, filters, top, idx):
    """Accesses of sga_columns_recompute for down, from the scan-line geometry:
    per pixel its five weights and, after the first pixel, the predecessor at
    depth 0; per depth x and the predecessor one depth further (each loaded
    once: the window slides), and the store; then the pixel's best depth."""
    n, c, depth, h, w = shape
    step = h * w
    x0, f0, t0, i0 = x.data_ptr(), filters.data_ptr(), top.data_ptr(), idx.data_ptr()
    lanes = {}
    for index in range(n * c * w):
        plane, col = divmod(index, w)
        base, fbase, ibase = plane * depth * step + col, plane * 5 * step + col, plane * step + col
        acc = []
        for row in range(h):
            at, first = base + row * w, row == 0
            acc += [("w", False, f0 + 4 * (fbase + row * w + k * step)) for k in range(5)]
            if not first:
                acc.append(("mid", False, t0 + 4 * (at - w)))
            for d in range(depth):
                acc.append(("x", False, x0 + 4 * (at + d * step)))
                if not first and d + 1 < depth:
                    acc.append(("hi", False, t0 + 4 * (at - w + (d + 1) * step)))
                acc.append(("out", True, t0 + 4 * (at + d * step)))
            acc.append(("idx", True, i0 + 4 * (ibase + row * w)))
        lanes[index] = acc
    return lanes


def recompute_row_lanes(shape, x, filters, top, idx, rows=32, block=32, tile=8):
    """Accesses of sga_rows_recompute for right: blocks of `block` lanes take
    `rows` scan lines and move them through shared memory in tiles of `tile`
    columns; element e of a tile depth (row e // 8, column e % 8) goes to lane
    e % block, which loads its five weights and its x at every depth, and,
    after the walk, stores its best depth and its value at every depth."""
    n, c, depth, h, w = shape
    step = h * w
    x0, f0, t0, i0 = x.data_ptr(), filters.data_ptr(), top.data_ptr(), idx.data_ptr()
    lines = n * c * h
    lanes = collections.defaultdict(list)
    for b in range(0, lines, rows):
        count = min(rows, lines - b)
        for c0 in range(0, w, tile):
            cols = min(tile, w - c0)
            stage, store = collections.defaultdict(list), collections.defaultdict(list)
            for e in range(rows * tile):
                r, j = divmod(e, tile)
                if r >= count or j >= cols:
                    continue
                plane, row = divmod(b + r, h)
                at = plane * depth * step + row * w + c0 + j
                fat = plane * 5 * step + row * w + c0 + j
                lane = b // rows * block + e % block
                stage[lane] += [("w", False, f0 + 4 * (fat + k * step)) for k in range(5)]
                stage[lane] += [("x", False, x0 + 4 * (at + d * step)) for d in range(depth)]
                store[lane].append(("idx", True, i0 + 4 * (plane * step + row * w + c0 + j)))
                store[lane] += [("out", True, t0 + 4 * (at + d * step)) for d in range(depth)]
            for lane in set(stage) | set(store):
                lanes[lane] += stage[lane] + store[lane]
    return dict(lanes)


SHAPE = (2, 2, 3, 4, 5)


def launch_of(session, kernel):
    return next(launch for launch in session["launches"] if launch["kernel"] == kernel)


@pytest.mark.parametrize("kernel, lanes_of, guidance", [
    ("sga_columns_recompute", recompute_column_lanes, 0),  # lanes on consecutive columns
    ("sga_rows_recompute", recompute_row_lanes, 2),        # row tiles through shared memory
])
@pytest.mark.parametrize("shape", [SHAPE, (1, 3, 2, 3, 33)])
def test_sga_recompute_matches_the_hand_count(lumora, kernel, lanes_of, guidance, shape):
    """The first launch of each kernel in the backward: down, and right."""
    lib = recorder(lumora)
    n, c, depth, h, w = shape
    x, g, temp, out, mask = sga_tensors(shape)
    lumora.sga_cuda_forward(x, *g, temp, out, mask)
    max_idx, go = torch.zeros(n, c, h, w), torch.rand(shape)
    grads = [torch.zeros_like(t) for t in g]
    s = record(lib, lambda: lumora.sga_cuda_backward(
        x, *g, temp, mask, max_idx, go, torch.zeros_like(x), torch.zeros_like(x), *grads))
    want = hand_count(lanes_of(shape, x, g[guidance], temp, max_idx))
    assert totals(launch_of(s, kernel)) == want
    if shape == SHAPE and kernel == "sga_rows_recompute":
        # One block of 32 lanes and 16 rows, one tile of 5 columns: 4 steps of
        # 4 rows x 8 columns (5 used), each 5 weight and 3 x loads, and 1 + 3
        # stores.
        assert (want["load_requests"], want["store_requests"]) == (32, 16)


def test_copies_and_fills_count_as_coalesced_transfers(lumora):
    lib = recorder(lumora)
    x, g, temp, out, mask = sga_tensors(SHAPE)
    s = record(lib, lambda: lumora.sga_cuda_forward(x, *g, temp, out, mask))
    assert [launch["kernel"] for launch in s["launches"]] == ["sga_columns_forward",
                                                            "sga_rows_forward"]
    # A depth whose row tile does not fit in shared memory: a thread per row,
    # with temp_out refilled from input by a copy before each row direction.
    x, g, temp, out, mask = sga_tensors((1, 1, 1300, 1, 2))
    s = record(lib, lambda: lumora.sga_cuda_forward(x, *g, temp, out, mask))
    copies = [launch for launch in s["launches"] if launch["kernel"] == "cudaMemcpy"]
    assert len(copies) == 2
    # 2600 floats = 10400 bytes, 64-byte aligned: 82 requests of 128 bytes, 325 sectors each way.
    assert copies[0]["sites"] == [[0, 0, 82, 325, 82, 10400], [1, 1, 82, 325, 82, 10400]]
    assert copies[0]["unique_sectors"] == 650
    gi = torch.zeros(SHAPE)
    x = torch.rand(SHAPE)
    f = torch.rand(2, 2, 27, 4, 5)
    s = record(lib, lambda: lumora.lga3d_cuda_backward(x, f, x, gi, torch.zeros_like(f), 1))
    fills = [launch for launch in s["launches"] if launch["kernel"] == "cudaMemset"]
    assert [launch["sites"] for launch in fills] == [[[1, 1, 8, 30, 8, 960]]]


@pytest.mark.parametrize("values", ["random", "rising", "falling"])
def test_max_depth_loads_each_depth_once_whatever_the_values(lumora, values):
    """MaxDepth keeps the value at the best depth so far in a register: one
    coalesced load per depth, whichever depths win. It runs once, in the left
    phase, on temp_out as passed in."""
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
    s = record(lib, lambda: lumora.sga_cuda_backward(
        x, *g, temp, mask, max_idx, go, torch.zeros_like(x), torch.zeros_like(x), *grads))
    launches = [launch for launch in s["launches"] if launch["kernel"] == "MaxDepth"]
    assert len(launches) == 1
    t0, i0 = temp.data_ptr(), max_idx.data_ptr()
    lanes = {}
    for index in range(n * c * h * w):
        pix = index % step
        base = (index - pix) * depth + pix
        lanes[index] = [("d", False, t0 + 4 * (base + d * step)) for d in range(depth)] + \
            [("idx", True, i0 + 4 * index)]
    want = hand_count(lanes)
    assert totals(launches[0]) == want
    # 80 pixels: warps of 32, 32 and 16 lanes, 3 loads and a store each; a
    # warp's pixels span 2 planes, so a load touches up to 2 x 2 + 1 sectors.
    assert (want["load_requests"], want["store_requests"]) == (9, 3)


def test_lga_filter_backward_matches_the_hand_count(lumora):
    """A thread per pixel carries the 27 sums of its weights over the slices,
    with the window of input values slid from slice to slice: per pixel 27
    loads and stores of the sums, 9 window loads per slice (a position outside
    the plane reads the pixel itself) and one of top_diff."""
    lib = recorder(lumora)
    gen = torch.Generator().manual_seed(3)
    n, m, channel, h, w = SHAPE  # 3-D form: the window's slice axis has extent 3
    radius, wsize = 1, 3
    x = torch.rand(SHAPE, generator=gen)
    f = torch.rand(n, m, 3 * wsize * wsize, h, w, generator=gen)
    go, gi, gf = torch.rand(SHAPE, generator=gen), torch.zeros(SHAPE), torch.zeros_like(f)
    s = record(lib, lambda: lumora.lga3d_cuda_backward(x, f, go, gi, gf, radius))
    launch = launch_of(s, "lga_filter_backward_pixels<1>")
    step = h * w
    b0, t0, f0 = x.data_ptr(), go.data_ptr(), gf.data_ptr()
    lanes = {}
    for item in range(n * m * step):
        group, pixel = divmod(item, step)
        row, col = divmod(pixel, w)
        base, fbase = group * channel * step + pixel, group * 27 * step + pixel

        def plane(i):
            return [("x", False, b0 + 4 * (base + i * step + (
                r * w + c if 0 <= row + r < h and 0 <= col + c < w else 0)))
                for r in (-1, 0, 1) for c in (-1, 0, 1)]
        acc = [("sum", False, f0 + 4 * (fbase + k * step)) for k in range(27)]
        acc += plane(0) + plane(1)
        for i in range(channel):
            acc.append(("g", False, t0 + 4 * (base + i * step)))
            if i + 2 < channel:
                acc += plane(i + 2)
        acc += [("out", True, f0 + 4 * (fbase + k * step)) for k in range(27)]
        lanes[item] = acc
    want = hand_count(lanes)
    assert totals(launch) == want
    # 80 pixels = warps of 32, 32 and 16 lanes; per lane 27 + 27 + 3 loads and
    # 27 stores, one request each per warp.
    assert want["load_requests"] == 3 * 57 and want["store_requests"] == 3 * 27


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
    assert len(one["launches"]) == len(two["launches"]) == 2  # columns, then row tiles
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
    assert seen == KERNELS | {"cudaMemset"}
    text = out.read_text()
    for name in KERNELS:
        assert f"| `{name}` |" in text
    # Every site resolves to a file:line of the kernel sources.
    sites = [site[-1] for r in results for launch in r["session"]["launches"]
             for site in launch["sites"] if launch["entry"]]
    assert all(s.startswith("src/") and s.rsplit(":", 1)[1].isdigit() for s in sites), sites
