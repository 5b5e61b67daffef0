// The stereo tool's aggregation for inference, over a (D, H, W) float32 cost
// volume: the LGA window sum reduced straight to its winner-take-all map (no
// output volume), and SGA with the own-cost and same-level terms only,
// written over its input. The values are those of the package's sga and lga
// operators followed by best_disparity, to the bit.
#pragma once

#include <ATen/ATen.h>

#include <tuple>

namespace lumora_ops {

// LGA (the operator's 2-D form over the D levels as channels; radius 0..2;
// filters (1, 3 (2r+1)^2, H, W)) followed by best_disparity(min_disparity,
// subpixel, right_view): {index int64 (H, W), disparity float32 (H, W),
// the input volume's own winner-take-all disparity without the sub-pixel
// step when input_winner is set, else an empty tensor}.
std::tuple<at::Tensor, at::Tensor, at::Tensor> lga_best(const at::Tensor& volume,
                                                        const at::Tensor& filters,
                                                        int64_t radius, int64_t min_disparity,
                                                        bool subpixel, bool right_view,
                                                        bool input_winner);

// lga_best with the hand-set filters of `image` (hand_lga_filters(image,
// smooth, radius, lga_sigma, lga_side), the same values) made a row at a
// time as the sums use them, instead of read as 3 (2r+1)^2 planes.
std::tuple<at::Tensor, at::Tensor, at::Tensor> lga_best_hand(
    const at::Tensor& volume, const at::Tensor& image, int64_t smooth, double lga_sigma,
    double lga_side, int64_t radius, int64_t min_disparity, bool subpixel, bool right_view,
    bool input_winner);

// SGA over `volume` (D, H, W), written over it, from guidance tensors
// (1, 1, K >= 2, H, W) of which only planes 0 (own cost) and 1 (same level)
// are read: the operator's output when the other planes are zero and the
// costs finite. With own_from_same, plane 0 is taken as 1 - plane 1 and not
// read (as the hand-set weights without those terms are).
void sga_same_level_(const at::Tensor& volume, const at::Tensor& down, const at::Tensor& up,
                     const at::Tensor& right, const at::Tensor& left, bool own_from_same);

}  // namespace lumora_ops
