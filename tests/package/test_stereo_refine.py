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
