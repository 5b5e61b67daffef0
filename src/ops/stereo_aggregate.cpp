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
#include "ops/stereo_guidance.h"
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
    // Filter k of pixel (y, x) at filters[k * fplane + (y - frow) * width + x].
    const float* filters;
    int64_t fplane, frow;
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
    const float* f = s.filters + (y - s.frow) * w + x;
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
                    acc = acc + f[k * s.fplane] * v;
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
    // Column offsets that cross an edge: a whole vector loaded from the
    // nearest position inside the row, its lanes moved into place (lanes off
    // the image take any value).
    int64_t base[ws];
    IVec move[ws];
    for (int c = 0; c < ws; ++c) {
        whole[c] = Inside || (x0 + c - R >= 0 && x0 + kLanes - 1 + c - R < w);
        base[c] = std::clamp<int64_t>(x0 + c - R, 0, w - kLanes);
        for (int l = 0; l < kLanes; ++l) {
            const int64_t xx = x0 + l + c - R;
            col_in[c][l] = xx >= 0 && xx < w ? -1 : 0;
            move[c][l] = int32_t(std::clamp<int64_t>(xx - base[c], 0, kLanes - 1));
        }
    }
    Vec f[3 * taps];
    for (int k = 0; k < 3 * taps; ++k) {
        const float* fk = s.filters + k * s.fplane + (y - s.frow) * w;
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
                    data[r * ws + c] = __builtin_shuffle(load(row + base[c]), move[c]);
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


// --- SGA with the own-cost and same-level terms, over its input ----------
//
// With the neighbouring-level and best-level weights zero, each level's
// plane is independent: t = (0 + w0 x) + w1 t_prev along each direction (the
// first pixel of a line taking its own x for t_prev), the four directions
// combined as the operator does (down, then each later one where strictly
// larger). The dropped terms add a zero product to a sum that is never -0,
// so for finite costs the bits are the operator's. A task takes one plane:
// top to bottom over bands of 16 rows, down and then right and left into a
// scratch plane (a band's 16 x 16 blocks transposed so that the lanes run
// across rows), then bottom to top up, the result written over the plane.

struct SgaWeights {
    const float* w0[4];  // down, up: (H, W) planes
    const float* w1[4];
    // right, left: w0 and w1 transposed to (W, H), padded by a run at the end
    const float* t0[2];
    const float* t1[2];
};

LUMORA_STEREO_INLINE void transpose16(Vec* r) {
    const IVec lo1 = {0, 16, 2, 18, 4, 20, 6, 22, 8, 24, 10, 26, 12, 28, 14, 30};
    const IVec hi1 = {1, 17, 3, 19, 5, 21, 7, 23, 9, 25, 11, 27, 13, 29, 15, 31};
    const IVec lo2 = {0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29};
    const IVec hi2 = {2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31};
    const IVec lo4 = {0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27};
    const IVec hi4 = {4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31};
    const IVec lo8 = {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23};
    const IVec hi8 = {8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31};
    // Round s swaps bit s of the row number with bit s of the lane.
    auto round = [&](int step, IVec lo, IVec hi) {
        for (int i = 0; i < kLanes; ++i) {
            if (i & step) continue;
            const Vec a = r[i], b = r[i + step];
            r[i] = __builtin_shuffle(a, b, lo);
            r[i + step] = __builtin_shuffle(a, b, hi);
        }
    };
    round(1, lo1, hi1);
    round(2, lo2, hi2);
    round(4, lo4, hi4);
    round(8, lo8, hi8);
}

// Loads rows [0, rows) x columns [0, cols) of a block at p (row stride w)
// into 16 vectors, zeros elsewhere, and transposes them.
LUMORA_STEREO_INLINE void load_block(const float* p, int64_t w, int64_t rows, int64_t cols,
                                     Vec* out) {
    if (cols == kLanes) {
        for (int i = 0; i < kLanes; ++i) out[i] = i < rows ? load(p + i * w) : Vec{};
    } else {
        for (int i = 0; i < kLanes; ++i) {
            Vec v{};
            if (i < rows)
                for (int64_t j = 0; j < cols; ++j) v[j] = p[i * w + j];
            out[i] = v;
        }
    }
    transpose16(out);
}

LUMORA_STEREO_INLINE void store_block(Vec* in, int64_t w, int64_t rows, int64_t cols, float* p) {
    transpose16(in);
    for (int i = 0; i < rows; ++i) {
        if (cols == kLanes) {
            std::memcpy(p + i * w, &in[i], sizeof(Vec));
        } else {
            for (int64_t j = 0; j < cols; ++j) p[i * w + j] = in[i][j];
        }
    }
}

// P planes at once (levels side by side): the weights of a row or a band are
// read once for all of them, and the right and left recurrences of the P
// planes, each a chain of dependent steps, run interleaved. With `derived`
// the own-cost weight is 1 - the same-level one (the hand-set weights
// without neighbouring-level or best-level terms give exactly that), so the
// own-cost planes are not read at all.
template <int P>
LUMORA_STEREO_INLINE void sga_planes(float* const* planes, const SgaWeights& g, bool derived,
                                     int64_t h, int64_t w, float* const* scratch, float* carry,
                                     Vec* const* xt, Vec* const* best) {
    // Top to bottom, a band of 16 rows at a time: down into the scratch rows,
    // then right and left where strictly larger, lanes across the rows.
    for (int64_t y0 = 0; y0 < h; y0 += kLanes) {
        const int64_t rows = std::min<int64_t>(kLanes, h - y0);
        for (int64_t y = y0; y < y0 + rows; ++y) {
            const float* __restrict a = derived ? nullptr : g.w0[0] + y * w;
            const float* __restrict b = g.w1[0] + y * w;
            for (int q = 0; q < P; ++q) {
                const float* __restrict x = planes[q] + y * w;
                float* __restrict down = carry + q * w;
                float* __restrict t = scratch[q] + y * w;
                if (derived) {
                    if (y == 0) {
                        for (int64_t i = 0; i < w; ++i)
                            t[i] = down[i] = (0.0f + (1.0f - b[i]) * x[i]) + b[i] * x[i];
                    } else {
                        for (int64_t i = 0; i < w; ++i)
                            t[i] = down[i] = (0.0f + (1.0f - b[i]) * x[i]) + b[i] * down[i];
                    }
                } else if (y == 0) {
                    for (int64_t i = 0; i < w; ++i)
                        t[i] = down[i] = (0.0f + a[i] * x[i]) + b[i] * x[i];
                } else {
                    for (int64_t i = 0; i < w; ++i)
                        t[i] = down[i] = (0.0f + a[i] * x[i]) + b[i] * down[i];
                }
            }
        }
        for (int q = 0; q < P; ++q)
            for (int64_t x0 = 0; x0 < w; x0 += kLanes) {
                const int64_t cols = std::min<int64_t>(kLanes, w - x0);
                load_block(planes[q] + y0 * w + x0, w, rows, cols, xt[q] + x0);
                load_block(scratch[q] + y0 * w + x0, w, rows, cols, best[q] + x0);
            }
        const float* t0r = derived ? nullptr : g.t0[0] + y0 * w;
        const float* t1r = g.t1[0] + y0 * w;
        Vec r[P];
        for (int64_t x = 0; x < w; ++x) {
            const Vec b = load(t1r + x * kLanes);
            const Vec a = derived ? 1.0f - b : load(t0r + x * kLanes);
            for (int q = 0; q < P; ++q) {
                const Vec own = xt[q][x];
                r[q] = (0.0f + a * own) + b * (x == 0 ? own : r[q]);
                best[q][x] = r[q] > best[q][x] ? r[q] : best[q][x];
            }
        }
        const float* t0l = derived ? nullptr : g.t0[1] + y0 * w;
        const float* t1l = g.t1[1] + y0 * w;
        Vec l[P];
        for (int64_t x = w - 1; x >= 0; --x) {
            const Vec b = load(t1l + x * kLanes);
            const Vec a = derived ? 1.0f - b : load(t0l + x * kLanes);
            for (int q = 0; q < P; ++q) {
                const Vec own = xt[q][x];
                l[q] = (0.0f + a * own) + b * (x == w - 1 ? own : l[q]);
                best[q][x] = l[q] > best[q][x] ? l[q] : best[q][x];
            }
        }
        for (int q = 0; q < P; ++q)
            for (int64_t x0 = 0; x0 < w; x0 += kLanes)
                store_block(best[q] + x0, w, rows, std::min<int64_t>(kLanes, w - x0),
                            scratch[q] + y0 * w + x0);
    }
    // Bottom to top: up where strictly larger than the others, over the plane.
    // The maximum of the four does not depend on the order they are taken in:
    // no value is NaN or -0.
    for (int64_t y = h - 1; y >= 0; --y) {
        const float* __restrict a = derived ? nullptr : g.w0[1] + y * w;
        const float* __restrict b = g.w1[1] + y * w;
        for (int q = 0; q < P; ++q) {
            float* __restrict x = planes[q] + y * w;
            float* __restrict up = carry + q * w;
            const float* __restrict t = scratch[q] + y * w;
            if (derived) {
                if (y == h - 1) {
                    for (int64_t i = 0; i < w; ++i)
                        up[i] = (0.0f + (1.0f - b[i]) * x[i]) + b[i] * x[i];
                } else {
                    for (int64_t i = 0; i < w; ++i)
                        up[i] = (0.0f + (1.0f - b[i]) * x[i]) + b[i] * up[i];
                }
            } else if (y == h - 1) {
                for (int64_t i = 0; i < w; ++i) up[i] = (0.0f + a[i] * x[i]) + b[i] * x[i];
            } else {
                for (int64_t i = 0; i < w; ++i) up[i] = (0.0f + a[i] * x[i]) + b[i] * up[i];
            }
            for (int64_t i = 0; i < w; ++i) x[i] = up[i] > t[i] ? up[i] : t[i];
        }
    }
}

LUMORA_STEREO_SIMD void sga_plane(float* const* planes, int count, const SgaWeights& g,
                                  bool derived, int64_t h, int64_t w, float* const* scratch,
                                  float* carry, Vec* const* xt, Vec* const* best) {
    if (count == 2) sga_planes<2>(planes, g, derived, h, w, scratch, carry, xt, best);
    else sga_planes<1>(planes, g, derived, h, w, scratch, carry, xt, best);
}

// Rows [b, e) of the four planes (H, W) into band-major form: band y / 16,
// column x, then y % 16, so that a band's 16 rows of a column are one vector.
LUMORA_STEREO_SIMD void transpose_planes(const float* const* src, float* const* dst,
                                         int64_t count, int64_t h, int64_t w, int64_t b,
                                         int64_t e) {
    for (int64_t k = 0; k < count; ++k)
        for (int64_t y = b; y < e; ++y)
            for (int64_t x = 0; x < w; ++x)
                dst[k][(y / kLanes) * w * kLanes + x * kLanes + y % kLanes] = src[k][y * w + x];
}

}  // namespace

