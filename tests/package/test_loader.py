"""The loader keeps the nvcc and the emulated builds of the GPU-family modules
apart: `import Lumora` never finds the emulated build, CUDA tensors go to the
nvcc build, host tensors under the emulated backend to the emulated one, and a
missing or mistaken build is a clear error."""
import importlib.machinery
import importlib.util
import os
import sys

import numpy as np
import pytest
import torch

import lumora_ops
from lumora_ops import _ext
from lumora_ops.nn import _sync_batchnorm_function as sbf
from lumora_ops.testing import reference as ref

from helpers import bits

FAMILY = ("Lumora", "pelnorm_gpu")
EMULATED = {"Lumora": _ext.lumora_emulated, "pelnorm_gpu": _ext.pelnorm_emulated}


def emulated_or_skip(name):
    try:
        return EMULATED[name]()
    except ImportError as e:
        pytest.skip(f"the emulated {name} is not built: {e}")


@pytest.mark.parametrize("name", FAMILY)
def test_emulated_build_is_not_what_import_finds(name):
    module = emulated_or_skip(name)
    assert module.__name__ == f"lumora_ops._emulated.{name}"
    assert sys.modules.get(name) is not module
    spec = importlib.util.find_spec(name)   # the nvcc build, when installed
    if spec is not None:
        assert os.path.realpath(spec.origin) != os.path.realpath(module.__file__)
        assert _ext.emulated_library(spec.origin) is None


def test_both_builds_load_side_by_side():
    emulated = emulated_or_skip("Lumora")
    if importlib.util.find_spec("Lumora") is None:
        pytest.skip("the nvcc build is not installed")
    import Lumora
    assert _ext.lumora_gpu() is Lumora and Lumora is not emulated
    # With the nvcc build loaded, the emulated one still runs its kernels.
    x = np.arange(24, dtype=np.float32).reshape(1, 2, 3, 4)
    f = np.linspace(-1, 1, 27 * 12, dtype=np.float32).reshape(1, 27, 3, 4)
    out = torch.zeros(1, 2, 3, 4)
    emulated.lga_cuda_forward(torch.from_numpy(x), torch.from_numpy(f), out, 1)
    np.testing.assert_allclose(out.numpy(), ref.lga_forward(x, f, 1), rtol=1e-6, atol=1e-5)


class Fake:
    def __init__(self, label):
        self.label = label


@pytest.fixture
def fakes(monkeypatch):
    """Stand-ins for the four GPU-family loaders, so that dispatch to the nvcc
    build can be checked without a GPU."""
    made = {}
    for fn in ("lumora_gpu", "pelnorm_gpu", "lumora_emulated", "pelnorm_emulated"):
        made[fn] = Fake(fn)
        monkeypatch.setattr(_ext, fn, lambda fn=fn: made[fn])
    return made


@pytest.mark.parametrize("name, device, backend, want", [
    ("Lumora", "cuda", "host", "lumora_gpu"),
    ("Lumora", "cuda:1", "emulated", "lumora_gpu"),
    ("pelnorm_gpu", "cuda", "emulated", "pelnorm_gpu"),
    ("Lumora", "cpu", "emulated", "lumora_emulated"),
    ("pelnorm_gpu", "cpu", "emulated", "pelnorm_emulated"),
    ("Lumora", "cpu", "host", None),
    ("pelnorm_gpu", "cpu", "host", None),
    ("Lumora", "meta", "emulated", None),
])
def test_dispatch_by_device_and_backend(fakes, name, device, backend, want):
    with lumora_ops.cpu_backend(backend):
        got = _ext.gpu_family(name, torch.device(device))
    assert got is (None if want is None else fakes[want])


@pytest.mark.parametrize("kernels, device, backend, want", [
    ("auto", "cuda", "emulated", "pelnorm_gpu"),
    ("auto", "cpu", "emulated", "pelnorm_emulated"),
    ("auto", "cpu", "host", None),
    ("pelnorm_gpu", "cpu", "host", "pelnorm_emulated"),
    ("pelnorm_gpu", "cuda", "host", "pelnorm_gpu"),
])
def test_sync_batchnorm_paths_take_the_build_of_the_device(fakes, kernels, device, backend, want):
    with lumora_ops.cpu_backend(backend):
        path = sbf.choose_path(kernels, torch.device(device))
    if want is None:
        assert isinstance(path, sbf.TorchPath)
    else:
        assert path.pg is fakes[want]


def test_dispatch_refuses_other_module_names():
    with pytest.raises(ValueError, match="Lumora_cpu"):
        _ext.gpu_family("Lumora_cpu", torch.device("cpu"))


@pytest.mark.parametrize("case, match", [
    ("empty folder", r"emulated build of Lumora is not in .*make emulated"),
    ("not emulated", r"is not an emulated build"),
    ("broken file", r"cannot load the native module Lumora \(emulated build in"),
    ("other folder loaded", r"already loaded"),
])
def test_emulated_load_errors(monkeypatch, tmp_path, case, match):
    monkeypatch.setenv("LUMORA_EMULATED_DIR", str(tmp_path))
    if case == "not emulated":
        # A host module under the emulated name: it lacks the emulation's
        # entry points and is refused before it is imported.
        host = _ext.lumora_cpu().__file__
        os.symlink(host, tmp_path / os.path.basename(host).replace("Lumora_cpu", "Lumora"))
    elif case == "broken file":
        (tmp_path / ("Lumora" + importlib.machinery.EXTENSION_SUFFIXES[0])).write_bytes(b"")
    elif case == "other folder loaded":
        loaded = emulated_or_skip("Lumora").__file__
        os.symlink(loaded, tmp_path / os.path.basename(loaded))
    with pytest.raises(_ext.NativeModuleError, match=match):
        _ext._load_emulated("Lumora")


