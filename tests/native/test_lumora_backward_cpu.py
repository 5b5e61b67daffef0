"""The host backward routines that Lumora_cpu exports (called through ctypes),
and the CPU backward sequence of the package's operator library (lumora_ops._C,
through torch.ops.lumora_ops) against the kernels."""
import ctypes

import numpy as np
import pytest
import torch

import Lumora_cpu
from helpers import (BACKWARD_ORDER, GRADS, GUIDANCE, SGA_ORDER, backward_tensors, bits, forward,
                      sga_tensors, to)
from lumora_ops import _ext

_ext.ops_library()
OPS = torch.ops.lumora_ops

LIB = ctypes.CDLL(Lumora_cpu.__file__)
FP = ctypes.POINTER(ctypes.c_float)
I = ctypes.c_int
DIRECTIONS = ("down", "up", "right", "left")
for _d in DIRECTIONS:
    getattr(LIB, f"sga_{_d}_data_backward").argtypes = [I, FP, FP, FP, I, I, I, I, FP]
    getattr(LIB, f"sga_{_d}_weight_backward").argtypes = [I, FP, FP, FP, FP, I, I, I, I, FP]
    getattr(LIB, f"sga_{_d}_forward").argtypes = [I, FP, I, I, I, I, FP]
LIB.lga_filter_backward.argtypes = [I, FP, FP, I, I, I, I, FP]
LIB.lga_data_backward.argtypes = [I, FP, FP, I, I, I, I, FP]


def p(t):
    """Raw pointer of a CPU float tensor; the caller keeps the tensor alive."""
    assert t.dtype == torch.float32 and t.is_contiguous() and t.device.type == "cpu"
    return ctypes.cast(t.data_ptr(), FP)


def test_worked_examples():
    w = torch.tensor([[1.0, 2], [2, 3], [3, 5], [4, 7], [5, 11]])   # (wsize 5, height 2)
    top_diff, idx, bottom = torch.ones(2), torch.zeros(2), torch.zeros(2)
    LIB.sga_down_data_backward(1, p(w), p(top_diff), p(idx), 2, 1, 1, 5, p(bottom))
    assert top_diff.tolist() == [15, 1] and bottom.tolist() == [120, 14]
    fd = torch.zeros(5, 2)
    x, out, g = torch.tensor([1.0, 2]), torch.tensor([15.0, 238]), torch.tensor([15.0, 1])
    LIB.sga_down_weight_backward(2, p(x), p(out), p(g), p(idx), 2, 1, 1, 5, p(fd))
    assert fd.T.tolist() == [[15, 0, 0, 0, 0], [2, 15, 2, 2, 15]]


def test_zero_count_changes_nothing_and_calls_accumulate():
    w = torch.tensor([[1.0, 2], [2, 3], [3, 5], [4, 7], [5, 11]])
    top_diff, idx, bottom = torch.ones(2), torch.zeros(2), torch.full((2,), 3.0)
    LIB.sga_down_data_backward(0, p(w), p(top_diff), p(idx), 2, 1, 1, 5, p(bottom))
    assert top_diff.tolist() == [1, 1] and bottom.tolist() == [3, 3]
    keep = torch.tensor([1.0, 2]), torch.tensor([15.0, 238]), torch.tensor([15.0, 1])
    args = (*map(p, keep), p(idx), 2, 1, 1, 5)
    fd = torch.zeros(5, 2)
    LIB.sga_down_weight_backward(0, *args, p(fd))
    assert not fd.any()
    LIB.sga_down_weight_backward(2, *args, p(fd))
    LIB.sga_down_weight_backward(2, *args, p(fd))
    assert fd.T.tolist() == [[30, 0, 0, 0, 0], [4, 30, 4, 4, 30]]


@pytest.mark.parametrize("direction", DIRECTIONS)
def test_single_pixel_scan_lines_pass_only_w0_and_boundary_terms(rng, direction):
    # height 1 (down, up) or width 1 (right, left): every scan line is one pixel.
    h, w = (1, 4) if direction in ("down", "up") else (4, 1)
    depth, wsize = 3, 5
    g = torch.from_numpy(rng.integers(1, 4, (wsize, h, w)).astype(np.float32))
    top = torch.from_numpy(rng.integers(-3, 4, (depth, h, w)).astype(np.float32))
    idx = torch.zeros(h, w)
    bottom = torch.zeros(depth, h, w)
    saved = top.clone()
    lines = w if direction in ("down", "up") else h
    getattr(LIB, f"sga_{direction}_data_backward")(lines, p(g), p(top), p(idx), h, w, depth,
                                                   wsize, p(bottom))
    assert torch.equal(top, saved)
    want = g[0] * saved
    want[0] += g[2] * saved[0]
    want[-1] += g[3] * saved[-1]
    assert torch.equal(bottom, want)