namespace {

// lga_best with the filters given as planes or, from `hand`, made a row at a time.
std::tuple<at::Tensor, at::Tensor, at::Tensor> lga_best_impl(
    const char* fn, const at::Tensor& volume, const at::Tensor* filters,
    const HandLgaRows* hand, int64_t radius, int64_t min_disparity, bool subpixel,
    bool right_view, bool input_winner) {
    lumora::check_dim(fn, "volume", volume, 3);
    TORCH_CHECK(volume.device().is_cpu() && volume.scalar_type() == at::kFloat, fn,
                ": volume must be a CPU float32 tensor");
    lumora::check_dense(fn, "volume", volume);
    TORCH_CHECK(radius >= 0 && radius <= 2, fn, ": radius must lie in 0..2, got ", radius);
    const int64_t levels = volume.size(0), h = volume.size(1), w = volume.size(2);
    TORCH_CHECK(levels >= 1, fn, ": volume needs at least one level, got ", volume.sizes());
    const int64_t ws = 2 * radius + 1;
    if (filters) {
        TORCH_CHECK(filters->device().is_cpu() && filters->scalar_type() == at::kFloat, fn,
                    ": filters must be a CPU float32 tensor");
        lumora::check_dense(fn, "filters", *filters);
        lumora::check_shape(fn, "filters", *filters, {1, 3 * ws * ws, h, w});
    } else {
        TORCH_CHECK(hand->height() == h && hand->width() == w, fn, ": the image is ",
                    hand->height(), "x", hand->width(), " but the volume's planes are ", h, "x",
                    w);
    }
    at::Tensor index = at::empty({h, w}, volume.options().dtype(at::kLong));
    at::Tensor disp = at::empty({h, w}, volume.options());
    at::Tensor input = input_winner ? at::empty({h, w}, volume.options())
                                    : at::empty({0}, volume.options());
    if (h == 0 || w == 0) return {index, disp, input};
    const Setup s{volume.data_ptr<float>(), filters ? filters->data_ptr<float>() : nullptr,
                  h * w, 0, levels, h, w, min_disparity, subpixel, right_view,
                  index.data_ptr<int64_t>(), disp.data_ptr<float>(),
                  input_winner ? input.data_ptr<float>() : nullptr};
    if (filters) {
        at::parallel_for(0, h, 1, [&](int64_t y0, int64_t y1) {
            lga_best_rows(s, radius, y0, y1);
        });
    } else {
        at::parallel_for(0, h, 1, [&](int64_t y0, int64_t y1) {
            // Each row's filters made just before its sums, while they fit in cache.
            std::vector<float> scratch(hand->scratch_size()), row(hand->planes() * w);
            Setup t = s;
            t.filters = row.data();
            t.fplane = w;
            for (int64_t y = y0; y < y1; ++y) {
                hand->row(y, scratch.data(), row.data(), w);
                t.frow = y;
                lga_best_rows(t, radius, y, y + 1);
            }
        });
    }
    return {index, disp, input};
}

}  // namespace

