// Host launchers and CUDA kernels of SGA and LGA (module Lumora). The
// per-work-item bodies are those of common/sga_bodies.h and common/lga_bodies.h,
// instantiated with fused multiply-adds, and the argument checks those of
// common/checks.h; this file adds the thread mapping and the launch sequences.
//
// The launchers use fused kernels of their own (two launches for the SGA
// forward, twelve for the backward, a thread per pixel over its slices for
// LGA), which give the bits of the per-scan-line and per-element kernels
// kept below them; those still serve the depths and radii the fused ones do
// not cover. Launches use 256-thread blocks and a grid from their own count,
// except the row tiles' blocks of 32; all go to the current stream of the
// tensors' device; launches with a count of 0 and empty copies are skipped.
// After issuing its work a launcher reads the runtime's error state (without
// waiting for the device) and raises on failure.
#include <ATen/ATen.h>

#include "Lumora_kernel.h"
#include "common/checks.h"
#include "common/dims.h"
#include "common/grid.h"
#include "common/device_compat.h"
#include "common/lga_bodies.h"
#include "common/sga_bodies.h"

using lumora::Fused;

namespace {

constexpr int kThreads = 256;

// With grids from grid_for, the largest work-item index is below 2^31, so it
// fits in an int.
__device__ __forceinline__ int work_item() { return int(blockIdx.x * blockDim.x + threadIdx.x); }

dim3 grid_for(int n) { return dim3(lumora::blocks_for(n, kThreads)); }

}  // namespace

extern "C" {

__global__ void Max(const int n, const float* top_temp, float* top_data, float* mask,
                    const int mask_index) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_max_element(index, top_temp, top_data, mask, mask_index);
}

__global__ void get_temp_grad(const int n, const float* gradOutput, const float* mask,
                              float* temp_grad, const int mask_index) {
    const int index = work_item();
    if (index >= n) return;
    if (int(mask[index]) == mask_index) temp_grad[index] = gradOutput[index];
}

__global__ void MaxDepth(const int n, const float* top_data, const int step, const int depth,
                         float* idx) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_max_depth_pixel(index, top_data, step, depth, idx);
}

__global__ void sga_down_forward(const int n, const float* filters, const int height,
                                 const int width, const int depth, const int wsize,
                                 float* top_data) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_forward_item<Fused>(0, index, filters, height, width, depth, wsize, top_data);
}

__global__ void sga_up_forward(const int n, const float* filters, const int height, const int width,
                               const int depth, const int wsize, float* top_data) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_forward_item<Fused>(1, index, filters, height, width, depth, wsize, top_data);
}

__global__ void sga_right_forward(const int n, const float* filters, const int height,
                                  const int width, const int depth, const int wsize,
                                  float* top_data) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_forward_item<Fused>(2, index, filters, height, width, depth, wsize, top_data);
}

__global__ void sga_left_forward(const int n, const float* filters, const int height,
                                 const int width, const int depth, const int wsize,
                                 float* top_data) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_forward_item<Fused>(3, index, filters, height, width, depth, wsize, top_data);
}

__global__ void sga_down_data_backward(const int n, const float* filters, float* top_diff,
                                       const float* idx, const int height, const int width,
                                       const int depth, const int wsize, float* bottom_diff) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_data_backward_item<Fused>(0, index, filters, top_diff, idx, height, width, depth,
                                          wsize, bottom_diff);
}

__global__ void sga_up_data_backward(const int n, const float* filters, float* top_diff,
                                     const float* idx, const int height, const int width,
                                     const int depth, const int wsize, float* bottom_diff) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_data_backward_item<Fused>(1, index, filters, top_diff, idx, height, width, depth,
                                          wsize, bottom_diff);
}

__global__ void sga_right_data_backward(const int n, const float* filters, float* top_diff,
                                        const float* idx, const int height, const int width,
                                        const int depth, const int wsize, float* bottom_diff) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_data_backward_item<Fused>(2, index, filters, top_diff, idx, height, width, depth,
                                          wsize, bottom_diff);
}

__global__ void sga_left_data_backward(const int n, const float* filters, float* top_diff,
                                       const float* idx, const int height, const int width,
                                       const int depth, const int wsize, float* bottom_diff) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_data_backward_item<Fused>(3, index, filters, top_diff, idx, height, width, depth,
                                          wsize, bottom_diff);
}

__global__ void sga_down_weight_backward(const int n, const float* bottom_data,
                                         const float* top_data, const float* temp_diff,
                                         const float* idx, const int height, const int width,
                                         const int depth, const int wsize, float* filters_diff) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_weight_backward_item<Fused>(0, index, bottom_data, top_data, temp_diff, idx,
                                            height, width, depth, wsize, filters_diff);
}

__global__ void sga_up_weight_backward(const int n, const float* bottom_data, const float* top_data,
                                       const float* temp_diff, const float* idx, const int height,
                                       const int width, const int depth, const int wsize,
                                       float* filters_diff) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_weight_backward_item<Fused>(1, index, bottom_data, top_data, temp_diff, idx,
                                            height, width, depth, wsize, filters_diff);
}

