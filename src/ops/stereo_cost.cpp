// Matching-cost volumes for the stereo tool (see stereo_cost.h). The census
// strings of both images are computed once, packed into 64-bit words; a task
// then takes one disparity and a band of rows, computes each row's costs with
// popcount (or the channel-summed absolute difference), sums them over the
// window horizontally and vertically in the order of the Python reference and
// writes every entry of the left and right volumes once. Tasks run in
// parallel; each entry is computed by one task in a fixed order, so the
// result does not depend on the number of threads.
#include "ops/stereo_cost.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/checks.h"
#include "ops/host_alloc.h"
#include "ops/stereo_simd.h"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace lumora_ops {
namespace {

constexpr float kOffImage = -1.0f;
// Rows per task: large enough that the 2 * radius rows a band recomputes at
// its edges cost little, small enough that its census rows of both images
// stay in a core's cache from level to level.
constexpr int64_t kBandRows = 16;
// Rows per task when the winner is folded in: each task walks all the levels,
// so there are fewer of them; smaller bands keep the threads evenly loaded.
constexpr int64_t kWinnerRows = 8;

enum class Cost { census, ad };

struct Geometry {
    int64_t channels, height, width;
    int64_t min_disparity, levels;
    int64_t radius;  // of the averaging window
};

// Census strings of rows [begin, end) of the (C * H) image rows: bit j of a
// pixel is set when the j-th neighbour of the window, row-major without the
// centre, is darker than the pixel; neighbours off the image repeat the
// nearest edge pixel. The bits of 16 pixels are gathered in two 16-lane
// words (bits 0..31, 32..62), one compare per neighbour, and interleaved into
// the 64-bit strings. `padded` holds wh rows of W + 2 * (ww / 2) + 16 floats
// (the window's rows with their edges repeated) and `offsets` wh * ww ints.
typedef float CensusVec __attribute__((vector_size(64)));
typedef int32_t CensusMask __attribute__((vector_size(64)));
typedef uint32_t CensusWord __attribute__((vector_size(64)));
constexpr int64_t kCensusLanes = 16;

inline __attribute__((always_inline)) void census_rows(const float* image, const Geometry& g,
                                                       int64_t wh, int64_t ww, int64_t begin,
                                                       int64_t end, float* padded,
                                                       int64_t* offsets, uint64_t* out) {
    const int64_t h = g.height, w = g.width, ry = wh / 2, rx = ww / 2;
    const int64_t pw = w + 2 * rx + kCensusLanes;
    int64_t n = 0;
    for (int64_t dy = 0; dy < wh; ++dy)
        for (int64_t dx = 0; dx < ww; ++dx)
            if (dy != ry || dx != rx) offsets[n++] = dy * pw + dx;
    const int64_t low = std::min<int64_t>(n, 32);
    for (int64_t row = begin; row < end; ++row) {
        const int64_t c = row / h, y = row % h;
        for (int64_t dy = 0; dy < wh; ++dy) {
            const int64_t yy = std::clamp<int64_t>(y + dy - ry, 0, h - 1);
            const float* src = image + (c * h + yy) * w;
            float* dst = padded + dy * pw;
            std::fill(dst, dst + rx, src[0]);
            std::copy(src, src + w, dst + rx);
            std::fill(dst + rx + w, dst + pw, src[w - 1]);
        }
        const float* centre = padded + ry * pw + rx;
        uint64_t* bits = out + (c * h + y) * w;
        for (int64_t x0 = 0; x0 < w; x0 += kCensusLanes) {
            CensusVec own;
            std::memcpy(&own, centre + x0, sizeof own);
            CensusWord lo{}, hi{};
            const float* base = padded + x0;
            for (int64_t j = 0; j < low; ++j) {
                CensusVec nb;
                std::memcpy(&nb, base + offsets[j], sizeof nb);
                const CensusMask darker = nb < own;
                lo |= reinterpret_cast<const CensusWord&>(darker) & (uint32_t{1} << j);
            }
            for (int64_t j = low; j < n; ++j) {
                CensusVec nb;
                std::memcpy(&nb, base + offsets[j], sizeof nb);
                const CensusMask darker = nb < own;
                hi |= reinterpret_cast<const CensusWord&>(darker) & (uint32_t{1} << (j - 32));
            }
            // Little-endian: lane l's low word then its high word.
            const CensusMask first = {0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23};
            const CensusMask second = {8, 24, 9, 25, 10, 26, 11, 27,
                                       12, 28, 13, 29, 14, 30, 15, 31};
            const CensusWord words[2] = {__builtin_shuffle(lo, hi, first),
                                         __builtin_shuffle(lo, hi, second)};
            const int64_t count = std::min(kCensusLanes, w - x0);
            std::memcpy(bits + x0, words, count * sizeof(uint64_t));
        }
    }
}

struct Inputs {
    Cost cost;
    // census: strings (C, H, W); ad: the images (C, H, W).
    const uint64_t* left_bits;
    const uint64_t* right_bits;
    const float* left_image;
    const float* right_image;
    float census_scale;  // 1 / (2 * bits), in float as the reference multiplies
};

struct Scratch {
    std::vector<float> raw;      // one row's costs, `radius` zeros on each side
    std::vector<int32_t> count;  // one row's Hamming distances
    std::vector<float> rows;     // horizontally summed rows of the band and its margins
    std::vector<float> zeros;    // a row of zeros for rows off the image
    std::vector<float> out;      // one summed row
    std::vector<float> cols;     // per column: on-image entries of its window
    std::vector<float> band;     // the band's left rows when no left volume is kept
};

// Costs of row y at disparity d into raw[radius + x] for the on-image columns
// [x0, x1); census as minus the Hamming distance times census_scale, ad as the
// absolute difference summed over the channels in order and divided by C.
inline __attribute__((always_inline)) void row_costs(const Inputs& in, const Geometry& g,
                                                     int64_t y, int64_t d, int64_t x0,
                                                     int64_t x1, Scratch& s) {
    const int64_t h = g.height, w = g.width;
    float* raw = s.raw.data() + g.radius;
    if (in.cost == Cost::census && (g.channels == 1 || g.channels == 3)) {
        // Grey and colour in one pass over the row (integer counts: any order).
        const int64_t c1 = g.channels == 3 ? 1 : 0, c2 = g.channels == 3 ? 2 : 0;
        const uint64_t* l0 = in.left_bits + y * w;
        const uint64_t* r0 = in.right_bits + y * w - d;
        const uint64_t* l1 = in.left_bits + (c1 * h + y) * w;
        const uint64_t* r1 = in.right_bits + (c1 * h + y) * w - d;
        const uint64_t* l2 = in.left_bits + (c2 * h + y) * w;
        const uint64_t* r2 = in.right_bits + (c2 * h + y) * w - d;
        const float scale = in.census_scale;
        if (g.channels == 3) {
            for (int64_t x = x0; x < x1; ++x) {
                const int32_t count = static_cast<int32_t>(__builtin_popcountll(l0[x] ^ r0[x]) +
                                                           __builtin_popcountll(l1[x] ^ r1[x]) +
                                                           __builtin_popcountll(l2[x] ^ r2[x]));
                raw[x] = static_cast<float>(-2 * count) * scale;
            }
        } else {
            for (int64_t x = x0; x < x1; ++x)
                raw[x] = static_cast<float>(-2 * __builtin_popcountll(l0[x] ^ r0[x])) * scale;
        }
    } else if (in.cost == Cost::census) {
        int32_t* count = s.count.data();
        for (int64_t c = 0; c < g.channels; ++c) {
            const uint64_t* l = in.left_bits + (c * h + y) * w;
            const uint64_t* r = in.right_bits + (c * h + y) * w - d;
            if (c == 0) {
                for (int64_t x = x0; x < x1; ++x) count[x] = __builtin_popcountll(l[x] ^ r[x]);
            } else {
                for (int64_t x = x0; x < x1; ++x) count[x] += __builtin_popcountll(l[x] ^ r[x]);
            }
        }
        const float scale = in.census_scale;
        for (int64_t x = x0; x < x1; ++x) raw[x] = static_cast<float>(-2 * count[x]) * scale;
    } else {
        for (int64_t c = 0; c < g.channels; ++c) {
            const float* l = in.left_image + (c * h + y) * w;
            const float* r = in.right_image + (c * h + y) * w - d;
            if (c == 0) {
                for (int64_t x = x0; x < x1; ++x) raw[x] = std::abs(l[x] - r[x]);
            } else {
                for (int64_t x = x0; x < x1; ++x) raw[x] += std::abs(l[x] - r[x]);
            }
        }
        const float channels = static_cast<float>(g.channels);
        for (int64_t x = x0; x < x1; ++x) raw[x] /= channels;
    }
}

// One task: level i, rows [y0, y1). The reference's box sum adds, for an entry
// at position p, the entries p, p - 1, p + 1, p - 2, p + 2, ... that exist;
// here the missing ones are zeros, which leave the (never negative-zero) sums
// unchanged, so every column runs the same sequence of adds.
inline __attribute__((always_inline)) void band_body(const Inputs& in, const Geometry& g,
                                                     int64_t i, int64_t y0, int64_t y1,
                                                     float* out_left, float* out_right,
                                                     Scratch& s) {
    const int64_t h = g.height, w = g.width, r = g.radius;
    const int64_t d = g.min_disparity + i;
    // Columns whose partner x - d lies on the image.
    const int64_t x0 = std::clamp<int64_t>(d, 0, w), x1 = std::clamp<int64_t>(w + d, 0, w);
    const bool negate = in.cost == Cost::ad;
    // Without a left volume the band's left rows go to scratch, for the right view.
    float* plane = out_left != nullptr ? out_left + i * h * w : s.band.data() - y0 * w;
    float* row_out = s.out.data();
    float* raw = s.raw.data() + r;
    std::fill(s.raw.begin(), s.raw.end(), 0.0f);

    if (r == 0) {
        for (int64_t y = y0; y < y1; ++y) {
            float* dst = plane + y * w;
            if (x0 < x1) row_costs(in, g, y, d, x0, x1, s);
            std::fill(dst, dst + x0, kOffImage);
            for (int64_t x = x0; x < x1; ++x) dst[x] = negate ? -raw[x] : raw[x];
            std::fill(dst + std::max(x0, x1), dst + w, kOffImage);
        }
    } else {
        // Horizontal sums of rows y0 - r .. y1 + r - 1 (those on the image).
        const int64_t first = std::max<int64_t>(0, y0 - r), last = std::min(h, y1 + r);
        for (int64_t y = first; y < last; ++y) {
            float* hs = s.rows.data() + (y - (y0 - r)) * w;
            if (x0 < x1) row_costs(in, g, y, d, x0, x1, s);
            for (int64_t x = 0; x < w; ++x) hs[x] = raw[x];
            for (int64_t j = 1; j <= r; ++j)
                for (int64_t x = 0; x < w; ++x) hs[x] = (hs[x] + raw[x - j]) + raw[x + j];
        }
        // On-image entries of each column's window, at least 1.
        float* cols = s.cols.data();
        // In 32-bit integers, so that the loop vectorises.
        const int32_t r32 = int32_t(r), lo32 = int32_t(x0), hi32 = int32_t(x1);
        for (int32_t x = 0; x < int32_t(w); ++x)
            cols[x] = static_cast<float>(
                std::max<int32_t>(1, std::min(x + r32 + 1, hi32) - std::max(x - r32, lo32)));
        for (int64_t y = y0; y < y1; ++y) {
            auto hrow = [&](int64_t yy) -> const float* {
                return yy < 0 || yy >= h ? s.zeros.data() : s.rows.data() + (yy - (y0 - r)) * w;
            };
            const float* centre = hrow(y);
            for (int64_t x = 0; x < w; ++x) row_out[x] = centre[x];
            for (int64_t j = 1; j <= r; ++j) {
                const float* above = hrow(y - j);
                const float* below = hrow(y + j);
                for (int64_t x = 0; x < w; ++x) row_out[x] = (row_out[x] + above[x]) + below[x];
            }
            const float rows_in = static_cast<float>(std::min(h - 1, y + r) - std::max<int64_t>(0, y - r) + 1);
            float* dst = plane + y * w;
            std::fill(dst, dst + x0, kOffImage);
            if (negate) {
                for (int64_t x = x0; x < x1; ++x) dst[x] = -(row_out[x] / rows_in / cols[x]);
            } else {
                for (int64_t x = x0; x < x1; ++x) dst[x] = row_out[x] / rows_in / cols[x];
            }
            std::fill(dst + std::max(x0, x1), dst + w, kOffImage);
        }
    }
    if (out_right != nullptr) {
        // Right view: entry x is the left view's entry x + d.
        float* rplane = out_right + i * h * w;
        const int64_t rx0 = std::clamp<int64_t>(-d, 0, w), rx1 = std::clamp<int64_t>(w - d, 0, w);
        for (int64_t y = y0; y < y1; ++y) {
            const float* src = plane + y * w;
            float* dst = rplane + y * w;
            for (int64_t x = 0; x < rx0; ++x) dst[x] = kOffImage;
            for (int64_t x = rx0; x < rx1; ++x) dst[x] = src[x + d];
            for (int64_t x = std::max(rx0, rx1); x < w; ++x) dst[x] = kOffImage;
        }
    }
}

// The band body compiled for three instruction sets, chosen once at run time:
// AVX-512 with its vector popcount, AVX2 with scalar popcount, and the
// baseline. All give the same bits: no multiply-adds are formed
// (-ffp-contract=off) and every sum keeps its order.
#if defined(__x86_64__) && !defined(__clang__)
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vpopcntdq,avx2,popcnt")))
void census_avx512(const float* image, const Geometry& g, int64_t wh, int64_t ww, int64_t begin,
                   int64_t end, float* padded, int64_t* offsets, uint64_t* out) {
    census_rows(image, g, wh, ww, begin, end, padded, offsets, out);
}
__attribute__((target("avx2,popcnt")))
void census_avx2(const float* image, const Geometry& g, int64_t wh, int64_t ww, int64_t begin,
                 int64_t end, float* padded, int64_t* offsets, uint64_t* out) {
    census_rows(image, g, wh, ww, begin, end, padded, offsets, out);
}
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vpopcntdq,avx2,popcnt")))
void band_avx512(const Inputs& in, const Geometry& g, int64_t i, int64_t y0, int64_t y1,
                 float* l, float* r, Scratch& s) {
    band_body(in, g, i, y0, y1, l, r, s);
}
__attribute__((target("avx2,popcnt")))
void band_avx2(const Inputs& in, const Geometry& g, int64_t i, int64_t y0, int64_t y1, float* l,
               float* r, Scratch& s) {
    band_body(in, g, i, y0, y1, l, r, s);
}
#endif
void band_baseline(const Inputs& in, const Geometry& g, int64_t i, int64_t y0, int64_t y1,
                   float* l, float* r, Scratch& s) {
    band_body(in, g, i, y0, y1, l, r, s);
}

void census_baseline(const float* image, const Geometry& g, int64_t wh, int64_t ww,
                     int64_t begin, int64_t end, float* padded, int64_t* offsets,
                     uint64_t* out) {
    census_rows(image, g, wh, ww, begin, end, padded, offsets, out);
}

using BandFn = void (*)(const Inputs&, const Geometry&, int64_t, int64_t, int64_t, float*,
                        float*, Scratch&);
using CensusFn = void (*)(const float*, const Geometry&, int64_t, int64_t, int64_t, int64_t,
                          float*, int64_t*, uint64_t*);

struct Kernels {
    BandFn band;
    CensusFn census;
};

Kernels pick_kernels() {
#if defined(__x86_64__) && !defined(__clang__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512vpopcntdq") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl"))
        return {band_avx512, census_avx512};
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"))
        return {band_avx2, census_avx2};
#endif
    return {band_baseline, census_baseline};
}

const Kernels& kernels() {
    static const Kernels k = pick_kernels();
    return k;
}

void census_strings(const float* image, const Geometry& g, int64_t wh, int64_t ww,
                    uint64_t* out) {
    at::parallel_for(0, g.channels * g.height, 8, [&](int64_t begin, int64_t end) {
        std::vector<float> padded(wh * (g.width + 2 * (ww / 2) + kCensusLanes));
        std::vector<int64_t> offsets(wh * ww);
        kernels().census(image, g, wh, ww, begin, end, padded.data(), offsets.data(), out);
    });
}

// Folds level `level`'s rows (n values) into the running winner: the first
// level starts it (NaN as -inf), later ones win where strictly larger. Whole
// vectors are blended without branches (a branch per vector on whether any
// lane won mispredicts on the first levels).
LUMORA_STEREO_SIMD void fold_winner(const float* rows, int64_t n, int32_t level, float* best,
                                    int32_t* index) {
    if (level == 0) {
        for (int64_t k = 0; k < n; ++k) {
            best[k] = rows[k] != rows[k] ? -std::numeric_limits<float>::infinity() : rows[k];
            index[k] = 0;
        }
        return;
    }
    int64_t k = 0;
    for (; k + kCensusLanes <= n; k += kCensusLanes) {
        CensusVec v, b;
        CensusMask i;
        std::memcpy(&v, rows + k, sizeof v);
        std::memcpy(&b, best + k, sizeof b);
        std::memcpy(&i, index + k, sizeof i);
        const CensusMask better = v > b;
        b = better ? v : b;
        i = better ? CensusMask{} + level : i;
        std::memcpy(best + k, &b, sizeof b);
        std::memcpy(index + k, &i, sizeof i);
    }
    for (; k < n; ++k) {
        const bool better = rows[k] > best[k];
        best[k] = better ? rows[k] : best[k];
        index[k] = better ? level : index[k];
    }
}

// The left volume with its winner-take-all map (as best_disparity without the
// sub-pixel step): a task per band of kWinnerRows rows walks all the levels
// and folds each level's rows, still in cache, into the band's winner.
void run_with_winner(const Inputs& in, const Geometry& g, float* out_left, float* out_right,
                     float* winner) {
    const BandFn band = kernels().band;
    const int64_t h = g.height, w = g.width, bands = (h + kWinnerRows - 1) / kWinnerRows;
    at::parallel_for(0, bands, 1, [&](int64_t begin, int64_t end) {
        Scratch s;
        s.raw.assign(w + 2 * g.radius, 0.0f);
        s.count.assign(w, 0);
        s.rows.assign((kBandRows + 2 * g.radius) * w, 0.0f);
        s.zeros.assign(w, 0.0f);
        s.out.assign(w, 0.0f);
        s.cols.assign(w, 0.0f);
        std::vector<float> best(kWinnerRows * w);
        std::vector<int32_t> index(kWinnerRows * w);
        for (int64_t t = begin; t < end; ++t) {
            const int64_t y0 = t * kWinnerRows, y1 = std::min(h, y0 + kWinnerRows);
            for (int64_t i = 0; i < g.levels; ++i) {
                band(in, g, i, y0, y1, out_left, out_right, s);
                fold_winner(out_left + i * h * w + y0 * w, (y1 - y0) * w, int32_t(i),
                            best.data(), index.data());
            }
            for (int64_t k = 0; k < (y1 - y0) * w; ++k)
                winner[y0 * w + k] = static_cast<float>(index[k] + g.min_disparity);
        }
    });
}

void run_volumes(const Inputs& in, const Geometry& g, float* out_left, float* out_right,
                 float* winner) {
    if (winner != nullptr) {
        run_with_winner(in, g, out_left, out_right, winner);
        return;
    }
    const BandFn band = kernels().band;
    const int64_t bands = (g.height + kBandRows - 1) / kBandRows;
    at::parallel_for(0, g.levels * bands, 1, [&](int64_t begin, int64_t end) {
        Scratch s;
        s.raw.assign(g.width + 2 * g.radius, 0.0f);
        s.count.assign(g.width, 0);
        s.rows.assign((kBandRows + 2 * g.radius) * g.width, 0.0f);
        s.zeros.assign(g.width, 0.0f);
        s.out.assign(g.width, 0.0f);
        s.cols.assign(g.width, 0.0f);
        if (out_left == nullptr) s.band.assign(kBandRows * g.width, 0.0f);
        for (int64_t t = begin; t < end; ++t) {
            // Band-major: a thread's run of tasks walks the levels of one band,
            // whose census rows stay in its cache.
            const int64_t i = t % g.levels, y0 = (t / g.levels) * kBandRows;
            band(in, g, i, y0, std::min(g.height, y0 + kBandRows), out_left, out_right, s);
        }
    });
}

void check_float_cpu(const char* fn, const char* name, const at::Tensor& t) {
    TORCH_CHECK(t.device().is_cpu(), fn, ": ", name, " must be a CPU tensor, got ",
                t.device().str());
    TORCH_CHECK(t.scalar_type() == at::kFloat, fn, ": ", name, " must be float32, got ",
                t.scalar_type());
    lumora::check_dense(fn, name, t);
}

// Two views of one size, (C, H, W) float32 on the CPU, none of it empty.
void check_views(const char* fn, const at::Tensor& left, const at::Tensor& right) {
    lumora::check_dim(fn, "left", left, 3);
    lumora::check_shape(fn, "right", right, left.sizes());
    check_float_cpu(fn, "left", left);
    check_float_cpu(fn, "right", right);
    TORCH_CHECK(left.size(1) > 0 && left.size(2) > 0 && left.size(0) > 0, fn,
                ": the images must not be empty, got ", left.sizes());
}

Geometry check_call(const char* fn, const at::Tensor& left, const at::Tensor& right,
                    int64_t min_disparity, int64_t levels, int64_t window,
                    const std::optional<at::Tensor>& out_left,
                    const std::optional<at::Tensor>& out_right,
                    const std::optional<at::Tensor>& winner) {
    check_views(fn, left, right);
    TORCH_CHECK(window >= 1 && window % 2 == 1, fn, ": window must be an odd number >= 1, got ",
                window);
    TORCH_CHECK(levels >= 1, fn, ": num_disparities must be at least 1, got ", levels);
    TORCH_CHECK(min_disparity > -(int64_t{1} << 30) && min_disparity < (int64_t{1} << 30), fn,
                ": min_disparity must lie within +-2^30, got ", min_disparity);
    TORCH_CHECK(out_left || out_right, fn, ": give out_left, out_right or both");
    const std::vector<int64_t> shape{levels, left.size(1), left.size(2)};
    for (const auto& [name, o] : {std::pair<const char*, const std::optional<at::Tensor>*>{
                                      "out_left", &out_left},
                                  {"out_right", &out_right}}) {
        if (!*o) continue;
        check_float_cpu(fn, name, **o);
        lumora::check_shape(fn, name, **o, shape);
        lumora::check_no_overlap(fn, name, **o, "left", left);
        lumora::check_no_overlap(fn, name, **o, "right", right);
    }
    if (out_left && out_right)
        lumora::check_no_overlap(fn, "out_right", *out_right, "out_left", *out_left);
    if (winner) {
        TORCH_CHECK(out_left, fn, ": the winner needs out_left");
        check_float_cpu(fn, "winner", *winner);
        lumora::check_shape(fn, "winner", *winner, {left.size(1), left.size(2)});
        lumora::check_no_overlap(fn, "winner", *winner, "out_left", *out_left);
    }
    return Geometry{left.size(0), left.size(1), left.size(2), min_disparity, levels, window / 2};
}

float* data_or_null(const std::optional<at::Tensor>& t) {
    return t ? t->data_ptr<float>() : nullptr;
}

void check_census_window(const char* fn, int64_t census_height, int64_t census_width) {
    TORCH_CHECK(census_height >= 1 && census_width >= 1 && census_height % 2 == 1 &&
                    census_width % 2 == 1 && census_height * census_width >= 2,
                fn, ": the census window must have odd sides and more than one pixel, got ",
                census_height, "x", census_width);
    TORCH_CHECK(census_height * census_width - 1 <= 63, fn, ": a census window of ",
                census_height, "x", census_width, " needs ", census_height * census_width - 1,
                " bits; at most 63 fit");
}

}  // namespace

