"""GPU memory-transaction model of every kernel of Lumora and pelnorm_gpu.

Runs each entry point once on the instrumented emulated build
(`make emulated-model`, build/emulated-model), which records the global-memory
accesses of every lane: the k-th execution of a load or store site by the
lanes of one warp is one request, and a request costs the distinct 32-byte
sectors its lanes touch. From those counts, scaled from the modelled shape to a
realistic GPU workload, it predicts each kernel's time at a stated DRAM
bandwidth and writes benchmarks/gpu_model.md (`make gpu-model`).

    python benchmarks/gpu_model.py [--tiny] [--out FILE] [--json FILE]

The modelled shapes have the workload's depth, height and width and fewer
independent planes (batch x channel for SGA, batch for LGA, channels for the
batch norm): the planes are disjoint and their work items fill whole warps, so
the counts scale exactly with the plane count. --tiny models small shapes
without scaling (the test suite's run, a few seconds).
"""
import argparse
import collections
import json
import os
import subprocess
import sys
import time

from lumora_ops.testing.gpu_model import model_library, record

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BANDWIDTHS = (1.5e12, 3.0e12)  # bytes/s: an A100-40GB-class and an H100-class DRAM
SECTOR = 32
COMPARED = ("SGA", "LGA")  # the calls of the before/after tables
POOR = 8.0  # sectors per request above which a site is listed (4 is ideal for 32 x 4 bytes)


def load_modules(directory):
    """The emulated Lumora and pelnorm_gpu in `directory`, loaded by the
    package's loader, and their recorders."""
    os.environ["LUMORA_EMULATED_DIR"] = directory
    import torch  # noqa: F401  (the modules need it loaded)
    from lumora_ops import _ext
    modules = (_ext.lumora_emulated(), _ext.pelnorm_emulated())
    recorders = {}
    for module in modules:
        lib = model_library(module)
        if lib is None:
            sys.exit(f"{module.__file__} is not the instrumented build: run `make emulated-model` "
                     "and point --modules at build/emulated-model")
        recorders[module.__name__] = lib
    return (*modules, recorders)


