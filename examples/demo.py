"""Cost-volume aggregation demo: stereo matching with SGA and LGA.

Makes a synthetic random-dot stereo pair with a known disparity map (or takes
your own rectified pair), builds a matching-cost volume, aggregates it with
SGA and then with the 2-D form of LGA, and picks the best disparity per pixel
at each stage. Prints the error of each stage against the known map and the
time of each operator call, and writes colour-mapped pictures.

    python examples/demo.py                      # built-in pair, CPU
    python examples/demo.py --device cuda        # on a GPU
    python examples/demo.py --left l.png --right r.png --max-disparity 64
"""
import argparse
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

DIRECTIONS = ("down", "up", "right", "left")
# Offset (dy, dx) from a pixel to its predecessor along each direction's scan.
PREDECESSOR = {"down": (-1, 0), "up": (1, 0), "right": (0, -1), "left": (0, 1)}


class DemoError(Exception):
    """A problem with the user's input, reported in one line."""


def progress(quiet, text):
    if not quiet:
        print(f"... {text}", flush=True)


# --- input --------------------------------------------------------------------

def make_scene(height, width, max_disparity, seed, noise=0.08):
    """A random-dot pair: each surface has its own brightness plus fine dots;
    a slanted background, two rectangles and a disc in front. Returns left,
    right (float32 in [0, 1]), the integer disparity map of the left image and
    the mask of pixels that have a visible match in the right image."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    top = max_disparity - 1
    disparity = np.floor(2 + (top * 0.35) * x / width).astype(np.int64)    # slanted plane
    brightness = np.full((height, width), 0.3)
    shapes = [
        ((y > height * 0.15) & (y < height * 0.55) & (x > width * 0.2) & (x < width * 0.5),
         int(top * 0.6), 0.7),
        ((y > height * 0.5) & (y < height * 0.85) & (x > width * 0.55) & (x < width * 0.85),
         int(top * 0.8), 0.55),
        ((y - height * 0.7) ** 2 + (x - width * 0.3) ** 2 < (min(height, width) * 0.15) ** 2,
         top, 0.85),
    ]
    for region, d, b in shapes:
        disparity[region] = d
        brightness[region] = b
    dots = rng.random((height, width)) < 0.5
    left = np.clip(brightness + np.where(dots, 0.12, -0.12), 0, 1)

    # Right image: every left pixel moves left by its disparity; nearer
    # surfaces (larger disparity) cover farther ones. Uncovered pixels get new dots.
    right = np.clip(0.3 + np.where(rng.random((height, width)) < 0.5, 0.12, -0.12), 0, 1)
    owner = np.full((height, width), -1)
    order = np.argsort(disparity, axis=None, kind="stable")
    ys, xs = np.unravel_index(order, disparity.shape)
    xr = xs - disparity[ys, xs]
    ok = xr >= 0
    right[ys[ok], xr[ok]] = left[ys[ok], xs[ok]]
    owner[ys[ok], xr[ok]] = xs[ok]
    xr_all = x - disparity
    visible = (xr_all >= 0) & (owner[y, np.clip(xr_all, 0, None)] == x)
    right = np.clip(right + rng.normal(0, noise, right.shape), 0, 1)
    return left.astype(np.float32), right.astype(np.float32), disparity, visible


def load_png(path):
    from PIL import Image, UnidentifiedImageError
    try:
        with Image.open(path) as im:
            return np.asarray(im.convert("L"), dtype=np.float32) / 255.0
    except (OSError, UnidentifiedImageError) as e:
        raise DemoError(f"cannot read image {path!r}: {e}") from None


# --- the pipeline -------------------------------------------------------------

def cost_volume(left, right, num_disparities):
    """Similarity of left pixel (y, x) with right pixel (y, x - d): the negated
    absolute difference averaged over a 3x3 window; -1 where x - d falls off."""
    l_t, r_t = torch.from_numpy(left), torch.from_numpy(right)
    h, w = left.shape
    vol = torch.full((num_disparities, h, w), -1.0)
    for d in range(num_disparities):
        if d < w:
            diff = (l_t[:, d:] - r_t[:, :w - d]).abs()
            vol[d, :, d:] = -F.avg_pool2d(diff[None, None], 3, 1, 1, count_include_pad=False)[0, 0]
    return vol


def smooth(img, size=5):
    t = torch.from_numpy(img)[None, None]
    return F.avg_pool2d(t, size, 1, size // 2, count_include_pad=False)[0, 0]


def sga_guidance(img, sigma=0.08):
    """Five non-negative weights per pixel and direction, summing to 1: the
    more the (smoothed) image differs from the predecessor, the more weight
    stays on the pixel's own value."""
    g = smooth(img)
    h, w = g.shape
    out = []
    for name in DIRECTIONS:
        dy, dx = PREDECESSOR[name]
        pred = torch.roll(g, shifts=(-dy, -dx), dims=(0, 1))
        affinity = torch.exp(-(g - pred).abs() / sigma)
        w1, w23, w4 = 0.80 * affinity, 0.05 * affinity, 0.04 * affinity
        w0 = 1 - (w1 + 2 * w23 + w4)
        out.append(torch.stack([w0, w1, w23, w23, w4]).view(1, 1, 5, h, w).contiguous())
    return out


