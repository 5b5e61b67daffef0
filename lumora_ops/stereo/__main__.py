"""``python -m lumora_ops.stereo`` and the ``lumora-stereo`` command: the stereo matching tool."""
import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
