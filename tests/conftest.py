"""Shared fixtures.

The GPU modules (Lumora, pelnorm_gpu) under test are the host-emulated build
in build/emulated (override with LUMORA_EMULATED_DIR), loaded by the
package's loader under private names, and take host tensors. With
LUMORA_TEST_DEVICE=cuda and a GPU present the installed nvcc build is used
instead, with CUDA tensors.
"""
import os

import numpy as np
import pytest
import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

GPU_DEVICE = os.environ.get("LUMORA_TEST_DEVICE", "emulated")
# The package's loader takes the emulated build from here.
os.environ.setdefault("LUMORA_EMULATED_DIR", os.path.join(ROOT, "build", "emulated"))

needs_cuda = pytest.mark.skipif(not torch.cuda.is_available(), reason="no CUDA GPU present")


def _gpu_module(name):
    from lumora_ops import _ext
    if GPU_DEVICE == "cuda" and not torch.cuda.is_available():
        pytest.skip("LUMORA_TEST_DEVICE=cuda but no GPU is present")
    load = {("Lumora", "cuda"): _ext.lumora_gpu, ("pelnorm_gpu", "cuda"): _ext.pelnorm_gpu,
            ("Lumora", "emulated"): _ext.lumora_emulated,
            ("pelnorm_gpu", "emulated"): _ext.pelnorm_emulated}[name, GPU_DEVICE]
    try:
        return load()
    except ImportError as e:
        pytest.skip(f"{name} is not built: {e}")


@pytest.fixture(scope="session")
def gpu_device():
    """Device of the tensors that the GPU modules under test take."""
    return torch.device("cuda") if GPU_DEVICE == "cuda" else torch.device("cpu")


@pytest.fixture(scope="session")
def lumora():
    return _gpu_module("Lumora")


@pytest.fixture(scope="session")
def pelnorm_gpu():
    return _gpu_module("pelnorm_gpu")


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


# --- package tests ------------------------------------------------------------

@pytest.fixture(params=["host", "emulated"])
def backend(request):
    """Runs the test with the package's operators on CPU tensors computed by
    the host routines, then by the emulated GPU kernels."""
    import lumora_ops
    if request.param == "emulated":
        try:
            lumora_ops._ext.lumora_emulated()
        except ImportError as e:
            pytest.skip(f"emulated Lumora is not built: {e}")
    with lumora_ops.cpu_backend(request.param):
        yield request.param
