"""The host backward routines that Lumora_cpu exports (called through ctypes)."""
import ctypes

import numpy as np
import pytest
import torch

import Lumora_cpu
from conftest import bits
from test_lumora_cpu import sga_tensors
from test_lumora_gpu import BACKWARD_ORDER, GRADS, GUIDANCE, backward_tensors, forward, to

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
    """The GPU module's backward sequence, run with the exported host routines
    (get_temp_grad and MaxDepth have no host counterparts and are done here)."""
    b = {k: v.clone() for k, v in b.items()}
    n, c, depth, h, w = b["input"].shape
    wsize = b["guidance_down"].shape[2]
    pixels, step = n * c * h * w, h * w
    lines = {"down": n * c * w, "up": n * c * w, "right": n * c * h, "left": n * c * h}

    def phase(code, direction):
        if direction != "left":
            b["temp_out"].copy_(b["input"])
            getattr(LIB, f"sga_{direction}_forward")(lines[direction], p(b[GUIDANCE[code]]), h, w,
                                                     depth, wsize, p(b["temp_out"]))
        m = b["mask"].to(torch.int32) == code
        b["temp_grad"].copy_(torch.where(m, b["gradOutput"], torch.zeros(())))
        b["max_idx"].copy_(b["temp_out"].view(n, c, depth, h, w).argmax(2).float())
        getattr(LIB, f"sga_{direction}_data_backward")(
            lines[direction], p(b[GUIDANCE[code]]), p(b["temp_grad"]), p(b["max_idx"]), h, w,
            depth, wsize, p(b["gradInput"]))
        getattr(LIB, f"sga_{direction}_weight_backward")(
            pixels, p(b["input"]), p(b["temp_out"]), p(b["temp_grad"]), p(b["max_idx"]), h, w,
            depth, wsize, p(b[GRADS[code]]))
    phase(3, "left")
    for code, direction in enumerate(DIRECTIONS[:3]):
        phase(code, direction)
    return b


@pytest.mark.parametrize("kind", ["int", "random"])
def test_sga_routines_equal_the_kernels(lumora, gpu_device, rng, kind):
    t = sga_tensors(rng, (1, 2, 3, 5, 6), wsize=6, kind=kind)
    gpu = to(t, gpu_device)
    forward(lumora, gpu)
    b = backward_tensors({k: v.cpu() for k, v in gpu.items()}, rng)
    if kind == "int":
        b["gradOutput"] = b["gradOutput"].mul(3).round()
    host = host_sga_backward(b)
    dev = to(b, gpu_device)
    lumora.sga_cuda_backward(*[dev[k] for k in BACKWARD_ORDER])
    for k in ("gradInput", *GRADS, "temp_grad", "temp_out"):
        if kind == "int":
            assert bits(host[k]) == bits(dev[k]), k
        else:
            torch.testing.assert_close(host[k], dev[k].cpu(), rtol=1e-5, atol=1e-5)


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
