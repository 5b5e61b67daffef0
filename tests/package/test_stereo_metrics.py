"""Scores against a known map: every rate and error worked out by hand."""
import math

import numpy as np
import pytest

from lumora_ops.stereo import StereoError
from lumora_ops.stereo.metrics import score

INF, NAN = np.inf, np.nan
# Truth and estimate, one pixel each: errors 0, 0.5, 1 (not bad: "more than"),
# 1.5, 3, 5 and 8; one missing estimate; two pixels without truth (inf, 0).
TRUTH = np.array([[10, 10, 10, 10, 10], [10, 10, 10, INF, 0]], np.float32)
EST = np.array([[10, 10.5, 9, 11.5, 13], [5, 18, NAN, 3, 3]], np.float32)


def test_exact_rates_on_a_known_map():
    s = score(EST, TRUTH)
    errors = np.array([0, 0.5, 1, 1.5, 3, 5, 8])
    assert s["pixels"] == 8
    assert s["density"] == 7 / 8
    assert s["bad1"] == 5 / 8            # 1.5, 3, 5, 8 and the missing one
    assert s["bad2"] == 4 / 8
    assert s["bad4"] == 3 / 8
    assert s["mae"] == pytest.approx(errors.mean(), abs=1e-12)
    assert s["rms"] == pytest.approx(math.sqrt((errors ** 2).mean()), abs=1e-12)


def test_valid_mask_and_empty_truth():
    valid = np.zeros_like(TRUTH, bool)
    valid[0, :2] = True
    s = score(EST, TRUTH, valid)
    assert (s["pixels"], s["bad1"], s["mae"], s["density"]) == (2, 0.0, 0.25, 1.0)
    empty = score(EST, np.zeros_like(TRUTH))
    assert empty["pixels"] == 0 and math.isnan(empty["bad1"])
    with pytest.raises(StereoError, match="shape"):
        score(EST[:, :4], TRUTH)
