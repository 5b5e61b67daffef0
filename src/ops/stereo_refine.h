// From an aggregated (D, H, W) volume to the stereo tool's disparity map,
// over whole rows in parallel: winner-take-all with the sub-pixel parabola,
// the left-right check with the background fill, and the median filter. The
// values are those of lumora_ops/stereo/refine.py to the bit.
#pragma once

#include <ATen/ATen.h>

#include <tuple>

namespace lumora_ops {

// {index int64 (H, W), disparity float32 (H, W)}: the most similar level
// (lowest on a tie, NaN never wins) and min_disparity + index plus, with
// subpixel, the parabola's offset in [-0.5, 0.5] where the level is an inner
// peak whose neighbours lie on the image (x - d for the left view, x + d for
// the right one).
std::tuple<at::Tensor, at::Tensor> best_disparity(const at::Tensor& volume,
                                                  int64_t min_disparity, bool subpixel,
                                                  bool right_view);

// {disparity, rejected bool}: left pixel x with disparity d passes when the
// right map at round(x - d) lies on the image and agrees within tolerance;
// others become, with fill, the smaller of the nearest passing values on the
// row to either side (NaN when there is none), else NaN.
std::tuple<at::Tensor, at::Tensor> check_and_fill(const at::Tensor& left_disparity,
                                                  const at::Tensor& right_disparity,
                                                  double tolerance, bool fill);

// Median of each size x size square (edges repeated, NaN neighbours left out,
// the lower middle value for an even count); NaN pixels stay NaN.
at::Tensor median_filter(const at::Tensor& disparity, int64_t size);

}  // namespace lumora_ops
