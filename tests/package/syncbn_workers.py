"""Multi-process runs for the SyncBatchNorm tests: gloo process groups over
loopback with a file:// rendezvous, started with torch.multiprocessing and
bounded by a timeout so that a hang fails instead of blocking.

Each worker runs a list of cases and saves what it saw to <out_dir>/<rank>.pt;
the test process compares with torch.nn.BatchNorm*d on the whole batch.
"""
from __future__ import annotations

import os
import time
import traceback
from dataclasses import dataclass
from typing import Optional, Tuple

import torch
import torch.multiprocessing as mp

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EMULATED_DIR = os.environ.get("LUMORA_EMULATED_DIR", os.path.join(ROOT, "build", "emulated"))


def emulated_available() -> bool:
    return os.path.isdir(EMULATED_DIR) and any(
        f.startswith("pelnorm_gpu") for f in os.listdir(EMULATED_DIR))


@dataclass(frozen=True)
class Case:
    """One synchronized layer run on the ranks of `ranks`, rank ranks[i]
    holding splits[i] samples of every step's batch."""
    name: str
    ranks: Tuple[int, ...]
    splits: Tuple[int, ...]
    tail: Tuple[int, ...]           # (C, *spatial)
    kernels: str = "torch"
    momentum: Optional[float] = 0.1
    affine: bool = True
    track_running_stats: bool = True
    steps: int = 2
    seed: int = 0

    @property
    def batch(self) -> int:
        return sum(self.splits)


def case_data(case: Case, step: int):
    """The whole batch of one step and the loss weights R (loss = sum(y * R))."""
    gen = torch.Generator().manual_seed(1000 * case.seed + step)
    shape = (case.batch,) + case.tail
    x = torch.randn(shape, generator=gen, dtype=torch.float64) * 2.0 + 3.0
    r = torch.randn(shape, generator=gen, dtype=torch.float64)
    return x, r


def init_parameters(module: torch.nn.Module, seed: int) -> None:
    gen = torch.Generator().manual_seed(seed + 7)
    with torch.no_grad():
        for p in module.parameters():
            p.copy_(torch.rand(p.shape, generator=gen, dtype=torch.float64) + 0.5)


def local_slice(case: Case, rank: int, t: torch.Tensor) -> torch.Tensor:
    i = case.ranks.index(rank)
    start = sum(case.splits[:i])
    return t[start:start + case.splits[i]]


def small_net() -> torch.nn.Module:
    """A convolutional net with 2-D and 3-D batch norm, float64."""
    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(2, 4, 3, padding=1)
            self.bn = torch.nn.BatchNorm2d(4)
            self.conv3 = torch.nn.Conv3d(1, 2, 3, padding=1)
            self.bn3 = torch.nn.BatchNorm3d(2)

        def forward(self, x):
            y = torch.relu(self.bn(self.conv(x)))            # (N, 4, H, W)
            v = self.bn3(self.conv3(y.unsqueeze(1)))        # (N, 2, 4, H, W): a cost volume
            return v.square().mean()
    torch.manual_seed(5)
    return Net().double()


def net_batch(n: int):
    gen = torch.Generator().manual_seed(99)
    return torch.randn(n, 2, 5, 6, generator=gen, dtype=torch.float64)


def _set_paths(case_kernels: str) -> None:
    if case_kernels == "pelnorm_gpu":
        os.environ["LUMORA_EMULATED_DIR"] = EMULATED_DIR


def _run_case(case: Case, rank: int, group):
    from torch.nn.parallel import DistributedDataParallel as DDP

    from lumora_ops.nn import SyncBatchNorm

    _set_paths(case.kernels)
    layer = SyncBatchNorm(case.tail[0], momentum=case.momentum, affine=case.affine,
                          track_running_stats=case.track_running_stats, process_group=group,
                          kernels=case.kernels).double()
    init_parameters(layer, case.seed)
    model = DDP(layer, process_group=group) if case.affine else layer
    seen = {"y": [], "grad": [], "weight_grad": [], "bias_grad": []}
    try:
        for step in range(case.steps):
            x, r = case_data(case, step)
            x = local_slice(case, rank, x).clone().requires_grad_()
            y = model(x)
            (y * local_slice(case, rank, r)).sum().backward()
            seen["y"].append(y.detach())
            seen["grad"].append(x.grad)
            if case.affine:
                seen["weight_grad"].append(layer.weight.grad.clone())
                seen["bias_grad"].append(layer.bias.grad.clone())
                layer.zero_grad(set_to_none=True)
    except ValueError as e:
        seen["error"] = str(e)
    if case.track_running_stats:
        seen["running_mean"] = layer.running_mean.clone()
        seen["running_var"] = layer.running_var.clone()
        seen["num_batches_tracked"] = int(layer.num_batches_tracked)
    return seen


def _forbid_collectives(dist):
    """Makes every collective raise, so a call is a failure and not a hang."""
    def refuse(*args, **kwargs):
        raise AssertionError("a collective was called")
    saved = {n: getattr(dist, n) for n in ("all_reduce", "all_gather", "all_gather_into_tensor",
                                          "broadcast", "reduce_scatter_tensor")}
    for n in saved:
        setattr(dist, n, refuse)
    return saved


