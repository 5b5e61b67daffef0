"""Refinement: the left-right check rejects exactly a constructed occlusion,
the background fill restores it, the sub-pixel step finds a parabola's
vertex, and the median filter against a plain per-pixel reference."""
import numpy as np
import pytest
import torch

from lumora_ops.stereo import refine

W = 40


def _occlusion_maps():
    """Background at disparity 2, a box over columns 20..29 at disparity 6.
    In the right image the box covers columns 14..23, so left background
    columns 16..19 have no match (occluded): a matcher fattens the box over
    them. Right columns 24..27 see background hidden in the left image:
    their values are garbage."""
    truth = torch.full((3, W), 2.0)
    truth[:, 20:30] = 6
    left = truth.clone()
    left[:, 16:20] = 6
    right = torch.full((3, W), 2.0)
    right[:, 14:24] = 6
    right[:, 24:28] = 9
    return truth, left, right


def test_left_right_check_rejects_exactly_the_occlusion():
    truth, left, right = _occlusion_maps()
    ok = refine.left_right_consistent(left, right, tolerance=1.0)
    rejected = [x for x in range(W) if not ok[0, x]]
    # The occluded columns, and the first two whose match falls off the right image.
    assert rejected == [0, 1, 16, 17, 18, 19]
    assert (ok == ok[0]).all()
    filled = refine.fill_from_background(left, ok)
    torch.testing.assert_close(filled, truth)


@pytest.mark.parametrize("shift, tolerance, passes", [(1.0, 1.0, True), (1.01, 1.0, False),
                                                      (0.4, 0.5, True), (0.6, 0.5, False)])
def test_left_right_tolerance(shift, tolerance, passes):
    left = torch.full((1, 10), 3.0)
    right = torch.full((1, 10), 3.0 + shift)
    ok = refine.left_right_consistent(left, right, tolerance)
    assert ok[0, 3:].tolist() == [passes] * 7
    assert not ok[0, :3].any()          # x - 3 < 0: off the right image
    nan = refine.left_right_consistent(torch.full((1, 10), float("nan")), right, 10.0)
    assert not nan.any()


def test_fill_takes_the_farther_neighbour_on_each_row():
    d = torch.tensor([[5.0, 0, 0, 2, 0, 0], [0, 0, 0, 0, 0, 0], [1, 0, 0, 0, 0, 7]])
    filled = refine.fill_from_background(d, d > 0)
    expect = torch.tensor([[5.0, 2, 2, 2, 2, 2], [np.nan] * 6, [1, 1, 1, 1, 1, 7]])
    torch.testing.assert_close(filled, expect, equal_nan=True)


def test_subpixel_finds_the_parabola_vertex():
    levels = torch.arange(8, dtype=torch.float32)
    peaks = torch.tensor([5.3, 2.75, 4.0, 0.2, 7.0])
    vol = -(levels[:, None] - peaks[None, :]) ** 2          # (D, W) with H folded in
    vol = vol[:, None, :].clone()
    vol[:, 0, 4] = torch.tensor([-9.0, -9, -9, -9, -9, -1, -0.5, -0.6])
    on_image = torch.ones(8, 1, 5, dtype=torch.bool)
    on_image[7:, :, 4] = False             # level 7 of column 4 is off the image
    index = refine.winner_take_all(vol)
    offset = refine.subpixel_offset(vol, index, on_image)
    got = (index + offset)[0]
    torch.testing.assert_close(got[:3], peaks[:3])
    assert got[3] == 0.0             # best level 0: no neighbour below
    assert got[4] == 6.0             # level 7 is off the image: no parabola
    flat = torch.zeros(8, 1, 3)
    assert (refine.subpixel_offset(flat, refine.winner_take_all(flat)) == 0).all()


