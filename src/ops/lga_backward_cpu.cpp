// CPU backward of LGA. The per-element bodies are those of the GPU kernels
// (common/lga_bodies.h) with separate rounding of every product and sum; the
// hot loops run over vectors of 8 neighbouring elements, each lane doing the
// body's operations in the body's order, so they give the body's bits.
#include "ops/lga_backward_cpu.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/checks.h"
#include "common/dims.h"
#include "common/host_simd.h"
#include "common/lga_bodies.h"
#include "ops/backward_common.h"
#include "ops/host_alloc.h"
#include "ops/scalar_cpu.h"

namespace lumora_ops {
namespace {

using lumora::RoundEach;
using namespace backward_detail;
using namespace lumora::simd;


// LGA backward. A work item is one pixel row of one group, taken through all
// slices of the group for both gradients: the input gradient of the row in
// every slice and the filter gradient of the row in every weight plane. The
// row is cut into chunks of kVec neighbouring columns, one element per lane,
// and each lane performs the operations of the per-element bodies
// (lga_data_backward_element, lga_filter_backward_element) in their order
// with their rounding, so every element gets the bodies' bits. Vectorising
// across elements keeps each element's own order of additions.
//
// Inside the row, four chunks run together (four independent sums per step
// of the input gradient). A chunk whose windows cross a row end computes the
// inside and the outside term of every window column and picks one lane by
// lane. A row that is not a whole number of chunks ends with a chunk over its
// last kVec columns, of which only the lanes not yet done are stored. Rows
// narrower than kVec use the per-element bodies.

typedef int32_t IVec __attribute__((vector_size(32)));

struct LgaArgs {
    const float* bottom;  // the forward input
    const float* filters;
    const float* top_diff;
    float* bottom_diff;
    float* filter_diff;
    int height, width, channel, radius;
    int64_t n, nf;  // element counts of the input and of the filters
    // The filter gradient's prior contents are not read: its sums start at
    // zero (the bits of adding to a zero-filled tensor).
    bool fresh;
};

// base[pos .. pos + kVec) with the lanes outside [0, limit) zero: a chunk's
// neighbour that may lie before the tensor's start or past its end.
LUMORA_INLINE Vec load_bounded(const float* base, int64_t pos, int64_t limit) {
    if (pos >= 0 && pos + kVec <= limit) return load(base + pos);
    Vec v = {};
    for (int l = 0; l < kVec; ++l)
        if (pos + l >= 0 && pos + l < limit) v[l] = base[pos + l];
    return v;
}

// Stores the lanes from `keep` on.
LUMORA_INLINE void store_from(float* dst, Vec v, int keep) {
    if (keep == 0) {
        store(dst, v);
        return;
    }
    float lane[kVec];
    store(lane, v);
    std::memcpy(dst + keep, lane + keep, sizeof(float) * (kVec - keep));
}

// Copies n >= kVec floats by vectors, the last one ending at n: a tile's rows
// are short, and a library call per row costs more than its copy.
LUMORA_INLINE void copy_row(float* dst, const float* src, int n) {
    int i = 0;
    for (; i + kVec <= n; i += kVec) store(dst + i, load(src + i));
    if (i < n) store(dst + n - kVec, load(src + n - kVec));
}

// Lanes of the chunk at `col` whose column col + lane + c is off the row.
LUMORA_INLINE IVec off_row(int col, int c, int width) {
    const IVec cc = IVec{0, 1, 2, 3, 4, 5, 6, 7} + (col + c);
    return (cc < 0) | (cc >= width);
}

// Radii up to which the input gradient keeps its window rows' tests in an array.
constexpr int kMaxRadiusRows = 8;

// Where a chunk reads its neighbourhood: the output gradient and the input at
// (slice 0, window row 0, the chunk's first column), slices and rows `slice`
// and `row` floats apart, in a compact copy of the rows that the chunk's
// windows reach (a tile).
struct LgaSource {
    const float* td;
    const float* x;
    int64_t slice, row;
};

// The weights of G neighbouring chunks (G * kVec columns), the same in every
// slice, into `buf` (2 * 3*wsize^2 * G vectors): first those of the inside
// terms (plane k' = 3*wsize^2 - 1 - k at the neighbour's pixel), then the
// elements' own weights of the outside terms (plane k).
template <int kRadius, int G, bool kEdge>
LUMORA_INLINE void lga_chunk_weights(const LgaArgs& a, int64_t fbase, int row, float* buf) {
    const int radius = kRadius >= 0 ? kRadius : a.radius;
    const int W = a.width, H = a.height;
    const int wsize = 2 * radius + 1, K = 3 * wsize * wsize;
    const int64_t step = int64_t(H) * W;
    constexpr int kLanes = G * kVec;
    float* fin = buf;
    float* fout = buf + K * kLanes;
    for (int k = 0; k < K; ++k) {
        const int r = (k / wsize) % wsize - radius, c = k % wsize - radius;
        const bool row_in = row + r >= 0 && row + r < H;
        const int64_t pos = fbase + (K - 1 - k) * step + r * W + c;
        for (int g = 0; g < G; ++g) {
            store(fout + k * kLanes + g * kVec, load(a.filters + fbase + k * step + g * kVec));
            Vec v = {};
            if (row_in)
                v = kEdge ? load_bounded(a.filters, pos, a.nf) : load(a.filters + pos + g * kVec);
            store(fin + k * kLanes + g * kVec, v);
        }
    }
}

// Input gradients of G neighbouring chunks in every slice of their group into
// `out` (the chunk's first element of slice 0, slices `out_step` apart), with
// the weights of lga_chunk_weights. Only G == 1 chunks may cross a row end
// (kEdge).
template <int kRadius, int G, bool kEdge>
LUMORA_INLINE void lga_data_backward_chunks(const LgaArgs& a, const LgaSource& s, float* out,
                                            int64_t out_step, int row, int col, int keep,
                                            const float* buf) {
    static_assert(G == 1 || !kEdge, "only single chunks cross a row end");
    const int radius = kRadius >= 0 ? kRadius : a.radius;
    const int W = a.width, H = a.height, C = a.channel;
    const int wsize = 2 * radius + 1, K = 3 * wsize * wsize;
    constexpr int kLanes = G * kVec;
    bool rows_in[2 * (kRadius >= 0 ? kRadius : kMaxRadiusRows) + 1];
    const bool rows_known = kRadius >= 0 || radius <= kMaxRadiusRows;
    for (int r = -radius; r <= radius && rows_known; ++r)
        rows_in[r + radius] = row + r >= 0 && row + r < H;
    // Slices [1, last) in blocks of kSlices, one chunk at a time: a weight is
    // loaded once for the block's kSlices sums (every slice of a block has
    // both neighbouring slices). The others one by one below.
    constexpr int kSlices = 8;
    const int last = !kEdge && C >= kSlices + 2 ? 1 + (C - 2) / kSlices * kSlices : 1;
    for (int g = 0; g < G && last > 1; ++g)
        for (int i0 = 1; i0 < last; i0 += kSlices) {
            const float* centre = s.td + i0 * s.slice + g * kVec;
            Vec sum[kSlices];
            for (int u = 0; u < kSlices; ++u) sum[u] = Vec{};
            const float* fi = buf + g * kVec;
            const float* fo = buf + K * kLanes + g * kVec;
            for (int d = -1; d <= 1; ++d)
#pragma GCC unroll 8
                for (int r = -radius; r <= radius; ++r) {
                    const bool row_in = rows_known ? rows_in[r + radius] : row + r >= 0 && row + r < H;
                    const float* q = centre + d * s.slice + r * s.row;
                    if (!row_in) {
                        for (int c = -radius; c <= radius; ++c, fi += kLanes, fo += kLanes) {
                            const Vec w = load(fo);
                            for (int u = 0; u < kSlices; ++u)
                                sum[u] = sum[u] + load(centre + u * s.slice) * w;
                        }
                        continue;
                    }
#pragma GCC unroll 8
                    for (int c = -radius; c <= radius; ++c, fi += kLanes, fo += kLanes) {
                        const Vec w = load(fi);
                        for (int u = 0; u < kSlices; ++u)
                            sum[u] = sum[u] + load(q + u * s.slice + c) * w;
                    }
                }
            for (int u = 0; u < kSlices; ++u) {
                float* at = out + (i0 + u) * out_step + g * kVec;
                if (G == 1)
                    store_from(at, sum[u], keep);
                else
                    store(at, sum[u]);
            }
        }
    for (int i = 0; i < C; i = i == 0 ? last : i + 1) {
        const float* centre = s.td + i * s.slice;
        Vec own[G], sum[G];
        for (int g = 0; g < G; ++g) {
            own[g] = load(centre + g * kVec);
            sum[g] = Vec{};
        }
        const float* fi = buf;
        const float* fo = buf + K * kLanes;
        for (int d = -1; d <= 1; ++d) {
            const bool slice_in = i + d >= 0 && i + d < C;
#pragma GCC unroll 8
            for (int r = -radius; r <= radius; ++r) {
                const bool row_in =
                    slice_in && (rows_known ? rows_in[r + radius] : row + r >= 0 && row + r < H);
                const float* q = centre + d * s.slice + r * s.row;
                if (!row_in) {
#pragma GCC unroll 8
                    for (int c = -radius; c <= radius; ++c, fi += kLanes, fo += kLanes)
                        for (int g = 0; g < G; ++g)
                            sum[g] = sum[g] + own[g] * load(fo + g * kVec);
                    continue;
                }
#pragma GCC unroll 8
                for (int c = -radius; c <= radius; ++c, fi += kLanes, fo += kLanes)
                    for (int g = 0; g < G; ++g) {
                        Vec t = load(q + c + g * kVec) * load(fi + g * kVec);
                        if (kEdge) t = off_row(col, c, W) ? own[g] * load(fo + g * kVec) : t;
                        sum[g] = sum[g] + t;
                    }
            }
        }
        if (G == 1)
            store_from(out + i * out_step, sum[0], keep);
        else
            for (int g = 0; g < G; ++g) store(out + i * out_step + g * kVec, sum[g]);
    }
}

// Filter gradients of one chunk at window positions (d, r, c) with r in
// [r0, r0 + kRows) and c in [c0, c0 + count), count <= kCols, summed over the
// slices in ascending order in registers. `fpos` is the filter element of
// (d, r0, c0); planes are `step` apart.
template <int kRows, int kCols, bool kEdge>
LUMORA_INLINE void lga_filter_backward_pass(const LgaArgs& a, const LgaSource& s, int64_t fpos,
                                            int row, int col, int keep, int d, int r0, int c0,
                                            int count) {
    const int W = a.width, H = a.height, C = a.channel, radius = a.radius;
    const int wsize = 2 * radius + 1;
    const int64_t step = int64_t(H) * W;
    Vec acc[kRows][kCols];
    for (int j = 0; j < kRows; ++j)
        for (int m = 0; m < kCols; ++m)
            if (m < count)
                acc[j][m] = a.fresh ? Vec{} : load(a.filter_diff + fpos + (j * wsize + m) * step);
    bool row_in[kRows];
    for (int j = 0; j < kRows; ++j) row_in[j] = row + r0 + j >= 0 && row + r0 + j < H;
    const float* td_at = s.td;
    const float* x_at = s.x;
    const float* window = s.x + d * s.slice + r0 * s.row + c0;  // (d, r0, c0) of slice 0
    for (int i = 0; i < C; ++i, td_at += s.slice, x_at += s.slice, window += s.slice) {
        const Vec td = load(td_at);
        const Vec x = load(x_at);
        const bool slice_in = i + d >= 0 && i + d < C;
        for (int j = 0; j < kRows; ++j) {
            if (!(slice_in && row_in[j])) {
                for (int m = 0; m < kCols; ++m)
                    if (m < count) acc[j][m] = acc[j][m] + td * x;
                continue;
            }
            const float* src = window + j * s.row;
            for (int m = 0; m < kCols; ++m) {
                if (m >= count) continue;
                Vec v = load(src + m);
                if (kEdge) v = off_row(col, c0 + m, W) ? x : v;
                acc[j][m] = acc[j][m] + td * v;
            }
        }
    }
    for (int j = 0; j < kRows; ++j)
        for (int m = 0; m < kCols; ++m)
            if (m < count)
                store_from(a.filter_diff + fpos + (j * wsize + m) * step, acc[j][m], keep);
}

// All filter gradients of one chunk; `fbase` is its filter element of plane 0.
template <int kRadius, bool kEdge>
LUMORA_INLINE void lga_filter_backward_chunk(const LgaArgs& a, const LgaSource& s, int64_t fbase,
                                             int row, int col, int keep) {
    const int radius = kRadius >= 0 ? kRadius : a.radius;
    const int wsize = 2 * radius + 1, wsize2 = wsize * wsize;
    const int64_t step = int64_t(a.height) * a.width;
    for (int d = -1; d <= 1; ++d) {
        const int64_t plane0 = fbase + (d + 1) * wsize2 * step;  // position (d, -radius, -radius)
        if (kRadius == 1) {
            lga_filter_backward_pass<3, 3, kEdge>(a, s, plane0, row, col, keep, d, -1, -1, 3);
        } else if (kRadius == 2) {
            for (int r = -2; r <= 2; ++r)
                lga_filter_backward_pass<1, 5, kEdge>(a, s, plane0 + (r + 2) * 5 * step, row, col,
                                                      keep, d, r, -2, 5);
        } else {
            constexpr int kCols = 8;
            for (int r = -radius; r <= radius; ++r)
                for (int c0 = -radius; c0 <= radius; c0 += kCols)
                    lga_filter_backward_pass<1, kCols, kEdge>(
                        a, s, plane0 + ((r + radius) * wsize + (c0 + radius)) * step, row, col,
                        keep, d, r, c0, std::min(kCols, radius + 1 - c0));
        }
    }
}

// Both gradients of G neighbouring chunks from column `col` of pixel row `row`
// of the group whose slice 0 starts at `dbase` and plane 0 at `fbase`.
// The chunks first copy the rows that their windows reach, in every slice,
// into a compact tile: the same rows are read by many passes, and in the
// tensors the slices of one pixel lie a plane apart, so that they compete for
// the same cache sets.
template <int kRadius, int G, bool kEdge>
LUMORA_INLINE void lga_backward_chunks(const LgaArgs& a, int64_t dbase, int64_t fbase, int row,
                                       int col, int keep, float* buf, float* tile) {
    const int radius = kRadius >= 0 ? kRadius : a.radius;
    const int W = a.width, H = a.height, C = a.channel;
    const int64_t step = int64_t(H) * W;
    lga_chunk_weights<kRadius, G, kEdge>(a, fbase + col, row, buf);
    // Fetched into cache ahead: the weights and the filter gradients of the
    // next columns (each plane is a stream of its own, too many for the
    // processor to follow), and the window row of the next pixel row that
    // none of the earlier rows brought in. Prefetches do not fault, so the
    // last columns of the tensors may ask past their ends.
    {
        constexpr int kLanes = G * kVec;
        const int K = 3 * (2 * radius + 1) * (2 * radius + 1);
        const int64_t next = fbase + col + kLanes;
        for (int k = 0; k < K; ++k)
            for (int f = 0; f < kLanes; f += 16) {
                __builtin_prefetch(a.filters + next + k * step + f, 0);
                __builtin_prefetch(a.filter_diff + next + k * step + f, 1);
            }
        const int64_t ahead = dbase + int64_t(radius + 1) * W + col;
        for (int i = 0; i < C; ++i)
            for (int f = 0; f < kLanes; f += 16) {
                __builtin_prefetch(a.top_diff + ahead + i * step + f, 0);
                __builtin_prefetch(a.bottom + ahead + i * step + f, 0);
            }
    }
    // Columns [col - radius, col + G * kVec + radius) of the window rows; those
    // off the row (at a row end) are zero and never chosen.
    const int tw = G * kVec + 2 * radius, rows = 2 * radius + 1;
    const int64_t ts = int64_t(rows) * tw, half = int64_t(C) * ts;
    const int lo = std::max(0, col - radius), hi = std::min(W, col + G * kVec + radius);
    const int skip = lo - (col - radius), len = hi - lo;
    for (int i = 0; i < C; ++i)
        for (int j = 0; j < rows; ++j) {
            const int rr = row + j - radius;
            if (rr < 0 || rr >= H) continue;
            const int64_t from = dbase + i * step + (j - radius) * int64_t(W) + lo;
            float* td_row = tile + i * ts + j * tw;
            float* x_row = td_row + half;
            if (kEdge) {
                std::fill(td_row, td_row + skip, 0.0f);
                std::fill(td_row + skip + len, td_row + tw, 0.0f);
                std::fill(x_row, x_row + skip, 0.0f);
                std::fill(x_row + skip + len, x_row + tw, 0.0f);
            }
            copy_row(td_row + skip, a.top_diff + from, len);
            copy_row(x_row + skip, a.bottom + from, len);
        }
    const int64_t centre = int64_t(radius) * tw + radius;
    LgaSource s;
    s.td = tile + centre;
    s.x = tile + half + centre;
    s.slice = ts;
    s.row = tw;
    lga_data_backward_chunks<kRadius, G, kEdge>(a, s, a.bottom_diff + dbase + col, step, row, col,
                                                keep, buf);
    for (int g = 0; g < G; ++g) {
        LgaSource sg = s;
        sg.td += g * kVec;
        sg.x += g * kVec;
        lga_filter_backward_chunk<kRadius, kEdge>(a, sg, fbase + col + g * kVec, row,
                                                  col + g * kVec, keep);
    }
}

template <int kRadius>
LUMORA_INLINE void lga_backward_rows_radius(int64_t begin, int64_t end, const LgaArgs& a) {
    constexpr int kChunk = 4;  // chunks whose gradients run together
    static thread_local std::vector<float> buf, tile;
    const int radius = kRadius >= 0 ? kRadius : a.radius;
    const int W = a.width, H = a.height, C = a.channel;
    const int wsize = 2 * radius + 1, K = 3 * wsize * wsize;
    const int64_t step = int64_t(H) * W;
    const size_t tile_size = size_t(2) * C * (2 * radius + 1) * (kChunk * kVec + 2 * radius);
    if (buf.size() < size_t(2 * K * kChunk * kVec)) buf.resize(size_t(2 * K * kChunk * kVec));
    if (tile.size() < tile_size) tile.resize(tile_size);
    float* const weights = buf.data();
    float* const rows_tile = tile.data();
    for (int64_t item = begin; item < end; ++item) {
        const int group = int(item / H), row = int(item % H);
        const int64_t dbase = int64_t(group) * C * step + int64_t(row) * W;  // slice 0, column 0
        const int64_t fbase = int64_t(group) * K * step + int64_t(row) * W;  // plane 0, column 0
        if (W < kVec) {
            for (int i = 0; i < C; ++i)
                for (int col = 0; col < W; ++col) {
                    const int index = int(dbase + i * step + col);
                    a.bottom_diff[index] = 0.0f;
                    lumora::lga_data_backward_element<RoundEach>(index, a.filters, a.top_diff, H,
                                                                 W, C, radius, a.bottom_diff);
                }
            for (int k = 0; k < K; ++k)
                for (int col = 0; col < W; ++col) {
                    if (a.fresh) a.filter_diff[fbase + k * step + col] = 0.0f;
                    lumora::lga_filter_backward_element<RoundEach>(
                        int(fbase + k * step + col), a.bottom, a.top_diff, H, W, C, radius,
                        a.filter_diff);
                }
            continue;
        }
        // One chunk, which may cross a row end.
        auto single = [&](int col, int keep) __attribute__((always_inline)) {
            if (col - radius < 0 || col + kVec - 1 + radius >= W)
                lga_backward_chunks<kRadius, 1, true>(a, dbase, fbase, row, col, keep, weights,
                                                      rows_tile);
            else
                lga_backward_chunks<kRadius, 1, false>(a, dbase, fbase, row, col, keep, weights,
                                                       rows_tile);
        };
        int col = 0;
        if (radius > 0) {
            single(0, 0);
            col = kVec;
        }
        for (; col + kChunk * kVec + radius <= W; col += kChunk * kVec)
            lga_backward_chunks<kRadius, kChunk, false>(a, dbase, fbase, row, col, 0, weights,
                                                        rows_tile);
        for (; col + kVec <= W; col += kVec) single(col, 0);
        if (col < W) single(W - kVec, kVec - (W - col));
    }
}

LUMORA_INLINE void lga_backward_rows_body(int64_t begin, int64_t end, const LgaArgs& a) {
    if (a.radius == 1)
        lga_backward_rows_radius<1>(begin, end, a);
    else if (a.radius == 2)
        lga_backward_rows_radius<2>(begin, end, a);
    else
        lga_backward_rows_radius<-1>(begin, end, a);
}
LUMORA_AVX2 void lga_backward_rows_avx2(int64_t begin, int64_t end, const LgaArgs& a) {
    lga_backward_rows_body(begin, end, a);
}
void lga_backward_rows_baseline(int64_t begin, int64_t end, const LgaArgs& a) {
    lga_backward_rows_body(begin, end, a);
}
void lga_backward_rows(int64_t begin, int64_t end, const LgaArgs& a) {
    if (lumora::simd::use_avx2())
        lga_backward_rows_avx2(begin, end, a);
    else
        lga_backward_rows_baseline(begin, end, a);
}

}  // namespace

namespace {

// The in-place backward; `fresh`: grad_filters is written whole (not added to).
void lga_backward_into(const at::Tensor& input, const at::Tensor& filters,
                       const at::Tensor& grad_output, const at::Tensor& grad_input,
                       const at::Tensor& grad_filters, int radius, int form_dims, bool fresh) {
    const char* fn = form_dims == 4 ? "lga_backward" : "lga3d_backward";
    TORCH_CHECK(form_dims == 4 || form_dims == 5, fn, ": form_dims must be 4 or 5, got ",
                form_dims);
    check_float(fn, {{"input", &input}, {"filters", &filters}, {"gradOutput", &grad_output},
                     {"gradInput", &grad_input}, {"gradFilters", &grad_filters}});
    lumora::check_lga_backward(fn, at::Device(at::kCPU), form_dims, input, filters, grad_output,
                               grad_input, grad_filters, radius);
    lumora::mark_written({&grad_input, &grad_filters});
    const lumora::LgaDims dims = lumora::read_lga_dims(input, form_dims);
    const int channel = dims.channel, height = dims.height, width = dims.width;
    const int n = int(input.numel()), nf = int(filters.numel());
    const float* bottom = input.data_ptr<float>();
    const float* w = filters.data_ptr<float>();
    const float* top_diff = grad_output.data_ptr<float>();
    float* bottom_diff = grad_input.data_ptr<float>();
    float* filter_diff = grad_filters.data_ptr<float>();
    if (radius < 0 || channel < 1 || height < 1 || width < 1) {
        // An empty window gives zero gradients; no element, no filter gradient.
        if (radius < 0) grad_input.zero_();
        if (fresh) grad_filters.zero_();
        return;
    }
    LgaArgs a;
    a.bottom = bottom;
    a.filters = w;
    a.top_diff = top_diff;
    a.bottom_diff = bottom_diff;
    a.filter_diff = filter_diff;
    a.height = height;
    a.width = width;
    a.channel = channel;
    a.radius = radius;
    a.n = n;
    a.nf = nf;
    a.fresh = fresh;
    const int64_t window = 3 * (2 * int64_t(radius) + 1) * (2 * int64_t(radius) + 1);
    const int64_t items = int64_t(nf) / (window * height * width) * height;
    // Two ranges of rows per thread, taken as threads finish (a range's rows
    // share their window rows in cache).
    const int64_t chunk =
        std::max(grain_for(2 * window * width * channel), items / (2 * at::get_num_threads()));
    lumora::parallel_ranges(items, chunk,
                            [&](int64_t begin, int64_t end) { lga_backward_rows(begin, end, a); });
}

}  // namespace

void lga_backward_in_place(const at::Tensor& input, const at::Tensor& filters,
                           const at::Tensor& grad_output, const at::Tensor& grad_input,
                           const at::Tensor& grad_filters, int radius, int form_dims) {
    lga_backward_into(input, filters, grad_output, grad_input, grad_filters, radius, form_dims,
                      false);
}

std::vector<at::Tensor> lga_backward(const at::Tensor& input, const at::Tensor& filters,
                                     const at::Tensor& grad_output, int radius, int form_dims) {
    if (input.scalar_type() == at::kDouble) {
        const char* fn = form_dims == 4 ? "lga_backward" : "lga3d_backward";
        TORCH_CHECK(form_dims == 4 || form_dims == 5, fn, ": form_dims must be 4 or 5, got ",
                    form_dims);
        check_floating(fn, {{"input", &input}, {"filters", &filters},
                            {"gradOutput", &grad_output}});
        TORCH_CHECK(radius >= 0, fn, ": radius must be at least 0, got ", radius);
        at::Tensor grad_input = at::empty_like(input), grad_filters = at::empty_like(filters);
        lumora::check_lga_backward(fn, at::Device(at::kCPU), form_dims, input, filters,
                                   grad_output, grad_input, grad_filters, radius);
        return scalar::lga_backward(input, filters, grad_output, radius, form_dims);
    }
    at::Tensor grad_input = empty_volume(input.sizes(), at::kFloat);
    at::Tensor grad_filters = empty_volume(filters.sizes(), at::kFloat);
    lga_backward_into(input, filters, grad_output, grad_input, grad_filters, radius, form_dims,
                      true);
    return {grad_input, grad_filters};
}

}  // namespace lumora_ops
