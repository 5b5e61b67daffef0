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
