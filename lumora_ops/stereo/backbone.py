"""An ImageNet-pretrained image backbone as a frozen part of the matching features.

The learned stereo model can add the first stages of a pretrained network
(``ModelConfig.backbone``, a model hub name such as ``timm/resnet18.a1_in1k``)
to its own feature layers. Only the stages up to the volume's resolution run
(1/4: a ResNet's stem and first stage; 1/2: its stem). The backbone stays
frozen and is never stored in the model's checkpoint: it comes from the model
hub by name, or from a folder holding the hub repository's files
(``--backbone-dir DIR`` or the environment variable
``LUMORA_STEREO_BACKBONE_DIR``), e.g. one that
``huggingface-cli download timm/resnet18.a1_in1k --local-dir DIR`` wrote.
"""
from __future__ import annotations

import json
import os
from typing import Optional

import torch
import torch.nn as nn

from .errors import StereoError

__all__ = ["BACKBONE_DIR_ENV", "FrozenBackbone", "load_backbone"]

BACKBONE_DIR_ENV = "LUMORA_STEREO_BACKBONE_DIR"


def _timm():
    try:
        import timm
    except ImportError:
        raise StereoError("the pretrained backbone needs timm (pip install timm)") from None
    return timm


def _stage_for(model_name: str, stride: int, pretrained: bool, **kwargs) -> nn.Module:
    """The backbone truncated after its last stage of ``stride``."""
    timm = _timm()
    probe = timm.create_model(model_name, pretrained=False, features_only=True, **kwargs)
    reductions = probe.feature_info.reduction()
    if stride not in reductions:
        raise StereoError(f"backbone {model_name!r} has no stage at 1/{stride} resolution "
                          f"(its stages: {', '.join('1/%d' % r for r in reductions)})")
    index = max(i for i, r in enumerate(reductions) if r == stride)
    return timm.create_model(model_name, pretrained=pretrained, features_only=True,
                             out_indices=(index,), **kwargs)


class FrozenBackbone(nn.Module):
    """Features (N, C, H/stride, W/stride) of images (N, 3, H, W) in [0, 1],
    normalised as the backbone was trained; always in eval mode, no gradients."""

    def __init__(self, body: nn.Module, mean, std, name: str):
        super().__init__()
        self.body = body
        self.name = name
        self.channels = int(body.feature_info.channels()[-1])
        self.register_buffer("mean", torch.tensor(mean, dtype=torch.float32).view(1, 3, 1, 1))
        self.register_buffer("std", torch.tensor(std, dtype=torch.float32).view(1, 3, 1, 1))
        for p in self.parameters():
            p.requires_grad_(False)
        self.eval()

    def train(self, mode: bool = True) -> "FrozenBackbone":
        return super().train(False)

    @torch.no_grad()
    def forward(self, images: torch.Tensor) -> torch.Tensor:
        return self.body((images - self.mean) / self.std)[-1]


def _architecture(folder: str) -> str:
    path = os.path.join(folder, "config.json")
    try:
        with open(path) as f:
            info = json.load(f)
        return info.get("architecture") or info["model_name"]
    except (OSError, ValueError, KeyError):
        raise StereoError(f"backbone folder {folder!r} holds no readable config.json naming "
                          f"the architecture (the files of the hub repository are needed)"
                          ) from None


def _weights_file(folder: str) -> str:
    path = os.path.join(folder, "model.safetensors")
    if not os.path.isfile(path):
        raise StereoError(f"backbone folder {folder!r} holds no model.safetensors")
    return path


def _hub_files(name: str, weights: bool) -> str:
    """The local copy of hub repository ``name`` (its config.json, and its
    weights when ``weights``), fetched when needed; one line when it cannot be."""
    try:
        from huggingface_hub import snapshot_download
        from huggingface_hub.utils import logging as hub_logging
        from huggingface_hub.utils import (are_progress_bars_disabled, disable_progress_bars,
                                           enable_progress_bars)
    except ImportError:
        raise StereoError("the pretrained backbone needs huggingface_hub (pip install "
                          "huggingface_hub)") from None
    logger = hub_logging.get_logger("huggingface_hub")
    level = logger.level
    logger.setLevel("ERROR")   # its retry notes would break the one-line error
    bars_were_off = are_progress_bars_disabled()
    disable_progress_bars()
    try:
        return snapshot_download(name, allow_patterns=["config.json"] +
                                 (["model.safetensors"] if weights else []))
    except Exception as e:  # noqa: BLE001 - network, missing repository: one user error
        reason = " ".join(str(e).split())[:160] or type(e).__name__
        raise StereoError(
            f"cannot fetch the backbone {name!r} from the model hub ({reason}); download it "
            f"to a folder and give --backbone-dir DIR or set {BACKBONE_DIR_ENV}") from None
    finally:
        logger.setLevel(level)
        if not bars_were_off:
            enable_progress_bars()


def load_backbone(name: str, stride: int, folder: Optional[str] = None,
                  pretrained: bool = True) -> FrozenBackbone:
    """The frozen first stages of hub model ``name`` up to 1/``stride``
    resolution, from ``folder`` holding the repository's files (default:
    $LUMORA_STEREO_BACKBONE_DIR) when given, else from the model hub.
    ``pretrained=False`` builds the architecture only (for shape checks)."""
    folder = folder or os.environ.get(BACKBONE_DIR_ENV) or None
    if folder and not os.path.isdir(folder):
        raise StereoError(f"backbone folder {folder!r} does not exist")
    folder = folder or _hub_files(name, pretrained)
    overlay = {"file": _weights_file(folder)} if pretrained else {}
    body = _stage_for(_architecture(folder), stride, pretrained,
                      pretrained_cfg_overlay=overlay)
    cfg = body.pretrained_cfg
    return FrozenBackbone(body, cfg.get("mean", (0.485, 0.456, 0.406)),
                          cfg.get("std", (0.229, 0.224, 0.225)), name)
