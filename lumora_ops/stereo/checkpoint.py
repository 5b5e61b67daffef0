"""Checkpoint files of the learned stereo model: reading, writing and the
weights' names, apart from the network itself (:mod:`.model` builds the
network from what is read here; :mod:`.train` writes through here).

A checkpoint is a dict saved by ``torch.save`` and read with
``weights_only=True``: ``format`` and ``version``, the model's ``config``
(the fields of :class:`~lumora_ops.stereo.model.ModelConfig`), its
``model`` weights, and for a training run's ``last.pt`` the optimizer and
history that resume needs.
"""
from __future__ import annotations

import os
from typing import Any, Dict

import torch

from .errors import StereoError

__all__ = ["CHECKPOINT_FORMAT", "CHECKPOINT_VERSION", "DEFAULT_CHECKPOINT", "read_checkpoint",
           "load_state", "save_checkpoint", "plain_state_dict", "unwrap"]

CHECKPOINT_FORMAT = "lumora-stereo"
CHECKPOINT_VERSION = 1
# The trained checkpoint shipped with the package.
DEFAULT_CHECKPOINT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "weights",
                                  "learned_stereo.pt")


def unwrap(model: torch.nn.Module) -> torch.nn.Module:
    """The model inside a DistributedDataParallel wrapper (or the model itself)."""
    return model.module if hasattr(model, "module") else model


def plain_state_dict(model: torch.nn.Module) -> Dict[str, torch.Tensor]:
    """The weights on the CPU under the names of the unconverted model
    (SyncBatchNorm and BatchNorm share their keys)."""
    return {k: v.detach().cpu().clone() for k, v in unwrap(model).state_dict().items()}


def read_checkpoint(path: str) -> Dict[str, Any]:
    """Reads a checkpoint with a clear error when it is not one."""
    if not os.path.isfile(path):
        raise StereoError(f"checkpoint {path!r} does not exist")
    try:
        ckpt = torch.load(path, map_location="cpu", weights_only=True)
    except Exception as e:  # noqa: BLE001 - any unreadable file is the same user error
        raise StereoError(f"cannot read checkpoint {path!r}: {e}") from None
    if not isinstance(ckpt, dict) or ckpt.get("format") != CHECKPOINT_FORMAT:
        raise StereoError(f"{path!r} is not a checkpoint of lumora_ops.stereo.train")
    if ckpt.get("version") != CHECKPOINT_VERSION:
        raise StereoError(f"checkpoint {path!r} has version {ckpt.get('version')}, this "
                          f"program reads version {CHECKPOINT_VERSION}")
    return ckpt


def load_state(model: torch.nn.Module, state: Dict[str, torch.Tensor], path: str) -> None:
    """``load_state_dict`` with the mismatch told in one line."""
    try:
        unwrap(model).load_state_dict(state)
    except RuntimeError as e:
        detail = " ".join(str(e).split())
        if len(detail) > 400:
            detail = detail[:400] + " ..."
        raise StereoError(f"checkpoint {path!r} does not fit the model: {detail}") from None


def save_checkpoint(path: str, payload: Dict[str, Any]) -> None:
    """Writes ``payload`` whole or not at all: a stopped run never leaves half a checkpoint."""
    tmp = path + ".tmp"
    torch.save(payload, tmp)
    os.replace(tmp, path)
