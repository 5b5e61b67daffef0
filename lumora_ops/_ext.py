"""The one place that loads the native operator modules.

Nothing else in the package imports `Lumora`, `Lumora_cpu`, `pelnorm_cpu` or
`pelnorm_gpu` directly. The GPU-family modules come from one of two builds,
chosen explicitly with the environment variable ``LUMORA_GPU_BUILD``:

``nvcc`` (the default)
    the modules that ``pip install .`` / ``make build`` compiled with nvcc;
    they take CUDA tensors.
``emulated``
    the same ``.cu`` sources compiled for the host emulation of CUDA
    (``make emulated``), loaded from ``LUMORA_EMULATED_DIR`` (default
    ``build/emulated`` under the current directory); they take CPU tensors
    and run the very kernels on the CPU. Tests use this on machines without
    a GPU.

Which module computes the package's operators on CPU tensors is a separate,
explicit choice (``LUMORA_CPU_BACKEND`` or :func:`cpu_backend`):

``host`` (the default)
    the forward of `Lumora_cpu` and the CPU backward of ``lumora_ops._C``;
``emulated``
    the kernels of the emulated `Lumora` (loaded from ``LUMORA_EMULATED_DIR``
    whatever ``LUMORA_GPU_BUILD`` says), so that the package's GPU path runs
    on a machine without a GPU.
"""
from __future__ import annotations

import contextlib
import functools
import importlib
import importlib.machinery
import importlib.util
import os
import sys
import types
from typing import Iterator, Optional

import torch

GPU_BUILDS = ("nvcc", "emulated")
CPU_BACKENDS = ("host", "emulated")


class NativeModuleError(ImportError):
    """A native module is missing or does not fit the running torch."""


def gpu_build() -> str:
    """The GPU build selected by ``LUMORA_GPU_BUILD`` ("nvcc" or "emulated")."""
    build = os.environ.get("LUMORA_GPU_BUILD", "nvcc")
    if build not in GPU_BUILDS:
        raise NativeModuleError(
            f"LUMORA_GPU_BUILD must be one of {', '.join(GPU_BUILDS)}, got {build!r}")
    return build


def emulated_dir() -> str:
    return os.path.abspath(os.environ.get("LUMORA_EMULATED_DIR",
                                          os.path.join("build", "emulated")))


def _built_against() -> str:
    try:
        from . import _build_info  # written by setup.py
        return _build_info.TORCH_VERSION
    except ImportError:
        return "unknown"


def _failure(name: str, where: str, err: BaseException) -> NativeModuleError:
    return NativeModuleError(
        f"cannot load the native module {name} ({where}): {err}. The modules were built "
        f"against torch {_built_against()}, the running torch is {torch.__version__}; "
        f"rebuild them with `make clean build`.")


def _load_installed(name: str) -> types.ModuleType:
    try:
        return importlib.import_module(name)
    except ImportError as e:
        raise _failure(name, "installed build", e) from e


def _load_from(directory: str, name: str) -> types.ModuleType:
    """Loads extension module `name` from `directory` only, never from sys.path."""
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = os.path.join(directory, name + suffix)
        if os.path.exists(path):
            break
    else:
        raise _failure(name, f"emulated build in {directory}",
                       FileNotFoundError(f"no {name}*.so there; run `make emulated`"))
    loaded = sys.modules.get(name)
    if loaded is not None:
        if os.path.abspath(getattr(loaded, "__file__", "")) == os.path.abspath(path):
            return loaded
        raise _failure(name, f"emulated build in {directory}",
                       ImportError(f"another {name} is already loaded from {loaded.__file__}"))
    try:
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    except ImportError as e:
        raise _failure(name, f"emulated build in {directory}", e) from e
    sys.modules[name] = module
    return module


@functools.lru_cache(maxsize=None)
def lumora_cpu() -> types.ModuleType:
    """`Lumora_cpu`: SGA/LGA forward on CPU tensors."""
    return _load_installed("Lumora_cpu")


@functools.lru_cache(maxsize=None)
def pelnorm_cpu() -> types.ModuleType:
    """`pelnorm_cpu`: batch-norm primitives on CPU tensors."""
    return _load_installed("pelnorm_cpu")


def _gpu_family(name: str) -> types.ModuleType:
    if gpu_build() == "emulated":
        return _load_from(emulated_dir(), name)
    return _load_installed(name)


@functools.lru_cache(maxsize=None)
def lumora_gpu() -> types.ModuleType:
    """`Lumora` from the selected GPU build: SGA/LGA forward and backward kernels."""
    return _gpu_family("Lumora")


@functools.lru_cache(maxsize=None)
def pelnorm_gpu() -> types.ModuleType:
    """`pelnorm_gpu` from the selected GPU build: batch-norm kernels."""
    return _gpu_family("pelnorm_gpu")


def gpu_device() -> torch.device:
    """Device of the tensors the selected GPU build takes: CUDA for the nvcc
    build, the CPU for the emulated one."""
    return torch.device("cpu") if gpu_build() == "emulated" else torch.device("cuda")


@functools.lru_cache(maxsize=None)
def ops_cpu() -> types.ModuleType:
    """`lumora_ops._C`: the CPU backward of the package's SGA and LGA operators."""
    return _load_installed("lumora_ops._C")


@functools.lru_cache(maxsize=None)
def lumora_emulated() -> types.ModuleType:
    """`Lumora` from the host-emulated build, whatever ``LUMORA_GPU_BUILD`` says."""
    return _load_from(emulated_dir(), "Lumora")


@functools.lru_cache(maxsize=None)
def pelnorm_emulated() -> types.ModuleType:
    """`pelnorm_gpu` from the host-emulated build, whatever ``LUMORA_GPU_BUILD`` says."""
    return _load_from(emulated_dir(), "pelnorm_gpu")


_cpu_backend: Optional[str] = None


def _checked_backend(name: str, where: str) -> str:
    if name not in CPU_BACKENDS:
        raise ValueError(f"{where} must be one of {', '.join(CPU_BACKENDS)}, got {name!r}")
    return name


def current_cpu_backend() -> str:
    """The module that computes the operators on CPU tensors: "host" or "emulated"."""
    if _cpu_backend is not None:
        return _cpu_backend
    return _checked_backend(os.environ.get("LUMORA_CPU_BACKEND", "host"), "LUMORA_CPU_BACKEND")


@contextlib.contextmanager
def cpu_backend(name: str) -> Iterator[None]:
    """Within the block, operators on CPU tensors run on backend `name`:
    "host" (`Lumora_cpu` and the package's CPU backward) or "emulated" (the
    GPU kernels compiled for the host emulation). A backward pass runs on the
    backend current when it runs, so keep forward and backward in one block."""
    global _cpu_backend
    previous, _cpu_backend = _cpu_backend, _checked_backend(name, "cpu_backend")
    try:
        yield
    finally:
        _cpu_backend = previous
