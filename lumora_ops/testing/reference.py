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


def _lga_groups(inp, filters, form):
    """(groups, slices, H, W) data and (groups, 3*ws^2, H, W) weights."""
    if form == "2d":
        return inp, filters
    return inp.reshape(-1, *inp.shape[2:]), filters.reshape(-1, *filters.shape[2:])


def _lga_window_sum(groups, filt, radius, acc, xp):
    """Adds the window positions in the operator's order (d, then r, then c)
    to `acc`; `xp` is numpy or torch."""
    G, S, H, W = groups.shape
    grid = [xp.arange(n) for n in (S, H, W)]
    s_idx, h_idx, w_idx = xp.meshgrid(*grid, indexing="ij")
    k = 0
    for d in (-1, 0, 1):
        for r in range(-radius, radius + 1):
            for c in range(-radius, radius + 1):
                ss, hh, cc = s_idx + d, h_idx + r, w_idx + c
                inside = (ss >= 0) & (ss < S) & (hh >= 0) & (hh < H) & (cc >= 0) & (cc < W)
                ss = xp.where(inside, ss, s_idx)
                hh = xp.where(inside, hh, h_idx)
                cc = xp.where(inside, cc, w_idx)
                acc = acc + filt[:, k][:, None] * groups[:, ss, hh, cc]
                k += 1
    return acc


def lga_forward(inp, filters, radius, out=None, form="2d"):
    """LGA window sum added to `out` (zeros if None). 2-D form: inp (N, C, H, W),
    filters (N, 3*ws^2, H, W); 3-D form: inp (N, C, D, H, W), filters
    (N, C, 3*ws^2, H, W). Works in the arrays' dtype."""
    groups, filt = _lga_groups(inp, filters, form)
    out = np.zeros_like(inp) if out is None else out.copy()
    if -radius > radius:
        return out
    acc = _lga_window_sum(groups, filt, radius, out.reshape(groups.shape), np)
    return acc.reshape(inp.shape)


# --- float64 autograd references (torch) -----------------------------------

def _torch_scan_view(t, direction):
    import torch
    v = torch.swapaxes(t, 2, 3) if direction in ("down", "up") else t
    return torch.flip(v, [-1]) if direction in ("up", "left") else v


def _torch_unscan(t, direction):
    import torch
    v = torch.flip(t, [-1]) if direction in ("up", "left") else t
    return torch.swapaxes(v, 2, 3) if direction in ("down", "up") else v


def sga_direction_torch(x, g, direction, first_pixel_rule=True):
    """Differentiable recurrence of one direction on (P, D, H, W) tensors.

    With `first_pixel_rule`, at the first pixel of a scan line the backward
    passes gradient only through the w0 term and the depth-boundary terms of
    w2 (at depth 0) and w3 (at the last depth), the rule of the operator's own
    kernels: the other terms are detached so that autograd gives exactly that.
    Without it, autograd gives the derivative of the forward."""
    import torch
    xs, gs = _torch_scan_view(x, direction), _torch_scan_view(g, direction)
    outs = []
    for i in range(xs.shape[-1]):
        xi = xs[..., i]
        w = [gs[:, k, :, i][:, None, :] for k in range(5)]
        if i == 0 and not first_pixel_rule:
            t = w[0] * xi + w[1] * xi + w[2] * xi + w[3] * xi + w[4] * xi
        elif i == 0:
            xd, wd = xi.detach(), [t.detach() for t in w]
            low = torch.cat([xi[:, :1], xd[:, 1:]], 1)
            high = torch.cat([xd[:, :-1], xi[:, -1:]], 1)
            t = w[0] * xi + wd[1] * xd + wd[2] * low + wd[3] * high + wd[4] * xd
        else:
            p = outs[-1]
            low = torch.cat([xi[:, :1], p[:, :-1]], 1)
            high = torch.cat([p[:, 1:], xi[:, -1:]], 1)
            best = p.max(1, keepdim=True).values  # gradient to the first maximum only
            t = w[0] * xi + w[1] * p + w[2] * low + w[3] * high + w[4] * best
        outs.append(t)
    return _torch_unscan(torch.stack(outs, -1), direction)


def sga_forward_torch(x, guidance):
    """(output, mask, temp_out) of the SGA forward on 5-D tensors, as the
    operator combines its four directions: down first, then each later one
    where it is strictly larger, its code in the mask; temp_out is the left
    result. Differentiable; in float32 it equals the host routines for
    finite inputs."""
    import torch
    n, c, d, h, w = x.shape
    xp = x.reshape(n * c, d, h, w)
    gs = [g.reshape(n * c, g.shape[2], h, w) for g in guidance]
    output = sga_direction_torch(xp, gs[0], "down")
    mask = torch.zeros_like(output)
    for code, direction in enumerate(DIRECTIONS[1:], start=1):
        temp = sga_direction_torch(xp, gs[code], direction)
        wins = temp > output
        output = torch.where(wins, temp, output)
        mask = torch.where(wins, torch.tensor(float(code), dtype=x.dtype), mask)
    return output.reshape(x.shape), mask.reshape(x.shape), temp.reshape(x.shape)


def sga_output_torch(x, guidance, mask, first_pixel_rule=True):
    """The SGA output as the forward's mask composes it: each element taken
    from the direction whose code the mask holds. 5-D tensors;
    `first_pixel_rule` as for sga_direction_torch."""
    import torch
    n, c, d, h, w = x.shape
    xp = x.reshape(n * c, d, h, w)
    mp = mask.reshape(n * c, d, h, w).long()
    out = torch.zeros_like(xp)
    for code, direction in enumerate(DIRECTIONS):
        g = guidance[code].reshape(n * c, guidance[code].shape[2], h, w)
        out = out + torch.where(mp == code,
                                sga_direction_torch(xp, g, direction, first_pixel_rule),
                                torch.zeros_like(xp))
    return out.reshape(x.shape)


def lga_forward_torch(inp, filters, radius, form="2d"):
    """Differentiable LGA window sum (outside positions use the centre value)."""
    import torch
    groups, filt = _lga_groups(inp, filters, form)
    return _lga_window_sum(groups, filt, radius, torch.zeros_like(groups), torch).reshape(inp.shape)
