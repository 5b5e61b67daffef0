"""The ``lumora-stereo`` command: its subcommands reach the right tool with the
rest of the arguments, ``--version`` agrees with the installed metadata,
results go to stdout and progress to stderr, and a training process takes
its thread count from OMP_NUM_THREADS (as torchrun sets it) unless told."""
import importlib.metadata

import pytest

import lumora_ops
from lumora_ops.stereo import __main__ as command
from lumora_ops.stereo import cli, evaluate, train


def test_version_agrees_with_the_package_metadata(capsys):
    assert command.main(["--version"]) == 0
    out = capsys.readouterr().out
    assert out.startswith(f"lumora-stereo {lumora_ops.__version__} ")
    assert importlib.metadata.version("lumora-ops") == lumora_ops.__version__


@pytest.mark.parametrize("argv, tool, rest", [
    ([], cli, []),
    (["--scene", "slanted"], cli, ["--scene", "slanted"]),
    (["match", "--quiet"], cli, ["--quiet"]),
    (["evaluate", "--no-handset", "--scenes", "3"], evaluate, ["--no-handset", "--scenes", "3"]),
    (["train", "--steps", "5"], train, ["--steps", "5"]),
])
def test_subcommands_pass_the_rest_to_their_tool(monkeypatch, argv, tool, rest):
    seen = []
    for module in (cli, evaluate, train):
        monkeypatch.setattr(module, "main", lambda a, m=module: seen.append((m, a)) or 7)
    assert command.main(argv) == 7
    assert seen == [(tool, rest)]


def test_help_names_every_command_then_the_match_options(capsys):
    with pytest.raises(SystemExit) as stop:
        command.main(["--help"])
    assert stop.value.code == 0
    out = capsys.readouterr().out
    for name in ("match", "evaluate", "train", "--version", "--max-disparity"):
        assert name in out


def test_results_on_stdout_progress_on_stderr(tmp_path, capsys):
    assert command.main(["--height", "48", "--width", "64", "--max-disparity", "11",
                         "--no-pictures", "--out", str(tmp_path / "o")]) == 0
    out, err = capsys.readouterr()
    assert "bad>1px" in out and "wrote" in out
    assert "... making the built-in dots pair" in err
    assert not any(line.startswith("...") for line in out.splitlines())


@pytest.mark.parametrize("given, omp, want", [
    (3, "5", 3),            # --threads wins
    (None, "5", 5),         # OMP_NUM_THREADS (torchrun sets it for several processes)
    (None, None, "default"),
    (None, "0", "default"),
    (None, "x", "default"),
])
def test_training_threads(monkeypatch, given, omp, want):
    if omp is None:
        monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("OMP_NUM_THREADS", omp)
    if want == "default":
        want = train.default_threads(2, 1)
    assert train.process_threads(given, 2, 1) == want
