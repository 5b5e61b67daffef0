"""The learned stereo model's pieces against plain references: the
full-resolution correction samples the right features where it should, and
the outputs have the shapes and ranges the training and the tool rely on."""
import numpy as np
import pytest
import torch
import torch.nn as nn

from lumora_ops.stereo.model import LearnedStereo, upsample


class _Correlations(nn.Module):
    """Stands in for the offset head: hands back the correlations it is given."""

    def __init__(self, offsets):
        super().__init__()
        self.offsets = offsets

    def forward(self, x):
        return x[:, :self.offsets]


@pytest.mark.parametrize("base", [0.0, 2.0, 5.0])
def test_correction_correlates_left_x_with_right_x_minus_d_minus_k(base):
    torch.manual_seed(0)
    r = 2
    model = LearnedStereo(width=8, max_disparity=16, refine_radius=r).eval()
    model.fine_features = nn.Identity()
    model.fine_offsets = _Correlations(2 * r + 1)
    h, w = 5, 12
    left, right = torch.rand(1, 3, h, w) * 2 - 1, torch.rand(1, 3, h, w) * 2 - 1
    logits, offsets = model.refine(left, right, torch.full((1, h, w), base))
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


@pytest.mark.parametrize("refine_radius", [0, 2])
def test_outputs_and_ranges(refine_radius):
    torch.manual_seed(2)
    model = LearnedStereo(width=8, max_disparity=16, refine_radius=refine_radius).eval()
    left, right = torch.rand(2, 3, 20, 36), torch.rand(2, 3, 20, 36)   # not multiples of 4
    with torch.no_grad():
        out = model(left, right)
    assert out["disparity"].shape == out["lga_disparity"].shape == (2, 20, 36)
    assert out["probability"].shape == (2, 16, 20, 36)
    torch.testing.assert_close(out["probability"].sum(1), torch.ones(2, 20, 36))
    assert float(out["disparity"].min()) >= 0 and float(out["disparity"].max()) <= 15
    if refine_radius:
        assert out["offset_logits"].shape == (2, 5, 20, 36)
    else:
        assert "offset_logits" not in out and torch.equal(out["disparity"], out["lga_disparity"])
    assert model.config["refine_radius"] == refine_radius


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