__global__ void sga_right_weight_backward(const int n, const float* bottom_data,
                                          const float* top_data, const float* temp_diff,
                                          const float* idx, const int height, const int width,
                                          const int depth, const int wsize, float* filters_diff) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_weight_backward_item<Fused>(2, index, bottom_data, top_data, temp_diff, idx,
                                            height, width, depth, wsize, filters_diff);
}

__global__ void sga_left_weight_backward(const int n, const float* bottom_data,
                                         const float* top_data, const float* temp_diff,
                                         const float* idx, const int height, const int width,
                                         const int depth, const int wsize, float* filters_diff) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_weight_backward_item<Fused>(3, index, bottom_data, top_data, temp_diff, idx,
                                            height, width, depth, wsize, filters_diff);
}

__global__ void lga_filtering_forward(const int n, const float* bottom_data, const float* filters,
                                      const int height, const int width, const int channel,
                                      const int radius, float* top_data) {
    const int index = work_item();
    if (index >= n) return;
    lumora::lga_forward_elements<Fused, 1>(index, bottom_data, filters, height, width, channel,
                                           radius, top_data);
}

__global__ void lga_filter_backward(const int n, const float* bottom_data, const float* top_diff,
                                    const int height, const int width, const int channel,
                                    const int radius, float* filter_diff) {
    const int index = work_item();
    if (index >= n) return;
    lumora::lga_filter_backward_element<Fused>(index, bottom_data, top_diff, height, width,
                                               channel, radius, filter_diff);
}

__global__ void lga_data_backward(const int n, const float* filters, const float* top_diff,
                                  const int height, const int width, const int channel,
                                  const int radius, float* bottom_diff) {
    const int index = work_item();
    if (index >= n) return;
    lumora::lga_data_backward_element<Fused>(index, filters, top_diff, height, width, channel,
                                             radius, bottom_diff);
}

}  // extern "C"

// --- the fused forward ------------------------------------------------------
//
// The forward's result depends on each direction's recurrence and on the order
// in which the maximum takes them (down, then up, right, left), not on where a
// direction's values are kept meanwhile. Two launches replace the seven
// kernels and five copies: one walks every column down and then up, one every
// row right and then left, and each folds a direction's values into `output`
// and `mask` as soon as they are final, with the rule of the Max kernel. x is
// read from `input` throughout, so temp_out needs no refill; it ends holding
// the left result, as before.

namespace {

// Stores a forward value into a strided column of global memory and, with a
// mask, folds it into the running maximum at the same element.
struct ColumnStore {
    float* dst;
    int base, stride;
    float* top_data;  // null: no fold
    float* mask;
    int code;
    __device__ __forceinline__ void operator()(int d, float t) const {
        const int loc = base + d * stride;
        dst[loc] = t;
        if (top_data) lumora::sga_max_select(loc, t, top_data, mask, code);
    }
};

// Stores a forward value into a strided column of a shared tile.
struct TileStore {
    float* at;
    int stride;
    __device__ __forceinline__ void operator()(int d, float t) const { at[d * stride] = t; }
};

__device__ __forceinline__ void load_weights(const float* filters, int at, int step, float w[5]) {
    for (int k = 0; k < 5; ++k) w[k] = filters[at + k * step];
}

// Scan line `line` of a column direction (0 down, 1 up) from `src` into `dst`,
// folded into top_data/mask with `code` unless top_data is null, with each
// pixel's best depth into idx unless that is null.
__device__ __forceinline__ void column_forward(int direction, int line, const float* src,
                                               const float* filters, int height, int width,
                                               int depth, int wsize, float* dst,
                                               float* top_data, float* mask, int code,
                                               float* idx) {
    const lumora::ScanLine s = lumora::sga_scan_line(direction, line, height, width, depth, wsize);
    const int step = height * width;
    float prev_best = 0.0f;
    for (int i = 0; i < s.length; ++i) {
        const int offset = s.first_offset + i * s.pixel_stride;
        float w[5];
        load_weights(filters, s.fbase + offset, step, w);
        const int at = s.base + offset;
        int best_depth;
        prev_best = lumora::sga_forward_pixel<Fused>(
            src + at, step, dst + at - s.pixel_stride, step, w, i == 0, prev_best, depth,
            ColumnStore{dst, at, step, top_data, mask, code}, &best_depth);
        if (idx) idx[s.base_idx + offset] = float(best_depth);
    }
}

}  // namespace

// Row tiles. Right and left scan along rows, the tensors' contiguous
// dimension, so a thread per row would make the 32 lanes of a warp touch 32
// rows, a sector each, at every step. Instead a block of kRowBlock threads
// takes `rows` consecutive scan lines and moves them through shared memory in
// tiles of kTileCols columns (one sector of a row) over all depths: the block
// loads and stores a tile 4 rows x 8 columns per warp request, and one lane
// per row walks it in the direction's order, exactly as a thread per row
// would. The column that a tile's walk ends on is kept for the next tile.
constexpr int kTileCols = 8;
constexpr int kTileFloats = 11264;  // 44 KiB of static shared memory
constexpr int kRowBlock = 32;

// Shared floats per row of a forward tile (values and the predecessor's column
// at every depth, 5 weights and a best depth per column) and of a data-gradient
// tile (G and B at every depth, the successor's G column and 5 weights, 5
// weights and a best depth per column).
__host__ __device__ constexpr int64_t row_forward_floats(int depth) {
    return int64_t(kTileCols + 1) * depth + 6 * kTileCols;
}
__host__ __device__ constexpr int64_t row_data_floats(int depth) {
    return int64_t(2 * kTileCols + 1) * depth + 5 + 6 * kTileCols;
}

