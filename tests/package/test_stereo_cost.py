"""Cost volumes against plain references: a hand-computed census, the
Hamming distance of the census strings counted bit by bit, the absolute
difference per disparity, and no match across the image edge."""
import numpy as np
import pytest
import torch

from lumora_ops.stereo import StereoError
from lumora_ops.stereo import cost, refine

OFF = cost.OFF_IMAGE


def test_census_transform_by_hand():
    img = torch.tensor([[[5.0, 1, 7], [2, 4, 9], [4, 3, 4]]])
    bits = cost.census_transform(img, (3, 3))[0]
    # Centre 4: neighbours 5 1 7 / 2 . 9 / 4 3 4 -> darker: 1 (bit 1), 2 (bit 3), 3 (bit 6);
    # the equal 4s are not darker.
    assert bits[1, 1] == 2 + 8 + 64
    # Corner 5 with the edge repeated: 5 5 1 / 5 . 1 / 2 2 4 -> bits 2, 4, 5, 6, 7.
    assert bits[0, 0] == 4 + 16 + 32 + 64 + 128
    assert bits[0, 1] == 0          # 1 is darker than nothing


def _census_reference(left, right, lo, levels, window):
    lb = cost.census_transform(left, window).numpy()
    rb = cost.census_transform(right, window).numpy()
    c, h, w = left.shape
    nbits = c * (window[0] * window[1] - 1)
    ref = np.full((levels, h, w), OFF)
    for i in range(levels):
        d = lo + i
        for y in range(h):
            for x in range(w):
                if 0 <= x - d < w:
                    ham = sum(bin(int(lb[ch, y, x]) ^ int(rb[ch, y, x - d])).count("1")
                              for ch in range(c))
                    ref[i, y, x] = -ham / nbits
    return ref


@pytest.mark.parametrize("channels, h, w, lo, levels, window", [
    (1, 5, 9, 0, 4, (3, 3)),
    (3, 6, 11, -2, 5, (3, 5)),     # colour, negative disparities
    (2, 3, 140, 3, 70, (7, 7)),    # more levels than one matrix tile
    (1, 4, 12, 0, 12, (5, 5)),     # the whole width
])
def test_census_volume_is_the_bitwise_hamming_distance(channels, h, w, lo, levels, window):
    g = torch.Generator().manual_seed(channels * 100 + w)
    # Quantised values so that ties between neighbours occur.
    left = torch.randint(0, 6, (channels, h, w), generator=g).float() / 5
    right = torch.randint(0, 6, (channels, h, w), generator=g).float() / 5
    got = cost.census_volume(left, right, lo, levels, window).numpy()
    np.testing.assert_allclose(got, _census_reference(left, right, lo, levels, window), atol=1e-6)


@pytest.mark.parametrize("channels, lo, levels, window", [(1, 0, 6, 3), (3, -2, 5, 3), (3, 1, 4, 1)])
def test_ad_volume_against_a_per_disparity_reference(channels, lo, levels, window):
    g = torch.Generator().manual_seed(7)
    left, right = torch.rand(channels, 7, 13, generator=g), torch.rand(channels, 7, 13, generator=g)
    got = cost.ad_volume(left, right, lo, levels, window).numpy()
    L, R = left.numpy().astype(np.float64), right.numpy().astype(np.float64)
    c, h, w = L.shape
    r = window // 2
    for i in range(levels):
        d = lo + i
        for y in range(h):
            for x in range(w):
                if not 0 <= x - d < w:
                    assert got[i, y, x] == OFF
                    continue
                diffs = [np.abs(L[:, yy, xx] - R[:, yy, xx - d]).mean()
                         for yy in range(max(0, y - r), min(h, y + r + 1))
                         for xx in range(max(0, x - r), min(w, x + r + 1)) if 0 <= xx - d < w]
                assert got[i, y, x] == pytest.approx(-np.mean(diffs), abs=1e-6)


@pytest.mark.parametrize("name", cost.COSTS)
@pytest.mark.parametrize("lo", [3, -4])
def test_no_column_matches_across_the_edge(name, lo):
    """A shifted range leaves the columns without a partner off the image
    (never wrapped around to the other edge)."""
    g = torch.Generator().manual_seed(1)
    left = torch.rand(1, 6, 20, generator=g)
    right = torch.roll(left, lo, dims=2)     # wrap-around would match perfectly
    vol = cost.cost_volume(left, right, lo, 5, name)
    for i in range(5):
        d = lo + i
        off = [x for x in range(20) if not 0 <= x - d < 20]
        assert (vol[i][:, off] == OFF).all()
        assert (vol[i][:, [x for x in range(20) if x not in off]] > OFF).all()
    assert cost.full_range_columns(20, lo, 5).tolist() == \
        [x - lo - 4 >= 0 and x - lo < 20 for x in range(20)]


@pytest.mark.parametrize("name, lo", [("census", 0), ("ad", -2)])
def test_right_view_volume_equals_matching_the_mirrored_pair(name, lo):
    g = torch.Generator().manual_seed(4)
    left, right = torch.rand(3, 9, 30, generator=g), torch.rand(3, 9, 30, generator=g)
    vol = cost.cost_volume(left, right, lo, 8, name)
    mirrored = cost.cost_volume(right.flip(-1), left.flip(-1), lo, 8, name).flip(-1)
    torch.testing.assert_close(cost.right_view_volume(vol, lo), mirrored, atol=1e-6, rtol=0)


