"""The ``lumora-stereo`` command and ``python -m lumora_ops.stereo``.

    lumora-stereo [match] [options]     stereo matching (the default command)
    lumora-stereo evaluate [options]    scores of the learned model and the hand-set pipeline
    lumora-stereo train [options]       trains the learned model (torchrun for several processes)
    lumora-stereo --version

Each command's module is imported only when it runs; ``python -m
lumora_ops.stereo.evaluate`` and ``python -m lumora_ops.stereo.train`` run the
same commands.
"""
from __future__ import annotations

import importlib
import sys
from typing import Optional, Sequence

import torch

from .._version import __version__

COMMANDS = {
    "match": ("lumora_ops.stereo.cli", "stereo matching of a rectified pair (the default)"),
    "evaluate": ("lumora_ops.stereo.evaluate",
                 "scores of the learned model beside the hand-set pipeline"),
    "train": ("lumora_ops.stereo.train", "trains the learned stereo model"),
}
DEFAULT_COMMAND = "match"


def version() -> str:
    return f"lumora-stereo {__version__} (lumora-ops {__version__}, torch {torch.__version__})"


def usage() -> str:
    lines = ["usage: lumora-stereo [COMMAND] [options]", "", "commands:"]
    lines += [f"  {name:<10}{text}" for name, (_, text) in COMMANDS.items()]
    lines += ["", "  lumora-stereo COMMAND --help   the options of a command",
              "  lumora-stereo --version        the version", "",
              f"Without a command, the options are those of `{DEFAULT_COMMAND}`:"]
    return "\n".join(lines)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command that ``argv`` (default: the process's arguments) names."""
    args = list(sys.argv[1:] if argv is None else argv)
    if args[:1] in (["--version"], ["-V"]):
        print(version())
        return 0
    if args[:1] in (["-h"], ["--help"]):
        print(usage(), end="\n\n")
    command = args.pop(0) if args and args[0] in COMMANDS else DEFAULT_COMMAND
    module = importlib.import_module(COMMANDS[command][0])
    return module.main(args)


if __name__ == "__main__":
    sys.exit(main())