// Rows per block: the largest power of two up to 32 whose tile fits; 0 when
// none does (the launchers then run a thread per row).
__host__ __device__ constexpr int tile_rows(int64_t floats_per_row) {
    for (int r = 32; r >= 1; r /= 2)
        if (r * floats_per_row <= kTileFloats) return r;
    return 0;
}

namespace {

// Where row r of the block's lines, column c, lies in the three layouts.
struct RowPlace {
    int element, weight, pixel;  // of depth 0 / weight 0 / the pixel
};
__device__ __forceinline__ RowPlace row_place(int line, int c, int height, int width, int depth,
                                              int wsize) {
    const int step = height * width;
    const int plane = line / height, row = line % height;
    const int at = row * width + c;
    return {plane * depth * step + at, plane * wsize * step + at, plane * step + at};
}

// Every element (row r, column j) of the tile at column c0 that lies in the
// block's `lines` rows and the tile's `cols` columns, as body(r, j, place),
// the lanes of the block taking element e = r * kTileCols + j in turn: a warp
// request then covers 4 rows x 8 columns.
template <class Body>
__device__ __forceinline__ void for_tile_elements(int lane, int R, int lines, int cols,
                                                  int first_line, int c0, int height, int width,
                                                  int depth, int wsize, const Body& body) {
    for (int e = lane; e < R * kTileCols; e += kRowBlock) {
        const int r = e / kTileCols, j = e % kTileCols;
        if (r >= lines || j >= cols) continue;
        body(r, j, row_place(first_line + r, c0 + j, height, width, depth, wsize));
    }
}

// The columns of tile k of a row, and the order of the tiles: scan order for a
// forward (`forward` true), the reverse for a gradient.
__device__ __forceinline__ int tile_of(int direction, bool forward, int t, int tiles) {
    return (direction == 2) == forward ? t : tiles - 1 - t;
}

// One direction (2 right, 3 left) of the forward over the block's rows: each
// value stored into top_temp (unless null) and folded into top_data and mask
// with the direction's code (unless top_data is null); each pixel's best depth
// stored into idx (unless null).
__device__ void rows_forward_pass(int direction, int n, int R, const float* input,
                                  const float* filters, int height, int width, int depth,
                                  int wsize, float* top_temp, float* top_data, float* mask,
                                  float* idx, float* tile) {
    const int step = height * width;
    float* xs = tile;                        // [depth][kTileCols][R]
    float* ps = xs + depth * kTileCols * R;  // [depth][R]
    float* ws = ps + depth * R;              // [5][kTileCols][R]
    float* is = ws + 5 * kTileCols * R;      // [kTileCols][R]
    const int lane = int(threadIdx.x);
    const int first_line = int(blockIdx.x) * R;
    const int lines = n - first_line < R ? n - first_line : R;
    const int tiles = (width + kTileCols - 1) / kTileCols;
    const int xstride = kTileCols * R;
    float prev_best = 0.0f;
    for (int t = 0; t < tiles; ++t) {
        const int c0 = tile_of(direction, true, t, tiles) * kTileCols;
        const int cols = width - c0 < kTileCols ? width - c0 : kTileCols;
        for_tile_elements(lane, R, lines, cols, first_line, c0, height, width, depth, wsize,
                          [&](int r, int j, const RowPlace& at) {
            for (int q = 0; q < 5; ++q) ws[(q * kTileCols + j) * R + r] = filters[at.weight + q * step];
            for (int d = 0; d < depth; ++d) xs[d * xstride + j * R + r] = input[at.element + d * step];
        });
        __syncthreads();
        if (lane < lines) {
            const int r = lane;
            for (int s = 0; s < cols; ++s) {
                const int j = direction == 2 ? s : cols - 1 - s;
                const int c = c0 + j;
                const bool first = direction == 2 ? c == 0 : c == width - 1;
                const bool from_kept = direction == 2 ? j == 0 : j == cols - 1;
                const int pj = direction == 2 ? j - 1 : j + 1;
                const float* pred = from_kept ? ps + r : xs + pj * R + r;
                float w[5];
                for (int q = 0; q < 5; ++q) w[q] = ws[(q * kTileCols + j) * R + r];
                float* own = xs + j * R + r;
                int best_depth;
                prev_best = lumora::sga_forward_pixel<Fused>(
                    own, xstride, pred, from_kept ? R : xstride, w, first, prev_best, depth,
                    TileStore{own, xstride}, &best_depth);
                is[j * R + r] = float(best_depth);
            }
            const int jl = direction == 2 ? cols - 1 : 0;
            for (int d = 0; d < depth; ++d) ps[d * R + r] = xs[d * xstride + jl * R + r];
        }
        __syncthreads();
        for_tile_elements(lane, R, lines, cols, first_line, c0, height, width, depth, wsize,
                          [&](int r, int j, const RowPlace& at) {
            if (idx) idx[at.pixel] = is[j * R + r];
            for (int d = 0; d < depth; ++d) {
                const float v = xs[d * xstride + j * R + r];
                if (top_temp) top_temp[at.element + d * step] = v;
                if (top_data) lumora::sga_max_select(at.element + d * step, v, top_data, mask, direction);
            }
        });
        __syncthreads();
    }
}

// G of a tile element on entry: read from the tile itself.
struct TileInit {
    const float* at;
    int stride;
    __device__ __forceinline__ float operator()(int d) const { return at[d * stride]; }
};

}  // namespace

