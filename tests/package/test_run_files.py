"""What the tools do with the files of a run: the stereo tool never writes
over its inputs (also through another name of the same file) and replaces
an earlier run only with --overwrite; training refuses a folder holding a
run unless it resumes or overwrites it, removes what a stopped run left
half-written, and keeps model.pt and last.pt at one step."""
import os

import numpy as np
import pytest
import torch
from PIL import Image

from lumora_ops.stereo import StereoError, cli, scenes
from lumora_ops.stereo import train as tr
from lumora_ops.stereo.checkpoint import read_checkpoint

TINY = ["--width", "8", "--max-disparity", "16", "--crop", "32x48", "--batch-size", "2",
        "--val-scenes", "0", "--workers", "0", "--quiet", "--log-every", "1"]


def _pair(folder):
    pair = scenes.dots(32, 48, 7, 0)
    for name, img in (("left.png", pair.left), ("right.png", pair.right)):
        Image.fromarray((img[0].numpy() * 65535).astype(np.uint16)).save(folder / name)
    return ["--left", str(folder / "left.png"), "--right", str(folder / "right.png"),
            "--max-disparity", "7", "--quiet"]


def test_stereo_inputs_are_safe_by_path_and_by_inode(tmp_path, capsys):
    argv = _pair(tmp_path)
    out = tmp_path / "o"
    out.mkdir()
    os.link(tmp_path / "left.png", out / "left.png")   # the same file under another path
    before = (tmp_path / "left.png").read_bytes()
    assert cli.main(argv + ["--out", str(out), "--overwrite"]) == 2
    assert "which is --left" in capsys.readouterr().err
    assert (tmp_path / "left.png").read_bytes() == before
    # Without the pictures the run writes no left.png, and goes ahead.
    assert cli.main(argv + ["--out", str(out), "--no-pictures"]) == 0
    assert (tmp_path / "left.png").read_bytes() == before


def test_stereo_replaces_an_earlier_run_only_when_told(tmp_path, capsys):
    argv = _pair(tmp_path) + ["--out", str(tmp_path / "o"), "--no-pictures"]
    assert cli.main(argv) == 0
    first = (tmp_path / "o" / "disparity.pfm").stat().st_mtime_ns
    assert cli.main(argv + ["--median", "3"]) == 2
    assert "disparity.pfm' already exists" in capsys.readouterr().err
    assert (tmp_path / "o" / "disparity.pfm").stat().st_mtime_ns == first
    assert cli.main(argv + ["--median", "3", "--overwrite"]) == 0


def _step(path):
    return torch.load(path, weights_only=True)["step"]


def test_training_folder_holding_a_run(tmp_path):
    out = str(tmp_path / "R")
    tr.train(tr.parse_args(TINY + ["--steps", "3", "--out", out]))
    first = read_checkpoint(os.path.join(out, "model.pt"))["model"]
    with pytest.raises(StereoError, match="holds a run already"):
        tr.train(tr.parse_args(TINY + ["--steps", "2", "--seed", "5", "--out", out]))
    assert all(torch.equal(first[k], v) for k, v in
               read_checkpoint(os.path.join(out, "model.pt"))["model"].items())
    # A stopped run's half-written files go; --overwrite starts a new run and log.
    open(os.path.join(out, "last.pt.tmp"), "wb").close()
    tr.train(tr.parse_args(TINY + ["--steps", "2", "--seed", "5", "--out", out,
                                   "--overwrite"]))
    assert not [n for n in os.listdir(out) if n.endswith(".tmp")]
    assert _step(os.path.join(out, "model.pt")) == _step(os.path.join(out, "last.pt")) == 2
    log = open(os.path.join(out, "train.log")).read()
    assert log.count("# ") == 2 and "step 3 " not in log   # start and done of the new run


def test_resume_brings_model_pt_to_the_step_of_last_pt(tmp_path):
    out = str(tmp_path / "R")
    tr.train(tr.parse_args(TINY + ["--steps", "4", "--stop-at", "2", "--out", out]))
    last = os.path.join(out, "last.pt")
    # A run stopped between its two replacements: last.pt one step ahead.
    ahead = read_checkpoint(last)
    torch.save(dict(ahead, step=3), last)
    assert _step(os.path.join(out, "model.pt")) == 2
    tr._check_out(tr.parse_args(TINY + ["--steps", "4", "--out", out, "--resume", last]))
    tr._prepare_out(tr.parse_args(TINY + ["--steps", "4", "--out", out, "--resume", last]))
    model = read_checkpoint(os.path.join(out, "model.pt"))
    assert model["step"] == 3 and "optimizer" not in model


def test_a_stalled_rank_stops_training_with_one_line_naming_it(tmp_path):
    """Two training processes over loopback with --timeout 3; rank 1 is
    stopped mid-run: rank 0 ends with exit 2 and one error line that names
    the collective and the rank it waited for."""
    import signal
    import subprocess
    import sys
    import time

    import lumora_ops
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(lumora_ops.__file__)),
               WORLD_SIZE="2", GLOO_SOCKET_IFNAME="lo", OMP_WAIT_POLICY="PASSIVE")
    argv = [sys.executable, "-m", "lumora_ops.stereo.train"] + TINY + [
        "--steps", "100000", "--save-every", "100000", "--threads", "1", "--timeout", "3",
        "--dist-init", "file://" + str(tmp_path / "rendezvous")]
    procs = [subprocess.Popen(argv + ["--out", str(tmp_path / f"R{r}")], cwd=tmp_path,
                              env=dict(env, RANK=str(r), LOCAL_RANK=str(r)),
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
             for r in range(2)]
    try:
        log = tmp_path / "R0" / "train.log"
        deadline = time.monotonic() + 120
        while not (log.exists() and "step 2 " in log.read_text()):
            assert time.monotonic() < deadline and procs[0].poll() is None, "no training steps"
            time.sleep(0.2)
        procs[1].send_signal(signal.SIGSTOP)
        _, err = procs[0].communicate(timeout=60)
    finally:
        for p in procs:
            p.send_signal(signal.SIGCONT)
            p.kill()
            p.wait(timeout=30)
    assert procs[0].returncode == 2
    last = err.strip().splitlines()[-1]
    # Whichever collective of the step it was (batch norm, gradients, loss), it is named.
    assert last.startswith("train: error: rank 0 of 2: ") and "timed out after 3 s" in last
    assert any(what in last for what in ("SyncBatchNorm", "gradient all-reduce",
                                         "all-reduce of the loss"))
    assert "it waited for rank 1, which did not reach it" in last
    assert "Traceback" not in err
