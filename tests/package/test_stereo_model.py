"""The learned stereo model's pieces against plain references: the
full-resolution correction samples the right features where it should, and
the outputs have the shapes and ranges the training and the tool rely on."""
import dataclasses

import numpy as np
import pytest
import torch
import torch.nn as nn

from lumora_ops.stereo.model import LearnedStereo, upsample, volume_peaks


class _Correlations(nn.Module):
    """Stands in for the offset head: hands back the correlations it is given."""

    def __init__(self, offsets):
        super().__init__()
        self.offsets = offsets

    def forward(self, x):
        return x[:, :self.offsets]


@pytest.mark.parametrize("stage", ["full", "half"])
@pytest.mark.parametrize("base", [0.0, 2.0, 5.0])
def test_correction_correlates_left_x_with_right_x_minus_d_minus_k(base, stage):
    # Both corrections: the full-resolution one and the 1/2-resolution one
    # (which reads the features it is given at their own resolution).
    torch.manual_seed(0)
    r = 2
    h, w = 5, 12
    left, right = torch.rand(1, 3, h, w) * 2 - 1, torch.rand(1, 3, h, w) * 2 - 1
    if stage == "full":
        model = LearnedStereo(width=8, max_disparity=16, refine_radius=r).eval()
        model.fine_features = nn.Identity()
        model.fine_offsets = _Correlations(2 * r + 1)
        logits, offsets = model.refine(left, right, torch.full((1, h, w), base))
    else:
        model = LearnedStereo(width=8, max_disparity=16, fine_unet=True, mid_radius=r).eval()
        model.mid_offsets = _Correlations(2 * r + 1)
        logits, offsets = model.refine_half(left, right, torch.full((1, h, w), base))
    assert offsets.tolist() == list(range(-r, r + 1))
    # Reference: positions off the image take the edge column.
    L, R = left[0].numpy(), right[0].numpy()
    want = np.empty((2 * r + 1, h, w), np.float32)
    for i, k in enumerate(range(-r, r + 1)):
        for x in range(w):
            src = int(np.clip(x - base - k, 0, w - 1))
            want[i, :, x] = (L[:, :, x] * R[:, :, src]).mean(0)
    torch.testing.assert_close(logits[0], torch.from_numpy(want), atol=1e-5, rtol=1e-5)


def test_correction_finds_a_shifted_copy():
    # right(x) = left(x + 3): seen from a base of 2, the best offset is +1
    # (16 channels, so a chance match never beats the true one).
    torch.manual_seed(1)
    model = LearnedStereo(width=8, max_disparity=16, refine_radius=2, in_channels=16).eval()
    model.fine_features = nn.Identity()
    model.fine_offsets = _Correlations(5)
    left = torch.rand(1, 16, 6, 40) * 2 - 1
    right = torch.roll(left, -3, dims=-1)
    logits, offsets = model.refine(left, right, torch.full((1, 6, 40), 2.0))
    assert (offsets[logits[0, :, :, 8:].argmax(0)] == 1).all()


@pytest.mark.parametrize("options", [
    dict(refine_radius=0),
    dict(refine_radius=0, hourglass=1, guide_context=True),
    dict(refine_radius=2),
    dict(refine_radius=2, hourglass=2),
    dict(refine_radius=2, fine_width=12, fine_context=True),
    dict(refine_radius=2, fine_unet=True, fine_context=True, mid_radius=2),
    dict(refine_radius=2, fine_unet=True, fine_context=True, hypotheses=3, refine_passes=2),
])
def test_outputs_and_ranges(options):
    torch.manual_seed(2)
    model = LearnedStereo(width=8, max_disparity=16, **options).eval()
    left, right = torch.rand(2, 3, 21, 35), torch.rand(2, 3, 21, 35)   # odd, not multiples of 4
    with torch.no_grad():
        out = model(left, right)
    assert out["disparity"].shape == out["lga_disparity"].shape == (2, 21, 35)
    assert out["probability"].shape == (2, 16, 21, 35)
    torch.testing.assert_close(out["probability"].sum(1), torch.ones(2, 21, 35))
    assert float(out["disparity"].min()) >= 0 and float(out["disparity"].max()) <= 15
    if options["refine_radius"]:
        assert out["offset_logits"].shape == (2, 5, 21, 35)
    else:
        assert "offset_logits" not in out and torch.equal(out["disparity"], out["lga_disparity"])
    assert model.config == dataclasses.replace(model.config, **options)
    if options.get("mid_radius"):
        (logits, base), = out["half_passes"]
        assert logits.shape == (2, 5, 11, 18) and base.shape == (2, 11, 18)
        assert out["half_disparity"].shape == (2, 21, 35)
    else:
        assert "half_passes" not in out


