"""Bad input to the command-line tools (the stereo tool, evaluate, train):
each case ends with exit code 2 and one line on stderr, no traceback, and
leaves every file in the working folder as it was."""
import hashlib
import os
import struct
import zlib

import numpy as np
import pytest
import torch
from PIL import Image

from lumora_ops.stereo import cli, evaluate, scenes
from lumora_ops.stereo import io as sio
from lumora_ops.stereo import train as tr
from lumora_ops.stereo.model import LearnedStereo

PAIR = ["--left", "left.png", "--right", "right.png", "--max-disparity", "7", "--quiet"]
PAIR_OUT = PAIR + ["--out", "o"]
BUILTIN = ["--height", "32", "--width", "48", "--max-disparity", "7", "--quiet", "--out", "o"]
LARGE = ["--left", "large.png", "--right", "large.png", "--max-disparity", "999", "--quiet",
         "--out", "o2"]
TINY = ["--steps", "2", "--batch-size", "2", "--crop", "32x64", "--width", "8",
        "--max-disparity", "16", "--val-scenes", "0", "--quiet", "--workers", "0"]


def _png_header(width: int, height: int) -> bytes:
    """A valid PNG whose header claims width x height 8-bit grey pixels."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0,
                                                             0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"\0" * 64)) + chunk(b"IEND", b""))


def _npy_claiming(shape) -> bytes:
    """An .npy file whose header claims ``shape`` float32 values but holds none."""
    header = repr({"descr": "<f4", "fortran_order": False, "shape": tuple(shape)}).encode()
    header += b" " * (63 - (len(header) + 10) % 64) + b"\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """A user's folder: a 16-bit pair with its truth, an earlier run of the
    tool (o/), an earlier training run (R/) and broken checkpoints."""
    root = tmp_path_factory.mktemp("user")
    pair = scenes.dots(32, 48, 7, 0)
    for name, img in (("left.png", pair.left), ("right.png", pair.right)):
        Image.fromarray((img[0].numpy() * 65535).astype(np.uint16)).save(root / name)
    sio.write_pfm(root / "disparity.pfm", pair.truth)
    (root / "o").mkdir()
    (root / "o" / "disparity.pfm").write_bytes(b"an earlier run")
    (root / "R").mkdir()
    for name in tr.RUN_FILES:
        (root / "R" / name).write_bytes(b"an earlier training run")
    noise = np.random.default_rng(0).integers(0, 256, (1000, 1000), dtype=np.uint8)
    Image.fromarray(noise).save(root / "large.png")
    (root / "text.pt").write_text("hello\n")
    (root / "afile").write_text("x")
    (root / "bomb.png").write_bytes(_png_header(100_000, 100_000))
    (root / "big.png").write_bytes(_png_header(12_000, 12_000))
    (root / "huge.npy").write_bytes(_npy_claiming((100_000, 100_000)))
    np.save(root / "complex.npy", np.ones((32, 48), np.complex64))
    # A training checkpoint of the shipped weights, broken in each way.
    shipped = LearnedStereo.from_pretrained()
    good = {"format": "lumora-stereo", "version": 1, "config": shipped.config.to_dict(),
            "model": shipped.state_dict()}
    broken = {"nomodel": {k: v for k, v in good.items() if k != "model"},
              "nonemodel": dict(good, model=None),
              "noconfig": {k: v for k, v in good.items() if k != "config"},
              "wide": dict(good, config=dict(good["config"], width=2000)),
              "nanwidth": dict(good, config=dict(good["config"], width=float("nan"))),
              "nofit": dict(good, model={"unrelated": torch.zeros(3)})}
    for name, payload in broken.items():
        torch.save(payload, root / f"{name}.pt")
    return root


def _snapshot(root):
    seen = {}
    for base, dirs, files in os.walk(root):
        for d in dirs:
            seen[os.path.relpath(os.path.join(base, d), root)] = "folder"
        for f in files:
            path = os.path.join(base, f)
            with open(path, "rb") as fh:
                seen[os.path.relpath(path, root)] = hashlib.sha256(fh.read()).hexdigest()
    return seen


TOOLS = {"stereo": cli.main, "evaluate": evaluate.main, "train": tr.main}

CASES = [
    # The tool's inputs and an earlier run are never written over.
    ("stereo", PAIR + ["--out", "."], "which is --left"),
    ("stereo", PAIR + ["--out", ".", "--overwrite"], "which is --left"),
    ("stereo", PAIR + ["--truth", "disparity.pfm", "--out", ".", "--overwrite",
                       "--no-pictures"], "which is --truth"),
    ("stereo", PAIR_OUT, "'o/disparity.pfm' already exists"),
    # Option values: finite and in range.
    ("stereo", PAIR_OUT + ["--overwrite", "--same", "nan"], "--same must be a finite number"),
    ("stereo", PAIR_OUT + ["--overwrite", "--neighbour", "nan"], "--neighbour must be a finite"),
    ("stereo", PAIR_OUT + ["--overwrite", "--lga-side", "nan"], "--lga-side must be a finite"),
    ("stereo", PAIR_OUT + ["--overwrite", "--lr-tolerance", "nan"], "--lr-tolerance must be"),
    ("stereo", PAIR_OUT + ["--overwrite", "--median", "4"], "--median must be odd"),
    ("stereo", PAIR_OUT + ["--overwrite", "--threads", "-1"], "--threads must be between"),
    ("stereo", BUILTIN + ["--noise", "nan"], "--noise must be a finite number"),
    ("stereo", BUILTIN + ["--noise", "-1"], "--noise must be between 0 and 1"),
    ("stereo", BUILTIN + ["--seed", "-1"], "--seed must be between"),
    ("stereo", BUILTIN + ["--device", "tpu"], "--device 'tpu'"),
    ("stereo", BUILTIN + ["--device", "cuda:7"], "--device 'cuda:7'"),
    ("stereo", BUILTIN + ["--window", "x"], "invalid int value"),
    # Sizes from the input bounded before they are allocated.
    ("stereo", PAIR_OUT + ["--overwrite", "--median", "1000001"], "median filter"),
    ("stereo", ["--height", "100000", "--width", "100000", "--quiet", "--out", "o2"],
     "the built-in 100000x100000 pair needs about"),
    ("stereo", ["--left", "big.png", "--right", "big.png", "--max-disparity", "7", "--quiet",
                "--out", "o2"], "the 12000x12000 image 'big.png' needs about"),
    ("stereo", ["--left", "bomb.png", "--right", "bomb.png", "--max-disparity", "7",
                "--quiet", "--out", "o2"], "decompression bomb"),
    ("stereo", PAIR + ["--truth", "huge.npy", "--out", "o2"], "its header claims"),
    ("stereo", LARGE, "matching 1000x1000 px over 1000 disparities needs about"),
    ("stereo", LARGE + ["--model", "default"], "the network's match of 1000x1000 px"),
    ("stereo", PAIR + ["--truth", "complex.npy", "--out", "o2"], "complex numbers"),
    # Checkpoints: every fault one line.
    ("stereo", BUILTIN + ["--model", "text.pt"], "not a file that torch.save wrote"),
    ("stereo", BUILTIN + ["--model", "nomodel.pt"], "holds no weights"),
    ("stereo", BUILTIN + ["--model", "nonemodel.pt"], "holds no weights"),
    ("stereo", BUILTIN + ["--model", "noconfig.pt"], "no model configuration"),
    ("stereo", BUILTIN + ["--model", "wide.pt"], "needs about"),
    ("stereo", BUILTIN + ["--model", "nanwidth.pt"], "unusable model configuration"),
    ("stereo", BUILTIN + ["--model", "nofit.pt"], "does not fit its own configuration"),
    ("evaluate", ["--model", "text.pt"], "not a file that torch.save wrote"),
    ("evaluate", ["--threads", "-1"], "--threads must be between"),
    ("evaluate", ["--scenes", "0"], "--scenes must be between"),
    ("evaluate", ["--disparity-scale", "nan"], "--disparity-scale must be a finite"),
    ("evaluate", ["--width", "nan"], "invalid int value"),
    # Training: options, the output folder, checkpoints to start from.
    ("train", TINY + ["--out", "n", "--lr", "1e30"], "--lr must be above 0 and at most 1"),
    ("train", TINY + ["--out", "n", "--lr", "inf"], "--lr must be a finite number"),
    ("train", TINY + ["--out", "n", "--lr", "nan"], "--lr must be a finite number"),
    ("train", TINY + ["--out", "n", "--threads", "-1"], "--threads must be between"),
    ("train", TINY + ["--out", "n", "--workers", "-1"], "--workers must be between"),
    ("train", TINY + ["--out", "n", "--device", "tpu"], "--device 'tpu'"),
    ("train", TINY + ["--out", "n", "--timeout", "0"], "--timeout must be above 0"),
    ("train", TINY + ["--out", "afile"], "is an existing file"),
    ("train", TINY + ["--out", "R"], "holds a run already ('R/model.pt')"),
    ("train", TINY + ["--out", "n", "--init-from", "nofit.pt"], "no weight of checkpoint"),
    ("train", TINY + ["--out", "n", "--init-from", "text.pt"], "not a file that torch.save"),
    ("train", TINY + ["--out", "n", "--resume", "nomodel.pt"], "holds no weights"),
    ("train", TINY + ["--out", "n", "--width", "1000", "--max-disparity", "1000",
                      "--batch-size", "64"], "needs about"),
]


@pytest.mark.parametrize("tool, argv, text", CASES,
                         ids=[f"{t}:{' '.join(a[-2:])}" for t, a, _ in CASES])
def test_bad_input_is_one_line_and_changes_nothing(folder, monkeypatch, capsys, tool, argv,
                                                   text):
    monkeypatch.chdir(folder)
    monkeypatch.setenv("LUMORA_STEREO_MEMORY_LIMIT", "2G")
    before = _snapshot(folder)
    try:
        code = TOOLS[tool](argv)
    except SystemExit as e:  # argparse's own errors
        code = e.code
    err = capsys.readouterr().err
    assert code == 2, err
    assert err.count("\n") == 1 and err.endswith("\n"), err
    assert "Traceback" not in err and text in err, err
    assert _snapshot(folder) == before


def test_cli_reports_one_line_from_a_fresh_process(folder):
    """The same through ``python -m``: no warning or traceback slips out."""
    import subprocess
    import sys

    import lumora_ops
    # The package this test imported, not another copy installed elsewhere.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(lumora_ops.__file__)))
    for argv in (["lumora_ops.stereo"] + PAIR_OUT + ["--overwrite", "--same", "nan"],
                 ["lumora_ops.stereo.train"] + TINY + ["--out", "R"]):
        done = subprocess.run([sys.executable, "-m"] + argv, cwd=folder, env=env,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 2 and done.stderr.count("\n") == 1, done.stderr
