"""Stereo matching with the SGA and LGA operators: files, scores, costs,
guidance, refinement and the command-line tool (``python -m lumora_ops.stereo``)."""
from .errors import StereoError

__all__ = ["StereoError"]
