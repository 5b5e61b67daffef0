// Host routines of SGA and LGA. The recurrences themselves live in
// common/sga_bodies.h and common/lga_bodies.h, shared with the CUDA kernels;
// this file adds the host drivers, argument checks and threading.
//
// Work items (scan lines, rows) are independent and every one is computed in
// the same order whatever thread runs it, so results do not depend on the
// number of threads.
#include "Lumora_nokernel.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/checks.h"
#include "common/dims.h"
#include "common/lga_bodies.h"
#include "common/sga_bodies.h"

using lumora::RoundEach;

namespace {

// Scan lines of one block, run together as SIMD lanes (see run_block); a block
// of a plane's 8 columns or rows keeps its working set within a core's L2.
constexpr int kColumnLanes = 8;
constexpr int kRowLanes = 8;
// Largest tile buffer (floats) a thread keeps for the SGA forward.
constexpr int64_t kMaxTileFloats = int64_t(1) << 18;
// Neighbouring elements of one row computed together by the LGA forward.
constexpr int kLgaLanes = 8;
// Elements per parallel task, so that small tensors stay on one thread.
constexpr int64_t kGrainElements = 1 << 16;

// AVX2 code where the processor has it (chosen at load time), SSE2 otherwise.
// Neither fuses multiply-adds, so both give the same bits.
#if defined(__x86_64__) && !defined(__clang__)
#define LUMORA_WIDE_SIMD __attribute__((target_clones("avx2", "default")))
#else
#define LUMORA_WIDE_SIMD
#endif

using lumora::SgaDims;

int64_t grain_for(int64_t elements_per_item) {
    return std::max<int64_t>(1, kGrainElements / std::max<int64_t>(1, elements_per_item));
}

// Folds a direction's new values into the running maximum as they are made:
// the rule of the separate maximum pass (strictly greater wins, so NaN never
// does), applied lane block by lane block. Unchanged elements are rewritten
// with their own values, which keeps the lane loops branch-free.
struct MaxFold {
    float* output;
    float* mask;
    float code;
    template <int Lanes>
    void apply(int loc, int lane_stride, const float* values) const {
        // Bit selects rather than conditionals, so that the lanes vectorise
        // instead of branching on data.
        uint32_t o[Lanes], m[Lanes], v[Lanes], win[Lanes];
        std::memcpy(v, values, sizeof v);
        for (int l = 0; l < Lanes; ++l) std::memcpy(&o[l], &output[loc + l * lane_stride], 4);
        for (int l = 0; l < Lanes; ++l) std::memcpy(&m[l], &mask[loc + l * lane_stride], 4);
        for (int l = 0; l < Lanes; ++l) {
            float ov;
            std::memcpy(&ov, &o[l], 4);
            win[l] = 0u - uint32_t(values[l] > ov);
        }
        uint32_t c;
        std::memcpy(&c, &code, 4);
        for (int l = 0; l < Lanes; ++l) {
            o[l] = (v[l] & win[l]) | (o[l] & ~win[l]);
            m[l] = (c & win[l]) | (m[l] & ~win[l]);
        }
        for (int l = 0; l < Lanes; ++l) std::memcpy(&output[loc + l * lane_stride], &o[l], 4);
        for (int l = 0; l < Lanes; ++l) std::memcpy(&mask[loc + l * lane_stride], &m[l], 4);
    }
};

// Both directions of one phase over one block of scan lines, on a compact copy
// of the block in which the scan lines are neighbouring floats: element
// (d, pixel c, line l) at (d*length + c)*Lanes + l. Columns (down, up) and rows
// (right, left) then both run as SIMD lanes, and the block stays in cache for
// its second direction. Lines past `count` in a last, partial block are zero
// padding that is computed and dropped. Only up's and right's intermediate
// results never reach memory; temp_out receives the left result.
struct Tile {
    std::vector<float> x, out, mask, temp, w_first, w_second;
};

template <int Lanes>
LUMORA_WIDE_SIMD void run_block(bool columns, const SgaDims& s, int plane, int first, int count,
               const float* input, const float* g_first, const float* g_second, float* output,
               float* mask, float* temp) {
    static thread_local Tile tile;
    const int D = s.depth, step = s.step();
    const int length = columns ? s.height : s.width;
    const int lane_stride = columns ? 1 : s.width;       // in the tensors
    const int tile_step = length * Lanes;
    const size_t n = size_t(D) * tile_step, nw = size_t(5) * tile_step;
    for (auto* v : {&tile.x, &tile.out, &tile.mask, &tile.temp}) v->resize(n);
    for (auto* v : {&tile.w_first, &tile.w_second}) v->resize(nw);
    if (count < Lanes)
        for (auto* v : {&tile.x, &tile.out, &tile.mask, &tile.w_first, &tile.w_second})
            std::fill(v->begin(), v->end(), 0.0f);
    const int base = plane * D * step + first * lane_stride;
    const int fbase = plane * s.wsize * step + first * lane_stride;
    float *x = tile.x.data(), *out = tile.out.data(), *mk = tile.mask.data();
    float *w1 = tile.w_first.data(), *w2 = tile.w_second.data(), *tt = tile.temp.data();

    // Copies between the tensors and the tile, forced inline so that they are
    // compiled into each SIMD clone of this function whatever the inliner's
    // budget for the translation unit. Columns: a tile row is `count`
    // neighbouring floats of the tensor. Rows: 8 x 8 blocks are read row by
    // row and written transposed.
    auto gather = [&](float* tile_data, const float* tensor, int planes,
                      int start) __attribute__((always_inline)) {
        for (int k = 0; k < planes; ++k) {
            const float* src = tensor + start + k * step;
            float* dst = tile_data + size_t(k) * tile_step;
            if (columns && count == Lanes) {
                for (int c = 0; c < length; ++c)
                    std::memcpy(dst + c * Lanes, src + c * s.width, sizeof(float) * Lanes);
            } else if (columns) {
                for (int c = 0; c < length; ++c)
                    std::memcpy(dst + c * Lanes, src + c * s.width, sizeof(float) * count);
            } else {
                int c = 0;
                if (count == Lanes)
                    for (; c + Lanes <= length; c += Lanes) {
                        float block[Lanes][Lanes];
                        for (int l = 0; l < Lanes; ++l)
                            std::memcpy(block[l], src + l * s.width + c, sizeof block[l]);
                        for (int j = 0; j < Lanes; ++j)
                            for (int l = 0; l < Lanes; ++l) dst[(c + j) * Lanes + l] = block[l][j];
                    }
                for (; c < length; ++c)
                    for (int l = 0; l < count; ++l) dst[c * Lanes + l] = src[l * s.width + c];
            }
        }
    };
    auto scatter = [&](float* tensor, const float* tile_data, int planes,
                       int start) __attribute__((always_inline)) {
        for (int k = 0; k < planes; ++k) {
            float* dst = tensor + start + k * step;
            const float* src = tile_data + size_t(k) * tile_step;
            if (columns && count == Lanes) {
                for (int c = 0; c < length; ++c)
                    std::memcpy(dst + c * s.width, src + c * Lanes, sizeof(float) * Lanes);
            } else if (columns) {
                for (int c = 0; c < length; ++c)
                    std::memcpy(dst + c * s.width, src + c * Lanes, sizeof(float) * count);
            } else {
                int c = 0;
                if (count == Lanes)
                    for (; c + Lanes <= length; c += Lanes) {
                        float block[Lanes][Lanes];
                        for (int j = 0; j < Lanes; ++j)
                            for (int l = 0; l < Lanes; ++l) block[l][j] = src[(c + j) * Lanes + l];
                        for (int l = 0; l < Lanes; ++l)
                            std::memcpy(dst + l * s.width + c, block[l], sizeof block[l]);
                    }
                for (; c < length; ++c)
                    for (int l = 0; l < count; ++l) dst[l * s.width + c] = src[c * Lanes + l];
            }
        }
    };
    gather(x, input, D, base);
    gather(mk, mask, D, base);
    if (!columns) gather(out, output, D, base);
    gather(w1, g_first, 5, fbase);
    gather(w2, g_second, 5, fbase);
    const int last = (length - 1) * Lanes;
    if (columns) {
        lumora::NoFold none;
        const MaxFold up{out, mk, 1.0f};
        lumora::sga_forward_lines<RoundEach, Lanes, true>(x, out, w1, 0, 0, 1, 0, length, Lanes,
                                                          tile_step, D, none);
        lumora::sga_forward_lines<RoundEach, Lanes, true>(x, tt, w2, 0, 0, 1, last, length,
                                                          -Lanes, tile_step, D, up);
    } else {
        const MaxFold right{out, mk, 2.0f}, left{out, mk, 3.0f};
        lumora::sga_forward_lines<RoundEach, Lanes, true>(x, tt, w1, 0, 0, 1, 0, length, Lanes,
                                                          tile_step, D, right);
        lumora::sga_forward_lines<RoundEach, Lanes, true>(x, tt, w2, 0, 0, 1, last, length,
                                                          -Lanes, tile_step, D, left);
    }
    scatter(output, out, D, base);
    scatter(mask, mk, D, base);
    if (!columns) scatter(temp, tt, D, base);
}

// The same two directions of a phase without a tile: one scan line at a time,
// reading and writing the tensors themselves, as the kernels do.
void run_lines_in_place(bool columns, const SgaDims& s, int plane, int first, int count,
                        const float* input, const float* const* guidance, float* output,
                        float* mask, float* temp) {
    const int lines_per_plane = columns ? s.width : s.height;
    const int directions[2] = {columns ? 0 : 2, columns ? 1 : 3};
    for (int l = 0; l < count; ++l) {
        const int index = plane * lines_per_plane + first + l;
        for (int direction : directions) {
            const lumora::ScanLine sl =
                lumora::sga_scan_line(direction, index, s.height, s.width, s.depth, s.wsize);
            const MaxFold fold{output, mask, float(direction)};
            if (direction == 0)
                lumora::sga_forward_lines<RoundEach, 1, true>(
                    input, output, guidance[0], sl.base, sl.fbase, 1, sl.first_offset, sl.length,
                    sl.pixel_stride, s.step(), s.depth, lumora::NoFold{});
            else
                lumora::sga_forward_lines<RoundEach, 1, true>(
                    input, temp, guidance[direction], sl.base, sl.fbase, 1, sl.first_offset,
                    sl.length, sl.pixel_stride, s.step(), s.depth, fold);
        }
    }
}

// The forward in two passes over memory: down then up over each block of
// columns, then right then left over each block of rows. A block's data is
// still in cache when its second direction runs, and every element still sees
// the directions in the order down, up, right, left, so output, mask and
// temp_out are those of four separate direction passes with a maximum after each.
void sga_forward_fused(const SgaDims& s, const float* input, const float* const* guidance,
                       float* output, float* mask, float* temp) {
    for (int phase = 0; phase < 2; ++phase) {
        const bool columns = phase == 0;
        const int lines_per_plane = columns ? s.width : s.height;
        const int line_length = columns ? s.height : s.width;
        const int lanes = columns ? kColumnLanes : kRowLanes;
        const int groups_per_plane = (lines_per_plane + lanes - 1) / lanes;
        const int64_t groups = int64_t(s.planes()) * groups_per_plane;
        const int64_t work = 2 * int64_t(line_length) * s.depth * lanes;
        // A block's tile holds every depth of its whole scan lines; past the
        // cap the lines run directly on the tensors instead (slower, same bits).
        const bool tiled = int64_t(line_length) * s.depth * lanes <= kMaxTileFloats;
        at::parallel_for(0, groups, grain_for(work), [&](int64_t begin, int64_t end) {
            for (int64_t g = begin; g < end; ++g) {
                const int plane = int(g / groups_per_plane);
                const int first = int(g % groups_per_plane) * lanes;
                const int count = std::min(lanes, lines_per_plane - first);
                if (!tiled)
                    run_lines_in_place(columns, s, plane, first, count, input, guidance, output,
                                       mask, temp);
                else if (columns)
                    run_block<kColumnLanes>(true, s, plane, first, count, input, guidance[0],
                                            guidance[1], output, mask, temp);
                else
                    run_block<kRowLanes>(false, s, plane, first, count, input, guidance[2],
                                         guidance[3], output, mask, temp);
            }
        });
    }
}

// The exported in-place direction routines: one scan line per index.
void direction_in_place(int direction, int n, const float* filters, int height, int width,
                        int depth, int wsize, float* top_data) {
    if (n <= 0) return;
    const int line_length = direction < 2 ? height : width;
    at::parallel_for(0, n, grain_for(int64_t(line_length) * depth), [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i)
            lumora::sga_forward_item<RoundEach>(direction, int(i), filters, height, width, depth,
                                                wsize, top_data);
    });
}

