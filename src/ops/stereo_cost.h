// Matching-cost volumes of a rectified pair for the stereo tool: census
// (packed bit strings, Hamming distance by popcount) and the windowed absolute
// difference, written once into (D, H, W) float32 volumes of the left view
// and, when asked, of the right view, the layout the aggregation reads.
//
// Entry (i, y, x) of the left volume compares left (y, x) with right
// (y, x - d), d = min_disparity + i; the right volume's entry (i, y, x) is the
// left one's (i, y, x + d). Entries whose partner falls off the image are -1.
// The values are those of lumora_ops/stereo/cost.py to the bit: the same
// float operations in the same order.
#pragma once

#include <ATen/ATen.h>

#include <optional>

namespace lumora_ops {

// Census strings of (C, H, W) float32 images over a census_height x
// census_width window (odd sides, at most 63 bits), Hamming distances summed
// over the channels and divided by the bit count, then averaged over the
// on-image entries of a window x window square (window odd; 1: none). The
// volumes (num_disparities, H, W) go to whichever of out_left and out_right
// are given (at least one); `winner` (H, W), when given with out_left,
// receives the left volume's winner-take-all disparity (min_disparity + the
// lowest level of the largest value, no sub-pixel step).
// `strings`, when given, are census_strings_of(left, right, census_height,
// census_width), so that two calls on one pair (a view each) make them once.
void census_cost(const at::Tensor& left, const at::Tensor& right, int64_t min_disparity,
                 int64_t num_disparities, int64_t census_height, int64_t census_width,
                 int64_t window, const std::optional<at::Tensor>& out_left,
                 const std::optional<at::Tensor>& out_right,
                 const std::optional<at::Tensor>& winner,
                 const std::optional<at::Tensor>& strings);

// The census strings of both images, int64 (2, C, H, W): left's, then right's.
at::Tensor census_strings_of(const at::Tensor& left, const at::Tensor& right,
                             int64_t census_height, int64_t census_width);

// Absolute difference averaged over the channels and the on-image entries of
// a window x window square; outputs as census_cost.
void ad_cost(const at::Tensor& left, const at::Tensor& right, int64_t min_disparity,
             int64_t num_disparities, int64_t window, const std::optional<at::Tensor>& out_left,
             const std::optional<at::Tensor>& out_right, const std::optional<at::Tensor>& winner);

}  // namespace lumora_ops
