// The stereo tool's hand-set guidance (see stereo_guidance.h).
#include "ops/stereo_guidance.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/checks.h"
#include "ops/host_alloc.h"
#include "ops/stereo_simd.h"

namespace lumora_ops {
namespace {

// Computes edge-stopping weights: similar pixels get an affinity near 1, pixels across an edge one
// near 0. Both kinds start from the checked, box-smoothed image and take exp of minus the mean
// channel difference over a sigma. The SGA weights are written straight from the smoothed image,
// while the LGA filters go through HandLgaRows, which pads it once in the constructor and then
// yields the filters row by row. Parallel tasks write separate rows and own their scratch, so they
// need no locks.
void check_image(const char* fn, const at::Tensor& image, int64_t smooth) {
    lumora::check_dim(fn, "image", image, 3);
    TORCH_CHECK(image.device().is_cpu() && image.scalar_type() == at::kFloat, fn,
                ": image must be a CPU float32 tensor, got ", image.scalar_type(), " on ",
                image.device().str());
    TORCH_CHECK(image.size(0) >= 1 && image.size(1) >= 1 && image.size(2) >= 1, fn,
                ": image must not be empty, got ", image.sizes());
    TORCH_CHECK(smooth >= 1 && smooth % 2 == 1, fn, ": smooth must be odd, got ", smooth);
}

// Rows [b, e) of the (C * H) rows: the horizontal sums of each size-wide
// window, positions off the image left out (zeros in the padded row).
LUMORA_STEREO_SIMD void box_rows(const float* in, int64_t w, int64_t r, int64_t b, int64_t e,
                                 float* padded, float* mid) {
    // The zeros are written once for all rows: each row below overwrites just the middle w
    // entries, and the r on either side stay zero.
    std::fill(padded, padded + w + 2 * r, 0.0f);
    for (int64_t row = b; row < e; ++row) {
        std::copy(in + row * w, in + (row + 1) * w, padded + r);
        float* d = mid + row * w;
        // padded[x] to padded[x + 2r] are pixels x - r to x + r: with r = 1, column 0 adds 0,
        // in[0] and in[1].
        for (int64_t x = 0; x < w; ++x) d[x] = 0.0f + padded[x];
        for (int64_t k = 1; k <= 2 * r; ++k)
            for (int64_t x = 0; x < w; ++x) d[x] += padded[x + k];
    }
}

// Rows [b, e): the vertical sums of the horizontal ones, divided by the
// number of pixels of each window on the image (`cols` per column).
LUMORA_STEREO_SIMD void box_columns(const float* mid, int64_t h, int64_t w, int64_t r,
                                    const float* cols, int64_t b, int64_t e, float* o) {
    for (int64_t row = b; row < e; ++row) {
        // The channels are stacked as c * h rows, so with h = 4 row 6 is row 2 of channel 1.
        // Clamping y0 and y1 to 0..h - 1 keeps the window from reading into the next channel.
        const int64_t ch = row / h, y = row % h;
        const int64_t y0 = std::max<int64_t>(0, y - r), y1 = std::min(h - 1, y + r);
        float* d = o + row * w;
        std::fill(d, d + w, 0.0f);
        for (int64_t yy = y0; yy <= y1; ++yy) {
            const float* s = mid + (ch * h + yy) * w;
            for (int64_t x = 0; x < w; ++x) d[x] += s[x];
        }
        const float rows_in = static_cast<float>(y1 - y0 + 1);
        for (int64_t x = 0; x < w; ++x) d[x] /= rows_in * cols[x];
    }
}

// The mean over each size x size window's pixels on the image (size // 2 on
// each side), per channel: a horizontal then a vertical running window.
at::Tensor box_smooth(const at::Tensor& image, int64_t size) {
    const at::Tensor src = image.contiguous();
    // contiguous() returns the tensor itself when it is already contiguous, so the result can
    // share the caller's memory and must only be read.
    if (size <= 1) return src;
    const int64_t c = src.size(0), h = src.size(1), w = src.size(2), r = size / 2;
    // From the reused volume blocks: no page faults from call to call.
    at::Tensor rows = empty_volume(src.sizes(), at::kFloat),
               out = empty_volume(src.sizes(), at::kFloat);
    const float* in = src.data_ptr<float>();
    float* mid = rows.data_ptr<float>();
    float* o = out.data_ptr<float>();
    std::vector<float> cols(w);
    // Pixels of the window on the image, per column: with size 3 and w = 5 they are 2, 3, 3, 3, 2.
    for (int64_t x = 0; x < w; ++x)
        cols[x] = static_cast<float>(std::min(w - 1, x + r) - std::max<int64_t>(0, x - r) + 1);
    at::parallel_for(0, c * h, 16, [&](int64_t b, int64_t e) {
        std::vector<float> padded(w + 2 * r);
        box_rows(in, w, r, b, e, padded.data(), mid);
    });
    // The first loop must have finished, as it has when parallel_for returns: a row here reads mid
    // up to r rows above and below, which other tasks may have written.
    at::parallel_for(0, c * h, 16, [&](int64_t b, int64_t e) {
        box_columns(mid, h, w, r, cols.data(), b, e, o);
    });
    return out;
}

// Direction k's weight planes of row y: the affinity to the predecessor
// (dy, dx), the image wrapped around at its edges.
LUMORA_STEREO_SIMD void sga_weight_row(const float* gp, int64_t c, int64_t h, int64_t w,
                                       int64_t y, int64_t dy, int64_t dx, float inv_c, float fs,
                                       float w1s, float w23s, float w4s, int64_t planes,
                                       float* diff, float* p0) {
    // Adding h keeps the remainder from going negative: y = 0 with dy = -1 gives h - 1.
    const int64_t py = (y + dy + h) % h;
    std::fill(diff, diff + w, 0.0f);
    for (int64_t ch = 0; ch < c; ++ch) {
        const float* g = gp + (ch * h + y) * w;
        const float* pred = gp + (ch * h + py) * w;
        if (dx == 0) {
            for (int64_t x = 0; x < w; ++x) diff[x] += std::abs(g[x] - pred[x]);
        } else if (dx < 0) {
            diff[0] += std::abs(g[0] - pred[w - 1]);
            for (int64_t x = 1; x < w; ++x) diff[x] += std::abs(g[x] - pred[x - 1]);
        } else {
            for (int64_t x = 0; x + 1 < w; ++x) diff[x] += std::abs(g[x] - pred[x + 1]);
            diff[w - 1] += std::abs(g[w - 1] - pred[0]);
        }
    }
    // The argument is at most 0, as exp_nonpositive requires, because diff sums absolute values
    // and sigma is checked to be positive. Equal pixels give a = 1.
    for (int64_t x = 0; x < w; ++x) diff[x] = stereo::exp_nonpositive(-(diff[x] * inv_c) / fs);
    const int64_t plane = h * w;
    float* __restrict q0 = p0;
    float* __restrict q1 = p0 + plane;
    float* __restrict q2 = p0 + 2 * plane;
    float* __restrict q3 = p0 + 3 * plane;
    float* __restrict q4 = p0 + 4 * plane;
    const float* __restrict a = diff;
    // Two planes leave no room for q2 to q4, hence the return. q0 still gives up the neighbour and
    // best shares, so the two planes add up to less than 1 when those are positive.
    if (planes == 2) {
        for (int64_t x = 0; x < w; ++x) {
            const float w1 = w1s * a[x], w23 = w23s * a[x], w4 = w4s * a[x];
            q0[x] = 1.0f - (w1 + 2.0f * w23 + w4);
            q1[x] = w1;
        }
        return;
    }
    for (int64_t x = 0; x < w; ++x) {
        const float w1 = w1s * a[x], w23 = w23s * a[x], w4 = w4s * a[x];
        // This plane takes what the others leave, so the five add up to 1 up to rounding. With
        // same 0.2, neighbour 0.1, best 0.1 and a = 0.5 they are 0.75, 0.1, 0.05, 0.05, 0.05.
        q0[x] = 1.0f - (w1 + 2.0f * w23 + w4);
        q1[x] = w1;
        q2[x] = w23;
        q3[x] = w23;
        q4[x] = w4;
    }
}

// LGA filters of row y from the smoothed image padded by `radius` repeated
// pixels on every side (`padded`, (C, H + 2r, W + 2r)): filter k's row goes to
// o + k * stride.
LUMORA_STEREO_SIMD void lga_filter_row(const float* padded, int64_t c, int64_t h, int64_t w,
                                       int64_t radius, int64_t y, float inv_c, float fs,
                                       float side, float* __restrict weights,
                                       float* __restrict total, float* o, int64_t stride) {
    const int64_t size = 2 * radius + 1, window = size * size, pw = w + 2 * radius,
                  ph = h + 2 * radius;
    std::fill(total, total + w, 0.0f);
    for (int64_t k = 0; k < window; ++k) {
        // k runs through the window row by row: with radius 1, k = 5 is dy = 1, dx = 2, the pixel
        // to the right. Padded row y + dy is image row y + dy - radius.
        const int64_t dy = k / size, dx = k % size;
        float* wk = weights + k * w;
        std::fill(wk, wk + w, 0.0f);
        for (int64_t ch = 0; ch < c; ++ch) {
            const float* nb = padded + (ch * ph + y + dy) * pw + dx;
            const float* own = padded + (ch * ph + y + radius) * pw + radius;
            for (int64_t x = 0; x < w; ++x) wk[x] += std::abs(nb[x] - own[x]);
        }
        for (int64_t x = 0; x < w; ++x) wk[x] = stereo::exp_nonpositive(-(wk[x] * inv_c) / fs);
        // Weight k counts once in the own slice and side times in each of the two neighbouring
        // ones. The centre has difference 0 and weight 1, so with side at least 0 the total cannot
        // be 0 in the divisions below, which have to wait until every k is added.
        const float share = 2.0f * side + 1.0f;
        for (int64_t x = 0; x < w; ++x) total[x] += share * wk[x];
    }
    for (int64_t k = 0; k < window; ++k) {
        const float* __restrict wk = weights + k * w;
        float* __restrict prev = o + k * stride;
        // The planes form three groups, previous, own and next slice: with radius 1, k = 5 goes to
        // planes 5, 14 and 23.
        float* __restrict same = o + (window + k) * stride;
        float* __restrict next = o + (2 * window + k) * stride;
        for (int64_t x = 0; x < w; ++x) {
            same[x] = wk[x] / total[x];
            prev[x] = side * wk[x] / total[x];
            next[x] = prev[x];
        }
    }
}

}  // namespace

std::vector<at::Tensor> hand_sga_weights(const at::Tensor& image, int64_t smooth, double sigma,
                                         double same, double neighbour, double best,
                                         int64_t planes) {
    constexpr const char* fn = "hand_sga_weights";
    check_image(fn, image, smooth);
    TORCH_CHECK(sigma > 0, fn, ": sigma must be positive, got ", sigma);
    TORCH_CHECK(planes == 2 || planes == 5, fn, ": planes must be 2 or 5, got ", planes);
    const at::Tensor g = box_smooth(image, smooth);
    const int64_t c = g.size(0), h = g.size(1), w = g.size(2);
    const float* gp = g.data_ptr<float>();
    // Predecessor offsets (dy, dx) of down, up, right, left.
    const int64_t pred[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    const float inv_c = 1.0f / static_cast<float>(c), fs = static_cast<float>(sigma);
    const float w1s = static_cast<float>(same), w23s = static_cast<float>(neighbour),
                w4s = static_cast<float>(best);
    std::vector<at::Tensor> out;
    // From the reused volume blocks: no page faults from call to call.
    for (int k = 0; k < 4; ++k) out.push_back(empty_volume({1, 1, planes, h, w}, at::kFloat));
    // An item is one row of one direction, k * h + y: with h = 100, item 250 is row 50 of
    // direction 2, right.
    at::parallel_for(0, 4 * h, 8, [&](int64_t b, int64_t e) {
        std::vector<float> diff(w);
        for (int64_t item = b; item < e; ++item) {
            const int k = int(item / h);
            const int64_t y = item % h;
            sga_weight_row(gp, c, h, w, y, pred[k][0], pred[k][1], inv_c, fs, w1s, w23s, w4s,
                           planes, diff.data(), out[k].data_ptr<float>() + y * w);
        }
    });
    return out;
}

HandLgaRows::HandLgaRows(const at::Tensor& image, int64_t smooth, int64_t radius,
                         double lga_sigma, double lga_side) {
    constexpr const char* fn = "hand_lga_filters";
    check_image(fn, image, smooth);
    TORCH_CHECK(radius >= 0 && radius <= 16, fn, ": radius must lie in 0..16, got ", radius);
    TORCH_CHECK(lga_sigma > 0, fn, ": lga_sigma must be positive, got ", lga_sigma);
    const at::Tensor g = box_smooth(image, smooth);
    c_ = g.size(0);
    h_ = g.size(1);
    w_ = g.size(2);
    radius_ = radius;
    // The smoothed image with `radius` repeated pixels on every side.
    const int64_t pw = w_ + 2 * radius, ph = h_ + 2 * radius;
    // padded_ holds its own copy of the smoothed pixels, so the object does not rely on g or the
    // caller's image after the constructor.
    padded_ = empty_volume({c_ * ph * pw}, at::kFloat);
    float* pp = padded_.data_ptr<float>();
    const float* gp = g.data_ptr<float>();
    at::parallel_for(0, c_ * ph, 64, [&](int64_t b, int64_t e) {
        for (int64_t row = b; row < e; ++row) {
            const int64_t ch = row / ph, py = row % ph;
            // With 4 rows and radius 2, padded rows 0 to 7 copy image rows 0, 0, 0, 1, 2, 3, 3, 3.
            const float* src = gp + (ch * h_ + std::clamp<int64_t>(py - radius, 0, h_ - 1)) * w_;
            float* dst = pp + row * pw;
            std::fill(dst, dst + radius, src[0]);
            std::copy(src, src + w_, dst + radius);
            std::fill(dst + radius + w_, dst + pw, src[w_ - 1]);
        }
    });
    inv_c_ = 1.0f / static_cast<float>(c_);
    sigma_ = static_cast<float>(lga_sigma);
    side_ = static_cast<float>(lga_side);
}

// Reads the members without changing them, so threads may call it at once for different y, each
// with its own scratch. y must lie in 0..height() - 1.
void HandLgaRows::row(int64_t y, float* scratch, float* out, int64_t stride) const {
    const int64_t size = 2 * radius_ + 1;
    // scratch holds the window's weights, then one row of totals: with radius 1 and w = 100 that
    // is 900 + 100 floats, the value of scratch_size().
    lga_filter_row(padded_.data_ptr<float>(), c_, h_, w_, radius_, y, inv_c_, sigma_, side_,
                   scratch, scratch + size * size * w_, out, stride);
}

at::Tensor hand_lga_filters(const at::Tensor& image, int64_t smooth, int64_t radius,
                            double lga_sigma, double lga_side) {
    const HandLgaRows rows(image, smooth, radius, lga_sigma, lga_side);
    const int64_t h = rows.height(), w = rows.width();
    at::Tensor out = empty_volume({1, rows.planes(), h, w}, at::kFloat);
    float* o = out.data_ptr<float>();
    at::parallel_for(0, h, 4, [&](int64_t b, int64_t e) {
        std::vector<float> scratch(rows.scratch_size());
        // The offset y * w with stride h * w puts filter k at plane k, row y, so the rows together
        // fill plain (planes, H, W) storage.
        for (int64_t y = b; y < e; ++y) rows.row(y, scratch.data(), o + y * w, h * w);
    });
    return out;
}

}  // namespace lumora_ops
