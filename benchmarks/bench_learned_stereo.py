"""Inference time and peak memory of the shipped learned stereo network.

    python benchmarks/bench_learned_stereo.py [--quick] [--repeat N] [--threads N]
                                              [--baseline REV] [--compare] [--model M]

The Motorcycle pair that scikit-image ships (741x500, 64 levels) and the same
pair at twice the size (1482x1000, 128 levels, bilinear), on one thread and on
every core (``--threads N``: N instead). Each case runs in a fresh process: a
warm-up pair, then the best of ``--repeat`` pairs through ``LearnedStereo.match``
(the stereo tool's call), and the peak resident memory of that process (VmHWM)
and its rise above the loaded model.

``--compare`` prints instead how far the inference form (the network run
without gradients, as ``match`` runs it) is from the layers run as they
train (the same network with gradients on) on the Motorcycle pair: the
largest difference of the disparities, the pixels that differ by more than
1e-3 px, and both maps' scores as the stereo tool scores them.

``--model M`` times the checkpoint M (a folder or a training checkpoint)
instead of the shipped one. ``--baseline REV`` also runs every case with the model code of git revision
REV (its ``lumora_ops/stereo/model.py``, the rest of the package as it is
now), the two alternating, and adds the ratio of the times. Run with
``OMP_WAIT_POLICY=PASSIVE`` on a shared machine (``make bench`` sets it).
"""
import argparse
import os
import subprocess
import sys

COLUMNS = ["measure", "setting", "value", "unit", "note"]
HERE = os.path.dirname(os.path.abspath(__file__))

_CASE = r"""
import importlib.util, subprocess, sys, tempfile, time
import torch
import torch.nn.functional as F
threads, scale, levels, repeat = (int(v) for v in sys.argv[1:5])
revision, source = sys.argv[5], sys.argv[6]
torch.set_num_threads(threads)
from lumora_ops.stereo import scenes
if revision:
    source = subprocess.run(["git", "show", revision + ":lumora_ops/stereo/model.py"],
                            capture_output=True, text=True, check=True).stdout
    with tempfile.TemporaryDirectory() as folder:
        path = folder + "/model.py"
        with open(path, "w") as f:
            f.write(source)
        name = "lumora_ops.stereo._model_" + revision.replace("/", "_").replace("~", "_")
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    LearnedStereo = module.LearnedStereo
else:
    from lumora_ops.stereo.model import LearnedStereo

def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))

sc = scenes.motorcycle()
left, right = sc.left, sc.right
if scale > 1:
    left, right = (F.interpolate(t[None], scale_factor=scale, mode="bilinear",
                                 align_corners=False)[0] for t in (left, right))
model = LearnedStereo.from_pretrained(source) if source else LearnedStereo.from_pretrained()
loaded = peak()
model.match(left, right, levels)
best = float("inf")
for _ in range(repeat):
    t0 = time.perf_counter()
    model.match(left, right, levels)
    best = min(best, time.perf_counter() - t0)
print(best, peak(), peak() - loaded)
"""


def case(threads: int, scale: int, levels: int, repeat: int, revision: str = "",
         model: str = ""):
    """(best seconds per pair, peak bytes, bytes above the loaded model) of one
    case in a fresh process, with the model code of ``revision`` and the
    checkpoint ``model`` when given."""
    env = dict(os.environ, OMP_WAIT_POLICY=os.environ.get("OMP_WAIT_POLICY", "PASSIVE"))
    out = subprocess.run([sys.executable, "-c", _CASE, str(threads), str(scale), str(levels),
                          str(repeat), revision, os.path.abspath(model) if model else ""],
                         capture_output=True, text=True, check=True,
                         env=env, cwd=HERE)
    best, peak, extra = (float(v) for v in out.stdout.split())
    return best, peak, extra


