"""Files of the learned stereo model, apart from the network itself
(:mod:`.model` builds the network from what is read here; :mod:`.train`
writes through here). Two forms:

a pretrained folder (what the package ships and a model hub holds)
    ``config.json`` (``format``, ``version``, the model's ``config`` -- the
    fields of :class:`~lumora_ops.stereo.model.ModelConfig` -- and what the
    weights were trained with) and ``model.safetensors`` (the weights).
    Plain data only: loading runs no code.
a training checkpoint (``model.pt``, ``last.pt`` of the training command)
    a dict saved by ``torch.save`` and read with ``weights_only=True``:
    ``format`` and ``version``, ``config``, the ``model`` weights, and in
    ``last.pt`` the optimizer and history that resume needs.
"""
from __future__ import annotations

import json
import os
import pickle
from typing import Any, Dict, Optional, Tuple

import torch

from . import checks
from .errors import StereoError

__all__ = ["CHECKPOINT_FORMAT", "CHECKPOINT_VERSION", "CONFIG_NAME", "WEIGHTS_NAME",
           "DEFAULT_CHECKPOINT", "read_checkpoint", "read_pretrained", "write_pretrained",
           "load_state", "plain_state_dict", "unwrap"]

CHECKPOINT_FORMAT = "lumora-stereo"
CHECKPOINT_VERSION = 1
CONFIG_NAME = "config.json"
WEIGHTS_NAME = "model.safetensors"
# The trained model shipped with the package (a pretrained folder).
DEFAULT_CHECKPOINT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "weights",
                                  "learned_stereo")
# Training options that name files or folders of the machine that trained:
# a pretrained folder leaves them out.
MACHINE_PATHS = ("data", "out", "resume", "init_from", "dist_init", "recipe", "backbone_dir")


def unwrap(model: torch.nn.Module) -> torch.nn.Module:
    """The model inside a DistributedDataParallel wrapper (or the model itself)."""
    return model.module if hasattr(model, "module") else model


def plain_state_dict(model: torch.nn.Module) -> Dict[str, torch.Tensor]:
    """The weights on the CPU under the names of the unconverted model
    (SyncBatchNorm and BatchNorm share their keys)."""
    return {k: v.detach().cpu().clone() for k, v in unwrap(model).state_dict().items()}


def read_checkpoint(path: str) -> Dict[str, Any]:
    """Reads a training checkpoint with a clear one-line error when it is not one."""
    if not os.path.isfile(path):
        raise StereoError(f"checkpoint {path!r} does not exist")
    # A checkpoint's size bounds what loading it allocates.
    checks.check_memory(f"checkpoint {path!r}", 2.0 * os.path.getsize(path))
    try:
        ckpt = torch.load(path, map_location="cpu", weights_only=True)
    except pickle.UnpicklingError:
        raise StereoError(f"cannot read checkpoint {path!r}: it holds objects other than "
                          f"tensors and plain data, which loading with weights_only=True "
                          f"refuses") from None
    except Exception as e:  # noqa: BLE001 - any unreadable file is the same user error
        first = str(e).strip().splitlines()[0] if str(e).strip() else ""
        if isinstance(e, KeyError) or not first:
            first = "not a file that torch.save wrote"
        raise StereoError(f"cannot read checkpoint {path!r}: {checks.one_line(first, 200)}"
                          ) from None
    _check_header(ckpt, path, "a checkpoint of lumora_ops.stereo.train")
    state = ckpt.get("model")
    if not isinstance(state, dict) or not state or not all(
            isinstance(k, str) and isinstance(v, torch.Tensor) for k, v in state.items()):
        raise StereoError(f"checkpoint {path!r} holds no weights (its 'model' entry is "
                          f"{type(state).__name__}, not a dictionary of tensors)")
    if "config" in ckpt and not isinstance(ckpt["config"], dict):
        raise StereoError(f"checkpoint {path!r} has a configuration of type "
                          f"{type(ckpt['config']).__name__}, not a dictionary")
    return ckpt


def _check_header(info: Any, path: str, what: str) -> None:
    """``info`` (a checkpoint or a config.json) is of this format and version."""
    if not isinstance(info, dict) or info.get("format") != CHECKPOINT_FORMAT:
        raise StereoError(f"{path!r} is not {what}")
    if info.get("version") != CHECKPOINT_VERSION:
        raise StereoError(f"{path!r} has version {info.get('version')}, this program reads "
                          f"version {CHECKPOINT_VERSION}")


