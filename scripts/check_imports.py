"""Imports every module the build installed and says which ones there are.
With FORCE_CUDA=1 the nvcc-built modules must be among them."""
import importlib
import os
import sys

import torch

built = []
for name in ("Lumora_cpu", "pelnorm_cpu", "Lumora", "pelnorm_gpu"):
    try:
        importlib.import_module(name)
        built.append(name)
    except ImportError as e:
        if name in ("Lumora_cpu", "pelnorm_cpu") or os.environ.get("FORCE_CUDA") == "1":
            print(f"[lumora] cannot import {name}: {e}", file=sys.stderr)
            raise
        print(f"[lumora] {name} not installed ({e.__class__.__name__}: {e})")
print(f"[lumora] imported: {', '.join(built)} (torch {torch.__version__}, "
      f"GPU present: {torch.cuda.is_available()})")
