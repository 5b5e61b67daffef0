// The stereo tool's refinement stages (see stereo_refine.h). Each works on
// whole image rows, rows in parallel; every value is computed by one task in
// a fixed order, so results do not depend on the number of threads.
#include "ops/stereo_refine.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "common/checks.h"

namespace lumora_ops {
namespace {

// Reduces a similarity volume to one disparity per pixel, rejects values on which the two views
// disagree, and smooths the map. Each stage checks its input, allocates its output and hands row
// ranges to parallel tasks. The (H, W) float map that one stage returns has the form the next one
// takes, with NaN meaning no value. The winner and median loops are written once and compiled per
// instruction set; pick_best and pick_median choose the form on first use.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The stages index the data through raw float pointers as y * w + x, so this has to pass before
// data_ptr is used.
void check_map(const char* fn, const char* name, const at::Tensor& t) {
    TORCH_CHECK(t.device().is_cpu() && t.scalar_type() == at::kFloat, fn, ": ", name,
                " must be a CPU float32 tensor, got ", t.scalar_type(), " on ", t.device().str());
    lumora::check_dense(fn, name, t);
}

// Running maximum over the levels of rows [y0, y1), a row's columns side by
// side; then the parabola through the winner and its neighbours.
inline __attribute__((always_inline)) void best_rows(const float* vol, int64_t levels,
                                                     int64_t h, int64_t w, int64_t lo,
                                                     bool subpixel, bool right_view, int64_t y0,
                                                     int64_t y1, float* best, int32_t* index,
                                                     int64_t* index_out, float* disp_out) {
    const int64_t plane = h * w;
    for (int64_t y = y0; y < y1; ++y) {
        const float* first = vol + y * w;
        for (int64_t x = 0; x < w; ++x) {
            // A NaN kept here would make each later comparison false and so win, hence -inf. If
            // all levels are NaN the index stays 0.
            best[x] = std::isnan(first[x]) ? -std::numeric_limits<float>::infinity() : first[x];
            index[x] = 0;
        }
        for (int64_t i = 1; i < levels; ++i) {
            const float* p = vol + i * plane + y * w;
            const int32_t level = static_cast<int32_t>(i);
            for (int64_t x = 0; x < w; ++x) {
                // Strictly greater keeps the lowest level on a tie and is false for a NaN p[x].
                // Selects instead of branches let the loop vectorise, with a 32-bit index as wide
                // as the float.
                const bool better = p[x] > best[x];
                best[x] = better ? p[x] : best[x];
                index[x] = better ? level : index[x];
            }
        }
        int64_t* idx_row = index_out + y * w;
        float* disp_row = disp_out + y * w;
        for (int64_t x = 0; x < w; ++x) {
            const int64_t i = index[x];
            idx_row[x] = i;
            float offset = 0.0f;
            if (subpixel && levels >= 3 && i > 0 && i < levels - 1) {
                const float* at = vol + y * w + x;
                const float c0 = at[i * plane], cm = at[(i - 1) * plane], cp = at[(i + 1) * plane];
                const float curvature = (cm - 2.0f * c0) + cp;
                // The neighbour levels' partners: x - d (left view) or x + d (right view).
                const int64_t dm = lo + i - 1, dp = lo + i + 1;
                // Left view, lo = 0, x = 3, winner i = 3: the next level's partner is 3 - 4 = -1,
                // off the image, so its value is no measurement to fit and the offset stays 0.
                const int64_t pm = right_view ? x + dm : x - dm, pp = right_view ? x + dp : x - dp;
                const bool seen = pm >= 0 && pm < w && pp >= 0 && pp < w;
                // The peak of the parabola through the three values: cm = 0.6, c0 = 1.0, cp = 0.8
                // give curvature -0.6 and offset -0.2 / -1.2 = 0.17, towards the larger neighbour.
                // A NaN neighbour makes the curvature NaN, so the test fails and the offset stays
                // 0.
                if (curvature < 0.0f && seen)
                    offset = std::min(std::max((cm - cp) / (2.0f * curvature), -0.5f), 0.5f);
            }
            disp_row[x] = static_cast<float>(i + lo) + offset;
        }
    }
}

#if defined(__x86_64__) && !defined(__clang__)
// best_rows is always_inline so that its loops are compiled inside this wrapper, with this
// target's instructions; an ordinary call would run baseline code.
__attribute__((target("avx512f,avx512bw,avx512vl,avx2")))
void best_avx512(const float* vol, int64_t levels, int64_t h, int64_t w, int64_t lo, bool sub,
                 bool rv, int64_t y0, int64_t y1, float* best, int32_t* index, int64_t* io,
                 float* d) {
    best_rows(vol, levels, h, w, lo, sub, rv, y0, y1, best, index, io, d);
}
__attribute__((target("avx2")))
void best_avx2(const float* vol, int64_t levels, int64_t h, int64_t w, int64_t lo, bool sub,
               bool rv, int64_t y0, int64_t y1, float* best, int32_t* index, int64_t* io,
               float* d) {
    best_rows(vol, levels, h, w, lo, sub, rv, y0, y1, best, index, io, d);
}
#endif
// The form for other CPUs and compilers. BestFn is taken from its signature, so the other wrappers
// must keep the same parameters.
void best_baseline(const float* vol, int64_t levels, int64_t h, int64_t w, int64_t lo, bool sub,
                   bool rv, int64_t y0, int64_t y1, float* best, int32_t* index, int64_t* io,
                   float* d) {
    best_rows(vol, levels, h, w, lo, sub, rv, y0, y1, best, index, io, d);
}

using BestFn = decltype(&best_baseline);

// Tries the widest set first, as CPUs with AVX-512 have AVX2 too. The bw and vl extensions both
// build on avx512f, so these two tests cover the wrapper's target list.
BestFn pick_best() {
#if defined(__x86_64__) && !defined(__clang__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
        return best_avx512;
    if (__builtin_cpu_supports("avx2")) return best_avx2;
#endif
    return best_baseline;
}

// Comparators (i, j), i < j, of Batcher's odd-even merge sort of n values:
// the network for the next power of two, without the comparators that reach
// past n (those positions would hold +inf, which never moves down).
std::vector<std::pair<int, int>> sorting_network(int n) {
    int size = 1;
    while (size < n) size <<= 1;
    std::vector<std::pair<int, int>> out;
    // p is the length of the sorted runs being merged into runs of 2p, k the distance compared;
    // the division test keeps a comparator inside one 2p block. For n = 3 the result is (0, 1),
    // (0, 2), (1, 2), and the pairs must be applied in that order.
    for (int p = 1; p < size; p <<= 1)
        for (int k = p; k >= 1; k >>= 1)
            for (int j = k % p; j + k < size; j += 2 * k)
                for (int i = 0; i < std::min(k, size - j - k); ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < n)
                        out.emplace_back(i + j, i + j + k);
    return out;
}

// Medians of rows [y0, y1): the size * size window values of a row's pixels
// are laid out as size * size rows of W (NaN as +inf, counted apart), sorted
// column-wise by the network with min and max over whole rows, and each
// pixel takes the lower middle of its non-NaN values.
inline __attribute__((always_inline)) void median_rows(
    const float* src, int64_t h, int64_t w, int64_t size, const std::pair<int, int>* network,
    int64_t comparators, int64_t y0, int64_t y1, float* padded, float* values, int32_t* counts,
    float* out) {
    const int64_t r = size / 2;
    const float inf = std::numeric_limits<float>::infinity();
    for (int64_t y = y0; y < y1; ++y) {
        std::fill(counts, counts + w, 0);
        for (int64_t dy = 0; dy < size; ++dy) {
            // Rows past the top or bottom repeat the edge row, and the fills below do the same for
            // columns, so each window has size * size entries. A 3 x 3 window at a corner holds
            // the corner pixel 4 times.
            const float* row = src + std::clamp<int64_t>(y + dy - r, 0, h - 1) * w;
            std::copy(row, row + w, padded + r);
            std::fill(padded, padded + r, row[0]);
            std::fill(padded + r + w, padded + 2 * r + w, row[w - 1]);
            for (int64_t dx = 0; dx < size; ++dx) {
                float* v = values + (dy * size + dx) * w;
                const float* p = padded + dx;
                for (int64_t x = 0; x < w; ++x) {
                    const bool nan = std::isnan(p[x]);
                    // With a NaN left in, std::min and std::max would both return their first
                    // argument and lose the other value; +inf just sorts behind the counted ones.
                    v[x] = nan ? inf : p[x];
                    counts[x] += nan ? 0 : 1;
                }
            }
        }
        // One comparator orders two whole rows, so all columns are sorted side by side; afterwards
        // the values in column x rise with the row number.
        for (int64_t c = 0; c < comparators; ++c) {
            float* a = values + network[c].first * w;
            float* b = values + network[c].second * w;
            for (int64_t x = 0; x < w; ++x) {
                const float lo = std::min(a[x], b[x]), hi = std::max(a[x], b[x]);
                a[x] = lo;
                b[x] = hi;
            }
        }
        const float* own = src + y * w;
        float* dst = out + y * w;
        // 9 counted values give row 4; 4 give row 1, the second smallest. A pixel that is not NaN
        // counts itself, so counts[x] is at least 1 and the index stays among the counted values.
        for (int64_t x = 0; x < w; ++x)
            dst[x] = std::isnan(own[x]) ? own[x] : values[((counts[x] - 1) / 2) * w + x];
    }
}

#if defined(__x86_64__) && !defined(__clang__)
// As with best_rows, the always_inline body takes on the target of the wrapper around it.
__attribute__((target("avx512f,avx512bw,avx512vl,avx2")))
void median_avx512(const float* src, int64_t h, int64_t w, int64_t size,
                   const std::pair<int, int>* net, int64_t n, int64_t y0, int64_t y1,
                   float* padded, float* values, int32_t* counts, float* out) {
    median_rows(src, h, w, size, net, n, y0, y1, padded, values, counts, out);
}
__attribute__((target("avx2")))
void median_avx2(const float* src, int64_t h, int64_t w, int64_t size,
                 const std::pair<int, int>* net, int64_t n, int64_t y0, int64_t y1,
                 float* padded, float* values, int32_t* counts, float* out) {
    median_rows(src, h, w, size, net, n, y0, y1, padded, values, counts, out);
}
#endif
void median_baseline(const float* src, int64_t h, int64_t w, int64_t size,
                     const std::pair<int, int>* net, int64_t n, int64_t y0, int64_t y1,
                     float* padded, float* values, int32_t* counts, float* out) {
    median_rows(src, h, w, size, net, n, y0, y1, padded, values, counts, out);
}

using MedianFn = decltype(&median_baseline);

// Uses the same tests in the same order as pick_best.
MedianFn pick_median() {
#if defined(__x86_64__) && !defined(__clang__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
        return median_avx512;
    if (__builtin_cpu_supports("avx2")) return median_avx2;
#endif
    return median_baseline;
}

}  // namespace

std::tuple<at::Tensor, at::Tensor> best_disparity(const at::Tensor& volume, int64_t min_disparity,
                                       bool subpixel, bool right_view) {
    constexpr const char* fn = "best_disparity";
    lumora::check_dim(fn, "volume", volume, 3);
    check_map(fn, "volume", volume);
    const int64_t levels = volume.size(0), h = volume.size(1), w = volume.size(2);
    TORCH_CHECK(levels >= 1, fn, ": volume needs at least one level, got ", volume.sizes());
    at::Tensor index = at::empty({h, w}, volume.options().dtype(at::kLong));
    at::Tensor disp = at::empty({h, w}, volume.options());
    if (h == 0 || w == 0) return {index, disp};
    // Chosen on the first call and kept; C++ runs this initialisation once even when several
    // threads arrive together.
    static const BestFn best = pick_best();
    const float* vol = volume.data_ptr<float>();
    int64_t* io = index.data_ptr<int64_t>();
    float* d = disp.data_ptr<float>();
    at::parallel_for(0, h, 4, [&](int64_t y0, int64_t y1) {
        std::vector<float> run(w);
        std::vector<int32_t> idx(w);
        best(vol, levels, h, w, min_disparity, subpixel, right_view, y0, y1, run.data(),
             idx.data(), io, d);
    });
    return {index, disp};
}

std::tuple<at::Tensor, at::Tensor> check_and_fill(const at::Tensor& left_disparity,
                                                  const at::Tensor& right_disparity,
                                                  double tolerance, bool fill) {
    constexpr const char* fn = "check_and_fill";
    lumora::check_dim(fn, "left_disparity", left_disparity, 2);
    check_map(fn, "left_disparity", left_disparity);
    check_map(fn, "right_disparity", right_disparity);
    lumora::check_shape(fn, "right_disparity", right_disparity, left_disparity.sizes());
    TORCH_CHECK(tolerance >= 0, fn, ": tolerance must be at least 0, got ", tolerance);
    const int64_t h = left_disparity.size(0), w = left_disparity.size(1);
    at::Tensor out = at::empty({h, w}, left_disparity.options());
    at::Tensor rejected = at::empty({h, w}, left_disparity.options().dtype(at::kBool));
    const float* dl = left_disparity.data_ptr<float>();
    const float* dr = right_disparity.data_ptr<float>();
    float* o = out.data_ptr<float>();
    bool* rej = rejected.data_ptr<bool>();
    // The tolerance is compared in float32, as a tensor compares with a Python float.
    const float tol = static_cast<float>(tolerance);
    const float last_column = static_cast<float>(w - 1);
    at::parallel_for(0, h, 16, [&](int64_t y0, int64_t y1) {
        for (int64_t y = y0; y < y1; ++y) {
            const float* l = dl + y * w;
            const float* r = dr + y * w;
            float* dst = o + y * w;
            bool* bad = rej + y * w;
            for (int64_t x = 0; x < w; ++x) {
                // Rounded half to even, as torch.round.
                const float target = std::nearbyint(static_cast<float>(x) - l[x]);
                const bool inside = target >= 0.0f && target <= last_column;
                // The target becomes an index just when it lies on the row, as converting NaN or a
                // huge float to an integer is undefined. A NaN in the right map makes the
                // comparison false, so the pixel is rejected.
                const bool ok = inside && std::abs(l[x] - r[inside ? int64_t(target) : 0]) <= tol;
                bad[x] = !ok;
                dst[x] = ok ? l[x] : kNaN;
            }
            if (!fill) continue;
            // Nearest passing value to the left, then the smaller of it and the
            // nearest to the right (std::fmin takes the one that exists).
            float from_left = kNaN;
            // bad, not dst, tells which pixels passed, because dst takes on borrowed values that
            // must not become sources. For 5, bad, bad, 3, bad this pass gives 5, 5, 5, 3, 3 and
            // the next one 5, 3, 3, 3, 3.
            for (int64_t x = 0; x < w; ++x) {
                if (!bad[x]) from_left = dst[x];
                else dst[x] = from_left;
            }
            float from_right = kNaN;
            for (int64_t x = w - 1; x >= 0; --x) {
                // The smaller disparity is the farther surface, to which a pixel hidden from the
                // other view usually belongs. Filled pixels stay marked in rejected.
                if (!bad[x]) from_right = l[x];
                else dst[x] = std::fmin(dst[x], from_right);
            }
        }
    });
    return {out, rejected};
}

at::Tensor median_filter(const at::Tensor& disparity, int64_t size) {
    constexpr const char* fn = "median_filter";
    lumora::check_dim(fn, "disparity", disparity, 2);
    check_map(fn, "disparity", disparity);
    // The upper limit bounds the memory: each task holds size * size rows of w floats, 961 rows at
    // size 31.
    TORCH_CHECK(size >= 1 && size % 2 == 1 && size <= 31, fn,
                ": size must be odd, from 1 to 31, got ", size);
    const int64_t h = disparity.size(0), w = disparity.size(1), r = size / 2;
    at::Tensor out = at::empty({h, w}, disparity.options());
    const float* src = disparity.data_ptr<float>();
    float* o = out.data_ptr<float>();
    if (h == 0 || w == 0) return out;
    static const MedianFn run = pick_median();
    // The network depends on size alone, so one copy is read by all tasks. For size 1 it is empty
    // and the filter returns a copy of its input.
    const std::vector<std::pair<int, int>> network = sorting_network(int(size * size));
    at::parallel_for(0, h, 4, [&](int64_t y0, int64_t y1) {
        std::vector<float> padded(w + 2 * r), values(size * size * w);
        std::vector<int32_t> counts(w);
        run(src, h, w, size, network.data(), int64_t(network.size()), y0, y1, padded.data(),
            values.data(), counts.data(), o);
    });
    return out;
}

}  // namespace lumora_ops