def load_state(model: torch.nn.Module, state: Dict[str, torch.Tensor], path: str) -> None:
    """``load_state_dict`` with the mismatch told in one line."""
    try:
        unwrap(model).load_state_dict(state)
    except RuntimeError as e:
        detail = " ".join(str(e).split())
        if len(detail) > 400:
            detail = detail[:400] + " ..."
        raise StereoError(f"checkpoint {path!r} does not fit the model: {detail}") from None


def write_pretrained(folder: str, config: Dict[str, Any], state: Dict[str, torch.Tensor],
                     extra: Optional[Dict[str, Any]] = None) -> None:
    """Writes the pretrained folder of a model: ``config.json`` with the
    model's ``config`` and ``extra`` entries (``training`` loses the options
    that name this machine's files), and ``model.safetensors``."""
    from safetensors.torch import save_file
    info: Dict[str, Any] = {"format": CHECKPOINT_FORMAT, "version": CHECKPOINT_VERSION,
                            "config": dict(config)}
    for key, value in (extra or {}).items():
        if key == "training":
            value = {k: v for k, v in value.items() if k not in MACHINE_PATHS}
        info[key] = value
    os.makedirs(folder, exist_ok=True)
    # safetensors stores dense row-major tensors; loading copies them into the
    # model's own layouts (the channels-last 3-D weights).
    tensors = {k: v.detach().cpu().contiguous() for k, v in state.items()}
    for name, write in ((WEIGHTS_NAME, lambda p: save_file(tensors, p)),
                        (CONFIG_NAME, lambda p: _write_json(p, info))):
        path = os.path.join(folder, name)
        write(path + ".tmp")
        os.replace(path + ".tmp", path)


def _write_json(path: str, info: Dict[str, Any]) -> None:
    with open(path, "w") as f:
        json.dump(info, f, indent=2, sort_keys=False)
        f.write("\n")


def _hub_folder(repo_id: str) -> str:
    """The local copy of model hub repository ``repo_id`` (downloaded when needed)."""
    try:
        from huggingface_hub import snapshot_download
    except ImportError:
        raise StereoError(f"{repo_id!r} is neither a file nor a folder here; loading it from "
                          f"the model hub needs huggingface_hub (pip install huggingface_hub)"
                          ) from None
    try:
        return snapshot_download(repo_id, allow_patterns=[CONFIG_NAME, WEIGHTS_NAME])
    except Exception as e:  # noqa: BLE001 - network, missing repository: one user error
        raise StereoError(f"cannot fetch {repo_id!r} from the model hub: {e}") from None


def read_pretrained(source: str) -> Tuple[Dict[str, Any], Dict[str, torch.Tensor], str]:
    """(model config, weights, where) of ``source``: a pretrained folder, a
    training checkpoint file (``model.pt``, ``last.pt``; older versions of
    the shipped model are such files), or the id of a model hub repository
    (``user/name``) holding a pretrained folder."""
    if os.path.isfile(source):
        ckpt = read_checkpoint(source)
        if "config" not in ckpt:
            raise StereoError(f"checkpoint {source!r} has no model configuration ('config')")
        return ckpt["config"], ckpt["model"], source
    folder = source if os.path.isdir(source) else _hub_folder(source)
    config_path = os.path.join(folder, CONFIG_NAME)
    weights_path = os.path.join(folder, WEIGHTS_NAME)
    for path in (config_path, weights_path):
        if not os.path.isfile(path):
            raise StereoError(f"{source!r} holds no {os.path.basename(path)}: not a pretrained "
                              f"folder of the learned stereo model")
    try:
        with open(config_path) as f:
            info = json.load(f)
    except (OSError, ValueError) as e:
        raise StereoError(f"cannot read {config_path!r}: {e}") from None
    _check_header(info, config_path, "the configuration of a learned stereo model")
    from safetensors import SafetensorError
    from safetensors.torch import load_file
    try:
        state = load_file(weights_path)
    except (OSError, SafetensorError) as e:
        raise StereoError(f"cannot read the weights {weights_path!r}: {e}") from None
    return info.get("config", {}), state, folder
