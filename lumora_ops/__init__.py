"""Differentiable SGA and LGA aggregation operators and a synchronized batch
norm for PyTorch, on CPU and CUDA tensors.

Functional operators: :func:`sga`, :func:`lga`, :func:`lga3d`.
Modules: :mod:`lumora_ops.nn` (``SGA``, ``LGA``, ``LGA3d``, ``SyncBatchNorm``).
The stereo matching tool: :mod:`lumora_ops.stereo`, imported on first use.
The native modules are loaded by :mod:`lumora_ops._ext`.
"""
import importlib
import os
import pkgutil
import sys


def _in_path_order(folders):
    """``folders`` ordered as their parents stand on sys.path."""
    entries = [os.path.abspath(p or os.curdir) for p in sys.path]

    def rank(folder):
        parent = os.path.dirname(os.path.abspath(folder))
        return entries.index(parent) if parent in entries else len(entries)
    return sorted(folders, key=rank)


# The compiled `_C` sits beside these sources (`make build` installs the
# package in editable mode) or in a build folder put ahead of them on
# sys.path (`make test-sanitize`: PYTHONPATH=build/host-asan under
# `python -P`): every `lumora_ops` folder on sys.path is searched, in
# sys.path order.
__path__ = _in_path_order(pkgutil.extend_path(__path__, __name__))

from ._ext import cpu_backend  # noqa: E402
from ._version import __version__  # noqa: E402
from ._functional import lga, lga3d, sga  # noqa: E402
from . import nn  # noqa: E402

__all__ = ["sga", "lga", "lga3d", "cpu_backend", "nn", "__version__"]


def __getattr__(name: str):
    # The stereo tool (numpy, Pillow, matplotlib) loads only when asked for.
    if name == "stereo":
        return importlib.import_module(".stereo", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
