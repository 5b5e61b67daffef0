"""Runs every benchmark and writes benchmarks/results.md (a Markdown table)
and benchmarks/results.png (throughput and speed-up per operator).

    python benchmarks/run_all.py [--quick]
"""
import argparse
import datetime
import os

import bench_backward_cpu
import bench_functional_cpu
import bench_gpu
import bench_learned_stereo
import bench_lumora_cpu
import bench_sync_batchnorm
import bench_train
from common import machine, markdown_table, print_table

HERE = os.path.dirname(os.path.abspath(__file__))


def plot(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    labels = [f"{r['operator']}\n{r['shape']} ({r['threads']} thr)" for r in rows]
    fig, axes = plt.subplots(1, 2, figsize=(14, 0.45 * len(rows) + 1.5), sharey=True)
    axes[0].barh(labels, [float(r["Melem/s"]) for r in rows], color="tab:blue")
    axes[0].set_xlabel("million elements per second")
    axes[1].barh(labels, [float(r["speed-up"]) for r in rows], color="tab:green")
    axes[1].set_xlabel("speed-up over the plain PyTorch reference")
    axes[0].invert_yaxis()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description="Runs all benchmarks and writes the report.")
    ap.add_argument("--quick", action="store_true", help="small shapes (a smoke run)")
    args = ap.parse_args()
    cpu_rows = bench_lumora_cpu.run(args.quick)
    gpu_rows, gpu_note = bench_gpu.run()
    print_table(cpu_rows, bench_lumora_cpu.COLUMNS)
    print(gpu_note)
    if gpu_rows:
        print_table(gpu_rows, bench_gpu.COLUMNS)
    lines = [f"Measured {datetime.date.today()} on: {machine()}.", "",
             "`roofline`: least bytes the call must move per second over the copy bandwidth "
             "measured in the same run at the same thread count. `extra MB`: peak host memory "
             "beyond the inputs and outputs.", "",
             markdown_table(cpu_rows, bench_lumora_cpu.COLUMNS), "", gpu_note]
    if gpu_rows:
        lines += ["", markdown_table(gpu_rows, bench_gpu.COLUMNS)]
    bwd_rows = bench_backward_cpu.run(args.quick)
    overhead = bench_backward_cpu.overhead_note()
    print_table(bwd_rows, bench_backward_cpu.COLUMNS)
    print(overhead)
    lines += ["", "CPU backward of the package's operators (`benchmarks/bench_backward_cpu.py`):",
              "", markdown_table(bwd_rows, bench_backward_cpu.COLUMNS), "", overhead]
    fn_rows = bench_functional_cpu.run(args.quick)
    print_table(fn_rows, bench_functional_cpu.COLUMNS)
    lines += ["", "The package's operators as users call them, forward and backward through "
              "autograd, against a streaming pass over the same bytes "
              "(`benchmarks/bench_functional_cpu.py`):", "",
              markdown_table(fn_rows, bench_functional_cpu.COLUMNS)]
    sbn_rows = bench_sync_batchnorm.run(args.quick)
    print_table(sbn_rows, bench_sync_batchnorm.COLUMNS)
    lines += ["", "SyncBatchNorm (`benchmarks/bench_sync_batchnorm.py`):", "",
              markdown_table(sbn_rows, bench_sync_batchnorm.COLUMNS)]
    train_rows = bench_train.run(args.quick)
    print_table(train_rows, bench_train.COLUMNS)
    lines += ["", "Training and evaluation of the learned stereo model "
              "(`benchmarks/bench_train.py`):", "",
              markdown_table(train_rows, bench_train.COLUMNS)]
    infer_rows = bench_learned_stereo.run(args.quick)
    print_table(infer_rows, bench_learned_stereo.COLUMNS)
    lines += ["", "Inference of the shipped learned stereo network on the Motorcycle pair and "
              "on it at twice the size (`benchmarks/bench_learned_stereo.py`):", "",
              markdown_table(infer_rows, bench_learned_stereo.COLUMNS)]
    with open(os.path.join(HERE, "results.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    plot(cpu_rows, os.path.join(HERE, "results.png"))
    print(f"wrote {os.path.join(HERE, 'results.md')} and results.png")


if __name__ == "__main__":
    main()
