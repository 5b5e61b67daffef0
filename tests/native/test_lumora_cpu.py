"""Lumora_cpu: SGA and LGA forward on host tensors against NumPy references."""
import ctypes
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
import torch

import Lumora_cpu as L
from lumora_ops.testing import reference as ref
from helpers import (SGA_ORDER, assert_registered, assert_unchanged, bits, num_threads,
                      sga_tensors, snapshot)

FUNCTIONS = {
    "lga_nocuda_forward": "lga forward (NOCUDA)",
    "lga_nocuda_backward": "lga backward (NOCUDA)",
    "lga3d_nocuda_forward": "lga3d forward (NOCUDA)",
    "lga3d_nocuda_backward": "lga3d backward (NOCUDA)",
    "sga_nocuda_backward": "sga backward (NOCUDA)",
    "sga_nocuda_forward": "sga forward (NOCUDA)",
}


def run_sga(t):
    return L.sga_nocuda_forward(*[t[k] for k in SGA_ORDER])


def expected_sga(t):
    guidance = [t[k].numpy() for k in SGA_ORDER[1:5]]
    return ref.sga_forward(t["input"].numpy(), guidance, t["mask"].numpy())


def assert_sga_matches(t):
    out, mask, temp = expected_sga(t)
    assert run_sga(t) == 1
    assert bits(t["output"]) == out.tobytes()
    assert bits(t["mask"]) == mask.tobytes()
    assert bits(t["temp_out"]) == temp.tobytes()


def test_module_exposes_the_six_functions_with_docstrings():
    assert_registered(L, FUNCTIONS)


def test_sga_worked_example():
    x = torch.zeros(1, 1, 3, 2, 1)
    x[0, 0, :, 0, 0] = torch.tensor([1.0, 2, 3])
    x[0, 0, :, 1, 0] = torch.tensor([4.0, 5, 6])
    g = torch.zeros(1, 1, 5, 2, 1)
    g[0, 0, :, 0, 0] = 1
    g[0, 0, :, 1, 0] = torch.tensor([1, 0.5, 0.25, 0.125, 0.0625])
    z = torch.zeros_like(g)
    temp, out, mask = torch.empty_like(x), torch.empty_like(x), torch.zeros_like(x)
    assert L.sga_nocuda_forward(x, g, z, z, z, temp, out, mask) == 1
    assert out[0, 0, :, 0, 0].tolist() == [5, 10, 15]
    assert out[0, 0, :, 1, 0].tolist() == [9.6875, 14.0625, 17.6875]
    assert mask.eq(0).all()  # down wins everywhere (the others give 0)


@pytest.mark.parametrize("shape,wsize,kind", [
    ((1, 1, 3, 2, 1), 5, "random"),
    ((2, 3, 4, 5, 6), 5, "random"),
    ((1, 2, 1, 6, 7), 5, "random"),      # depth 1
    ((1, 2, 4, 1, 9), 5, "random"),      # height 1
    ((1, 2, 4, 9, 1), 5, "random"),      # width 1
    ((1, 2, 5, 19, 37), 5, "random"),    # lane groups with remainders
    ((1, 2, 3, 10, 27), 5, "random"),    # blocks of 16 and 8, then an overlapping 8
    ((1, 2, 4, 9, 13), 5, "int"),        # narrower than 16: a block of 8 and an overlapping one, ties
    ((1, 2, 3, 5, 59), 5, "random"),     # blocks of 32, 16 and 8, then an overlapping 8
    ((2, 1, 6, 11, 34), 7, "random"),    # wsize > 5
    ((1, 2, 4, 8, 18), 5, "int"),        # exact values, many ties
    ((1, 1, 64, 3, 520), 5, "random"),   # long rows, many chunks of 16 columns
    ((1, 2, 5, 11, 32), 5, "random"),    # rows of whole 64-byte lines, a partial block of rows
    ((2, 1, 3, 8, 48), 5, "int"),        # the same, full blocks of 8 rows, ties
])
def test_sga_forward_matches_reference(rng, shape, wsize, kind):
    assert_sga_matches(sga_tensors(rng, shape, wsize, kind))