extern "C" {

// Down then up for scan line `index` (a column of a plane): down from input
// into output, up from input into temp_out, folded into output and mask with
// code 1.
__global__ void sga_columns_forward(const int n, const float* input, const float* g_down,
                                    const float* g_up, const int height, const int width,
                                    const int depth, const int wsize, float* top_temp,
                                    float* top_data, float* mask) {
    const int index = work_item();
    if (index >= n || height < 1 || depth < 1) return;
    column_forward(0, index, input, g_down, height, width, depth, wsize, top_data, nullptr,
                   nullptr, 0, nullptr);
    column_forward(1, index, input, g_up, height, width, depth, wsize, top_temp, top_data, mask,
                   1, nullptr);
}

// Right then left over `rows` scan lines per block (row tiles): right folded
// into output and mask with code 2, left stored into temp_out and folded with
// code 3.
__global__ void sga_rows_forward(const int n, const int rows, const float* input,
                                 const float* g_right, const float* g_left, const int height,
                                 const int width, const int depth, const int wsize,
                                 float* top_temp, float* top_data, float* mask) {
    __shared__ float tile[kTileFloats];
    rows_forward_pass(2, n, rows, input, g_right, height, width, depth, wsize, nullptr, top_data,
                      mask, nullptr, tile);
    rows_forward_pass(3, n, rows, input, g_left, height, width, depth, wsize, top_temp, top_data,
                      mask, nullptr, tile);
}

// The backward's recomputation of one direction's forward from input into
// temp_out, with each pixel's best depth (MaxDepth's choice) into idx: a
// thread per column for down (0) and up (1), row tiles for right (2) and left
// (3).
__global__ void sga_columns_recompute(const int n, const int direction, const float* input,
                                      const float* filters, const int height, const int width,
                                      const int depth, const int wsize, float* top_temp,
                                      float* idx) {
    const int index = work_item();
    if (index >= n || height < 1 || depth < 1) return;
    column_forward(direction, index, input, filters, height, width, depth, wsize, top_temp,
                   nullptr, nullptr, 0, idx);
}

__global__ void sga_rows_recompute(const int n, const int rows, const int direction,
                                   const float* input, const float* filters, const int height,
                                   const int width, const int depth, const int wsize,
                                   float* top_temp, float* idx) {
    __shared__ float tile[kTileFloats];
    rows_forward_pass(direction, n, rows, input, filters, height, width, depth, wsize, top_temp,
                      nullptr, nullptr, idx, tile);
}

// get_temp_grad with the zero fill before it: the output gradient where the
// forward's maximum took direction `mask_index`, else 0.
__global__ void sga_masked_gradient(const int n, const float* gradOutput, const float* mask,
                                    float* temp_grad, const int mask_index) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_temp_grad_element(index, gradOutput, mask, temp_grad, mask_index);
}

// The masked output gradient of one element for direction `code`: both read
// by every lane at every step, then the mask applied (get_temp_grad's rule).
struct MaskedGradient {
    const float* go;
    const float* mask;
    int stride, code;
    __device__ __forceinline__ float operator()(int d) const {
        const float g = go[d * stride], c = mask[d * stride];
        float out;
        lumora::sga_temp_grad_element(0, &g, &c, &out, code);
        return out;
    }
};

