"""Layers built on the operators of :mod:`lumora_ops`."""
from .sync_batchnorm import SyncBatchNorm, revert_sync_batchnorm

__all__: list = ["SyncBatchNorm", "revert_sync_batchnorm"]
