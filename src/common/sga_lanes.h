// The SGA forward recurrence (common/sga_recurrence.h) on host vectors: one
// lane per scan line, G vectors of 8 lanes side by side. Host only.
#pragma once

#include <cstddef>

#include "common/host_simd.h"
#include "common/lumora_hd.h"
#include "common/sga_recurrence.h"

namespace lumora {

// A pixel of G*kVec scan lines over buffers whose depths (and weights) are a
// fixed number of floats apart and whose vectors of lanes are kVec floats
// apart: x from `x`, the predecessor's new values from `pred` (null at the
// first pixel), weights from `w`, new values to `out` (which may be `x`).
// kTrackDepth: the pixel's best depth is tracked too (the backward's
// recompute, which needs it for MaxDepth).
template <bool kTrackDepth>
struct SgaStridedLanes {
    static constexpr bool kSlide = false, kDepth = kTrackDepth;
    const float* xs;
    ptrdiff_t x_step;
    const float* preds;
    ptrdiff_t pred_step;
    const float* ws;
    ptrdiff_t w_step;
    float* out;
    ptrdiff_t out_step;
    LUMORA_INLINE simd::Vec x(int d, int v) const {
        return simd::load(xs + d * x_step + v * simd::kVec);
    }
    LUMORA_INLINE simd::Vec pred(int d, int v) const {
        return simd::load(preds + d * pred_step + v * simd::kVec);
    }
    LUMORA_INLINE simd::Vec w(int k, int v) const {
        return simd::load(ws + k * w_step + v * simd::kVec);
    }
    LUMORA_INLINE void put(int d, int v, const simd::Vec& t) const {
        simd::store(out + d * out_step + v * simd::kVec, t);
    }
};

// One pixel of G*kVec scan lines (see SgaStridedLanes). `best` holds the
// predecessor's G best vectors on entry and this pixel's on return; with
// kTrackDepth, `best_depth` receives the pixel's G best-depth vectors.
template <int G, bool kTrackDepth>
LUMORA_INLINE void sga_lanes_pixel(const SgaStridedLanes<kTrackDepth>& p, int depth,
                                   simd::Vec* best, simd::Vec* best_depth) {
    sga_recurrence_pixel<RoundEach, simd::Vec, G>(p, depth, p.preds == nullptr, best,
                                                  best_depth);
}

}  // namespace lumora