// The data gradient of down (0) or up (1), a thread per column scan line, with
// the masked output gradient of the direction formed on the way: G starts as
// gradOutput where mask holds the direction's code, else 0, and ends,
// propagated, in temp_grad; B is gradInput.
__global__ void sga_columns_data_backward(const int n, const int direction, const float* filters,
                                          const float* gradOutput, const float* mask,
                                          float* temp_grad, const float* idx, const int height,
                                          const int width, const int depth, const int wsize,
                                          float* gradInput) {
    const int index = work_item();
    if (index >= n || height < 1 || depth < 1) return;
    const lumora::ScanLine s = lumora::sga_scan_line(direction, index, height, width, depth, wsize);
    const int step = height * width;
    for (int i = s.length - 1; i >= 0; --i) {
        const int offset = s.first_offset + i * s.pixel_stride;
        const int p = s.base + offset;
        const int f = s.fbase + offset;
        const bool has_successor = i + 1 < s.length;
        float wr[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        if (has_successor)
            for (int q = 1; q < 5; ++q) wr[q] = filters[f + s.pixel_stride + q * step];
        lumora::sga_data_backward_pixel<Fused>(
            temp_grad + p, step, MaskedGradient{gradOutput + p, mask + p, step, direction},
            temp_grad + p + s.pixel_stride, step, gradInput + p, step, filters[f],
            filters[f + 2 * step], filters[f + 3 * step], wr, has_successor,
            int(idx[s.base_idx + offset]), depth);
    }
}

// The weight gradients of a direction, a thread per pixel, in one pass over
// the depths (sga_weight_backward_pixel_one_pass).
__global__ void sga_weight_backward(const int n, const int direction, const float* bottom_data,
                                    const float* top_data, const float* temp_diff,
                                    const float* idx, const int height, const int width,
                                    const int depth, const int wsize, float* filters_diff) {
    const int index = work_item();
    if (index >= n) return;
    bool is_first;
    int pred_offset;
    lumora::sga_pixel_predecessor(direction, index, height, width, &is_first, &pred_offset);
    lumora::sga_weight_backward_pixel_one_pass<Fused>(index, bottom_data, top_data, temp_diff,
                                                      idx, height * width, depth, wsize, is_first,
                                                      pred_offset, filters_diff);
}

// The data gradient of right (2) or left (3) over `rows` scan lines per block
// (row tiles, walked against the scan order), with the masked output gradient
// of the direction formed as the tiles are loaded: G starts as gradOutput
// where mask holds the direction's code, else 0, and ends, propagated, in
// temp_grad; B is gradInput.
__global__ void sga_rows_data_backward(const int n, const int rows, const int direction,
                                       const float* filters, const float* gradOutput,
                                       const float* mask, float* temp_grad, const float* idx,
                                       const int height, const int width, const int depth,
                                       const int wsize, float* gradInput) {
    __shared__ float tile[kTileFloats];
    const int R = rows;
    const int step = height * width;
    const int xstride = kTileCols * R;
    float* gs = tile;                  // [depth][kTileCols][R]
    float* bs = gs + depth * xstride;  // [depth][kTileCols][R]
    float* sg = bs + depth * xstride;  // [depth][R]: the successor's G
    float* sw = sg + depth * R;        // [5][R]: the successor's weights
    float* ws = sw + 5 * R;            // [5][kTileCols][R]
    float* is = ws + 5 * xstride;      // [kTileCols][R]
    const int lane = int(threadIdx.x);
    const int first_line = int(blockIdx.x) * R;
    const int lines = n - first_line < R ? n - first_line : R;
    const int tiles = (width + kTileCols - 1) / kTileCols;
    for (int t = 0; t < tiles; ++t) {
        const int c0 = tile_of(direction, false, t, tiles) * kTileCols;
        const int cols = width - c0 < kTileCols ? width - c0 : kTileCols;
        for_tile_elements(lane, R, lines, cols, first_line, c0, height, width, depth, wsize,
                          [&](int r, int j, const RowPlace& at) {
            for (int q = 0; q < 5; ++q) ws[(q * kTileCols + j) * R + r] = filters[at.weight + q * step];
            is[j * R + r] = idx[at.pixel];
            for (int d = 0; d < depth; ++d) {
                const int el = at.element + d * step;
                // Both read by every lane at every step, then the mask applied.
                const float go = gradOutput[el], code = mask[el];
                float g;
                lumora::sga_temp_grad_element(0, &go, &code, &g, direction);
                gs[d * xstride + j * R + r] = g;
                bs[d * xstride + j * R + r] = gradInput[el];
            }
        });
        __syncthreads();
        if (lane < lines) {
            const int r = lane;
            for (int s = 0; s < cols; ++s) {
                // Against the scan order: right walks from the last column down.
                const int j = direction == 2 ? cols - 1 - s : s;
                const int c = c0 + j;
                const bool has_successor = direction == 2 ? c + 1 < width : c > 0;
                const bool from_kept = direction == 2 ? j == cols - 1 : j == 0;
                const int sj = direction == 2 ? j + 1 : j - 1;
                const float* gr = from_kept ? sg + r : gs + sj * R + r;
                float wr[5];
                for (int q = 0; q < 5; ++q)
                    wr[q] = from_kept ? sw[q * R + r] : ws[(q * kTileCols + sj) * R + r];
                float* gp = gs + j * R + r;
                const float* wp = ws + j * R + r;
                lumora::sga_data_backward_pixel<Fused>(
                    gp, xstride, TileInit{gp, xstride}, gr, from_kept ? R : xstride,
                    bs + j * R + r, xstride, wp[0], wp[2 * xstride], wp[3 * xstride], wr,
                    has_successor, int(is[j * R + r]), depth);
            }
            const int jl = direction == 2 ? 0 : cols - 1;
            for (int d = 0; d < depth; ++d) sg[d * R + r] = gs[d * xstride + jl * R + r];
            for (int q = 0; q < 5; ++q) sw[q * R + r] = ws[(q * kTileCols + jl) * R + r];
        }
        __syncthreads();
        for_tile_elements(lane, R, lines, cols, first_line, c0, height, width, depth, wsize,
                          [&](int r, int j, const RowPlace& at) {
            for (int d = 0; d < depth; ++d) {
                temp_grad[at.element + d * step] = gs[d * xstride + j * R + r];
                gradInput[at.element + d * step] = bs[d * xstride + j * R + r];
            }
        });
        __syncthreads();
    }
}

}  // extern "C"

