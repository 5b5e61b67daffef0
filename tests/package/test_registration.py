"""The operators as registered with the dispatcher: torch.library.opcheck and
torch.compile(fullgraph=True), on the host routines and the emulated kernels."""
import pytest
import torch

import lumora_ops
from helpers import bits, lga_case, sga_case


def sga_args(requires_grad):
    x, g = sga_case((1, 2, 3, 4, 5))
    return tuple(t.requires_grad_(requires_grad) for t in (x, *g))


def lga_args(form, requires_grad):
    shape = (1, 2, 4, 5) if form == "2d" else (1, 2, 3, 4, 5)
    x, f = lga_case(form, shape, 1)
    return x.requires_grad_(requires_grad), f.requires_grad_(requires_grad), 1


def sga_backward_args():
    args = sga_args(False)
    _, temp_out, mask = torch.ops.lumora_ops.sga(*args)
    return (torch.randn(args[0].shape), *args, temp_out, mask)


def lga_backward_args(form):
    x, f, r = lga_args(form, False)
    return torch.randn(x.shape), x, f, r


OPCHECK_CASES = {
    "sga": lambda rg: sga_args(rg),
    "sga_inference": lambda rg: sga_args(rg),
    "lga": lambda rg: lga_args("2d", rg),
    "lga3d": lambda rg: lga_args("3d", rg),
    "sga_backward": lambda rg: sga_backward_args(),
    "lga_backward": lambda rg: lga_backward_args("2d"),
    "lga3d_backward": lambda rg: lga_backward_args("3d"),
}


# The backward ops run with inputs that do not require gradients (their own
# autograd formula only refuses double backward).
@pytest.mark.parametrize("name,requires_grad", [
    (name, rg) for name in sorted(OPCHECK_CASES)
    for rg in ((False,) if name.endswith("_backward") or name == "sga_inference"
               else (False, True))])
def test_opcheck(backend, name, requires_grad):
    op = getattr(torch.ops.lumora_ops, name).default
    torch.library.opcheck(op, OPCHECK_CASES[name](requires_grad))


def aggregate(x, down, up, right, left, filters):
    return lumora_ops.lga3d(lumora_ops.sga(x, down, up, right, left), filters, 1)


def test_compiled_ops_equal_eager_bit_for_bit(backend):
    x, g = sga_case((1, 2, 3, 4, 5), seed=4)
    _, f = lga_case("3d", (1, 2, 3, 4, 5), 1, seed=5)
    go = torch.randn(x.shape)
    results = []
    for fn in (aggregate, torch.compile(aggregate, fullgraph=True)):
        leaves = [t.clone().requires_grad_() for t in (x, *g, f)]
        out = fn(*leaves)
        out.backward(go)
        results.append([bits(out)] + [bits(t.grad) for t in leaves])
    assert results[0] == results[1]


def test_double_backward_raises_a_clear_error():
    leaves = [t.requires_grad_() for t in sga_args(False)]
    y = lumora_ops.sga(*leaves).pow(2).sum()
    grads = torch.autograd.grad(y, leaves, create_graph=True)
    with pytest.raises(RuntimeError, match="double backward"):
        grads[0].sum().backward()