@pytest.mark.parametrize("case, match", [
    ("missing", r"CUDA tensors need the nvcc build of Lumora, which is not installed"),
    ("emulated on sys.path", r"found the host-emulated build .* take that folder off sys.path"),
])
def test_nvcc_load_errors(monkeypatch, case, match):
    if case == "missing":
        monkeypatch.setitem(sys.modules, "Lumora", None)   # import finds nothing
    else:
        # What `import Lumora` gives with the emulated folder first on sys.path.
        monkeypatch.setitem(sys.modules, "Lumora", emulated_or_skip("Lumora"))
    with pytest.raises(_ext.NativeModuleError, match=match):
        _ext._load_nvcc("Lumora")


TORCH_CHECK = """
import sys, torch
torch.__version__ = sys.argv[1]
try:
    import lumora_ops
    lumora_ops.sga
    print("imported")
except ImportError as e:
    print(f"{type(e).__name__}: {e}")
loaded = [m for m in ("Lumora_cpu", "pelnorm_cpu") if m in sys.modules]
# The operator library is no Python module: torch.ops.load_library records it.
loaded += ["lumora_ops._C"] * any("lumora_ops" in p for p in torch.ops.loaded_libraries)
print(sorted(loaded))
"""


@pytest.mark.parametrize("running, refused", [
    ("2.13.0", True), ("1.0.0", True), ("{release}+cpu", False), ("{release}", False)])
def test_import_refuses_another_torch_before_loading_a_module(running, refused):
    import subprocess
    built = _ext._built_against()
    if built == "unknown":
        pytest.skip("no record of the torch the modules were built against")
    release = _ext._release(built)
    out = subprocess.run([sys.executable, "-c", TORCH_CHECK, running.format(release=release)],
                         capture_output=True, text=True, timeout=120, check=True).stdout
    first, loaded = out.splitlines()
    if refused:
        assert first.startswith("NativeModuleError: lumora_ops was built against torch")
        assert "pip install --no-build-isolation --force-reinstall" in first
        assert f"torch=={release}" in first
        assert loaded == "[]"
    else:
        assert first == "imported"


def test_import_gives_nn_and_loads_the_stereo_tool_on_first_use():
    import subprocess
    code = ("import sys, lumora_ops; print(lumora_ops.nn.SGA.__name__, "
            "'lumora_ops.stereo' in sys.modules, 'matplotlib' in sys.modules); "
            "print(lumora_ops.stereo.StereoError.__name__)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120, check=True).stdout
    assert out.split() == ["SGA", "False", "False", "StereoError"]


def test_cpu_backend_is_the_choice_of_the_thread_that_made_it(monkeypatch):
    """One thread's cpu_backend block changes neither another thread's choice
    nor the kernels its operators run; threads without a block follow
    LUMORA_CPU_BACKEND. The SGA gradients tell the backends apart: the
    emulated kernels fuse multiply-adds that the host routines round apart."""
    import threading
    emulated_or_skip("Lumora")
    gen = torch.Generator().manual_seed(3)
    x = torch.randn(1, 2, 4, 5, 6, generator=gen)
    g = [torch.rand(1, 2, 5, 5, 6, generator=gen) / 5 for _ in range(4)]
    go = torch.randn(x.shape, generator=gen)

    def gradients():
        leaves = [t.clone().requires_grad_() for t in (x, *g)]
        lumora_ops.sga(*leaves).backward(go)
        return [bits(t.grad) for t in leaves]

    host = gradients()
    with lumora_ops.cpu_backend("emulated"):
        emulated = gradients()
    assert host != emulated, "the backends give the same bits: no way to tell them apart"

    inside, done, seen = threading.Event(), threading.Event(), {}

    def chooser():
        with lumora_ops.cpu_backend("emulated"):
            inside.set()
            done.wait(60)   # the other thread runs inside this block
            seen["chooser"] = (_ext.current_cpu_backend(), gradients() == emulated)
        seen["chooser after"] = (_ext.current_cpu_backend(), gradients() == host)

    def other():
        inside.wait(60)
        seen["other"] = (_ext.current_cpu_backend(), gradients() == host)
        done.set()

    threads = [threading.Thread(target=chooser), threading.Thread(target=other)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert seen == {"chooser": ("emulated", True), "other": ("host", True),
                    "chooser after": ("host", True)}

    monkeypatch.setenv("LUMORA_CPU_BACKEND", "emulated")
    assert _ext.current_cpu_backend() == "emulated"
    with lumora_ops.cpu_backend("host"):
        assert _ext.current_cpu_backend() == "host"
    monkeypatch.setenv("LUMORA_CPU_BACKEND", "gpu")
    with pytest.raises(ValueError, match="LUMORA_CPU_BACKEND must be one of host, emulated"):
        lumora_ops.sga(x, *g)
    with pytest.raises(ValueError, match="cpu_backend must be one of"):
        with lumora_ops.cpu_backend("gpu"):
            pass