def test_upsample_puts_sample_j_at_factor_times_j():
    x = torch.tensor([[0.0, 4.0, 8.0]])
    torch.testing.assert_close(upsample(x, (10,), 4),
                               torch.tensor([[0.0, 1, 2, 3, 4, 5, 6, 7, 8, 8]]))


class _Tail(nn.Module):
    """Stands in for the offset head: hands back its last ``n`` input channels."""

    def __init__(self, n):
        super().__init__()
        self.n = n

    def forward(self, x):
        return x[:, -self.n:]


def test_correction_prior_reads_the_distribution_at_base_plus_offset():
    # Linear interpolation along the levels, clamped to the range, as a log.
    torch.manual_seed(3)
    r, levels, h, w = 2, 6, 3, 5
    model = LearnedStereo(width=8, max_disparity=levels, refine_radius=r,
                          refine_prior=True).eval()
    model.fine_features = nn.Identity()
    model.fine_offsets = _Tail(2 * r + 1)
    prob = torch.softmax(torch.randn(1, levels, h, w), 1)
    base = torch.tensor([0.0, 0.25, 2.5, 4.75, 5.0]).expand(1, h, w).contiguous()
    left = right = torch.rand(1, 3, h, w)
    logits, _ = model.refine(left, right, base, prob)
    P, B = prob[0].numpy().astype(np.float64), base[0].numpy()
    want = np.empty((2 * r + 1, h, w))
    for i, k in enumerate(range(-r, r + 1)):
        for y in range(h):
            for x in range(w):
                at = min(max(B[y, x] + k, 0), levels - 1)
                want[i, y, x] = np.log(max(np.interp(at, np.arange(levels), P[:, y, x]), 1e-4))
    torch.testing.assert_close(logits[0].double(), torch.from_numpy(want), atol=1e-5,
                               rtol=1e-5)


def test_second_correction_pass_starts_where_the_first_ended():
    torch.manual_seed(4)
    model = LearnedStereo(width=8, max_disparity=16, refine_radius=2, refine_passes=2,
                          refine_prior=True, fine_layers=4).eval()
    left, right = torch.rand(1, 3, 12, 24), torch.rand(1, 3, 12, 24)
    with torch.no_grad():
        out = model(left, right)
        (first, base0), (second, base1) = out["refine_passes"]
        assert torch.equal(base0, out["lga_disparity"])
        feats = model.fine_features(torch.cat([left, right], 0)).chunk(2, 0)
        offsets = torch.arange(-2, 3, dtype=torch.float32).view(1, -1, 1, 1)
        d = base0
        for logits in (first, second):
            again, _ = model.refine(left, right, d, out["probability"], feats)
            torch.testing.assert_close(again, logits)
            d = (d + (torch.softmax(logits, 1) * offsets).sum(1)).clamp(0, 15)
        torch.testing.assert_close(base1, (base0 + (torch.softmax(first, 1) * offsets)
                                           .sum(1)).clamp(0, 15))
        torch.testing.assert_close(out["disparity"], d)


class _Prefer(nn.Module):
    """Stands in for an offset head: logits that put all weight on offset index ``i``."""

    def __init__(self, offsets, i):
        super().__init__()
        self.offsets, self.i = offsets, i

    def forward(self, x):
        logits = torch.zeros(x.shape[0], self.offsets, *x.shape[2:], dtype=x.dtype)
        logits[:, self.i] = 60.0
        return logits


