"""The GPU model's access recording on an instrumented emulated build
(``make emulated-model``): the handle of a module's recorder and one
recorded session. ``benchmarks/gpu_model.py`` models every kernel with it;
``tests/model`` checks its counts by hand."""
import ctypes
import json
from typing import Callable, Optional


def model_library(module) -> Optional[ctypes.CDLL]:
    """The ctypes handle of `module`'s access recording, or None unless
    `module` is an emulated build compiled with the instrumentation."""
    from lumora_ops import _ext
    lib = _ext.emulated_library(module.__file__)
    if lib is None or not lib.lumora_emu_model_instrumented():
        return None
    lib.lumora_emu_model_end.restype = ctypes.c_char_p
    return lib


def record(lib: ctypes.CDLL, call: Callable[[], object]) -> dict:
    """The session the recorder `lib` saw while `call` ran."""
    lib.lumora_emu_model_begin()
    try:
        call()
    finally:
        session = json.loads(lib.lumora_emu_model_end())
    return session
