"""The compiled modules of lumora-ops, built with torch.utils.cpp_extension
(the metadata, dependencies and build requirements are in pyproject.toml).

    pip install .                           Lumora_cpu, pelnorm_cpu and lumora_ops._C;
    pip install --no-build-isolation .      with a visible GPU, a CUDA toolkit and a
                                            CUDA-enabled torch also Lumora and
                                            pelnorm_gpu (nvcc); FORCE_CUDA=1 builds
                                            those without a GPU.
    LUMORA_BUILD=emulated python setup.py build_ext --build-lib DIR
                                            Lumora and pelnorm_gpu from the same .cu
                                            sources, compiled by the host compiler
                                            against the host emulation in src/emu.

Environment: USE_CUDA=0 skips the nvcc modules, FORCE_CUDA=1 insists on them
(the default builds them only where a GPU is visible),
TORCH_CUDA_ARCH_LIST picks the GPU architectures, MAX_JOBS bounds parallel
compiles, LUMORA_SANITIZE=1 builds the emulated modules with AddressSanitizer
and UndefinedBehaviorSanitizer; LUMORA_BUILD=host-sanitized builds Lumora_cpu and
pelnorm_cpu so (for `python setup.py build_ext --build-lib DIR`); LUMORA_GPU_MODEL=1
builds the emulated modules with the memory-access instrumentation of the GPU
model (src/emu/gpu_model.cpp). The modules that install (all but the emulated and
sanitized builds) carry no debug information.
"""
import os
import shutil
import subprocess
import sys

from setuptools import setup
import torch
from torch.utils import cpp_extension
from torch.utils.cpp_extension import BuildExtension, CppExtension, CUDAExtension

ROOT = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(ROOT, "src")

# Every product and sum of the CPU routines is rounded on its own; no fast-math.
HOST_FLAGS = ["-O3", "-ffp-contract=off", "-fno-fast-math", "-Wall", "-Wno-unknown-pragmas"]
# The installed modules: no debug information (Python's own compile flags ask
# for -g, which makes them ten times their size).
RELEASE = ["-g0"]
# Used when TORCH_CUDA_ARCH_LIST is unset and no GPU is visible (CUDA 13 starts at 7.5).
DEFAULT_ARCHES = "7.5;8.0;8.6;8.9;9.0;10.0;12.0+PTX"
# Calls inside a module bind to the module's own definitions: Lumora_cpu and
# Lumora export C routines of the same names.
LINK_FLAGS = ["-Wl,-Bsymbolic"]
# Device code fuses exactly where the source writes fmaf/fma, nowhere else.
NVCC_FLAGS = ["-O3", "--fmad=false", "--threads", "0", "-Xcompiler", "-ffp-contract=off"]


def say(line):
    print(f"[lumora build] {line}", flush=True)


def rel(*parts):
    return os.path.relpath(os.path.join(SRC, *parts), ROOT)


def cuda_decision():
    """Returns (build_cuda, reason). Without FORCE_CUDA=1 the nvcc modules are
    built only where a GPU is visible, so that a CPU machine with a CUDA
    toolkit installs in a minute rather than compiling for every architecture."""
    if os.environ.get("USE_CUDA") == "0":
        return False, "USE_CUDA=0"
    forced = os.environ.get("FORCE_CUDA") == "1"
    nvcc = shutil.which("nvcc") or (
        cpp_extension.CUDA_HOME and os.path.join(cpp_extension.CUDA_HOME, "bin", "nvcc"))
    problems = []
    if torch.version.cuda is None:
        problems.append("torch was built without CUDA")
    if not cpp_extension.CUDA_HOME or not nvcc or not os.path.exists(nvcc):
        problems.append("no CUDA toolkit found (set CUDA_HOME or put nvcc on PATH)")
    if problems:
        if forced:
            sys.exit("[lumora build] FORCE_CUDA=1 but " + "; ".join(problems))
        return False, "; ".join(problems)
    if not forced and not torch.cuda.is_available():
        return False, "no GPU visible (FORCE_CUDA=1 builds them all the same)"
    return True, f"toolkit {cpp_extension.CUDA_HOME}, torch CUDA {torch.version.cuda}"


def sanitized(flags, link):
    """Compile and link flags for an ASan/UBSan build of a host module."""
    san = ["-fsanitize=address,undefined", "-fno-omit-frame-pointer",
           "-fno-sanitize-recover=undefined"]
    return [f for f in flags if f != "-O3"] + ["-O1", "-g"] + san, link + san


# The CPU forwards on host vectors and threads, behind Lumora_cpu's routines
# and the package's CPU kernels (compiled into both modules).
CPU_FORWARD = [os.path.join("cpu_forward", name) for name in
               ("sga_schedule.cpp", "sga_columns.cpp", "sga_rows.cpp", "lga_forward.cpp")]


