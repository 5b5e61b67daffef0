"""Stereo matching quality and time: the tool's stages against OpenCV's
StereoSGBM and StereoBM and the shipped learned network, measured in the same
run on two synthetic pairs with known disparity (the built-in dots pair, and a
427 x 370 colour scene with slanted, textured and textureless surfaces and
occlusions, searched over 96 levels) and on the real motorcycle pair that
scikit-image ships (64 levels). OpenCV (opencv-python-headless) is a comparison only here; the
package never imports it.

    python benchmarks/bench_stereo.py            # table, writes benchmarks/stereo_results.md
    python benchmarks/bench_stereo.py --sweep    # the settings behind the defaults (stereo_sweep.md)
    python benchmarks/bench_stereo.py --quick    # small scenes, one repeat
"""
from __future__ import annotations

import argparse
import datetime
import os
import sys
import time

# Read by OpenMP when torch loads: idle threads sleep instead of spinning,
# which keeps the times meaningful on a shared machine.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
# NumPy's and SciPy's BLAS pools (loaded with scikit-image) would otherwise
# keep threads spinning beside torch's; nothing timed here uses them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

from lumora_ops.stereo import metrics, refine, scenes  # noqa: E402
from lumora_ops.stereo.cost import full_range_columns  # noqa: E402
from lumora_ops.stereo.guidance import HandGuidance  # noqa: E402
from lumora_ops.stereo.pipeline import StereoOptions, match  # noqa: E402

OLD_GUIDANCE = HandGuidance(same=0.80, neighbour=0.05, best=0.04)


def make_cases(quick: bool):
    if quick:
        return [("dots 160x120, 24 levels", scenes.dots(120, 160, 23, 0), 24),
                ("slanted 160x120, 32 levels", scenes.slanted(120, 160, 31, 0), 32)]
    return [("dots 160x120, 24 levels", scenes.dots(120, 160, 23, 0), 24),
            ("slanted 427x370, 96 levels", scenes.slanted(370, 427, 95, 0), 96),
            ("motorcycle 741x500 (real photographs), 64 levels", scenes.motorcycle(), 64)]


def best_of(fn, repeat):
    out, best = None, float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return out, best


def _uint8(img: torch.Tensor) -> np.ndarray:
    a = (img.numpy() * 255 + 0.5).clip(0, 255).astype(np.uint8)
    return a[0] if a.shape[0] == 1 else np.ascontiguousarray(np.moveaxis(a, 0, -1)[..., ::-1])


def opencv_rows(scene, levels, repeat):
    try:
        import cv2
    except ImportError:
        return [], "OpenCV is not installed (pip install opencv-python-headless): no comparison"
    left, right = _uint8(scene.left), _uint8(scene.right)
    grey = lambda a: a if a.ndim == 2 else cv2.cvtColor(a, cv2.COLOR_BGR2GRAY)  # noqa: E731
    n16 = (levels + 15) // 16 * 16
    cn = 1 if left.ndim == 2 else 3
    bs = 5
    sgbm = cv2.StereoSGBM_create(minDisparity=0, numDisparities=n16, blockSize=bs,
                                 P1=8 * cn * bs * bs, P2=32 * cn * bs * bs, disp12MaxDiff=1,
                                 uniquenessRatio=10, speckleWindowSize=100, speckleRange=2)
    bm = cv2.StereoBM_create(numDisparities=n16, blockSize=15)
    rows = []
    for name, fn in [(f"OpenCV StereoSGBM (block {bs}, its left-right check)",
                      lambda: sgbm.compute(left, right)),
                     ("OpenCV StereoBM (block 15)", lambda: bm.compute(grey(left), grey(right)))]:
        raw, t = best_of(fn, repeat)
        disp = raw.astype(np.float32) / 16.0
        disp[raw < 0] = np.nan
        rows.append((name, disp, t))
        ok = torch.from_numpy(np.isfinite(disp))
        filled = refine.fill_from_background(torch.from_numpy(np.nan_to_num(disp)), ok).numpy()
        rows.append((name.split(" (")[0] + " + background fill", filled, None))
    threads = cv2.getNumThreads()
    return rows, f"OpenCV {cv2.__version__}, {threads} threads"


SPEED_REPEAT = 5