namespace {

// LGA with a pixel's slices in one thread, for radii 0 to 2 (the window in
// registers): the same sums as the per-element kernels (lga_bodies.h).
template <int Radius>
__global__ void lga_forward_slices(const int n, const float* bottom_data, const float* filters,
                                   const int height, const int width, const int channel,
                                   float* top_data) {
    const int item = work_item();
    if (item >= n) return;
    lumora::lga_forward_pixel_slices<Fused, Radius>(item, bottom_data, filters, height, width,
                                                    channel, top_data);
}

template <int Radius>
__global__ void lga_filter_backward_pixels(const int n, const float* bottom_data,
                                           const float* top_diff, const int height,
                                           const int width, const int channel,
                                           float* filter_diff) {
    const int item = work_item();
    if (item >= n) return;
    lumora::lga_filter_backward_pixel<Fused, Radius>(item, bottom_data, top_diff, height, width,
                                                     channel, filter_diff);
}

template <int Radius>
__global__ void lga_data_backward_slices(const int n, const float* filters, const float* top_diff,
                                         const int height, const int width, const int channel,
                                         float* bottom_diff) {
    const int item = work_item();
    if (item >= n) return;
    lumora::lga_data_backward_pixel_slices<Fused, Radius>(item, filters, top_diff, height, width,
                                                          channel, bottom_diff);
}

// Issues the work of one call on one stream and reports the first failure.
class Issuer {
  public:
    Issuer(const char* fn, const at::Device& device)
        : fn_(fn), guard_(device), stream_(lumora::current_stream(device)) {}

    void copy(float* dst, const float* src, int count) {
        if (count > 0)
            note(cudaMemcpyAsync(dst, src, size_t(count) * sizeof(float),
                                 cudaMemcpyDeviceToDevice, stream_));
    }
    void zero(float* dst, int count) {
        if (count > 0) note(cudaMemsetAsync(dst, 0, size_t(count) * sizeof(float), stream_));
    }
    cudaStream_t stream() const { return stream_; }

    // Reads the error state left by the work issued so far; never waits. The
    // launchers mark the tensors they wrote before this, since work issued
    // ahead of a failure may have run.
    void finish() {
        note(cudaGetLastError());
        TORCH_CHECK(first_ == cudaSuccess, fn_, ": CUDA error: ", cudaGetErrorString(first_));
    }

  private:
    void note(cudaError_t e) {
        if (first_ == cudaSuccess && e != cudaSuccess) first_ = e;
    }

    const char* fn_;
    lumora::DeviceGuard guard_;
    cudaStream_t stream_;
    cudaError_t first_ = cudaSuccess;
};

// Launches `kernel` for `count` work items, the count its first argument, on
// the issuer's stream; a count of 0 launches nothing.
#define LUMORA_ISSUE(issuer, kernel, count, ...)                                                \
    do {                                                                                        \
        const int work_items = (count);                                                         \
        if (work_items > 0)                                                                     \
            LUMORA_LAUNCH(kernel, grid_for(work_items), dim3(kThreads), 0, (issuer).stream(),   \
                          work_items, __VA_ARGS__);                                             \
    } while (0)

// Launches a row-tile kernel for `lines` scan lines, `rows` per block of
// kRowBlock threads; its first two arguments are the line count and `rows`.
#define LUMORA_ISSUE_ROWS(issuer, kernel, lines, rows, ...)                                     \
    do {                                                                                        \
        const int scan_lines = (lines);                                                         \
        if (scan_lines > 0)                                                                     \
            LUMORA_LAUNCH(kernel, dim3(lumora::blocks_for(scan_lines, (rows))), dim3(kRowBlock), \
                          0, (issuer).stream(), scan_lines, (rows), __VA_ARGS__);               \
    } while (0)

void lga_forward_launch(const char* fn, int form_dims, const at::Tensor& input,
                        const at::Tensor& filters, const at::Tensor& output, int radius) {
    const lumora::LgaDims s = lumora::read_lga_dims(input, form_dims);
    float* top = output.data_ptr<float>();
    const float* w = filters.data_ptr<float>();
    const float* bottom = input.data_ptr<float>();
    lumora::check_device_memory(fn, "input", input);
    lumora::check_lga_forward(fn, input.device(), form_dims, input, filters, output, radius);
    const int n = int(input.numel());
    // A negative radius has an empty window: output stays as it is.
    if (n == 0 || radius < 0) return;
    Issuer issue(fn, input.device());
    const int pixels = s.channel > 0 ? n / s.channel : 0;  // groups x height x width
    switch (radius) {
        case 0: LUMORA_ISSUE(issue, lga_forward_slices<0>, pixels, bottom, w, s.height, s.width,
                             s.channel, top); break;
        case 1: LUMORA_ISSUE(issue, lga_forward_slices<1>, pixels, bottom, w, s.height, s.width,
                             s.channel, top); break;
        case 2: LUMORA_ISSUE(issue, lga_forward_slices<2>, pixels, bottom, w, s.height, s.width,
                             s.channel, top); break;
        default: LUMORA_ISSUE(issue, lga_filtering_forward, n, bottom, w, s.height, s.width,
                              s.channel, radius, top);
    }
    lumora::mark_written(output);
    issue.finish();
}

void lga_backward_launch(const char* fn, int form_dims, const at::Tensor& input,
                         const at::Tensor& filters, const at::Tensor& gradOutput,
                         const at::Tensor& gradInput, const at::Tensor& gradFilters, int radius) {
    // Everything is read and checked before any work is issued, so a refused
    // call changes nothing.
    const lumora::LgaDims s = lumora::read_lga_dims(input, form_dims);
    float* grad_filters = gradFilters.data_ptr<float>();
    const float* grad_output = gradOutput.data_ptr<float>();
    const float* bottom = input.data_ptr<float>();
    float* grad_input = gradInput.data_ptr<float>();
    const float* w = filters.data_ptr<float>();
    lumora::check_device_memory(fn, "input", input);
    lumora::check_lga_backward(fn, input.device(), form_dims, input, filters, gradOutput,
                               gradInput, gradFilters, radius);
    const int nf = int(filters.numel());
    const int n = int(input.numel());
    if (n == 0 && nf == 0) return;
    Issuer issue(fn, input.device());
    if (radius < 0) {
        // The forward adds nothing for a negative radius: both gradients are
        // zero, so gradInput is cleared and nothing is added to gradFilters.
        issue.zero(grad_input, n);
        lumora::mark_written(gradInput);
        issue.finish();
        return;
    }
    const int wsize = 2 * radius + 1;
    const int filter_pixels = nf / (3 * wsize * wsize);  // groups x height x width
    const int pixels = s.channel > 0 ? n / s.channel : 0;
    switch (radius) {
#define LUMORA_LGA_BACKWARD_SLICES(R)                                                            \
    case R:                                                                                     \
        LUMORA_ISSUE(issue, lga_filter_backward_pixels<R>, filter_pixels, bottom, grad_output,  \
                     s.height, s.width, s.channel, grad_filters);                               \
        issue.zero(grad_input, n);                                                              \
        LUMORA_ISSUE(issue, lga_data_backward_slices<R>, pixels, w, grad_output, s.height,      \
                     s.width, s.channel, grad_input);                                           \
        break;
        LUMORA_LGA_BACKWARD_SLICES(0)
        LUMORA_LGA_BACKWARD_SLICES(1)
        LUMORA_LGA_BACKWARD_SLICES(2)
#undef LUMORA_LGA_BACKWARD_SLICES
        default:
            LUMORA_ISSUE(issue, lga_filter_backward, nf, bottom, grad_output, s.height, s.width,
                         s.channel, radius, grad_filters);
            issue.zero(grad_input, n);
            LUMORA_ISSUE(issue, lga_data_backward, n, w, grad_output, s.height, s.width,
                         s.channel, radius, grad_input);
    }
    lumora::mark_written({&gradInput, &gradFilters});
    issue.finish();
}

}  // namespace

