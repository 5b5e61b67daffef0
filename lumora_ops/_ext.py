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

The package's SGA and LGA operators live in ``lumora_ops._C``, an operator
library without Python, and their CUDA kernels (on the launchers of `Lumora`,
compiled in) in ``lumora_ops._C_cuda`` of the nvcc build; :func:`ops_library`
loads both, and the dispatcher picks the kernel by device. Which code computes
them on CPU tensors is an explicit choice of each thread
(``LUMORA_CPU_BACKEND`` or :func:`cpu_backend`), made in the library, where
the C++ kernels read it:

``host`` (the default)
    the host routines of `Lumora_cpu` and the package's CPU backward, both
    compiled into ``lumora_ops._C``;
``emulated``
    the kernels of the emulated build of `Lumora`, whose launchers the library
    takes from the loaded module (:func:`offer_emulated_kernels`).

:func:`gpu_family` makes the same choice for the Python callers of the
GPU-family modules (the synchronized batch norm): the module for a tensor's
device.
"""
from __future__ import annotations

import contextlib
import ctypes
import functools
import importlib
import importlib.machinery
import importlib.util
import json
import os
import sys
import types
from importlib import metadata
from typing import Iterator, Optional
from urllib.parse import unquote, urlparse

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


def _release(version: str) -> str:
    """``2.12.1`` of ``2.12.1+cu130``: builds of one release for CPU and CUDA
    share the C++ interface the modules link against."""
    return version.split("+")[0]


def rebuild_command() -> str:
    """The pip command that rebuilds the installed modules against the running
    torch, from the source they were installed from where pip recorded it."""
    source = "lumora-ops"
    try:
        for dist in metadata.distributions(name="lumora-ops"):
            url = json.loads(dist.read_text("direct_url.json") or "{}").get("url", "")
            if url.startswith("file://") and not url.endswith(".whl"):
                source = unquote(urlparse(url).path)
                break
    except (OSError, ValueError):  # unreadable metadata: the name is the best advice
        pass
    build = "--no-binary lumora-ops " if source == "lumora-ops" else ""
    return (f'pip install "setuptools>=77" ninja && pip install --no-build-isolation '
            f"--force-reinstall --no-deps {build}{source}")


def check_torch() -> None:
    """Raises NativeModuleError, in one line, when the running torch is not the
    release the native modules were built against: such a module may fail to
    load, or crash at its first call."""
    built = _built_against()
    if built != "unknown" and _release(built) != _release(torch.__version__):
        raise NativeModuleError(
            f"lumora_ops was built against torch {built}, but torch {torch.__version__} is "
            f"running; rebuild it for this torch with `{rebuild_command()}` (or install "
            f"torch=={_release(built)})")


def _failure(name: str, where: str, err: BaseException) -> NativeModuleError:
    return NativeModuleError(
        f"cannot load the native module {name} ({where}): {err}. The modules were built "
        f"against torch {_built_against()}, the running torch is {torch.__version__}; "
        f"rebuild them with `{rebuild_command()}`.")


# Before any native module loads: one built against another torch can crash
# at its first call instead of failing to import.
check_torch()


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
    if name == "Lumora":
        # The operator library's emulated backend runs these launchers.
        ops_library()
        torch.ops.lumora_ops._use_emulated_lumora(path)
    return module


def offer_emulated_kernels() -> None:
    """Loads the emulated Lumora if it is built, which hands its kernels to the
    operator library's emulated backend; if it is not, the operators say so
    when a thread runs them on that backend."""
    try:
        _load_emulated("Lumora")
    except NativeModuleError:
        pass


@functools.lru_cache(maxsize=None)
def lumora_cpu() -> types.ModuleType:
    """`Lumora_cpu`: SGA/LGA forward on CPU tensors."""
    return _load_installed("Lumora_cpu")


@functools.lru_cache(maxsize=None)
def pelnorm_cpu() -> types.ModuleType:
    """`pelnorm_cpu`: batch-norm primitives on CPU tensors."""
    return _load_installed("pelnorm_cpu")


@functools.lru_cache(maxsize=None)
def ops_library() -> str:
    """Loads `lumora_ops._C`, the package's operator library (the schemas of
    ``torch.ops.lumora_ops``, their CPU kernels and the stereo tool's native
    stages), into the dispatcher and
    returns its path. It is a plain shared library, not a Python module: C++
    programs load the same file."""
    spec = importlib.util.find_spec("lumora_ops._C")
    if spec is None or not spec.origin:
        raise NativeModuleError(
            "the operator library lumora_ops._C is not installed: build it with `make build` "
            "(or `pip install --no-build-isolation .`)")
    try:
        torch.ops.load_library(spec.origin)
    except OSError as e:
        raise _failure("lumora_ops._C", spec.origin, e) from e
    # The CUDA kernels, in the nvcc build.
    cuda = importlib.util.find_spec("lumora_ops._C_cuda")
    if cuda is not None and cuda.origin:
        try:
            torch.ops.load_library(cuda.origin)
        except OSError as e:
            raise _failure("lumora_ops._C_cuda", cuda.origin, e) from e
    return spec.origin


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


def current_cpu_backend() -> str:
    """The module that computes the operators on CPU tensors in this thread:
    "host" or "emulated" (the thread's :func:`cpu_backend` block, else
    ``LUMORA_CPU_BACKEND``, else "host")."""
    ops_library()
    return torch.ops.lumora_ops._cpu_backend()


@contextlib.contextmanager
def cpu_backend(name: str) -> Iterator[None]:
    """Within the block, operators on CPU tensors that this thread runs use
    backend `name`: "host" (the host routines and the package's CPU backward)
    or "emulated" (the GPU kernels compiled for the host emulation). Other
    threads keep their own choice. The choice is the operator library's
    per-thread state, so the C++ kernels see it as well. A backward pass runs
    on the backend current in the thread that runs it, so keep forward and
    backward in one block."""
    if name not in CPU_BACKENDS:
        raise ValueError(f"cpu_backend must be one of {', '.join(CPU_BACKENDS)}, got {name!r}")
    ops_library()
    if name == "emulated":
        offer_emulated_kernels()
    previous = torch.ops.lumora_ops._set_cpu_backend(name)
    try:
        yield
    finally:
        torch.ops.lumora_ops._set_cpu_backend(previous)