def speed_lines(scene, levels):
    """The tool's whole run (defaults) against OpenCV's StereoSGBM in its
    5-path mode on one thread, best of SPEED_REPEAT each, measured side by
    side: the tool with all of torch's threads and with one."""
    try:
        import cv2
    except ImportError:
        return ["OpenCV is not installed: no speed ratio"]
    left, right = _uint8(scene.left), _uint8(scene.right)
    cn = 1 if left.ndim == 2 else 3
    bs = 5
    sgbm = cv2.StereoSGBM_create(minDisparity=0, numDisparities=(levels + 15) // 16 * 16,
                                 blockSize=bs, P1=8 * cn * bs * bs, P2=32 * cn * bs * bs,
                                 disp12MaxDiff=1, uniquenessRatio=10, speckleWindowSize=100,
                                 speckleRange=2, mode=cv2.STEREO_SGBM_MODE_SGBM)
    cv_threads, threads = cv2.getNumThreads(), torch.get_num_threads()
    opts = StereoOptions(num_disparities=levels)
    cv2.setNumThreads(1)
    try:
        _, t_cv = best_of(lambda: sgbm.compute(left, right), SPEED_REPEAT)
    finally:
        cv2.setNumThreads(cv_threads)
    times = {}
    for n in (threads, 1):
        torch.set_num_threads(n)
        runs = [match(scene.left, scene.right, opts) for _ in range(SPEED_REPEAT)]
        best = min(runs, key=lambda r: r.times["total"])
        times[n] = best.times
    torch.set_num_threads(threads)
    stages = lambda t: ", ".join(f"{k} {v * 1e3:.1f}" for k, v in t.items() if k != "total")  # noqa: E731
    return [f"- OpenCV StereoSGBM, 5-path mode, 1 thread: {t_cv * 1e3:.1f} ms",
            f"- tool, {threads} threads: total {times[threads]['total'] * 1e3:.1f} ms "
            f"({stages(times[threads])}): **{times[threads]['total'] / t_cv:.2f}x** SGBM's time",
            f"- tool, 1 thread: total {times[1]['total'] * 1e3:.1f} ms "
            f"({stages(times[1])}): **{times[1]['total'] / t_cv:.2f}x** SGBM's time"]


def _memory_child(scale: int, levels: int) -> None:
    """Prints the peak resident memory the tool's whole run adds, in bytes,
    for the motorcycle pair scaled by ``scale``: run in a fresh process."""
    import torch.nn.functional as F

    def high_water() -> int:
        # VmHWM, the peak resident size of this process's memory (unlike
        # ru_maxrss, not carried over from the parent across exec), in bytes.
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))

    scene = scenes.motorcycle()
    left, right = scene.left, scene.right
    if scale != 1:
        up = lambda t: F.interpolate(t[None], scale_factor=scale, mode="bilinear",  # noqa: E731
                                     align_corners=False)[0].clamp_(0, 1).contiguous()
        left, right = up(left), up(right)
    # A small run first, so that libraries and thread pools are counted in the baseline.
    match(left[:, :32, :64].contiguous(), right[:, :32, :64].contiguous(),
          StereoOptions(num_disparities=8))
    before = high_water()
    match(left, right, StereoOptions(num_disparities=levels))
    peak = high_water()
    print(peak - before, peak, left.shape[1] * left.shape[2] * levels)


def memory_lines():
    """Peak memory of the tool's whole run on the motorcycle pair and on it
    at twice the size (1482 x 1000, 128 levels), each in a fresh process."""
    import subprocess
    out = []
    for scale, levels in ((1, 64), (2, 128)):
        res = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-child",
                              str(scale), str(levels)], capture_output=True, text=True,
                             check=True)
        added, peak, cells = map(int, res.stdout.split()[-3:])
        out.append(f"- motorcycle x{scale}, {levels} levels: peak {peak / 2 ** 30:.2f} GiB "
                   f"(the run adds {added / 2 ** 30:.2f} GiB, {added / cells:.1f} bytes per "
                   f"cost cell)")
    return out


