"""pelnorm_gpu on the host-emulated build (or a real GPU)."""
from fractions import Fraction

import numpy as np
import pytest
import torch

from helpers import assert_registered, assert_unchanged, bits, snapshot

F32, F64 = torch.float32, torch.float64


def block_size(L):
    for s in (32, 64, 128, 256, 512):
        if L <= s:
            return s
    return 512


def exact_fma(a, b, c, dtype):
    """a*b + c rounded once to dtype (round to nearest, ties to even)."""
    exact = Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c))
    if dtype == np.float64:
        return np.float64(float(exact))
    f = np.float32(float(exact))
    if Fraction(float(f)) == exact or not np.isfinite(f):
        return f
    other = np.nextafter(f, np.float32(np.inf) if exact > Fraction(float(f)) else np.float32(-np.inf))
    df, do = abs(Fraction(float(f)) - exact), abs(Fraction(float(other)) - exact)
    if df != do:
        return f if df < do else other
    return f if (f.view(np.uint32) & 1) == 0 else other


def butterfly(lanes):
    lanes = list(lanes)
    for offset in (1, 2, 4, 8, 16):
        lanes = [lanes[i] + lanes[i ^ offset] for i in range(32)]
    return lanes[0]


def reduce_ref(first, second_a, second_b, dtype):
    """Block reduction of one channel plane in the kernels' order: per-thread
    sums (second component fused), warp butterflies, warp totals padded to 32
    slots, a second butterfly. Arrays are (N, L) of the plane."""
    N, L = first.shape
    B = block_size(L)
    s1 = [dtype(0)] * B
    s2 = [dtype(0)] * B
    for t in range(B):
        for b in range(N):
            for x in range(t, L, B):
                s1[t] = s1[t] + first[b, x]
                s2[t] = exact_fma(second_a[b, x], second_b[b, x], s2[t], dtype)
    tot1 = [butterfly(s1[w * 32:(w + 1) * 32]) for w in range(B // 32)]
    tot2 = [butterfly(s2[w * 32:(w + 1) * 32]) for w in range(B // 32)]
    pad = [dtype(0)] * (32 - B // 32)
    return butterfly(tot1 + pad), butterfly(tot2 + pad)


def rand(shape, dtype, gen, scale=1.0, shift=0.0):
    return torch.randn(shape, dtype=dtype, generator=gen) * scale + shift


def stats(x):
    return x.mean((0, 2)), (x * x).mean((0, 2))


@pytest.fixture
def gen():
    return torch.Generator().manual_seed(7)


def test_registration_and_docstrings(pelnorm_gpu):
    docs = {"batchnorm_forward": "BatchNorm forward (CUDA)",
            "batchnorm_inp_forward": "BatchNorm forward (CUDA)",
            "batchnorm_backward": "BatchNorm backward (CUDA)",
            "batchnorm_inp_backward": "BatchNorm backward (CUDA)",
            "expectation_forward": "Expectation forward (CUDA)",
            "expectation_backward": "Expectation backward (CUDA)",
            "expectation_inp_backward": "Inplace Expectation backward (CUDA)"}
    assert_registered(pelnorm_gpu, docs)


@pytest.mark.parametrize("dtype", [F32, F64])
@pytest.mark.parametrize("N,L", [(3, 20), (2, 50), (2, 1000)])   # blocks of 32, 64, 512
def test_reductions_are_bit_exact_in_the_stated_order(pelnorm_gpu, gpu_device, gen, dtype, N, L):
    C = 2
    np_t = np.float32 if dtype == F32 else np.float64
    x = rand((N, C, L), dtype, gen, 3.0, 0.5)
    ex, exs = pelnorm_gpu.expectation_forward(x.to(gpu_device))
    inv = np_t(1) / np_t(N * L)
    xn = x.numpy()
    for c in range(C):
        s1, s2 = reduce_ref(xn[:, c], xn[:, c], xn[:, c], np_t)
        assert bits(ex[c]) == np.array(s1 * inv, np_t).tobytes()
        assert bits(exs[c]) == np.array(s2 * inv, np_t).tobytes()

    # The backward sums: gradbeta is sumGrad, gradgamma is sumGradX * invStd.
    go = rand((N, C, L), dtype, gen)
    gamma, beta = rand(C, dtype, gen), rand(C, dtype, gen)
    exc, exsc = ex.cpu(), exs.cpu()
    eps = float(np.float32(1e-3))   # the value the module adds
    res = pelnorm_gpu.batchnorm_backward(go.to(gpu_device), x.to(gpu_device), ex, exs,
                                         gamma.to(gpu_device), beta.to(gpu_device), eps)
    std = ((exsc - exc * exc) + eps).sqrt().numpy()
    gon, exn = go.numpy(), exc.numpy()
    for c in range(C):
        centred = (xn[:, c] - exn[c]).astype(np_t)
        sum_grad, sum_grad_x = reduce_ref(gon[:, c], gon[:, c], centred, np_t)
        inv_std = np_t(1) / std[c]
        factor = inv_std * gamma.numpy()[c]
        assert bits(res[4][c]) == np.array(sum_grad, np_t).tobytes()
        assert bits(res[3][c]) == np.array(exact_fma(sum_grad_x, inv_std, np_t(0), np_t),
                                           np_t).tobytes()
        grad_ex = (((exn[c] * inv_std) * inv_std) * sum_grad_x) * factor - sum_grad * factor
        grad_exs = np_t((((-0.5 * np.float64(inv_std)) * np.float64(inv_std))
                         * np.float64(sum_grad_x)) * np.float64(factor))
        assert bits(res[1][c]) == np.array(grad_ex, np_t).tobytes()
        assert bits(res[2][c]) == np.array(grad_exs, np_t).tobytes()


def test_forward_normalises_to_mean_0_and_mean_square_1(pelnorm_gpu, gpu_device, gen):
    x = rand((4, 3, 300), F64, gen, 2.0, 1.0).to(gpu_device)
    ex, exs = pelnorm_gpu.expectation_forward(x)
    y = pelnorm_gpu.batchnorm_forward(x, ex, exs, torch.ones_like(ex), torch.zeros_like(ex), 0.0)
    m, ms = stats(y.cpu())
    torch.testing.assert_close(m, torch.zeros(3, dtype=F64), atol=1e-12, rtol=0)
    torch.testing.assert_close(ms, torch.ones(3, dtype=F64), atol=1e-12, rtol=0)


def reference_bn(x, ex, exs, gamma, beta, eps):
    std = torch.sqrt(exs - ex * ex + eps)
    v = [t.view(1, -1, 1) for t in (ex, std, gamma, beta)]
    return v[3] + v[2] * (x - v[0]) / v[1]


@pytest.mark.parametrize("dtype", [F32, F64])
def test_backward_results_match_float64_autograd(pelnorm_gpu, gpu_device, gen, dtype):
    x = rand((3, 4, 70), dtype, gen, 2.0, 0.3)
    ex, exs = stats(x)
    exs = exs + 0.1
    gamma, beta, go = rand(4, dtype, gen), rand(4, dtype, gen), rand((3, 4, 70), dtype, gen)
    eps = 1e-5
    d = gpu_device
    got = pelnorm_gpu.batchnorm_backward(go.to(d), x.to(d), ex.to(d), exs.to(d), gamma.to(d),
                                         beta.to(d), eps)
    leaves = [t.double().requires_grad_() for t in (x, ex, exs, gamma, beta)]
    y = reference_bn(*leaves, float(np.float32(eps)))
    want = torch.autograd.grad((y * go.double()).sum(), leaves)
    tol = dict(rtol=1e-4, atol=1e-4) if dtype == F32 else dict(rtol=1e-10, atol=1e-10)
    for g, w in zip(got, [want[0], want[1], want[2], want[3], want[4]]):
        torch.testing.assert_close(g.cpu().double(), w, **tol)


@pytest.mark.parametrize("dtype", [F32, F64])
def test_in_place_pair_agrees_with_the_plain_pair(pelnorm_gpu, gpu_device, gen, dtype):
    d = gpu_device
    x = rand((2, 3, 40), dtype, gen, 1.5, 0.2).to(d)
    ex, exs = pelnorm_gpu.expectation_forward(x)
    gamma, beta = rand(3, dtype, gen).to(d), rand(3, dtype, gen).to(d)
    go = rand((2, 3, 40), dtype, gen).to(d)
    eps = 1e-5
    plain_y = pelnorm_gpu.batchnorm_forward(x, ex, exs, gamma, beta, eps)
    plain = pelnorm_gpu.batchnorm_backward(go, x, ex, exs, gamma, beta, eps)
    plain_e = pelnorm_gpu.expectation_backward(x, plain[1], plain[2])
    y = x.clone()
    same = pelnorm_gpu.batchnorm_inp_forward(y, ex, exs, gamma, beta, eps)
    assert same.data_ptr() == y.data_ptr()
    inp = pelnorm_gpu.batchnorm_inp_backward(go, y, ex, exs, gamma, beta, eps)
    tol = dict(rtol=1e-4, atol=1e-4) if dtype == F32 else dict(rtol=1e-9, atol=1e-9)
    torch.testing.assert_close(y, plain_y, **tol)
    for a, b in zip(inp, plain):
        torch.testing.assert_close(a, b, **tol)
    acc = inp[0].clone()
    out = pelnorm_gpu.expectation_inp_backward(acc, y, inp[1], inp[2], ex, exs, gamma, beta, eps)
    assert out.data_ptr() == acc.data_ptr()
    torch.testing.assert_close(acc, plain[0] + plain_e, **tol)
    pelnorm_gpu.expectation_inp_backward(acc, y, inp[1], inp[2], ex, exs, gamma, beta, eps)
    torch.testing.assert_close(acc, plain[0] + 2 * plain_e, **tol)   # adds again


def test_expectation_backward_applies_the_chain_rule(pelnorm_gpu, gpu_device, gen):
    d = gpu_device
    x = rand((2, 3, 10), F64, gen).to(d)
    one, zero = torch.ones(3, dtype=F64, device=d), torch.zeros(3, dtype=F64, device=d)
    inv = 1.0 / 20
    assert torch.equal(pelnorm_gpu.expectation_backward(x, one, zero).cpu(),
                       torch.full((2, 3, 10), inv, dtype=F64))
    torch.testing.assert_close(pelnorm_gpu.expectation_backward(x, zero, one), 2 * x * inv)


def test_gradient_of_the_whole_chain(pelnorm_gpu, gpu_device, gen):
    d = gpu_device
    x = rand((3, 2, 25), F64, gen, 1.2, 0.4)
    gamma, beta, go = rand(2, F64, gen), rand(2, F64, gen), rand((3, 2, 25), F64, gen)
    eps = 1e-5
    ex, exs = pelnorm_gpu.expectation_forward(x.to(d))
    gi, g_ex, g_exs, g_gamma, g_beta = pelnorm_gpu.batchnorm_backward(
        go.to(d), x.to(d), ex, exs, gamma.to(d), beta.to(d), eps)
    total = gi + pelnorm_gpu.expectation_backward(x.to(d), g_ex, g_exs)
    xl = x.clone().requires_grad_()
    m, ms = stats(xl)
    y = reference_bn(xl, m, ms, gamma, beta, float(np.float32(eps)))
    (want,) = torch.autograd.grad((y * go).sum(), [xl])
    torch.testing.assert_close(total.cpu(), want, rtol=1e-9, atol=1e-9)


def test_empty_extents(pelnorm_gpu, gpu_device):
    d = gpu_device
    for shape in [(2, 3, 0), (0, 3, 4)]:
        x = torch.zeros(shape, device=d)
        ex, exs = pelnorm_gpu.expectation_forward(x)
        assert torch.isnan(ex).all() and torch.isnan(exs).all()
        v = torch.ones(3, device=d)
        assert not pelnorm_gpu.batchnorm_forward(x, v * 0, v, v, v, 0.0).any()
        res = pelnorm_gpu.batchnorm_backward(x, x, v * 0, v, v, v, 0.0)
        assert all(not r.any() for r in res)
    with pytest.raises(RuntimeError, match="INTERNAL ASSERT FAILED"):
        pelnorm_gpu.expectation_forward(torch.zeros(2, 0, 4, device=d))


def test_unsupported_dtype_raises_the_dispatch_error(pelnorm_gpu, gpu_device):
    x = torch.zeros(2, 3, 4, dtype=torch.float16, device=gpu_device)
    v = torch.ones(3, dtype=torch.float16, device=gpu_device)
    with pytest.raises(RuntimeError, match="\"SumSquare_forward_CUDA\" not implemented for 'Half'"):
        pelnorm_gpu.expectation_forward(x)
    with pytest.raises(RuntimeError, match="\"BatchNorm_Forward_CUDA\" not implemented for 'Half'"):
        pelnorm_gpu.batchnorm_inp_forward(x, v, v, v, v, 0.0)
    with pytest.raises(RuntimeError, match="\"BatchNorm_Inp_Backward_CUDA\" not implemented"):
        pelnorm_gpu.batchnorm_backward(x, x, v, v, v, v, 0.0)


def test_eps_is_rounded_to_float32_for_double_tensors(pelnorm_gpu, gpu_device):
    d = gpu_device
    x = torch.zeros(1, 1, 3, dtype=F64, device=d)
    zero, one = torch.zeros(1, dtype=F64, device=d), torch.ones(1, dtype=F64, device=d)
    x[0, 0, 0] = 1.0
    y = pelnorm_gpu.batchnorm_forward(x, zero, zero, one, zero, 1e-5)
    assert y[0, 0, 0].item() == 1.0 / np.sqrt(np.float64(np.float32(1e-5)))


def test_in_place_forward_twice_normalises_twice(pelnorm_gpu, gpu_device, gen):
    d = gpu_device
    x = rand((2, 2, 5), F64, gen).to(d)
    ex, exs = torch.full((2,), 0.5, dtype=F64, device=d), torch.full((2,), 4.25, dtype=F64, device=d)
    g, b = torch.ones(2, dtype=F64, device=d), torch.zeros(2, dtype=F64, device=d)
    once = (x - 0.5) / 2
    pelnorm_gpu.batchnorm_inp_forward(x, ex, exs, g, b, 0.0)
    torch.testing.assert_close(x, once)
    pelnorm_gpu.batchnorm_inp_forward(x, ex, exs, g, b, 0.0)
    torch.testing.assert_close(x, (once - 0.5) / 2)


def test_zero_gamma_breaks_only_the_in_place_gradient(pelnorm_gpu, gpu_device, gen):
    d = gpu_device
    x = rand((2, 2, 8), F64, gen).to(d)
    ex, exs = pelnorm_gpu.expectation_forward(x)
    gamma = torch.tensor([0.0, 1.0], dtype=F64, device=d)
    beta = torch.zeros(2, dtype=F64, device=d)
    go = rand((2, 2, 8), F64, gen).to(d)
    plain = pelnorm_gpu.batchnorm_backward(go, x, ex, exs, gamma, beta, 1e-5)
    y = pelnorm_gpu.batchnorm_forward(x, ex, exs, gamma, beta, 1e-5)
    inp = pelnorm_gpu.batchnorm_inp_backward(go, y, ex, exs, gamma, beta, 1e-5)
    assert torch.isfinite(plain[3]).all()
    assert not torch.isfinite(inp[3][0]) and torch.isfinite(inp[3][1])


@pytest.mark.parametrize("case", ["short ex", "gradoutput shape", "4-D input", "strided",
                                  "matrix gamma"])
def test_rejected_calls_change_nothing(pelnorm_gpu, gpu_device, case):
    d = gpu_device
    x = torch.randn(2, 3, 4, device=d)
    v = [torch.rand(3, device=d) + 1 for _ in range(4)]
    go = torch.randn(2, 3, 4, device=d)
    args = {"short ex": ((go, x, v[0][:2], v[1], v[2], v[3]), "ex must have shape"),
            "gradoutput shape": ((go[:, :, :3], x, *v), "gradoutput must have shape"),
            "4-D input": ((go, x[..., None], *v), "must be 3-D"),
            "strided": ((go.transpose(0, 1).contiguous().transpose(0, 1), x, *v),
                        "must be contiguous"),
            "matrix gamma": ((go, x, v[0], v[1], v[2].view(3, 1), v[3]), "gamma must have shape")}
    call, text = args[case]
    before = snapshot([x, go, *v])
    with pytest.raises(RuntimeError, match=text):
        pelnorm_gpu.batchnorm_backward(*call, 1e-5)
    with pytest.raises(RuntimeError, match=text.replace("gradoutput", "gradInput")
                       if case == "gradoutput shape" else None):
        if case == "gradoutput shape":
            pelnorm_gpu.expectation_inp_backward(go[:, :, :3].contiguous(), x, *v, *v[:2], 1e-5)
        else:
            pelnorm_gpu.batchnorm_inp_backward(*call, 1e-5)
    assert_unchanged(before, [x, go, *v])


def test_wrong_argument_kinds(pelnorm_gpu, gpu_device):
    x = torch.zeros(1, 1, 2, device=gpu_device)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        pelnorm_gpu.batchnorm_forward(x, x, x, x, x, "eps")
    with pytest.raises(IndexError, match="Dimension out of range"):
        pelnorm_gpu.expectation_forward(torch.zeros(3, 4, device=gpu_device))
