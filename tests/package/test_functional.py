"""lumora_ops.sga / lga / lga3d: values and gradients against plain references,
on the host routines and on the emulated GPU kernels."""
import pytest
import torch

import lumora_ops
from lumora_ops.testing import reference as ref
from helpers import bits, lga_case, num_threads, sga_case

# (shape, wsize): a general case, depth 1, single-pixel down/up and right/left
# scan lines, and extra weight planes that the operator ignores.
SGA_SAMPLES = [((1, 2, 4, 5, 6), 5), ((2, 1, 1, 3, 4), 5), ((1, 1, 3, 1, 5), 5),
               ((1, 2, 3, 4, 1), 5), ((1, 1, 3, 3, 3), 7)]
# Rows of 8 columns and more take the host backward's vector path (chunks
# of 8 columns, a tail chunk past the last whole one, windows over the row ends).
LGA_SAMPLES = [("2d", (2, 3, 5, 6), 1), ("2d", (1, 1, 4, 5), 0), ("2d", (1, 2, 4, 4), 2),
               ("3d", (1, 2, 3, 4, 5), 1), ("2d", (1, 2, 6, 21), 2), ("3d", (1, 2, 3, 5, 19), 1),
               ("2d", (1, 1, 5, 20), 3)]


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
    # passes no gradient where the first-pixel rule says so (float32).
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


# Planes wider and narrower than one vector of 8, rows that end inside a
# vector, depth 1, one row; 16-column-aligned rows take the streamed stores.
ALLOCATION_SHAPES = [(1, 2, 4, 5, 6), (1, 1, 3, 9, 21), (2, 1, 1, 7, 16), (1, 1, 5, 1, 40),
                     (1, 1, 6, 33, 64)]


@pytest.mark.parametrize("shape", ALLOCATION_SHAPES)
def test_sga_forward_without_grad_equals_the_recorded_forward_and_the_module(shape):
    x, g = sga_case(shape, seed=21)
    want_out, want_temp, want_mask = (torch.empty(shape), torch.empty(shape),
                                      torch.zeros(shape))
    from lumora_ops import _ext
    _ext.lumora_cpu().sga_nocuda_forward(x, *g, want_temp, want_out, want_mask)
    for n in (1, max(torch.get_num_threads(), 4)):
        with num_threads(n):
            with torch.no_grad():
                plain = lumora_ops.sga(x, *g)
            got, temp, mask = torch.ops.lumora_ops.sga(x, *g)
            leaves = [t.clone().requires_grad_() for t in (x, *g)]
            recorded = lumora_ops.sga(*leaves)
        assert bits(plain) == bits(want_out) == bits(got) == bits(recorded)
        assert bits(temp) == bits(want_temp) and bits(mask) == bits(want_mask)


@pytest.mark.parametrize("form,shape,radius", LGA_SAMPLES + [("2d", (1, 2, 9, 21), 1),
                                                             ("3d", (1, 1, 3, 5, 3), 2),
                                                             ("2d", (1, 12, 5, 50), 2)])
def test_lga_fresh_output_equals_the_module_into_zeros(form, shape, radius):
    x, f = lga_case(form, shape, radius, seed=22)
    from lumora_ops import _ext
    want = torch.zeros(shape)
    getattr(_ext.lumora_cpu(), ("lga" if form == "2d" else "lga3d") + "_nocuda_forward")(
        x, f, want, radius)
    assert bits(lga_op(form)(x, f, radius)) == bits(want)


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
    runs = []
    for n in (1, max(torch.get_num_threads(), 4)):
        with num_threads(n):
            _, sga_grads = grads_of(lumora_ops.sga, [x, *g], go)
            _, lga_grads = grads_of(lambda a, b: lumora_ops.lga(a, b, 1), [xl, fl], lgo)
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


def _strided(t, kind):
    if kind == "channels_last":
        return t.contiguous(memory_format=torch.channels_last_3d if t.dim() == 5
                            else torch.channels_last)
    # A view that skips every other element of the last dimension.
    wide = torch.zeros(*t.shape[:-1], 2 * t.shape[-1])
    wide[..., ::2] = t
    return wide[..., ::2]