def pipeline_rows(scene, levels, repeat):
    rows = []
    old = StereoOptions(num_disparities=levels, cost="ad", lr_check=False, subpixel=False,
                        median=0, guidance=OLD_GUIDANCE)
    res, t = best_of(lambda: match(scene.left, scene.right, old), repeat)
    rows.append(("previous demo pipeline: AD + SGA + LGA, old weights", res.disparity.numpy(), t))
    new = StereoOptions(num_disparities=levels)
    res, t = best_of(lambda: match(scene.left, scene.right, new), repeat)
    for s in res.stages:
        step = {"cost": "cost", "sga": "SGA", "lga": "LGA", "refined": "refinement"}[s.name]
        rows.append((f"tool: {s.label}", s.disparity.numpy(), res.times.get(step)))
    rows.append(("tool: whole run (defaults)", res.disparity.numpy(), res.times["total"]))
    derive = StereoOptions(num_disparities=levels, right_view="derive")
    res, t = best_of(lambda: match(scene.left, scene.right, derive), repeat)
    rows.append(("tool: whole run, --right-view derive", res.disparity.numpy(), res.times["total"]))
    return rows


def learned_rows(scene, levels, repeat):
    """The shipped learned network (its own map, as ``--model default`` gives it)."""
    from lumora_ops.stereo.model import LearnedStereo
    model = LearnedStereo.from_pretrained()
    disp, t = best_of(lambda: model.match(scene.left, scene.right, levels), repeat)
    return [("learned network, shipped checkpoint", disp.numpy(), t)]


COLUMNS = ("method", "bad>1px", "bad>2px", "bad>4px", "mean px", "rms px", "density",
           "bad>1px all", "time ms")


def score_rows(rows, scene, levels):
    full = full_range_columns(scene.truth.shape[1], 0, levels).numpy()[None, :]
    noc = scene.visible & full
    every = np.ones_like(scene.visible) & full
    table = []
    for name, disp, t in rows:
        m = metrics.score(disp, scene.truth, noc)
        a = metrics.score(disp, scene.truth, every)
        table.append((name, f"{100 * m['bad1']:.1f}%", f"{100 * m['bad2']:.1f}%",
                      f"{100 * m['bad4']:.1f}%", f"{m['mae']:.2f}", f"{m['rms']:.2f}",
                      f"{100 * m['density']:.0f}%", f"{100 * a['bad1']:.1f}%",
                      "-" if t is None else f"{t * 1e3:.0f}"))
    return table


def markdown(table):
    lines = ["| " + " | ".join(COLUMNS) + " |", "|" + "---|" * len(COLUMNS)]
    lines += ["| " + " | ".join(r) + " |" for r in table]
    return "\n".join(lines)


