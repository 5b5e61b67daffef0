"""Checks that the stereo commands (the tool, ``evaluate``, ``train``) make
before any work: option values (finite and in range), devices, memory
estimates for sizes that come from the input, and the files a run would
write. Every failure is a :class:`StereoError` with a one-line message, and
:func:`run_main` turns any error into one line on stderr and exit code 2.
"""
from __future__ import annotations

import argparse
import math
import os
import re
import sys
import traceback
from dataclasses import dataclass
from typing import Callable, Iterable, List, Mapping, Optional, Sequence

from .errors import StereoError

EXIT_ERROR = 2
MEMORY_LIMIT_ENV = "LUMORA_STEREO_MEMORY_LIMIT"
TRACEBACK_ENV = "LUMORA_STEREO_TRACEBACK"


# --- the command line -------------------------------------------------------------

class OneLineParser(argparse.ArgumentParser):
    """An argument parser whose errors are one line (``prog: error: ...``) and exit 2."""

    def error(self, message: str) -> None:  # type: ignore[override]
        print(f"{self.prog}: error: {' '.join(message.split())}", file=sys.stderr, flush=True)
        sys.exit(EXIT_ERROR)


def one_line(text: str, limit: int = 600) -> str:
    """``text`` with its whitespace (newlines too) collapsed, cut at ``limit`` characters."""
    flat = " ".join(str(text).split())
    return flat if len(flat) <= limit else flat[:limit - 4] + " ..."


def run_main(prog: str, body: Callable[[], int]) -> int:
    """Runs a command's ``body`` and turns every failure into one line on
    stderr and exit code 2: a :class:`StereoError` as its message, anything
    else (an out-of-memory error, a fault of this program) as its type and
    first words, with the full traceback when ``LUMORA_STEREO_TRACEBACK=1``."""
    try:
        return body()
    except SystemExit:
        raise
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr, flush=True)
        return 130
    except StereoError as e:
        message = one_line(e)
    except MemoryError:
        message = ("out of memory (the estimate before the work was within the limit; set "
                   f"{MEMORY_LIMIT_ENV} lower to refuse such runs earlier)")
    except Exception as e:  # noqa: BLE001 - every failure ends in one line
        if os.environ.get(TRACEBACK_ENV) == "1":
            traceback.print_exc()
        message = one_line(f"{type(e).__name__}: {e}") + (
            "" if os.environ.get(TRACEBACK_ENV) == "1" else
            f" (set {TRACEBACK_ENV}=1 for the traceback)")
    print(f"{prog}: error: {message}", file=sys.stderr, flush=True)
    return EXIT_ERROR


# --- option values ----------------------------------------------------------------

@dataclass(frozen=True)
class Bound:
    """The values an option takes: finite, and ``lo <= value <= hi`` (strict
    where ``lo_open``/``hi_open``); ``odd``: an odd integer (or one of ``also``)."""
    lo: Optional[float] = None
    hi: Optional[float] = None
    lo_open: bool = False
    hi_open: bool = False
    odd: bool = False
    also: Sequence[float] = ()

    def describe(self) -> str:
        parts = []
        if self.lo is not None and self.hi is not None and not (self.lo_open or self.hi_open):
            parts.append(f"between {self.lo:g} and {self.hi:g}")
        else:
            if self.lo is not None:
                parts.append(f"{'above' if self.lo_open else 'at least'} {self.lo:g}")
            if self.hi is not None:
                parts.append(f"{'below' if self.hi_open else 'at most'} {self.hi:g}")
        text = " and ".join(parts)
        if self.odd:
            text = ("odd" + (f" (or {', '.join(f'{a:g}' for a in self.also)})" if self.also
                             else "") + (f", {text}" if text else ""))
        return text

    def holds(self, v: float) -> bool:
        if v in self.also:
            return True
        if self.odd and (v != int(v) or int(v) % 2 == 0):
            return False
        if self.lo is not None and (v <= self.lo if self.lo_open else v < self.lo):
            return False
        if self.hi is not None and (v >= self.hi if self.hi_open else v > self.hi):
            return False
        return True


def flag(dest: str) -> str:
    return "--" + dest.replace("_", "-")


def check_value(name: str, value, bound: Bound) -> None:
    """Raises a one-line error unless ``value`` (a number, or a tuple of them)
    is finite and within ``bound``; ``name`` is how the user wrote it."""
    values = value if isinstance(value, (tuple, list)) else (value,)
    for v in values:
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            raise StereoError(f"{name} must be a number, got {v!r}")
        if not math.isfinite(v):
            raise StereoError(f"{name} must be a finite number, got {v}")
        if not bound.holds(v):
            shown = value if len(values) == 1 else "x".join(str(x) for x in values)
            raise StereoError(f"{name} must be {bound.describe()}, got {shown}")


def check_options(args: argparse.Namespace, bounds: Mapping[str, Bound]) -> None:
    """Checks every option in ``bounds`` (by destination name) that was given
    a value; options left at None are not checked."""
    for dest, bound in bounds.items():
        value = getattr(args, dest, None)
        if value is not None:
            check_value(flag(dest), value, bound)


