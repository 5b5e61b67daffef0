"""Lumora (GPU SGA/LGA kernels), on the host-emulated build or a real GPU."""
import numpy as np
import pytest
import torch

import Lumora_cpu
import lumora_ops  # noqa: F401  (registers torch.ops.lumora_ops)
from lumora_ops.testing import reference as ref
from helpers import (BACKWARD_ORDER, GRADS, GUIDANCE, SGA_ORDER, assert_registered,
                      assert_unchanged, backward_tensors, bits, forward, host, sga_tensors,
                      snapshot, to)

def test_module_exposes_the_six_functions(lumora):
    docs = {"lga_cuda_forward": "lga forward (CUDA)", "lga_cuda_backward": "lga backward (CUDA)",
            "lga3d_cuda_forward": "lga3d forward (CUDA)",
            "lga3d_cuda_backward": "lga3d backward (CUDA)",
            "sga_cuda_backward": "sga backward (CUDA)", "sga_cuda_forward": "sga forward (CUDA)"}
    assert_registered(lumora, docs)


@pytest.mark.parametrize("shape", [
    (1, 2, 4, 8, 18),
    (1, 1, 3, 257, 2),     # 257 column scan lines... and rows: counts not multiples of 256
    (2, 1, 2, 1, 9),       # height 1
    (1, 2, 3, 7, 1),       # width 1
])
def test_sga_forward_equals_the_cpu_module_on_exact_inputs(lumora, gpu_device, rng, shape):
    t = sga_tensors(rng, shape, kind="int")
    t["mask"].fill_(8.0)
    cpu = {k: v.clone() for k, v in t.items()}
    gpu = to(t, gpu_device)
    assert Lumora_cpu.sga_nocuda_forward(*[cpu[k] for k in SGA_ORDER]) == 1
    assert forward(lumora, gpu) == 1
    for k in ("output", "mask", "temp_out"):
        assert bits(gpu[k]) == bits(cpu[k]), k


# The CUDA path moves rows through shared memory in tiles of 8 columns, up to
# 32 rows per block (fewer at larger depths): widths and heights around and
# not multiples of both, depth 1, several planes, and depths whose tiles take
# 16, 4 and 1 rows per block or do not fit (then a thread per row).
TILE_SHAPES = [
    (1, 1, 1, 1, 257), (2, 3, 1, 31, 1), (1, 2, 2, 33, 31), (3, 1, 1, 257, 9),
    (1, 1, 48, 3, 33), (1, 1, 150, 2, 11), (1, 2, 700, 2, 9), (1, 1, 1300, 1, 3),
]


@pytest.mark.parametrize("shape", TILE_SHAPES)
def test_sga_tiles_have_the_bits_of_the_cpu_module(lumora, gpu_device, rng, shape):
    """One-hot weights keep every value a small integer, so both builds are
    exact: the forward agrees bit for bit, ties of the best depth included, and
    the gradients in value (a fused multiply-add may keep the sign of a zero
    product that the host's separate rounding drops)."""
    t = sga_tensors(rng, shape, wsize=6, kind="one-hot")
    cpu = {k: v.clone() for k, v in t.items()}
    gpu = to(t, gpu_device)
    Lumora_cpu.sga_nocuda_forward(*[cpu[k] for k in SGA_ORDER])
    forward(lumora, gpu)
    for k in ("output", "mask", "temp_out"):
        assert bits(gpu[k]) == bits(cpu[k]), k
    b = backward_tensors(cpu, rng)
    b["gradOutput"] = b["gradOutput"].mul(3).round()
    want = {k: v.clone() for k, v in b.items()}
    torch.ops.lumora_ops._sga_backward_in_place(*[want[k] for k in BACKWARD_ORDER])
    got = to(b, gpu_device)
    lumora.sga_cuda_backward(*[got[k] for k in BACKWARD_ORDER])
    for k in ("gradInput", *GRADS, "temp_grad", "temp_out", "max_idx"):
        assert torch.equal(got[k].cpu(), want[k]), k


