"""Pictures of a run that a person reads: disparity maps with a colour bar in
pixels over a range taken from the data, an error map beside each stage when
the truth is known, and the columns that cannot see the whole disparity
range hatched and explained."""
from __future__ import annotations

import os
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

ERROR_LIMIT = 4.0      # px; the error maps saturate here (the largest bad-pixel threshold)
# The overview's panels keep the image's aspect ratio between these bounds
# (height / width); a thinner image is stretched to fit, so that the picture
# stays a few megapixels whatever the pair's shape.
PANEL_ASPECT = (1 / 8, 2.0)


def _np(a) -> np.ndarray:
    try:
        import torch
        if isinstance(a, torch.Tensor):
            return a.detach().cpu().numpy()
    except ImportError:    # pragma: no cover
        pass
    return np.asarray(a)


def disparity_range(truth: Optional[np.ndarray], estimates: Sequence[np.ndarray]
                    ) -> Tuple[float, float]:
    """Colour range in px: the truth's finite positive values if there is a
    truth, else the 1st to 99th percentile of the estimates."""
    if truth is not None:
        t = truth[np.isfinite(truth) & (truth > 0)]
        if t.size:
            lo, hi = float(t.min()), float(t.max())
            return (lo, hi) if hi > lo else (lo - 0.5, hi + 0.5)
    vals = np.concatenate([e[np.isfinite(e)].ravel() for e in estimates] or [np.zeros(1)])
    if vals.size == 0:
        return 0.0, 1.0
    lo, hi = np.percentile(vals, [1, 99])
    return (float(lo), float(hi)) if hi > lo else (float(lo) - 0.5, float(hi) + 0.5)


def colorize(disparity: np.ndarray, vmin: float, vmax: float, cmap: str = "viridis"
             ) -> np.ndarray:
    """uint8 RGB (H, W, 3); pixels without a value are black."""
    import matplotlib
    d = np.asarray(disparity, np.float64)
    norm = np.clip((d - vmin) / max(vmax - vmin, 1e-9), 0, 1)
    rgb = matplotlib.colormaps[cmap](np.nan_to_num(norm))[..., :3]
    rgb[~np.isfinite(d)] = 0
    return (rgb * 255 + 0.5).astype(np.uint8)


def error_map(disparity: np.ndarray, truth: np.ndarray, valid: np.ndarray) -> np.ndarray:
    """|estimate - truth| in px, NaN where there is no truth; a missing
    estimate counts as the largest error."""
    err = np.abs(disparity.astype(np.float64) - truth)
    err[~np.isfinite(err)] = ERROR_LIMIT
    err[~valid] = np.nan
    return err


def _image_rgb(image: np.ndarray) -> np.ndarray:
    img = image if image.ndim == 2 else np.moveaxis(image, 0, -1)
    if img.ndim == 3 and img.shape[2] == 1:
        img = img[..., 0]
    return np.clip(img, 0, 1)


def save_overview(path: str, image: np.ndarray, stages: List[Tuple[str, np.ndarray, str]],
                  truth: Optional[np.ndarray], valid: Optional[np.ndarray],
                  full_range: np.ndarray, range_note: str, title: str) -> None:
    """One figure: the left image (and the truth), then a row per stage with
    its disparity map and, with a truth, its error map. ``stages`` holds
    (label, disparity, caption) triples; ``full_range`` (W,) marks the columns
    that see every disparity, the others are hatched and ``range_note``
    explains them."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Rectangle

    vmin, vmax = disparity_range(truth, [s[1] for s in stages])
    cols = 2
    rows = 1 + len(stages)
    h, w = stages[0][1].shape
    panel_w = 5.0
    shape = h / w
    aspect = min(max(shape, PANEL_ASPECT[0]), PANEL_ASPECT[1])
    stretch = "equal" if aspect == shape else "auto"
    panel_h = panel_w * aspect + 0.7
    fig, axes = plt.subplots(rows, cols, figsize=(cols * panel_w + 1.2, rows * panel_h + 0.9),
                             squeeze=False)
    cmap_d = matplotlib.colormaps["viridis"].copy()
    cmap_d.set_bad("black")
    cmap_e = matplotlib.colormaps["inferno"].copy()
    cmap_e.set_bad((0.55, 0.55, 0.55))

    def hatch(ax):
        # Runs of columns that cannot see the whole range.
        cols_bad = ~full_range
        x = 0
        while x < w:
            if cols_bad[x]:
                start = x
                while x < w and cols_bad[x]:
                    x += 1
                ax.add_patch(Rectangle((start - 0.5, -0.5), x - start, h, facecolor=(1, 1, 1, 0.25),
                                       edgecolor=(1, 1, 1, 0.8), hatch="//", linewidth=0))
            x += 1

    for ax in axes.ravel():
        ax.axis("off")
    img = _image_rgb(image)
    axes[0, 0].imshow(img, cmap="gray" if img.ndim == 2 else None, vmin=0, vmax=1,
                      aspect=stretch)
    axes[0, 0].set_title("left image (reference)")
    if truth is not None:
        shown = np.where(valid, truth, np.nan) if valid is not None else truth
        cmap_t = matplotlib.colormaps["viridis"].copy()
        cmap_t.set_bad((0.55, 0.55, 0.55))
        im = axes[0, 1].imshow(shown, cmap=cmap_t, vmin=vmin, vmax=vmax, aspect=stretch)
        axes[0, 1].set_title("true disparity (grey: not scored)" if valid is not None
                             else "true disparity")
        fig.colorbar(im, ax=axes[0, 1], fraction=0.046, pad=0.02, label="px")
    for i, (label, disp, caption) in enumerate(stages, start=1):
        ax = axes[i, 0]
        im = ax.imshow(np.where(np.isfinite(disp), disp, np.nan), cmap=cmap_d, vmin=vmin,
                       vmax=vmax, aspect=stretch)
        hatch(ax)
        ax.set_title("\n".join([label] + caption.split("; ")) if caption else label, fontsize=9)
        fig.colorbar(im, ax=ax, fraction=0.046, pad=0.02, label="disparity (px)")
        if truth is not None:
            ax = axes[i, 1]
            err = error_map(disp, truth, valid if valid is not None else np.isfinite(truth))
            im = ax.imshow(err, cmap=cmap_e, vmin=0, vmax=ERROR_LIMIT, aspect=stretch)
            ax.set_title(f"error of: {label}", fontsize=9)
            fig.colorbar(im, ax=ax, fraction=0.046, pad=0.02, label=f"|error| (px, {ERROR_LIMIT:g}+ "
                                                                    f"saturates)")
    fig.suptitle(title, fontsize=10)
    fig.text(0.01, 0.005, range_note, fontsize=8, ha="left", va="bottom")
    fig.tight_layout(rect=(0, 0.03, 1, 0.97))
    fig.savefig(path, dpi=90)
    plt.close(fig)


def save_picture(path: str, disparity: np.ndarray, vmin: float, vmax: float) -> None:
    """The colour-mapped disparity alone, at the image's size."""
    from PIL import Image
    Image.fromarray(colorize(disparity, vmin, vmax)).save(path)


def save_error_picture(path: str, disparity: np.ndarray, truth: np.ndarray,
                       valid: np.ndarray) -> None:
    from PIL import Image
    err = error_map(disparity, truth, valid)
    rgb = colorize(err, 0.0, ERROR_LIMIT, "inferno")
    rgb[~np.isfinite(err)] = 140
    Image.fromarray(rgb).save(path)


__all__ = ["disparity_range", "colorize", "error_map", "save_overview", "save_picture",
           "save_error_picture", "ERROR_LIMIT"]
