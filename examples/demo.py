"""The stereo demo, kept for old command lines: the same as
``python -m lumora_ops.stereo`` (see its --help), writing to out/demo by
default (replacing the previous demo there)."""
import sys

from lumora_ops.stereo.cli import main

if __name__ == "__main__":
    argv = sys.argv[1:]
    if not any(a == "--out" or a.startswith("--out=") for a in argv):
        argv += ["--out", "out/demo", "--overwrite"]  # its own folder, renewed each run
    sys.exit(main(argv))