@pytest.mark.parametrize("width", [32, 37])
def test_sga_outputs_off_line_boundaries(rng, width):
    # output, mask and temp_out as views 3 floats into their storage, so that
    # no row starts on a 64-byte line.
    t = sga_tensors(rng, (1, 2, 4, 10, width))
    for k in ("temp_out", "output", "mask"):
        buf = torch.empty(t[k].numel() + 3)
        view = buf[3:].view(t[k].shape)
        view.copy_(t[k])
        t[k] = view
    assert_sga_matches(t)


@pytest.mark.parametrize("width", [9, 12, 15, 17, 20, 23, 25, 28, 31])
def test_sga_rows_ending_inside_a_vector(rng, width):
    # The last 16-column chunk of a row ends 1, 4 or 7 floats into its first
    # or its second vector, which is read and written as the row's last 8
    # floats; 9 rows, so one block of 8 rows and one of 1.
    assert_sga_matches(sga_tensors(rng, (1, 2, 3, 9, width), kind="int"))


def test_sga_extra_weight_planes_are_ignored(rng):
    t = sga_tensors(rng, (1, 2, 3, 5, 6), wsize=8)
    t5 = {k: v.clone() for k, v in t.items()}
    for k in SGA_ORDER[1:5]:
        t5[k] = t[k][:, :, :5].contiguous()
    run_sga(t), run_sga(t5)
    for k in ("output", "mask", "temp_out"):
        assert bits(t[k]) == bits(t5[k])


def test_sga_nans_follow_the_ordered_comparisons(rng):
    t = sga_tensors(rng, (1, 1, 5, 6, 7))
    x = t["input"]
    x[0, 0, 0, 2, 3] = float("nan")   # NaN at depth 0: stays the best depth
    x[0, 0, 3, 4, 1] = float("nan")   # NaN above depth 0: never the best depth
    t["guidance_up"][0, 0, 1, 3, 5] = float("nan")
    assert_sga_matches(t)


def test_sga_mask_keeps_entry_values_where_down_wins(rng):
    t = sga_tensors(rng, (1, 2, 3, 4, 5), kind="int")
    t["mask"].fill_(9.0)
    assert_sga_matches(t)
    assert (t["mask"] == 9.0).any()


def test_sga_empty_input_writes_nothing():
    shape = (1, 2, 0, 3, 4)
    t = {k: torch.empty(shape) for k in ("input", "temp_out", "output", "mask")}
    for k in SGA_ORDER[1:5]:
        t[k] = torch.empty(1, 2, 5, 3, 4)
    before = snapshot(t.values())
    assert run_sga(t) == 1
    assert_unchanged(before, t.values())


def test_results_do_not_depend_on_thread_count(rng):
    t1 = sga_tensors(rng, (2, 3, 8, 24, 40))
    t2 = {k: v.clone() for k, v in t1.items()}
    x = torch.from_numpy(rng.uniform(-1, 1, (2, 6, 24, 40)).astype(np.float32))
    f = torch.from_numpy(rng.uniform(-1, 1, (2, 27, 24, 40)).astype(np.float32))
    o1, o2 = torch.zeros_like(x), torch.zeros_like(x)
    with num_threads(1):
        run_sga(t1)
        L.lga_nocuda_forward(x, f, o1, 1)
    run_sga(t2)
    L.lga_nocuda_forward(x, f, o2, 1)
    for k in ("output", "mask", "temp_out"):
        assert bits(t1[k]) == bits(t2[k])
    assert bits(o1) == bits(o2)


@pytest.mark.parametrize("threads", [2, 3])
def test_sga_row_ranges_of_threads_end_inside_planes(rng, threads):
    # Large enough for one range of rows per thread: the ranges end inside
    # planes and inside blocks of 8 rows.
    t = sga_tensors(rng, (1, 7, 8, 47, 40))
    with num_threads(threads):
        assert_sga_matches(t)


@pytest.mark.parametrize("shape", [
    (1, 1, 32, 256, 64),    # one plane, 4 column items on 3 threads: blocks of rows wait
    (4, 1, 16, 256, 5),     # narrower than 8: the scalar columns hand over whole planes
    (1, 1, 32, 128, 107),   # rows not on cache lines: runs of several items, one with the edge
])
def test_sga_row_blocks_wait_for_their_columns(rng, shape):
    t = sga_tensors(rng, shape)
    with num_threads(3):
        assert_sga_matches(t)


