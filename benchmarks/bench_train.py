"""Training and evaluation speed of the learned stereo model on the CPU.

    python benchmarks/bench_train.py [--quick] [--steps N]

Rows:
- training pairs per second at the default size (crop 64x128, 48 levels,
  batch 8) with 1, 2 and 4 processes (gloo on loopback) at the training
  command's default threads per process, and with 1 process on every core;
  the steady rate after two warm-up steps, best of the runs;
- the share of a one-process training step spent in SGA and LGA, forward and
  backward (torch.profiler, the operators' own events);
- the evaluation time per pair (120x160, 48 levels) of the model beside the
  hand-set pipeline of the stereo tool;
- training pairs per second of the recipe's photographic stage (crop 96x192,
  64 levels, batch 8).

The shipped network's inference time and memory at full size are in
``bench_learned_stereo.py``.

``--threads N`` uses N threads in all instead of every core. ``--variants``
prints instead the time of one training step (forward, backward, optimizer;
best of several, the variants interleaved) of the model's options beside the
default model, and the share of it they cost. ``--batch-rates`` prints the
training pairs per second of the recipe's two stages (the volume, then its
correction on a fixed volume) at batches of 8 and 16, from the best time of
a step, the batches interleaved.
"""
import argparse
import multiprocessing
import os
import sys
import tempfile
import time

import torch

from lumora_ops.stereo import train as tr
from lumora_ops.stereo.model import LearnedStereo
from lumora_ops.stereo.scenes import make_scene

COLUMNS = ["measure", "setting", "value", "unit", "note"]


def _train_args(out, steps, threads, quick, extra=()):
    size = ["--crop", "32x64", "--batch-size", "4"] if quick else []
    return tr.parse_args(["--steps", str(steps), "--out", out, "--quiet", "--workers", "1",
                          "--val-scenes", "0", "--threads", str(threads), "--warmup", "1",
                          "--save-every", "100000"] + size + list(extra))


def _worker(rank, world, init, out, steps, threads, quick, queue):
    os.environ.update(WORLD_SIZE=str(world), RANK=str(rank), LOCAL_RANK=str(rank),
                      LOCAL_WORLD_SIZE=str(world))
    try:
        args = _train_args(out, steps, threads, quick, ["--dist-init", init])
        summary = tr.train(args)
        queue.put((rank, summary["steady_pairs_per_second"]))
    except BaseException as e:  # noqa: BLE001 - reported to the caller
        queue.put((rank, repr(e)))
    finally:
        import torch.distributed as dist
        if dist.is_initialized():
            dist.destroy_process_group()


def training_rate(world, threads, steps, quick, timeout=900):
    """Steady training pairs per second of `world` processes."""
    with tempfile.TemporaryDirectory() as tmp:
        if world == 1:
            return tr.train(_train_args(tmp, steps, threads, quick))["steady_pairs_per_second"]
        ctx = multiprocessing.get_context("spawn")
        queue = ctx.Queue()
        init = "file://" + os.path.join(tmp, "rendezvous")
        procs = [ctx.Process(target=_worker, args=(r, world, init, tmp, steps, threads, quick,
                                                   queue)) for r in range(world)]
        for p in procs:
            p.start()
        try:
            results = dict(queue.get(timeout=timeout) for _ in procs)
        finally:
            for p in procs:
                p.join(timeout=30)
                if p.is_alive():
                    p.kill()
        bad = [v for v in results.values() if isinstance(v, str)]
        if bad:
            raise RuntimeError(f"a training process failed: {bad[0]}")
        return results[0]


# The shipped recipe's last stage: the whole network with the census cost on
# photo-textured scenes (without the frozen pretrained stem, which needs the
# model hub).
PHOTO_STAGE = ("--feature-dilation 2 --hourglass 2 --guide-context --fine-unet "
               "--fine-context --census-cost --census-full --max-disparity 64 --photo 0.5 "
               "--crop 96x192 --workers 2")


def photo_rate(threads, steps, quick):
    """Steady training pairs per second of the photographic stage, one process."""
    extra = PHOTO_STAGE.split() + (["--crop", "32x64"] if quick else [])
    with tempfile.TemporaryDirectory() as tmp:
        args = _train_args(tmp, steps, threads, quick, extra)
        args.workers = 2
        return tr.train(args)["steady_pairs_per_second"]


def _model_and_optimizer(args, frozen=False):
    """The model of ``args`` from seed 0 in training mode (its volume fixed when
    ``frozen``) and an AdamW over what it trains."""
    torch.manual_seed(0)
    model = LearnedStereo(tr.model_config(args))
    if frozen:
        model.freeze_volume()
    model.train()
    opt = torch.optim.AdamW([p for p in model.parameters() if p.requires_grad], lr=1e-4)
    return model, opt