def run(quick: bool = False, repeat: int = 3, threads=None, baseline: str = "",
        model: str = ""):
    cores = threads or os.cpu_count() or 1
    cases = [(1, 64)] if quick else [(1, 64), (2, 128)]
    rows = []
    for scale, levels in cases:
        for t in sorted({1, cores}):
            n = 1 if quick else repeat
            setting = f"{741 * scale}x{500 * scale}, {levels} levels, {t} threads"
            now = case(t, scale, levels, n, model=model)
            before = None
            if baseline:
                # Alternating, so that both see the same load on a shared machine.
                before = case(t, scale, levels, n, baseline)
                again = case(t, scale, levels, n, model=model)
                now = min(now, again)
                before = min(before, case(t, scale, levels, n, baseline))
            best, peak, extra = now
            note = (f"peak RSS {peak / 2 ** 20:.0f} MB, {extra / 2 ** 20:.0f} MB above the "
                    f"loaded model")
            if before is not None:
                note += (f"; {baseline}: {before[0]:.3f} s, peak {before[1] / 2 ** 20:.0f} MB "
                         f"({best / before[0]:.2f} x its time)")
            rows.append({"measure": "inference, learned network", "setting": setting,
                         "value": f"{best:.3f}", "unit": "s/pair", "note": note})
    return rows


def compare(levels: int = 64):
    """Rows comparing the inference form with the training form on the Motorcycle pair."""
    import torch
    from lumora_ops.stereo import metrics, scenes
    from lumora_ops.stereo.cost import full_range_columns
    from lumora_ops.stereo.model import LearnedStereo
    sc = scenes.motorcycle()
    model = LearnedStereo.from_pretrained()
    pair = sc.left[None], sc.right[None]
    with torch.enable_grad():
        out = model(*pair, levels, peak_window=3)
    trained, trained_start = (out[k][0].detach() for k in ("disparity", "lga_disparity"))
    with torch.no_grad():
        lean = model.match(sc.left, sc.right, levels)
        lean_start = model.match(sc.left, sc.right, levels, volume_only=True)
    diff = (lean - trained).abs()
    # Where two levels tie within float rounding the window around the peak
    # can move; the correction's layers carry that 8 px around.
    moved = (lean_start - trained_start).abs() > 1e-3
    near = torch.nn.functional.max_pool2d(moved[None, None].float(), 17, 1, 8)[0, 0] > 0
    seen = torch.as_tensor(sc.visible) & full_range_columns(sc.truth.shape[1], 0, levels)[None]
    rows = [{"measure": "inference form vs training form", "setting": "largest difference",
             "value": f"{float(diff.max()):.3g}", "unit": "px",
             "note": f"{int((diff > 1e-3).sum())} pixels differ by more than 1e-3 px"},
            {"measure": "inference form vs training form",
             "setting": "largest difference away from moved peaks",
             "value": f"{float(diff[~near].max()):.3g}", "unit": "px",
             "note": f"the peak's window moved at {int(moved.sum())} pixels (ties within "
                     f"float rounding); {int(near.sum())} pixels within 8 px of them"}]
    for name, disp in (("training form", trained), ("inference form", lean)):
        sco = metrics.score(disp.numpy(), sc.truth, seen.numpy())
        rows.append({"measure": "Motorcycle, 64 levels", "setting": name,
                     "value": f"{100 * sco['bad1']:.3f}", "unit": "% > 1 px",
                     "note": f"> 2 px {100 * sco['bad2']:.3f} %, > 4 px {100 * sco['bad4']:.3f} "
                             f"%, mean error {sco['mae']:.4f} px over {sco['pixels']} pixels"})
    return rows


def main():
    from common import print_table
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="the 741x500 pair only, one repeat")
    ap.add_argument("--repeat", type=int, default=3, help="timed pairs per case (default 3)")
    ap.add_argument("--threads", type=int, default=None,
                    help="threads of the many-thread cases (default: every core)")
    ap.add_argument("--baseline", default="", metavar="REV",
                    help="also time the model code of this git revision, alternating")
    ap.add_argument("--compare", action="store_true",
                    help="instead: the inference form against the training form on the pair")
    ap.add_argument("--model", default="", metavar="M",
                    help="time this checkpoint instead of the shipped one")
    args = ap.parse_args()
    if args.compare:
        print_table(compare(), COLUMNS)
        return
    print_table(run(args.quick, args.repeat, args.threads, args.baseline, args.model), COLUMNS)


if __name__ == "__main__":
    main()
