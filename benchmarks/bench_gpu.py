"""GPU rows: the Lumora and pelnorm_gpu kernels on a real GPU.

    python benchmarks/bench_gpu.py

SGA/LGA: time and achieved bandwidth (the bytes each call must move at the
least, per second) against the device's copy bandwidth. Batch norm: the
module's statistics, forward and backward against PyTorch's own batch-norm
kernels on the same device, side by side. Prints one line and no rows when no
GPU is present.
"""
import torch
import torch.nn.functional as F

from common import best_time, print_table

NO_GPU = "GPU rows skipped: no CUDA GPU present on this machine."


def device_copy_bandwidth(megabytes=1024):
    a = torch.rand(megabytes * 2**20 // 4, device="cuda")
    b = torch.empty_like(a)
    return 2 * a.numel() * 4 / best_time(lambda: b.copy_(a), repeat=10)


def lumora_rows(copy_bw):
    import Lumora
    rows = []
    n, c, d, h, w = shape = (2, 32, 48, 96, 192)
    x = torch.rand(shape, device="cuda")
    g = [torch.softmax(torch.randn(n, c, 5, h, w, device="cuda"), 2) for _ in range(4)]
    temp, out, mask = torch.empty_like(x), torch.empty_like(x), torch.zeros_like(x)
    fwd = lambda: Lumora.sga_cuda_forward(x, *g, temp, out, mask)  # noqa: E731
    t = best_time(fwd)
    moved = 4 * (x.numel() * 4 + sum(t_.numel() for t_ in g))
    rows.append(row("SGA forward", shape, t, moved, copy_bw))
    go = torch.randn_like(x)
    max_idx = torch.empty(n, c, h, w, device="cuda")
    grads = [torch.zeros_like(t_) for t_ in g]
    tg, gi = torch.empty_like(x), torch.zeros_like(x)

    def bwd():
        fwd()
        Lumora.sga_cuda_backward(x, *g, temp, mask, max_idx, go, tg, gi, *grads)
    t = best_time(bwd) - best_time(fwd)
    rows.append(row("SGA backward", shape, t, 4 * (3 * x.numel() + 2 * sum(t_.numel() for t_ in g)),
                    copy_bw))
    for radius in (1, 2):
        shape = (2, 48, 128, 256)
        x = torch.rand(shape, device="cuda")
        f = torch.rand(2, 3 * (2 * radius + 1) ** 2, 128, 256, device="cuda")
        o = torch.zeros_like(x)
        t = best_time(lambda: Lumora.lga_cuda_forward(x, f, o, radius))
        rows.append(row(f"LGA 2d r={radius} forward", shape, t, 4 * (2 * x.numel() + f.numel()),
                        copy_bw))
        gi, gf = torch.zeros_like(x), torch.zeros_like(f)
        t = best_time(lambda: Lumora.lga_cuda_backward(x, f, o, gi, gf, radius))
        rows.append(row(f"LGA 2d r={radius} backward", shape, t,
                        4 * (3 * x.numel() + 2 * f.numel()), copy_bw))
    return rows


def pelnorm_rows():
    import pelnorm_gpu
    rows = []
    for shape in [(32, 64, 56 * 56), (8, 256, 14 * 14)]:
        x = torch.randn(shape, device="cuda")
        c = shape[1]
        gamma, beta = torch.rand(c, device="cuda") + 0.5, torch.randn(c, device="cuda")
        go = torch.randn_like(x)
        ex, exs = pelnorm_gpu.expectation_forward(x)
        ours = {
            "statistics": lambda: pelnorm_gpu.expectation_forward(x),
            "forward": lambda: pelnorm_gpu.batchnorm_forward(x, ex, exs, gamma, beta, 1e-5),
            "backward": lambda: pelnorm_gpu.batchnorm_backward(go, x, ex, exs, gamma, beta, 1e-5),
        }
        xt = x.view(shape[0], c, -1).clone().requires_grad_()
        rm, rv = torch.zeros(c, device="cuda"), torch.ones(c, device="cuda")
        theirs = {
            "statistics": lambda: torch.var_mean(x, dim=(0, 2)),
            "forward": lambda: F.batch_norm(x, ex, exs - ex * ex, gamma, beta, False, 0.0, 1e-5),
            "backward": lambda: torch.autograd.grad(
                F.batch_norm(xt, rm, rv, gamma, beta, True, 0.1, 1e-5), xt, go),
        }
        for name in ours:
            t_ours, t_torch = best_time(ours[name], repeat=20), best_time(theirs[name], repeat=20)
            rows.append({"operator": f"batch norm {name}", "shape": "x".join(map(str, shape)),
                         "device": torch.cuda.get_device_name(0), "time ms": f"{t_ours * 1e3:.3f}",
                         "reference ms": f"{t_torch * 1e3:.3f}",
                         "speed-up": f"{t_torch / t_ours:.2f}"})
    return rows


def row(op, shape, t, moved, copy_bw):
    return {"operator": op, "shape": "x".join(map(str, shape)),
            "device": torch.cuda.get_device_name(0), "time ms": f"{t * 1e3:.2f}",
            "GB/s": f"{moved / t / 1e9:.0f}", "of copy bandwidth": f"{moved / t / copy_bw:.2f}"}


def run():
    if not torch.cuda.is_available():
        return [], NO_GPU
    bw = device_copy_bandwidth()
    return lumora_rows(bw) + pelnorm_rows(), f"device copy bandwidth {bw / 1e9:.0f} GB/s"


COLUMNS = ["operator", "shape", "device", "time ms", "GB/s", "of copy bandwidth",
           "reference ms", "speed-up"]

if __name__ == "__main__":
    rows, note = run()
    print(note)
    if rows:
        print_table(rows, COLUMNS)
