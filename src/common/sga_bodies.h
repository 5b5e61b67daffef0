// Per-work-item bodies of SGA: the forward scan of a direction, the data and
// weight gradients of the backward, and the element-wise maximum. The host
// routines instantiate them with RoundEach, the CUDA kernels with Fused, so the
// two builds run the same recurrence and differ only in rounding.
//
// Geometry of a scan line, common to all four directions: the element of its
// first pixel (in scan order) at depth 0 is `base + first_offset`, the next
// pixel lies `pixel_stride` elements further (+width down, -width up, +1 right,
// -1 left), depth slices are `step` = height*width apart, and weight k of a
// pixel lies k*step after its weight 0 at `fbase + offset`.
#pragma once

#include <cstring>

#include "lumora_hd.h"
#include "sga_recurrence.h"

namespace lumora {

// Keeps the forward result in the scan buffer only (the kernels and the
// exported in-place direction routines).
struct NoFold {
    template <class T>
    LUMORA_HD void apply(int, T) const {}
};

// The pixels of a scan line for sga_recurrence_pixel: x values from `src`,
// new values to `dst` (then folded), the predecessor read back from `dst`.
template <class T, class Fold>
struct SgaLinePixel {
    static constexpr bool kSlide = false, kDepth = false;
    const T* src;
    T* dst;
    const T* weights;
    int loc, prev, step;  // the pixel's and its predecessor's element at depth 0
    const Fold& fold;
    LUMORA_HD T x(int d, int) const { return src[loc + d * step]; }
    LUMORA_HD T pred(int d, int) const { return dst[prev + d * step]; }
    LUMORA_HD T w(int k, int) const { return weights[k * step]; }
    LUMORA_HD void put(int d, int, T t) const {
        dst[loc + d * step] = t;
        fold.apply(loc + d * step, t);
    }
};

// Forward recurrence of one scan line (sga_recurrence_pixel pixel by pixel).
// x values are read from `src`, new values are written to `dst` and the
// predecessor is read back from `dst`; `src == dst` is the in-place form of
// the kernels. After the new value at a location is stored,
// `fold.apply(location, value)` receives it.
template <class Arith, class Fold, class T>
LUMORA_HD void sga_forward_line(const T* src, T* dst, const T* filters, int base,
                                int fbase, int first_offset, int length, int pixel_stride,
                                int step, int depth, const Fold& fold) {
    T best = T(0);
    for (int i = 0; i < length; ++i) {
        const int offset = first_offset + i * pixel_stride;
        const SgaLinePixel<T, Fold> p{src, dst, filters + fbase + offset, base + offset,
                                      base + offset - pixel_stride, step, fold};
        sga_recurrence_pixel<Arith, T, 1>(p, depth, i == 0, &best, static_cast<T*>(nullptr));
    }
}

// The new values of sga_forward_pixel go to its caller's store(d, t).
template <class Store>
struct SgaScalarOut {
    const Store& store;
    LUMORA_HD void operator()(int d, int, float t) const { store(d, t); }
};

// One pixel of the forward recurrence over depth columns with their own
// strides: x is read from `own`, the predecessor's finished values from
// `pred` (not read at the first pixel, each read once), and each new value
// goes to `store(d, t)`. Returns the pixel's running maximum and puts its
// depth (MaxDepth's choice: the smallest depth that no later depth strictly
// exceeds) in `best_depth`.
template <class Arith, class Store>
LUMORA_HD float sga_forward_pixel(const float* own, int own_stride, const float* pred,
                                  int pred_stride, const float w[5], bool first,
                                  float prev_best, int depth, const Store& store,
                                  int* best_depth) {
    const SgaStridedPixel<float, int, true, true, SgaScalarOut<Store>> p{
        own, own_stride, pred, pred_stride, w, 1, {store}};
    float best = prev_best, at = 0.0f;
    sga_recurrence_pixel<Arith, float, 1>(p, depth, first, &best, &at);
    *best_depth = static_cast<int>(at);
    return best;
}

// The bits of `a` where `take_a`, else those of `b`, formed without a branch.
LUMORA_HD float sga_bit_select(bool take_a, float a, float b) {
    unsigned ua, ub;
    memcpy(&ua, &a, sizeof ua);
    memcpy(&ub, &b, sizeof ub);
    const unsigned m = 0u - static_cast<unsigned>(take_a);
    const unsigned r = (ua & m) | (ub & ~m);
    float out;
    memcpy(&out, &r, sizeof out);
    return out;
}

// The maximum rule of sga_max_element for a value in hand, with both elements
// always written (the loser's own values written back): the same results, and
// stores that every lane of a loop makes at every step, so that a warp's
// stores of one step form one request. The values are chosen bit by bit, so
// that a compiler does not turn the write-back of an unchanged value into a
// skipped store.
LUMORA_HD void sga_max_select(int index, float value, float* top_data, float* mask,
                              int mask_index) {
    const float old = top_data[index];
    const float code = mask[index];
    const bool wins = value > old;
    top_data[index] = sga_bit_select(wins, value, old);
    mask[index] = sga_bit_select(wins, static_cast<float>(mask_index), code);
}

// Element-wise maximum of a direction's result into the running output; the
// comparison is ordered, so a NaN never wins and a NaN in `top_data` stays.
template <class T>
LUMORA_HD void sga_max_element(int index, const T* top_temp, T* top_data, T* mask,
                               int mask_index) {
    if (top_temp[index] > top_data[index]) {
        top_data[index] = top_temp[index];
        mask[index] = static_cast<T>(mask_index);
    }
}

// Data gradient of one scan line: propagates `top_diff` (G) backwards along the
// scan line in place and adds the input gradient into `bottom_diff` (B).
// `base_idx` is the scan line's element of `idx` at pixel offset 0.
template <class Arith, class T>
LUMORA_HD void sga_data_backward_line(const T* filters, T* top_diff, const T* idx,
                                      T* bottom_diff, int base, int fbase, int base_idx,
                                      int first_offset, int length, int pixel_stride, int step,
                                      int depth) {
    if (length < 1) return;
    for (int i = length - 1; i >= 0; --i) {
        const int offset = first_offset + i * pixel_stride;
        const int p = base + offset;
        const T w0 = filters[fbase + offset];
        if (i + 1 < length) {
            const int r = p + pixel_stride;
            const int wr = fbase + offset + pixel_stride;
            const T w1 = filters[wr + step], w2 = filters[wr + 2 * step];
            const T w3 = filters[wr + 3 * step], w4 = filters[wr + 4 * step];
            for (int d = 0; d < depth; ++d) {
                T g = top_diff[p + d * step];
                g = Arith::madd(w1, top_diff[r + d * step], g);
                if (d + 1 < depth) g = Arith::madd(w2, top_diff[r + (d + 1) * step], g);
                if (d > 0) g = Arith::madd(w3, top_diff[r + (d - 1) * step], g);
                top_diff[p + d * step] = g;
                bottom_diff[p + d * step] = Arith::madd(w0, g, bottom_diff[p + d * step]);
            }
            // The successor's w4 term read this pixel at its best depth m only.
            T s = T(0);
            for (int d = 0; d < depth; ++d) s = Arith::madd(w4, top_diff[r + d * step], s);
            const int m = static_cast<int>(idx[base_idx + offset]);
            top_diff[p + m * step] = s + top_diff[p + m * step];
            bottom_diff[p + m * step] = Arith::madd(w0, s, bottom_diff[p + m * step]);
        } else {
            for (int d = 0; d < depth; ++d)
                bottom_diff[p + d * step] = Arith::madd(w0, top_diff[p + d * step],
                                                        bottom_diff[p + d * step]);
        }
    }
    // Depth-boundary terms: at depth 0 the w2 term and at the last depth the w3
    // term multiply the pixel's own input.
    const int last = (depth - 1) * step;
    for (int i = 0; i < length; ++i) {
        const int offset = first_offset + i * pixel_stride;
        const int p = base + offset;
        const T w2 = filters[fbase + offset + 2 * step];
        const T w3 = filters[fbase + offset + 3 * step];
        bottom_diff[p] = Arith::madd(w2, top_diff[p], bottom_diff[p]);
        bottom_diff[p + last] = Arith::madd(w3, top_diff[p + last], bottom_diff[p + last]);
    }
}

// The data gradient of sga_data_backward_line for one pixel p, over depth
// columns with their own strides: G of p at `gp` (on entry what `g_init(d)`
// gives, which may read `gp` itself), the finished G of its successor r at
// `gr` (read only when `has_successor`), B of p at `bp`; `w0`, `w2`, `w3` are
// p's weights, `wr` r's five, `m` p's best depth. The depth-boundary terms of
// p follow at once: they touch only p's own elements, after p's G is final,
// so every element sees the same operations in the same order as in the line
// body.
template <class Arith, class Init>
LUMORA_HD void sga_data_backward_pixel(float* gp, int gs, const Init& g_init, const float* gr,
                                       int grs, float* bp, int bs, float w0, float w2, float w3,
                                       const float wr[5], bool has_successor, int m, int depth) {
    if (has_successor) {
        // r's G is loaded once per depth (the window d - 1, d, d + 1 slides),
        // and its w4 share S is summed in the same pass, in the same order.
        float lo = 0.0f, mid = gr[0], s = 0.0f;
        for (int d = 0; d < depth; ++d) {
            const float hi = d + 1 < depth ? gr[(d + 1) * grs] : 0.0f;
            float g = g_init(d);
            g = Arith::madd(wr[1], mid, g);
            if (d + 1 < depth) g = Arith::madd(wr[2], hi, g);
            if (d > 0) g = Arith::madd(wr[3], lo, g);
            gp[d * gs] = g;
            bp[d * bs] = Arith::madd(w0, g, bp[d * bs]);
            s = Arith::madd(wr[4], mid, s);
            lo = mid;
            mid = hi;
        }
        gp[m * gs] = s + gp[m * gs];
        bp[m * bs] = Arith::madd(w0, s, bp[m * bs]);
    } else {
        for (int d = 0; d < depth; ++d) {
            const float g = g_init(d);
            gp[d * gs] = g;
            bp[d * bs] = Arith::madd(w0, g, bp[d * bs]);
        }
    }
    const int last = depth - 1;
    bp[0] = Arith::madd(w2, gp[0], bp[0]);
    bp[last * bs] = Arith::madd(w3, gp[last * gs], bp[last * bs]);
}

// Weight gradients of one pixel (work item `index` over num*channel*step
// pixels). `is_first` says whether the pixel starts its scan line and
// `pred_offset` is the element distance to its predecessor.
template <class Arith, class T>
LUMORA_HD void sga_weight_backward_pixel(int index, const T* bottom_data, const T* top_data,
                                         const T* temp_diff, const T* idx, int step,
                                         int depth, int wsize, bool is_first, int pred_offset,
                                         T* filters_diff) {
    const int pix = index % step;
    const int base = (index - pix) * depth + pix;
    const int fbase = (index - pix) * wsize + pix;
    const T* G = temp_diff + base;
    const T* X = bottom_data + base;
    T acc = filters_diff[fbase];
    for (int d = 0; d < depth; ++d) acc = Arith::madd(G[d * step], X[d * step], acc);
    filters_diff[fbase] = acc;
    if (is_first) return;

    const T* O = top_data + base + pred_offset;
    const int m = static_cast<int>(idx[index + pred_offset]);
    acc = filters_diff[fbase + step];
    for (int d = 0; d < depth; ++d) acc = Arith::madd(G[d * step], O[d * step], acc);
    filters_diff[fbase + step] = acc;

    acc = filters_diff[fbase + 2 * step];
    acc = Arith::madd(G[0], X[0], acc);
    for (int d = 1; d < depth; ++d) acc = Arith::madd(G[d * step], O[(d - 1) * step], acc);
    filters_diff[fbase + 2 * step] = acc;

    const int last = (depth - 1) * step;
    acc = filters_diff[fbase + 3 * step];
    acc = Arith::madd(G[last], X[last], acc);
    for (int d = 0; d + 1 < depth; ++d) acc = Arith::madd(G[d * step], O[(d + 1) * step], acc);
    filters_diff[fbase + 3 * step] = acc;

    acc = filters_diff[fbase + 4 * step];
    const T om = O[m * step];
    for (int d = 0; d < depth; ++d) acc = Arith::madd(G[d * step], om, acc);
    filters_diff[fbase + 4 * step] = acc;
}

// The terms of a scan line's first pixel that the operator's own gradient
// rule leaves out, for a gradient that is the derivative of the forward: there
// all five weights multiply the pixel's own input, so its input gradient also
// takes G times w1 and w4 at every depth, w2 above depth 0 and w3 below the
// last depth, and weights 1 to 4 each take the sum over depths of G times the
// input. `p` and `wp` are the pixel's elements at depth 0 and weight 0, G the
// propagated gradient (top_diff after sga_data_backward_line).
template <class Arith, class T>
LUMORA_HD void sga_first_pixel_backward(const T* filters, const T* top_diff, const T* bottom_data,
                                        T* bottom_diff, T* filters_diff, int p, int wp, int step,
                                        int depth) {
    const T w1 = filters[wp + step], w2 = filters[wp + 2 * step];
    const T w3 = filters[wp + 3 * step], w4 = filters[wp + 4 * step];
    T acc = T(0);
    for (int d = 0; d < depth; ++d) {
        const T g = top_diff[p + d * step];
        T b = bottom_diff[p + d * step];
        b = Arith::madd(w1, g, b);
        if (d > 0) b = Arith::madd(w2, g, b);
        if (d + 1 < depth) b = Arith::madd(w3, g, b);
        b = Arith::madd(w4, g, b);
        bottom_diff[p + d * step] = b;
        acc = Arith::madd(g, bottom_data[p + d * step], acc);
    }
    for (int k = 1; k < 5; ++k) filters_diff[wp + k * step] = filters_diff[wp + k * step] + acc;
}

// The weight gradients of sga_weight_backward_pixel in one pass over the
// depths: the five sums are carried side by side, each with its terms in the
// order of the separate loops (the depth-boundary terms of weights 2 and 3
// first), so G, X and the predecessor's values are each loaded about once.
template <class Arith>
LUMORA_HD void sga_weight_backward_pixel_one_pass(int index, const float* bottom_data,
                                                  const float* top_data, const float* temp_diff,
                                                  const float* idx, int step, int depth,
                                                  int wsize, bool is_first, int pred_offset,
                                                  float* filters_diff) {
    const int pix = index % step;
    const int base = (index - pix) * depth + pix;
    const int fbase = (index - pix) * wsize + pix;
    const float* G = temp_diff + base;
    const float* X = bottom_data + base;
    float* D = filters_diff + fbase;
    if (is_first) {
        float acc = D[0];
        for (int d = 0; d < depth; ++d) acc = Arith::madd(G[d * step], X[d * step], acc);
        D[0] = acc;
        return;
    }
    const float* O = top_data + base + pred_offset;
    const int m = static_cast<int>(idx[index + pred_offset]);
    const int last = (depth - 1) * step;
    float a0 = D[0], a1 = D[step], a2 = D[2 * step], a3 = D[3 * step], a4 = D[4 * step];
    a2 = Arith::madd(G[0], X[0], a2);
    a3 = Arith::madd(G[last], X[last], a3);
    const float om = O[m * step];
    float lo = 0.0f, mid = O[0];
    for (int d = 0; d < depth; ++d) {
        const float g = G[d * step];
        const float hi = d + 1 < depth ? O[(d + 1) * step] : 0.0f;
        a0 = Arith::madd(g, X[d * step], a0);
        a1 = Arith::madd(g, mid, a1);
        if (d > 0) a2 = Arith::madd(g, lo, a2);
        if (d + 1 < depth) a3 = Arith::madd(g, hi, a3);
        a4 = Arith::madd(g, om, a4);
        lo = mid;
        mid = hi;
    }
    D[0] = a0;
    D[step] = a1;
    D[2 * step] = a2;
    D[3 * step] = a3;
    D[4 * step] = a4;
}

// The four directions' scan-line geometry for work item `index` of a data
// kernel or forward routine, and the first-pixel test and predecessor of a
// pixel for a weight kernel. Direction codes: 0 down, 1 up, 2 right, 3 left.
struct ScanLine {
    int base, fbase, base_idx, first_offset, length, pixel_stride;
};

LUMORA_HD ScanLine sga_scan_line(int direction, int index, int height, int width, int depth,
                                 int wsize) {
    const int step = height * width;
    ScanLine s;
    if (direction < 2) {
        const int plane = index / width, col = index % width;
        s.base = plane * depth * step + col;
        s.fbase = plane * wsize * step + col;
        s.base_idx = plane * step + col;
        s.length = height;
        s.pixel_stride = direction == 0 ? width : -width;
        s.first_offset = direction == 0 ? 0 : (height - 1) * width;
    } else {
        const int plane = index / height, row = index % height;
        s.base = plane * depth * step + row * width;
        s.fbase = plane * wsize * step + row * width;
        s.base_idx = plane * step + row * width;
        s.length = width;
        s.pixel_stride = direction == 2 ? 1 : -1;
        s.first_offset = direction == 2 ? 0 : width - 1;
    }
    return s;
}

LUMORA_HD void sga_pixel_predecessor(int direction, int index, int height, int width,
                                     bool* is_first, int* pred_offset) {
    const int pix = index % (height * width);
    const int row = pix / width, col = pix % width;
    switch (direction) {
        case 0: *is_first = row < 1; *pred_offset = -width; break;
        case 1: *is_first = row + 1 >= height; *pred_offset = width; break;
        case 2: *is_first = col < 1; *pred_offset = -1; break;
        default: *is_first = col + 1 >= width; *pred_offset = 1; break;
    }
}

// One work item of each per-scan-line or per-pixel routine, as the exported
// host routines run it in a loop and the kernels run it per thread.

// Scan line `index` of a direction's forward, in place in `top_data`.
template <class Arith, class T>
LUMORA_HD void sga_forward_item(int direction, int index, const T* filters, int height,
                                int width, int depth, int wsize, T* top_data) {
    const int length = direction < 2 ? height : width;
    if (length < 1 || depth < 1) return;
    const ScanLine s = sga_scan_line(direction, index, height, width, depth, wsize);
    sga_forward_line<Arith>(top_data, top_data, filters, s.base, s.fbase, s.first_offset,
                            s.length, s.pixel_stride, height * width, depth, NoFold{});
}

// Scan line `index` of a direction's data gradient.
template <class Arith, class T>
LUMORA_HD void sga_data_backward_item(int direction, int index, const T* filters,
                                      T* top_diff, const T* idx, int height, int width,
                                      int depth, int wsize, T* bottom_diff) {
    const ScanLine s = sga_scan_line(direction, index, height, width, depth, wsize);
    sga_data_backward_line<Arith>(filters, top_diff, idx, bottom_diff, s.base, s.fbase,
                                  s.base_idx, s.first_offset, s.length, s.pixel_stride,
                                  height * width, depth);
}

// Pixel `index` of a direction's weight gradients.
template <class Arith, class T>
LUMORA_HD void sga_weight_backward_item(int direction, int index, const T* bottom_data,
                                        const T* top_data, const T* temp_diff,
                                        const T* idx, int height, int width, int depth,
                                        int wsize, T* filters_diff) {
    bool is_first;
    int pred_offset;
    sga_pixel_predecessor(direction, index, height, width, &is_first, &pred_offset);
    sga_weight_backward_pixel<Arith>(index, bottom_data, top_data, temp_diff, idx,
                                     height * width, depth, wsize, is_first, pred_offset,
                                     filters_diff);
}

}  // namespace lumora

namespace lumora {

// get_temp_grad for one element, fused with the zero fill that precedes it:
// the output gradient where the forward's maximum took this direction
// (mask truncated toward zero), else 0.
template <class T>
LUMORA_HD void sga_temp_grad_element(int index, const T* gradOutput, const T* mask,
                                     T* temp_grad, int mask_index) {
    temp_grad[index] = static_cast<int>(mask[index]) == mask_index ? gradOutput[index] : T(0);
}

// MaxDepth for pixel `index` of num*channel*step pixels: the smallest depth of
// the largest value, by strict ordered comparison, so that a NaN never moves
// the choice and a NaN at depth 0 stays chosen (torch.argmax does neither).
template <class T>
LUMORA_HD void sga_max_depth_pixel(int index, const T* top_data, int step, int depth,
                                   T* idx) {
    const int pix = index % step;
    const int base = (index - pix) * depth + pix;
    // The value at the best depth so far is kept in a register: the same float,
    // so the same comparisons, and one load per depth.
    int best = 0;
    T best_value = top_data[base];
    for (int d = 1; d < depth; ++d) {
        const T v = top_data[base + d * step];
        if (best_value < v) best = d, best_value = v;
    }
    idx[index] = static_cast<T>(best);
}

}  // namespace lumora
