"""Differentiable SGA and LGA aggregation operators and a synchronized batch
norm for PyTorch, on CPU and CUDA tensors.

Functional operators: :func:`sga`, :func:`lga`, :func:`lga3d`.
Modules: :mod:`lumora_ops.nn` (``SGA``, ``LGA``, ``LGA3d``, ``SyncBatchNorm``).
The stereo matching tool: :mod:`lumora_ops.stereo`, imported on first use.
The native modules are loaded by :mod:`lumora_ops._ext`.
"""
import importlib
import pkgutil

# A source checkout on sys.path (the current directory under `python -m
# pytest`, or PYTHONPATH) and the editable install's links (`make build`) both
# hold this package; `_C` is found in whichever of them has it.
__path__ = pkgutil.extend_path(__path__, __name__)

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