def host_sga_backward(b):
    """The package's CPU backward sequence, with the GPU module's fifteen tensors."""
    b = {k: v.clone() for k, v in b.items()}
    OPS._sga_backward_in_place(*[b[k] for k in BACKWARD_ORDER])
    return b


# The host backward runs scan lines in blocks of 16 columns or 4 rows: the
# second shape has full and partial blocks of both.
@pytest.mark.parametrize("shape,kind", [((1, 2, 3, 5, 6), "int"), ((1, 2, 3, 5, 6), "random"),
                                        ((2, 1, 4, 9, 37), "one-hot"),
                                        ((2, 1, 4, 9, 37), "random")])
def test_sga_routines_equal_the_kernels(lumora, gpu_device, rng, kind, shape):
    t = sga_tensors(rng, shape, wsize=6, kind=kind)
    gpu = to(t, gpu_device)
    forward(lumora, gpu)
    b = backward_tensors({k: v.cpu() for k, v in gpu.items()}, rng)
    if kind != "random":
        b["gradOutput"] = b["gradOutput"].mul(3).round()
    host = host_sga_backward(b)
    dev = to(b, gpu_device)
    lumora.sga_cuda_backward(*[dev[k] for k in BACKWARD_ORDER])
    for k in ("gradInput", *GRADS, "temp_grad", "temp_out"):
        if kind != "random":
            assert bits(host[k]) == bits(dev[k]), k
        else:
            torch.testing.assert_close(host[k], dev[k].cpu(), rtol=1e-5, atol=1e-5)


def routines_sga_backward(b):
    """The backward sequence composed from the exported per-direction host
    routines, one work item at a time: the oracle for the bits of the
    package's backward, which runs the same steps over blocks of lanes."""
    b = {k: v.clone() for k, v in b.items()}
    x = b["input"]
    n, c, depth, h, w = x.shape
    wsize = b["guidance_down"].shape[2]
    for code in (3, 0, 1, 2):
        name, g = DIRECTIONS[code], b[GUIDANCE[code]]
        lines = n * c * (w if code < 2 else h)
        if code != 3:  # left's result is the forward's temp_out
            b["temp_out"].copy_(x)
            getattr(LIB, f"sga_{name}_forward")(lines, p(g), h, w, depth, wsize, p(b["temp_out"]))
        OPS._get_temp_grad(b["gradOutput"], b["mask"], b["temp_grad"], code)
        OPS._max_depth(b["temp_out"], b["max_idx"])
        getattr(LIB, f"sga_{name}_data_backward")(lines, p(g), p(b["temp_grad"]), p(b["max_idx"]),
                                                  h, w, depth, wsize, p(b["gradInput"]))
        getattr(LIB, f"sga_{name}_weight_backward")(
            n * c * h * w, p(x), p(b["temp_out"]), p(b["temp_grad"]), p(b["max_idx"]), h, w,
            depth, wsize, p(b[GRADS[code]]))
    return b


# The last two shapes' scan lines are longer than the host backward's segments
# (it recomputes the forward piece by piece from checkpoints): columns in both,
# rows in the last, with partial blocks and a partial last segment.
@pytest.mark.parametrize("shape", [(2, 2, 5, 19, 37), (1, 1, 1, 9, 17), (1, 2, 4, 1, 20),
                                   (1, 1, 48, 50, 90), (1, 1, 48, 50, 130)])
def test_sga_backward_has_the_bits_of_the_per_item_routines(rng, shape):
    t = sga_tensors(rng, shape, wsize=6)
    Lumora_cpu.sga_nocuda_forward(*[t[k] for k in SGA_ORDER])
    b = backward_tensors(t, rng)
    want, got = routines_sga_backward(b), host_sga_backward(b)
    for k in ("gradInput", *GRADS, "temp_grad", "temp_out", "max_idx"):
        assert bits(got[k]) == bits(want[k]), k


def host_lga_backward(x, f, go, radius, form):
    channel, height, width = (x.shape[1:4] if form == "2d" else x.shape[2:5])
    gi, gf = torch.zeros_like(x), torch.zeros_like(f)
    LIB.lga_filter_backward(f.numel(), p(x), p(go), height, width, channel, radius, p(gf))
    LIB.lga_data_backward(x.numel(), p(f), p(go), height, width, channel, radius, p(gi))
    return gi, gf