@pytest.mark.parametrize("kind", ["random", "one-hot", "nan"])
def test_sga_columns_final_from_the_bottom_on_eight_threads(rng, kind):
    # Rows not on cache lines and 16-column items on 8 threads: the column
    # phase goes in segments of 8 rows from the bottom (the top one here of 5
    # rows), and the blocks of rows follow it up. The last block of a row
    # overlaps the one before. One-hot guidance gives ties between up and
    # down; NaNs must lose or win as in the ordered comparisons.
    t = sga_tensors(rng, (1, 1, 12, 61, 341), kind="random" if kind == "nan" else kind)
    if kind == "nan":
        for name, count in (("input", 40), ("guidance_up", 10), ("guidance_down", 10)):
            flat = t[name].view(-1)
            flat[torch.from_numpy(rng.choice(flat.numel(), count, replace=False))] = float("nan")
    with num_threads(8):
        assert_sga_matches(t)


def _lga_tensors(rng, shape, radius, form, kind="random"):
    ws2 = (2 * radius + 1) ** 2
    fshape = (shape[0], 3 * ws2, *shape[2:]) if form == "2d" else (*shape[:2], 3 * ws2, *shape[3:])
    if kind == "int":
        x = rng.integers(-3, 4, shape).astype(np.float32)
        f = rng.integers(-2, 3, fshape).astype(np.float32)
    else:
        x = rng.uniform(-1, 1, shape).astype(np.float32)
        f = rng.uniform(-1, 1, fshape).astype(np.float32)
    return torch.from_numpy(x), torch.from_numpy(f)


LGA_FORMS = {"2d": L.lga_nocuda_forward, "3d": L.lga3d_nocuda_forward}


@pytest.mark.parametrize("form,shape,radius", [
    ("2d", (2, 3, 5, 6), 0),
    ("2d", (1, 1, 4, 5), 0),          # C = 1: both d = +-1 positions outside
    ("2d", (2, 4, 7, 19), 1),         # lane groups with a remainder
    ("2d", (1, 3, 3, 3), 2),          # the window is larger than the plane
    ("2d", (1, 2, 6, 21), 2),
    ("3d", (2, 2, 3, 5, 6), 1),       # group layout (n, c)
    ("3d", (1, 3, 1, 4, 9), 0),
    ("2d", (2, 3, 6, 45), 2),         # row in chunks of 32, 8 and 1 columns
    ("3d", (1, 2, 4, 5, 70), 1),
    ("2d", (1, 2, 5, 48), 2),         # both ends of the row on vector boundaries
    ("3d", (1, 1, 3, 4, 16), 1),
    ("2d", (1, 1, 3, 40), 9),         # window columns more than a vector off the row
    ("2d", (1, 2, 3, 40), 5),         # row-end vectors at a radius other than 1 and 2
    ("2d", (1, 2, 3, 300), 2),        # last columns as the row's last vector
    ("3d", (1, 2, 3, 4, 13), 1),
    ("2d", (1, 12, 5, 50), 2),        # inner slices in blocks of eight, slices left over
    ("3d", (1, 1, 19, 7, 48), 3),     # blocks at a radius fixed at run time
])
def test_lga_forward_matches_reference(rng, form, shape, radius):
    x, f = _lga_tensors(rng, shape, radius, form)
    prior = torch.from_numpy(rng.uniform(-1, 1, shape).astype(np.float32))
    out = prior.clone()
    assert LGA_FORMS[form](x, f, out, radius) == 1
    want = ref.lga_forward(x.numpy(), f.numpy(), radius, prior.numpy(), form)
    assert bits(out) == want.tobytes()


def test_lga_radius0_single_channel_is_sum_of_three_planes(rng):
    x, f = _lga_tensors(rng, (2, 1, 4, 5), 0, "2d", kind="int")
    out = torch.zeros_like(x)
    L.lga_nocuda_forward(x, f, out, 0)
    assert torch.equal(out, (f[:, 0:1] + f[:, 1:2] + f[:, 2:3]) * x)


def test_lga_accumulates_and_negative_radius_changes_nothing(rng):
    x, f = _lga_tensors(rng, (1, 2, 4, 5), 1, "2d", kind="int")
    out = torch.zeros_like(x)
    L.lga_nocuda_forward(x, f, out, 1)
    once = out.clone()
    L.lga_nocuda_forward(x, f, out, 1)
    assert torch.equal(out, 2 * once)
    before = snapshot([out])
    assert L.lga_nocuda_forward(x, f, out, -1) == 1
    assert_unchanged(before, [out])


