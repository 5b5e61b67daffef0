"""Plain NumPy references of the operators, written from their formulas.

float32 references evaluate every product and sum as its own NumPy float32
operation, in the operators' order, so they agree with the host routines bit
for bit. float64 references serve gradient checks.
"""
import numpy as np

DIRECTIONS = ("down", "up", "right", "left")


def _scan_view(a, direction):
    """View of a (P, D, H, W) array as (P, D, lines, length) with the scan
    running forward along the last axis."""
    if direction in ("down", "up"):
        v = np.swapaxes(a, 2, 3)  # (P, D, W, H)
    else:
        v = a
    if direction in ("up", "left"):
        v = v[..., ::-1]
    return v


def sga_direction(x, g, direction):
    """One direction's recurrence. x: (P, D, H, W) float32, g: (P, K>=5, H, W)."""
    dt = x.dtype
    out = np.empty_like(x)
    xs, os_, gs = _scan_view(x, direction), _scan_view(out, direction), _scan_view(g, direction)
    depth, length = x.shape[1], xs.shape[-1]
    zero = dt.type(0)
    for i in range(length):
        xi = xs[..., i]                      # (P, D, lines)
        w = [gs[:, k, :, i][:, None, :] for k in range(5)]  # (P, 1, lines)
        if i == 0:
            t = zero + w[0] * xi
            for k in range(1, 5):
                t = t + w[k] * xi
        else:
            p = os_[..., i - 1]
            low = np.concatenate([xi[:, :1], p[:, :-1]], axis=1)
            high = np.concatenate([p[:, 1:], xi[:, -1:]], axis=1)
            best = p[:, 0].copy()
            for d in range(1, depth):
                best = np.where(p[:, d] > best, p[:, d], best)
            t = zero + w[0] * xi
            t = t + w[1] * p
            t = t + w[2] * low
            t = t + w[3] * high
            t = t + w[4] * best[:, None, :]
        os_[..., i] = t
    return out


def sga_forward(inp, guidance, mask):
    """Returns (output, mask, temp_out) of the SGA forward for 5-D float32
    arrays; `guidance` is a sequence of the four guidance arrays."""
    n, c, d, h, w = inp.shape
    x = inp.reshape(n * c, d, h, w)
    gs = [gd.reshape(n * c, gd.shape[2], h, w) for gd in guidance]
    out = sga_direction(x, gs[0], "down")
    mask = mask.reshape(n * c, d, h, w).copy()
    temp = out
    for code, direction in enumerate(DIRECTIONS[1:], start=1):
        temp = sga_direction(x, gs[code], direction)
        wins = temp > out
        out = np.where(wins, temp, out)
        mask = np.where(wins, np.float32(code), mask)
    shape = inp.shape
    return out.reshape(shape), mask.reshape(shape), temp.reshape(shape)


def lga_forward(inp, filters, radius, out=None, form="2d"):
    """LGA window sum added to `out` (zeros if None). 2-D form: inp (N, C, H, W),
    filters (N, 3*ws^2, H, W); 3-D form: inp (N, C, D, H, W), filters
    (N, C, 3*ws^2, H, W). Works in the arrays' dtype."""
    if form == "2d":
        groups = inp.reshape(inp.shape[0], *inp.shape[1:])
        filt = filters
    else:
        groups = inp.reshape(-1, *inp.shape[2:])
        filt = filters.reshape(-1, *filters.shape[2:])
    out = np.zeros_like(inp) if out is None else out.copy()
    if -radius > radius:
        return out
    acc = out.reshape(groups.shape).copy()
    G, S, H, W = groups.shape
    ws = 2 * radius + 1
    s_idx, h_idx, w_idx = np.meshgrid(np.arange(S), np.arange(H), np.arange(W), indexing="ij")
    k = 0
    for d in (-1, 0, 1):
        for r in range(-radius, radius + 1):
            for c in range(-radius, radius + 1):
                ss, hh, cc = s_idx + d, h_idx + r, w_idx + c
                inside = (ss >= 0) & (ss < S) & (hh >= 0) & (hh < H) & (cc >= 0) & (cc < W)
                ss = np.where(inside, ss, s_idx)
                hh = np.where(inside, hh, h_idx)
                cc = np.where(inside, cc, w_idx)
                value = groups[:, ss, hh, cc]
                weight = filt[:, k][:, None, :, :]
                acc = acc + weight * value
                k += 1
    assert k == 3 * ws * ws
    return acc.reshape(inp.shape)