def test_sga_forward_close_to_the_cpu_module_on_random_inputs(lumora, gpu_device, rng):
    t = sga_tensors(rng, (2, 2, 6, 9, 11))
    cpu = {k: v.clone() for k, v in t.items()}
    gpu = to(t, gpu_device)
    Lumora_cpu.sga_nocuda_forward(*[cpu[k] for k in SGA_ORDER])
    forward(lumora, gpu)
    for k in ("output", "temp_out"):
        torch.testing.assert_close(gpu[k].cpu(), cpu[k], rtol=1e-5, atol=1e-6)


def test_sga_backward_worked_example(lumora, gpu_device):
    shape = (1, 1, 1, 2, 1)
    x = torch.tensor([1.0, 2.0]).view(shape)
    gd = torch.zeros(1, 1, 5, 2, 1)
    gd[0, 0, :, 0, 0] = torch.tensor([1.0, 2, 3, 4, 5])
    gd[0, 0, :, 1, 0] = torch.tensor([2.0, 3, 5, 7, 11])
    z = torch.zeros_like(gd)
    t = {"input": x, "guidance_down": gd, "guidance_up": z, "guidance_right": z.clone(),
         "guidance_left": z.clone(), "temp_out": torch.zeros(shape), "mask": torch.zeros(shape),
         "max_idx": torch.zeros(1, 1, 2, 1), "gradOutput": torch.ones(shape),
         "temp_grad": torch.zeros(shape), "gradInput": torch.zeros(shape)}
    for g in GRADS:
        t[g] = torch.zeros_like(gd)
    t = to(t, gpu_device)
    assert lumora.sga_cuda_backward(*[t[k] for k in BACKWARD_ORDER]) == 1
    assert t["gradInput"].flatten().tolist() == [120, 14]
    assert t["grad_down"][0, 0, :, :, 0].T.tolist() == [[15, 0, 0, 0, 0], [2, 15, 2, 2, 15]]
    for g in ("grad_up", "grad_right", "grad_left"):
        assert not t[g].any()
    # The right phase ran last and left its forward result in temp_out.
    assert t["temp_out"].flatten().tolist() == [0, 0]


@pytest.mark.parametrize("shape,wsize", [((1, 2, 4, 5, 6), 5), ((2, 1, 1, 4, 3), 6),
                                         ((1, 1, 3, 1, 5), 5), ((1, 1, 3, 5, 1), 5)])
def test_sga_backward_matches_float64_autograd(lumora, gpu_device, rng, shape, wsize):
    t = sga_tensors(rng, shape, wsize)
    gpu = to(t, gpu_device)
    forward(lumora, gpu)
    b = to(backward_tensors(host(gpu), rng), gpu_device)
    assert lumora.sga_cuda_backward(*[b[k] for k in BACKWARD_ORDER]) == 1

    x = t["input"].double().requires_grad_()
    gs = [t[k].double().requires_grad_() for k in GUIDANCE]
    out = ref.sga_output_torch(x, gs, b["mask"].cpu())
    torch.testing.assert_close(out.float(), b["output"].cpu(), rtol=1e-5, atol=1e-6)
    grads = torch.autograd.grad((out * b["gradOutput"].cpu().double()).sum(), [x, *gs])
    torch.testing.assert_close(b["gradInput"].cpu().double(), grads[0], rtol=1e-4, atol=1e-5)
    for g, want in zip(GRADS, grads[1:]):
        got = b[g].cpu().double()
        torch.testing.assert_close(got[:, :, :5], want[:, :, :5], rtol=1e-4, atol=1e-5)
        assert not got[:, :, 5:].any()  # planes past the fifth are never written


