"""How every entry point of the four modules treats its tensor arguments.

A tensor that a call writes shares memory with no other tensor argument of the
call (the error names both, and nothing is written); tensors that are only read
may overlap freely. Every written tensor has its version bumped, as the tensor
library's in-place operations do. A negative LGA radius reads no weight.
"""
import ctypes
import itertools
import zlib

import numpy as np
import pytest
import torch

import Lumora_cpu
import pelnorm_cpu
from helpers import assert_unchanged, bits, snapshot

SGA_SHAPE = (1, 2, 2, 3, 4)       # num, channel, depth, height, width
PN_SHAPE = (2, 3, 4)              # batch norm: N, C, L


def _uniform(rng, shape, lo=-1.0, hi=1.0):
    return torch.from_numpy(rng.uniform(lo, hi, shape).astype(np.float32))


def _sga_forward(rng):
    n, c, d, h, w = SGA_SHAPE
    t = {"input": _uniform(rng, SGA_SHAPE)}
    for k in ("guidance_down", "guidance_up", "guidance_right", "guidance_left"):
        t[k] = _uniform(rng, (n, c, 5, h, w), 0.0, 0.5)
    t["temp_out"] = torch.zeros(SGA_SHAPE)
    t["output"] = torch.zeros(SGA_SHAPE)
    t["mask"] = torch.zeros(SGA_SHAPE)
    return t, ()


def _sga_backward(rng):
    t, _ = _sga_forward(rng)
    n, c, d, h, w = SGA_SHAPE
    del t["output"]
    t["temp_out"] = _uniform(rng, SGA_SHAPE)
    t["mask"] = torch.from_numpy(rng.integers(0, 4, SGA_SHAPE).astype(np.float32))
    t["max_idx"] = torch.zeros(n, c, h, w)
    t["gradOutput"] = _uniform(rng, SGA_SHAPE)
    t["temp_grad"] = torch.zeros(SGA_SHAPE)
    t["gradInput"] = torch.zeros(SGA_SHAPE)
    for k in ("grad_down", "grad_up", "grad_right", "grad_left"):
        t[k] = torch.zeros(n, c, 5, h, w)
    order = ("input", "guidance_down", "guidance_up", "guidance_right", "guidance_left",
             "temp_out", "mask", "max_idx", "gradOutput", "temp_grad", "gradInput", "grad_down",
             "grad_up", "grad_right", "grad_left")
    return {k: t[k] for k in order}, ()


def _lga_shapes(form, radius=1):
    ws2 = (2 * radius + 1) ** 2
    return ((2, 3, 4, 5), (2, 3 * ws2, 4, 5)) if form == "2d" else \
        ((1, 2, 3, 4, 5), (1, 2, 3 * ws2, 4, 5))


def _lga_forward(form):
    def make(rng):
        xs, fs = _lga_shapes(form)
        return {"input": _uniform(rng, xs), "filters": _uniform(rng, fs),
                "output": torch.zeros(xs)}, (1,)
    return make


def _lga_backward(form):
    def make(rng):
        xs, fs = _lga_shapes(form)
        return {"input": _uniform(rng, xs), "filters": _uniform(rng, fs),
                "gradOutput": _uniform(rng, xs), "gradInput": torch.zeros(xs),
                "gradFilters": torch.zeros(fs)}, (1,)
    return make


def _pn_stats(rng):
    x = _uniform(rng, PN_SHAPE)
    ex = x.mean((0, 2))
    return x, ex, ex * ex + _uniform(rng, (PN_SHAPE[1],), 0.5, 1.0)


def _pn(*names, eps=True):
    """Batch-norm arguments: 3-D ones of shape (N, C, L), the rest per channel."""
    def make(rng):
        x, ex, exs = _pn_stats(rng)
        t = {}
        for k in names:
            if k in ("input", "output", "gradoutput", "gradInput"):
                t[k] = x.clone() if k in ("input", "output") else _uniform(rng, PN_SHAPE)
            elif k == "ex":
                t[k] = ex.clone()
            elif k == "exs":
                t[k] = exs.clone()
            else:
                t[k] = _uniform(rng, (PN_SHAPE[1],), 0.5, 1.5)
        return t, ((1e-5,) if eps else ())
    return make


