// The SGA forward recurrence: the one body every forward of the operator runs,
// on the host and on the device, one scan line at a time or many at once.
//
// One pixel of a scan line at depth d takes its input x(d), the predecessor's
// new values p(d - 1), p(d), p(d + 1), the predecessor's best value e (its
// running maximum over the depths) and five weights w0..w4:
//
//     t(d) = w0 x(d) + w1 p(d) + w2 p(d - 1) + w3 p(d + 1) + w4 e,
//
// summed from zero in that order. At depth 0 the w2 operand is x(0), at the
// last depth the w3 operand is x(last); the first pixel of a scan line has no
// predecessor, and there all five weights multiply x(d).
//
// The lane type L is float or double (one scan line: the CUDA kernels and the
// host's scalar routines) or a host vector of 8 floats (8 neighbouring scan
// lines, one per lane: the CPU forwards and the package's backward). A pixel
// is G lane units side by side (G vectors of lanes, or 1), so that the
// vector forms interleave independent chains. Vector comparisons give lane
// masks and `mask ? a : b` selects lane by lane (GCC's vector extensions), so
// each lane performs the scalar body's operations in its order and gets its
// bits. Arith::madd(a, b, acc) rounds as the build requires (RoundEach on the
// host, Fused on the device).
#pragma once

#include "lumora_hd.h"