def test_empty_lga_does_nothing():
    x = torch.empty(0, 3, 4, 5)
    out = torch.empty(0, 3, 4, 5)
    assert L.lga_nocuda_forward(x, torch.empty(0, 27, 4, 5), out, 1) == 1


@pytest.mark.parametrize("radius", [0, 1])
def test_backward_functions_accept_anything_and_change_nothing(rng, radius):
    tensors = [torch.from_numpy(rng.uniform(-1, 1, s).astype(np.float32))
               for s in [(2, 3), (4,), (1, 1, 1), (5, 2), (3,)]]
    tensors.append(torch.arange(6, dtype=torch.float64))
    before = snapshot(tensors)
    assert L.lga_nocuda_backward(*tensors[:5], radius) == 1
    assert L.lga3d_nocuda_backward(*tensors[:5], radius) == 1
    assert L.sga_nocuda_backward(*(tensors * 3)[:15]) == 1
    assert_unchanged(before, tensors)


# --- argument checks -------------------------------------------------------

def _bad_sga_cases():
    def case(**change):
        def make(rng):
            t = sga_tensors(rng, (1, 2, 3, 4, 5))
            for k, v in change.items():
                t[k] = v(t[k]) if callable(v) else v
            return t
        return make
    return {
        "input 4-D": (case(input=lambda x: x[0]), IndexError, "Dimension out of range"),
        "guidance 2-D": (case(guidance_down=torch.zeros(2, 3)), IndexError,
                         "Dimension out of range"),
        "double output": (case(output=lambda x: x.double()), RuntimeError, "Float"),
        "input 6-D": (case(input=lambda x: x[..., None]), RuntimeError, "input must be 5-D"),
        "short output": (case(output=lambda x: x[..., :4].contiguous()), RuntimeError,
                         "output must have shape"),
        "short mask": (case(mask=torch.zeros(10)), RuntimeError, "mask must have shape"),
        "temp_out shape": (case(temp_out=lambda x: x.reshape(2, 1, 3, 4, 5)), RuntimeError,
                           "temp_out must have shape"),
        "wsize 4": (case(guidance_down=lambda g: g[:, :, :4].contiguous()), RuntimeError,
                    "at least 5 weight planes"),
        "guidance disagree": (case(guidance_left=lambda g: torch.zeros(1, 2, 6, 4, 5)),
                              RuntimeError, "guidance_left must have shape"),
        "non-contiguous": (case(guidance_up=lambda g: g.transpose(3, 4).contiguous()
                                .transpose(3, 4)), RuntimeError, "must be contiguous"),
    }


BAD_SGA = _bad_sga_cases()


@pytest.mark.parametrize("name", sorted(BAD_SGA))
def test_rejected_sga_calls_write_nothing(rng, name):
    make, error, text = BAD_SGA[name]
    t = make(rng)
    before = snapshot(t.values())
    with pytest.raises(error, match=text):
        run_sga(t)
    assert_unchanged(before, t.values())


@pytest.mark.parametrize("form,shape,filters_shape,output_shape,error,text", [
    ("2d", (1, 2, 3), (1, 27, 3), (1, 2, 3), IndexError, "Dimension out of range"),
    ("2d", (1, 2, 3, 4, 5), (1, 27, 3, 4, 5), (1, 2, 3, 4, 5), RuntimeError, "must be 4-D"),
    ("2d", (1, 2, 3, 4), (1, 9, 3, 4), (1, 2, 3, 4), RuntimeError, "filters must have shape"),
    ("2d", (1, 2, 3, 4), (1, 27, 3, 4), (1, 2, 3, 3), RuntimeError, "output must have shape"),
    ("3d", (1, 2, 3, 4, 5), (1, 27, 4, 5), (1, 2, 3, 4, 5), RuntimeError,
     "filters must have shape"),
])
def test_rejected_lga_calls_write_nothing(form, shape, filters_shape, output_shape, error, text):
    x, f, out = torch.ones(shape), torch.ones(filters_shape), torch.full(output_shape, 3.0)
    before = snapshot([x, f, out])
    with pytest.raises(error, match=text):
        LGA_FORMS[form](x, f, out, 1)
    assert_unchanged(before, [x, f, out])


