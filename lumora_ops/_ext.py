"""The one place that loads the native operator modules.

Nothing else in the package imports `Lumora`, `Lumora_cpu`, `pelnorm_cpu` or
`pelnorm_gpu` directly. The GPU-family modules (`Lumora`, `pelnorm_gpu`) come
in two builds, kept apart so that one process can hold both:

the nvcc build
    what ``pip install .`` / ``make build`` compiled with nvcc, imported by its
    own name: ``import Lumora`` and ``import pelnorm_gpu`` always mean this
    build. It takes CUDA tensors, and CUDA tensors always go to it.
the emulated build
    the same ``.cu`` sources compiled for the host emulation of CUDA
    (``make emulated``), loaded by file path from ``LUMORA_EMULATED_DIR``
    (default ``build/emulated`` under the current directory) under the private
    names ``lumora_ops._emulated.Lumora`` and ``lumora_ops._emulated.pelnorm_gpu``,
    never through ``sys.path``. It takes CPU tensors and runs the very kernels
    on the CPU, on machines without a GPU too.

Which module computes the package's operators on CPU tensors is an explicit
choice (``LUMORA_CPU_BACKEND`` or :func:`cpu_backend`):

``host`` (the default)
    the forward of `Lumora_cpu` and the CPU backward of ``lumora_ops._C``;
``emulated``
    the kernels of the emulated build.

:func:`gpu_family` is that dispatch: the module for a tensor's device.
"""
from __future__ import annotations

import contextlib
import ctypes
import functools
import importlib
import importlib.machinery
import importlib.util
import os
import sys
import types
from typing import Iterator, Optional

import torch

CPU_BACKENDS = ("host", "emulated")
GPU_FAMILY = ("Lumora", "pelnorm_gpu")
EMULATED_PACKAGE = "lumora_ops._emulated"


class NativeModuleError(ImportError):
    """A native module is missing or does not fit the running torch."""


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


def emulated_library(path: str) -> Optional[ctypes.CDLL]:
    """The shared object at `path` through ctypes if it is an emulated build
    (every one exports the GPU model's entry points), else None."""
    lib = ctypes.CDLL(path)
    return lib if hasattr(lib, "lumora_emu_model_instrumented") else None


def _load_installed(name: str) -> types.ModuleType:
    try:
        return importlib.import_module(name)
    except ImportError as e:
        raise _failure(name, "installed build", e) from e


def _load_nvcc(name: str) -> types.ModuleType:
    if importlib.util.find_spec(name) is None:
        raise NativeModuleError(
            f"CUDA tensors need the nvcc build of {name}, which is not installed: build it on "
            f"a machine with a CUDA toolkit and a CUDA-enabled torch (`FORCE_CUDA=1 make build`)")
    module = _load_installed(name)
    if emulated_library(module.__file__) is not None:
        raise NativeModuleError(
            f"`import {name}` found the host-emulated build {module.__file__} (its folder is on "
            f"sys.path); CUDA tensors need the nvcc build: take that folder off sys.path (the "
            f"package loads the emulated build from LUMORA_EMULATED_DIR itself)")
    return module


def _load_emulated(name: str) -> types.ModuleType:
    """Loads the emulated build of `name` from emulated_dir() under a private
    module name, by file path only."""
    directory = emulated_dir()
    where = f"emulated build in {directory}"
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = os.path.join(directory, name + suffix)
        if os.path.exists(path):
            break
    else:
        raise NativeModuleError(
            f"the emulated build of {name} is not in {directory}: run `make emulated`, or point "
            f"LUMORA_EMULATED_DIR at the folder that holds it")
    try:
        library = emulated_library(path)
    except OSError as e:
        raise _failure(name, where, e) from e
    if library is None:
        raise NativeModuleError(
            f"{path} is not an emulated build (it lacks the emulation's entry points); "
            f"LUMORA_EMULATED_DIR must name the output folder of `make emulated`")
    private = f"{EMULATED_PACKAGE}.{name}"
    loaded = sys.modules.get(private)
    if loaded is not None:
        if os.path.abspath(loaded.__file__) == os.path.abspath(path):
            return loaded
        raise NativeModuleError(
            f"cannot load the {where}: the emulated {name} from {loaded.__file__} is already "
            f"loaded, and one process holds one emulated build")
    try:
        # The extension's init function is found by the last part of the
        # name, so the module initialises as `name` under the private name.
        spec = importlib.util.spec_from_file_location(private, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    except ImportError as e:
        raise _failure(name, where, e) from e
    sys.modules[private] = module
    return module


@functools.lru_cache(maxsize=None)
def lumora_cpu() -> types.ModuleType:
    """`Lumora_cpu`: SGA/LGA forward on CPU tensors."""
    return _load_installed("Lumora_cpu")


@functools.lru_cache(maxsize=None)
def pelnorm_cpu() -> types.ModuleType:
    """`pelnorm_cpu`: batch-norm primitives on CPU tensors."""
    return _load_installed("pelnorm_cpu")


@functools.lru_cache(maxsize=None)
def ops_cpu() -> types.ModuleType:
    """`lumora_ops._C`: the CPU backward of the package's SGA and LGA operators and
    the stereo tool's native stages."""
    return _load_installed("lumora_ops._C")


@functools.lru_cache(maxsize=None)
def lumora_gpu() -> types.ModuleType:
    """`Lumora` from the nvcc build (CUDA tensors): SGA/LGA forward and backward."""
    return _load_nvcc("Lumora")


@functools.lru_cache(maxsize=None)
def pelnorm_gpu() -> types.ModuleType:
    """`pelnorm_gpu` from the nvcc build (CUDA tensors): batch-norm kernels."""
    return _load_nvcc("pelnorm_gpu")


@functools.lru_cache(maxsize=None)
def lumora_emulated() -> types.ModuleType:
    """`Lumora` from the host-emulated build (CPU tensors)."""
    return _load_emulated("Lumora")


@functools.lru_cache(maxsize=None)
def pelnorm_emulated() -> types.ModuleType:
    """`pelnorm_gpu` from the host-emulated build (CPU tensors)."""
    return _load_emulated("pelnorm_gpu")


def gpu_family(name: str, device: torch.device) -> Optional[types.ModuleType]:
    """The build of GPU-family module `name` ("Lumora" or "pelnorm_gpu") for
    tensors on `device`: the nvcc build for CUDA tensors, the emulated build
    for CPU tensors under the "emulated" CPU backend, and None otherwise (the
    caller's own path)."""
    if name not in GPU_FAMILY:
        raise ValueError(f"gpu_family: name must be one of {', '.join(GPU_FAMILY)}, got {name!r}")
    device = torch.device(device)
    lumora = name == "Lumora"
    if device.type == "cuda":
        return lumora_gpu() if lumora else pelnorm_gpu()
    if device.type == "cpu" and current_cpu_backend() == "emulated":
        return lumora_emulated() if lumora else pelnorm_emulated()
    return None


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