def test_sga_backward_agrees_with_finite_differences_inside_the_plane(lumora, gpu_device, rng):
    # Interior pixels are never the first pixel of a scan line, so there the
    # backward is the derivative of the forward itself; the forward is linear in
    # each input and weight while mask and best depths stay put.
    t = sga_tensors(rng, (1, 1, 3, 5, 5))
    gpu = to(t, gpu_device)
    forward(lumora, gpu)
    b = to(backward_tensors(host(gpu), rng), gpu_device)
    lumora.sga_cuda_backward(*[b[k] for k in BACKWARD_ORDER])
    go = b["gradOutput"].cpu().double()

    def loss(tt):
        g = to({k: v.clone() for k, v in tt.items()}, gpu_device)
        forward(lumora, g)
        return (g["output"].cpu().double() * go).sum().item(), g["mask"].cpu()

    base, mask0 = loss(t)
    h = 1e-2
    for name, grad_name, index in [("input", "gradInput", (0, 0, 1, 2, 2)),
                                   ("guidance_down", "grad_down", (0, 0, 1, 2, 3)),
                                   ("guidance_left", "grad_left", (0, 0, 4, 3, 2))]:
        tt = {k: v.clone() for k, v in t.items()}
        tt[name][index] += h
        value, mask = loss(tt)
        assert torch.equal(mask, mask0)
        assert abs((value - base) / h - b[grad_name].cpu()[index].item()) < 2e-3


def test_sga_backward_accumulates_into_its_gradients(lumora, gpu_device, rng):
    t = sga_tensors(rng, (1, 1, 3, 4, 4), kind="int")
    gpu = to(t, gpu_device)
    forward(lumora, gpu)
    b = backward_tensors(host(gpu), rng)
    b["gradOutput"] = b["gradOutput"].round()
    b1 = to({k: v.clone() for k, v in b.items()}, gpu_device)
    lumora.sga_cuda_backward(*[b1[k] for k in BACKWARD_ORDER])
    b2 = to({k: v.clone() for k, v in b.items()}, gpu_device)
    b2["gradInput"] += 1
    b2["grad_up"] += 2
    lumora.sga_cuda_backward(*[b2[k] for k in BACKWARD_ORDER])
    assert torch.equal(b2["gradInput"], b1["gradInput"] + 1)
    assert torch.equal(b2["grad_up"], b1["grad_up"] + 2)


def test_empty_calls_do_nothing_and_return_one(lumora, gpu_device):
    shape = (1, 2, 0, 3, 4)
    t = {k: torch.empty(shape, device=gpu_device) for k in ("input", "temp_out", "output",
                                                           "mask", "gradOutput", "temp_grad",
                                                           "gradInput")}
    for g, name in zip(GRADS, GUIDANCE):
        t[name] = torch.empty(1, 2, 5, 3, 4, device=gpu_device)
        t[g] = torch.empty(1, 2, 5, 3, 4, device=gpu_device)
    t["max_idx"] = torch.empty(1, 2, 3, 4, device=gpu_device)
    before = snapshot(t.values())
    assert forward(lumora, t) == 1
    assert lumora.sga_cuda_backward(*[t[k] for k in BACKWARD_ORDER]) == 1
    x = torch.empty(0, 3, 4, 5, device=gpu_device)
    f = torch.empty(0, 27, 4, 5, device=gpu_device)
    assert lumora.lga_cuda_forward(x, f, x.clone(), 1) == 1
    assert lumora.lga_cuda_backward(x, f, x.clone(), x.clone(), f.clone(), 1) == 1
    assert_unchanged(before, t.values())


def _bad_backward_cases():
    def case(**change):
        def make(b):
            for k, v in change.items():
                b[k] = v(b[k])
            return b
        return make
    return {
        "double filters": (case(guidance_up=lambda g: g.double()), "Float"),
        "short max_idx": (case(max_idx=lambda m: m[..., :-1].contiguous()), "max_idx must hold"),
        "temp_grad shape": (case(temp_grad=lambda t: t[:, :, :-1].contiguous()),
                            "temp_grad must have shape"),
        "grad_left shape": (case(grad_left=lambda g: g[:, :, :5].contiguous().repeat(1, 1, 2, 1, 1)),
                            "grad_left must have shape"),
        "gradInput strided": (case(gradInput=lambda g: g.transpose(3, 4).contiguous()
                                   .transpose(3, 4)), "must be contiguous"),
        "wsize 4": (case(guidance_down=lambda g: g[:, :, :4].contiguous()),
                    "at least 5 weight planes"),
    }


BAD_BACKWARD = _bad_backward_cases()