def test_bad_cost_options():
    x = torch.rand(1, 4, 8)
    for call, text in [(lambda: cost.cost_volume(x, x, 0, 0), "at least one level"),
                       (lambda: cost.cost_volume(x, x, 0, 2, "ad", window=2), "odd"),
                       (lambda: cost.cost_volume(x, x, 0, 2, "ssd"), "unknown cost"),
                       (lambda: cost.census_transform(x, (9, 9)), "at most 63"),
                       (lambda: cost.cost_volume(x, torch.rand(1, 4, 9), 0, 2), "differ in size")]:
        with pytest.raises(StereoError, match=text):
            call()


# (channels, height, width, min_disparity, levels, window, census window)
NATIVE_CASES = [
    (1, 5, 9, 0, 4, 3, (3, 3)),
    (3, 6, 11, -2, 5, 3, (3, 5)),      # colour, negative disparities
    (2, 3, 141, 3, 70, 1, (7, 7)),     # no averaging window, odd width
    (1, 40, 37, 0, 12, 5, (5, 5)),     # more rows than one band, a wide window
    (3, 37, 41, -3, 9, 3, (7, 7)),
    (1, 7, 13, 20, 5, 3, (7, 7)),      # every partner off the image
    (3, 9, 17, -8, 30, 3, (9, 7)),     # the range wider than the image, 62 bits
    (1, 1, 1, 0, 2, 3, (3, 3)),        # a single pixel
    (2, 4, 20, 0, 6, 3, (1, 33)),      # 32 bits (the low word only), wider than the image
]


@pytest.mark.parametrize("name", cost.COSTS)
@pytest.mark.parametrize("channels, h, w, lo, levels, window, census", NATIVE_CASES)
def test_native_volumes_equal_the_whole_tensor_forms(name, channels, h, w, lo, levels, window,
                                                     census):
    """The native cost gives the bits of the Python forms for both views, into
    reused (dirty) buffers too, and for the right view alone."""
    g = torch.Generator().manual_seed(channels * 1000 + w + levels)
    # Quantised values for ties between census neighbours, raw ones for AD.
    left = torch.randint(0, 6, (channels, h, w), generator=g).float() / 5
    right = torch.randint(0, 6, (channels, h, w), generator=g).float() / 5
    if name == "ad":
        left, right = torch.rand(left.shape, generator=g), torch.rand(left.shape, generator=g)
    ref = cost.ad_volume(left, right, lo, levels, window) if name == "ad" else \
        cost.census_volume(left, right, lo, levels, census, window)
    ref_right = cost.right_view_volume(ref, lo)
    dirty_l, dirty_r = torch.full_like(ref, 7.0), torch.full_like(ref, float("nan"))
    got_l, got_r = cost.cost_volumes(left, right, lo, levels, name, window, census,
                                     right_view=True, out_left=dirty_l, out_right=dirty_r)
    assert got_l.data_ptr() == dirty_l.data_ptr() and got_r.data_ptr() == dirty_r.data_ptr()
    assert torch.equal(got_l, ref) and torch.equal(got_r, ref_right)
    none, only_r = cost.cost_volumes(left, right, lo, levels, name, window, census,
                                     left_view=False, right_view=True)
    assert none is None and torch.equal(only_r, ref_right)
    if name == "census":
        # The strings made once for both views' calls.
        strings = cost.census_strings(left, right, census)
        assert torch.equal(strings, torch.stack([cost.census_transform(left, census),
                                                 cost.census_transform(right, census)]))
        _, from_strings = cost.cost_volumes(left, right, lo, levels, name, window, census,
                                            left_view=False, right_view=True, strings=strings)
        assert torch.equal(from_strings, ref_right)
    # The winner folded in while the left volume is written: the plain
    # winner-take-all of the reference volume (ties to the lowest level).
    winner = torch.full((h, w), float("nan"))
    again, _ = cost.cost_volumes(left, right, lo, levels, name, window, census,
                                 out_winner=winner)
    assert torch.equal(again, ref)
    assert torch.equal(winner, (refine.winner_take_all(ref) + lo).to(torch.float32))


def test_native_volumes_on_a_real_sized_pair_and_threads():
    """A photograph-like pair over 64 levels: the same bits as the Python
    census at one thread and at several."""
    from lumora_ops.stereo import scenes
    scene = scenes.slanted(120, 203, 40, 0)
    ref = cost.census_volume(scene.left, scene.right, 0, 48, (7, 7), 3)
    before = torch.get_num_threads()
    try:
        for threads in (1, 4):
            torch.set_num_threads(threads)
            assert torch.equal(cost.cost_volume(scene.left, scene.right, 0, 48), ref)
    finally:
        torch.set_num_threads(before)


def test_native_volume_buffer_errors():
    x = torch.rand(1, 4, 8)
    with pytest.raises(StereoError, match="out_left must be a contiguous CPU float32"):
        cost.cost_volumes(x, x, 0, 3, out_left=torch.empty(3, 4, 9))
    with pytest.raises(StereoError, match="out_right must be"):
        cost.cost_volumes(x, x, 0, 3, right_view=True,
                          out_right=torch.empty(3, 8, 4).transpose(1, 2))
    with pytest.raises(RuntimeError, match="census_cost: give out_left, out_right or both"):
        torch.ops.lumora_ops._census_cost(x, x, 0, 3, 3, 3, 3)
    with pytest.raises(RuntimeError, match="ad_cost: out_left must have shape"):
        torch.ops.lumora_ops._ad_cost(x, x, 0, 3, 3, torch.empty(2, 4, 8))
