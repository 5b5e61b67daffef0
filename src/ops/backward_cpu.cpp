// CPU backward of SGA and LGA. The per-work-item bodies are those of the GPU
// kernels (common/sga_bodies.h, common/lga_bodies.h) with separate rounding of
// every product and sum; the steps that dominate the time also have forms over
// vectors of 8 lanes (neighbouring scan lines or elements), each lane doing the
// body's operations in the body's order, so they give the body's bits (the
// native tests compare them with the exported per-item routines).
//
// SGA runs the GPU launcher's phases (left, down, up, right) one after another.
// Within a phase every step of the sequence (copy of the input, forward
// recompute, get_temp_grad, MaxDepth, data and weight gradients) touches only
// the elements of one scan line and reads nothing of other scan lines, so a
// block of neighbouring scan lines runs all its steps in one go on a tile in
// cache, and blocks run in parallel. Each element is computed by exactly one
// work item in a fixed order, so results are the same bits at any thread count.
#include "ops/backward_cpu.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/checks.h"
#include "common/dims.h"
#include "common/host_simd.h"
#include "common/lga_bodies.h"
#include "common/sga_bodies.h"
#include "ops/host_alloc.h"
#include "ops/scalar_cpu.h"

namespace lumora_ops {
namespace {

using lumora::RoundEach;

// Elements per parallel task, so that small tensors stay on one thread.
constexpr int64_t kGrainElements = 1 << 15;

int64_t grain_for(int64_t elements_per_item) {
    return std::max<int64_t>(1, kGrainElements / std::max<int64_t>(1, elements_per_item));
}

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

struct NamedTensor {
    const char* name;
    const at::Tensor* tensor;
};

// Every tensor of these operators holds float32, checked before anything else.
void check_float(const char* fn, std::initializer_list<NamedTensor> args) {
    for (const auto& a : args)
        TORCH_CHECK(a.tensor->scalar_type() == at::kFloat, fn, ": ", a.name,
                    " must be float32, got ", a.tensor->scalar_type());
}

// Every tensor holds float32, or every one float64, checked before anything else.
void check_floating(const char* fn, std::initializer_list<NamedTensor> args) {
    const at::ScalarType dtype = args.begin()->tensor->scalar_type();
    TORCH_CHECK(dtype == at::kFloat || dtype == at::kDouble, fn, ": ", args.begin()->name,
                " must be float32 or float64, got ", dtype);
    for (const auto& a : args)
        TORCH_CHECK(a.tensor->scalar_type() == dtype, fn, ": ", a.name, " must be ", dtype,
                    " like ", args.begin()->name, ", got ", a.tensor->scalar_type());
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

namespace {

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
    for (int i = 0; i < C; ++i) {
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
            if (m < count) acc[j][m] = load(a.filter_diff + fpos + (j * wsize + m) * step);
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
                std::fill(td_row, td_row + tw, 0.0f);
                std::fill(x_row, x_row + tw, 0.0f);
            }
            std::memcpy(td_row + skip, a.top_diff + from, sizeof(float) * len);
            std::memcpy(x_row + skip, a.bottom + from, sizeof(float) * len);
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
                for (int col = 0; col < W; ++col)
                    lumora::lga_filter_backward_element<RoundEach>(
                        int(fbase + k * step + col), a.bottom, a.top_diff, H, W, C, radius,
                        a.filter_diff);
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

void lga_backward_in_place(const at::Tensor& input, const at::Tensor& filters,
                           const at::Tensor& grad_output, const at::Tensor& grad_input,
                           const at::Tensor& grad_filters, int radius, int form_dims) {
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
    if (radius < 0) {  // an empty window: zero gradients
        grad_input.zero_();
        return;
    }
    if (channel < 1 || height < 1 || width < 1) return;  // no element, no filter gradient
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
    const int64_t window = 3 * (2 * int64_t(radius) + 1) * (2 * int64_t(radius) + 1);
    const int64_t items = int64_t(nf) / (window * height * width) * height;
    at::parallel_for(0, items, grain_for(2 * window * width * channel),
                     [&](int64_t begin, int64_t end) { lga_backward_rows(begin, end, a); });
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
    at::Tensor grad_filters = at::zeros_like(filters);
    lga_backward_in_place(input, filters, grad_output, grad_input, grad_filters, radius,
                          form_dims);
    return {grad_input, grad_filters};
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
