"""lumora_ops.sga / lga / lga3d: values and gradients against plain references,
on the host routines and on the emulated GPU kernels."""
import pytest
import torch

import lumora_ops
import reference as ref
from conftest import bits, lga_case, sga_case

# (shape, wsize): a general case, depth 1, single-pixel down/up and right/left
# scan lines, and extra weight planes that the operator ignores.
SGA_SAMPLES = [((1, 2, 4, 5, 6), 5), ((2, 1, 1, 3, 4), 5), ((1, 1, 3, 1, 5), 5),
               ((1, 2, 3, 4, 1), 5), ((1, 1, 3, 3, 3), 7)]
LGA_SAMPLES = [("2d", (2, 3, 5, 6), 1), ("2d", (1, 1, 4, 5), 0), ("2d", (1, 2, 4, 4), 2),
               ("3d", (1, 2, 3, 4, 5), 1)]


def lga_op(form):
    return lumora_ops.lga if form == "2d" else lumora_ops.lga3d


def grads_of(fn, tensors, grad_output):
    leaves = [t.detach().clone().requires_grad_() for t in tensors]
    out = fn(*leaves)
    grads = torch.autograd.grad(out, leaves, grad_output)
    return out.detach(), list(grads)


@pytest.mark.parametrize("shape,wsize", SGA_SAMPLES)
def test_sga_values_and_gradients_match_float64_reference(backend, shape, wsize):
    x, g = sga_case(shape, wsize)
    go = torch.randn(shape, generator=torch.Generator().manual_seed(7))
    out, grads = grads_of(lumora_ops.sga, [x, *g], go)
    # The reference composes the directions by the operator's own mask and
    # passes no gradient where the first-pixel rule says so.
    mask = torch.ops.lumora_ops.sga(x, *g)[2]
    leaves = [t.double().requires_grad_() for t in (x, *g)]
    want = ref.sga_output_torch(leaves[0], leaves[1:], mask.double())
    want_grads = torch.autograd.grad(want, leaves, go.double())
    torch.testing.assert_close(out.double(), want, rtol=1e-5, atol=1e-5)
    for got, exp in zip(grads, want_grads):
        torch.testing.assert_close(got.double(), exp, rtol=1e-4, atol=1e-5)


def test_sga_forward_is_the_native_forward_bit_for_bit():
    x, g = sga_case((1, 2, 4, 5, 6))
    out, mask, temp = ref.sga_forward(x.numpy(), [t.numpy() for t in g], torch.zeros(x.shape).numpy())
    got, got_temp, got_mask = torch.ops.lumora_ops.sga(x, *g)
    assert bits(got) == bits(torch.from_numpy(out))
    assert bits(got_mask) == bits(torch.from_numpy(mask))
    assert bits(got_temp) == bits(torch.from_numpy(temp))


@pytest.mark.parametrize("integer", [True, False])
def test_sga_cpu_gradients_equal_the_emulated_kernels(integer):
    shape = (1, 2, 4, 5, 6)
    x, g = sga_case(shape, integer=integer, seed=3)
    go = torch.randint(-2, 3, shape).float() if integer else torch.randn(shape)
    results = {}
    for backend in ("host", "emulated"):
        try:
            with lumora_ops.cpu_backend(backend):
                results[backend] = grads_of(lumora_ops.sga, [x, *g], go)
        except ImportError as e:
            pytest.skip(f"emulated Lumora is not built: {e}")
    (out_h, grads_h), (out_e, grads_e) = results["host"], results["emulated"]
    for a, b in zip([out_h, *grads_h], [out_e, *grads_e]):
        if integer:  # every product and sum exact: no rounding difference
            assert bits(a) == bits(b)
        else:        # fused multiply-adds on the kernels' side
            torch.testing.assert_close(a, b, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("form,shape,radius", LGA_SAMPLES)
def test_lga_values_and_gradients_match_float64_reference(backend, form, shape, radius):
    x, f = lga_case(form, shape, radius)
    go = torch.randn(shape, generator=torch.Generator().manual_seed(5))
    out, grads = grads_of(lambda a, b: lga_op(form)(a, b, radius), [x, f], go)
    leaves = [t.double().requires_grad_() for t in (x, f)]
    want = ref.lga_forward_torch(*leaves, radius, form)
    want_grads = torch.autograd.grad(want, leaves, go.double())
    torch.testing.assert_close(out.double(), want, rtol=1e-5, atol=1e-5)
    for got, exp in zip(grads, want_grads):
        torch.testing.assert_close(got.double(), exp, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("form,shape,radius", LGA_SAMPLES[:1] + LGA_SAMPLES[3:])
def test_lga_cpu_gradients_equal_the_emulated_kernels_on_exact_inputs(form, shape, radius):
    x, f = lga_case(form, shape, radius, integer=True)
    go = torch.randint(-2, 3, shape).float()
    fn = lambda a, b: lga_op(form)(a, b, radius)  # noqa: E731
    try:
        with lumora_ops.cpu_backend("emulated"):
            emulated = grads_of(fn, [x, f], go)
    except ImportError as e:
        pytest.skip(f"emulated Lumora is not built: {e}")
    host = grads_of(fn, [x, f], go)
    for a, b in zip([host[0], *host[1]], [emulated[0], *emulated[1]]):
        assert bits(a) == bits(b)


def test_cpu_backward_is_bit_identical_at_any_thread_count():
    x, g = sga_case((2, 4, 8, 32, 48), seed=11)
    go = torch.randn(x.shape)
    xl, fl = lga_case("2d", (2, 4, 32, 48), 1, seed=12)
    lgo = torch.randn(xl.shape)
    threads = torch.get_num_threads()
    runs = []
    for n in (1, max(threads, 4)):
        torch.set_num_threads(n)
        try:
            _, sga_grads = grads_of(lumora_ops.sga, [x, *g], go)
            _, lga_grads = grads_of(lambda a, b: lumora_ops.lga(a, b, 1), [xl, fl], lgo)
        finally:
            torch.set_num_threads(threads)
        runs.append([bits(t) for t in sga_grads + lga_grads])
    assert runs[0] == runs[1]


def test_second_backward_through_the_graph_gives_the_same_gradients(backend):
    x, g = sga_case((1, 2, 3, 4, 5), seed=2)
    leaves = [t.clone().requires_grad_() for t in (x, *g)]
    out = lumora_ops.sga(*leaves)
    go = torch.randn(out.shape)
    first = torch.autograd.grad(out, leaves, go, retain_graph=True)
    second = torch.autograd.grad(out, leaves, go)
    assert [bits(t) for t in first] == [bits(t) for t in second]