at::Tensor census_strings_of(const at::Tensor& left, const at::Tensor& right,
                             int64_t census_height, int64_t census_width) {
    constexpr const char* fn = "census_strings";
    check_views(fn, left, right);
    check_census_window(fn, census_height, census_width);
    const Geometry g{left.size(0), left.size(1), left.size(2), 0, 1, 0};
    const int64_t n = g.channels * g.height * g.width;
    // From the reused volume blocks (every word is written): no page faults
    // from call to call.
    at::Tensor strings = empty_volume({2, g.channels, g.height, g.width}, at::kLong);
    uint64_t* bits = reinterpret_cast<uint64_t*>(strings.data_ptr<int64_t>());
    census_strings(left.data_ptr<float>(), g, census_height, census_width, bits);
    census_strings(right.data_ptr<float>(), g, census_height, census_width, bits + n);
    return strings;
}

void census_cost(const at::Tensor& left, const at::Tensor& right, int64_t min_disparity,
                 int64_t num_disparities, int64_t census_height, int64_t census_width,
                 int64_t window, const std::optional<at::Tensor>& out_left,
                 const std::optional<at::Tensor>& out_right,
                 const std::optional<at::Tensor>& winner,
                 const std::optional<at::Tensor>& given) {
    constexpr const char* fn = "census_cost";
    const Geometry g = check_call(fn, left, right, min_disparity, num_disparities, window,
                                  out_left, out_right, winner);
    check_census_window(fn, census_height, census_width);
    const int64_t n = g.channels * g.height * g.width;
    at::Tensor strings;
    if (given) {
        TORCH_CHECK(given->device().is_cpu() && given->scalar_type() == at::kLong, fn,
                    ": strings must be a CPU int64 tensor, got ", given->scalar_type());
        lumora::check_dense(fn, "strings", *given);
        lumora::check_shape(fn, "strings", *given, {2, g.channels, g.height, g.width});
        strings = *given;
    } else {
        strings = census_strings_of(left, right, census_height, census_width);
    }
    const uint64_t* bits = reinterpret_cast<const uint64_t*>(strings.data_ptr<int64_t>());
    const int64_t nbits = g.channels * (census_height * census_width - 1);
    Inputs in{Cost::census, bits, bits + n, nullptr, nullptr,
              static_cast<float>(1.0 / (2.0 * static_cast<double>(nbits)))};
    run_volumes(in, g, data_or_null(out_left), data_or_null(out_right), data_or_null(winner));
}

void ad_cost(const at::Tensor& left, const at::Tensor& right, int64_t min_disparity,
             int64_t num_disparities, int64_t window, const std::optional<at::Tensor>& out_left,
             const std::optional<at::Tensor>& out_right, const std::optional<at::Tensor>& winner) {
    const Geometry g = check_call("ad_cost", left, right, min_disparity, num_disparities, window,
                                  out_left, out_right, winner);
    Inputs in{Cost::ad, nullptr, nullptr, left.data_ptr<float>(), right.data_ptr<float>(), 0.0f};
    run_volumes(in, g, data_or_null(out_left), data_or_null(out_right), data_or_null(winner));
}

}  // namespace lumora_ops