std::tuple<at::Tensor, at::Tensor, at::Tensor> lga_best(const at::Tensor& volume,
                                                        const at::Tensor& filters,
                                                        int64_t radius, int64_t min_disparity,
                                                        bool subpixel, bool right_view,
                                                        bool input_winner) {
    return lga_best_impl("lga_best", volume, &filters, nullptr, radius, min_disparity, subpixel,
                         right_view, input_winner);
}

std::tuple<at::Tensor, at::Tensor, at::Tensor> lga_best_hand(
    const at::Tensor& volume, const at::Tensor& image, int64_t smooth, double lga_sigma,
    double lga_side, int64_t radius, int64_t min_disparity, bool subpixel, bool right_view,
    bool input_winner) {
    TORCH_CHECK(radius >= 0 && radius <= 2, "lga_best_hand: radius must lie in 0..2, got ",
                radius);
    const HandLgaRows hand(image, smooth, radius, lga_sigma, lga_side);
    return lga_best_impl("lga_best_hand", volume, nullptr, &hand, radius, min_disparity,
                         subpixel, right_view, input_winner);
}

void sga_same_level_(const at::Tensor& volume, const at::Tensor& down, const at::Tensor& up,
                     const at::Tensor& right, const at::Tensor& left, bool own_from_same) {
    constexpr const char* fn = "sga_same_level_";
    lumora::check_dim(fn, "volume", volume, 3);
    TORCH_CHECK(volume.device().is_cpu() && volume.scalar_type() == at::kFloat, fn,
                ": volume must be a CPU float32 tensor");
    lumora::check_dense(fn, "volume", volume);
    const int64_t levels = volume.size(0), h = volume.size(1), w = volume.size(2);
    const at::Tensor* gs[4] = {&down, &up, &right, &left};
    const char* names[4] = {"down", "up", "right", "left"};
    for (int k = 0; k < 4; ++k) {
        const at::Tensor& g = *gs[k];
        TORCH_CHECK(g.device().is_cpu() && g.scalar_type() == at::kFloat, fn, ": ", names[k],
                    " must be a CPU float32 tensor");
        lumora::check_dense(fn, names[k], g);
        TORCH_CHECK(g.dim() == 5 && g.size(0) == 1 && g.size(1) == 1 && g.size(2) >= 2 &&
                        g.size(3) == h && g.size(4) == w,
                    fn, ": ", names[k], " must have shape (1, 1, K >= 2, ", h, ", ", w,
                    "), got ", g.sizes());
        lumora::check_no_overlap(fn, "volume", volume, names[k], g);
    }
    if (levels == 0 || h == 0 || w == 0) return;
    const int64_t n = h * w;
    // Right and left weights in band-major form, the last band padded; with
    // own_from_same only the same-level ones.
    const int64_t padded = (h + kLanes - 1) / kLanes * kLanes * w;
    const int count = own_from_same ? 2 : 4;
    std::vector<float> transposed(count * padded, 0.0f);
    const float* all[4] = {right.data_ptr<float>(), right.data_ptr<float>() + n,
                           left.data_ptr<float>(), left.data_ptr<float>() + n};
    const float* src[4];
    float* dst[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int k = 0; k < count; ++k) {
        src[k] = own_from_same ? all[2 * k + 1] : all[k];
        dst[k] = transposed.data() + k * padded;
    }
    at::parallel_for(0, h, 16, [&](int64_t b, int64_t e) {
        transpose_planes(src, dst, count, h, w, b, e);
    });
    SgaWeights g{};
    for (int k = 0; k < 2; ++k) {
        g.w0[k] = gs[k]->data_ptr<float>();
        g.w1[k] = gs[k]->data_ptr<float>() + n;
        g.t0[k] = own_from_same ? nullptr : dst[2 * k];
        g.t1[k] = own_from_same ? dst[k] : dst[2 * k + 1];
    }
    float* vol = volume.data_ptr<float>();
    // Two levels per task: their planes share every weight read. Planes of
    // more than 2 MiB go one at a time: a second scratch plane per thread
    // would then cost more memory than the shared reads save time.
    constexpr int kPair = 2;
    const int per_task = n * int64_t(sizeof(float)) <= (int64_t(2) << 20) ? kPair : 1;
    const int64_t tasks = (levels + per_task - 1) / per_task;
    at::parallel_for(0, tasks, 1, [&](int64_t b, int64_t e) {
        std::vector<float> scratch(per_task * n), carry(per_task * w);
        // Rows of vectors, a run of padding each, aligned to a vector.
        const int64_t count = w + kLanes;
        std::vector<float> band(2 * per_task * count * kLanes + kLanes);
        const uintptr_t at = reinterpret_cast<uintptr_t>(band.data());
        Vec* base = reinterpret_cast<Vec*>((at + sizeof(Vec) - 1) / sizeof(Vec) * sizeof(Vec));
        Vec* xt[kPair] = {base, base + count};
        Vec* best[kPair] = {base + per_task * count, base + (per_task + 1) * count};
        float* sp[kPair] = {scratch.data(), scratch.data() + (per_task - 1) * n};
        for (int64_t t = b; t < e; ++t) {
            const int64_t p0 = t * per_task;
            const int planes_here = int(std::min<int64_t>(per_task, levels - p0));
            float* planes[kPair] = {vol + p0 * n, vol + (p0 + planes_here - 1) * n};
            sga_plane(planes, planes_here, g, own_from_same, h, w, sp, carry.data(), xt, best);
        }
    });
}

}  // namespace lumora_ops