@pytest.mark.parametrize("kind", ["channels_last", "view"])
def test_non_contiguous_inputs_give_the_contiguous_result(backend, kind):
    x, g = sga_case((1, 2, 3, 4, 5), seed=9)
    xl, f = lga_case("2d", (1, 2, 4, 5), 1, seed=10)
    x3, f3 = lga_case("3d", (1, 2, 3, 4, 5), 1, seed=10)
    cases = [(lumora_ops.sga, [x, *g]), (lambda a, b: lumora_ops.lga(a, b, 1), [xl, f]),
             (lambda a, b: lumora_ops.lga3d(a, b, 1), [x3, f3])]
    for fn, args in cases:
        go = torch.randn(args[0].shape)
        strided = [_strided(t, kind) for t in args]
        assert not any(t.is_contiguous() for t in strided)
        want, want_grads = grads_of(fn, args, go)
        got, got_grads = grads_of(fn, strided, _strided(go, kind))
        assert bits(got) == bits(want)
        assert [bits(t) for t in got_grads] == [bits(t) for t in want_grads]


@pytest.mark.parametrize("device_type,dtype", [("cpu", torch.bfloat16), ("cpu", torch.float16)])
def test_autocast_computes_in_float32_and_returns_the_input_dtype(device_type, dtype):
    x, g = sga_case((1, 2, 3, 4, 5), seed=13)
    xl, f = lga_case("2d", (1, 2, 4, 5), 1, seed=14)
    low = [t.to(dtype) for t in (x, *g)]
    low_l = [t.to(dtype) for t in (xl, f)]
    with torch.autocast(device_type, dtype=dtype):
        leaves = [t.clone().requires_grad_() for t in low]
        out = lumora_ops.sga(*leaves)
        out_l = lumora_ops.lga(*low_l, 1)
    assert out.dtype == dtype and out_l.dtype == dtype
    # The values of the float32 path on the same (rounded) inputs.
    assert bits(out) == bits(lumora_ops.sga(*[t.float() for t in low]).to(dtype))
    assert bits(out_l) == bits(lumora_ops.lga(*[t.float() for t in low_l], 1).to(dtype))
    out.float().sum().backward()
    assert all(t.grad.dtype == dtype for t in leaves)


def _bad_calls():
    x, g = sga_case((1, 2, 3, 4, 5))
    xl, f = lga_case("2d", (1, 2, 4, 5), 1)
    x3, f3 = lga_case("3d", (1, 2, 3, 4, 5), 1)
    sga, lga, lga3d = lumora_ops.sga, lumora_ops.lga, lumora_ops.lga3d
    return {
        "sga input float64": (TypeError, "down must be float64 like input", sga,
                              (x.double(), *g)),
        "sga input float16": (TypeError, "input must be float32", sga, (x.half(), *g)),
        "sga up float16": (TypeError, "up must be float32", sga, (x, g[0], g[1].half(), *g[2:])),
        "sga input 4-D": (ValueError, "input must be 5-D", sga, (x[0], *g)),
        "sga left width": (ValueError, "left must have shape", sga, (x, *g[:3], g[3][..., :4])),
        "sga down 4 planes": (ValueError, "down must have shape", sga, (x, g[0][:, :, :4], *g[1:])),
        "sga right 6 planes": (ValueError, "right must have the shape of down",
                               sga, (x, *g[:2], torch.cat([g[2], g[2][:, :, :1]], 2), g[3])),
        "lga filters float64": (TypeError, "filters must be float32 like input", lga,
                                (xl, f.double(), 1)),
        "lga input 5-D": (ValueError, "input must be 4-D", lga, (x3, f3, 1)),
        "lga radius": (ValueError, r"filters must have shape .* radius 2", lga, (xl, f, 2)),
        "lga negative radius": (ValueError, "radius must be at least 0", lga, (xl, f, -1)),
        "lga radius 1.9": (ValueError, "lga: radius must be an integer, got 1.9", lga,
                           (xl, f, 1.9)),
        "lga radius text": (ValueError, "radius must be an integer, got '1'", lga, (xl, f, "1")),
        "lga3d radius nan": (ValueError, "lga3d: radius must be an integer, got nan", lga3d,
                             (x3, f3, float("nan"))),
        "lga3d filters planes": (ValueError, "filters must have shape", lga3d, (x3, f3[:, :, :9], 1)),
    }


BAD_CALLS = _bad_calls()


@pytest.mark.parametrize("case", sorted(BAD_CALLS))
def test_wrong_dtypes_and_shapes_raise_naming_the_argument(case):
    error, text, fn, args = BAD_CALLS[case]
    with pytest.raises(error, match=text):
        fn(*args)


@pytest.mark.parametrize("shape", [(0, 2, 3, 4, 5), (1, 2, 0, 4, 5), (1, 2, 3, 0, 5)])
def test_empty_volumes_give_empty_results_and_zero_gradients(backend, shape):
    x, g = sga_case(shape)
    out, grads = grads_of(lumora_ops.sga, [x, *g], torch.ones(shape))
    assert out.shape == shape and all(not t.any() for t in grads)