def _alone(rank: int, groups):
    """Rank 0 only: eval mode in the full group, and training in a group of one."""
    import torch.distributed as dist

    from lumora_ops.nn import SyncBatchNorm

    seen = {}
    x = torch.randn(3, 4, 5, 6, dtype=torch.float64)
    full = SyncBatchNorm(4, process_group=groups[(0, 1, 2, 3)]).double()
    full.running_mean.normal_()
    full.running_var.uniform_(0.5, 2.0)
    full.eval()
    solo = SyncBatchNorm(4, process_group=groups[(0,)]).double()
    saved = _forbid_collectives(dist)
    try:
        seen["eval"] = full(x)
        xs = x.clone().requires_grad_()
        y = solo(xs)
        y.backward(torch.ones_like(y))
        seen["solo"] = (y.detach(), xs.grad)
    finally:
        for n, f in saved.items():
            setattr(dist, n, f)
    seen["x"] = x
    seen["running"] = (full.running_mean.clone(), full.running_var.clone())
    return seen


def _train_net(rank: int, group, world: int, kernels: str):
    from torch.nn.parallel import DistributedDataParallel as DDP

    from lumora_ops.nn import SyncBatchNorm

    _set_paths(kernels)
    net = SyncBatchNorm.convert_sync_batchnorm(small_net(), process_group=group)
    for m in net.modules():
        if isinstance(m, SyncBatchNorm):
            m.kernels = kernels
    model = DDP(net, process_group=group)
    opt = torch.optim.SGD(model.parameters(), lr=0.5)
    x = net_batch(2 * world)[2 * rank:2 * rank + 2]
    model(x).backward()
    opt.step()
    return {name: p.detach().clone() for name, p in net.named_parameters()}


def worker(rank: int, world: int, rendezvous: str, out_dir: str, cases, net_kernels) -> None:
    os.environ["GLOO_SOCKET_IFNAME"] = "lo"  # loopback only
    torch.set_num_threads(1)
    import torch.distributed as dist

    dist.init_process_group("gloo", init_method="file://" + rendezvous, rank=rank,
                            world_size=world)
    results = {}
    try:
        # Every rank creates every group, in the same order.
        wanted = sorted({c.ranks for c in cases} | {(0,), tuple(range(world))})
        groups = {ranks: dist.new_group(list(ranks)) for ranks in wanted}
        for case in cases:
            if rank in case.ranks:
                results[case.name] = _run_case(case, rank, groups[case.ranks])
        for kernels in net_kernels:
            results[f"net/{kernels}"] = _train_net(rank, groups[tuple(range(world))], world,
                                                   kernels)
        if rank == 0:
            results["alone"] = _alone(rank, groups)
        dist.barrier()
    except Exception:
        results["worker_error"] = traceback.format_exc()
        raise
    finally:
        torch.save(results, os.path.join(out_dir, f"{rank}.pt"))
        dist.destroy_process_group()


# Seconds of the process group's timeout in disagreement_worker, and how
# long its stalling rank sleeps (longer, so that the others time out).
STALL_TIMEOUT = 3.0
STALL_SLEEP = 7.0


def disagreement_worker(rank: int, world: int, rendezvous: str, out_dir: str) -> None:
    """Ranks that disagree: on the channel count, on the dtype, and last a
    rank that stalls past the process group's timeout. Saves each case's
    error message per rank."""
    import datetime

    import torch.distributed as dist

    from lumora_ops.nn import SyncBatchNorm

    os.environ["GLOO_SOCKET_IFNAME"] = "lo"
    torch.set_num_threads(1)
    dist.init_process_group("gloo", init_method="file://" + rendezvous, rank=rank,
                            world_size=world, timeout=datetime.timedelta(seconds=STALL_TIMEOUT))
    last = world - 1
    cases = {"channels": (4 if rank != last else 3, torch.float64, 0.0),
             "dtype": (4, torch.float64 if rank != last else torch.float32, 0.0),
             "stall": (4, torch.float64, STALL_SLEEP if rank == last else 0.0)}
    results = {}
    try:
        for name, (channels, dtype, sleep) in cases.items():
            layer = SyncBatchNorm(channels).to(dtype)
            time.sleep(sleep)
            try:
                layer(torch.randn(2, channels, 3, dtype=dtype))
                results[name] = None
            except (ValueError, RuntimeError) as e:
                results[name] = f"{type(e).__name__}: {e}"
    finally:
        torch.save(results, os.path.join(out_dir, f"{rank}.pt"))
        os._exit(0)  # the stalled collective leaves the group unusable


def run(world: int, tmp_dir: str, cases, net_kernels=("torch",), timeout: float = 120.0):
    """Runs `worker` on `world` processes; returns each rank's results. Fails
    (terminating the workers) when they do not finish within `timeout` seconds."""
    return spawn(worker, world, tmp_dir, (list(cases), tuple(net_kernels)), timeout)


def spawn(target, world: int, tmp_dir: str, extra=(), timeout: float = 120.0):
    """Runs target(rank, world, rendezvous, tmp_dir, *extra) on `world`
    processes and returns what each saved to <tmp_dir>/<rank>.pt; fails
    (terminating them) when they do not finish within `timeout` seconds."""
    rendezvous = os.path.join(tmp_dir, "rendezvous")
    context = mp.start_processes(target, args=(world, rendezvous, tmp_dir) + tuple(extra),
                                 nprocs=world, join=False, start_method="spawn")
    deadline = time.monotonic() + timeout
    while not context.join(timeout=max(0.1, deadline - time.monotonic())):
        if time.monotonic() >= deadline:
            for p in context.processes:
                if p.is_alive():
                    p.kill()
            raise TimeoutError(f"{world} processes did not finish within {timeout} s")
    return [torch.load(os.path.join(tmp_dir, f"{r}.pt")) for r in range(world)]