def _batch(args, size):
    """``size`` procedural training crops of ``args``, stacked."""
    h, w = args.crop
    samples = [make_scene(h, w, args.max_disparity, i) for i in range(size)]
    return {k: torch.stack([s[k] for s in samples]) for k in samples[0]}


def _train_step(args, model, opt, batch):
    """One training step: forward, loss, backward, optimizer."""
    out = model(batch["left"], batch["right"])
    total, count = tr.loss_terms(out, batch["disparity"], args.max_disparity, args.downsample)
    opt.zero_grad()
    (total / count).backward()
    opt.step()


def _best_step_times(setups, repeat):
    """Best time of a training step of each (name, args, model, opt, batch),
    after one warm-up step each, the setups interleaved."""
    best = {name: float("inf") for name, *_ in setups}
    for _, *rest in setups:
        _train_step(*rest)
    for _ in range(repeat):
        for name, *rest in setups:
            t0 = time.perf_counter()
            _train_step(*rest)
            best[name] = min(best[name], time.perf_counter() - t0)
    return best


def step_shares(threads, quick):
    """Shares of one training step (forward + backward + optimizer) spent in
    the SGA and LGA operators' forward and backward, from the profiler."""
    from torch.profiler import ProfilerActivity, profile
    torch.set_num_threads(threads)
    args = _train_args("unused", 1, threads, quick)
    model, opt = _model_and_optimizer(args)
    batch = _batch(args, args.batch_size)

    def step():
        _train_step(args, model, opt, batch)

    step()
    best = None
    for _ in range(3):
        with profile(activities=[ProfilerActivity.CPU]) as prof:
            t0 = time.perf_counter()
            step()
            wall = time.perf_counter() - t0
        if best is None or wall < best[0]:
            best = (wall, prof)
    wall, prof = best
    # The registered ops' own events, children included (the forward's work
    # sits in an autograd wrapper event below lumora_ops::sga / ::lga).
    events = {"lumora_ops::sga": ("sga", "forward"), "lumora_ops::lga": ("lga", "forward"),
              "lumora_ops::sga_backward": ("sga", "backward"),
              "lumora_ops::lga_backward": ("lga", "backward")}
    shares = {}
    for e in prof.key_averages():
        if e.key in events:
            key = events[e.key]
            shares[key] = shares.get(key, 0.0) + e.cpu_time_total / 1e6
    return wall, shares


def eval_times(threads, repeat=3):
    from lumora_ops.stereo.evaluate import handset_matcher, learned_matcher
    from lumora_ops.stereo.checkpoint import DEFAULT_CHECKPOINT
    torch.set_num_threads(threads)
    if os.path.exists(DEFAULT_CHECKPOINT):
        model = LearnedStereo.from_pretrained(DEFAULT_CHECKPOINT)
    else:
        model = LearnedStereo().eval()
    s = make_scene(120, 160, 48, 7)
    rows = {}
    methods = {"learned": learned_matcher(model, 48)}
    hand = handset_matcher(48)
    if hand is not None:
        methods["hand-set"] = hand
    for name, run in methods.items():
        run(s["left"], s["right"])
        best = float("inf")
        for _ in range(repeat):
            t0 = time.perf_counter()
            run(s["left"], s["right"])
            best = min(best, time.perf_counter() - t0)
        rows[name] = best
    return rows


# (model options, fixed volume): the network trained whole, and its
# corrections trained alone on a fixed volume (as --freeze-volume does).
VARIANTS = [
    ("", False),
    ("--fine-context", False),
    ("--fine-unet --fine-context", False),
    ("", True),
    ("--fine-context", True),
    ("--fine-unet --fine-context", True),
    ("--feature-dilation 2 --hourglass 2 --guide-context --fine-unet --fine-context",
     True),
    # Volumes trained without a correction (stage 1 of the two-stage recipe).
    ("--refine-radius 0", False),
    ("--refine-radius 0 --sga-layers 3", False),
    ("--refine-radius 0 --feature-dilation 2", False),
    ("--refine-radius 0 --feature-dilation 2 --hourglass 2", False),
    ("--refine-radius 0 --feature-dilation 2 --hourglass 2 --guide-context", False),
    ("--refine-radius 0 --width 24", False),
    ("--refine-radius 0 --downsample 2", False),
    ("--refine-radius 0 --downsample 2 --width 8", False),
]


def variant_steps(threads, quick, repeat=5):
    """Best time of a training step of each variant, measured interleaved."""
    from lumora_ops.stereo.model import count_parameters
    torch.set_num_threads(threads)
    setups = []
    batch = None
    for options, frozen in VARIANTS:
        args = _train_args("unused", 1, threads, quick, options.split())
        name = (("fixed volume: " if frozen else "") + (options or "default")).strip()
        batch = batch if batch is not None else _batch(args, args.batch_size)
        setups.append((name, args, *_model_and_optimizer(args, frozen), batch))
    best = _best_step_times(setups, repeat)
    base = best["default"]
    return [{"measure": "training step", "setting": name,
             "value": f"{best[name] * 1e3:.0f}", "unit": "ms",
             "note": f"{best[name] / base:.2f} x default, {count_parameters(m)} parameters"}
            for name, _, m, _, _ in setups]


