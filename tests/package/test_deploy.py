"""Deployment without Python: a model with SGA and LGA, exported with
torch.export and compiled with AOTInductor, or scripted with TorchScript, runs
in a C++ program (tests/deploy/run_model.cpp, built with CMake against the
environment's libtorch) that loads only the operator library lumora_ops._C."""
import importlib.util
import os
import subprocess
import sys

import pytest
import torch
from torch import nn

from helpers import bits, lga_case, sga_case
from lumora_ops import _ext
from lumora_ops.nn import LGA, LGA3d, SGA

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUNNER_BUILD = os.path.join(ROOT, "build", "deploy-tests")


class Aggregation(nn.Module):
    """SGA, LGA3d over the volume, then LGA over its depth mean."""

    def __init__(self):
        super().__init__()
        self.sga, self.lga3d, self.lga = SGA(), LGA3d(1), LGA(1)

    def forward(self, x, guidance, filters3d, filters):
        volume = self.lga3d(self.sga(x, guidance), filters3d)
        return volume, self.lga(volume.mean(2), filters)


def model_inputs():
    x, g = sga_case((1, 2, 3, 4, 5), seed=11)
    _, f3 = lga_case("3d", (1, 2, 3, 4, 5), 1, seed=12)
    _, f2 = lga_case("2d", (1, 2, 4, 5), 1, seed=13)
    return x, torch.cat(g, 2), f3, f2


@pytest.fixture(scope="module")
def runner():
    """The C++ runner, configured and built by CMake (incremental after the first run)."""
    configure = ["cmake", "-S", os.path.join(ROOT, "tests", "deploy"), "-B", RUNNER_BUILD,
                 f"-DCMAKE_PREFIX_PATH={torch.utils.cmake_prefix_path}",
                 "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}"]
    for cmd in (configure, ["cmake", "--build", RUNNER_BUILD, "-j", "4"]):
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
        assert done.returncode == 0, f"{' '.join(cmd)} failed:\n{done.stdout}\n{done.stderr}"
    return os.path.join(RUNNER_BUILD, "run_model")


def run_cpp(runner, library, model, inputs, tmp_path):
    torch.save(list(inputs), tmp_path / "inputs.pt")
    # No Python on the runner's paths; libtorch's folder on the loader's, as a
    # C++ deployment has it (the compiled model links libtorch.so).
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["LD_LIBRARY_PATH"] = os.path.join(os.path.dirname(torch.__file__), "lib")
    done = subprocess.run([runner, library, str(model), str(tmp_path / "inputs.pt"),
                           str(tmp_path / "outputs.pt")],
                          capture_output=True, text=True, timeout=300, env=env)
    outputs = torch.load(tmp_path / "outputs.pt") if done.returncode == 0 else None
    return done, outputs


def test_aoti_package_runs_from_cpp_with_only_the_operator_library(runner, tmp_path):
    model, inputs = Aggregation().eval(), model_inputs()
    with torch.no_grad():
        want = model(*inputs)
        program = torch.export.export(model, inputs)
        package = torch._inductor.aoti_compile_and_package(
            program, package_path=str(tmp_path / "model.pt2"))
        in_python = torch._inductor.aoti_load_package(package)(*inputs)

    done, got = run_cpp(runner, _ext.ops_library(), package, inputs, tmp_path)
    assert done.returncode == 0, done.stderr
    assert len(got) == 2
    # The same compiled code as in Python, bit for bit; eager within rounding
    # (the normalisation is generated code).
    assert [bits(t) for t in got] == [bits(t) for t in in_python]
    for g, w in zip(got, want):
        torch.testing.assert_close(g, w)

    # Without the library the package cannot resolve the operators.
    done, _ = run_cpp(runner, "-", package, inputs, tmp_path)
    assert done.returncode != 0 and "lumora_ops" in done.stderr


def test_torchscript_model_runs_from_cpp_with_only_the_operator_library(runner, tmp_path):
    model, inputs = Aggregation().eval(), model_inputs()
    scripted = torch.jit.script(model)
    scripted.save(str(tmp_path / "model.pt"))
    with torch.no_grad():
        want = model(*inputs)
    done, got = run_cpp(runner, _ext.ops_library(), tmp_path / "model.pt", inputs, tmp_path)
    assert done.returncode == 0, done.stderr
    # The same operators in the same order as in eager mode: the same bits.
    assert [bits(t) for t in got] == [bits(t) for t in want]


@pytest.mark.parametrize("name", ["lumora_ops._C", "lumora_ops._C_cuda"])
def test_operator_libraries_need_no_python(name):
    """The libraries link neither libpython nor libtorch_python, and refer to no
    Python C API symbol."""
    _ext.ops_library()
    spec = importlib.util.find_spec(name)
    if spec is None:
        pytest.skip(f"{name} is not built (the CUDA kernels come with the nvcc build)")
    library = spec.origin
    needed = subprocess.run(["readelf", "-d", library], capture_output=True, text=True,
                            check=True, timeout=60).stdout
    assert "python" not in needed.lower()
    undefined = subprocess.run(["nm", "-D", "--undefined-only", library], capture_output=True,
                               text=True, check=True, timeout=60).stdout.split()
    assert not [s for s in undefined if s.startswith(("Py", "_Py"))]


@pytest.mark.parametrize("module,args", [
    (SGA(), lambda: (sga_case((1, 2, 3, 4, 5))[0], torch.cat(sga_case((1, 2, 3, 4, 5))[1], 2))),
    (SGA(normalize=False), lambda: (lambda x, g: (x, *g))(*sga_case((1, 2, 3, 4, 5)))),
    (LGA3d(1), lambda: lga_case("3d", (1, 2, 3, 4, 5), 1)),
    (LGA(1), lambda: lga_case("2d", (1, 2, 4, 5), 1)),
], ids=["SGA one guidance", "SGA four guidance", "LGA3d", "LGA"])
def test_torchscript_compiles_the_modules(module, args):
    scripted = torch.jit.script(module)
    inputs = [t.requires_grad_() for t in args()]
    want = module(*inputs)
    got = scripted(*inputs)
    assert bits(got) == bits(want)
    grads = torch.autograd.grad(got.sum(), inputs)
    assert [bits(g) for g in grads] == [bits(g) for g in torch.autograd.grad(want.sum(), inputs)]