def host_modules(sanitize=False):
    flags, link = HOST_FLAGS + RELEASE, LINK_FLAGS
    if sanitize:
        flags, link = sanitized(HOST_FLAGS, link)
    return [
        # at::parallel_for runs on torch's OpenMP pool only when compiled with OpenMP.
        CppExtension("Lumora_cpu", [rel("Lumora_nocuda.cpp"), rel("Lumora_nokernel.cpp")]
                     + [rel(name) for name in CPU_FORWARD],
                     include_dirs=[SRC], extra_compile_args={"cxx": flags + ["-fopenmp"]},
                     extra_link_args=link + ["-fopenmp"]),
        CppExtension("pelnorm_cpu", [rel("cpu", "operator.cpp"), rel("cpu", "pelnorm.cpp")],
                     include_dirs=[SRC], extra_compile_args={"cxx": flags},
                     extra_link_args=link),
    ] + ([] if sanitize else [package_module()])


def including(folder, source, name):
    """A generated one-line file build/FOLDER/NAME that includes src/SOURCE, so
    that the compiler sees the very same text under another object name."""
    directory = os.path.join(ROOT, "build", folder)
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, name)
    text = f'#include "{source}"\n'
    if not os.path.exists(path) or open(path).read() != text:
        with open(path, "w") as f:
            f.write(text)
    return os.path.relpath(path, ROOT)


def package_module():
    """lumora_ops._C: the operator library of the package (schemas and CPU kernels
    registered with the dispatcher, and the stereo tool's native stages). It
    links no Python (py_limited_api drops libtorch_python), so C++ programs load
    it too; Python loads it with torch.ops.load_library."""
    sources = [rel("ops", name) for name in
               ("module.cpp", "ops_cpu.cpp", "cpu_backend.cpp", "forward_cpu.cpp",
                "host_alloc.cpp", "sga_backward_cpu.cpp", "lga_backward_cpu.cpp",
                "scalar_cpu.cpp",
                "gpu_ops.cpp", "emulated_kernels.cpp", "stereo_cost.cpp", "stereo_refine.cpp",
                "stereo_guidance.cpp", "stereo_aggregate.cpp")]
    # Lumora_cpu's host routines, through a file of _C's own: the build puts the
    # objects of all modules in one folder, where one object per source fits.
    sources.append(including("ops-src", "Lumora_nokernel.cpp", "Lumora_nokernel_ops.cpp"))
    sources += [including("ops-src", name, os.path.basename(name).replace(".cpp", "_ops.cpp"))
                for name in CPU_FORWARD]
    return CppExtension("lumora_ops._C", sources,
                        include_dirs=[SRC], py_limited_api=True,
                        extra_compile_args={"cxx": HOST_FLAGS + RELEASE + ["-fopenmp"]},
                        extra_link_args=LINK_FLAGS + ["-fopenmp"])


def package_cuda_module():
    """lumora_ops._C_cuda: the CUDA kernels of the package's operators, on a copy
    of Lumora's launchers (the host routines in _C export the same C names, so
    the two live in separate libraries). No Python either."""
    sources = [rel("ops", "ops_cuda.cpp"),
               including("ops-src", "ops/gpu_ops.cpp", "gpu_ops_cuda.cpp"),
               including("ops-src", "Lumora_kernel.cu", "Lumora_kernel_ops.cu")]
    return CUDAExtension("lumora_ops._C_cuda", sources, include_dirs=[SRC], py_limited_api=True,
                         extra_compile_args={"cxx": HOST_FLAGS + RELEASE, "nvcc": NVCC_FLAGS},
                         extra_link_args=LINK_FLAGS)


def cuda_modules():
    return [
        CUDAExtension("Lumora", [rel("Lumora_cuda.cpp"), rel("Lumora_kernel.cu")],
                      include_dirs=[SRC],
                      extra_compile_args={"cxx": HOST_FLAGS + RELEASE, "nvcc": NVCC_FLAGS},
                      extra_link_args=LINK_FLAGS),
        CUDAExtension("pelnorm_gpu", [rel("gpu", "operator.cpp"), rel("gpu", "pelnorm_cuda.cu")],
                      include_dirs=[SRC],
                      extra_compile_args={"cxx": HOST_FLAGS + RELEASE, "nvcc": NVCC_FLAGS},
                      extra_link_args=LINK_FLAGS),
        package_cuda_module(),
    ]