@pytest.mark.parametrize("form,shape,radius", [("2d", (2, 3, 4, 5), 1), ("3d", (1, 2, 3, 4, 4), 1),
                                               ("2d", (1, 2, 3, 3), 2)])
def test_lga_routines_equal_the_kernels(lumora, gpu_device, rng, form, shape, radius):
    ws2 = (2 * radius + 1) ** 2
    fshape = (shape[0], 3 * ws2, *shape[2:]) if form == "2d" else (*shape[:2], 3 * ws2, *shape[3:])
    x = torch.from_numpy(rng.integers(-3, 4, shape).astype(np.float32))
    f = torch.from_numpy(rng.integers(-2, 3, fshape).astype(np.float32))
    go = torch.from_numpy(rng.integers(-2, 3, shape).astype(np.float32))
    gi, gf = host_lga_backward(x, f, go, radius, form)
    d = gpu_device
    dgi, dgf = torch.zeros_like(x, device=d), torch.zeros_like(f, device=d)
    fn = lumora.lga_cuda_backward if form == "2d" else lumora.lga3d_cuda_backward
    fn(x.to(d), f.to(d), go.to(d), dgi, dgf, radius)
    assert bits(gi) == bits(dgi) and bits(gf) == bits(dgf)
    # Random values: the same up to the rounding of fused multiply-adds.
    xr, fr, gr = (torch.from_numpy(rng.uniform(-1, 1, s).astype(np.float32))
                  for s in (shape, fshape, shape))
    gi, gf = host_lga_backward(xr, fr, gr, radius, form)
    fn(xr.to(d), fr.to(d), gr.to(d), dgi, dgf.zero_(), radius)
    torch.testing.assert_close(gi, dgi.cpu(), rtol=1e-5, atol=1e-6)
    torch.testing.assert_close(gf, dgf.cpu(), rtol=1e-5, atol=1e-6)


# Widths with runs of eight neighbouring elements, windows crossing the row
# ends, and a row too short for a run; runs of four chunks followed by a last
# chunk that overlaps them; one chunk that crosses both row ends; a window
# wider than the row and taller than the plane; radius 0; enough slices for
# blocks of eight inner slices, with slices left over.
@pytest.mark.parametrize("form,shape,radius", [("2d", (2, 3, 5, 21), 1), ("2d", (1, 2, 6, 19), 2),
                                               ("2d", (1, 12, 4, 37), 1),
                                               ("3d", (1, 2, 19, 3, 20), 2),
                                               ("3d", (1, 2, 3, 4, 19), 1), ("2d", (1, 1, 3, 4), 1),
                                               ("2d", (1, 2, 3, 45), 1), ("2d", (1, 2, 5, 50), 2),
                                               ("3d", (1, 2, 3, 2, 44), 2), ("2d", (2, 2, 3, 8), 1),
                                               ("2d", (1, 2, 2, 9), 5), ("2d", (1, 3, 2, 12), 0)])
def test_lga_backward_has_the_bits_of_the_per_element_routines(rng, form, shape, radius):
    ws2 = (2 * radius + 1) ** 2
    fshape = (shape[0], 3 * ws2, *shape[2:]) if form == "2d" else (*shape[:2], 3 * ws2, *shape[3:])
    x, f, go = (torch.from_numpy(rng.uniform(-1, 1, s).astype(np.float32))
                for s in (shape, fshape, shape))
    want = host_lga_backward(x, f, go, radius, form)
    got = (OPS.lga_backward if form == "2d" else OPS.lga3d_backward)(go, x, f, radius)
    assert [bits(t) for t in got] == [bits(t) for t in want]
    # In place: the filter gradient is added to the prior content, the input
    # gradient's prior content is discarded.
    prior = torch.from_numpy(rng.uniform(-1, 1, fshape).astype(np.float32))
    gi, gf = torch.full_like(x, 7.0), prior.clone()
    OPS._lga_backward_in_place(x, f, go, gi, gf, radius, 4 if form == "2d" else 5)
    channel, height, width = (x.shape[1:4] if form == "2d" else x.shape[2:5])
    want_gf = prior.clone()
    LIB.lga_filter_backward(f.numel(), p(x), p(go), height, width, channel, radius, p(want_gf))
    assert bits(gi) == bits(want[0]) and bits(gf) == bits(want_gf)