// LGA forward over whole rows [begin, end) of `width` elements; lanes run along the row.
LUMORA_WIDE_SIMD void lga_rows(int64_t begin, int64_t end, int n, const float* bottom_data,
                               const float* filters, int height, int width, int channel,
                               int radius, float* top_data) {
    for (int64_t row = begin; row < end; ++row) {
        const int start = int(row * width);
        const int stop = int(std::min<int64_t>(n, (row + 1) * int64_t(width)));
        int index = start;
        for (; index + kLgaLanes <= stop; index += kLgaLanes)
            lumora::lga_forward_elements<RoundEach, kLgaLanes>(index, bottom_data, filters, height,
                                                               width, channel, radius, top_data);
        for (; index < stop; ++index)
            lumora::lga_forward_elements<RoundEach, 1>(index, bottom_data, filters, height, width,
                                                       channel, radius, top_data);
    }
}

void lga_forward_impl(const char* fn, int form_dims, const at::Tensor& input,
                      const at::Tensor& filters, const at::Tensor& output, int radius) {
    // Sizes, then the typed pointers, in the order the operator reads them.
    const lumora::LgaDims s = lumora::read_lga_dims(input, form_dims);
    float* top = output.data_ptr<float>();
    const float* w = filters.data_ptr<float>();
    const float* bottom = input.data_ptr<float>();
    lumora::check_lga_forward(fn, at::Device(at::kCPU), form_dims, input, filters, output, radius);
    // A negative radius has an empty window: output stays as it is.
    if (input.numel() == 0 || radius < 0) return;
    lga_filtering_forward(int(input.numel()), bottom, w, s.height, s.width, s.channel, radius,
                          top);
    lumora::mark_written(output);
}

}  // namespace

