"""Shared fixtures.

The GPU modules (Lumora, pelnorm_gpu) are imported from the host-emulated
build in build/emulated (override with LUMORA_EMULATED_DIR) and take host
tensors. With LUMORA_TEST_DEVICE=cuda and a GPU present the installed nvcc
build is used instead, with CUDA tensors.
"""
import importlib
import os
import sys

import numpy as np
import pytest
import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

GPU_DEVICE = os.environ.get("LUMORA_TEST_DEVICE", "emulated")
if GPU_DEVICE == "emulated":
    EMULATED_DIR = os.environ.get("LUMORA_EMULATED_DIR", os.path.join(ROOT, "build", "emulated"))
    sys.path.insert(0, EMULATED_DIR)

needs_cuda = pytest.mark.skipif(not torch.cuda.is_available(), reason="no CUDA GPU present")


def _import_gpu_module(name):
    if GPU_DEVICE == "cuda" and not torch.cuda.is_available():
        pytest.skip("LUMORA_TEST_DEVICE=cuda but no GPU is present")
    try:
        return importlib.import_module(name)
    except ImportError as e:
        pytest.skip(f"{name} is not built: {e}")


@pytest.fixture(scope="session")
def gpu_device():
    """Device of the tensors that the GPU modules under test take."""
    return torch.device("cuda") if GPU_DEVICE == "cuda" else torch.device("cpu")


@pytest.fixture(scope="session")
def lumora():
    return _import_gpu_module("Lumora")


@pytest.fixture(scope="session")
def pelnorm_gpu():
    return _import_gpu_module("pelnorm_gpu")


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


def bits(t):
    """Raw bytes of a tensor, so that NaNs compare equal to themselves."""
    return t.detach().cpu().contiguous().numpy().tobytes()


def snapshot(tensors):
    return [bits(t) for t in tensors]


def assert_unchanged(before, tensors):
    assert before == snapshot(tensors)