def test_half_resolution_step_moves_the_full_resolution_start_by_twice_its_offset():
    # The 1/2-resolution correction starts from the LGA map at the even
    # pixels, halved; its step of +1 there is +2 px at full resolution.
    torch.manual_seed(5)
    m = 2
    model = LearnedStereo(width=8, max_disparity=16, refine_radius=2, fine_unet=True,
                          mid_radius=m).eval()
    model.mid_offsets = _Prefer(2 * m + 1, m + 1)
    left, right = torch.rand(1, 3, 13, 22), torch.rand(1, 3, 13, 22)
    with torch.no_grad():
        out = model(left, right)
    lga = out["lga_disparity"]
    (_, half_base), = out["half_passes"]
    torch.testing.assert_close(half_base, lga[:, ::2, ::2] / 2)
    want = (lga + 2).clamp(0, 15)
    torch.testing.assert_close(out["half_disparity"], want)
    torch.testing.assert_close(out["refine_passes"][0][1], want)


def test_correction_gradients_match_finite_differences():
    # float64, eval mode: the features with their 1/2-resolution level and the
    # volume's context, both corrections, against central differences.
    torch.manual_seed(6)
    model = LearnedStereo(width=8, max_disparity=16, refine_radius=1, fine_unet=True,
                          fine_context=True, mid_radius=1).double().eval()
    h, w = 4, 8
    left, right = torch.rand(1, 3, h, w, dtype=torch.float64), torch.rand(1, 3, h, w,
                                                                            dtype=torch.float64)
    low = torch.randn(2, 16, 1, 2, dtype=torch.float64)
    base = torch.full((1, h, w), 1.3, dtype=torch.float64)   # samples never on a pixel

    def corrections(left, right, low):
        (fl, fr), (hl, hr) = model.correction_features(left, right, low)
        half, _ = model.refine_half(hl, hr, base[:, ::2, ::2] / 2)
        full, _ = model.refine(left, right, base, features=(fl, fr))
        return half, full

    inputs = tuple(t.requires_grad_() for t in (left, right, low))
    assert torch.autograd.gradcheck(corrections, inputs, eps=1e-6, atol=1e-5)


@pytest.mark.parametrize("dilation", [1, 2, 3])
def test_feature_dilation_widens_the_view_of_the_matching_features(dilation):
    # The reach in input pixels of one output cell (input pixel 80) of the
    # matching features, layer by layer: 3x3 stride 2 (1 px), 3x3 at 1/2 (2 px),
    # 3x3 stride 2 from 1/2 (2 px), the first residual's two 3x3 at 1/4 (8 px),
    # the second's two dilated ones (8 * dilation px), the last 3x3 (4 px).
    reach = 1 + 2 + 2 + 8 + 8 * dilation + 4
    torch.manual_seed(0)
    model = LearnedStereo(width=8, refine_radius=0, feature_dilation=dilation).double().eval()
    x = torch.rand(1, 3, 160, 160, dtype=torch.float64, requires_grad=True)
    out = model.features(x)
    assert out.shape == (1, 16, 40, 40)
    out[0, :, 20, 20].sum().backward()
    cols = (x.grad[0].abs().sum((0, 1)) > 0).nonzero()
    assert (cols.min().item(), cols.max().item()) == (80 - reach, 80 + reach)
# --- several hypotheses from the volume's peaks ----------------------------------------------

def _peaks_reference(p, count, window, separation):
    """Per pixel, by loops: the global maximum first, then local maxima
    (p[d] >= p[d-1], p[d] > p[d+1]) farther than ``separation`` from every
    peak taken, largest first (the first index on ties)."""
    levels = len(p)
    local = [d for d in range(levels)
             if (d == 0 or p[d] >= p[d - 1]) and (d == levels - 1 or p[d] > p[d + 1])]
    peaks = [int(np.argmax(p))]
    while len(peaks) < count:
        left = [d for d in local if all(abs(d - q) > separation for q in peaks)]
        if not left:
            break
        peaks.append(max(left, key=lambda d: (p[d], -d)))
    disp, mass, present = [], [], []
    for i in range(count):
        q = peaks[i] if i < len(peaks) else peaks[0]
        near = [d for d in range(levels) if abs(d - q) <= window]
        m = sum(p[d] for d in near)
        disp.append(sum(p[d] * d for d in near) / m)
        mass.append(m if i < len(peaks) else 0.0)
        present.append(i < len(peaks))
    return disp, mass, present


