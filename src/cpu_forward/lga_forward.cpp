// The CPU LGA forward on host vectors: a task per pixel row of a group, taken
// through all its slices; the elements of a row are the lanes, each element's
// terms added in the order of lga_forward_elements (common/lga_bodies.h), so
// each lane gets the scalar body's bits.
#include "cpu_forward/lga_forward.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/host_parallel.h"
#include "common/host_simd.h"
#include "common/lga_bodies.h"

namespace lumora {
namespace host {
namespace {

using namespace simd;

// How a chunk's lanes find their window columns. kInner: every lane's window
// columns lie inside the row. kRowEnd: one vector at either end of a row at
// least kVec + radius wide, radius < kVec; for window column c its values are
// the vector's own columns moved by c lanes, and the element itself for the
// lanes whose column falls off the row. kAny: tested lane by lane.
enum LgaCols { kInner, kRowEnd, kAny };
constexpr int kMaxRowEndSize = 2 * kVec - 1;
struct RowEndCols {
    int at[kMaxRowEndSize];      // where the vector's load starts, relative to column c = 0
    IntLanes from[kMaxRowEndSize];  // which loaded lane each lane takes
    IntLanes off[kMaxRowEndSize];   // lanes whose column is off the row
};

// Stores G vectors of sums, or only the lanes from `keep` on of a single one.
template <int G>
LUMORA_INLINE void store_sums(float* dst, const Vec* sum, int keep) {
    if (keep == 0) {
        for (int g = 0; g < G; ++g) store(dst + g * kVec, sum[g]);
        return;
    }
    float lane[kVec];
    store(lane, sum[0]);
    std::memcpy(dst + keep, lane + keep, sizeof(float) * (kVec - keep));
}

// LGA forward of G vectors of neighbouring elements of one row, starting at
// `index`: the window sum of lga_forward_elements with the row's elements as
// lanes, each element's terms added in the same order. `w` holds the lanes'
// weights, window position k at w + k * G * kVec. Only lanes from `keep` on
// are stored (the others' sums are made and dropped). kRadius >= 0 fixes the
// radius at compile time, so that the window loops unroll (fully where the
// window lies inside the group).
template <int G, LgaCols kCols, int kRadius>
LUMORA_INLINE void lga_chunk(int index, const float* bottom_data, const float* w,
                             const RowEndCols& ends, int height, int width, int channel,
                             int runtime_radius, float* top_data, int keep, bool from_zero) {
    const int radius = kRadius >= 0 ? kRadius : runtime_radius;
    const int step = height * width;
    const lumora::LgaElement e = lumora::lga_decompose(index, height, width, channel, radius);
    Vec sum[G], centre[G];
    for (int g = 0; g < G; ++g) {
        sum[g] = from_zero ? Vec{} : load(top_data + index + g * kVec);
        centre[g] = load(bottom_data + index + g * kVec);
    }
    // Vector g's values at window column c of the row that `row` points into
    // (at the lanes' own columns).
    auto value = [&](const float* row, int c, int g) __attribute__((always_inline)) {
        if (kCols == kInner) return load(row + c + g * kVec);
        if (kCols == kRowEnd) {
            const int i = c + radius;
            return ends.off[i] ? centre[g] : __builtin_shuffle(load(row + ends.at[i]), ends.from[i]);
        }
        const int cc = e.col + c + g * kVec;
        if (cc >= 0 && cc + kVec - 1 < width) return load(row + c + g * kVec);
        float lane[kVec];
        const int shift = int(row - bottom_data) - index + c;
        for (int l = 0; l < kVec; ++l) {
            const int at = index + g * kVec + l;
            lane[l] = cc + l >= 0 && cc + l < width ? bottom_data[at + shift] : bottom_data[at];
        }
        return load(lane);
    };
    if (kCols != kAny && kRadius >= 0 && e.depth >= 1 && e.depth + 1 < channel &&
        e.row >= radius && e.row + radius < height) {
        // The whole window inside the group: straight-line code.
        constexpr int kSize = 2 * kRadius + 1;
        const float* src = bottom_data + index - step - radius * width;
#pragma GCC unroll 4
        for (int d = 0; d < 3; ++d)
#pragma GCC unroll 8
            for (int r = 0; r < kSize; ++r) {
                const float* row = src + d * step + r * width;
#pragma GCC unroll 8
                for (int c = -kRadius; c <= kRadius; ++c, w += G * kVec)
                    for (int g = 0; g < G; ++g)
                        sum[g] = sum[g] + load(w + g * kVec) * value(row, c, g);
            }
        store_sums<G>(top_data + index, sum, keep);
        return;
    }
    for (int d = -1; d <= 1; ++d) {
        const bool slice_in = e.depth + d >= 0 && e.depth + d < channel;
        for (int r = -radius; r <= radius; ++r) {
            const bool row_in = slice_in && e.row + r >= 0 && e.row + r < height;
            if (!row_in) {
                for (int c = -radius; c <= radius; ++c, w += G * kVec)
                    for (int g = 0; g < G; ++g) sum[g] = sum[g] + load(w + g * kVec) * centre[g];
                continue;
            }
            const float* row = bottom_data + index + d * step + r * width;
            for (int c = -radius; c <= radius; ++c, w += G * kVec)
                for (int g = 0; g < G; ++g)
                    sum[g] = sum[g] + load(w + g * kVec) * value(row, c, g);
        }
    }
    store_sums<G>(top_data + index, sum, keep);
}

// Slices whose forward runs in blocks of this many (see lga_slice_block).
constexpr int kLgaSlices = 8;

// LGA forward of the G vectors from `first` (slice s of a row) in slices s to
// s + kLgaSlices - 1, all of which have both neighbouring slices and every
// window column inside the row: the same sums as lga_chunk, a vector at a
// time with the block's slices together, so that each weight is loaded once
// for kLgaSlices sums. Window rows off the plane use the element's own value.
template <int G, int kRadius>
LUMORA_INLINE void lga_slice_block(int first, int row, const float* bottom_data, const float* w,
                                   int height, int width, int runtime_radius, float* top_data,
                                   int keep, bool from_zero) {
    const int radius = kRadius >= 0 ? kRadius : runtime_radius;
    const int step = height * width;
    constexpr int kS = kLgaSlices, kLanes = G * kVec;
    for (int g = 0; g < G; ++g) {
        const int at = first + g * kVec;
        Vec sum[kS];
        for (int u = 0; u < kS; ++u) sum[u] = from_zero ? Vec{} : load(top_data + at + u * step);
        const float* wk = w + g * kVec;
        for (int d = -1; d <= 1; ++d)
#pragma GCC unroll 8
            for (int r = -radius; r <= radius; ++r) {
                if (row + r < 0 || row + r >= height) {
                    for (int c = -radius; c <= radius; ++c, wk += kLanes) {
                        const Vec wv = load(wk);
                        for (int u = 0; u < kS; ++u)
                            sum[u] = sum[u] + wv * load(bottom_data + at + u * step);
                    }
                    continue;
                }
                const float* src = bottom_data + at + d * step + r * width;
#pragma GCC unroll 8
                for (int c = -radius; c <= radius; ++c, wk += kLanes) {
                    const Vec wv = load(wk);
                    for (int u = 0; u < kS; ++u) sum[u] = sum[u] + wv * load(src + u * step + c);
                }
            }
        for (int u = 0; u < kS; ++u) store_sums<1>(top_data + at + u * step, &sum[u], keep);
    }
}

// lga_slice_block over slices [1, last) of the chunk at `first` (slice 0):
// a routine of its own, so that the slice-by-slice code keeps its own
// registers and layout. The blocks' windows' last rows are fetched into cache
// one block ahead.
template <int G>
LUMORA_WIDE_SIMD __attribute__((noinline)) void lga_slice_blocks(
    int first, int last, int row, const float* bottom_data, const float* w, int height, int width,
    int channel, int radius, float* top_data, int keep, bool from_zero) {
    const int step = height * width, lanes = G * kVec;
    const int ahead_row = std::min(row + radius, height - 1) - row;
    auto blocks = [&](auto block) __attribute__((always_inline)) {
        for (int slice = 1; slice < last; slice += kLgaSlices) {
            if (slice + kLgaSlices < channel) {
                const int at = first + (slice + kLgaSlices) * step;
                for (int u = 0; u < kLgaSlices && slice + kLgaSlices + u < channel; ++u)
                    for (int f = -radius; f < lanes + radius; f += 16)
                        __builtin_prefetch(bottom_data + at + u * step + ahead_row * width + f, 0);
            }
            block(first + slice * step, row, bottom_data, w, height, width, radius, top_data,
                  keep, from_zero);
        }
    };
    if (radius == 2)
        blocks(lga_slice_block<G, 2>);
    else
        blocks(lga_slice_block<G, -1>);
}

// One chunk of G*kVec columns of one pixel row, in every slice of its group
// (with `keep`, only lanes from `keep` on are stored).
// The chunk's weights are the same in all slices: they are copied once into a
// compact buffer (the weight planes, one plane apart, would share cache sets)
// and serve every slice from there.
template <int G>
LUMORA_INLINE void lga_column_chunk(int first, const float* bottom_data, const float* filters,
                                    int height, int width, int channel, int radius,
                                    float* top_data, std::vector<float>& wbuf, bool from_zero,
                                    int keep = 0) {
    const int step = height * width, wsize = 2 * radius + 1, K = 3 * wsize * wsize;
    const int lanes = G * kVec;
    const lumora::LgaElement e = lumora::lga_decompose(first, height, width, channel, radius);
    if (wbuf.size() < size_t(K) * lanes) wbuf.resize(size_t(K) * lanes);
    for (int k = 0; k < K; ++k)
        for (int g = 0; g < G; ++g)
            store(wbuf.data() + size_t(k) * lanes + g * kVec,
                  load(filters + e.fbase + size_t(k) * step + g * kVec));
    const bool inner = e.col - radius >= 0 && e.col + lanes - 1 + radius < width;
    const bool row_end = G == 1 && radius < kVec && width >= kVec + radius &&
                         (e.col == 0 || e.col + kVec == width);
    RowEndCols ends;
    if (row_end && !inner)
        for (int c = -radius; c <= radius; ++c) {
            const int i = c + radius;
            const bool moved = e.col + c < 0 || e.col + c + kVec > width;
            ends.at[i] = moved ? 0 : c;
            ends.from[i] = iota() + (moved ? c : 0);
            ends.off[i] = ends.from[i] < 0 || ends.from[i] >= kVec;
        }
    // Two slices ahead, the window's last row (the one no earlier row of the
    // group has brought into cache) and the sums are fetched into cache.
    const int ahead_row = std::min(e.row + radius, height - 1) - e.row;
    // Inside the row, slices 1 to last - 1 in blocks (lga_slice_blocks), the
    // others one by one. Radius 1 stays slice by slice: with 27 weights the
    // loads saved do not pay for the block's slices competing for cache sets
    // (they lie a plane apart).
    const int last = inner && radius >= 2 && channel >= kLgaSlices + 2
                         ? 1 + (channel - 2) / kLgaSlices * kLgaSlices : 1;
    if (last > 1)
        lga_slice_blocks<G>(first, last, e.row, bottom_data, wbuf.data(), height, width, channel,
                            radius, top_data, keep, from_zero);
    auto slices = [&](auto chunk) __attribute__((always_inline)) {
        for (int slice = 0; slice < channel; slice = slice == 0 ? last : slice + 1) {
            if (slice + 2 < channel) {
                const int at = first + (slice + 2) * step;
                for (int f = -radius; f < lanes + radius; f += 16)
                    __builtin_prefetch(bottom_data + at + ahead_row * width + f, 0);
                for (int f = 0; f < lanes; f += 16) __builtin_prefetch(top_data + at + f, 1);
            }
            chunk(first + slice * step, bottom_data, wbuf.data(), ends, height, width, channel,
                  radius, top_data, keep, from_zero);
        }
    };
    if (inner && radius == 1)
        slices(lga_chunk<G, kInner, 1>);
    else if (inner && radius == 2)
        slices(lga_chunk<G, kInner, 2>);
    else if (inner)
        slices(lga_chunk<G, kInner, -1>);
    else if (row_end && radius == 1)
        slices(lga_chunk<G, kRowEnd, 1>);
    else if (row_end && radius == 2)
        slices(lga_chunk<G, kRowEnd, 2>);
    else if (row_end)
        slices(lga_chunk<G, kRowEnd, -1>);
    else
        slices(lga_chunk<G, kAny, -1>);
}

// LGA forward over pixel rows [begin, end) (row `item` of group item / height),
// each in every slice of its group: the first 8 columns, then chunks of 32
// columns whose windows stay inside the row, then chunks of 8, then the last
// columns as the row's last 8 of which only those are stored. Only the
// vectors at the row's ends test columns.
LUMORA_WIDE_SIMD void lga_rows(int64_t begin, int64_t end, const float* bottom_data,
                               const float* filters, int height, int width, int channel,
                               int radius, float* top_data, bool from_zero) {
    constexpr int kChunk = 4;
    static thread_local std::vector<float> wbuf;
    const int step = height * width;
    for (int64_t item = begin; item < end; ++item) {
        const int group = int(item / height), row = int(item % height);
        const int start = group * channel * step + row * width;
        int col = 0;
        if (radius > 0 && width >= kVec) {
            lga_column_chunk<1>(start, bottom_data, filters, height, width, channel, radius,
                                top_data, wbuf, from_zero);
            col = kVec;
        }
        for (; col + kChunk * kVec + radius <= width; col += kChunk * kVec)
            lga_column_chunk<kChunk>(start + col, bottom_data, filters, height, width, channel,
                                     radius, top_data, wbuf, from_zero);
        for (; col + kVec <= width; col += kVec)
            lga_column_chunk<1>(start + col, bottom_data, filters, height, width, channel,
                                radius, top_data, wbuf, from_zero);
        if (col < width && width >= kVec) {
            lga_column_chunk<1>(start + width - kVec, bottom_data, filters, height, width,
                                channel, radius, top_data, wbuf, from_zero, kVec - (width - col));
            col = width;
        }
        for (; col < width; ++col)
            for (int slice = 0; slice < channel; ++slice) {
                const int index = start + col + slice * step;
                if (from_zero) top_data[index] = 0.0f;
                lumora::lga_forward_elements<RoundEach, 1>(index, bottom_data, filters, height,
                                                           width, channel, radius, top_data);
            }
    }
}

}  // namespace

void lga_forward(int n, const float* bottom_data, const float* filters, int height, int width,
                 int channel, int radius, float* top_data, bool from_zero) {
    if (n <= 0 || width < 1 || height < 1 || channel < 1 || radius < 0) return;
    // One task item per pixel row of a group, taken through all its slices, so
    // that the row's weights are read from memory once.
    const int64_t step = int64_t(height) * width;
    const int64_t items = int64_t(n) / (step * channel) * height;
    const int64_t work = int64_t(width) * channel * 3 * (2 * int64_t(radius) + 1) *
                         (2 * int64_t(radius) + 1);
    at::parallel_for(0, items, grain_for(work), [&](int64_t begin, int64_t end) {
        lga_rows(begin, end, bottom_data, filters, height, width, channel, radius, top_data,
                 from_zero);
    });
}

}  // namespace host
}  // namespace lumora
