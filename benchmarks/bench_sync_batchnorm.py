"""lumora_ops.nn.SyncBatchNorm: speed in one process against torch.nn.BatchNorm3d,
and the bytes each layer communicates per training step.

    python benchmarks/bench_sync_batchnorm.py [--quick]

Speed: forward + backward of a training step on a cost-volume shape on the CPU
(the tensor-operator path; in one process it runs the same arithmetic as in a
group, without the collectives), best of several runs, against
torch.nn.BatchNorm3d measured in the same run; aim: ratio <= 1.5.

Communication: 2 gloo processes over loopback, every torch.distributed
collective counted (payload bytes each process contributes, and bytes it
receives) for one training step at several batch sizes; aim: a few per-channel
vectors, independent of the batch size.
"""
import argparse
import os
import tempfile

import torch
import torch.multiprocessing as mp

from common import best_time, print_table


SPEED_SHAPE = (2, 32, 48, 96, 192)
QUICK_SPEED_SHAPE = (2, 16, 16, 32, 64)
COMM_CHANNELS = 32
COMM_BATCHES = (1, 2, 4)

COLUMNS = ["measure", "shape", "threads", "SyncBatchNorm", "BatchNorm3d", "ratio"]


def _step(layer, x, grad):
    x.grad = None
    layer(x).backward(grad)


def speed_rows(shape):
    from lumora_ops.nn import SyncBatchNorm

    torch.manual_seed(0)
    x = torch.randn(shape).requires_grad_()
    grad = torch.randn(shape)
    ours = SyncBatchNorm(shape[1])
    theirs = torch.nn.BatchNorm3d(shape[1])
    rows = []
    all_threads = torch.get_num_threads()
    for threads in sorted({1, all_threads}):
        torch.set_num_threads(threads)
        t_ours = best_time(lambda: _step(ours, x, grad), repeat=5)
        t_theirs = best_time(lambda: _step(theirs, x, grad), repeat=5)
        rows.append({"measure": "fwd+bwd ms (CPU)", "shape": str(tuple(shape)),
                     "threads": threads, "SyncBatchNorm": f"{t_ours * 1e3:.1f}",
                     "BatchNorm3d": f"{t_theirs * 1e3:.1f}", "ratio": f"{t_ours / t_theirs:.2f}"})
    torch.set_num_threads(all_threads)
    return rows


def _count_worker(rank, world, rendezvous, out, channels, batches):
    os.environ["GLOO_SOCKET_IFNAME"] = "lo"
    torch.set_num_threads(1)
    import torch.distributed as dist

    from lumora_ops.nn import SyncBatchNorm

    dist.init_process_group("gloo", init_method="file://" + rendezvous, rank=rank,
                            world_size=world)
    tally = {"sent": 0, "received": 0, "calls": 0}
    real = {n: getattr(dist, n) for n in ("all_reduce", "all_gather_into_tensor")}

    def all_reduce(tensor, *args, **kwargs):
        tally["sent"] += tensor.numel() * tensor.element_size()
        tally["received"] += tensor.numel() * tensor.element_size()
        tally["calls"] += 1
        return real["all_reduce"](tensor, *args, **kwargs)

    def all_gather_into_tensor(output, input, *args, **kwargs):
        tally["sent"] += input.numel() * input.element_size()
        tally["received"] += output.numel() * output.element_size()
        tally["calls"] += 1
        return real["all_gather_into_tensor"](output, input, *args, **kwargs)

    dist.all_reduce, dist.all_gather_into_tensor = all_reduce, all_gather_into_tensor
    results = []
    for n in batches:
        layer = SyncBatchNorm(channels)
        x = torch.randn(n, channels, 8, 16, 32, requires_grad=True)
        for key in tally:
            tally[key] = 0
        layer(x).sum().backward()
        results.append(dict(tally))
    dist.all_reduce, dist.all_gather_into_tensor = real["all_reduce"], real["all_gather_into_tensor"]
    if rank == 0:
        torch.save(results, out)
    dist.destroy_process_group()


def communication_rows(channels=COMM_CHANNELS, batches=COMM_BATCHES, world=2):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "counts.pt")
        mp.start_processes(_count_worker, args=(world, os.path.join(tmp, "rdv"), out, channels,
                                                batches),
                           nprocs=world, join=True, start_method="spawn")
        counts = torch.load(out)
    rows = []
    for n, c in zip(batches, counts):
        rows.append({"measure": f"bytes/step sent (received), {c['calls']} collectives",
                     "shape": f"({n}, {channels}, 8, 16, 32) per process",
                     "threads": f"{world} procs",
                     "SyncBatchNorm": f"{c['sent']} ({c['received']})",
                     "BatchNorm3d": "-", "ratio": f"{c['sent'] / (8 * channels):.1f} C-vectors"})
    return rows


def run(quick=False):
    return speed_rows(QUICK_SPEED_SHAPE if quick else SPEED_SHAPE) + communication_rows()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="a small shape (a smoke run)")
    args = ap.parse_args()
    print_table(run(args.quick), COLUMNS)


if __name__ == "__main__":
    main()
