"""``python -m lumora_ops.stereo``: the stereo matching tool."""
import sys

from .cli import main

sys.exit(main())
