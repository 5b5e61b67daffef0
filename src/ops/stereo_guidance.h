// The stereo tool's hand-set guidance (lumora_ops/stereo/guidance.py,
// HandGuidance) from a (C, H, W) float32 image, over whole rows in parallel:
// the edge-stopping SGA weights and LGA filters of the box-smoothed image.
// They agree with the Python forms to float rounding (the exponential and the
// order of the box sums differ), not to the bit.
#pragma once

#include <ATen/ATen.h>

#include <vector>

namespace lumora_ops {

// Four tensors (1, 1, 5, H, W), for down, up, right, left: with a the affinity
// exp(-mean_c |g - g_pred| / sigma) to the scan's predecessor (the image
// wrapped around at its edges), planes 1 - (same + 2 neighbour + best) a,
// same a, neighbour a, neighbour a, best a.
std::vector<at::Tensor> hand_sga_weights(const at::Tensor& image, int64_t smooth, double sigma,
                                         double same, double neighbour, double best);

// (1, 3 (2r+1)^2, H, W): exp(-mean_c |g_nb - g| / lga_sigma) over the window
// (edges repeated), times lga_side for the two neighbouring slices, each
// pixel's weights divided by their sum.
at::Tensor hand_lga_filters(const at::Tensor& image, int64_t smooth, int64_t radius,
                            double lga_sigma, double lga_side);

}  // namespace lumora_ops