namespace lumora {

// One new value: w0 x + w1 a + w2 b + w3 c + w4 e, summed from zero in this
// order.
template <class Arith, class L>
LUMORA_HD L sga_value(const L w[5], const L& x, const L& a, const L& b, const L& c,
                      const L& e) {
    L t = Arith::madd(w[0], x, L{});
    t = Arith::madd(w[1], a, t);
    t = Arith::madd(w[2], b, t);
    t = Arith::madd(w[3], c, t);
    return Arith::madd(w[4], e, t);
}

// Folds the new value t at depth d into a pixel's running maximum `best` (and
// its depth `at`, when kDepth): a later depth wins only where strictly greater.
template <bool kDepth, class L>
LUMORA_HD void sga_keep_best(int d, const L& t, L& best, L& at) {
    if (d == 0) {
        best = t;
        if (kDepth) at = L{} + 0.0f;
    } else {
        const auto moves = t > best;
        best = moves ? t : best;
        if (kDepth) at = moves ? L{} + float(d) : at;
    }
}

// What a pixel of the recurrence reads and where its values go. A Pixel
// class supplies, for lane unit v (0 <= v < G):
//     L x(int d, int v)              input at depth d
//     L pred(int d, int v)           the predecessor's new value at depth d
//                                    (never called at a scan line's first pixel)
//     L w(int k, int v)              weight k
//     void put(int d, int v, L t)    the new value at depth d; the pixel's x(d)
//                                    has been read before, so put may write
//                                    over it (the in-place forms)
// and two constants:
//     kSlide: the predecessor's values are read once each and carried in
//             registers as the window d - 1, d, d + 1 slides (where a load
//             costs more than registers: the device); otherwise three loads
//             per depth (the host's vector forms, whose registers hold the
//             weights of G units).
//     kDepth: the best depth is tracked too.
//
// `best` holds the predecessor's best values on entry (ignored at the first
// pixel) and this pixel's on return: the value at the smallest depth that no
// later depth strictly exceeds, so NaN never wins. With Pixel::kDepth,
// `best_depth` receives that depth (as L). The first and last depths are
// split off, so the loop over the others has no selects.
template <class Arith, class L, int G, class Pixel>
LUMORA_HD void sga_recurrence_pixel(const Pixel& p, int depth, bool first, L* best,
                                    L* best_depth) {
    if (depth < 1) return;
    L w[G][5];
    for (int v = 0; v < G; ++v)
        for (int k = 0; k < 5; ++k) w[v][k] = p.w(k, v);
    L nb[G], at[G];
    // x(0) is read once, above the two cases (a compiler may hoist a load
    // that both make and still make it again in one of them).
    L x0[G];
    for (int v = 0; v < G; ++v) x0[v] = p.x(0, v);
    if (first) {
        for (int v = 0; v < G; ++v) {
            const L x = x0[v];
            const L t = sga_value<Arith>(w[v], x, x, x, x, x);
            p.put(0, v, t);
            sga_keep_best<Pixel::kDepth>(0, t, nb[v], at[v]);
        }
        for (int d = 1; d < depth; ++d)
            for (int v = 0; v < G; ++v) {
                const L x = p.x(d, v);
                const L t = sga_value<Arith>(w[v], x, x, x, x, x);
                p.put(d, v, t);
                sga_keep_best<Pixel::kDepth>(d, t, nb[v], at[v]);
            }
    } else {
        // lo, mid: the predecessor at d - 1 and d (kSlide only).
        L lo[G], mid[G];
        for (int v = 0; v < G; ++v) {
            const L x = x0[v];
            const L pd = p.pred(0, v);
            const L above = depth > 1 ? p.pred(1, v) : x;
            const L t = sga_value<Arith>(w[v], x, pd, x, above, best[v]);
            p.put(0, v, t);
            sga_keep_best<Pixel::kDepth>(0, t, nb[v], at[v]);
            if (Pixel::kSlide) {
                lo[v] = pd;
                mid[v] = above;
            }
        }
        int d = 1;
        for (; d + 1 < depth; ++d)
            for (int v = 0; v < G; ++v) {
                const L pd = Pixel::kSlide ? mid[v] : p.pred(d, v);
                const L below = Pixel::kSlide ? lo[v] : p.pred(d - 1, v);
                const L above = p.pred(d + 1, v);
                const L t = sga_value<Arith>(w[v], p.x(d, v), pd, below, above, best[v]);
                p.put(d, v, t);
                sga_keep_best<Pixel::kDepth>(d, t, nb[v], at[v]);
                if (Pixel::kSlide) {
                    lo[v] = pd;
                    mid[v] = above;
                }
            }
        if (d < depth)
            for (int v = 0; v < G; ++v) {
                const L x = p.x(d, v);
                const L pd = Pixel::kSlide ? mid[v] : p.pred(d, v);
                const L below = Pixel::kSlide ? lo[v] : p.pred(d - 1, v);
                const L t = sga_value<Arith>(w[v], x, pd, below, x, best[v]);
                p.put(d, v, t);
                sga_keep_best<Pixel::kDepth>(d, t, nb[v], at[v]);
            }
    }
    for (int v = 0; v < G; ++v) {
        best[v] = nb[v];
        if (Pixel::kDepth) best_depth[v] = at[v];
    }
}

// Loads of a lane unit of type L from floats: the scalar here, host vectors
// in common/sga_lanes.h. kWidth: the floats of one unit.
template <class L>
struct SgaLane {
    static constexpr int kWidth = 1;
    static LUMORA_HD L load(const float* p) { return *p; }
};

// A pixel whose depths (and weights) lie a fixed distance apart in each
// buffer, for sga_recurrence_pixel: x from `xs`, the predecessor's new values
// from `preds` (not read at the first pixel), weights from `ws`, each new
// value to out(d, v, t), which may write over x. Unit v lies v * kWidth
// floats on. kSlideLoads, kTrackDepth: the Pixel constants kSlide, kDepth.
template <class L, class Index, bool kSlideLoads, bool kTrackDepth, class Out>
struct SgaStridedPixel {
    static constexpr bool kSlide = kSlideLoads, kDepth = kTrackDepth;
    const float* xs;
    Index x_step;
    const float* preds;
    Index pred_step;
    const float* ws;
    Index w_step;
    Out out;
    LUMORA_HD L x(int d, int v) const { return SgaLane<L>::load(xs + d * x_step + v * kWidth); }
    LUMORA_HD L pred(int d, int v) const {
        return SgaLane<L>::load(preds + d * pred_step + v * kWidth);
    }
    LUMORA_HD L w(int k, int v) const { return SgaLane<L>::load(ws + k * w_step + v * kWidth); }
    LUMORA_HD void put(int d, int v, const L& t) const { out(d, v, t); }

  private:
    static constexpr int kWidth = SgaLane<L>::kWidth;
};

}  // namespace lumora
