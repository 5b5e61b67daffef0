// CPU backward of SGA. The per-work-item bodies are those of the GPU kernels
// (common/sga_bodies.h) with separate rounding of every product and sum; the
// steps that dominate the time also have forms over vectors of 8 lanes
// (neighbouring scan lines), each lane doing the body's operations in the
// body's order, so they give the body's bits (the native tests compare them
// with the exported per-item routines).
//
// SGA runs the GPU launcher's phases (left, down, up, right) one after another.
// Within a phase every step of the sequence (copy of the input, forward
// recompute, get_temp_grad, MaxDepth, data and weight gradients) touches only
// the elements of one scan line and reads nothing of other scan lines, so a
// block of neighbouring scan lines runs all its steps in one go on a tile in
// cache, and blocks run in parallel. Each element is computed by exactly one
// work item in a fixed order, so results are the same bits at any thread count.
#include "ops/sga_backward_cpu.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/checks.h"
#include "common/dims.h"
#include "common/host_simd.h"
#include "common/sga_bodies.h"
#include "ops/backward_common.h"
#include "ops/host_alloc.h"
#include "ops/scalar_cpu.h"

namespace lumora_ops {
namespace {

using namespace backward_detail;

using SgaDims = lumora::SgaDims;

int line_length(const SgaDims& s, int direction) { return direction < 2 ? s.height : s.width; }

// Pointers of one backward call. `forward_result` holds the left direction's
// forward result. The in-place form also keeps what the GPU sequence leaves
// behind: `temp_out` (the recomputed results), `temp_grad` and `max_idx`;
// the allocating form passes null for them and keeps them in the tiles only.
struct SgaBuffers {
    const float* input;
    const float* guidance[4];
    const float* forward_result;
    const float* mask;
    const float* grad_output;
    float* grad_input;
    float* grad_guidance[4];
    float* temp_out;
    float* temp_grad;
    float* max_idx;
    // The gradients' prior contents are not read (they are written whole).
    bool fresh;
};

// The direction of the backward's first phase.
constexpr int kFirstPhase = 3;

// Scan lines that one task runs together, as the lanes of a tile (a multiple
// of the vector width). Column blocks (down, up) read a cache line's width of
// each row; row blocks are fewer lanes, their scan lines being longer.
constexpr int kColumnLanes = 16;
constexpr int kRowLanes = 8;

// A block of `count` <= Lanes neighbouring scan lines of one plane, copied into
// a tile laid out as a plane of height `length` (the scan position, in scan
// order) and width Lanes (the scan line), with `depth` slices of
// step = length*Lanes: element (d, i, l) at (d*length + i)*Lanes + l. Every
// direction is then the down direction of the tile, whose routines are the
// shared bodies, and each element takes part in the same operations in the
// same order as in the tensors, so results are the same bits. The tile keeps
// all the block's data in cache across the steps of the phase, and its
// accesses stay within a few pages.
struct Tile {
    std::vector<float> x, out, grad, bottom, w, wgrad, idx;
};

struct BlockGeometry {
    int64_t plane_base, plane_fbase;  // element (plane, 0, 0, 0) of data and guidance
    int first, count, length;
    bool columns, reversed;
};

// Position in the tensors (relative to the plane) of scan position i, lane l.
inline int64_t tensor_offset(const BlockGeometry& k, const SgaDims& s, int i, int l) {
    const int pos = k.reversed ? k.length - 1 - i : i;
    return k.columns ? int64_t(pos) * s.width + k.first + l
                     : int64_t(k.first + l) * s.width + pos;
}

// Copies `planes` planes of a block between a tensor (planes `plane_stride`
// apart from `origin`) and a tile (planes `tile_step` apart). Column blocks
// move whole runs of neighbouring floats.
template <int Lanes, bool ToTile>
LUMORA_INLINE void move_block(const BlockGeometry& k, const SgaDims& s, float* tensor, int64_t origin,
                int64_t plane_stride, float* tile, int planes) {
    const int tile_step = k.length * Lanes;
    for (int p = 0; p < planes; ++p) {
        float* t = tensor + origin + p * plane_stride;
        float* u = tile + int64_t(p) * tile_step;
        if (k.columns) {
            for (int i = 0; i < k.length; ++i) {
                float* run = t + tensor_offset(k, s, i, 0);
                if (ToTile)
                    std::memcpy(u + i * Lanes, run, sizeof(float) * k.count);
                else
                    std::memcpy(run, u + i * Lanes, sizeof(float) * k.count);
            }
        } else {
            // One row per lane, read or written in scan order.
            for (int l = 0; l < k.count; ++l) {
                float* row = t + int64_t(k.first + l) * s.width;
                float* lane = u + l;
                const int L = k.length;
                if (k.reversed) {
                    for (int i = 0; i < L; ++i) {
                        if (ToTile)
                            lane[i * Lanes] = row[L - 1 - i];
                        else
                            row[L - 1 - i] = lane[i * Lanes];
                    }
                } else {
                    for (int i = 0; i < L; ++i) {
                        if (ToTile)
                            lane[i * Lanes] = row[i];
                        else
                            row[i] = lane[i * Lanes];
                    }
                }
            }
        }
    }
}

// The tile's steps over all its lanes at once. Each lane performs the
// operations of the shared body (sga_forward_line, sga_max_depth_pixel,
// sga_data_backward_line, sga_weight_backward_pixel for the down direction of
// the tile) in the same order with the same separate rounding, so it gets the
// bits of the scalar body; a vector holds 8 neighbouring lanes.
using namespace lumora::simd;

// get_temp_grad over n elements (a multiple of kVec) in place: the output
// gradient g where the mask, truncated toward zero, is `code`, else 0
// (sga_temp_grad_element).
LUMORA_INLINE void temp_grad_lanes(float* g, const float* mask, size_t n, int code) {
    typedef int32_t IVec __attribute__((vector_size(32)));
    const Vec zero = {};
    for (size_t e = 0; e < n; e += kVec) {
        const IVec m = __builtin_convertvector(load(mask + e), IVec);
        store(g + e, m == code ? load(g + e) : zero);
    }
}

// Element (d, i) of a tile at lane vector v; depths are L*Lanes floats apart.
template <int Lanes>
struct TileRef {
    float* base;
    int L;
    float* at(int d, int i, int v) const { return base + (int64_t(d) * L + i) * Lanes + v * kVec; }
    Vec get(int d, int i, int v) const { return load(at(d, i, v)); }
    void put(int d, int i, int v, Vec value) const { store(at(d, i, v), value); }
};

// Forward recurrence of every lane (sga_forward_line) from x into out. The
// running maximum over depths follows MaxDepth's rule (a later depth wins only
// if strictly greater), so its depth is MaxDepth of the result: idx gets it.
template <int Lanes>
LUMORA_INLINE void forward_lanes(const TileRef<Lanes>& x, const TileRef<Lanes>& w, const TileRef<Lanes>& out,
                   float* idx, int depth) {
    constexpr int V = Lanes / kVec;
    const Vec zero = {};
    Vec prev_best[V] = {};
    for (int i = 0; i < x.L; ++i) {
        for (int v = 0; v < V; ++v) {
            const Vec w0 = w.get(0, i, v), w1 = w.get(1, i, v), w2 = w.get(2, i, v),
                      w3 = w.get(3, i, v), w4 = w.get(4, i, v);
            Vec best = zero, best_d = zero;
            for (int d = 0; d < depth; ++d) {
                const Vec xv = x.get(d, i, v);
                Vec a = xv, lo = xv, hi = xv, e = xv;
                if (i > 0) {
                    a = out.get(d, i - 1, v);
                    if (d > 0) lo = out.get(d - 1, i - 1, v);
                    if (d + 1 < depth) hi = out.get(d + 1, i - 1, v);
                    e = prev_best[v];
                }
                Vec t = zero + w0 * xv;
                t = t + w1 * a;
                t = t + w2 * lo;
                t = t + w3 * hi;
                t = t + w4 * e;
                out.put(d, i, v, t);
                const auto moves = t > best;
                best = d == 0 ? t : (moves ? t : best);
                best_d = d == 0 ? zero : (moves ? zero + float(d) : best_d);
            }
            prev_best[v] = best;
            store(idx + int64_t(i) * Lanes + v * kVec, best_d);
        }
    }
}

// MaxDepth of every pixel of the tile (sga_max_depth_pixel) into idx.
template <int Lanes>
LUMORA_INLINE void max_depth_lanes(const TileRef<Lanes>& top, float* idx, int depth) {
    constexpr int V = Lanes / kVec;
    for (int i = 0; i < top.L; ++i)
        for (int v = 0; v < V; ++v) {
            Vec best = top.get(0, i, v), best_d = {};
            for (int d = 1; d < depth; ++d) {
                const Vec t = top.get(d, i, v);
                const auto moves = best < t;
                best = moves ? t : best;
                best_d = moves ? Vec{} + float(d) : best_d;
            }
            store(idx + int64_t(i) * Lanes + v * kVec, best_d);
        }
}

// Data gradient of every lane (sga_data_backward_line): propagates g (the
// direction's temp_grad) backwards along the tile in place and adds the input
// gradient into bottom.
template <int Lanes>
LUMORA_INLINE void data_backward_lanes(const TileRef<Lanes>& w, const TileRef<Lanes>& g, const float* idx,
                         const TileRef<Lanes>& bottom, int depth) {
    constexpr int V = Lanes / kVec;
    const int L = g.L;
    for (int i = L - 1; i >= 0; --i) {
        for (int v = 0; v < V; ++v) {
            const Vec w0 = w.get(0, i, v);
            if (i + 1 < L) {
                const Vec w1 = w.get(1, i + 1, v), w2 = w.get(2, i + 1, v),
                          w3 = w.get(3, i + 1, v), w4 = w.get(4, i + 1, v);
                for (int d = 0; d < depth; ++d) {
                    Vec gv = g.get(d, i, v);
                    gv = gv + w1 * g.get(d, i + 1, v);
                    if (d + 1 < depth) gv = gv + w2 * g.get(d + 1, i + 1, v);
                    if (d > 0) gv = gv + w3 * g.get(d - 1, i + 1, v);
                    g.put(d, i, v, gv);
                    bottom.put(d, i, v, bottom.get(d, i, v) + w0 * gv);
                }
                Vec sum = {};
                for (int d = 0; d < depth; ++d) sum = sum + w4 * g.get(d, i + 1, v);
                for (int l = 0; l < kVec; ++l) {
                    const int lane = v * kVec + l;
                    const int m = static_cast<int>(idx[int64_t(i) * Lanes + lane]);
                    float* gm = g.at(m, i, 0) + lane;
                    float* bm = bottom.at(m, i, 0) + lane;
                    *gm = sum[l] + *gm;
                    *bm = *bm + w0[l] * sum[l];
                }
            } else {
                for (int d = 0; d < depth; ++d)
                    bottom.put(d, i, v, bottom.get(d, i, v) + w0 * g.get(d, i, v));
            }
        }
    }
    // Depth-boundary terms: w2 at depth 0 and w3 at the last depth multiply
    // the pixel's own input.
    for (int i = 0; i < L; ++i)
        for (int v = 0; v < V; ++v) {
            bottom.put(0, i, v, bottom.get(0, i, v) + w.get(2, i, v) * g.get(0, i, v));
            bottom.put(depth - 1, i, v,
                       bottom.get(depth - 1, i, v) + w.get(3, i, v) * g.get(depth - 1, i, v));
        }
}

// Weight gradients of every pixel of the tile (sga_weight_backward_pixel),
// added into fd.
template <int Lanes>
LUMORA_INLINE void weight_backward_lanes(const TileRef<Lanes>& x, const TileRef<Lanes>& top,
                           const TileRef<Lanes>& g, const float* idx, const TileRef<Lanes>& fd,
                           int depth) {
    constexpr int V = Lanes / kVec;
    const int last = depth - 1;
    for (int i = 0; i < x.L; ++i)
        for (int v = 0; v < V; ++v) {
            Vec acc = fd.get(0, i, v);
            for (int d = 0; d < depth; ++d) acc = acc + g.get(d, i, v) * x.get(d, i, v);
            fd.put(0, i, v, acc);
            if (i == 0) continue;
            const int p = i - 1;  // the predecessor
            acc = fd.get(1, i, v);
            for (int d = 0; d < depth; ++d) acc = acc + g.get(d, i, v) * top.get(d, p, v);
            fd.put(1, i, v, acc);
            acc = fd.get(2, i, v);
            acc = acc + g.get(0, i, v) * x.get(0, i, v);
            for (int d = 1; d < depth; ++d) acc = acc + g.get(d, i, v) * top.get(d - 1, p, v);
            fd.put(2, i, v, acc);
            acc = fd.get(3, i, v);
            acc = acc + g.get(last, i, v) * x.get(last, i, v);
            for (int d = 0; d + 1 < depth; ++d) acc = acc + g.get(d, i, v) * top.get(d + 1, p, v);
            fd.put(3, i, v, acc);
            Vec om;
            for (int l = 0; l < kVec; ++l) {
                const int m = static_cast<int>(idx[int64_t(p) * Lanes + v * kVec + l]);
                om[l] = top.at(m, p, v)[l];
            }
            acc = fd.get(4, i, v);
            for (int d = 0; d < depth; ++d) acc = acc + g.get(d, i, v) * om;
            fd.put(4, i, v, acc);
        }
}

template <int Lanes>
LUMORA_INLINE void sga_backward_block(int direction, int64_t block, const SgaDims& s,
                                      const SgaBuffers& b) {
    static thread_local Tile tile;
    const bool columns = direction < 2;
    const int lines_per_plane = columns ? s.width : s.height;
    const int blocks_per_plane = (lines_per_plane + Lanes - 1) / Lanes;
    const int plane = int(block / blocks_per_plane);
    BlockGeometry k;
    k.first = int(block % blocks_per_plane) * Lanes;
    k.count = std::min(Lanes, lines_per_plane - k.first);
    k.length = columns ? s.height : s.width;
    k.columns = columns;
    k.reversed = direction == 1 || direction == 3;
    const int64_t step = s.step();
    k.plane_base = int64_t(plane) * s.depth * step;
    k.plane_fbase = int64_t(plane) * s.wsize * step;

    const int depth = s.depth, L = k.length, tile_step = L * Lanes;
    const size_t n = size_t(depth) * tile_step, nw = size_t(5) * tile_step;
    for (auto* v : {&tile.x, &tile.out, &tile.grad, &tile.bottom}) v->resize(n);
    for (auto* v : {&tile.w, &tile.wgrad}) v->resize(nw);
    tile.idx.resize(tile_step);
    if (k.count < Lanes)  // lanes past the last scan line compute on zeros and are dropped
        for (auto* v : {&tile.x, &tile.out, &tile.grad, &tile.bottom, &tile.w, &tile.wgrad})
            std::fill(v->begin(), v->end(), 0.0f);
    // Fresh gradients start at zero in the tile (adding to 0.0f gives the bits
    // of adding to a zero-filled tensor): the input gradient in the first
    // phase, each guidance gradient in its direction's only phase.
    const bool fresh_input = b.fresh && direction == kFirstPhase;
    if (fresh_input) std::fill(tile.bottom.begin(), tile.bottom.end(), 0.0f);
    if (b.fresh) std::fill(tile.wgrad.begin(), tile.wgrad.end(), 0.0f);
    float *x = tile.x.data(), *out = tile.out.data(), *grad = tile.grad.data();
    float *bottom = tile.bottom.data(), *w = tile.w.data(), *wgrad = tile.wgrad.data();
    float* idx = tile.idx.data();
    auto in = [](const float* p) { return const_cast<float*>(p); };  // read by move_block<.., true>

    move_block<Lanes, true>(k, s, in(b.input), k.plane_base, step, x, depth);
    move_block<Lanes, true>(k, s, in(b.guidance[direction]), k.plane_fbase, step, w, 5);
    if (!fresh_input) move_block<Lanes, true>(k, s, b.grad_input, k.plane_base, step, bottom, depth);
    if (!b.fresh)
        move_block<Lanes, true>(k, s, b.grad_guidance[direction], k.plane_fbase, step, wgrad, 5);
    // get_temp_grad: the output gradient where the forward's maximum took
    // this direction. The mask and gradOutput pass through the tiles' grad and
    // out buffers.
    move_block<Lanes, true>(k, s, in(b.mask), k.plane_base, step, out, depth);
    move_block<Lanes, true>(k, s, in(b.grad_output), k.plane_base, step, grad, depth);
    temp_grad_lanes(grad, out, n, direction);
    const TileRef<Lanes> tx{x, L}, tout{out, L}, tgrad{grad, L}, tbottom{bottom, L}, tw{w, L},
        twgrad{wgrad, L};
    if (direction == 3) {
        move_block<Lanes, true>(k, s, in(b.forward_result), k.plane_base, step, out, depth);
        max_depth_lanes(tout, idx, depth);
    } else {
        forward_lanes(tx, tw, tout, idx, depth);
    }
    data_backward_lanes(tw, tgrad, idx, tbottom, depth);
    weight_backward_lanes(tx, tout, tgrad, idx, twgrad, depth);

    move_block<Lanes, false>(k, s, b.grad_input, k.plane_base, step, bottom, depth);
    move_block<Lanes, false>(k, s, b.grad_guidance[direction], k.plane_fbase, step, wgrad, 5);
    if (b.temp_out != nullptr && direction != 3)
        move_block<Lanes, false>(k, s, b.temp_out, k.plane_base, step, out, depth);
    if (b.temp_grad != nullptr)
        move_block<Lanes, false>(k, s, b.temp_grad, k.plane_base, step, grad, depth);
    if (b.max_idx != nullptr)
        move_block<Lanes, false>(k, s, b.max_idx, int64_t(plane) * step, 0, idx, 1);
}

// The tile routines compiled for each instruction set (AVX2 and the
// baseline), with the same operations in the same order, so the same bits.
LUMORA_INLINE void sga_backward_blocks_body(int direction, int64_t begin, int64_t end,
                                            const SgaDims& s, const SgaBuffers& b) {
    for (int64_t i = begin; i < end; ++i) {
        if (direction < 2)
            sga_backward_block<kColumnLanes>(direction, i, s, b);
        else
            sga_backward_block<kRowLanes>(direction, i, s, b);
    }
}
LUMORA_AVX2 void sga_backward_blocks_avx2(int direction, int64_t begin, int64_t end,
                                          const SgaDims& s, const SgaBuffers& b) {
    sga_backward_blocks_body(direction, begin, end, s, b);
}
void sga_backward_blocks_baseline(int direction, int64_t begin, int64_t end, const SgaDims& s,
                                  const SgaBuffers& b) {
    sga_backward_blocks_body(direction, begin, end, s, b);
}
void sga_backward_blocks(int direction, int64_t begin, int64_t end, const SgaDims& s,
                         const SgaBuffers& b) {
    if (lumora::simd::use_avx2())
        sga_backward_blocks_avx2(direction, begin, end, s, b);
    else
        sga_backward_blocks_baseline(direction, begin, end, s, b);
}

void sga_backward_phases(const SgaDims& s, const SgaBuffers& b) {
    // The left result comes from the forward pass; down, up and right are
    // recomputed, as on the GPU.
    static const int order[4] = {kFirstPhase, 0, 1, 2};
    for (int direction : order) {
        const bool columns = direction < 2;
        const int lanes = columns ? kColumnLanes : kRowLanes;
        const int lines_per_plane = columns ? s.width : s.height;
        const int64_t blocks = int64_t(s.planes()) * ((lines_per_plane + lanes - 1) / lanes);
        const int64_t work = int64_t(line_length(s, direction)) * s.depth * lanes * 8;
        at::parallel_for(0, blocks, grain_for(work), [&](int64_t begin, int64_t end) {
            sga_backward_blocks(direction, begin, end, s, b);
        });
    }
}

void check_sga_backward_inputs(const char* fn, const at::Tensor& input,
                               const at::Tensor* guidance, const at::Tensor& temp_out,
                               const at::Tensor& mask, const at::Tensor& grad_output) {
    check_floating(fn, {{"input", &input}, {"guidance_down", &guidance[0]},
                        {"guidance_up", &guidance[1]}, {"guidance_right", &guidance[2]},
                        {"guidance_left", &guidance[3]}, {"temp_out", &temp_out},
                        {"mask", &mask}, {"gradOutput", &grad_output}});
    lumora::check_sga_input(fn, at::Device(at::kCPU), input, guidance);
    lumora::check_like(fn, "temp_out", temp_out, input);
    lumora::check_like(fn, "mask", mask, input);
    lumora::check_like(fn, "gradOutput", grad_output, input);
}

}  // namespace

void sga_backward_in_place(const at::Tensor& input, const at::Tensor& guidance_down,
                           const at::Tensor& guidance_up, const at::Tensor& guidance_right,
                           const at::Tensor& guidance_left, const at::Tensor& temp_out,
                           const at::Tensor& mask, const at::Tensor& max_idx,
                           const at::Tensor& grad_output, const at::Tensor& temp_grad,
                           const at::Tensor& grad_input, const at::Tensor& grad_down,
                           const at::Tensor& grad_up, const at::Tensor& grad_right,
                           const at::Tensor& grad_left) {
    const char* fn = "sga_backward_in_place";
    const at::Tensor guidance[4] = {guidance_down, guidance_up, guidance_right, guidance_left};
    const at::Tensor grads[4] = {grad_down, grad_up, grad_right, grad_left};
    check_float(fn, {{"input", &input}, {"guidance_down", &guidance_down},
                     {"guidance_up", &guidance_up}, {"guidance_right", &guidance_right},
                     {"guidance_left", &guidance_left}, {"temp_out", &temp_out},
                     {"mask", &mask}, {"max_idx", &max_idx}, {"gradOutput", &grad_output},
                     {"temp_grad", &temp_grad}, {"gradInput", &grad_input},
                     {"grad_down", &grad_down}, {"grad_up", &grad_up},
                     {"grad_right", &grad_right}, {"grad_left", &grad_left}});
    lumora::check_sga_backward(fn, at::Device(at::kCPU), input, guidance, temp_out, mask,
                               max_idx, grad_output, temp_grad, grad_input, grads);
    const SgaDims s = lumora::read_sga_dims(input, guidance_down);
    lumora::mark_written({&temp_out, &max_idx, &temp_grad, &grad_input, &grad_down, &grad_up,
                          &grad_right, &grad_left});
    if (input.numel() == 0) return;

    SgaBuffers b;
    b.input = input.data_ptr<float>();
    for (int k = 0; k < 4; ++k) {
        b.guidance[k] = guidance[k].data_ptr<float>();
        b.grad_guidance[k] = grads[k].data_ptr<float>();
    }
    b.forward_result = temp_out.data_ptr<float>();
    b.mask = mask.data_ptr<float>();
    b.grad_output = grad_output.data_ptr<float>();
    b.grad_input = grad_input.data_ptr<float>();
    b.temp_out = temp_out.data_ptr<float>();
    b.temp_grad = temp_grad.data_ptr<float>();
    b.max_idx = max_idx.data_ptr<float>();
    b.fresh = false;
    sga_backward_phases(s, b);
}

std::vector<at::Tensor> sga_backward(const at::Tensor& input, const at::Tensor& guidance_down,
                                     const at::Tensor& guidance_up,
                                     const at::Tensor& guidance_right,
                                     const at::Tensor& guidance_left, const at::Tensor& temp_out,
                                     const at::Tensor& mask, const at::Tensor& grad_output) {
    const char* fn = "sga_backward";
    const at::Tensor guidance[4] = {guidance_down, guidance_up, guidance_right, guidance_left};
    check_sga_backward_inputs(fn, input, guidance, temp_out, mask, grad_output);
    if (input.scalar_type() == at::kDouble)
        return scalar::sga_backward(input, guidance, temp_out, mask, grad_output);
    const SgaDims s = lumora::read_sga_dims(input, guidance_down);
    std::vector<at::Tensor> grads = {empty_volume(input.sizes(), at::kFloat)};
    for (int k = 0; k < 4; ++k) {
        grads.push_back(empty_volume(guidance[k].sizes(), at::kFloat));
        // Planes past the five that the operator uses get no gradient.
        if (s.wsize > 5) grads.back().narrow(2, 5, s.wsize - 5).zero_();
    }
    if (input.numel() == 0) {  // no output: no gradient (the guidance may have elements)
        for (at::Tensor& t : grads) t.zero_();
        return grads;
    }

    SgaBuffers b;
    b.input = input.data_ptr<float>();
    for (int k = 0; k < 4; ++k) {
        b.guidance[k] = guidance[k].data_ptr<float>();
        b.grad_guidance[k] = grads[k + 1].data_ptr<float>();
    }
    b.forward_result = temp_out.data_ptr<float>();
    b.mask = mask.data_ptr<float>();
    b.grad_output = grad_output.data_ptr<float>();
    b.grad_input = grads[0].data_ptr<float>();
    b.temp_out = nullptr;
    b.temp_grad = nullptr;
    b.max_idx = nullptr;
    b.fresh = true;
    sga_backward_phases(s, b);
    return grads;
}

void get_temp_grad(const at::Tensor& grad_output, const at::Tensor& mask,
                   const at::Tensor& temp_grad, int mask_index) {
    const char* fn = "get_temp_grad";
    check_float(fn, {{"gradOutput", &grad_output}, {"mask", &mask}, {"temp_grad", &temp_grad}});
    lumora::check_placed(fn, "gradOutput", grad_output, at::Device(at::kCPU));
    lumora::check_like(fn, "mask", mask, grad_output);
    lumora::check_like(fn, "temp_grad", temp_grad, grad_output);
    lumora::check_separate(fn, {{"gradOutput", &grad_output, false}, {"mask", &mask, false},
                                {"temp_grad", &temp_grad, true}});
    lumora::mark_written(temp_grad);
    const float* go = grad_output.data_ptr<float>();
    const float* m = mask.data_ptr<float>();
    float* tg = temp_grad.data_ptr<float>();
    at::parallel_for(0, grad_output.numel(), kGrainElements, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i)
            lumora::sga_temp_grad_element(int(i), go, m, tg, mask_index);
    });
}