def sweep(quick: bool, out: str, note: str):
    """bad>1px of the refined map over a grid of the hand-set guidance, the
    cost window and the median filter, on the dots pair, a 320 x 240 slanted
    pair (48 levels) and the 427 x 370 one (96 levels); printed and written
    to ``out``."""
    cases = make_cases(True) if quick else [
        ("dots 160x120", scenes.dots(120, 160, 23, 0), 24),
        ("slanted 320x240", scenes.slanted(240, 320, 47, 0), 48),
        ("slanted 427x370", scenes.slanted(370, 427, 95, 0), 96)]
    lines = [note, "", "bad>1px of the final map (non-occluded pixels of the columns that see "
             "the whole range); one factor changed from the defaults at a time in the second "
             "table.", "", "```"]

    def say(text):
        print(text, flush=True)
        lines.append(text)

    def cell(scene, levels, **kw):
        res = match(scene.left, scene.right, StereoOptions(num_disparities=levels, **kw))
        full = full_range_columns(scene.truth.shape[1], 0, levels).numpy()[None, :]
        m = metrics.score(res.disparity, scene.truth, scene.visible & full)
        return f"{100 * m['bad1']:14.1f}%"

    say("sigma  same  neighbour  best  " + "  ".join(f"{c[0]:>15}" for c in cases))
    for sigma in (0.04, 0.08, 0.16):
        for same in (0.8, 0.9, 0.95, 0.98):
            for nb in (0.0, 0.01):
                for best in (0.0, 0.01):
                    if same + 2 * nb + best > 1:
                        continue
                    g = HandGuidance(sigma=sigma, same=same, neighbour=nb, best=best)
                    cells = [cell(sc, lv, guidance=g) for _, sc, lv in cases]
                    say(f"{sigma:5.2f}  {same:4.2f}  {nb:9.2f}  {best:4.2f}  " + "  ".join(cells))
    say("")
    say("cost    window  census  median  " + "  ".join(f"{c[0]:>15}" for c in cases))
    for cost, window, census, median in [
            ("census", 1, (7, 7), 5), ("census", 3, (7, 7), 5), ("census", 5, (7, 7), 5),
            ("census", 3, (5, 5), 5), ("census", 1, (5, 5), 5), ("ad", 3, (7, 7), 5),
            ("ad", 5, (7, 7), 5), ("census", 3, (7, 7), 0), ("census", 3, (7, 7), 3),
            ("census", 3, (7, 7), 7)]:
        cells = [cell(sc, lv, cost=cost, window=window, census_window=census, median=median)
                 for _, sc, lv in cases]
        say(f"{cost:6}  {window:6}  {census[0]}x{census[1]}     {median:6}  " + "  ".join(cells))
    lines.append("```")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"\nwrote {out}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="small scenes, one repeat")
    ap.add_argument("--sweep", action="store_true", help="guidance-weight sweep instead")
    ap.add_argument("--repeat", type=int, default=3, help="best of this many runs per method")
    ap.add_argument("--threads", type=int, default=None,
                    help="CPU threads for torch and OpenCV (default: torch's own choice)")
    ap.add_argument("--out", default=None,
                    help="file written (default: benchmarks/stereo_results.md, with --sweep "
                         "benchmarks/stereo_sweep.md)")
    ap.add_argument("--speed", action="store_true",
                    help="only the speed ratios to StereoSGBM (slanted and motorcycle pairs)")
    ap.add_argument("--memory", action="store_true",
                    help="only the peak memory on the motorcycle pair, at 1x and 2x")
    ap.add_argument("--memory-child", nargs=2, type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.memory_child:
        _memory_child(*args.memory_child)
        return
    if args.threads is not None:
        torch.set_num_threads(args.threads)
        try:
            import cv2
            cv2.setNumThreads(args.threads)
        except ImportError:
            pass
    threads = '' if args.threads is None else f' --threads {args.threads}'
    if args.sweep:
        sweep(args.quick, args.out or os.path.join(HERE, "stereo_sweep.md"),
              f"Measured {datetime.datetime.now():%Y-%m-%d %H:%M} with "
              f"`python benchmarks/bench_stereo.py --sweep{threads}`.")
        return
    if args.speed or args.memory:
        head = (f"Measured {datetime.datetime.now():%Y-%m-%d %H:%M} (OMP_WAIT_POLICY="
                f"{os.environ['OMP_WAIT_POLICY']}, load {os.getloadavg()[0]:.0f}) with "
                f"`python benchmarks/bench_stereo.py{' --speed' if args.speed else ''}"
                f"{' --memory' if args.memory else ''}{threads}`: torch {torch.__version__}, "
                f"{torch.get_num_threads()} threads, {os.cpu_count()} cores.")
        print(head)
        if args.speed:
            for title, scene, levels in make_cases(False)[1:]:
                print(f"\n{title}\n" + "\n".join(speed_lines(scene, levels)), flush=True)
        if args.memory:
            print("\n" + "\n".join(memory_lines()))
        return
    repeat = 1 if args.quick else args.repeat
    lines = [f"Measured {datetime.datetime.now():%Y-%m-%d %H:%M} (OMP_WAIT_POLICY="
             f"{os.environ['OMP_WAIT_POLICY']}, load {os.getloadavg()[0]:.0f}) with "
             f"`python benchmarks/bench_stereo.py{threads}{' --repeat %d' % args.repeat if args.repeat != 3 else ''}`: torch {torch.__version__}, "
             f"{torch.get_num_threads()} threads, {os.cpu_count()} cores; times are the best of "
             f"{repeat} runs (the machine is shared). Scored over the non-occluded pixels of the "
             f"columns that see the whole range; `bad>1px all` includes the occluded ones. "
             f"Missing values count as bad.", ""]
    for title, scene, levels in make_cases(args.quick):
        print(f"\n== {title}", flush=True)
        rows = pipeline_rows(scene, levels, repeat) + learned_rows(scene, levels, repeat)
        cv_rows, note = opencv_rows(scene, levels, repeat)
        table = score_rows(rows + cv_rows, scene, levels)
        text = markdown(table)
        print(text)
        print(note)
        lines += [f"### {title}", "", text, "", note, ""]
        if not args.quick:
            speed = speed_lines(scene, levels)
            print("\n".join(speed))
            lines += [f"Speed, best of {SPEED_REPEAT} (the tool's `total`, stages in ms):", ""]
            lines += speed + [""]
    out = args.out or os.path.join(HERE, "stereo_results.md")
    with open(out, "w") as f:
        f.write("\n".join(lines))
    print(f"\nwrote {out}")


if __name__ == "__main__":
    main()