def _pn_cpu(*names, train=None):
    def make(rng):
        t = {k: (_uniform(rng, PN_SHAPE) if k in ("input", "gradoutput")
                 else _uniform(rng, (PN_SHAPE[1],), 0.5, 1.5)) for k in names}
        return t, (() if train is None else (train,))
    return make


BN = ("ex", "exs", "gamma", "beta")

# (module, function, argument builder, the tensors the call writes)
ENTRY_POINTS = [
    ("Lumora_cpu", "sga_nocuda_forward", _sga_forward, {"temp_out", "output", "mask"}),
    ("Lumora_cpu", "sga_nocuda_backward", _sga_backward, set()),
    ("Lumora_cpu", "lga_nocuda_forward", _lga_forward("2d"), {"output"}),
    ("Lumora_cpu", "lga3d_nocuda_forward", _lga_forward("3d"), {"output"}),
    ("Lumora_cpu", "lga_nocuda_backward", _lga_backward("2d"), set()),
    ("Lumora_cpu", "lga3d_nocuda_backward", _lga_backward("3d"), set()),
    ("Lumora", "sga_cuda_forward", _sga_forward, {"temp_out", "output", "mask"}),
    ("Lumora", "sga_cuda_backward", _sga_backward,
     {"temp_out", "max_idx", "temp_grad", "gradInput", "grad_down", "grad_up", "grad_right",
      "grad_left"}),
    ("Lumora", "lga_cuda_forward", _lga_forward("2d"), {"output"}),
    ("Lumora", "lga3d_cuda_forward", _lga_forward("3d"), {"output"}),
    ("Lumora", "lga_cuda_backward", _lga_backward("2d"), {"gradInput", "gradFilters"}),
    ("Lumora", "lga3d_cuda_backward", _lga_backward("3d"), {"gradInput", "gradFilters"}),
    ("pelnorm_gpu", "batchnorm_forward", _pn("input", *BN), set()),
    ("pelnorm_gpu", "batchnorm_inp_forward", _pn("input", *BN), {"input"}),
    ("pelnorm_gpu", "batchnorm_backward", _pn("gradoutput", "input", *BN), set()),
    ("pelnorm_gpu", "batchnorm_inp_backward", _pn("gradoutput", "output", *BN), set()),
    ("pelnorm_gpu", "expectation_backward", _pn("input", "gradEx", "gradExs", eps=False), set()),
    ("pelnorm_gpu", "expectation_inp_backward",
     _pn("gradInput", "output", "gradEx", "gradExs", *BN), {"gradInput"}),
    ("pelnorm_cpu", "batchnorm_forward", _pn_cpu("input", "mean", "std", "gamma", "beta"), set()),
    ("pelnorm_cpu", "batchnorm_backward",
     _pn_cpu("gradoutput", "input", "mean", "std", "gamma", "beta", train=True), set()),
    ("pelnorm_cpu", "sumsquare_backward", _pn_cpu("input", "gradSum", "gradSquare"), set()),
]
ENTRY_IDS = [f"{m}.{f}" for m, f, _, _ in ENTRY_POINTS]


@pytest.fixture(scope="module")
def modules(lumora, pelnorm_gpu):
    return {"Lumora_cpu": Lumora_cpu, "pelnorm_cpu": pelnorm_cpu, "Lumora": lumora,
            "pelnorm_gpu": pelnorm_gpu}


def _results(result):
    """Tensors a call returned (batch-norm functions), as a list."""
    if isinstance(result, torch.Tensor):
        return [result]
    return list(result) if isinstance(result, (list, tuple)) else []


def _call(fn, args, extras):
    return _results(fn(*args.values(), *extras))


# --- the rule on overlapping arguments ----------------------------------------------------------

def _views_into_one_storage(rng, a, b):
    """Two views of one flat buffer, shaped like `a` and `b` and holding their
    values (b's where they overlap): the same start, or random starts that
    often overlap."""
    na, nb = a.numel(), b.numel()
    total = na + nb
    if rng.random() < 0.3:
        oa = ob = 0
    else:
        oa, ob = rng.integers(0, nb + 1), rng.integers(0, na + 1)
    flat = torch.zeros(total + max(oa, ob))
    flat[oa:oa + na] = a.flatten()
    flat[ob:ob + nb] = b.flatten()
    return flat, flat[oa:oa + na].view(a.shape), flat[ob:ob + nb].view(b.shape)


