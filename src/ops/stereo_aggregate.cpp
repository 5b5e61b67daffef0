// The stereo tool's aggregation for inference (see stereo_aggregate.h).
//
// LGA + winner-take-all: a task owns image rows; for a run of 16 columns of a
// row it walks the levels once, loading each input plane's window rows a
// single time: plane s gives the first slice of output s + 1, the middle
// slice of output s and the last slice of output s - 1, so every output's sum
// still adds its window positions in the operator's order (slices -1, 0, +1,
// then rows, then columns, from zero). Output s - 1 is then complete and goes
// straight into the running winner (with the values beside it for the
// parabola), so no output volume is written.
#include "ops/stereo_aggregate.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/checks.h"
#include "ops/stereo_simd.h"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace lumora_ops {
namespace {

constexpr int kLanes = 16;
// Columns ahead of a run that its window rows are fetched for.
constexpr int64_t kPrefetch = 8 * kLanes;
typedef float Vec __attribute__((vector_size(64)));
typedef int32_t IVec __attribute__((vector_size(64)));

LUMORA_STEREO_INLINE Vec load(const float* p) {
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
LUMORA_STEREO_INLINE T splat(float x) {
    return T{} + x;
}

// The running winner of one pixel (T = float, I = int32) or of 16 (Vec, IVec):
// the best value, its level, the values at the levels beside it and the last
// level's value.
template <class T, class I>
struct Winner {
    T best, prev, below, above;
    I index;

    LUMORA_STEREO_INLINE void start(T v) {
        // NaN never wins: it starts as -inf.
        best = v != v ? splat<T>(-std::numeric_limits<float>::infinity()) : v;
        index = I{};
        prev = v;
        below = v;
        above = v;
    }
    LUMORA_STEREO_INLINE void add(T v, int32_t level) {
        above = index == level - 1 ? v : above;
        const auto better = v > best;
        below = better ? prev : below;
        best = better ? v : best;
        index = better ? I{} + level : index;
        prev = v;
    }
};

// Input-plane winner without the neighbours.
template <class T, class I>
struct Plain {
    T best;
    I index;
    LUMORA_STEREO_INLINE void start(T v) {
        best = v != v ? splat<T>(-std::numeric_limits<float>::infinity()) : v;
        index = I{};
    }
    LUMORA_STEREO_INLINE void add(T v, int32_t level) {
        const auto better = v > best;
        best = better ? v : best;
        index = better ? I{} + level : index;
    }
};

struct Setup {
    const float* vol;
    const float* filters;
    int64_t levels, height, width, lo;
    bool subpixel, right_view;
    int64_t* index_out;
    float* disp_out;
    float* input_out;  // null: not wanted
};

// The sub-pixel disparity of pixel (y, x) from its winner, as best_disparity.
LUMORA_STEREO_INLINE void finish(const Setup& s, int64_t y, int64_t x, int32_t i, float c0,
                                 float cm, float cp) {
    float offset = 0.0f;
    if (s.subpixel && s.levels >= 3 && i > 0 && i < s.levels - 1) {
        const float curvature = (cm - 2.0f * c0) + cp;
        const int64_t dm = s.lo + i - 1, dp = s.lo + i + 1;
        const int64_t pm = s.right_view ? x + dm : x - dm, pp = s.right_view ? x + dp : x - dp;
        const bool seen = pm >= 0 && pm < s.width && pp >= 0 && pp < s.width;
        if (curvature < 0.0f && seen)
            offset = std::min(std::max((cm - cp) / (2.0f * curvature), -0.5f), 0.5f);
    }
    s.index_out[y * s.width + x] = i;
    s.disp_out[y * s.width + x] = static_cast<float>(i + s.lo) + offset;
}

// One pixel, any position: the operator's sum with its inside test per
// window position (outside positions take the output's own input value).
template <int R>
LUMORA_STEREO_INLINE void pixel(const Setup& s, int64_t y, int64_t x) {
    constexpr int ws = 2 * R + 1, taps = ws * ws;
    const int64_t h = s.height, w = s.width, plane = h * w, levels = s.levels;
    const float* f = s.filters + y * w + x;
    Winner<float, int32_t> win;
    Plain<float, int32_t> input;
    for (int64_t d = 0; d < levels; ++d) {
        const float own = s.vol[d * plane + y * w + x];
        float acc = 0.0f;
        int k = 0;
        for (int dd = -1; dd <= 1; ++dd)
            for (int r = -R; r <= R; ++r)
                for (int c = -R; c <= R; ++c, ++k) {
                    const int64_t ss = d + dd, yy = y + r, xx = x + c;
                    const bool inside = ss >= 0 && ss < levels && yy >= 0 && yy < h && xx >= 0 &&
                                        xx < w;
                    const float v = inside ? s.vol[ss * plane + yy * w + xx] : own;
                    acc = acc + f[k * plane] * v;
                }
        (void)taps;
        if (d == 0) {
            win.start(acc);
            input.start(own);
        } else {
            win.add(acc, int32_t(d));
            input.add(own, int32_t(d));
        }
    }
    finish(s, y, x, win.index, win.best, win.below, win.above);
    if (s.input_out) s.input_out[y * w + x] = static_cast<float>(input.index + s.lo);
}

// 16 pixels of row y from column x0 (x0 + 16 <= W), the window's rows and
// columns tested once per run; Inside: the whole window lies on the image.
template <int R, bool Inside>
LUMORA_STEREO_INLINE void run16(const Setup& s, int64_t y, int64_t x0) {
    constexpr int ws = 2 * R + 1, taps = ws * ws;
    const int64_t h = s.height, w = s.width, plane = h * w, levels = s.levels;
    bool row_in[ws];
    for (int r = 0; r < ws; ++r) row_in[r] = Inside || (y + r - R >= 0 && y + r - R < h);
    // Lanes whose column x + c lies on the image, per column offset.
    IVec col_in[ws];
    bool whole[ws];
    for (int c = 0; c < ws; ++c) {
        whole[c] = Inside || (x0 + c - R >= 0 && x0 + kLanes - 1 + c - R < w);
        for (int l = 0; l < kLanes; ++l) {
            const int64_t xx = x0 + l + c - R;
            col_in[c][l] = xx >= 0 && xx < w ? -1 : 0;
        }
    }
    Vec f[3 * taps];
    for (int k = 0; k < 3 * taps; ++k) {
        const float* fk = s.filters + k * plane + y * w;
        __builtin_prefetch(fk + std::min(x0 + kPrefetch, w - 1));
        f[k] = load(fk + x0);
    }

    // The window rows of plane p: positions off the image hold anything (the
    // sums below replace them by the output's own value).
    auto gather = [&](int64_t p, Vec* data) {
#pragma GCC unroll 8
        for (int r = 0; r < ws; ++r) {
            if (!Inside && !row_in[r]) continue;
            const float* row = s.vol + p * plane + (y + r - R) * w;
            // Each plane row is its own stream, too many for the hardware to
            // follow: ask for the line a few runs ahead.
            __builtin_prefetch(row + std::min(x0 + kPrefetch, w - 1));
#pragma GCC unroll 8
            for (int c = 0; c < ws; ++c) {
                if (Inside || whole[c]) {
                    data[r * ws + c] = load(row + x0 + c - R);
                } else {
                    Vec v;
                    for (int l = 0; l < kLanes; ++l)
                        v[l] = row[std::clamp<int64_t>(x0 + l + c - R, 0, w - 1)];
                    data[r * ws + c] = v;
                }
            }
        }
    };
    // Adds slice `slice` of an output whose own input values are `own`.
    auto add_slice = [&](Vec acc, int slice, const Vec* data, Vec own) {
#pragma GCC unroll 8
        for (int r = 0; r < ws; ++r)
#pragma GCC unroll 8
            for (int c = 0; c < ws; ++c) {
                Vec v = data[r * ws + c];
                if (!Inside) {
                    v = own;
                    if (row_in[r]) v = whole[c] ? data[r * ws + c] : (col_in[c] ? data[r * ws + c] : own);
                }
                acc = acc + f[slice * taps + r * ws + c] * v;
            }
        return acc;
    };
    auto add_own = [&](Vec acc, int slice, Vec own) {
#pragma GCC unroll 32
        for (int k = 0; k < taps; ++k) acc = acc + f[slice * taps + k] * own;
        return acc;
    };

    Winner<Vec, IVec> win;
    Plain<Vec, IVec> input;
    Vec data[taps];
    gather(0, data);
    Vec own_cur = data[R * ws + R];
    // Output 0 has no slice below: its first slice takes its own values.
    Vec acc_cur = add_own(Vec{}, 0, own_cur), acc_prev{}, own_prev{};
    input.start(own_cur);
    for (int64_t p = 0; p < levels; ++p) {
        if (p > 0) {
            gather(p, data);
            own_prev = own_cur;
            own_cur = data[R * ws + R];
            input.add(own_cur, int32_t(p));
        }
        acc_cur = add_slice(acc_cur, 1, data, own_cur);
        if (p > 0) {
            const Vec done = add_slice(acc_prev, 2, data, own_prev);
            if (p == 1) win.start(done);
            else win.add(done, int32_t(p - 1));
        }
        Vec acc_next{};
        if (p + 1 < levels) {
            // The next output's own values: its plane's centre row.
            const Vec own_next = load(s.vol + (p + 1) * plane + y * w + x0);
            acc_next = add_slice(Vec{}, 0, data, own_next);
        }
        acc_prev = acc_cur;
        acc_cur = acc_next;
    }
    // The last output has no slice above.
    const Vec last = add_own(acc_prev, 2, own_cur);
    if (levels == 1) win.start(last);
    else win.add(last, int32_t(levels - 1));
    for (int l = 0; l < kLanes; ++l) {
        finish(s, y, x0 + l, win.index[l], win.best[l], win.below[l], win.above[l]);
        if (s.input_out) s.input_out[y * w + x0 + l] = static_cast<float>(input.index[l] + s.lo);
    }
}

template <int R>
LUMORA_STEREO_INLINE void rows_body(const Setup& s, int64_t y0, int64_t y1) {
    const int64_t h = s.height, w = s.width;
    for (int64_t y = y0; y < y1; ++y) {
        if (w < kLanes) {
            for (int64_t x = 0; x < w; ++x) pixel<R>(s, y, x);
            continue;
        }
        const bool rows_inside = y - R >= 0 && y + R < h;
        for (int64_t x0 = 0; x0 < w; x0 += kLanes) {
            const int64_t at = std::min(x0, w - kLanes);
            if (rows_inside && at - R >= 0 && at + kLanes - 1 + R < w) run16<R, true>(s, y, at);
            else run16<R, false>(s, y, at);
        }
    }
}

LUMORA_STEREO_SIMD void lga_best_rows(const Setup& s, int64_t radius, int64_t y0, int64_t y1) {
    switch (radius) {
        case 0: rows_body<0>(s, y0, y1); break;
        case 1: rows_body<1>(s, y0, y1); break;
        default: rows_body<2>(s, y0, y1); break;
    }
}

}  // namespace

std::tuple<at::Tensor, at::Tensor, at::Tensor> lga_best(const at::Tensor& volume,
                                                        const at::Tensor& filters,
                                                        int64_t radius, int64_t min_disparity,
                                                        bool subpixel, bool right_view,
                                                        bool input_winner) {
    constexpr const char* fn = "lga_best";
    lumora::check_dim(fn, "volume", volume, 3);
    TORCH_CHECK(volume.device().is_cpu() && volume.scalar_type() == at::kFloat &&
                    filters.device().is_cpu() && filters.scalar_type() == at::kFloat,
                fn, ": volume and filters must be CPU float32 tensors");
    lumora::check_dense(fn, "volume", volume);
    lumora::check_dense(fn, "filters", filters);
    TORCH_CHECK(radius >= 0 && radius <= 2, fn, ": radius must lie in 0..2, got ", radius);
    const int64_t levels = volume.size(0), h = volume.size(1), w = volume.size(2);
    TORCH_CHECK(levels >= 1, fn, ": volume needs at least one level, got ", volume.sizes());
    const int64_t ws = 2 * radius + 1;
    lumora::check_shape(fn, "filters", filters, {1, 3 * ws * ws, h, w});
    at::Tensor index = at::empty({h, w}, volume.options().dtype(at::kLong));
    at::Tensor disp = at::empty({h, w}, volume.options());
    at::Tensor input = input_winner ? at::empty({h, w}, volume.options())
                                    : at::empty({0}, volume.options());
    if (h == 0 || w == 0) return {index, disp, input};
    const Setup s{volume.data_ptr<float>(), filters.data_ptr<float>(), levels, h, w,
                  min_disparity, subpixel, right_view, index.data_ptr<int64_t>(),
                  disp.data_ptr<float>(), input_winner ? input.data_ptr<float>() : nullptr};
    at::parallel_for(0, h, 1, [&](int64_t y0, int64_t y1) { lga_best_rows(s, radius, y0, y1); });
    return {index, disp, input};
}

}  // namespace lumora_ops