def lga_filters(img, radius, sigma=0.08):
    """Weights over a (3, 2r+1, 2r+1) window: local similarity of the smoothed
    image to the centre, the two neighbouring disparity slices weighted less,
    normalised per pixel."""
    g = smooth(img)
    h, w = g.shape
    padded = F.pad(g[None, None], (radius,) * 4, mode="replicate")[0, 0]
    planes = []
    for slice_weight in (0.25, 1.0, 0.25):
        for r in range(2 * radius + 1):
            for c in range(2 * radius + 1):
                nb = padded[r:r + h, c:c + w]
                planes.append(slice_weight * torch.exp(-(nb - g).abs() / sigma))
    f = torch.stack(planes)
    return (f / f.sum(0, keepdim=True)).unsqueeze(0).contiguous()


def run_operators(volume, left, device, radius, quiet=False):
    """SGA then LGA on the volume. Returns the three volumes and call times."""
    num_d, h, w = volume.shape
    if device.type == "cuda":
        import Lumora as ops
        sga, lga = ops.sga_cuda_forward, ops.lga_cuda_forward
    else:
        import Lumora_cpu as ops
        sga, lga = ops.sga_nocuda_forward, ops.lga_nocuda_forward

    def sync():
        if device.type == "cuda":
            torch.cuda.synchronize()

    x = volume.view(1, 1, num_d, h, w).to(device)
    guidance = [g.to(device) for g in sga_guidance(left)]
    temp_out, output, mask = torch.empty_like(x), torch.empty_like(x), torch.zeros_like(x)
    progress(quiet, f"SGA over a {num_d}x{h}x{w} volume")
    sync()
    t0 = time.perf_counter()
    sga(x, *guidance, temp_out, output, mask)
    sync()
    t_sga = time.perf_counter() - t0

    filters = lga_filters(left, radius).to(device)
    lga_in = output.view(1, num_d, h, w)
    lga_out = torch.zeros_like(lga_in)
    progress(quiet, f"LGA with radius {radius}")
    sync()
    t0 = time.perf_counter()
    lga(lga_in, filters, lga_out, radius)
    sync()
    t_lga = time.perf_counter() - t0
    return ({"raw": volume, "SGA": output.view(num_d, h, w).cpu(), "SGA + LGA": lga_out[0].cpu()},
            {"SGA": t_sga, "SGA + LGA": t_lga}, mask.view(num_d, h, w).cpu())


def winner_takes_all(volume, min_disparity):
    return volume.argmax(0).numpy() + min_disparity


def evaluate(estimate, truth, valid):
    err = np.abs(estimate.astype(np.float64) - truth)[valid]
    return float((err > 1).mean()), float(err.mean())


# --- pictures -----------------------------------------------------------------

def colorize(disparity, vmax):
    import matplotlib
    cmap = matplotlib.colormaps["viridis"]
    return (cmap(np.clip(disparity / max(vmax, 1), 0, 1))[..., :3] * 255).astype(np.uint8)


def save_pictures(out_dir, left, truth, estimates, vmax, metrics):
    from PIL import Image
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    os.makedirs(out_dir, exist_ok=True)
    Image.fromarray((left * 255).astype(np.uint8)).save(os.path.join(out_dir, "left.png"))
    panels = [("left image", np.stack([left * 255] * 3, -1).astype(np.uint8))]
    if truth is not None:
        Image.fromarray(colorize(truth, vmax)).save(os.path.join(out_dir, "disparity_true.png"))
        panels.append(("true disparity", colorize(truth, vmax)))
    for stage, est in estimates.items():
        name = "disparity_" + stage.lower().replace(" + ", "_").replace(" ", "_") + ".png"
        Image.fromarray(colorize(est, vmax)).save(os.path.join(out_dir, name))
        label = stage if stage not in metrics else f"{stage}: {metrics[stage][0]:.1%} bad"
        panels.append((label, colorize(est, vmax)))
    cols = 3
    rows = (len(panels) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(4 * cols, 3.2 * rows))
    for ax in np.ravel(axes):
        ax.axis("off")
    for ax, (title, img) in zip(np.ravel(axes), panels):
        ax.imshow(img)
        ax.set_title(title)
    fig.tight_layout()
    overview = os.path.join(out_dir, "overview.png")
    fig.savefig(overview, dpi=100)
    plt.close(fig)
    return overview


