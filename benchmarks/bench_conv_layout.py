"""The learned stereo model's 3-D layers in the two memory layouts on the CPU.

    python benchmarks/bench_conv_layout.py [--threads N]

For each 3-D convolution of a default stage-1 training step (batch 8, crop
64x128, 48 levels, width 16): the time of its forward and backward (input and
weight gradients) with the volume contiguous and channels-last, best of
several, the two interleaved, and their ratio. The model runs its volume
channels-last because of these figures.
"""
import argparse
import os

import torch
import torch.nn.functional as F

from common import interleaved_best, print_table

# (input channels, output channels, kernel, stride, volume (D, H, W)) of the
# stage-1 network's 3-D layers at the default size (1/4 resolution, 12 levels).
LAYERS = [
    (8, 16, 3, 1, (12, 16, 32)),    # volume_in
    (16, 16, 3, 1, (12, 16, 32)),   # after each SGA layer
    (16, 32, 3, 2, (12, 16, 32)),   # the coarser level, down
    (32, 32, 3, 1, (6, 8, 16)),     # the coarser level
    (16, 1, 3, 1, (12, 16, 32)),    # score
]


def layer_step(cin, cout, k, stride, size, batch, channels_last):
    """One forward and backward of the layer in the given layout, as a callable."""
    fmt = torch.channels_last_3d if channels_last else torch.contiguous_format
    x = torch.randn(batch, cin, *size).contiguous(memory_format=fmt).requires_grad_()
    w = torch.randn(cout, cin, k, k, k).contiguous(memory_format=fmt).requires_grad_()
    g = torch.randn_like(F.conv3d(x, w, stride=stride, padding=k // 2))

    def step():
        y = F.conv3d(x, w, stride=stride, padding=k // 2)
        torch.autograd.grad(y, (x, w), g)
    return step


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--threads", type=int, default=None,
                    help="threads (default: every core)")
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=10)
    args = ap.parse_args()
    threads = args.threads or os.cpu_count() or 1
    torch.set_num_threads(threads)
    rows = []
    for cin, cout, k, stride, size in LAYERS:
        steps = [layer_step(cin, cout, k, stride, size, args.batch, cl)
                 for cl in (False, True)]
        plain, last = interleaved_best(steps, repeat=args.repeat, warmup=2)
        rows.append({"layer": f"{cin}->{cout} {k}x{k}x{k}" + (f" /{stride}" if stride > 1 else ""),
                     "volume": "x".join(map(str, (args.batch, cin) + size)),
                     "threads": threads, "contiguous ms": f"{plain * 1e3:.2f}",
                     "channels-last ms": f"{last * 1e3:.2f}",
                     "ratio": f"{last / plain:.2f}"})
    print_table(rows, ["layer", "volume", "threads", "contiguous ms", "channels-last ms", "ratio"])


if __name__ == "__main__":
    main()
