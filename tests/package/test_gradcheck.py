"""torch.autograd.gradcheck of the package's operators in float64 on the host
kernels: the float64 gradient is the derivative of the forward everywhere, the
first pixels of the scan lines included."""
import pytest
import torch

import lumora_ops
from lumora_ops.testing import reference as ref
from helpers import lga_case, sga_case

# (shape, wsize): a general case, depth 1, scan lines of one pixel down/up and
# right/left (every pixel a first pixel), extra weight planes, and a plane
# wider than a vector.
SGA_SHAPES = [((1, 2, 3, 4, 5), 5), ((2, 1, 1, 3, 4), 5), ((1, 1, 3, 1, 5), 5),
              ((1, 1, 2, 4, 1), 5), ((1, 1, 2, 3, 3), 7), ((1, 1, 2, 3, 10), 5)]
LGA_SHAPES = [("2d", (1, 2, 4, 5), 1), ("2d", (2, 1, 3, 3), 0), ("2d", (1, 3, 3, 4), 2),
              ("3d", (1, 2, 3, 4, 5), 1), ("3d", (1, 1, 1, 3, 3), 1)]


@pytest.mark.parametrize("shape,wsize", SGA_SHAPES)
def test_sga_gradcheck_float64(shape, wsize):
    x, g = sga_case(shape, wsize, seed=31)
    leaves = [t.double().requires_grad_() for t in (x, *g)]
    assert torch.autograd.gradcheck(lumora_ops.sga, leaves, eps=1e-6, atol=1e-6, rtol=1e-4)


@pytest.mark.parametrize("shape,wsize", SGA_SHAPES[:3])
def test_sga_float64_gradient_is_the_reference_derivative(shape, wsize):
    # float32 keeps the operator's first-pixel rule (the kernels' bits); float64
    # is the derivative of the forward there too.
    x, g = sga_case(shape, wsize, seed=35)
    leaves = [t.double().requires_grad_() for t in (x, *g)]
    go = torch.randn(shape, dtype=torch.float64)
    got = torch.autograd.grad(lumora_ops.sga(*leaves), leaves, go)
    mask = torch.ops.lumora_ops.sga(*[t.detach() for t in leaves])[2]
    want = torch.autograd.grad(ref.sga_output_torch(leaves[0], leaves[1:], mask,
                                                    first_pixel_rule=False), leaves, go)
    for a, b in zip(got, want):
        torch.testing.assert_close(a, b, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("form,shape,radius", LGA_SHAPES)
def test_lga_gradcheck_float64(form, shape, radius):
    x, f = lga_case(form, shape, radius, seed=32)
    op = lumora_ops.lga if form == "2d" else lumora_ops.lga3d
    leaves = [x.double().requires_grad_(), f.double().requires_grad_()]
    assert torch.autograd.gradcheck(lambda a, b: op(a, b, radius), leaves, eps=1e-6,
                                    atol=1e-6, rtol=1e-4)


def test_float64_forward_equals_float32_within_rounding():
    x, g = sga_case((1, 2, 4, 5, 9), seed=33)
    xl, f = lga_case("3d", (1, 2, 3, 4, 9), 1, seed=34)
    torch.testing.assert_close(lumora_ops.sga(x.double(), *[t.double() for t in g]).float(),
                               lumora_ops.sga(x, *g), rtol=1e-5, atol=1e-6)
    torch.testing.assert_close(lumora_ops.lga3d(xl.double(), f.double(), 1).float(),
                               lumora_ops.lga3d(xl, f, 1), rtol=1e-5, atol=1e-6)
    out, temp, mask = torch.ops.lumora_ops.sga(x.double(), *[t.double() for t in g])
    assert out.dtype == temp.dtype == mask.dtype == torch.float64