def test_lga_routines_accumulate_and_radius0_single_channel(rng):
    x = torch.from_numpy(rng.integers(-3, 4, (2, 1, 3, 4)).astype(np.float32))
    f = torch.from_numpy(rng.integers(-2, 3, (2, 3, 3, 4)).astype(np.float32))
    go = torch.from_numpy(rng.integers(-2, 3, (2, 1, 3, 4)).astype(np.float32))
    gi, gf = host_lga_backward(x, f, go, 0, "2d")
    assert torch.equal(gi, go * f.sum(1, keepdim=True))
    assert torch.equal(gf, (go * x).expand(2, 3, 3, 4))
    LIB.lga_filter_backward(f.numel(), p(x), p(go), 3, 4, 1, 0, p(gf))
    LIB.lga_data_backward(x.numel(), p(f), p(go), 3, 4, 1, 0, p(gi))
    assert torch.equal(gi, 2 * go * f.sum(1, keepdim=True))
    assert torch.equal(gf, 2 * (go * x).expand(2, 3, 3, 4))


def max_depth_rule(t):
    """MaxDepth from its rule: the first depth whose value no later depth
    strictly exceeds, comparisons with NaN being false."""
    n, c, depth, h, w = t.shape
    idx = torch.zeros(n, c, h, w)
    for i in np.ndindex(n, c, h, w):
        best = 0
        for d in range(1, depth):
            if t[i[0], i[1], best, i[2], i[3]] < t[i[0], i[1], d, i[2], i[3]]:
                best = d
        idx[i] = best
    return idx


def test_max_depth_keeps_the_first_maximum_and_ignores_nans():
    nan = float("nan")
    # Columns (pixels): ties, NaN at depth 0, NaN above depth 0, all NaN, rising.
    columns = [[1, 3, 3], [nan, 5, 9], [2, nan, 1], [nan, nan, nan], [0, 1, 2]]
    t = torch.tensor(columns, dtype=torch.float32).T.contiguous().reshape(1, 1, 3, 1, len(columns))
    idx = torch.full((1, 1, 1, len(columns)), -1.0)
    OPS._max_depth(t, idx)
    assert idx.flatten().tolist() == [1, 0, 0, 0, 2]
    assert torch.equal(idx, max_depth_rule(t))
    # torch.argmax takes a NaN as the maximum: the rule differs from it.
    assert t.argmax(2).flatten().tolist() != idx.flatten().tolist()


def test_max_depth_at_scale_and_depth_one(rng):
    t = torch.from_numpy(rng.integers(0, 3, (2, 3, 4, 5, 6)).astype(np.float32))
    idx = torch.empty(2, 3, 5, 6)
    OPS._max_depth(t, idx)
    assert torch.equal(idx, max_depth_rule(t))
    one = torch.randn(1, 2, 1, 3, 3)
    idx = torch.full((1, 2, 3, 3), 9.0)
    OPS._max_depth(one, idx)
    assert not idx.any()


def test_get_temp_grad_routes_by_truncated_mask():
    go = torch.arange(1.0, 7.0).reshape(1, 1, 1, 2, 3)
    mask = torch.tensor([0.0, 2.9, 2.0, 3.0, 1.0, -0.5]).reshape(go.shape)
    tg = torch.full(go.shape, 5.0)
    OPS._get_temp_grad(go, mask, tg, 2)
    assert tg.flatten().tolist() == [0, 2, 3, 0, 0, 0]
    OPS._get_temp_grad(go, mask, tg, 0)   # -0.5 truncates to 0
    assert tg.flatten().tolist() == [1, 0, 0, 0, 0, 6]


def test_in_place_backward_refuses_bad_arguments_before_writing(rng):
    t = sga_tensors(rng, (1, 1, 2, 3, 3))
    b = backward_tensors(t, rng)
    b["grad_up"] = torch.zeros(1, 1, 5, 3, 4)          # wrong shape
    before = {k: bits(v) for k, v in b.items()}
    with pytest.raises(RuntimeError, match="grad_up"):
        OPS._sga_backward_in_place(*[b[k] for k in BACKWARD_ORDER])
    b["grad_up"] = torch.zeros(1, 1, 5, 3, 3, dtype=torch.float64)
    with pytest.raises(RuntimeError, match="grad_up must be float32"):
        OPS._sga_backward_in_place(*[b[k] for k in BACKWARD_ORDER])
    assert {k: bits(v) for k, v in b.items() if k != "grad_up"} == \
        {k: v for k, v in before.items() if k != "grad_up"}