# The shipped recipe's two stages: the volume alone, then its correction on
# that volume kept fixed.
RECIPE_STAGES = [
    ("stage 1", "--refine-radius 0 --feature-dilation 2 --hourglass 2 --guide-context", False),
    ("stage 2", "--feature-dilation 2 --hourglass 2 --guide-context --fine-unet "
                "--fine-context", True),
]


def batch_rates(threads, quick, batches=(8, 16), repeat=7):
    """Pairs per second of a training step of each recipe stage at each batch
    size: the best time of ``repeat`` steps, the batch sizes interleaved."""
    tr.keep_freed_memory()  # as the training command does
    torch.set_num_threads(threads)
    rows = []
    for stage, options, frozen in RECIPE_STAGES:
        setups = []
        for size in batches:
            args = _train_args("unused", 1, threads, quick,
                               options.split() + ["--batch-size", str(size)])
            setups.append((size, args, *_model_and_optimizer(args, frozen), _batch(args, size)))
        best = _best_step_times(setups, repeat)
        base = batches[0] / best[batches[0]]
        for size in batches:
            rate = size / best[size]
            rows.append({"measure": f"training, {stage}", "setting": f"batch {size}",
                         "value": f"{rate:.1f}", "unit": "pairs/s",
                         "note": f"{best[size] * 1e3:.0f} ms a step, {rate / base:.2f} x "
                                 f"batch {batches[0]}, {threads} threads"})
    return rows


def run(quick=False, steps=None, threads=None):
    cores = threads or os.cpu_count() or 1
    steps = steps or (4 if quick else 8)
    rows = []
    # Without --threads: the training command's own default per process
    # (cores less the data workers and one), and for one process also every
    # core, which shows what the default buys.
    runs = [(1, cores, "every core")] if threads is None else []
    for world in (1, 2, 4):
        per = tr.default_threads(world, 1) if threads is None else max(1, cores // world)
        runs.append((world, per, "the default" if threads is None else "--threads split"))
    for world, per, how in runs:
        rate = training_rate(world, per, steps, quick)
        size = "crop 32x64, batch 4" if quick else "crop 64x128, batch 8"
        rows.append({"measure": "training", "setting": f"{world} process(es) x {per} threads",
                     "value": f"{rate:.2f}", "unit": "pairs/s", "note": f"{size}, {how}"})
    wall, shares = step_shares(cores, quick)
    rows.append({"measure": "training step", "setting": f"1 process x {cores} threads",
                 "value": f"{wall * 1e3:.0f}", "unit": "ms", "note": "profiled"})
    for (op, kind) in sorted(shares):
        rows.append({"measure": f"{op.upper()} {kind}", "setting": "share of the step",
                     "value": f"{100 * shares[(op, kind)] / wall:.1f}", "unit": "%", "note": ""})
    for name, t in eval_times(cores).items():
        rows.append({"measure": "evaluation", "setting": f"{name}, 120x160, 48 levels",
                     "value": f"{t * 1e3:.0f}", "unit": "ms/pair", "note": f"{cores} threads"})
    per = tr.default_threads(1, 2) if threads is None else cores
    rate = photo_rate(per, steps, quick)
    rows.append({"measure": "training, photographic stage", "setting": f"1 process x {per} "
                 "threads", "value": f"{rate:.2f}", "unit": "pairs/s",
                 "note": ("crop 32x64" if quick else "crop 96x192, 64 levels") +
                         ", batch 8, 2 data workers"})
    return rows


def main():
    from common import print_table
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="small crops and few steps")
    ap.add_argument("--steps", type=int, default=None, help="training steps per run")
    ap.add_argument("--variants", action="store_true",
                    help="only the step time of the model's options beside the default")
    ap.add_argument("--threads", type=int, default=None,
                    help="threads in all, split between the processes (default: the cores; "
                         "fewer on a machine that other jobs keep busy)")
    ap.add_argument("--batch-rates", action="store_true",
                    help="only the recipe stages' pairs per second at batches of 8 and 16")
    args = ap.parse_args()
    if args.batch_rates:
        rows = batch_rates(args.threads or tr.default_threads(1, 2), args.quick)
    elif args.variants:
        rows = variant_steps(args.threads or os.cpu_count() or 1, args.quick)
    else:
        rows = run(args.quick, args.steps, args.threads)
    print_table(rows, COLUMNS)


if __name__ == "__main__":
    main()