def emulated_modules():
    """The CUDA modules compiled as host C++: each .cu file is included by a
    generated one-line .cpp file, so the compiler sees the very same text."""
    def shim(cu_relpath):
        name = os.path.basename(cu_relpath).replace(".cu", "_emulated.cpp")
        return including("emulated-src", cu_relpath, name)

    flags = HOST_FLAGS + ["-DLUMORA_HOST_EMULATION"]
    link = LINK_FLAGS + ["-lboost_context"]
    if os.environ.get("LUMORA_SANITIZE") == "1":
        if os.environ.get("LUMORA_GPU_MODEL") == "1":
            sys.exit("[lumora build] LUMORA_SANITIZE=1 and LUMORA_GPU_MODEL=1 do not combine")
        flags, link = sanitized(flags, link)
    runtime = [rel("emu", "cuda_emu.cpp"), rel("emu", "gpu_model.cpp")]
    objects = []
    if os.environ.get("LUMORA_GPU_MODEL") == "1":
        flags, objects = gpu_model_flags(flags)
        runtime = []
    # The emulation's <cuda_runtime.h> comes before any other.
    include_dirs = [os.path.join(SRC, "emu", "platform"), SRC]
    return [
        CppExtension("Lumora", [rel("Lumora_cuda.cpp"), shim("Lumora_kernel.cu")] + runtime,
                     include_dirs=include_dirs, extra_compile_args={"cxx": flags},
                     extra_link_args=link, extra_objects=objects),
        CppExtension("pelnorm_gpu", [rel("gpu", "operator.cpp"), shim("gpu/pelnorm_cuda.cu")]
                     + runtime,
                     include_dirs=include_dirs, extra_compile_args={"cxx": flags},
                     extra_link_args=link, extra_objects=objects),
    ]


def gpu_model_flags(flags):
    """Flags of the GPU-model build and its runtime objects. Every load and store
    of the modules' own sources calls the model's callbacks (GCC's thread
    instrumentation, its runtime not linked); the emulation runtime that defines
    the callbacks is compiled apart, uninstrumented. -O2 without vectorisation
    keeps one memory access per source-level scalar access, as a GPU thread makes
    them; -g lets the report name the sites."""
    model = [f for f in flags if f != "-O3"] + [
        "-O2", "-fno-tree-vectorize", "-g", "-fsanitize=thread",
        "--param=tsan-instrument-func-entry-exit=0"]
    out_dir = os.path.join(ROOT, "build", "emulated-model-runtime")
    os.makedirs(out_dir, exist_ok=True)
    cxx = os.environ.get("CXX", "c++")
    abi = f"-D_GLIBCXX_USE_CXX11_ABI={int(torch._C._GLIBCXX_USE_CXX11_ABI)}"
    objects = []
    for name in ("cuda_emu", "gpu_model"):
        src = os.path.join(SRC, "emu", name + ".cpp")
        obj = os.path.join(out_dir, name + ".o")
        deps = [src, os.path.join(SRC, "emu", "cuda_emu.h"), os.path.join(SRC, "emu", "gpu_model.h")]
        if not os.path.exists(obj) or os.path.getmtime(obj) < max(map(os.path.getmtime, deps)):
            subprocess.check_call([cxx, "-std=c++17", "-fPIC", abi, "-I" + SRC, "-c", src, "-o", obj]
                                  + [f for f in flags if f != "-O3"] + ["-O2", "-g"])
        objects.append(obj)
    return model, objects


def configure():
    say(f"torch {torch.__version__}, C++11 ABI {int(torch._C._GLIBCXX_USE_CXX11_ABI)}, "
        f"Python {sys.version.split()[0]}")
    if os.environ.get("LUMORA_BUILD") == "emulated":
        sanitize = " with ASan/UBSan" if os.environ.get("LUMORA_SANITIZE") == "1" else ""
        if os.environ.get("LUMORA_GPU_MODEL") == "1":
            sanitize = " with the GPU model's access recording"
        say(f"host-emulated build of Lumora and pelnorm_gpu{sanitize}")
        return emulated_modules()
    if os.environ.get("LUMORA_BUILD") == "host-sanitized":
        say("Lumora_cpu and pelnorm_cpu with ASan/UBSan")
        return host_modules(sanitize=True)
    modules = host_modules()
    build_cuda, reason = cuda_decision()
    if build_cuda:
        if not os.environ.get("TORCH_CUDA_ARCH_LIST") and not torch.cuda.is_available():
            # torch derives its default from the visible GPUs; with none, name
            # the architectures this toolkit and torch build support.
            os.environ["TORCH_CUDA_ARCH_LIST"] = DEFAULT_ARCHES
        arches = os.environ.get("TORCH_CUDA_ARCH_LIST") or "those of the visible GPUs"
        say(f"CUDA: {reason}; architectures: {arches}")
        modules += cuda_modules()
    else:
        say(f"CUDA modules skipped: {reason}")
    say("modules: " + ", ".join(m.name for m in modules))
    return modules


def write_build_info():
    """Records the torch the modules are built against, for the loader's errors."""
    with open(os.path.join(ROOT, "lumora_ops", "_build_info.py"), "w") as f:
        f.write(f'TORCH_VERSION = "{torch.__version__}"\n')


write_build_info()

setup(ext_modules=configure(), cmdclass={"build_ext": BuildExtension})