def _median_reference(d: np.ndarray, size: int) -> np.ndarray:
    r = size // 2
    p = np.pad(d, r, mode="edge")
    out = np.empty_like(d)
    for y in range(d.shape[0]):
        for x in range(d.shape[1]):
            v = np.sort(p[y:y + size, x:x + size].ravel())
            v = v[~np.isnan(v)]
            out[y, x] = np.nan if np.isnan(d[y, x]) else v[(len(v) - 1) // 2]
    return out


@pytest.mark.parametrize("size", [1, 3, 5])
def test_median_filter(size):
    rng = np.random.default_rng(1)
    d = rng.integers(0, 9, (7, 9)).astype(np.float32)
    d[2, 3] = d[0, 0] = d[6, 4] = np.nan
    got = refine.median_filter(torch.from_numpy(d), size).numpy()
    np.testing.assert_array_equal(got, d if size == 1 else _median_reference(d, size))
    # A lone outlier on a plane goes; a straight depth edge stays where it is.
    plane = torch.full((6, 8), 3.0)
    plane[:, 4:] = 7.0
    spiked = plane.clone()
    spiked[2, 1] = 40.0
    assert torch.equal(refine.median_filter(spiked, 3), plane)


# --- the fused native forms against the whole-tensor ones above --------------

def _same(a, b):
    """Bitwise equal, NaN where the other is NaN."""
    return a.shape == b.shape and torch.equal(a.isnan(), b.isnan()) and \
        torch.equal(a.nan_to_num(0.0), b.nan_to_num(0.0))


def _volume(levels, h, w, seed, nan_rate=0.0):
    g = torch.Generator().manual_seed(seed)
    # Quantised values: ties for the winner and flat neighbours for the parabola.
    v = torch.randint(0, 9, (levels, h, w), generator=g).float() / 8
    v[torch.rand(v.shape, generator=g) < nan_rate] = float("nan")
    return v


def _reference_best(volume, lo, subpixel, right_view):
    index = refine.winner_take_all(volume)
    disp = (index + lo).to(torch.float32)
    if subpixel:
        d, _, w = volume.shape
        seen = refine.on_image_levels(w, lo, d, right_view)
        disp = disp + refine.subpixel_offset(volume, index, seen[:, None, :])
    return index, disp


@pytest.mark.parametrize("levels, h, w, lo, nan_rate", [
    (1, 3, 5, 0, 0.0),       # one level: index 0 everywhere
    (2, 4, 7, -1, 0.2),      # two levels: no parabola
    (5, 9, 13, 2, 0.3),      # NaN levels, some at level 0
    (16, 20, 31, -3, 0.0),   # ties
    (40, 6, 37, 10, 0.05),   # most partners off the image
])
@pytest.mark.parametrize("right_view", [False, True])
def test_best_disparity_equals_winner_take_all_and_subpixel(levels, h, w, lo, nan_rate,
                                                            right_view):
    v = _volume(levels, h, w, levels * 7 + w, nan_rate)
    v[:, 0, 0] = float("nan")            # a pixel without any value
    for subpixel in (False, True):
        index, disp = refine.best_disparity(v, lo, subpixel, right_view)
        ref_index, ref_disp = _reference_best(v, lo, subpixel, right_view)
        assert torch.equal(index, ref_index) and _same(disp, ref_disp)


@pytest.mark.parametrize("levels, h, w, nan_rate", [
    (1, 3, 20, 0.0),         # one level: no slice on either side
    (2, 1, 16, 0.1),         # one row, one run of 16 columns
    (5, 9, 13, 0.3),         # narrower than a run: pixel by pixel
    (9, 6, 37, 0.05),        # runs overlapping at the right edge
    (24, 20, 50, 0.0),       # ties
])
@pytest.mark.parametrize("radius", [0, 1, 2])
def test_fused_lga_and_winner_equal_the_window_sum_then_best(levels, h, w, nan_rate, radius):
    """The LGA sum reduced straight to its map gives the plain reference's
    window sum followed by winner-take-all and sub-pixel, bit for bit, and
    the input's own winner on the way."""
    from lumora_ops.testing.reference import lga_forward
    v = _volume(levels, h, w, levels * 13 + w + radius, nan_rate)
    g = torch.Generator().manual_seed(w + radius)
    filters = torch.rand(1, 3 * (2 * radius + 1) ** 2, h, w, generator=g)
    summed = torch.from_numpy(lga_forward(v[None].numpy(), filters.numpy(), radius))[0]
    for subpixel, right_view, lo in [(True, False, 0), (True, True, 3), (False, False, -2)]:
        index, disp, before = torch.ops.lumora_ops._lga_best(v, filters, radius, lo, subpixel,
                                                             right_view, True)
        ref_index, ref_disp = _reference_best(summed, lo, subpixel, right_view)
        assert torch.equal(index, ref_index) and _same(disp, ref_disp)
        assert _same(before, _reference_best(v, lo, False, False)[1])


@pytest.mark.parametrize("channels, h, w", [(1, 9, 13), (3, 6, 37), (3, 20, 50)])
@pytest.mark.parametrize("radius", [0, 1, 2])
def test_lga_with_the_hand_filters_made_per_row_equals_it_with_their_planes(channels, h, w,
                                                                           radius):
    """The hand-set filters made a row at a time inside the LGA sums give the
    bits of the same sums over the planes hand_lga_filters writes."""
    from lumora_ops.stereo.guidance import HandGuidance
    g = torch.Generator().manual_seed(channels * 100 + w + radius)
    image = torch.rand(channels, h, w, generator=g)
    v = _volume(7, h, w, w + radius, 0.0)
    hand = HandGuidance()
    filters = hand.lga_filters(image, radius)
    for subpixel, right_view, lo in [(True, False, 0), (True, True, 3), (False, False, -2)]:
        want = torch.ops.lumora_ops._lga_best(v, filters, radius, lo, subpixel, right_view, True)
        got = torch.ops.lumora_ops._lga_best_hand(v, image, hand.smooth, hand.lga_sigma,
                                                  hand.lga_side, radius, lo, subpixel,
                                                  right_view, True)
        assert torch.equal(got[0], want[0]) and _same(got[1], want[1]) and \
            _same(got[2], want[2])
    with pytest.raises(RuntimeError, match="the image is"):
        torch.ops.lumora_ops._lga_best_hand(v, image[:, :-1], 5, 0.08, 0.25, radius, 0,
                                            True, False, False)


def _reference_check_and_fill(disp, disp_r, tolerance, fill):
    ok = refine.left_right_consistent(disp, disp_r, tolerance)
    out = refine.fill_from_background(disp, ok) if fill else \
        torch.where(ok, disp, torch.full_like(disp, float("nan")))
    return out, ~ok


def _maps(case):
    g = torch.Generator().manual_seed(3)
    h, w = 6, 23
    disp = (torch.randint(0, 8, (h, w), generator=g) / 2).float()
    disp_r = (torch.randint(0, 8, (h, w), generator=g) / 2).float()
    if case == "nan":            # NaN on either side, a whole NaN row
        disp[torch.rand(h, w, generator=g) < 0.2] = float("nan")
        disp_r[torch.rand(h, w, generator=g) < 0.2] = float("nan")
        disp[2] = float("nan")
    elif case == "all rejected":
        disp_r = disp_r + 100
    elif case == "all pass":
        disp = torch.zeros(h, w)
        disp_r = torch.zeros(h, w)
    elif case == "ties":         # x - d exactly half-way: rounded half to even
        disp = torch.full((h, w), 0.5)
        disp_r = torch.full((h, w), 0.5)
        disp_r[:, ::2] = 3.0
    return disp, disp_r


@pytest.mark.parametrize("case", ["random", "nan", "all rejected", "all pass", "ties"])
@pytest.mark.parametrize("tolerance", [0.0, 1.0])
def test_check_and_fill_equals_the_check_then_the_fill(case, tolerance):
    disp, disp_r = _maps(case)
    for fill in (True, False):
        out, rejected = refine.check_and_fill(disp, disp_r, tolerance, fill)
        ref_out, ref_rejected = _reference_check_and_fill(disp, disp_r, tolerance, fill)
        assert torch.equal(rejected, ref_rejected) and _same(out, ref_out)


@pytest.mark.parametrize("h, w", [(1, 1), (1, 9), (7, 2), (12, 17)])
@pytest.mark.parametrize("size", [3, 5, 7])
def test_median_equals_the_unfolded_nanmedian(h, w, size):
    g = torch.Generator().manual_seed(h * 100 + w + size)
    disp = (torch.randint(0, 6, (h, w), generator=g) / 2).float()   # ties and even counts
    disp[torch.rand(h, w, generator=g) < 0.3] = float("nan")
    assert _same(refine.median(disp, size), refine.median_filter(disp, size))
    assert _same(refine.median(torch.full((h, w), float("nan")), size),
                 torch.full((h, w), float("nan")))


@pytest.mark.parametrize("scene_name, levels, options", [
    ("dots", 24, {}),
    ("slanted", 32, {}),
    # The operators' general paths: neighbour and best terms, a radius past the fused LGA's.
    ("slanted", 32, {"neighbour": 0.05, "best": 0.04, "same": 0.8}),
    ("dots", 24, {"lga_radius": 3}),
])
def test_the_pipeline_equals_its_whole_tensor_stages(scene_name, levels, options):
    """On the built-in pairs the tool's map is that of the Python cost, the
    operators and the Python refinement, bit for bit."""
    import lumora_ops
    from lumora_ops.stereo import cost, scenes
    from lumora_ops.stereo.guidance import HandGuidance
    from lumora_ops.stereo.pipeline import StereoOptions, match
    scene = scenes.SCENES[scene_name](96, 128, levels - 1, 0)
    weights = {k: v for k, v in options.items() if k != "lga_radius"}
    radius = options.get("lga_radius", 1)
    opts = StereoOptions(num_disparities=levels, lga_radius=radius,
                         guidance=HandGuidance(**weights))
    got = match(scene.left, scene.right, opts)

    def aggregate(volume, image):
        d, h, w = volume.shape
        volume = lumora_ops.sga(volume.view(1, 1, d, h, w),
                                *opts.guidance.sga_weights(image)).view(d, h, w)
        return lumora_ops.lga(volume.view(1, d, h, w),
                              opts.guidance.lga_filters(image, radius), radius).view(d, h, w)

    with torch.no_grad():
        vol = cost.census_volume(scene.left, scene.right, 0, levels, (7, 7), opts.window)
        vol_r = cost.right_view_volume(vol, 0)
        vol, vol_r = aggregate(vol, scene.left), aggregate(vol_r, scene.right)
    disp = _reference_best(vol, 0, True, False)[1]
    disp_r = _reference_best(vol_r, 0, True, True)[1]
    disp, rejected = _reference_check_and_fill(disp, disp_r, opts.lr_tolerance, True)
    assert torch.equal(got.rejected, rejected)
    assert _same(got.disparity, refine.median_filter(disp, opts.median))
    assert _same(got.stage("lga").disparity,
                 (refine.winner_take_all(vol)).to(torch.float32))


@pytest.mark.parametrize("levels, h, w", [
    (1, 1, 1),        # one pixel: every direction's first-pixel rule at once
    (2, 1, 40),       # one row
    (3, 23, 1),       # one column
    (4, 16, 16),      # one whole block of 16 x 16
    (3, 37, 53),      # bands and runs with partial remainders
    (2, 20, 300),     # more than one strip of columns
    (5, 18, 21),      # levels in pairs and one left over
    (2, 520, 1010),   # planes over 2 MiB: one level per task
])
@pytest.mark.parametrize("own_from_same", [False, True])
def test_same_level_sga_equals_the_operator_written_over_its_input(levels, h, w, own_from_same):
    """With the neighbouring-level and best-level weights zero, the SGA written
    over the cost volume gives the plain reference's output bit for bit (also
    with the own-cost weights taken as 1 - the same-level ones, not read)."""
    from lumora_ops.testing.reference import sga_forward
    g = torch.Generator().manual_seed(levels * 1000 + h * 10 + w)
    volume = -torch.rand(levels, h, w, generator=g)
    volume[volume > -0.1] = 0.0                     # exact zeros, as a perfect census match
    guidance = []
    for _ in range(4):
        weights = torch.zeros(1, 1, 5, h, w)
        weights[:, :, 1] = torch.rand(h, w, generator=g) * 0.95
        weights[:, :, 0] = 1 - weights[:, :, 1]
        guidance.append(weights)
    ref = sga_forward(volume[None, None].numpy(), [x.numpy() for x in guidance],
                      np.zeros((1, 1, levels, h, w), np.float32))[0][0, 0]
    got = volume.clone()
    if own_from_same:
        for weights in guidance:
            weights[:, :, 0] = float("nan")         # must not be read
    torch.ops.lumora_ops._sga_same_level_(got, *guidance, own_from_same)
    assert torch.equal(got, torch.from_numpy(ref))