@pytest.mark.parametrize("levels", [3, 9])  # fewer levels than columns, and more
def test_cost_volume_against_a_loop_reference(levels):
    # Level d at column x: the mean over a group's channels of left(x) * right(x - d),
    # 0 where x - d is off the image.
    model = LearnedStereo(width=8)
    g = model.groups
    rng = np.random.default_rng(3)
    fl, fr = (rng.standard_normal((2, 2 * g, 3, 5)) for _ in range(2))
    vol = model.cost_volume(torch.from_numpy(fl), torch.from_numpy(fr), levels).numpy()
    assert vol.shape == (2, g, levels, 3, 5)
    want = np.zeros_like(vol)
    for d in range(levels):
        for x in range(d, 5):
            want[:, :, d, :, x] = (fl[..., x] * fr[..., x - d]).reshape(2, g, 2, 3).mean(2)
    np.testing.assert_allclose(vol, want, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("values", [
    # two clear peaks, the second one of a plateau, one just inside the
    # separation (suppressed), a single peak (the rest absent), peaks at the ends
    [0.02, 0.05, 0.4, 0.1, 0.02, 0.01, 0.03, 0.2, 0.1, 0.04, 0.02, 0.01],
    [0.01, 0.3, 0.1, 0.05, 0.02, 0.01, 0.15, 0.15, 0.1, 0.05, 0.03, 0.03],
    [0.05, 0.1, 0.4, 0.05, 0.2, 0.05, 0.02, 0.01, 0.01, 0.02, 0.06, 0.03],
    [0.0, 0.01, 0.02, 0.04, 0.08, 0.16, 0.3, 0.16, 0.1, 0.08, 0.04, 0.01],
    [0.3, 0.1, 0.05, 0.02, 0.01, 0.01, 0.01, 0.02, 0.05, 0.1, 0.13, 0.2],
])
def test_volume_peaks_against_a_loop_reference(values):
    rng = np.random.default_rng(7)
    # The given distribution at one pixel, random ones at the others.
    p = rng.random((2, 12, 2, 3)) ** 4
    p[0, :, 1, 2] = values
    p /= p.sum(1, keepdims=True)
    disp, mass, present = volume_peaks(torch.from_numpy(p), 3, 2, 3)
    assert disp.shape == mass.shape == present.shape == (2, 3, 2, 3)
    for n in range(2):
        for y in range(2):
            for x in range(3):
                d, m, ok = _peaks_reference(p[n, :, y, x], 3, 2, 3)
                np.testing.assert_allclose(disp[n, :, y, x].numpy(), d, rtol=1e-12)
                np.testing.assert_allclose(mass[n, :, y, x].numpy(), m, rtol=1e-12)
                assert present[n, :, y, x].tolist() == ok


def test_hypothesis_correlations_search_around_each_hypothesis():
    # The offset head replaced by one that hands back its correlations: each
    # hypothesis's window holds fl(x) * fr(x - base_k(x) - o), and an absent
    # hypothesis's window is pushed to -1e4.
    torch.manual_seed(8)
    r, k, h, w = 1, 3, 4, 10
    model = LearnedStereo(width=8, max_disparity=16, refine_radius=r, hypotheses=k).eval()
    model.fine_features = nn.Identity()
    model.fine_offsets = _Correlations(2 * r + 1)
    left, right = torch.rand(2, 3, h, w) * 2 - 1, torch.rand(2, 3, h, w) * 2 - 1
    bases = torch.randint(0, 6, (2, k, h, w)).float()
    present = torch.rand(2, k, h, w) > 0.3
    present[:, 0] = True
    mass = torch.rand(2, k, h, w)
    logits, offsets = model.refine_hypotheses(left, right, bases, mass, present)
    assert logits.shape == (2, k, 2 * r + 1, h, w) and offsets.tolist() == [-1, 0, 1]
    L, R, B, P = (t.numpy() for t in (left, right, bases, present))
    want = np.empty((2, k, 2 * r + 1, h, w), np.float32)
    for n in range(2):
        for j in range(k):
            for i, o in enumerate(range(-r, r + 1)):
                for y in range(h):
                    for x in range(w):
                        src = int(np.clip(x - B[n, j, y, x] - o, 0, w - 1))
                        want[n, j, i, y, x] = ((L[n, :, y, x] * R[n, :, y, src]).mean()
                                               if P[n, j, y, x] else -1e4)
    torch.testing.assert_close(logits, torch.from_numpy(want), atol=1e-5, rtol=1e-5)


def test_the_window_with_the_most_weight_wins():
    # Pixel 0: hypothesis 1's window holds most of the joint weight even though
    # hypothesis 0 has the single largest logit; pixel 1: hypothesis 0 wins.
    offsets = torch.tensor([-1.0, 0.0, 1.0])
    logits = torch.tensor([[[3.0, 0.0, 0.0], [2.5, 2.5, 0.0]],       # pixel 0, per hypothesis
                           [[0.0, 4.0, 1.0], [1.0, 1.0, 1.0]]])      # pixel 1
    logits = logits.permute(1, 2, 0)[None, :, :, None, :]              # (1, K, O, 1, 2)
    bases = torch.tensor([[[10.0, 10.0]], [[20.0, 20.0]]])[None]                 # (1,K,1,2)
    d = LearnedStereo.choose_hypothesis(logits, bases, offsets)
    want0 = 20.0 + (torch.softmax(torch.tensor([2.5, 2.5, 0.0]), 0) * offsets).sum()
    want1 = 10.0 + (torch.softmax(torch.tensor([0.0, 4.0, 1.0]), 0) * offsets).sum()
    torch.testing.assert_close(d[0, 0], torch.stack([want0, want1]))


def test_hypothesis_correction_gradients_match_finite_differences():
    # float64, eval mode: features with the volume's context, the pass around
    # three hypotheses (one absent at some pixels) and the choice between them.
    torch.manual_seed(9)
    model = LearnedStereo(width=8, max_disparity=16, refine_radius=1, fine_unet=True,
                          fine_context=True, hypotheses=3).double().eval()
    h, w = 4, 8
    left, right = (torch.rand(1, 3, h, w, dtype=torch.float64) for _ in range(2))
    low = torch.randn(2, 16, 1, 2, dtype=torch.float64)
    bases = torch.tensor([1.3, 4.6, 2.2], dtype=torch.float64).view(1, 3, 1, 1).expand(1, 3, h, w)
    mass = torch.tensor([0.6, 0.3, 0.1], dtype=torch.float64).view(1, 3, 1, 1).expand(1, 3, h, w)
    present = torch.ones(1, 3, h, w, dtype=torch.bool)
    present[:, 2, :, ::2] = False

    def correction(left, right, low):
        feats, _ = model.correction_features(left, right, low)
        logits, offsets = model.refine_hypotheses(left, right, bases, mass, present, feats)
        return logits, model.choose_hypothesis(logits, bases, offsets)

    inputs = tuple(t.requires_grad_() for t in (left, right, low))
    assert torch.autograd.gradcheck(correction, inputs, eps=1e-6, atol=1e-5)


@pytest.mark.parametrize("options, message", [
    (dict(hypotheses=0), "hypotheses must be at least 1"),
    (dict(hypotheses=2, refine_radius=0), "hypotheses > 1 needs refine_radius > 0"),
    (dict(hypotheses=2, refine_prior=True), "hypotheses > 1 needs refine_radius > 0"),
    (dict(hypotheses=2, fine_unet=True, mid_radius=1), "hypotheses > 1 needs refine_radius > 0"),
])
def test_hypotheses_that_do_not_fit_are_refused(options, message):
    with pytest.raises(ValueError, match=message):
        LearnedStereo(width=8, max_disparity=16, **options)
