"""The learned stereo model's pieces against plain references: the
full-resolution correction samples the right features where it should, and
the outputs have the shapes and ranges the training and the tool rely on."""
import dataclasses

import numpy as np
import pytest
import torch
import torch.nn as nn

from lumora_ops.stereo.model import (LearnedStereo, ModelConfig, census_evidence,
                                     census_offsets, census_volumes, peak_expectation,
                                     upsample)


class _Correlations(nn.Module):
    """Stands in for the offset head: hands back the correlations it is given."""

    def __init__(self, offsets):
        super().__init__()
        self.offsets = offsets

    def forward(self, x):
        return x[:, :self.offsets]


@pytest.mark.parametrize("grad", [True, False])
@pytest.mark.parametrize("base", [0.0, 2.0, 5.0, 1.3, 4.75, 11.6])
def test_correction_correlates_left_x_with_right_x_minus_d_minus_k(base, grad):
    # Whole and fractional disparities (reaching past the left edge), with
    # gradients and without (the inference form, channels-last features).
    torch.manual_seed(0)
    r = 2
    h, w = 5, 12
    left, right = torch.rand(1, 3, h, w) * 2 - 1, torch.rand(1, 3, h, w) * 2 - 1
    model = LearnedStereo(width=8, max_disparity=16, refine_radius=r).eval()
    model.fine_features = nn.Identity()
    model.fine_offsets = _Correlations(2 * r + 1)
    with torch.set_grad_enabled(grad):
        layout = torch.contiguous_format if grad else torch.channels_last
        logits, offsets = model.refine(left, right, torch.full((1, h, w), base), features=(
            left.contiguous(memory_format=layout), right.contiguous(memory_format=layout)))
    assert offsets.tolist() == list(range(-r, r + 1))
    # Reference: linear between the columns; positions off the image take the edge column.
    L, R = left[0].numpy().astype(np.float64), right[0].numpy().astype(np.float64)
    want = np.empty((2 * r + 1, h, w))
    for i, k in enumerate(range(-r, r + 1)):
        for x in range(w):
            pos = float(np.clip(x - base - k, 0, w - 1))
            lo = int(np.floor(pos))
            hi, f = min(lo + 1, w - 1), pos - lo
            want[i, :, x] = (L[:, :, x] * ((1 - f) * R[:, :, lo] + f * R[:, :, hi])).mean(0)
    torch.testing.assert_close(logits[0].double(), torch.from_numpy(want), atol=1e-5, rtol=1e-5)


def test_correction_finds_a_shifted_copy():
    # right(x) = left(x + 3): seen from a base of 2, the best offset is +1
    # (16 channels, so a chance match never beats the true one).
    torch.manual_seed(1)
    model = LearnedStereo(width=8, max_disparity=16, refine_radius=2).eval()
    model.fine_features = nn.Identity()
    model.fine_offsets = _Correlations(5)
    left = torch.rand(1, 16, 6, 40) * 2 - 1
    right = torch.roll(left, -3, dims=-1)
    logits, offsets = model.refine(left, right, torch.full((1, 6, 40), 2.0))
    assert (offsets[logits[0, :, :, 8:].argmax(0)] == 1).all()