extern "C" {

void sga_nokernel_forward(at::Tensor input, at::Tensor guidance_down, at::Tensor guidance_up,
                          at::Tensor guidance_right, at::Tensor guidance_left,
                          at::Tensor temp_out, at::Tensor output, at::Tensor mask) {
    const SgaDims s = lumora::read_sga_dims(input, guidance_down);
    float* top_data = output.data_ptr<float>();
    float* top_temp = temp_out.data_ptr<float>();
    float* top_mask = mask.data_ptr<float>();
    const float* bottom_data = input.data_ptr<float>();
    const float* g[4] = {guidance_down.data_ptr<float>(), guidance_up.data_ptr<float>(),
                         guidance_right.data_ptr<float>(), guidance_left.data_ptr<float>()};
    const at::Tensor guidance[4] = {guidance_down, guidance_up, guidance_right, guidance_left};
    lumora::check_sga_forward("sga_nocuda_forward", at::Device(at::kCPU), input, guidance,
                              temp_out, output, mask);
    if (input.numel() == 0) return;

    // The down result is the starting maximum; each later direction is folded
    // into output and mask as its values are made, which gives the same bits as
    // a separate maximum pass. temp_out ends with the left result.
    sga_forward_fused(s, bottom_data, g, top_data, top_mask, top_temp);
    lumora::mark_written({&temp_out, &output, &mask});
}

void sga_nokernel_backward(at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor,
                           at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor,
                           at::Tensor, at::Tensor, at::Tensor) {}

void sga_down_forward(const int n, const float* filters, const int height, const int width,
                      const int depth, const int wsize, float* top_data) {
    direction_in_place(0, n, filters, height, width, depth, wsize, top_data);
}
void sga_up_forward(const int n, const float* filters, const int height, const int width,
                    const int depth, const int wsize, float* top_data) {
    direction_in_place(1, n, filters, height, width, depth, wsize, top_data);
}
void sga_right_forward(const int n, const float* filters, const int height, const int width,
                       const int depth, const int wsize, float* top_data) {
    direction_in_place(2, n, filters, height, width, depth, wsize, top_data);
}
void sga_left_forward(const int n, const float* filters, const int height, const int width,
                      const int depth, const int wsize, float* top_data) {
    direction_in_place(3, n, filters, height, width, depth, wsize, top_data);
}

void Max(const int n, const float* top_temp, float* top_data, float* mask, const int mask_index) {
    for (int i = 0; i < n; ++i) lumora::sga_max_element(i, top_temp, top_data, mask, mask_index);
}

void sga_down_data_backward(const int n, const float* filters, float* top_diff,
                            const float* idx, const int height, const int width, const int depth,
                            const int wsize, float* bottom_diff) {
    for (int i = 0; i < n; ++i)
        lumora::sga_data_backward_item<RoundEach>(0, i, filters, top_diff, idx, height, width,
                                                  depth, wsize, bottom_diff);
}

void sga_up_data_backward(const int n, const float* filters, float* top_diff,
                            const float* idx, const int height, const int width, const int depth,
                            const int wsize, float* bottom_diff) {
    for (int i = 0; i < n; ++i)
        lumora::sga_data_backward_item<RoundEach>(1, i, filters, top_diff, idx, height, width,
                                                  depth, wsize, bottom_diff);
}

void sga_right_data_backward(const int n, const float* filters, float* top_diff,
                            const float* idx, const int height, const int width, const int depth,
                            const int wsize, float* bottom_diff) {
    for (int i = 0; i < n; ++i)
        lumora::sga_data_backward_item<RoundEach>(2, i, filters, top_diff, idx, height, width,
                                                  depth, wsize, bottom_diff);
}

void sga_left_data_backward(const int n, const float* filters, float* top_diff,
                            const float* idx, const int height, const int width, const int depth,
                            const int wsize, float* bottom_diff) {
    for (int i = 0; i < n; ++i)
        lumora::sga_data_backward_item<RoundEach>(3, i, filters, top_diff, idx, height, width,
                                                  depth, wsize, bottom_diff);
}

void sga_down_weight_backward(const int n, const float* bottom_data, const float* top_data,
                              const float* temp_diff, const float* idx, const int height,
                              const int width, const int depth, const int wsize,
                              float* filters_diff) {
    for (int i = 0; i < n; ++i)
        lumora::sga_weight_backward_item<RoundEach>(0, i, bottom_data, top_data, temp_diff, idx,
                                                    height, width, depth, wsize, filters_diff);
}

void sga_up_weight_backward(const int n, const float* bottom_data, const float* top_data,
                              const float* temp_diff, const float* idx, const int height,
                              const int width, const int depth, const int wsize,
                              float* filters_diff) {
    for (int i = 0; i < n; ++i)
        lumora::sga_weight_backward_item<RoundEach>(1, i, bottom_data, top_data, temp_diff, idx,
                                                    height, width, depth, wsize, filters_diff);
}

void sga_right_weight_backward(const int n, const float* bottom_data, const float* top_data,
                              const float* temp_diff, const float* idx, const int height,
                              const int width, const int depth, const int wsize,
                              float* filters_diff) {
    for (int i = 0; i < n; ++i)
        lumora::sga_weight_backward_item<RoundEach>(2, i, bottom_data, top_data, temp_diff, idx,
                                                    height, width, depth, wsize, filters_diff);
}

void sga_left_weight_backward(const int n, const float* bottom_data, const float* top_data,
                              const float* temp_diff, const float* idx, const int height,
                              const int width, const int depth, const int wsize,
                              float* filters_diff) {
    for (int i = 0; i < n; ++i)
        lumora::sga_weight_backward_item<RoundEach>(3, i, bottom_data, top_data, temp_diff, idx,
                                                    height, width, depth, wsize, filters_diff);
}

void lga_forward(at::Tensor input, at::Tensor filters, at::Tensor output, int radius) {
    lga_forward_impl("lga_nocuda_forward", 4, input, filters, output, radius);
}

void lga3d_forward(at::Tensor input, at::Tensor filters, at::Tensor output, int radius) {
    lga_forward_impl("lga3d_nocuda_forward", 5, input, filters, output, radius);
}

void lga_filtering_forward(const int n, const float* bottom_data, const float* filters,
                           const int height, const int width, const int channel,
                           const int radius, float* top_data) {
    if (n <= 0 || width < 1 || radius < 0) return;
    // One task item per row of `width` elements; lanes run along the row.
    const int64_t rows = (int64_t(n) + width - 1) / width;
    const int64_t work = int64_t(width) * 3 * (2 * int64_t(radius) + 1) * (2 * int64_t(radius) + 1);
    at::parallel_for(0, rows, grain_for(work), [&](int64_t begin, int64_t end) {
        lga_rows(begin, end, n, bottom_data, filters, height, width, channel, radius, top_data);
    });
}

void lga_backward(at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, int) {}
void lga3d_backward(at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, int) {}

void lga_filter_backward(const int n, const float* bottom_data, const float* top_diff,
                         const int height, const int width, const int channel, const int radius,
                         float* filter_diff) {
    for (int i = 0; i < n; ++i)
        lumora::lga_filter_backward_element<RoundEach>(i, bottom_data, top_diff, height, width,
                                                       channel, radius, filter_diff);
}

void lga_data_backward(const int n, const float* filters, const float* top_diff,
                       const int height, const int width, const int channel, const int radius,
                       float* bottom_diff) {
    for (int i = 0; i < n; ++i)
        lumora::lga_data_backward_element<RoundEach>(i, filters, top_diff, height, width,
                                                     channel, radius, bottom_diff);
}

}  // extern "C"