extern "C" {

void sga_kernel_forward(at::Tensor input, at::Tensor guidance_down, at::Tensor guidance_up,
                        at::Tensor guidance_right, at::Tensor guidance_left, at::Tensor temp_out,
                        at::Tensor output, at::Tensor mask) {
    const char* fn = "sga_cuda_forward";
    const at::Tensor guidance[4] = {guidance_down, guidance_up, guidance_right, guidance_left};
    const lumora::SgaForwardArgs a =
        lumora::read_sga_forward(input, guidance, temp_out, output, mask);
    const lumora::SgaDims& s = a.dims;
    float *top_data = a.output, *top_temp = a.temp, *top_mask = a.mask;
    const float* bottom_data = a.input;
    const float* const* g = a.guidance;
    lumora::check_device_memory(fn, "input", input);
    lumora::check_sga_forward(fn, input.device(), input, guidance, temp_out, output, mask);
    const int N = int(input.numel());
    if (N == 0) return;

    Issuer issue(fn, input.device());
    const int h = s.height, w = s.width, d = s.depth, k = s.wsize;
    LUMORA_ISSUE(issue, sga_columns_forward, s.lines(0), bottom_data, g[0], g[1], h, w, d, k,
                 top_temp, top_data, top_mask);
    const int rows = tile_rows(row_forward_floats(d));
    if (rows > 0) {
        LUMORA_ISSUE_ROWS(issue, sga_rows_forward, s.lines(2), rows, bottom_data, g[2], g[3], h, w, d, k,
                   top_temp, top_data, top_mask);
    } else {
        // Depths whose row tile does not fit in shared memory: one thread per row.
        issue.copy(top_temp, bottom_data, N);
        LUMORA_ISSUE(issue, sga_right_forward, s.lines(2), g[2], h, w, d, k, top_temp);
        LUMORA_ISSUE(issue, Max, N, top_temp, top_data, top_mask, 2);
        issue.copy(top_temp, bottom_data, N);
        LUMORA_ISSUE(issue, sga_left_forward, s.lines(3), g[3], h, w, d, k, top_temp);
        LUMORA_ISSUE(issue, Max, N, top_temp, top_data, top_mask, 3);
    }
    lumora::mark_written({&temp_out, &output, &mask});
    issue.finish();
}

void sga_kernel_backward(at::Tensor input, at::Tensor guidance_down, at::Tensor guidance_up,
                         at::Tensor guidance_right, at::Tensor guidance_left, at::Tensor temp_out,
                         at::Tensor mask, at::Tensor max_idx, at::Tensor gradOutput,
                         at::Tensor temp_grad, at::Tensor gradInput, at::Tensor grad_down,
                         at::Tensor grad_up, at::Tensor grad_right, at::Tensor grad_left) {
    const char* fn = "sga_cuda_backward";
    const lumora::SgaDims s = lumora::read_sga_dims(input, guidance_down);
    const float* bottom_data = input.data_ptr<float>();
    const float* g[4] = {guidance_down.data_ptr<float>(), guidance_up.data_ptr<float>(),
                         guidance_right.data_ptr<float>(), guidance_left.data_ptr<float>()};
    float* top_temp = temp_out.data_ptr<float>();
    const float* top_mask = mask.data_ptr<float>();
    float* idx = max_idx.data_ptr<float>();
    const float* grad_output = gradOutput.data_ptr<float>();
    float* tgrad = temp_grad.data_ptr<float>();
    float* grad_input = gradInput.data_ptr<float>();
    float* gg[4] = {grad_down.data_ptr<float>(), grad_up.data_ptr<float>(),
                    grad_right.data_ptr<float>(), grad_left.data_ptr<float>()};

    const at::Tensor guidance[4] = {guidance_down, guidance_up, guidance_right, guidance_left};
    const at::Tensor grads[4] = {grad_down, grad_up, grad_right, grad_left};
    lumora::check_device_memory(fn, "input", input);
    lumora::check_sga_backward(fn, input.device(), input, guidance, temp_out, mask, max_idx,
                               gradOutput, temp_grad, gradInput, grads);
    const int N = int(input.numel());
    if (N == 0) return;  // depth, height and width are then all at least 1

    Issuer issue(fn, input.device());
    const int h = s.height, w = s.width, d = s.depth, k = s.wsize;
    const int pixels = s.pixels(), step = s.step();
    const int forward_rows = tile_rows(row_forward_floats(d));
    const int data_rows = tile_rows(row_data_floats(d));
    // Per direction: its forward result in temp_out and best depths in
    // max_idx; its masked output gradient, propagated in place in temp_grad,
    // with the input gradient added into gradInput; then its weight
    // gradients (data_gradient issues both). The forward results are recomputed from input (no refill of
    // temp_out), with the best depths found on the way.
    auto recompute = [&](int direction) {
        if (direction < 2) {
            LUMORA_ISSUE(issue, sga_columns_recompute, s.lines(direction), direction, bottom_data,
                         g[direction], h, w, d, k, top_temp, idx);
        } else if (forward_rows > 0) {
            LUMORA_ISSUE_ROWS(issue, sga_rows_recompute, s.lines(direction), forward_rows,
                              direction, bottom_data, g[direction], h, w, d, k, top_temp, idx);
        } else {
            issue.copy(top_temp, bottom_data, N);
            LUMORA_ISSUE(issue, sga_right_forward, s.lines(2), g[2], h, w, d, k, top_temp);
            LUMORA_ISSUE(issue, MaxDepth, pixels, top_temp, step, d, idx);
        }
    };
    auto data_gradient = [&](int direction) {
        if (direction < 2) {
            LUMORA_ISSUE(issue, sga_columns_data_backward, s.lines(direction), direction,
                         g[direction], grad_output, top_mask, tgrad, idx, h, w, d, k, grad_input);
        } else if (data_rows > 0) {
            LUMORA_ISSUE_ROWS(issue, sga_rows_data_backward, s.lines(direction), data_rows,
                              direction, g[direction], grad_output, top_mask, tgrad, idx, h, w,
                              d, k, grad_input);
        } else {
            // Depths whose row tile does not fit in shared memory: a thread per row.
            LUMORA_ISSUE(issue, sga_masked_gradient, N, grad_output, top_mask, tgrad, direction);
            if (direction == 2)
                LUMORA_ISSUE(issue, sga_right_data_backward, s.lines(2), g[2], tgrad, idx, h, w,
                             d, k, grad_input);
            else
                LUMORA_ISSUE(issue, sga_left_data_backward, s.lines(3), g[3], tgrad, idx, h, w, d,
                             k, grad_input);
        }
        LUMORA_ISSUE(issue, sga_weight_backward, pixels, direction, bottom_data, top_temp, tgrad,
                     idx, h, w, d, k, gg[direction]);
    };

    // Left: temp_out still holds the left result of the forward pass.
    LUMORA_ISSUE(issue, MaxDepth, pixels, top_temp, step, d, idx);
    data_gradient(3);
    for (int direction = 0; direction < 3; ++direction) {
        recompute(direction);
        data_gradient(direction);
    }
    lumora::mark_written({&temp_out, &max_idx, &temp_grad, &gradInput, &grad_down, &grad_up,
                          &grad_right, &grad_left});
    issue.finish();
}

void lga_forward(at::Tensor input, at::Tensor filters, at::Tensor output, int radius) {
    lga_forward_launch("lga_cuda_forward", 4, input, filters, output, radius);
}

void lga3d_forward(at::Tensor input, at::Tensor filters, at::Tensor output, int radius) {
    lga_forward_launch("lga3d_cuda_forward", 5, input, filters, output, radius);
}

void lga_backward(at::Tensor input, at::Tensor filters, at::Tensor gradOutput,
                  at::Tensor gradInput, at::Tensor gradFilters, int radius) {
    lga_backward_launch("lga_cuda_backward", 4, input, filters, gradOutput, gradInput, gradFilters,
                        radius);
}

void lga3d_backward(at::Tensor input, at::Tensor filters, at::Tensor gradOutput,
                    at::Tensor gradInput, at::Tensor gradFilters, int radius) {
    lga_backward_launch("lga3d_cuda_backward", 5, input, filters, gradOutput, gradInput,
                        gradFilters, radius);
}

}  // extern "C"