void max_depth(const at::Tensor& top_data, const at::Tensor& max_idx) {
    const char* fn = "max_depth";
    check_float(fn, {{"top_data", &top_data}, {"max_idx", &max_idx}});
    lumora::check_dim(fn, "top_data", top_data, 5);
    lumora::check_placed(fn, "top_data", top_data, at::Device(at::kCPU));
    const int64_t num = top_data.size(0), channel = top_data.size(1), depth = top_data.size(2);
    const int64_t height = top_data.size(3), width = top_data.size(4);
    lumora::check_shaped(fn, "max_idx", max_idx, top_data.device(),
                         {num, channel, height, width});
    lumora::check_separate(fn, {{"top_data", &top_data, false}, {"max_idx", &max_idx, true}});
    lumora::mark_written(max_idx);
    if (depth == 0) {  // no depth to choose from: depth 0, as MaxDepth gives for depth 1
        max_idx.zero_();
        return;
    }
    const float* t = top_data.data_ptr<float>();
    float* idx = max_idx.data_ptr<float>();
    const int step = int(height * width);
    at::parallel_for(0, max_idx.numel(), grain_for(depth), [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i)
            lumora::sga_max_depth_pixel(int(i), t, step, int(depth), idx);
    });
}

}  // namespace lumora_ops
