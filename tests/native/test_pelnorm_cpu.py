"""pelnorm_cpu: the affine normalisation and the three zero-filled functions."""
import pytest
import torch

import pelnorm_cpu as P
from helpers import assert_registered


def oracle(x, mean, std, gamma, beta):
    """(x - mean) / std * gamma + beta with the vectors on dimension 1."""
    shape = [1, -1] + [1] * (x.dim() - 2)
    v = [t.reshape(shape) for t in (mean, std, gamma, beta)]
    return (x - v[0]) / v[1] * v[2] + v[3]


def vectors(c, dtype, gen):
    mean = torch.randn(c, dtype=dtype, generator=gen)
    std = torch.rand(c, dtype=dtype, generator=gen) + 0.5
    gamma = torch.randn(c, dtype=dtype, generator=gen)
    beta = torch.randn(c, dtype=dtype, generator=gen)
    return mean, std, gamma, beta


def test_registration_order_and_docstrings():
    docs = {"batchnorm_forward": "BatchNorm forward (CPU)",
            "batchnorm_backward": "BatchNorm backward (CPU)",
            "sumsquare_forward": "SumSqu forward (CPU)",
            "sumsquare_backward": "SumSqu backward (CPU)"}
    assert_registered(P, docs)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("shape", [(4, 3), (2, 3, 5), (2, 3, 4, 5)])
def test_forward_matches_oracle_exactly(shape, dtype):
    gen = torch.Generator().manual_seed(0)
    x = torch.randn(shape, dtype=dtype, generator=gen)
    vs = vectors(shape[1], dtype, gen)
    out = P.batchnorm_forward(x, *vs)
    assert out.shape == x.shape and out.dtype == dtype
    assert torch.equal(out, oracle(x, *vs))


def test_one_dimensional_input_gives_a_1_by_c_result():
    gen = torch.Generator().manual_seed(1)
    x = torch.randn(3, generator=gen)
    vs = vectors(3, torch.float32, gen)
    out = P.batchnorm_forward(x, *vs)
    assert out.shape == (1, 3)
    assert torch.equal(out, oracle(x.view(1, 3), *vs))


def test_unit_gamma_zero_beta_and_zero_std():
    x = torch.randn(2, 3, 4)
    mean, std = torch.randn(3), torch.tensor([1.0, 0.0, 2.0])
    out = P.batchnorm_forward(x, mean, std, torch.ones(3), torch.zeros(3))
    assert torch.equal(out, (x - mean.view(1, 3, 1)) / std.view(1, 3, 1))
    assert torch.isfinite(out[:, [0, 2]]).all()
    assert not torch.isfinite(out[:, 1]).any()


def test_forward_is_differentiable():
    gen = torch.Generator().manual_seed(2)
    x = torch.randn(2, 3, 4, dtype=torch.float64, generator=gen, requires_grad=True)
    vs = [v.requires_grad_() for v in vectors(3, torch.float64, gen)]
    g = torch.randn(2, 3, 4, dtype=torch.float64, generator=gen)
    got = torch.autograd.grad(P.batchnorm_forward(x, *vs), [x, *vs], g)
    want = torch.autograd.grad(oracle(x, *vs), [x, *vs], g)
    for a, b in zip(got, want):
        torch.testing.assert_close(a, b)


def test_forward_errors_reach_python_unchanged():
    x = torch.randn(2, 3, 4)
    with pytest.raises(RuntimeError, match="must match the size"):
        P.batchnorm_forward(x, torch.zeros(4), torch.ones(3), torch.ones(3), torch.zeros(3))
    with pytest.raises(RuntimeError):
        P.batchnorm_forward(x, torch.zeros(2), torch.ones(2), torch.ones(2), torch.zeros(2))


@pytest.mark.parametrize("train", [True, False])
def test_backward_returns_zeros_shaped_like_its_arguments(train):
    x = torch.randn(2, 3, 4, dtype=torch.float64)
    vs = [torch.randn(3, dtype=torch.float64) for _ in range(4)]
    res = P.batchnorm_backward(torch.randn(2, 3, 4), x, *vs, train)
    assert len(res) == 5
    for r, model in zip(res, [x, *vs]):
        assert r.shape == model.shape and r.dtype == model.dtype and not r.any()


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_sumsquare_forward_gives_two_distinct_untracked_vectors(dtype):
    x = torch.randn(2, 5, 3, 3, dtype=dtype, requires_grad=True)
    s, q = P.sumsquare_forward(x)
    assert s.shape == q.shape == (5,) and s.dtype == q.dtype == dtype
    assert not s.requires_grad and not q.requires_grad
    s[0] = 1
    assert q[0] == 0 and s.data_ptr() != q.data_ptr()


def test_sumsquare_backward_ignores_gradients():
    x = torch.randn(2, 5, 3)
    g = P.sumsquare_backward(x, torch.randn(5), torch.full((5,), float("nan")))
    assert g.shape == x.shape and not g.any()


def test_errors_of_the_library_and_the_binding_layer():
    with pytest.raises(IndexError, match="Dimension out of range"):
        P.sumsquare_forward(torch.zeros(4))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        P.batchnorm_forward(1.0, torch.zeros(3), torch.ones(3), torch.ones(3), torch.zeros(3))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        P.batchnorm_backward(*[torch.zeros(3)] * 6, "yes")
