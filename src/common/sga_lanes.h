// The SGA forward recurrence (common/sga_recurrence.h) on host vectors: one
// lane per scan line, G vectors of 8 lanes side by side. Host only.
#pragma once

#include <cstddef>

#include "common/host_simd.h"
#include "common/lumora_hd.h"
#include "common/sga_recurrence.h"

namespace lumora {

template <>
struct SgaLane<simd::Vec> {
    static constexpr int kWidth = simd::kVec;
    static LUMORA_INLINE simd::Vec load(const float* p) { return simd::load(p); }
};

// New values stored at `at`, depths `step` floats apart.
struct SgaLanesOut {
    float* at;
    ptrdiff_t step;
    LUMORA_INLINE void operator()(int d, int v, const simd::Vec& t) const {
        simd::store(at + d * step + v * simd::kVec, t);
    }
};

// A pixel of G*kVec scan lines over buffers whose depths (and weights) are a
// fixed number of floats apart and whose vectors of lanes are kVec floats
// apart: {x, x_step, pred (null at the first pixel), pred_step, w, w_step,
// out, out_step}, new values stored at out (which may be x). kTrackDepth: the
// pixel's best depth is tracked too (the backward's recompute, which needs it
// for MaxDepth).
template <bool kTrackDepth>
using SgaStridedLanes = SgaStridedPixel<simd::Vec, ptrdiff_t, false, kTrackDepth, SgaLanesOut>;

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
