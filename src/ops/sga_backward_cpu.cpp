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
#include "common/sga_lanes.h"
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

// Bytes of one segment's tiles (below): a segment's steps run in the L2 cache
// (1 MiB a core here; 640 KiB timed best against 256 and 832 KiB).
constexpr int64_t kSegmentBytes = 640 << 10;

// A block of `count` <= Lanes neighbouring scan lines of one plane runs in
// segments of K consecutive scan positions. A segment is copied into tiles
// laid out as a plane of S = K + 2 slots (the scan position, in scan order) by
// Lanes (the scan line), with `depth` slices of S*Lanes: element (d, j, l) at
// (d*S + j)*Lanes + l. Slots 1..n hold the segment's n positions, slot 0 the
// position before it and slot n+1 the one after it. Every direction is then
// the down direction of the tile, whose routines are the shared bodies, and
// each element takes part in the same operations in the same order as in the
// tensors, so results are the same bits whatever the segment length.
//
// The backward walks the scan line backwards and needs the forward's results
// of each position and of its predecessor. A first pass runs the forward
// along the scan line and keeps, for each segment, the result at the position
// before it (a checkpoint: the values of every depth, the best value and its
// depth); the backward pass recomputes each segment from its checkpoint. The
// left direction's results come from the forward pass (temp_out) instead.
struct Tile {
    std::vector<float> x, out, grad, bottom, w, wgrad, idx, checkpoints, carry;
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

using namespace lumora::simd;

// The lanes of v in reverse order.
LUMORA_INLINE Vec reverse(Vec v) {
    typedef int32_t Idx __attribute__((vector_size(32)));
    return __builtin_shuffle(v, Idx{7, 6, 5, 4, 3, 2, 1, 0});
}

// A plain copy for move_range: the first tensor's values.
struct TakeFirst {
    LUMORA_INLINE Vec operator()(Vec a, Vec) const { return a; }
};

// Copies scan positions [p0, p0 + n) of `planes` planes of a block between a
// tensor (planes `plane_stride` apart from `origin`) and tile slots
// [slot, slot + n) (planes S slots apart). Into the tile (ToTile), op(a, b)
// is stored, a from `tensor` and b from `second` at the same place (op works
// lane by lane, so it commutes with the reordering); out of the tile, plain
// copies. Column blocks move whole runs of neighbouring floats.
template <int Lanes, bool ToTile, class Op = TakeFirst>
LUMORA_INLINE void move_range(const BlockGeometry& k, const SgaDims& s, float* tensor,
                              int64_t origin, int64_t plane_stride, float* tile, int S,
                              int planes, int p0, int n, int slot, const float* second = nullptr,
                              const Op& op = Op{}) {
    if (second == nullptr) second = tensor;
    // Of one float: op on lane 0 of vectors of it (splat keeps the sign of a zero).
    auto op1 = [&](float a, float b) __attribute__((always_inline)) {
        return op(splat(a), splat(b))[0];
    };
    const int64_t scan_step = k.columns ? (k.reversed ? -int64_t(s.width) : s.width)
                                        : (k.reversed ? -1 : 1);
    for (int p = 0; p < planes; ++p) {
        const int64_t plane = origin + p * plane_stride;
        float* t = tensor + plane;
        const float* t2 = second + plane;
        float* u = tile + (int64_t(p) * S + slot) * Lanes;
        if (k.columns) {
            const int64_t at = tensor_offset(k, s, p0, 0);
            float* run = t + at;
            const float* run2 = t2 + at;
            if (k.count == Lanes) {
                for (int i = 0; i < n; ++i, run += scan_step, run2 += scan_step) {
                    float* cell = u + i * Lanes;
                    for (int v = 0; v < Lanes; v += kVec) {
                        if (ToTile)
                            store(cell + v, op(load(run + v), load(run2 + v)));
                        else
                            store(run + v, load(cell + v));
                    }
                }
            } else {
                for (int i = 0; i < n; ++i, run += scan_step, run2 += scan_step) {
                    float* cell = u + i * Lanes;
                    if (ToTile)
                        for (int l = 0; l < k.count; ++l) cell[l] = op1(run[l], run2[l]);
                    else
                        std::memcpy(run, cell, sizeof(float) * k.count);
                }
            }
        } else {
            // One row per lane, read or written in scan order: whole blocks of
            // 8 lanes by 8 positions transposed in registers, the rest one by one.
            int done = 0;
            if (Lanes == kVec && k.count == Lanes)
                for (; done + kVec <= n; done += kVec) {
                    Vec r[kVec];
                    // The block's first column: positions run backwards in reversed rows.
                    const int64_t col = k.reversed ? k.length - p0 - done - kVec : p0 + done;
                    const int64_t rows = int64_t(k.first) * s.width + col;
                    float* cells = u + done * Lanes;
                    if (ToTile) {
                        for (int l = 0; l < kVec; ++l) {
                            r[l] = op(load(t + rows + l * s.width), load(t2 + rows + l * s.width));
                            if (k.reversed) r[l] = reverse(r[l]);
                        }
                        transpose8(r);
                        for (int i = 0; i < kVec; ++i) store(cells + i * Lanes, r[i]);
                    } else {
                        for (int i = 0; i < kVec; ++i) r[i] = load(cells + i * Lanes);
                        transpose8(r);
                        for (int l = 0; l < kVec; ++l)
                            store(t + rows + l * s.width, k.reversed ? reverse(r[l]) : r[l]);
                    }
                }
            for (int l = 0; l < k.count && done < n; ++l) {
                const int64_t row = tensor_offset(k, s, p0, l);
                float* lane = u + l;
                for (int i = done; i < n; ++i) {
                    const int64_t at = row + i * scan_step;
                    if (ToTile)
                        lane[i * Lanes] = op1(t[at], t2[at]);
                    else
                        t[at] = lane[i * Lanes];
                }
            }
        }
    }
}

// get_temp_grad for move_range: the output gradient g where the mask m,
// truncated toward zero, is `code`, else 0 (sga_temp_grad_element).
struct TempGrad {
    int code;
    LUMORA_INLINE Vec operator()(Vec m, Vec g) const {
        typedef int32_t IVec __attribute__((vector_size(32)));
        return __builtin_convertvector(m, IVec) == code ? g : Vec{};
    }
};

// Asks for the cache lines that move_range<.., true> will read for scan
// positions [p0, p0 + n): the block's accesses are short runs far apart, too
// many streams for the hardware to foresee.
template <int Lanes>
LUMORA_INLINE void prefetch_range(const BlockGeometry& k, const SgaDims& s, const float* tensor,
                                  int64_t origin, int64_t plane_stride, int planes, int p0,
                                  int n) {
    if (n <= 0) return;
    for (int p = 0; p < planes; ++p) {
        const float* t = tensor + origin + p * plane_stride;
        if (k.columns) {
            for (int i = 0; i < n; ++i) {
                const float* run = t + tensor_offset(k, s, p0 + i, 0);
                __builtin_prefetch(run);
                __builtin_prefetch(run + k.count - 1);
            }
        } else {
            const int lo = k.reversed ? k.length - p0 - n : p0;  // the run's first column
            for (int l = 0; l < k.count; ++l) {
                const float* row = t + int64_t(k.first + l) * s.width + lo;
                for (int c = 0; c < n; c += 16) __builtin_prefetch(row + c);
                __builtin_prefetch(row + n - 1);
            }
        }
    }
}

// Copies `rows` rows of Lanes floats, `from_step` and `to_step` floats apart.
template <int Lanes>
LUMORA_INLINE void copy_rows(float* to, int64_t to_step, const float* from, int64_t from_step,
                             int rows) {
    for (int r = 0; r < rows; ++r)
        for (int v = 0; v < Lanes; v += kVec)
            store(to + r * to_step + v, load(from + r * from_step + v));
}

// The tile's steps over all its lanes at once. Each lane performs the
// operations of the shared body (sga_recurrence_pixel, sga_max_depth_pixel,
// sga_data_backward_line, sga_weight_backward_pixel for the down direction of
// the tile) in the same order with the same separate rounding, so it gets the
// bits of the scalar body; a vector holds 8 neighbouring lanes.

// Element (d, j, lane vector v) of a tile of S slots.
template <int Lanes>
struct TileRef {
    float* base;
    int S;
    float* at(int d, int j, int v) const { return base + (int64_t(d) * S + j) * Lanes + v * kVec; }
    Vec get(int d, int j, int v) const { return load(at(d, j, v)); }
    void put(int d, int j, int v, Vec value) const { store(at(d, j, v), value); }
};

// Forward recurrence of every lane (the shared one, sga_lanes_pixel) over
// slots j0..n, which hold scan positions p0+j0-1..p0+n-1, from x into out;
// slot j0 - 1 holds the position before and prev_best its best values. With
// kTrackDepth, each pixel's best depth (MaxDepth of the result) goes to idx.
template <int Lanes, bool kTrackDepth = true>
LUMORA_INLINE void forward_lanes(const TileRef<Lanes>& x, const TileRef<Lanes>& w,
                                 const TileRef<Lanes>& out, float* idx, int depth, int p0, int n,
                                 Vec* prev_best, int j0 = 1) {
    constexpr int V = Lanes / kVec;
    const ptrdiff_t slice = ptrdiff_t(x.S) * Lanes;
    for (int j = j0; j <= n; ++j) {
        const bool first = p0 + j - 1 == 0;
        const lumora::SgaStridedLanes<kTrackDepth> pixel{
            x.at(0, j, 0), slice, first ? nullptr : out.at(0, j - 1, 0), slice,
            w.at(0, j, 0), slice, out.at(0, j, 0), slice};
        Vec best_d[V];
        lumora::sga_lanes_pixel<V, kTrackDepth>(pixel, depth, prev_best, best_d);
        if (kTrackDepth)
            for (int v = 0; v < V; ++v) store(idx + int64_t(j) * Lanes + v * kVec, best_d[v]);
    }
}

// MaxDepth of slots j0..n of the tile (sga_max_depth_pixel) into idx.
template <int Lanes>
LUMORA_INLINE void max_depth_lanes(const TileRef<Lanes>& top, float* idx, int depth, int j0,
                                   int n) {
    constexpr int V = Lanes / kVec;
    for (int j = j0; j <= n; ++j)
        for (int v = 0; v < V; ++v) {
            Vec best = top.get(0, j, v), best_d = {};
            for (int d = 1; d < depth; ++d) {
                const Vec t = top.get(d, j, v);
                const auto moves = best < t;
                best = moves ? t : best;
                best_d = moves ? Vec{} + float(d) : best_d;
            }
            store(idx + int64_t(j) * Lanes + v * kVec, best_d);
        }
}

// step.operator()<has_below, has_above>(d) for d = 0 .. depth - 1, in order:
// the first and last depths (no neighbour below / above) split off, so the
// inner depths run without tests.
template <class Step>
LUMORA_INLINE void over_depths(int depth, Step& step) {
    if (depth == 1) {
        step.template operator()<false, false>(0);
        return;
    }
    step.template operator()<false, true>(0);
    for (int d = 1; d + 1 < depth; ++d) step.template operator()<true, true>(d);
    step.template operator()<true, false>(depth - 1);
}

// Data gradient of every lane (sga_data_backward_line) over slots n..1, scan
// positions p0+n-1..p0 of a line of L: propagates g (the direction's
// temp_grad; slot n+1 holds the next position's final values) backwards in
// place and adds the input gradient into bottom.
template <int Lanes>
LUMORA_INLINE void data_backward_lanes(const TileRef<Lanes>& w, const TileRef<Lanes>& g,
                                       const float* idx, const TileRef<Lanes>& bottom, int depth,
                                       int p0, int n, int L) {
    constexpr int V = Lanes / kVec;
    for (int j = n; j >= 1; --j) {
        const bool last = p0 + j == L;
        for (int v = 0; v < V; ++v) {
            const Vec w0 = w.get(0, j, v);
            if (!last) {
                const Vec w1 = w.get(1, j + 1, v), w2 = w.get(2, j + 1, v),
                          w3 = w.get(3, j + 1, v), w4 = w.get(4, j + 1, v);
                // sum: the best-depth term, summed over the depths in order
                // alongside (the next position's values are final).
                // The next position's values at d - 1, d, d + 1 slide along in
                // registers; the first and last depths, without the w3 or the
                // w2 term, are split off.
                const ptrdiff_t slice = ptrdiff_t(g.S) * Lanes;
                float* gj = g.at(0, j, v);
                const float* gn = g.at(0, j + 1, v);
                float* bj = bottom.at(0, j, v);
                Vec sum = {}, lo = {}, mid = load(gn), hi = {};
                auto step = [&]<bool kBelow, bool kAbove>(int d) __attribute__((always_inline)) {
                    if (kAbove) hi = load(gn + (d + 1) * slice);
                    Vec gv = load(gj + d * slice);
                    gv = gv + w1 * mid;
                    if (kAbove) gv = gv + w2 * hi;
                    if (kBelow) gv = gv + w3 * lo;
                    store(gj + d * slice, gv);
                    store(bj + d * slice, load(bj + d * slice) + w0 * gv);
                    sum = sum + w4 * mid;
                    lo = mid;
                    mid = hi;
                };
                over_depths(depth, step);
                for (int l = 0; l < kVec; ++l) {
                    const int lane = v * kVec + l;
                    const int m = static_cast<int>(idx[int64_t(j) * Lanes + lane]);
                    float* gm = g.at(m, j, 0) + lane;
                    float* bm = bottom.at(m, j, 0) + lane;
                    *gm = sum[l] + *gm;
                    *bm = *bm + w0[l] * sum[l];
                }
            } else {
                for (int d = 0; d < depth; ++d)
                    bottom.put(d, j, v, bottom.get(d, j, v) + w0 * g.get(d, j, v));
            }
        }
    }
    // Depth-boundary terms: w2 at depth 0 and w3 at the last depth multiply
    // the pixel's own input (each pixel's after all its other terms).
    for (int j = 1; j <= n; ++j)
        for (int v = 0; v < V; ++v) {
            bottom.put(0, j, v, bottom.get(0, j, v) + w.get(2, j, v) * g.get(0, j, v));
            bottom.put(depth - 1, j, v,
                       bottom.get(depth - 1, j, v) + w.get(3, j, v) * g.get(depth - 1, j, v));
        }
}

// Weight gradients of slots 1..n of the tile (sga_weight_backward_pixel),
// added into fd; slot 0 holds the predecessor of the first. Each weight's sum
// runs over the depths in the body's order; the five sums advance together.
template <int Lanes>
LUMORA_INLINE void weight_backward_lanes(const TileRef<Lanes>& x, const TileRef<Lanes>& top,
                                         const TileRef<Lanes>& g, const float* idx,
                                         const TileRef<Lanes>& fd, int depth, int p0, int n) {
    constexpr int V = Lanes / kVec;
    const int last = depth - 1;
    for (int j = 1; j <= n; ++j)
        for (int v = 0; v < V; ++v) {
            Vec a0 = fd.get(0, j, v);
            if (p0 + j == 1) {  // the scan line's first pixel: weight 0 only
                for (int d = 0; d < depth; ++d) a0 = a0 + g.get(d, j, v) * x.get(d, j, v);
                fd.put(0, j, v, a0);
                continue;
            }
            const int p = j - 1;  // the predecessor
            Vec om;
            for (int l = 0; l < kVec; ++l) {
                const int m = static_cast<int>(idx[int64_t(p) * Lanes + v * kVec + l]);
                om[l] = top.at(m, p, v)[l];
            }
            Vec a1 = fd.get(1, j, v), a4 = fd.get(4, j, v);
            Vec a2 = fd.get(2, j, v) + g.get(0, j, v) * x.get(0, j, v);
            Vec a3 = fd.get(3, j, v) + g.get(last, j, v) * x.get(last, j, v);
            // The predecessor's values at d - 1, d, d + 1 slide along in
            // registers; the first and last depths are split off.
            const ptrdiff_t slice = ptrdiff_t(g.S) * Lanes;
            const float *gj = g.at(0, j, v), *xj = x.at(0, j, v), *tp = top.at(0, p, v);
            Vec lo = {}, mid = load(tp), hi = {};
            auto step = [&]<bool kBelow, bool kAbove>(int d) __attribute__((always_inline)) {
                if (kAbove) hi = load(tp + (d + 1) * slice);
                const Vec gd = load(gj + d * slice);
                a0 = a0 + gd * load(xj + d * slice);
                a1 = a1 + gd * mid;
                if (kBelow) a2 = a2 + gd * lo;
                if (kAbove) a3 = a3 + gd * hi;
                a4 = a4 + gd * om;
                lo = mid;
                mid = hi;
            };
            over_depths(depth, step);
            fd.put(0, j, v, a0);
            fd.put(1, j, v, a1);
            fd.put(2, j, v, a2);
            fd.put(3, j, v, a3);
            fd.put(4, j, v, a4);
        }
}

template <int Lanes>
LUMORA_INLINE void sga_backward_block(int direction, int64_t block, const SgaDims& s,
                                      const SgaBuffers& b) {
    constexpr int V = Lanes / kVec;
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

    const int depth = s.depth, L = k.length;
    const int64_t slot_bytes = int64_t(4 * depth + 11) * Lanes * int64_t(sizeof(float));
    int K = int(std::clamp<int64_t>(kSegmentBytes / slot_bytes - 2, 1, L));
    if (!columns && K > kVec) K -= K % kVec;  // whole transposed blocks (move_range)
    const int S = K + 2, segments = (L + K - 1) / K;
    const size_t n = size_t(depth) * S * Lanes, nw = size_t(5) * S * Lanes;
    const size_t checkpoint = size_t(depth + 2) * Lanes;  // values, best value, best depth
    for (auto* v : {&tile.x, &tile.out, &tile.grad, &tile.bottom}) v->resize(n);
    for (auto* v : {&tile.w, &tile.wgrad}) v->resize(nw);
    tile.idx.resize(size_t(S) * Lanes);
    tile.checkpoints.resize(segments * checkpoint);
    tile.carry.resize(size_t(depth + 5) * Lanes);
    if (k.count < Lanes)  // lanes past the last scan line compute on zeros and are dropped
        for (auto* v : {&tile.x, &tile.out, &tile.grad, &tile.bottom, &tile.w,
                        &tile.wgrad, &tile.idx})
            std::fill(v->begin(), v->end(), 0.0f);
    float *x = tile.x.data(), *out = tile.out.data(), *grad = tile.grad.data();
    float *bottom = tile.bottom.data(), *w = tile.w.data();
    float *wgrad = tile.wgrad.data(), *idx = tile.idx.data();
    float *checkpoints = tile.checkpoints.data(), *carry = tile.carry.data();
    auto in = [](const float* p) { return const_cast<float*>(p); };  // read by move_range<.., true>
    const TileRef<Lanes> tx{x, S}, tout{out, S}, tgrad{grad, S}, tbottom{bottom, S}, tw{w, S},
        twgrad{wgrad, S};
    const int64_t slice = int64_t(S) * Lanes;
    Vec prev_best[V] = {};
    // Slot 0 and prev_best from segment q's checkpoint.
    auto restore = [&](int q) __attribute__((always_inline)) {
        const float* c = checkpoints + q * checkpoint;
        copy_rows<Lanes>(out, slice, c, Lanes, depth);
        for (int v = 0; v < V; ++v) prev_best[v] = load(c + depth * Lanes + v * kVec);
        copy_rows<Lanes>(idx, 0, c + (depth + 1) * Lanes, 0, 1);
    };

    // The forward along the line, keeping checkpoints (the last segment's is
    // the one before it: the line's end is not needed).
    if (direction != 3)
        for (int q = 0; q + 1 < segments; ++q) {
            const int p0 = q * K;
            if (q > 0) restore(q);
            move_range<Lanes, true>(k, s, in(b.input), k.plane_base, step, x, S, depth, p0, K, 1);
            move_range<Lanes, true>(k, s, in(b.guidance[direction]), k.plane_fbase, step, w, S, 5,
                                    p0, K, 1);
            if (q + 2 < segments) {
                prefetch_range<Lanes>(k, s, b.input, k.plane_base, step, depth, p0 + K, K);
                prefetch_range<Lanes>(k, s, b.guidance[direction], k.plane_fbase, step, 5,
                                      p0 + K, K);
            }
            // Only the checkpoint's pixel needs its best depth.
            forward_lanes<Lanes, false>(tx, tw, tout, idx, depth, p0, K - 1, prev_best);
            forward_lanes(tx, tw, tout, idx, depth, p0, K, prev_best, K);
            float* c = checkpoints + (q + 1) * checkpoint;
            copy_rows<Lanes>(c, Lanes, out + K * Lanes, slice, depth);
            for (int v = 0; v < V; ++v) store(c + depth * Lanes + v * kVec, prev_best[v]);
            copy_rows<Lanes>(c + (depth + 1) * Lanes, 0, idx + K * Lanes, 0, 1);
        }

    // Fresh gradients start at zero in the tile (adding to 0.0f gives the bits
    // of adding to a zero-filled tensor): the input gradient in the first
    // phase, each guidance gradient in its direction's only phase.
    const bool fresh_input = b.fresh && direction == kFirstPhase;
    for (int q = segments - 1; q >= 0; --q) {
        const int p0 = q * K, m = std::min(K, L - p0);
        move_range<Lanes, true>(k, s, in(b.input), k.plane_base, step, x, S, depth, p0, m, 1);
        move_range<Lanes, true>(k, s, in(b.guidance[direction]), k.plane_fbase, step, w, S, 5,
                                p0, m, 1);
        if (fresh_input)
            for (int d = 0; d < depth; ++d) std::fill_n(tbottom.at(d, 1, 0), m * Lanes, 0.0f);
        else
            move_range<Lanes, true>(k, s, b.grad_input, k.plane_base, step, bottom, S, depth, p0,
                                    m, 1);
        if (b.fresh)
            for (int r = 0; r < 5; ++r) std::fill_n(twgrad.at(r, 1, 0), m * Lanes, 0.0f);
        else
            move_range<Lanes, true>(k, s, b.grad_guidance[direction], k.plane_fbase, step, wgrad,
                                    S, 5, p0, m, 1);
        // get_temp_grad: the output gradient where the forward's maximum took
        // this direction.
        move_range<Lanes, true>(k, s, in(b.mask), k.plane_base, step, grad, S, depth, p0, m, 1,
                                b.grad_output, TempGrad{direction});
        if (q > 0) {  // the segment before, which runs next
            const int before = p0 - K;
            const int64_t base = k.plane_base;
            prefetch_range<Lanes>(k, s, b.input, base, step, depth, before, K);
            prefetch_range<Lanes>(k, s, b.guidance[direction], k.plane_fbase, step, 5, before, K);
            prefetch_range<Lanes>(k, s, b.mask, base, step, depth, before, K);
            prefetch_range<Lanes>(k, s, b.grad_output, base, step, depth, before, K);
            if (!fresh_input) prefetch_range<Lanes>(k, s, b.grad_input, base, step, depth, before, K);
            if (direction == 3)
                prefetch_range<Lanes>(k, s, b.forward_result, base, step, depth, before, K);
        }
        if (p0 + m < L) {  // the next position's final gradient and weights
            copy_rows<Lanes>(tgrad.at(0, m + 1, 0), slice, carry, Lanes, depth);
            copy_rows<Lanes>(tw.at(0, m + 1, 0), slice, carry + depth * Lanes, Lanes, 5);
        }
        if (direction == 3) {
            const int from = p0 > 0 ? 1 : 0;  // the predecessor too, if any
            move_range<Lanes, true>(k, s, in(b.forward_result), k.plane_base, step, out, S,
                                    depth, p0 - from, m + from, 1 - from);
            max_depth_lanes(tout, idx, depth, 1 - from, m);
        } else {
            if (q > 0) restore(q);
            forward_lanes(tx, tw, tout, idx, depth, p0, m, prev_best);
        }
        data_backward_lanes(tw, tgrad, idx, tbottom, depth, p0, m, L);
        weight_backward_lanes(tx, tout, tgrad, idx, twgrad, depth, p0, m);
        copy_rows<Lanes>(carry, Lanes, tgrad.at(0, 1, 0), slice, depth);
        copy_rows<Lanes>(carry + depth * Lanes, Lanes, tw.at(0, 1, 0), slice, 5);

        move_range<Lanes, false>(k, s, b.grad_input, k.plane_base, step, bottom, S, depth, p0, m,
                                 1);
        move_range<Lanes, false>(k, s, b.grad_guidance[direction], k.plane_fbase, step, wgrad, S,
                                 5, p0, m, 1);
        if (b.temp_out != nullptr && direction != 3)
            move_range<Lanes, false>(k, s, b.temp_out, k.plane_base, step, out, S, depth, p0, m,
                                     1);
        if (b.temp_grad != nullptr)
            move_range<Lanes, false>(k, s, b.temp_grad, k.plane_base, step, grad, S, depth, p0,
                                     m, 1);
        if (b.max_idx != nullptr)
            move_range<Lanes, false>(k, s, b.max_idx, int64_t(plane) * step, 0, idx, S, 1, p0, m,
                                     1);
    }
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
    // recomputed, as on the GPU. Down and up run in one pass over the column
    // blocks, each block's down phase before its up phase: a block's columns
    // are its own, so every element still receives left, down, up and right
    // in that order, and the up phase finds the block's data in cache.
    static const int passes[3][2] = {{kFirstPhase, -1}, {0, 1}, {2, -1}};
    for (const auto& pass : passes) {
        const int direction = pass[0];
        const bool columns = direction < 2;
        const int lanes = columns ? kColumnLanes : kRowLanes;
        const int lines_per_plane = columns ? s.width : s.height;
        const int64_t blocks = int64_t(s.planes()) * ((lines_per_plane + lanes - 1) / lanes);
        const int64_t work = int64_t(line_length(s, direction)) * s.depth * lanes * 8;
        at::parallel_for(0, blocks, grain_for(work), [&](int64_t begin, int64_t end) {
            for (int64_t block = begin; block < end; ++block)
                for (int d : pass)
                    if (d >= 0) sga_backward_blocks(d, block, block + 1, s, b);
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
