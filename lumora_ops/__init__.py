"""Differentiable SGA and LGA aggregation operators and a synchronized batch
norm for PyTorch, on CPU and CUDA tensors.

Functional operators: :func:`sga`, :func:`lga`, :func:`lga3d`.
Modules: :mod:`lumora_ops.nn` (``SGA``, ``LGA``, ``LGA3d``, ``SyncBatchNorm``).
The native modules are loaded by :mod:`lumora_ops._ext`.
"""
from ._functional import lga, lga3d, sga

__all__ = ["sga", "lga", "lga3d"]
__version__ = "0.2.0"