def symbolize(module_path, addresses):
    """{address: [(function, file:line), ...innermost first]} via addr2line."""
    addresses = sorted(set(addresses))
    if not addresses:
        return {}
    out = subprocess.run(["addr2line", "-e", module_path, "-a", "-f", "-i", "-C"]
                         + [hex(a) for a in addresses], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    frames, current, i = {}, None, 0
    while i < len(out):
        line = out[i]
        if line.startswith("0x"):
            current = int(line, 16)
            frames[current] = []
            i += 1
            continue
        where = out[i + 1].split(" (discriminator")[0] if i + 1 < len(out) else "??:0"
        for root in ("/src/", "/tests/"):
            if root in where:
                where = where[where.rindex(root) + 1:]
                break
        frames[current].append((line, where))
        i += 2
    return frames


def short_name(function):
    """`Expectation_Forward_kernel<float>` for a demangled kernel signature."""
    name = function.split("(", 1)[0] if not function.startswith("void (") else \
        function[len("void "):].split(")::", 1)[-1].split("(", 1)[0]
    return name.replace("void ", "").replace("(anonymous namespace)::", "")


# --- the calls ------------------------------------------------------------------

def sga_calls(Lumora, shape):
    import torch
    n, c, d, h, w = shape
    gen = torch.Generator().manual_seed(0)
    x = torch.rand(shape, generator=gen)
    g = [torch.softmax(torch.randn(n, c, 5, h, w, generator=gen), 2) for _ in range(4)]
    temp, out, mask = torch.zeros_like(x), torch.zeros_like(x), torch.zeros_like(x)
    go = torch.randn(shape, generator=gen)
    max_idx = torch.zeros(n, c, h, w)
    grads = [torch.zeros_like(t) for t in g]
    tg, gi = torch.zeros_like(x), torch.zeros_like(x)

    def forward():
        Lumora.sga_cuda_forward(x, *g, temp, out, mask)

    def backward():
        Lumora.sga_cuda_backward(x, *g, temp, mask, max_idx, go, tg, gi, *grads)
    return [("SGA forward", forward), ("SGA backward", backward)]


def lga_calls(Lumora, shape, radius):
    import torch
    gen = torch.Generator().manual_seed(1)
    k = 3 * (2 * radius + 1) ** 2
    x = torch.rand(shape, generator=gen)
    if len(shape) == 4:
        f = torch.rand(shape[0], k, shape[2], shape[3], generator=gen)
        fwd, bwd, form = Lumora.lga_cuda_forward, Lumora.lga_cuda_backward, "2d"
    else:
        f = torch.rand(shape[0], shape[1], k, shape[3], shape[4], generator=gen)
        fwd, bwd, form = Lumora.lga3d_cuda_forward, Lumora.lga3d_cuda_backward, "3d"
    o, go = torch.zeros_like(x), torch.rand(shape, generator=gen)
    gi, gf = torch.zeros_like(x), torch.zeros_like(f)
    return [(f"LGA {form} r={radius} forward", lambda: fwd(x, f, o, radius)),
            (f"LGA {form} r={radius} backward", lambda: bwd(x, f, go, gi, gf, radius))]


def pelnorm_calls(pelnorm_gpu, shape):
    import torch
    gen = torch.Generator().manual_seed(2)
    x = torch.randn(shape, generator=gen)
    c = shape[1]
    gamma, beta = torch.rand(c, generator=gen) + 0.5, torch.rand(c, generator=gen)
    go = torch.randn(shape, generator=gen)
    ex, exs = pelnorm_gpu.expectation_forward(x)
    y = pelnorm_gpu.batchnorm_forward(x, ex, exs, gamma, beta, 1e-5)
    _, gex, gexs, _, _ = pelnorm_gpu.batchnorm_backward(go, x, ex, exs, gamma, beta, 1e-5)
    acc = torch.zeros_like(x)
    y2 = y.clone()
    return [
        ("expectation_forward", lambda: pelnorm_gpu.expectation_forward(x)),
        ("batchnorm_forward", lambda: pelnorm_gpu.batchnorm_forward(x, ex, exs, gamma, beta, 1e-5)),
        ("batchnorm_inp_forward",
         lambda: pelnorm_gpu.batchnorm_inp_forward(y2, ex, exs, gamma, beta, 1e-5)),
        ("batchnorm_backward",
         lambda: pelnorm_gpu.batchnorm_backward(go, x, ex, exs, gamma, beta, 1e-5)),
        ("batchnorm_inp_backward",
         lambda: pelnorm_gpu.batchnorm_inp_backward(go, y, ex, exs, gamma, beta, 1e-5)),
        ("expectation_backward", lambda: pelnorm_gpu.expectation_backward(x, gex, gexs)),
        ("expectation_inp_backward",
         lambda: pelnorm_gpu.expectation_inp_backward(acc, y, gex, gexs, ex, exs, gamma, beta,
                                                      1e-5)),
    ]


# (family, modelled shape, workload shape, scale = workload planes / modelled planes)
FULL = [
    ("sga", (1, 1, 48, 128, 256), (4, 32, 48, 128, 256), 128),
    ("lga", (1, 48, 128, 256), (4, 48, 128, 256), 4),
    ("lga", (1, 1, 48, 128, 256), (4, 32, 48, 128, 256), 128),
    ("pelnorm", (32, 8, 3136), (32, 64, 3136), 8),
]
TINY = [
    ("sga", (2, 2, 3, 4, 5), (2, 2, 3, 4, 5), 1),
    ("lga", (2, 3, 4, 5), (2, 3, 4, 5), 1),
    ("lga", (2, 2, 3, 4, 5), (2, 2, 3, 4, 5), 1),
    ("pelnorm", (2, 3, 40), (2, 3, 40), 1),
]


def run(configs, Lumora, pelnorm_gpu, recorders, progress=print):
    """Every call once, recorded; returns the per-call sessions with symbols."""
    results = []
    for family, shape, workload, scale in configs:
        if family == "sga":
            calls, module = sga_calls(Lumora, shape), Lumora
        elif family == "lga":
            calls, module = lga_calls(Lumora, shape, 1), Lumora
        else:
            calls, module = pelnorm_calls(pelnorm_gpu, shape), pelnorm_gpu
        for name, call in calls:
            t0 = time.perf_counter()
            session = record(recorders[module.__name__], call)
            progress(f"[gpu model] {name} {'x'.join(map(str, shape))}: "
                     f"{len(session['launches'])} launches, {time.perf_counter() - t0:.1f} s")
            results.append({"call": name, "shape": list(shape), "workload": list(workload),
                            "scale": scale, "session": session})
    by_module = collections.defaultdict(set)
    for r in results:
        s = r["session"]
        for launch in s["launches"]:
            if is_transfer(launch):
                continue
            by_module[s["module"]].add(launch["entry"])
            by_module[s["module"]].update(site[0] - 1 for site in launch["sites"])
    symbols = {m: symbolize(m, a) for m, a in by_module.items()}
    for r in results:
        s = r["session"]
        table = symbols[s["module"]]
        for launch in s["launches"]:
            if is_transfer(launch):
                launch["symbol"] = launch["kernel"]
                for site in launch["sites"]:
                    site.append("copy" if launch["kernel"] == "cudaMemcpy" else "fill")
                continue
            entry = table.get(launch["entry"], [])
            launch["symbol"] = short_name(entry[0][0]) if entry else launch["kernel"]
            for site in launch["sites"]:
                frames = table.get(site[0] - 1, [])
                site.append(frames[0][1] if frames else "?")
    return results


def is_transfer(launch):
    """cudaMemcpy and cudaMemset, recorded as perfectly coalesced launches."""
    return launch["entry"] == 0


# --- the report -----------------------------------------------------------------

def kernel_totals(results):
    """Per kernel symbol: launches, requests and sectors by kind, scaled."""
    kernels = collections.OrderedDict()
    for r in results:
        for launch in r["session"]["launches"]:
            k = kernels.setdefault(launch["symbol"], {
                "calls": [], "launches": 0, "load_requests": 0, "load_sectors": 0,
                "store_requests": 0, "store_sectors": 0, "load_bytes": 0, "store_bytes": 0,
                "unique": 0, "sites": collections.OrderedDict()})
            if r["call"] not in k["calls"]:
                k["calls"].append(r["call"])
            s = r["scale"]
            k["launches"] += 1
            k["unique"] += launch["unique_sectors"] * s
            for pc, write, requests, sectors, accesses, nbytes, where in launch["sites"]:
                kind = "store" if write else "load"
                k[kind + "_requests"] += requests * s
                k[kind + "_sectors"] += sectors * s
                k[kind + "_bytes"] += nbytes * s
                site = k["sites"].setdefault((where, kind), [0, 0, 0])
                site[0] += requests * s
                site[1] += sectors * s
                site[2] += nbytes * s
    return kernels


def per_request(sectors, requests):
    return sectors / requests if requests else 0.0


def us(nbytes, bandwidth):
    return nbytes / bandwidth * 1e6


def report(results, tiny, before=None):
    kernels = kernel_totals(results)
    lines = ["# GPU memory-transaction model", "",
             "Produced by `make gpu-model` (`benchmarks/gpu_model.py` on the instrumented emulated "
             "build). Every lane of every kernel runs in the host emulation; its global loads and "
             "stores are grouped into warp-wide requests (the k-th execution of a site by the 32 "
             "lanes of a warp) and each request costs the distinct 32-byte sectors it touches: 4 "
             "per request is ideal for 32 lanes x 4 bytes, 32 is fully scattered.", "",
             "`touched once` counts each sector once per launch: the DRAM traffic with a cache "
             "that keeps everything a launch reuses (lower bound). `in all` counts every request's "
             "sectors: the traffic with no cache at all (upper bound). Times are those volumes "
             "over the stated DRAM bandwidth; a real GPU lies between the two, nearer the lower "
             "bound where reuse is close in time.", ""]
    if tiny:
        lines += ["Tiny shapes, not scaled (the test suite's run).", ""]
    lines += ["## Workloads", "", "| call | modelled shape | workload shape | scale |",
              "|---|---|---|---|"]
    for r in results:
        lines.append(f"| {r['call']} | {'x'.join(map(str, r['shape']))} | "
                     f"{'x'.join(map(str, r['workload']))} | {r['scale']} |")
    b1, b2 = BANDWIDTHS
    lines += ["", "## Calls", "",
              f"Compulsory: the sectors the whole call touches at least once (its inputs read and "
              f"outputs written once). Times in microseconds at {b1 / 1e12:g} and {b2 / 1e12:g} TB/s.",
              "", "| call | launches | compulsory MB | touched once MB | in all MB | "
              f"us @{b1 / 1e12:g} (once / all) | us @{b2 / 1e12:g} (once / all) |",
              "|---|---|---|---|---|---|---|"]
    for r in results:
        s, scale = r["session"], r["scale"]
        once = sum(l["unique_sectors"] for l in s["launches"]) * scale * SECTOR
        total = sum(site[3] for l in s["launches"] for site in l["sites"]) * scale * SECTOR
        comp = s["unique_sectors"] * scale * SECTOR
        lines.append(f"| {r['call']} | {len(s['launches'])} | {comp / 1e6:.1f} | {once / 1e6:.1f} | "
                     f"{total / 1e6:.1f} | {us(once, b1):.0f} / {us(total, b1):.0f} | "
                     f"{us(once, b2):.0f} / {us(total, b2):.0f} |")
    lines += ["", "## Kernels", "",
              "Sectors per request for loads and stores; MB of sectors touched once and in all; "
              f"time in microseconds at {b1 / 1e12:g} TB/s (once / all), summed over the kernel's "
              "launches in the calls above.", "",
              "| kernel | calls | launches | load requests | sectors/load | store requests | "
              f"sectors/store | once MB | all MB | us @{b1 / 1e12:g} (once / all) |",
              "|---|---|---|---|---|---|---|---|---|---|"]
    for name, k in kernels.items():
        once = k["unique"] * SECTOR
        total = (k["load_sectors"] + k["store_sectors"]) * SECTOR
        lines.append(
            f"| `{name}` | {', '.join(k['calls'])} | {k['launches']} | {k['load_requests']} | "
            f"{per_request(k['load_sectors'], k['load_requests']):.2f} | {k['store_requests']} | "
            f"{per_request(k['store_sectors'], k['store_requests']):.2f} | {once / 1e6:.1f} | "
            f"{total / 1e6:.1f} | {us(once, b1):.0f} / {us(total, b1):.0f} |")
    lines += ["", "## Poorly coalesced sites", "",
              f"Sites above {POOR:g} sectors per request that carry at least 1% of their kernel's "
              "sectors (in all), with the ideal for their bytes (bytes / 32 per request, at least "
              "1). Lines of `sga_bodies.h` are those of the shared per-work-item bodies.", "",
              "| kernel | site | kind | requests | sectors/request | ideal | share of kernel |",
              "|---|---|---|---|---|---|---|"]
    for name, k in kernels.items():
        total = k["load_sectors"] + k["store_sectors"]
        for (where, kind), (requests, sectors, nbytes) in k["sites"].items():
            spr = per_request(sectors, requests)
            if spr > POOR and sectors >= 0.01 * total:
                ideal = max(1.0, nbytes / SECTOR / requests)
                lines.append(f"| `{name}` | {where} | {kind} | {requests} | {spr:.1f} | "
                             f"{ideal:.1f} | {100 * sectors / total:.0f}% |")
    if before:
        lines += ["", "## Before and after", ""] + comparison_section(before, summary(results))
    return "\n".join(lines) + "\n"


def summary(results):
    """The figures of the report per call and per kernel, for a later comparison."""
    calls = {}
    for r in results:
        s, scale = r["session"], r["scale"]
        calls[r["call"]] = {
            "launches": len(s["launches"]),
            "compulsory": s["unique_sectors"] * scale * SECTOR,
            "once": sum(l["unique_sectors"] for l in s["launches"]) * scale * SECTOR,
            "all": sum(site[3] for l in s["launches"] for site in l["sites"]) * scale * SECTOR}
    kernels = {}
    for name, k in kernel_totals(results).items():
        kernels[name] = {
            "calls": k["calls"], "launches": k["launches"],
            "load": per_request(k["load_sectors"], k["load_requests"]),
            "store": per_request(k["store_sectors"], k["store_requests"]),
            "once": k["unique"] * SECTOR,
            "all": (k["load_sectors"] + k["store_sectors"]) * SECTOR}
    return {"calls": calls, "kernels": kernels}


def comparison_section(before, after):
    """Tables of the SGA and LGA calls and kernels before and after, from `before`, the
    summary of an earlier build's report (--before)."""
    b = BANDWIDTHS[0]
    rows = [f"Before: {before.get('label', 'the earlier build')}. Times at {b / 1e12:g} TB/s; "
            "`x compulsory` is the volume over the call's compulsory bytes.", "",
            "| call | launches before / after | touched once MB before / after (x compulsory) | "
            "in all MB before / after (x compulsory) | us once before / after | "
            "us compulsory |", "|---|---|---|---|---|---|"]
    for call, a in after["calls"].items():
        p = before["calls"].get(call)
        if not p or not call.startswith(COMPARED):
            continue
        comp = a["compulsory"]
        rows.append(
            f"| {call} | {p['launches']} / {a['launches']} | {p['once'] / 1e6:.0f} "
            f"({p['once'] / comp:.1f}x) / {a['once'] / 1e6:.0f} ({a['once'] / comp:.2f}x) | "
            f"{p['all'] / 1e6:.0f} ({p['all'] / comp:.1f}x) / {a['all'] / 1e6:.0f} "
            f"({a['all'] / comp:.2f}x) | {us(p['once'], b):.0f} / {us(a['once'], b):.0f} | "
            f"{us(comp, b):.0f} |")
    rows += ["", "Kernels of the SGA and LGA calls (a dash: not launched by that build). Sectors per "
             "request for loads / stores; MB and microseconds summed over the kernel's launches "
             "in those calls.", "",
             "| kernel | before: sectors/request | after: sectors/request | before: once / all MB "
             "| after: once / all MB | before: us once / all | after: us once / all |",
             "|---|---|---|---|---|---|---|"]
    names = [n for n, k in before["kernels"].items()
             if any(c.startswith(COMPARED) for c in k["calls"])]
    names += [n for n, k in after["kernels"].items()
              if any(c.startswith(COMPARED) for c in k["calls"]) and n not in names]

    def cells(k):
        if k is None or not any(c.startswith(COMPARED) for c in k["calls"]):
            return "-", "-", "-"
        return (f"{k['load']:.2f} / {k['store']:.2f}",
                f"{k['once'] / 1e6:.0f} / {k['all'] / 1e6:.0f}",
                f"{us(k['once'], b):.0f} / {us(k['all'], b):.0f}")
    for name in names:
        p, a = cells(before["kernels"].get(name)), cells(after["kernels"].get(name))
        rows.append(f"| `{name}` | {p[0]} | {a[0]} | {p[1]} | {a[1]} | {p[2]} | {a[2]} |")
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--modules", default=os.path.join(ROOT, "build", "emulated-model"),
                    help="folder of the instrumented Lumora and pelnorm_gpu")
    ap.add_argument("--tiny", action="store_true", help="tiny shapes, unscaled")
    ap.add_argument("--out", default=os.path.join(ROOT, "benchmarks", "gpu_model.md"))
    ap.add_argument("--json", help="also write the raw counts here")
    ap.add_argument("--before", default=os.path.join(ROOT, "benchmarks", "gpu_model_before.json"),
                    help="summary of an earlier build's report, compared with this one's")
    ap.add_argument("--summary", help="write this report's summary here (a later --before)")
    args = ap.parse_args()
    Lumora, pelnorm_gpu, recorders = load_modules(args.modules)
    results = run(TINY if args.tiny else FULL, Lumora, pelnorm_gpu, recorders,
                  progress=lambda m: print(m, file=sys.stderr, flush=True))
    before = None
    if not args.tiny and args.before and os.path.exists(args.before):
        with open(args.before) as f:
            before = json.load(f)
    text = report(results, args.tiny, before)
    if args.summary:
        with open(args.summary, "w") as f:
            json.dump(summary(results), f, indent=1)
    with open(args.out, "w") as f:
        f.write(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f)
    print(f"wrote {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