def _storage_overlap(x, y):
    x0, y0 = x.data_ptr(), y.data_ptr()
    return x0 < y0 + 4 * y.numel() and y0 < x0 + 4 * x.numel()


@pytest.mark.parametrize("entry", ENTRY_POINTS, ids=ENTRY_IDS)
def test_random_overlapping_views_are_refused_or_harmless(modules, entry):
    # For every pair of tensor arguments, views of one storage: when the call
    # writes one of them and they overlap, a clear error and nothing written;
    # otherwise exactly the results of the same call on separate copies.
    module, name, make, written = entry
    fn = getattr(modules[module], name)
    rng = np.random.default_rng(zlib.crc32(f"{module}.{name}".encode()))
    names = list(make(rng)[0])
    for i, j in itertools.combinations(range(len(names)), 2):
        for _ in range(6):
            args, extras = make(rng)
            ni, nj = names[i], names[j]
            flat, args[ni], args[nj] = _views_into_one_storage(rng, args[ni], args[nj])
            separate = {k: v.clone() for k, v in args.items()}
            if not (_storage_overlap(args[ni], args[nj]) and {ni, nj} & written):
                want = _call(fn, separate, extras)
                got = _call(fn, args, extras)
                for k in names:
                    assert bits(args[k]) == bits(separate[k]), (ni, nj, k)
                assert [bits(t) for t in got] == [bits(t) for t in want], (ni, nj)
                continue
            others = [v for k, v in args.items() if k not in (ni, nj)]
            before = snapshot([flat, *others])
            with pytest.raises(RuntimeError, match="must not share memory with") as err:
                fn(*args.values(), *extras)
            message = str(err.value)
            assert f" {ni} must not share memory with {nj}" in message or \
                f" {nj} must not share memory with {ni}" in message, message
            assert_unchanged(before, [flat, *others])


def _view_into(args, view, base, offset):
    """Makes `view` a view `offset` elements into the storage that starts with `base`."""
    nb, nv = args[base].numel(), args[view].numel()
    flat = torch.cat([args[base].flatten(), torch.zeros(nv + offset)])
    args[base] = flat[:nb].view(args[base].shape)
    args[view] = flat[offset:offset + nv].view(args[view].shape)
    return args


# The overlaps that gave silently wrong results or memory faults: (module,
# function, the argument made a view, the argument whose storage it lies in,
# offset in elements). The SGA forward cases hold for both builds.
SGA_FORWARD_OVERLAPS = [
    ("output", "input", 0),
    ("mask", "output", 0),
    ("output", "input", 3),
    ("temp_out", "guidance_left", 7),
    ("temp_out", "guidance_down", 0),
]
REPRODUCERS = [
    *[(m, f, *case) for m, f in (("Lumora_cpu", "sga_nocuda_forward"),
                                 ("Lumora", "sga_cuda_forward"))
      for case in SGA_FORWARD_OVERLAPS],
    # max_idx holding gradient values read them as depth indices.
    ("Lumora", "sga_cuda_backward", "max_idx", "gradInput", 0),
    ("Lumora", "sga_cuda_backward", "max_idx", "temp_grad", 5),
    ("Lumora", "sga_cuda_backward", "max_idx", "grad_down", 0),
    ("Lumora", "sga_cuda_backward", "gradInput", "gradOutput", 0),
    ("Lumora", "sga_cuda_backward", "temp_grad", "gradOutput", 0),
    ("Lumora", "sga_cuda_backward", "grad_up", "grad_down", 0),
    ("Lumora", "sga_cuda_backward", "grad_left", "gradInput", 2),
    ("Lumora", "sga_cuda_backward", "temp_out", "input", 0),
    ("Lumora", "lga_cuda_backward", "gradFilters", "filters", 0),
    ("Lumora", "lga3d_cuda_backward", "gradFilters", "filters", 0),
    ("pelnorm_gpu", "batchnorm_inp_forward", "gamma", "input", 2),
    ("pelnorm_gpu", "expectation_inp_backward", "gradInput", "output", 1),
]