def test_lga_rejects_wrong_dtype_and_overlap():
    x, f = torch.ones(1, 2, 3, 4), torch.ones(1, 27, 3, 4)
    with pytest.raises(RuntimeError, match="Float"):
        L.lga_nocuda_forward(x, f.double(), torch.zeros_like(x), 1)
    with pytest.raises(RuntimeError, match="must not share memory with input"):
        L.lga_nocuda_forward(x, f, x, 1)
    with pytest.raises(RuntimeError, match="contiguous"):
        L.lga_nocuda_forward(x.transpose(2, 3).contiguous().transpose(2, 3), f,
                             torch.zeros_like(x), 1)


def test_binding_layer_refuses_wrong_kinds_and_keywords():
    x, f, out = torch.ones(1, 2, 3, 4), torch.ones(1, 27, 3, 4), torch.zeros(1, 2, 3, 4)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        L.lga_nocuda_forward(x, f, out, 1.5)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        L.lga_nocuda_forward(1.0, f, out, 1)
    with pytest.raises(TypeError):
        L.lga_nocuda_forward(input=x, filters=f, output=out, radius=1)
    with pytest.raises(TypeError):
        L.sga_nocuda_backward(x)
    assert out.eq(0).all()


def test_exported_c_routines_compute_in_place():
    lib = ctypes.CDLL(L.__file__)
    fp = ctypes.POINTER(ctypes.c_float)

    def ptr(t):
        return ctypes.cast(t.data_ptr(), fp)
    # The worked example run through the exported down routine.
    data = torch.tensor([1.0, 4, 2, 5, 3, 6])          # (depth 3, height 2, width 1)
    g = torch.tensor([1.0, 1, 1, 0.5, 1, 0.25, 1, 0.125, 1, 0.0625])
    lib.sga_down_forward(1, ptr(g), 2, 1, 3, 5, ptr(data))
    assert data.tolist() == [5, 9.6875, 10, 14.0625, 15, 17.6875]
    top, temp, mask = torch.tensor([1.0, 5, float("nan")]), torch.tensor([2.0, 5, 1]), torch.zeros(3)
    lib.Max(3, ptr(temp), ptr(top), ptr(mask), 2)
    assert top[:2].tolist() == [2, 5] and mask.tolist() == [2, 0, 0]
    for name in ("sga_nokernel_forward", "sga_up_forward", "sga_right_forward",
                 "sga_left_forward", "lga_forward", "lga3d_forward", "lga_filtering_forward"):
        assert hasattr(lib, name)


def _other_python():
    """An interpreter of another minor version that actually runs, if any."""
    import glob
    mine = (sys.version_info.major, sys.version_info.minor)
    candidates = [shutil.which(f"python3.{m}") for m in range(8, 20)]
    candidates += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/*/bin/python3.*")))
    for exe in filter(None, candidates):
        try:
            r = subprocess.run([exe, "-c", "import sys; print(*sys.version_info[:2])"],
                               capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if r.returncode == 0 and tuple(map(int, r.stdout.split())) != mine:
            return exe
    return None


def test_import_into_another_python_version_fails_with_version_text():
    other = _other_python()
    if other is None:
        pytest.skip("no Python interpreter of another minor version on this machine")
    torch_lib = os.path.join(os.path.dirname(torch.__file__), "lib")
    code = ("import importlib.machinery, importlib.util\n"
            f"loader = importlib.machinery.ExtensionFileLoader('Lumora_cpu', {L.__file__!r})\n"
            "importlib.util.module_from_spec(importlib.util.spec_from_loader('Lumora_cpu', loader))\n")
    env = dict(os.environ, LD_LIBRARY_PATH=torch_lib)
    r = subprocess.run([other, "-c", code], capture_output=True, text=True, env=env)
    assert r.returncode != 0
    assert "ImportError" in r.stderr
    if "undefined symbol" in r.stderr:
        # torch's own libtorch_python binds symbols of the interpreter it was built for.
        pytest.skip(f"{other} cannot load torch's libraries, so the module's init never runs")
    assert "Python version mismatch: module was compiled for Python" in r.stderr