@pytest.mark.parametrize("name", sorted(BAD_BACKWARD))
def test_rejected_sga_backward_calls_change_nothing(lumora, gpu_device, rng, name):
    make, text = BAD_BACKWARD[name]
    t = sga_tensors(rng, (1, 2, 3, 4, 5), wsize=6)
    gpu = to(t, gpu_device)
    forward(lumora, gpu)
    b = make(to(backward_tensors(host(gpu), rng), gpu_device))
    before = snapshot(b.values())
    with pytest.raises(RuntimeError, match=text):
        lumora.sga_cuda_backward(*[b[k] for k in BACKWARD_ORDER])
    assert_unchanged(before, b.values())


def test_rejected_sga_forward_calls_change_nothing(lumora, gpu_device, rng):
    t = to(sga_tensors(rng, (1, 2, 3, 4, 5)), gpu_device)
    t["mask"] = t["mask"][..., :4].contiguous()
    before = snapshot(t.values())
    with pytest.raises(RuntimeError, match="mask must have shape"):
        forward(lumora, t)
    t["mask"] = torch.zeros(1, 2, 3, 4, 5, device=gpu_device)
    t["input"] = t["input"][0]
    with pytest.raises(IndexError, match="Dimension out of range"):
        forward(lumora, t)
    assert_unchanged(before[:-1], list(t.values())[:-1])


def _lga_case(rng, form, shape, radius):
    ws2 = (2 * radius + 1) ** 2
    fshape = (shape[0], 3 * ws2, *shape[2:]) if form == "2d" else (*shape[:2], 3 * ws2, *shape[3:])
    return (torch.from_numpy(rng.uniform(-1, 1, shape).astype(np.float32)),
            torch.from_numpy(rng.uniform(-1, 1, fshape).astype(np.float32)))


# Radii 0 to 2 run a thread per pixel over its slices, larger ones a thread
# per element; one slice, and slices more than the window's three.
LGA_CASES = [("2d", (2, 3, 5, 6), 1), ("2d", (1, 1, 4, 5), 0), ("2d", (1, 2, 3, 3), 2),
             ("3d", (2, 2, 3, 4, 5), 1), ("2d", (1, 1, 1, 257), 0), ("3d", (1, 2, 1, 9, 33), 1),
             ("3d", (1, 1, 6, 5, 4), 2), ("2d", (1, 2, 4, 9), 3)]


def lga_fns(lumora, form):
    if form == "2d":
        return lumora.lga_cuda_forward, lumora.lga_cuda_backward
    return lumora.lga3d_cuda_forward, lumora.lga3d_cuda_backward


@pytest.mark.parametrize("form,shape,radius", LGA_CASES)
def test_lga_forward_matches_the_cpu_module(lumora, gpu_device, rng, form, shape, radius):
    x, f = _lga_case(rng, form, shape, radius)
    cpu_fn = Lumora_cpu.lga_nocuda_forward if form == "2d" else Lumora_cpu.lga3d_nocuda_forward
    out_cpu, out_gpu = torch.zeros_like(x), torch.zeros_like(x, device=gpu_device)
    cpu_fn(x, f, out_cpu, radius)
    assert lga_fns(lumora, form)[0](x.to(gpu_device), f.to(gpu_device), out_gpu, radius) == 1
    torch.testing.assert_close(out_gpu.cpu(), out_cpu, rtol=1e-5, atol=1e-6)
    xi, fi = x.mul(4).round(), f.mul(4).round()   # small integers: exact on both
    oc, og = torch.zeros_like(x), torch.zeros_like(x, device=gpu_device)
    cpu_fn(xi, fi, oc, radius)
    lga_fns(lumora, form)[0](xi.to(gpu_device), fi.to(gpu_device), og, radius)
    assert bits(og) == bits(oc)


