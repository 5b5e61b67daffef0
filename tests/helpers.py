"""Helpers of the tests: tensors of the native modules' calls, cases of the
package's operators, byte-exact comparisons and a thread-count block.
Imported by name (``from helpers import ...``); the fixtures are in
``conftest.py``."""
import contextlib

import numpy as np
import torch


def bits(t):
    """Raw bytes of a tensor, so that NaNs compare equal to themselves."""
    return t.detach().cpu().contiguous().reshape(-1).view(torch.uint8).numpy().tobytes()


def snapshot(tensors):
    return [bits(t) for t in tensors]


def assert_unchanged(before, tensors):
    assert before == snapshot(tensors)


def assert_registered(module, docs):
    """`module` has exactly the public functions named in `docs`, each with a
    docstring that ends in the text given there."""
    assert sorted(n for n in dir(module) if not n.startswith("_")) == sorted(docs)
    for name, doc in docs.items():
        assert getattr(module, name).__doc__.strip().endswith(doc), name


# --- native-module tests: SGA tensors of the module calls ------------------

def sga_tensors(rng, shape, wsize=5, kind="random"):
    n, c, d, h, w = shape
    if kind == "random":
        x = rng.uniform(-1, 1, shape).astype(np.float32)
        g = [rng.uniform(0, 0.5, (n, c, wsize, h, w)).astype(np.float32) for _ in range(4)]
    else:  # small integers: exact arithmetic and many ties
        x = rng.integers(-2, 3, shape).astype(np.float32)
        g = [rng.integers(0, 2, (n, c, wsize, h, w)).astype(np.float32) for _ in range(4)]
        if kind == "one-hot":
            # One weight 1 per pixel, the others 0: values and gradients stay
            # small integers (exact) however long the scan lines are.
            for gd in g:
                pick = rng.integers(0, 5, (n, c, 1, h, w))
                gd[:, :, :5] = (np.arange(5).reshape(1, 1, 5, 1, 1) == pick)
    t = {"input": torch.from_numpy(x)}
    for name, gd in zip(("guidance_down", "guidance_up", "guidance_right", "guidance_left"), g):
        t[name] = torch.from_numpy(gd)
    t["temp_out"] = torch.full(shape, 7.0)
    t["output"] = torch.full(shape, -7.0)
    t["mask"] = torch.zeros(shape)
    return t


SGA_ORDER = ("input", "guidance_down", "guidance_up", "guidance_right", "guidance_left",
             "temp_out", "output", "mask")


BACKWARD_ORDER = ("input", "guidance_down", "guidance_up", "guidance_right", "guidance_left",
                  "temp_out", "mask", "max_idx", "gradOutput", "temp_grad", "gradInput",
                  "grad_down", "grad_up", "grad_right", "grad_left")
GUIDANCE = SGA_ORDER[1:5]
GRADS = ("grad_down", "grad_up", "grad_right", "grad_left")


def to(t, device):
    return {k: v.to(device) for k, v in t.items()}


def host(t):
    return {k: v.cpu() for k, v in t.items()}


def forward(lumora, t):
    return lumora.sga_cuda_forward(*[t[k] for k in SGA_ORDER])


def backward_tensors(t, rng):
    """Forward outputs plus scratch and zeroed gradients for a backward call."""
    shape = t["input"].shape
    b = dict(t)
    b["max_idx"] = torch.full((shape[0], shape[1], shape[3], shape[4]), -1.0)
    b["gradOutput"] = torch.from_numpy(rng.uniform(-1, 1, shape).astype(np.float32))
    b["temp_grad"] = torch.full(shape, 5.0)
    b["gradInput"] = torch.zeros(shape)
    for g, name in zip(GRADS, GUIDANCE):
        b[g] = torch.zeros_like(t[name])
    return b


# --- package tests ------------------------------------------------------------

def normalized(t, dim=2):
    """Weights divided by their absolute sum along `dim` (bounded recurrences)."""
    return t / t.abs().sum(dim, keepdim=True)


def sga_case(shape, wsize=5, seed=0, integer=False, dtype=torch.float32):
    """(input, [down, up, right, left]) for a volume of `shape`: random values
    and absolute-sum-normalised weights, or small integers (exact arithmetic)."""
    gen = torch.Generator().manual_seed(seed)
    n, c, _, h, w = shape
    gshape = (n, c, wsize, h, w)
    if integer:
        x = torch.randint(-3, 4, shape, generator=gen).to(dtype)
        g = [torch.randint(-1, 2, gshape, generator=gen).to(dtype) for _ in range(4)]
    else:
        x = torch.randn(shape, generator=gen, dtype=dtype)
        g = [normalized(torch.rand(gshape, generator=gen, dtype=dtype) * 2 - 1) for _ in range(4)]
    return x, g


def lga_case(form, shape, radius, seed=0, integer=False):
    """(input, filters) for LGA of `form` "2d" or "3d"."""
    gen = torch.Generator().manual_seed(seed)
    planes = 3 * (2 * radius + 1) ** 2
    fshape = list(shape)
    fshape[1 if form == "2d" else 2] = planes
    if integer:
        return (torch.randint(-3, 4, shape, generator=gen).float(),
                torch.randint(-2, 3, fshape, generator=gen).float())
    return torch.randn(shape, generator=gen), torch.randn(fshape, generator=gen) / planes


@contextlib.contextmanager
def num_threads(n):
    """torch's thread count set to n inside the block, restored after it."""
    before = torch.get_num_threads()
    torch.set_num_threads(n)
    try:
        yield
    finally:
        torch.set_num_threads(before)