# --- command line ---------------------------------------------------------------

def parse_args(argv):
    ap = argparse.ArgumentParser(
        description="Stereo matching with the SGA and LGA operators: builds a cost volume "
                    "from a rectified pair, aggregates it, and reports and pictures the result.")
    ap.add_argument("--device", choices=["cpu", "cuda"], default="cpu",
                    help="run the operators on the CPU (Lumora_cpu, default) or a GPU (Lumora)")
    ap.add_argument("--left", help="left image of your own rectified pair (PNG); needs --right")
    ap.add_argument("--right", help="right image of your own rectified pair (PNG); needs --left")
    ap.add_argument("--min-disparity", type=int, default=0,
                    help="smallest disparity searched, in pixels (default 0)")
    ap.add_argument("--max-disparity", type=int, default=None,
                    help="largest disparity searched, in pixels (default 23 for the built-in "
                         "pair; required with --left/--right)")
    ap.add_argument("--height", type=int, default=120, help="height of the built-in pair")
    ap.add_argument("--width", type=int, default=160, help="width of the built-in pair")
    ap.add_argument("--seed", type=int, default=0, help="seed of the built-in pair")
    ap.add_argument("--noise", type=float, default=0.08,
                    help="standard deviation of the noise added to the built-in right image "
                         "(intensities in [0, 1]; default 0.08)")
    ap.add_argument("--radius", type=int, default=1,
                    help="LGA window radius: windows of 3 x (2r+1) x (2r+1) (default 1)")
    ap.add_argument("--out", default="out/demo",
                    help="folder for the pictures (default out/demo)")
    ap.add_argument("--quiet", action="store_true", help="no progress lines")
    return ap.parse_args(argv)


def run(args):
    """Runs the demo; returns the metrics per stage (None without a known map)."""
    device = torch.device(args.device)
    if device.type == "cuda" and not torch.cuda.is_available():
        raise DemoError("--device cuda was given but no CUDA GPU is present")
    if (args.left is None) != (args.right is None):
        raise DemoError("--left and --right go together")
    if args.radius < 0:
        raise DemoError("--radius must be at least 0")
    truth = valid = None
    if args.left:
        if args.max_disparity is None:
            raise DemoError("--max-disparity is required with --left/--right")
        left, right = load_png(args.left), load_png(args.right)
        if left.shape != right.shape:
            raise DemoError(f"the images differ in size: {left.shape[::-1]} and "
                            f"{right.shape[::-1]} (width, height)")
    else:
        if args.max_disparity is None:
            args.max_disparity = 23
        if args.max_disparity < 4 or args.height < 8 or args.width < 2 * args.max_disparity:
            raise DemoError("the built-in pair needs --max-disparity >= 4, --height >= 8 and "
                            "--width >= 2 * max-disparity")
        progress(args.quiet, f"making a {args.width}x{args.height} random-dot pair")
        left, right, truth, valid = make_scene(args.height, args.width, args.max_disparity + 1,
                                               args.seed, args.noise)
        valid &= np.arange(args.width)[None, :] >= args.max_disparity
    num_d = args.max_disparity - args.min_disparity + 1
    if num_d < 1:
        raise DemoError(f"empty disparity range: {args.min_disparity} to {args.max_disparity}")
    if args.min_disparity != 0:
        right = np.roll(right, args.min_disparity, axis=1)
    progress(args.quiet, f"building the cost volume over {num_d} disparities")
    volume = cost_volume(left, right, num_d)
    volumes, times, _ = run_operators(volume, left, device, args.radius, args.quiet)
    estimates = {k: winner_takes_all(v, args.min_disparity) for k, v in volumes.items()}

    metrics = {}
    print(f"\n{'stage':<11} {'bad > 1 px':>10} {'mean abs err':>13} {'operator time':>14}")
    for stage, est in estimates.items():
        t = f"{times[stage] * 1e3:.1f} ms" if stage in times else "-"
        if truth is not None:
            metrics[stage] = evaluate(est, truth, valid)
            bad, mae = metrics[stage]
            print(f"{stage:<11} {bad:>10.1%} {mae:>13.2f} {t:>14}")
        else:
            print(f"{stage:<11} {'-':>10} {'-':>13} {t:>14}")
    overview = save_pictures(args.out, left, truth, estimates, args.max_disparity, metrics)
    print(f"\npictures written to {os.path.abspath(args.out)} (overview: {overview})")
    return metrics or None


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        run(args)
    except DemoError as e:
        print(f"demo: error: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
