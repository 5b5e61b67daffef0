"""Layers built on the operators of :mod:`lumora_ops`."""
from .aggregation import LGA, LGA3d, SGA

__all__ = ["SGA", "LGA", "LGA3d"]
