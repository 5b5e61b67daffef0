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

#include "lumora_hd.h"

namespace lumora {

// Keeps the forward result in the scan buffer only (the kernels and the
// exported in-place direction routines).
struct NoFold {
    template <class T>
    LUMORA_HD void apply(int, T) const {}
};

// Forward recurrence of one scan line. x values are read from `src`, new
// values are written to `dst` and the predecessor is read back from `dst`;
// `src == dst` is the in-place form of the kernels. After the new value at a
// location is stored, `fold.apply(location, value)` receives it.
//
// The predecessor's value at its best depth is its running maximum (the value
// at the smallest depth whose value no later depth strictly exceeds), so it is
// carried in a register instead of being looked up through the best depth.
// The first-pixel and depth-boundary rules choose where each operand is read
// from, once per depth, so the arithmetic itself has no branches.
template <class Arith, class Fold, class T>
LUMORA_HD void sga_forward_line(const T* src, T* dst, const T* filters, int base,
                                int fbase, int first_offset, int length, int pixel_stride,
                                int step, int depth, const Fold& fold) {
    T prev_best = T(0);
    for (int i = 0; i < length; ++i) {
        const int offset = first_offset + i * pixel_stride;
        const int base0 = base + offset;
        const T* w = filters + fbase + offset;
        const T w0 = w[0], w1 = w[step], w2 = w[2 * step], w3 = w[3 * step], w4 = w[4 * step];
        const bool first = i == 0;
        T best = T(0);
        for (int d = 0; d < depth; ++d) {
            const int loc = base0 + d * step;
            const int prev = loc - pixel_stride;
            const T* own = src + loc;
            // First pixel: no predecessor, all five weights multiply x.
            const T* a = first ? own : dst + prev;
            const T* b = first || d == 0 ? own : dst + prev - step;
            const T* c = first || d + 1 == depth ? own : dst + prev + step;
            const T x = *own;
            const T e = first ? x : prev_best;
            T v = Arith::madd(w0, x, T(0));
            v = Arith::madd(w1, *a, v);
            v = Arith::madd(w2, *b, v);
            v = Arith::madd(w3, *c, v);
            const T t = Arith::madd(w4, e, v);
            dst[loc] = t;
            fold.apply(loc, t);
            best = d == 0 || t > best ? t : best;
        }
        prev_best = best;
    }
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
    int best = 0;
    for (int d = 1; d < depth; ++d)
        if (top_data[base + best * step] < top_data[base + d * step]) best = d;
    idx[index] = static_cast<T>(best);
}

}  // namespace lumora
