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
// same a, neighbour a, neighbour a, best a. With planes = 2 only the first two
// ((1, 1, 2, H, W)), all the SGA over the own cost and the same level reads.
std::vector<at::Tensor> hand_sga_weights(const at::Tensor& image, int64_t smooth, double sigma,
                                         double same, double neighbour, double best,
                                         int64_t planes);

// (1, 3 (2r+1)^2, H, W): exp(-mean_c |g_nb - g| / lga_sigma) over the window
// (edges repeated), times lga_side for the two neighbouring slices, each
// pixel's weights divided by their sum.
at::Tensor hand_lga_filters(const at::Tensor& image, int64_t smooth, int64_t radius,
                            double lga_sigma, double lga_side);

// The filters of hand_lga_filters a row at a time (the same values), for a
// routine that uses each row as it goes instead of reading them as planes.
class HandLgaRows {
   public:
    HandLgaRows(const at::Tensor& image, int64_t smooth, int64_t radius, double lga_sigma,
                double lga_side);
    int64_t height() const { return h_; }
    int64_t width() const { return w_; }
    int64_t planes() const { return 3 * (2 * radius_ + 1) * (2 * radius_ + 1); }
    // Floats of scratch that row() needs.
    int64_t scratch_size() const { return ((2 * radius_ + 1) * (2 * radius_ + 1) + 1) * w_; }
    // Row y of filter k into out[k * stride + x].
    void row(int64_t y, float* scratch, float* out, int64_t stride) const;

   private:
    at::Tensor padded_;  // the smoothed image, `radius` repeated pixels around
    int64_t c_ = 0, h_ = 0, w_ = 0, radius_ = 0;
    float inv_c_ = 0, sigma_ = 0, side_ = 0;
};

}  // namespace lumora_ops