@pytest.mark.parametrize("module,name,view,base,offset", REPRODUCERS)
def test_overlapping_written_argument_is_refused_before_any_write(modules, rng, module, name,
                                                                  view, base, offset):
    make = {(m, f): mk for m, f, mk, _ in ENTRY_POINTS}[(module, name)]
    args, extras = make(rng)
    args = _view_into(args, view, base, offset)
    before = snapshot(args.values())
    with pytest.raises(RuntimeError, match=rf"{name}: ({view} must not share memory with {base}"
                                           rf"|{base} must not share memory with {view})$"):
        getattr(modules[module], name)(*args.values(), *extras)
    assert_unchanged(before, args.values())


def test_exact_in_place_form_stays_allowed(pelnorm_gpu, rng):
    # batchnorm_inp_forward writes its result over its own input.
    x, ex, exs = _pn_stats(rng)
    gamma, beta = _uniform(rng, (3,), 0.5, 1.5), _uniform(rng, (3,))
    want = pelnorm_gpu.batchnorm_forward(x, ex, exs, gamma, beta, 1e-5)
    out = pelnorm_gpu.batchnorm_inp_forward(x, ex, exs, gamma, beta, 1e-5)
    assert out.data_ptr() == x.data_ptr() and bits(x) == bits(want)


# --- version counters ---------------------------------------------------------------------------

@pytest.mark.parametrize("entry", ENTRY_POINTS, ids=ENTRY_IDS)
def test_every_written_tensor_and_only_those_are_bumped_in_version(modules, rng, entry):
    module, name, make, written = entry
    args, extras = make(rng)
    before = {k: v._version for k, v in args.items()}
    getattr(modules[module], name)(*args.values(), *extras)
    bumped = {k for k, v in args.items() if v._version > before[k]}
    assert bumped == written


@pytest.mark.parametrize("module", ["Lumora_cpu", "Lumora"])
def test_autograd_refuses_a_saved_tensor_that_a_call_overwrote(modules, rng, module):
    args, extras = _lga_forward("2d")(rng)
    weight = torch.ones_like(args["output"], requires_grad=True)
    loss = (weight * args["output"]).sum()          # saves output for the backward
    fn = "lga_nocuda_forward" if module == "Lumora_cpu" else "lga_cuda_forward"
    getattr(modules[module], fn)(*args.values(), *extras)
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        loss.backward()


def test_inference_tensors_are_refused_outside_inference_mode(rng):
    args, extras = _lga_forward("2d")(rng)
    with torch.inference_mode():
        args["output"] = torch.zeros(args["output"].shape)
    before = snapshot(args.values())
    with pytest.raises(RuntimeError, match="output is an inference tensor"):
        Lumora_cpu.lga_nocuda_forward(*args.values(), *extras)
    assert_unchanged(before, args.values())
    with torch.inference_mode():
        assert Lumora_cpu.lga_nocuda_forward(*args.values(), *extras) == 1


# --- the 32-bit element limit -------------------------------------------------------------------

LIMIT = 2**31 - 1


def _untouched(*shape):
    """A float tensor that is only allocated: the system maps its pages lazily,
    and no call below touches them (8 GiB of address space, no memory)."""
    try:
        return torch.empty(shape)
    except RuntimeError as e:   # a system that does not overcommit
        pytest.skip(f"cannot reserve {shape} floats: {e}")


# (module, function, shape of the oversized first tensor, further tensors, scalars)
OVERSIZED_CALLS = [
    ("Lumora_cpu", "lga_nocuda_forward", (1, LIMIT + 1, 1, 1), 2, (1,)),
    ("Lumora_cpu", "sga_nocuda_forward", (1, 1, 1, 1, LIMIT + 1), 7, ()),
    ("Lumora", "lga_cuda_backward", (1, LIMIT + 1, 1, 1), 4, (1,)),
    ("Lumora", "lga3d_cuda_backward", (1, 1, LIMIT + 1, 1, 1), 4, (1,)),
    ("Lumora", "sga_cuda_forward", (1, 1, 1, 1, LIMIT + 1), 7, ()),
    ("Lumora", "sga_cuda_backward", (1, 1, 1, 1, LIMIT + 1), 14, ()),
    ("pelnorm_gpu", "batchnorm_inp_forward", (1, 1, LIMIT + 1), 4, (1e-5,)),
    ("pelnorm_gpu", "expectation_forward", (1, 1, LIMIT + 1), 0, ()),
]


