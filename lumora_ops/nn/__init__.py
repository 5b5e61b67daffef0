"""Layers built on the operators of :mod:`lumora_ops`."""
from .aggregation import LGA, LGA3d, SGA
from .sync_batchnorm import SyncBatchNorm, revert_sync_batchnorm

__all__: list = ["SGA", "LGA", "LGA3d", "SyncBatchNorm", "revert_sync_batchnorm"]