@pytest.mark.parametrize("options", [
    dict(refine_radius=0),
    dict(refine_radius=0, hourglass=2, guide_context=True),
    dict(refine_radius=2),
    dict(refine_radius=2, hourglass=2),
    dict(refine_radius=2, fine_context=True),
    dict(refine_radius=2, fine_unet=True, fine_context=True),
    dict(refine_radius=2, census_cost=True, fine_census=True, census_full=True),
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


def test_upsample_puts_sample_j_at_factor_times_j():
    x = torch.tensor([[0.0, 4.0, 8.0]])
    torch.testing.assert_close(upsample(x, (10,), 4),
                               torch.tensor([[0.0, 1, 2, 3, 4, 5, 6, 7, 8, 8]]))


@pytest.mark.parametrize("shape, size, factor", [
    ((2, 3, 5), (4, 12, 20), 4),            # all three axes, sizes that fill the factor
    ((2, 3, 5), (3, 9, 17), 4),             # cropped at the end
    ((1, 4, 6), (8, 11), 2),                # rows and columns of a 3-D tensor
    ((2, 1, 3, 4), (2, 12, 16), 4),         # 3 axes of a 4-D tensor
])
def test_upsample_against_interpolation_along_each_axis(shape, size, factor):
    # Reference: np.interp of each axis at positions i / factor (held past the last sample).
    rng = np.random.default_rng(4)
    x = rng.standard_normal(shape)
    want = x
    for i, n in enumerate(size):
        axis = len(shape) - len(size) + i
        pos = np.arange(n) / factor
        want = np.apply_along_axis(lambda v: np.interp(pos, np.arange(len(v)), v), axis, want)
    for grad in (True, False):
        with torch.set_grad_enabled(grad):
            got = upsample(torch.from_numpy(x), size, factor)
        np.testing.assert_allclose(got.numpy(), want, rtol=1e-12, atol=1e-12)
    with pytest.raises(ValueError, match="more than"):
        upsample(torch.from_numpy(x), tuple(factor * n + 1 for n in shape[-len(size):]), factor)


@pytest.mark.parametrize("window", [0, 1, 3])
def test_peak_expectation_against_the_masked_sum(window):
    # Peaks inside and at both ends of the levels; the distributions unnormalised.
    rng = np.random.default_rng(5)
    p = rng.random((2, 9, 3, 4)) ** 3
    p[0, :, 0, 0] = np.linspace(1, 0.1, 9)      # peak at level 0
    p[0, :, 0, 1] = np.linspace(0.1, 1, 9)      # peak at the last level
    want = np.empty((2, 3, 4))
    for n, y, x in np.ndindex(2, 3, 4):
        v = p[n, :, y, x]
        near = np.abs(np.arange(9) - np.argmax(v)) <= window
        want[n, y, x] = (v * near * np.arange(9)).sum() / (v * near).sum()
    got = peak_expectation(torch.from_numpy(p * 3.0), window)
    np.testing.assert_allclose(got.numpy(), want, rtol=1e-12)


@pytest.mark.parametrize("options", [
    dict(refine_radius=0),
    dict(refine_radius=2, hourglass=2, guide_context=True, feature_dilation=2),
    dict(refine_radius=2, fine_unet=True, fine_context=True, hourglass=2),
    dict(refine_radius=2, census_cost=True, hourglass=2, fine_census=True, fine_unet=True,
         census_full=True),
])
def test_inference_form_equals_the_layers_as_trained(options):
    # Without gradients the network folds batch norm into the convolutions,
    # runs the 2-D layers channels-last, calls oneDNN for the 3-D ones and
    # skips the outputs for training; with gradients it runs its modules as
    # they train. Trained-like statistics so that the folding has work to do.
    # The expectation over all levels: a window around the peak can move
    # where two levels tie within rounding (peak_expectation has its own test).
    window = None
    torch.manual_seed(7)
    model = LearnedStereo(width=8, max_disparity=24, **options)
    with torch.no_grad():
        for m in model.modules():
            if isinstance(m, nn.modules.batchnorm._BatchNorm):
                m.running_mean.uniform_(-0.2, 0.2)
                m.running_var.uniform_(0.5, 2.0)
                m.weight.uniform_(0.5, 1.5)
                m.bias.uniform_(-0.1, 0.1)
        for name, p in model.named_parameters():
            if name.startswith("census_"):    # zero when built
                p.normal_(0, 0.3)
        if options.get("fine_census"):        # those of the census part large enough to matter
            model.fine_offsets[0][0].weight[:, -5:].normal_(0, 1.0)
    model.eval()
    left, right = torch.rand(1, 3, 27, 45), torch.rand(1, 3, 27, 45)
    with torch.enable_grad():
        want = model(left, right, 20, peak_window=window)
    with torch.no_grad():
        got = model(left, right, 20, peak_window=window, training_outputs=False)
        full = model(left, right, 20, peak_window=window)
    assert set(got) == {"lga_disparity", "disparity"} | ({"offset_logits"} if
                                                          options["refine_radius"] else set())
    for key in ("lga_disparity", "disparity"):
        torch.testing.assert_close(got[key], want[key].detach(), atol=2e-4, rtol=1e-4)
    for key in want:
        torch.testing.assert_close(full[key], want[key].detach(), atol=2e-4, rtol=1e-4)


def test_correction_gradients_match_finite_differences():
    # float64, eval mode: the features with their 1/2-resolution level and the
    # volume's context and the correction, against central differences.
    torch.manual_seed(6)
    model = LearnedStereo(width=8, max_disparity=16, refine_radius=1, fine_unet=True,
                          fine_context=True).double().eval()
    h, w = 4, 8
    left, right = torch.rand(1, 3, h, w, dtype=torch.float64), torch.rand(1, 3, h, w,
                                                                            dtype=torch.float64)
    low = torch.randn(2, 16, 1, 2, dtype=torch.float64)
    base = torch.full((1, h, w), 1.3, dtype=torch.float64)   # samples never on a pixel

    def corrections(left, right, low):
        full, _ = model.refine(left, right, base,
                               features=model.correction_features(left, right, low))
        return full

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


@pytest.mark.parametrize("options, message", [
    (dict(hourglass=1), "hourglass must be 0 or 2"),
    (dict(refine_passes=2), "refine_passes=2 is no longer supported"),
    (dict(hypotheses=3), "hypotheses=3 is no longer supported"),
    (dict(in_channels=1), "in_channels=1 is no longer supported"),
    (dict(depth=3), "unknown model option"),
])
def test_removed_and_unknown_options_are_refused(options, message):
    # A configuration naming a removed option at the value that meant the
    # model without it loads (the shipped one does); any other value does not.
    with pytest.raises(ValueError, match=message):
        ModelConfig.from_dict(dict(width=8, **options))
    assert ModelConfig.from_dict(dict(width=8, refine_passes=1, refine_prior=False,
                                      fine_layers=2, fine_width=0, mid_radius=0, hypotheses=1,
                                      in_channels=3)) == ModelConfig(width=8)


def _census_evidence_reference(left, right, levels, ds):
    """census_evidence from its definition, one pixel and disparity at a time."""
    c, h, w = left.shape
    r = 3                                           # 7x7 windows

    def strings(img):
        pad = np.pad(img, ((0, 0), (r, r), (r, r)), mode="edge")
        bits = np.zeros((c, h, w, 49), bool)
        for y, x in np.ndindex(h, w):
            win = pad[:, y:y + 2 * r + 1, x:x + 2 * r + 1].reshape(c, -1)
            bits[:, y, x] = win < img[:, y, x][:, None]
        return np.delete(bits, 24, axis=-1)         # the centre is no neighbour

    bl, br = strings(left), strings(right)
    nbits = c * 48
    half = ds // 2
    out = np.zeros((2, levels, h // ds, w // ds))
    for k, i, j in np.ndindex(levels, h // ds, w // ds):
        y, x = ds * i, ds * j
        vals = []
        for d in range(ds * k - half, ds * k + half + 1):
            if not 0 <= x - d < w:
                vals.append(-1.0)
                continue
            hams = [(bl[:, yy, xx] != br[:, yy, xx - d]).sum() / nbits
                    for yy in range(max(0, y - half), min(h, y + half + 1))
                    for xx in range(max(0, x - half), min(w, x + half + 1))
                    if 0 <= xx - d < w]
            vals.append(1 - 2 * np.mean(hams))
        out[:, k, i, j] = max(vals), np.mean(vals)
    return out


@pytest.mark.parametrize("ds, levels", [(4, 3), (2, 5)])
def test_census_evidence_against_its_definition(ds, levels):
    # A textured pair whose right view is the left one moved by 5 px: the
    # level standing for 5 px holds identical strings away from the border.
    rng = np.random.default_rng(3)
    left = rng.random((3, 12, 32)).astype(np.float32)
    right = np.roll(left, -5, axis=2)
    got = census_evidence(torch.from_numpy(left)[None], torch.from_numpy(right)[None],
                          levels, ds)
    want = _census_evidence_reference(left, right, levels, ds)
    assert got.shape == (1, 2, levels, 12 // ds, 32 // ds)
    np.testing.assert_allclose(got[0].numpy(), want, atol=1e-5)
    # Columns 12 .. 24, whose census windows and box see no image edge.
    inside = slice(12 // ds, 24 // ds + 1)
    assert (got[0, 0, round(5 / ds), 1:-1, inside] == 1).all()
    assert (got[0, 0, 0, 1:-1, inside] < 0.5).all()


def test_census_volumes_and_offsets_read_the_census_volume():
    # Against the whole-tensor census volume of the cost module (3x3 box):
    # census_volumes is it, census_offsets at whole bases read its levels and
    # at fractional ones interpolate them.
    from lumora_ops.stereo.cost import census_volume
    torch.manual_seed(4)
    left, right = torch.rand(2, 3, 10, 30), torch.rand(2, 3, 10, 30)
    base = torch.tensor([3.0, 7.25, 0.5, 12.0]).repeat_interleave(75).view(1, 10, 30)
    base = torch.cat([base, base.flip(-1)])
    offsets = torch.arange(-2, 3, dtype=torch.float32)
    got = census_offsets(left, right, base, offsets)
    assert got.shape == (2, 5, 10, 30)
    full = census_volumes(left, right, 9)
    for n in range(2):
        torch.testing.assert_close(full[n], 1 + 2 * census_volume(left[n], right[n], 0, 9,
                                                                  (7, 7), 3), atol=1e-5, rtol=0)
        vol = 1 + 2 * census_volume(left[n], right[n], -3, 20, (7, 7), 3)   # d = -3 .. 16
        for j, k in enumerate(offsets.tolist()):
            d = base[n] + k
            lo, frac = d.floor(), d - d.floor()
            at = (lo - (-3)).long()
            want = torch.lerp(vol.gather(0, at[None])[0], vol.gather(0, at[None] + 1)[0], frac)
            torch.testing.assert_close(got[n, j], want, atol=1e-5, rtol=0)