@pytest.mark.parametrize("module,name,shape,others,extras", OVERSIZED_CALLS,
                         ids=[f"{m}.{f}" for m, f, *_ in OVERSIZED_CALLS])
def test_element_limit_is_checked_before_any_work(modules, module, name, shape, others, extras):
    # 2^31 elements would wrap the 32-bit indexing: refused first, with nothing
    # written. The other tensors are 5-D, as the SGA calls read the weight
    # planes of guidance_down before any check.
    rest = [torch.full((1, 1, 5, 1, 2), 3.0) for _ in range(others)]
    before = snapshot(rest)
    with pytest.raises(RuntimeError, match=rf"^{name}: input has {LIMIT + 1} elements; at most "
                                           r"2\^31 - 1 are supported"):
        getattr(modules[module], name)(_untouched(*shape), *rest, *extras)
    assert_unchanged(before, rest)


@pytest.mark.parametrize("module,name", [("Lumora_cpu", "lga_nocuda_forward"),
                                         ("Lumora", "lga_cuda_forward")])
def test_largest_admitted_element_count(modules, module, name):
    # A negative radius passes every check and then does no work, so the largest
    # count the checks admit is seen without touching the tensors.
    x, out = _untouched(1, LIMIT, 1, 1), _untouched(1, LIMIT, 1, 1)
    assert getattr(modules[module], name)(x, torch.empty(0), out, -1) == 1


# --- negative LGA radius ------------------------------------------------------------------------

@pytest.mark.parametrize("radius", [-1, -2**31])
@pytest.mark.parametrize("filters", [torch.empty(0), torch.ones(1)], ids=["empty", "one"])
@pytest.mark.parametrize("form", ["2d", "3d"])
@pytest.mark.parametrize("module", ["Lumora_cpu", "Lumora"])
def test_negative_radius_reads_no_weight_and_adds_nothing(modules, rng, module, form, filters,
                                                         radius):
    x = _uniform(rng, _lga_shapes(form)[0])
    out = torch.full_like(x, 2.5)
    prefix = "lga" if form == "2d" else "lga3d"
    fn = getattr(modules[module], f"{prefix}_{'nocuda' if module == 'Lumora_cpu' else 'cuda'}"
                                  f"_forward")
    assert fn(x, filters, out, radius) == 1
    assert out.eq(2.5).all()


@pytest.mark.parametrize("radius", [-1, -2**31])
@pytest.mark.parametrize("form", ["2d", "3d"])
def test_negative_radius_backward_gives_zero_gradients(lumora, rng, form, radius):
    # The forward adds nothing for a negative radius, so its output does not
    # depend on input or filters: gradInput is cleared (its prior content is
    # discarded as always), and nothing is added to gradFilters.
    xs, fs = _lga_shapes(form)
    x, go, f = _uniform(rng, xs), _uniform(rng, xs), _uniform(rng, fs)
    gi, gf = torch.full(xs, 3.0), torch.full(fs, 7.0)
    fn = lumora.lga_cuda_backward if form == "2d" else lumora.lga3d_cuda_backward
    assert fn(x, f, go, gi, gf, radius) == 1
    assert not gi.any() and gf.eq(7).all()
    empty = torch.empty(0)
    assert fn(x, empty, go, gi, empty.clone(), radius) == 1


def test_exported_lga_routines_do_nothing_for_the_most_negative_radius():
    lib = ctypes.CDLL(Lumora_cpu.__file__)
    fp, i = ctypes.POINTER(ctypes.c_float), ctypes.c_int
    for routine in ("lga_filtering_forward", "lga_filter_backward", "lga_data_backward"):
        getattr(lib, routine).argtypes = [i, fp, fp, i, i, i, i, fp]
    one, out = torch.ones(4), torch.full((4,), 2.0)
    ptr = [ctypes.cast(t.data_ptr(), fp) for t in (one, out)]
    for routine in ("lga_filtering_forward", "lga_filter_backward", "lga_data_backward"):
        getattr(lib, routine)(4, ptr[0], ptr[0], 2, 2, 1, -2**31, ptr[1])
        assert out.eq(2).all(), routine
