// Per-element bodies of LGA: the forward window sum and its two gradients.
// The host routines instantiate them with RoundEach, the CUDA kernels with
// Fused (one thread per element).
//
// Layout: an element `index` of the data decomposes into col, row, slice
// (`depth`, along the dimension whose extent is `channel`) and group; its
// weights are the 3*wsize^2 planes of `step` = height*width elements that start
// at `fbase` = group*3*wsize^2*step + index % step. A window position outside
// the tensor uses the element's own value.
#pragma once

#include "lumora_hd.h"

namespace lumora {

struct LgaElement {
    int col, row, depth, fbase;
};

LUMORA_HD LgaElement lga_decompose(int index, int height, int width, int channel, int radius) {
    const int step = height * width;
    const int wsize = 2 * radius + 1;
    LgaElement e;
    e.col = index % width;
    e.row = (index % step) / width;
    e.depth = (index / step) % channel;
    const int group = index / (channel * step);
    e.fbase = group * 3 * wsize * wsize * step + index % step;
    return e;
}

// Forward sum of `Lanes` consecutive elements of one row, starting at `index`
// (the caller guarantees that they lie in the same row). Each element's sum
// starts from its prior output and adds the window positions with d = -1, 0, +1
// outermost, then r, then c ascending.
template <class Arith, int Lanes, class T>
LUMORA_HD void lga_forward_elements(int index, const T* bottom_data, const T* filters,
                                    int height, int width, int channel, int radius,
                                    T* top_data) {
    if (radius < 0) return;  // empty window
    const int step = height * width;
    const LgaElement e = lga_decompose(index, height, width, channel, radius);
    // Columns of the whole window inside the row for every lane: no per-lane test.
    const bool cols_inside = e.col - radius >= 0 && e.col + (Lanes - 1) + radius < width;
    T sum[Lanes];
    for (int l = 0; l < Lanes; ++l) sum[l] = top_data[index + l];
    int k = 0;
    for (int d = -1; d <= 1; ++d) {
        const bool slice_in = e.depth + d >= 0 && e.depth + d < channel;
        for (int r = -radius; r <= radius; ++r) {
            const bool row_in = slice_in && e.row + r >= 0 && e.row + r < height;
            for (int c = -radius; c <= radius; ++c, ++k) {
                const T* w = filters + e.fbase + k * step;
                const int shift = d * step + r * width + c;
                if (row_in && cols_inside) {
                    for (int l = 0; l < Lanes; ++l)
                        sum[l] = Arith::madd(w[l], bottom_data[index + l + shift], sum[l]);
                } else {
                    for (int l = 0; l < Lanes; ++l) {
                        const int cc = e.col + l + c;
                        const bool inside = row_in && cc >= 0 && cc < width;
                        const T v = bottom_data[index + l + (inside ? shift : 0)];
                        sum[l] = Arith::madd(w[l], v, sum[l]);
                    }
                }
            }
        }
    }
    for (int l = 0; l < Lanes; ++l) top_data[index + l] = sum[l];
}

// Weight gradient of element `index` of the filter layout: the sum over the
// slices of its group of top_diff times the value the forward multiplied by
// this weight.
template <class Arith, class T>
LUMORA_HD void lga_filter_backward_element(int index, const T* bottom_data,
                                           const T* top_diff, int height, int width,
                                           int channel, int radius, T* filter_diff) {
    if (radius < 0) return;  // empty window: the forward used no weight
    const int step = height * width;
    const int wsize = 2 * radius + 1;
    const int wsize2 = wsize * wsize;
    const int pixel = index % step;
    const int k = (index / step) % (3 * wsize2);
    const int group = index / (3 * wsize2 * step);
    const int d = k / wsize2 - 1;
    const int r = (k / wsize) % wsize - radius;
    const int c = k % wsize - radius;
    const int row = pixel / width;
    const int col = index % width;
    const int rr = row + r, cc = col + c;
    const int base = group * channel * step + pixel;
    if (channel < 1) return;
    const bool plane_in = rr >= 0 && rr < height && cc >= 0 && cc < width;
    const int shift = d * step + r * width + c;
    T sum = filter_diff[index];
    for (int i = 0; i < channel; ++i) {
        const int dd = i + d;
        const int location = base + i * step;
        const bool inside = plane_in && dd >= 0 && dd < channel;
        const T v = bottom_data[location + (inside ? shift : 0)];
        sum = Arith::madd(top_diff[location], v, sum);
    }
    filter_diff[index] = sum;
}

// Input gradient of element `index`, gathered over its own window: an inside
// position (d, r, c) means the neighbour output q read this element through
// its position (-d, -r, -c); an outside one means this element's own output
// used its value there.
template <class Arith, class T>
LUMORA_HD void lga_data_backward_element(int index, const T* filters, const T* top_diff,
                                         int height, int width, int channel, int radius,
                                         T* bottom_diff) {
    if (radius < 0) return;  // empty window
    const int step = height * width;
    const int wsize = 2 * radius + 1;
    const int wsize2 = wsize * wsize;
    const LgaElement e = lga_decompose(index, height, width, channel, radius);
    T sum = bottom_diff[index];
    for (int d = -1; d <= 1; ++d) {
        for (int r = -radius; r <= radius; ++r) {
            for (int c = -radius; c <= radius; ++c) {
                const int dd = e.depth + d, rr = e.row + r, cc = e.col + c;
                if (dd >= 0 && dd < channel && rr >= 0 && rr < height && cc >= 0 && cc < width) {
                    const int q = index + d * step + r * width + c;
                    const int kq = (1 - d) * wsize2 + (radius - r) * wsize + (radius - c);
                    sum = Arith::madd(top_diff[q], filters[e.fbase + r * width + c + kq * step], sum);
                } else {
                    const int k = (d + 1) * wsize2 + (r + radius) * wsize + (c + radius);
                    sum = Arith::madd(top_diff[index], filters[e.fbase + k * step], sum);
                }
            }
        }
    }
    bottom_diff[index] = sum;
}

// --- a pixel's slices at once ---------------------------------------------------
// The bodies below compute, for one pixel of one group, what the per-element
// bodies above compute for each of its `channel` slices: the same window
// positions in the same order with the same operands, so the same bits. The
// pixel's weights are loaded once, and the window of values around the pixel
// is carried from slice to slice in registers (the planes of slices s - 1, s
// and s + 1), so each value of the window is loaded once per pixel instead of
// once per use. `item` is group * step + pixel.

template <int Radius>
struct LgaWindow {
    static constexpr int W = 2 * Radius + 1, W2 = W * W, K = 3 * W2;
    // The plane of slice `slice` around (row, col), from `src` at `base`
    // (slice 0 of the group at the pixel); positions outside the plane read
    // the pixel itself (never used), so that every lane loads at every step.
    static LUMORA_HD void load(float* plane, const float* src, int base, int slice, int row,
                               int col, int height, int width, int step) {
        for (int r = -Radius; r <= Radius; ++r)
            for (int c = -Radius; c <= Radius; ++c) {
                const bool in = row + r >= 0 && row + r < height && col + c >= 0 && col + c < width;
                plane[(r + Radius) * W + (c + Radius)] =
                    src[base + slice * step + (in ? r * width + c : 0)];
            }
    }
    // Where pixel `item` (group * step + pixel) lies: its row and column, its
    // element at slice 0 and its weight 0.
    struct Pixel {
        int step, row, col, base, fbase;
    };
    static LUMORA_HD Pixel pixel(int item, int height, int width, int channel) {
        const int step = height * width;
        const int group = item / step, at = item % step;
        return {step, at / width, at % width, group * channel * step + at,
                group * K * step + at};
    }
    // The planes of slices 0 and 1 (when there is one) into win[1] and win[2].
    static LUMORA_HD void start(float (&win)[3][W2], const float* src, const Pixel& p,
                                int channel, int height, int width) {
        load(win[1], src, p.base, 0, p.row, p.col, height, width, p.step);
        if (channel > 1) load(win[2], src, p.base, 1, p.row, p.col, height, width, p.step);
    }
    // Slides the three planes one slice on, loading slice `next` if it exists.
    static LUMORA_HD void slide(float (&win)[3][W2], const float* src, const Pixel& p, int next,
                                int channel, int height, int width) {
        for (int i = 0; i < W2; ++i) win[0][i] = win[1][i], win[1][i] = win[2][i];
        if (next < channel) load(win[2], src, p.base, next, p.row, p.col, height, width, p.step);
    }
    // The window of slice s, position by position in the per-element bodies'
    // order (k = 0 .. K - 1), as f(k, inside, value): the window's value, or
    // the pixel's own where the position lies outside the group.
    template <class F>
    static LUMORA_HD void walk(const float (&win)[3][W2], int s, int channel, const Pixel& p,
                               int height, int width, const F& f) {
        const float own = win[1][Radius * W + Radius];
        int k = 0;
        for (int d = -1; d <= 1; ++d)
            for (int r = -Radius; r <= Radius; ++r)
                for (int c = -Radius; c <= Radius; ++c, ++k) {
                    const bool inside = s + d >= 0 && s + d < channel && p.row + r >= 0 &&
                                        p.row + r < height && p.col + c >= 0 &&
                                        p.col + c < width;
                    f(k, inside, inside ? win[d + 1][(r + Radius) * W + c + Radius] : own);
                }
    }
};

// lga_forward_elements for every slice of one pixel.
template <class Arith, int Radius>
LUMORA_HD void lga_forward_pixel_slices(int item, const float* bottom_data, const float* filters,
                                        int height, int width, int channel, float* top_data) {
    using Win = LgaWindow<Radius>;
    const typename Win::Pixel p = Win::pixel(item, height, width, channel);
    float w[Win::K];
    for (int k = 0; k < Win::K; ++k) w[k] = filters[p.fbase + k * p.step];
    float win[3][Win::W2];
    Win::start(win, bottom_data, p, channel, height, width);
    for (int s = 0; s < channel; ++s) {
        const int index = p.base + s * p.step;
        float sum = top_data[index];
        Win::walk(win, s, channel, p, height, width,
                  [&](int k, bool, float v) { sum = Arith::madd(w[k], v, sum); });
        top_data[index] = sum;
        Win::slide(win, bottom_data, p, s + 2, channel, height, width);
    }
}

// lga_filter_backward_element for the 3 * wsize^2 weights of one pixel.
template <class Arith, int Radius>
LUMORA_HD void lga_filter_backward_pixel(int item, const float* bottom_data, const float* top_diff,
                                         int height, int width, int channel, float* filter_diff) {
    using Win = LgaWindow<Radius>;
    if (channel < 1) return;
    const typename Win::Pixel p = Win::pixel(item, height, width, channel);
    float acc[Win::K];
    for (int k = 0; k < Win::K; ++k) acc[k] = filter_diff[p.fbase + k * p.step];
    float win[3][Win::W2];
    Win::start(win, bottom_data, p, channel, height, width);
    for (int i = 0; i < channel; ++i) {
        const float g = top_diff[p.base + i * p.step];
        Win::walk(win, i, channel, p, height, width,
                  [&](int k, bool, float v) { acc[k] = Arith::madd(g, v, acc[k]); });
        Win::slide(win, bottom_data, p, i + 2, channel, height, width);
    }
    for (int k = 0; k < Win::K; ++k) filter_diff[p.fbase + k * p.step] = acc[k];
}

// lga_data_backward_element for every slice of one pixel: the neighbours'
// weights that reach it and its own weights are loaded once, top_diff's
// window is carried from slice to slice.
template <class Arith, int Radius>
LUMORA_HD void lga_data_backward_pixel_slices(int item, const float* filters,
                                              const float* top_diff, int height, int width,
                                              int channel, float* bottom_diff) {
    using Win = LgaWindow<Radius>;
    const typename Win::Pixel p = Win::pixel(item, height, width, channel);
    float own_w[Win::K], near_w[Win::K];
    int k = 0;
    for (int d = -1; d <= 1; ++d)
        for (int r = -Radius; r <= Radius; ++r)
            for (int c = -Radius; c <= Radius; ++c, ++k) {
                own_w[k] = filters[p.fbase + k * p.step];
                const bool in = p.row + r >= 0 && p.row + r < height && p.col + c >= 0 &&
                                p.col + c < width;
                const int kq = (1 - d) * Win::W2 + (Radius - r) * Win::W + (Radius - c);
                near_w[k] = filters[p.fbase + (in ? r * width + c : 0) + kq * p.step];
            }
    float win[3][Win::W2];
    Win::start(win, top_diff, p, channel, height, width);
    for (int s = 0; s < channel; ++s) {
        const int index = p.base + s * p.step;
        float sum = bottom_diff[index];
        // Inside the group the neighbour's weight that reaches this pixel,
        // outside it the pixel's own weight on its own value.
        Win::walk(win, s, channel, p, height, width, [&](int k, bool inside, float v) {
            sum = Arith::madd(v, inside ? near_w[k] : own_w[k], sum);
        });
        bottom_diff[index] = sum;
        Win::slide(win, top_diff, p, s + 2, channel, height, width);
    }
}

}  // namespace lumora