@pytest.mark.parametrize("form,shape,radius", LGA_CASES)
def test_lga_gradients_are_exact_derivatives(lumora, gpu_device, rng, form, shape, radius):
    x, f = _lga_case(rng, form, shape, radius)
    go = torch.from_numpy(rng.uniform(-1, 1, shape).astype(np.float32))
    xd, fd = x.double().requires_grad_(), f.double().requires_grad_()
    want = torch.autograd.grad((ref.lga_forward_torch(xd, fd, radius, form) * go.double()).sum(),
                               [xd, fd])
    d = gpu_device
    grad_in = torch.full_like(x, 123.0, device=d)   # prior content is discarded
    grad_f = torch.ones_like(f, device=d)           # prior content is added to
    _, backward = lga_fns(lumora, form)
    assert backward(x.to(d), f.to(d), go.to(d), grad_in, grad_f, radius) == 1
    torch.testing.assert_close(grad_in.cpu().double(), want[0], rtol=1e-5, atol=1e-5)
    torch.testing.assert_close(grad_f.cpu().double() - 1, want[1], rtol=1e-5, atol=1e-5)
    backward(x.to(d), f.to(d), go.to(d), grad_in, grad_f, radius)
    torch.testing.assert_close(grad_in.cpu().double(), want[0], rtol=1e-5, atol=1e-5)
    torch.testing.assert_close(grad_f.cpu().double() - 1, 2 * want[1], rtol=1e-5, atol=1e-5)


def test_lga_radius0_single_channel_gradients(lumora, gpu_device, rng):
    x, f = _lga_case(rng, "2d", (2, 1, 3, 4), 0)
    x, f = x.mul(4).round(), f.mul(4).round()
    go = torch.arange(24.0).view(2, 1, 3, 4) - 10
    d = gpu_device
    gi, gf = torch.zeros_like(x, device=d), torch.zeros_like(f, device=d)
    lumora.lga_cuda_backward(x.to(d), f.to(d), go.to(d), gi, gf, 0)
    assert torch.equal(gi.cpu(), go * f.sum(1, keepdim=True))
    assert torch.equal(gf.cpu(), (go * x).expand(2, 3, 3, 4))


def test_lga_negative_radius_leaves_output_unchanged(lumora, gpu_device):
    x = torch.ones(1, 2, 3, 4, device=gpu_device)
    out = torch.full_like(x, 2.0)
    assert lumora.lga_cuda_forward(x, torch.ones(1, 27, 3, 4, device=gpu_device), out, -1) == 1
    assert out.eq(2).all()


def test_rejected_lga_backward_changes_nothing(lumora, gpu_device):
    d = gpu_device
    x, go = torch.ones(1, 2, 3, 4, device=d), torch.ones(1, 2, 3, 4, device=d)
    gi, gf = torch.full((1, 2, 3, 4), 5.0, device=d), torch.full((1, 27, 3, 4), 7.0, device=d)
    # A double `filters` is refused before the weight gradient is queued or
    # gradInput is cleared.
    for filters, text in [(torch.ones(1, 27, 3, 4, dtype=torch.float64, device=d), "Float"),
                          (torch.ones(1, 9, 3, 4, device=d), "filters must have shape")]:
        before = snapshot([x, go, gi, gf])
        with pytest.raises(RuntimeError, match=text):
            lumora.lga_cuda_backward(x, filters, go, gi, gf, 1)
        assert_unchanged(before, [x, go, gi, gf])
    with pytest.raises(RuntimeError, match="gradInput must not share memory with gradOutput"):
        lumora.lga_cuda_backward(x, torch.ones(1, 27, 3, 4, device=d), go, go, gf, 1)


def test_binding_layer_refuses_wrong_kinds(lumora, gpu_device):
    x = torch.ones(1, 2, 3, 4, device=gpu_device)
    f = torch.ones(1, 27, 3, 4, device=gpu_device)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        lumora.lga_cuda_forward(x, f, x.clone(), 1.0)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        lumora.sga_cuda_forward(1.0, x, x, x, x, x, x, x)


def test_emulated_module_refuses_tensors_outside_its_memory(lumora, gpu_device):
    if gpu_device.type != "cpu" or not torch.cuda.is_available():
        pytest.skip("needs the emulated module and a second kind of memory")
    x = torch.ones(1, 2, 3, 4, device="cuda")
    with pytest.raises(RuntimeError, match="must be in host memory"):
        lumora.lga_cuda_forward(x, torch.ones(1, 27, 3, 4), torch.zeros(1, 2, 3, 4), 1)
