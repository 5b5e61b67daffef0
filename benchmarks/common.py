"""Timing, memory and bandwidth helpers shared by the benchmark scripts."""
import os
import statistics
import time

import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def best_time(fn, repeat=3, warmup=1):
    """Smallest wall time of `repeat` calls, after `warmup` calls."""
    for _ in range(warmup):
        fn()
    best = float("inf")
    for _ in range(repeat):
        if torch.cuda.is_available():
            torch.cuda.synchronize()
        t0 = time.perf_counter()
        fn()
        if torch.cuda.is_available():
            torch.cuda.synchronize()
        best = min(best, time.perf_counter() - t0)
    return best


def interleaved_best(fns, repeat=5, warmup=1):
    """Smallest wall time of each function in `fns`, called in turn `repeat`
    times (a, b, a, b, ...) so that both see the same machine load."""
    for fn in fns:
        for _ in range(warmup):
            fn()
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


def stream_pass(read_only, read_write, write_only):
    """A pass over the bytes an operator must move at the least: every tensor in
    `read_only` read once, every one in `read_write` read and written once (its
    values kept), every one in `write_only` written once. Runs on torch's
    thread pool at its current thread count."""
    def run():
        for t in read_only:
            t.sum()
        for t in read_write:
            t.mul_(1.0)
        for t in write_only:
            t.fill_(0.0)
    return run


def madd_peak(threads, madd_per_cycle=8):
    """Float32 multiply+add pairs per second the cores can issue: clock (MHz from
    /proc/cpuinfo) x `madd_per_cycle` per core (8 on cores with two 128-bit
    multiply and two 128-bit add pipes) x threads."""
    mhz = 0.0
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("cpu MHz"):
                    mhz = float(line.split(":", 1)[1])
                    break
    except OSError:
        pass
    return mhz * 1e6 * madd_per_cycle * threads


def _status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def peak_extra_bytes(fn):
    """Host memory that fn needs beyond what is resident when it starts: the
    peak resident size during the call (the kernel's high-water mark, reset
    first) minus the resident size before."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return float("nan")
    before = _status("VmRSS")
    fn()
    return max(0, _status("VmHWM") - before)


def copy_bandwidth(threads, megabytes=1024):
    """Host memory bandwidth of a large tensor copy (bytes read + written per second)."""
    old = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        n = megabytes * 2**20 // 4
        a, b = torch.rand(n), torch.empty(n)
        t = best_time(lambda: b.copy_(a), repeat=5)
        return 2 * a.numel() * 4 / t
    finally:
        torch.set_num_threads(old)


def machine():
    import platform
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    gpu = torch.cuda.get_device_name(0) if torch.cuda.is_available() else "none"
    return f"{cpu}, {os.cpu_count()} logical CPUs, GPU: {gpu}, torch {torch.__version__}"


def thread_bandwidths(quick=False):
    """(torch's thread count now, {thread count: copy bandwidth}) for the
    counts the CPU rows use: 1 and all."""
    all_threads = torch.get_num_threads()
    return all_threads, {t: copy_bandwidth(t, 256 if quick else 1024)
                         for t in sorted({1, all_threads})}


def cpu_row(op, shape, threads, elements, t_op, t_ref, mem_op, mem_ref, roof, bandwidth):
    """The columns of a CPU operator row against its plain-PyTorch reference:
    times in seconds, extra memory in bytes, `roof` the roofline ratio and
    `bandwidth` the copy bandwidth in bytes/s."""
    return {"operator": op, "shape": "x".join(map(str, shape)), "device": "cpu",
            "threads": threads, "time ms": f"{t_op * 1e3:.1f}",
            "Melem/s": f"{elements / t_op / 1e6:.0f}", "reference ms": f"{t_ref * 1e3:.0f}",
            "speed-up": f"{t_ref / t_op:.1f}", "extra MB": f"{max(0, mem_op) / 2**20:.0f}",
            "reference extra MB": f"{max(0, mem_ref) / 2**20:.0f}", "roofline": f"{roof:.2f}",
            "copy GB/s": f"{bandwidth / 1e9:.1f}"}


def cpu_columns(measured, more=()):
    """Column order of cpu_row rows: the script's own `measured` columns after
    the time, `more` before the copy bandwidth."""
    return ["operator", "shape", "device", "threads", "time ms", *measured, "Melem/s",
            "reference ms", "speed-up", "extra MB", "reference extra MB", "roofline", *more,
            "copy GB/s"]


def paired_summary(base_times, new_times):
    """Best and median of two builds' paired times (s) and the median and
    quartiles of the per-pair ratio new / base, as table cells."""
    ratios = sorted(a / b for a, b in zip(new_times, base_times))
    return {"base best ms": f"{min(base_times) * 1e3:.2f}",
            "base median ms": f"{statistics.median(base_times) * 1e3:.2f}",
            "new best ms": f"{min(new_times) * 1e3:.2f}",
            "new median ms": f"{statistics.median(new_times) * 1e3:.2f}",
            "new / base": f"{statistics.median(ratios):.3f}",
            "quartiles": f"{ratios[len(ratios) // 4]:.3f}-{ratios[3 * len(ratios) // 4]:.3f}"}


def print_table(rows, columns):
    widths = [max([len(c)] + [len(str(r.get(c, ""))) for r in rows]) for c in columns]
    line = "  ".join(c.ljust(w) for c, w in zip(columns, widths))
    print(line)
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print("  ".join(str(r.get(c, "")).ljust(w) for c, w in zip(columns, widths)))


def markdown_table(rows, columns):
    out = ["| " + " | ".join(columns) + " |", "|" + "---|" * len(columns)]
    for r in rows:
        out.append("| " + " | ".join(str(r.get(c, "")) for c in columns) + " |")
    return "\n".join(out)