SEED = Bound(0, 2 ** 32 - 1)
THREADS = Bound(1, 4096)
WORKERS = Bound(0, 256)


# --- devices ------------------------------------------------------------------------

def check_device(text: Optional[str], option: str = "--device") -> None:
    """Raises unless ``text`` names a device this machine has: ``cpu``,
    ``cuda`` or ``cuda:N`` with a GPU N present (None: nothing to check)."""
    if text is None:
        return
    import torch
    try:
        device = torch.device(text)
    except (RuntimeError, ValueError):
        raise StereoError(f"{option} {text!r} is not a device: use cpu, cuda or cuda:N") from None
    if device.type == "cpu":
        return
    if device.type != "cuda":
        raise StereoError(f"{option} {text!r}: this program runs on cpu or cuda, not "
                          f"{device.type}")
    count = torch.cuda.device_count() if torch.cuda.is_available() else 0
    if count == 0:
        raise StereoError(f"{option} {text!r} was given but no CUDA GPU is present")
    if device.index is not None and device.index >= count:
        raise StereoError(f"{option} {text!r}: this machine has {count} CUDA GPU(s), "
                          f"cuda:0 to cuda:{count - 1}")


# --- memory ---------------------------------------------------------------------------

def _parse_bytes(text: str) -> int:
    m = re.fullmatch(r"\s*([0-9.]+(?:e[0-9]+)?)\s*([kmgt]?)i?b?\s*", text.lower())
    value = float(m.group(1)) * 1024 ** " kmgt".index(m.group(2) or " ") if m else 0.0
    if not (math.isfinite(value) and value >= 1):
        raise StereoError(f"{MEMORY_LIMIT_ENV}={text!r} is not a size such as 8G or 500M")
    return int(value)


def memory_limit() -> int:
    """Bytes a run may plan to use: ``LUMORA_STEREO_MEMORY_LIMIT`` (8G, 500M,
    ...) or else half the machine's physical memory."""
    text = os.environ.get(MEMORY_LIMIT_ENV)
    if text:
        return _parse_bytes(text)
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") // 2
    except (AttributeError, OSError, ValueError):  # not POSIX
        return 8 * 2 ** 30


def format_bytes(n: float) -> str:
    for unit, size in (("TB", 1e12), ("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n >= size:
            return f"{n / size:.3g} {unit}"
    return f"{int(n)} B"


def check_memory(what: str, estimate: float) -> None:
    """Raises, before anything is allocated, when ``estimate`` bytes exceed
    the limit (:func:`memory_limit`); ``what`` says what needs them."""
    limit = memory_limit()
    if estimate > limit:
        source = (MEMORY_LIMIT_ENV if os.environ.get(MEMORY_LIMIT_ENV) else
                  f"half the memory; {MEMORY_LIMIT_ENV} sets it")
        raise StereoError(f"{what} needs about {format_bytes(estimate)}, more than the limit of "
                          f"{format_bytes(limit)} ({source})")


# --- files ------------------------------------------------------------------------------

def _same_file(a: str, b: str) -> bool:
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)  # hard links, bind mounts: the same inode
    except OSError:
        return False


def check_writes(planned: Iterable[str], inputs: Mapping[str, Optional[str]],
                 overwrite: bool, hint: str = "--overwrite") -> None:
    """Refuses, before any work, to write any of ``planned``: never a file
    named by one of ``inputs`` (option -> path; compared by resolved path
    and inode, whatever ``overwrite`` says), and no existing file unless
    ``overwrite``. The message names the first such file."""
    planned = list(planned)
    for path in planned:
        for option, source in inputs.items():
            if source is not None and os.path.exists(source) and _same_file(path, source):
                raise StereoError(f"the run would write {path!r}, which is {option} "
                                  f"{source!r}; choose another --out")
    if overwrite:
        return
    for path in planned:
        if os.path.lexists(path):
            raise StereoError(f"{path!r} already exists and the run would replace it; give "
                              f"another --out or {hint}")


def check_folder(path: str, option: str = "--out") -> None:
    """Raises when ``path`` exists and is not a folder."""
    if os.path.exists(path) and not os.path.isdir(path):
        raise StereoError(f"{option} {path!r} is an existing file; give a folder")


def prepare_folder(path: str, option: str = "--out") -> None:
    """Makes the output folder (a file there is an error) and checks that it is writable."""
    check_folder(path, option)
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as e:
        raise StereoError(f"cannot create the output folder {path!r}: {e.strerror or e}") from None
    if not os.access(path, os.W_OK):
        raise StereoError(f"the output folder {path!r} is not writable")


def remove_stale(folder: str, suffix: str = ".tmp") -> List[str]:
    """Deletes the files ending in ``suffix`` that a stopped run left in
    ``folder``; returns their names."""
    gone = []
    if not os.path.isdir(folder):
        return gone
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if name.endswith(suffix) and os.path.isfile(path):
            try:
                os.remove(path)
                gone.append(name)
            except OSError:
                pass
    return gone
