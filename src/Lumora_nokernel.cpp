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
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "common/checks.h"
#include "common/dims.h"
#include "common/host_simd.h"
#include "common/lga_bodies.h"
#include "common/sga_bodies.h"

using lumora::RoundEach;
using lumora::host::SgaKeep;

namespace {

// Elements per parallel task, so that small tensors stay on one thread.
constexpr int64_t kGrainElements = 1 << 16;

using namespace lumora::simd;
// How many rows ahead the column phase prefetches.
constexpr int kPrefetchRows = 2;

LUMORA_INLINE Vec splat(float f) { return Vec{f, f, f, f, f, f, f, f}; }
// Eight int32 lanes (shuffle indices and comparison results).
typedef int32_t Lanes __attribute__((vector_size(32)));
LUMORA_INLINE Lanes iota() { return Lanes{0, 1, 2, 3, 4, 5, 6, 7}; }

// Transposes eight rows of eight floats in registers.
LUMORA_INLINE void transpose8(Vec r[8]) {
    typedef int32_t Idx __attribute__((vector_size(32)));
    const Idx lo = {0, 8, 1, 9, 4, 12, 5, 13}, hi = {2, 10, 3, 11, 6, 14, 7, 15};
    const Idx lo2 = {0, 1, 8, 9, 4, 5, 12, 13}, hi2 = {2, 3, 10, 11, 6, 7, 14, 15};
    const Idx lo4 = {0, 1, 2, 3, 8, 9, 10, 11}, hi4 = {4, 5, 6, 7, 12, 13, 14, 15};
    Vec t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shuffle(r[i], r[i + 1], lo);
        t[i + 1] = __builtin_shuffle(r[i], r[i + 1], hi);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = __builtin_shuffle(t[i], t[i + 2], lo2);
        u[i + 1] = __builtin_shuffle(t[i], t[i + 2], hi2);
        u[i + 2] = __builtin_shuffle(t[i + 1], t[i + 3], lo2);
        u[i + 3] = __builtin_shuffle(t[i + 1], t[i + 3], hi2);
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = __builtin_shuffle(u[i], u[i + 4], lo4);
        r[i + 4] = __builtin_shuffle(u[i], u[i + 4], hi4);
    }
}

using lumora::SgaDims;

int64_t grain_for(int64_t elements_per_item) {
    return std::max<int64_t>(1, kGrainElements / std::max<int64_t>(1, elements_per_item));
}

// Folds a direction's new value into the running maximum as it is made: the
// rule of the separate maximum pass (strictly greater wins, so NaN never does).
struct MaxFold {
    float* output;
    float* mask;
    float code;
    void apply(int loc, float value) const {
        if (value > output[loc]) {
            output[loc] = value;
            mask[loc] = code;
        }
    }
};

// Bit i set where lane i of m is set.
LUMORA_INLINE unsigned lane_bits(const Lanes& m) {
#if defined(__SSE2__)
    typedef int32_t Half __attribute__((vector_size(16)));
    const Half lo = {m[0], m[1], m[2], m[3]}, hi = {m[4], m[5], m[6], m[7]};
    return unsigned(_mm_movemask_ps((__m128)lo)) | unsigned(_mm_movemask_ps((__m128)hi)) << 4;
#else
    unsigned b = 0;
    for (int i = 0; i < kVec; ++i) b |= unsigned(m[i] != 0) << i;
    return b;
#endif
}
// Lane i set where bit i of b is.
LUMORA_INLINE Lanes bit_lanes(unsigned b) {
    const Lanes bit = {1, 2, 4, 8, 16, 32, 64, 128};
    return ((Lanes{} + int(b)) & bit) != 0;
}

// Where up's value beat down's, one bit per element, so that the column phase
// leaves mask alone: the row phase sets mask from these bits as it folds.
// Byte v of a row holds columns 8v to 8v+7, the last byte of a row whose width
// is not a multiple of 8 its last 8 columns. A depth slice of a plane holds
// one 64-byte line per group of `group` bytes (the columns of one column work
// item, 32 or 16) and 64/group rows, the lines of a band of those rows side by
// side: every line is written by one work item, and the row phase reads a
// block of rows' bytes of a depth slice from neighbouring lines. Planes of
// fewer rows than a band have one band of all their rows, so the bits never
// take more room than the tensor.
struct UpWins {
    uint8_t* bits;  // 64-byte aligned
    int group, groups, band, bands, depth;
    UpWins(const SgaDims& s, int item_cols, uint8_t* b)
        : bits(b), group(item_cols / kVec),
          groups(((s.width + kVec - 1) / kVec + group - 1) / group),
          band(std::min(64 / group, s.height)), bands((s.height + band - 1) / band),
          depth(s.depth) {}
    size_t bytes(int planes) const { return size_t(planes) * depth * depth_step(); }
    ptrdiff_t depth_step() const { return ptrdiff_t(bands) * groups * band * group; }
    // From row 0's bytes of a depth slice to row `row`'s.
    ptrdiff_t row_offset(int row) const {
        return (ptrdiff_t(row / band) * groups * band + row % band) * group;
    }
    // Byte v of row `row` at depth d.
    uint8_t* at(int plane, int v, int d, int row) const {
        return bits + (ptrdiff_t(plane) * depth + d) * depth_step() +
               ptrdiff_t(v / group) * band * group + v % group + row_offset(row);
    }
};

// Where one pixel of a block of scan lines (the lanes) reads and writes. Each
// pointer is at depth 0 of lane 0; a pointer's depths are its `*_step` floats
// apart and its vectors of lanes kVec floats apart. `pred` (the predecessor's
// new values) is null at the first pixel of the scan lines.
struct PixelRefs {
    const float* x;
    ptrdiff_t x_step;
    const float* pred;
    ptrdiff_t pred_step;
    float* dst;
    ptrdiff_t dst_step;
    const float* w;
    ptrdiff_t w_step;
    // When down is folded into up's values: output (depths x_step apart),
    // and where up's value there beats the new one, one bit per lane in a
    // byte per vector (depths wins_step apart).
    float* out;
    uint8_t* wins;
    ptrdiff_t wins_step;
    // Distance (floats) to the same place two pixels ahead, fetched into cache
    // while this pixel is computed (when prefetching); `straddle` when the
    // lanes' floats there cover two cache lines.
    ptrdiff_t ahead;
    bool straddle;
    // A second copy of the new values, depths `keep_step` apart (when kept).
    float* keep;
    ptrdiff_t keep_step;
    // When up is folded into down's values: those values, depths `down_step`
    // apart (the maximum goes to `out`, the bits to `wins`).
    const float* down = nullptr;
    ptrdiff_t down_step = 0;
};

// What pixel_lanes does with its new values besides storing them at dst:
// nothing, fold them as down's into up's values in `out`, or fold them as
// up's into down's values at `down`, the maximum going to `out`.
enum Fold { kNoFold, kFoldDown, kFoldUp };

// One pixel of V*kVec scan lines for sga_recurrence_pixel, on PixelRefs,
// storing each new value at dst (and keep), folding it as kFold says, and
// fetching ahead when kPrefetch.
template <int V, Fold kFold, bool kKeep, bool kPrefetch>
struct ForwardLanes {
    static constexpr bool kSlide = false, kDepth = false;
    const PixelRefs& r;
    LUMORA_INLINE Vec x(int d, int v) const { return load(r.x + d * r.x_step + v * kVec); }
    LUMORA_INLINE Vec pred(int d, int v) const {
        return load(r.pred + d * r.pred_step + v * kVec);
    }
    LUMORA_INLINE Vec w(int k, int v) const { return load(r.w + k * r.w_step + v * kVec); }
    LUMORA_INLINE void put(int d, int v, const Vec& t) const {
        // Depth d of the x tensor (and output).
        const ptrdiff_t od = d * r.x_step;
        // One cache line per 16 floats of the block, and its last float when
        // the block is not aligned to the cache lines and so straddles one
        // more line.
        auto fetch = [&](ptrdiff_t at) __attribute__((always_inline)) {
            __builtin_prefetch(r.x + od + at, 0);
            if (kFold != kNoFold) {
                __builtin_prefetch(r.out + od + at, 1);
            } else if (kKeep) {  // dst is a tensor (else a buffer in cache)
                __builtin_prefetch(r.dst + d * r.dst_step + at, 1);
            }
        };
        if (kPrefetch && v % 2 == 0) fetch(r.ahead + v * kVec);
        if (kPrefetch && v == V - 1 && r.straddle) fetch(r.ahead + V * kVec - 1);
        store(r.dst + d * r.dst_step + v * kVec, t);
        if (kKeep) store(r.keep + d * r.keep_step + v * kVec, t);
        if (kFold == kFoldDown) {
            // The maximum as if up were folded in after down: up's value
            // stays only where it is greater.
            float* o = r.out + od + v * kVec;
            const Vec uv = load(o);
            const Lanes win = uv > t;
            store(o, win ? uv : t);
            r.wins[d * r.wins_step + v] = uint8_t(lane_bits(win));
        } else if (kFold == kFoldUp) {
            // The same maximum, with up's value the new one.
            const Vec dv = load(r.down + d * r.down_step + v * kVec);
            const Lanes win = t > dv;
            store(r.out + od + v * kVec, win ? t : dv);
            r.wins[d * r.wins_step + v] = uint8_t(lane_bits(win));
        }
    }
};

// The recurrence for one pixel of V*kVec scan lines at once (`pred` null at
// the first pixel). `best` holds the predecessor's best value on entry (the
// running maximum over its depths) and this pixel's on return.
template <int V, Fold kFold, bool kKeep, bool kPrefetch>
LUMORA_INLINE void pixel_lanes(const PixelRefs& r, int depth, Vec* best) {
    lumora::sga_recurrence_pixel<RoundEach, Vec, V>(
        ForwardLanes<V, kFold, kKeep, kPrefetch>{r}, depth, r.pred == nullptr, best,
        static_cast<Vec*>(nullptr));
}

// One block of V*kVec neighbouring columns in a run of the column phase.
struct ColumnBlock {
    int col0, vectors;
    // Whether a row of the block covers one more cache line than its floats
    // fill: always so when the width is not a multiple of 16 (the rows are
    // then aligned differently), else when the block is not aligned.
    bool straddle;
    // The previous row's new values and this row's, in a small buffer that
    // stays in cache (the tensors' depth slices may all fall into the same
    // cache sets).
    float* bufs[2];
    // The running maximum over the depths of the previous row's new values
    // (V*kVec floats, in the same buffer).
    float* best;
    // Segmented column phase only: down's values of one segment of rows, its
    // running maximum, and down's state at the top of every segment (the new
    // values of the row above it, then their maximum).
    float* seg;
    float* down_best;
    float* marks;
};

// Rows per segment of the segmented column phase (more made no difference).
constexpr int kSegRows = 8;

// One row of up (kUp) or down over a block, straight on the tensors: a row's
// lanes are neighbouring floats. Up runs first and writes output; down's
// values are only folded into it, with where up's win in `wins` (left fills
// temp_out later).
template <int V, bool kUp>
LUMORA_INLINE void column_row(const SgaDims& s, ColumnBlock& b, int plane, int row,
                              ptrdiff_t ahead, const float* input, const float* g, float* output,
                              const UpWins& wins) {
    const int step = s.step(), W = s.width, H = s.height, D = s.depth, lanes = V * kVec;
    const int at = plane * D * step + b.col0 + row * W;
    const int fat = plane * s.wsize * step + b.col0 + row * W;
    Vec best[V];
    for (int v = 0; v < V; ++v) best[v] = load(b.best + v * kVec);
    // The guidance of the row as far ahead as the pixels' own prefetches.
    const float* gn = g + fat + (kUp ? -ahead : ahead);
    for (int k = 0; k < 5; ++k, gn += step) {
        for (int v = 0; v < V; v += 2) __builtin_prefetch(gn + v * kVec, 0);
        if (b.straddle) __builtin_prefetch(gn + lanes - 1, 0);
    }
    if (kUp) {
        const PixelRefs r{input + at, step, row + 1 < H ? b.bufs[(row + 1) & 1] : nullptr, lanes,
                          output + at, step, g + fat, step, nullptr, nullptr, 0,
                          -ahead, b.straddle, b.bufs[row & 1], lanes};
        pixel_lanes<V, kNoFold, true, true>(r, D, best);
    } else {
        const PixelRefs r{input + at, step, row > 0 ? b.bufs[(row - 1) & 1] : nullptr, lanes,
                          b.bufs[row & 1], lanes, g + fat, step, output + at,
                          wins.at(plane, (b.col0 + kVec - 1) / kVec, 0, row), wins.depth_step(),
                          ahead, b.straddle, nullptr, 0};
        pixel_lanes<V, kFoldDown, false, true>(r, D, best);
    }
    for (int v = 0; v < V; ++v) store(b.best + v * kVec, best[v]);
}

// The passes of the column phase: up then down, or the three segmented ones.
enum RowPass { kUpRow, kDownRow, kMarkDown, kSegDown, kSegUp };

// One row of a block in the segmented column phase, which never reads output
// and writes it once. kMarkDown: down over the whole run, keeping only its
// state at the top of every segment of kSegRows rows (a mark: the new values
// of the row above and their maximum). Then, segment by segment from the
// bottom, kSegDown makes down's values of the segment again from its mark
// into a small buffer, and kSegUp folds up's values into them and stores the
// maximum and where up won. Down's values are the same both times, so the
// bits are those of the up-then-down phase.
template <int V, RowPass kPass>
LUMORA_INLINE void seg_row(const SgaDims& s, ColumnBlock& b, int plane, int row, ptrdiff_t ahead,
                           const float* input, const float* g, float* output,
                           const UpWins& wins) {
    const int step = s.step(), W = s.width, H = s.height, D = s.depth, lanes = V * kVec;
    const ptrdiff_t slice = ptrdiff_t(D) * lanes, mark = slice + lanes;
    const int at = plane * D * step + b.col0 + row * W;
    const int fat = plane * s.wsize * step + b.col0 + row * W;
    float* best_at = kPass == kSegDown ? b.down_best : b.best;
    // A segment's first row below the top takes down's maximum from its mark.
    const float* best_in = kPass == kSegDown && row > 0 && row % kSegRows == 0
                               ? b.marks + (row / kSegRows) * mark + slice
                               : best_at;
    Vec best[V];
    for (int v = 0; v < V; ++v) best[v] = load(best_in + v * kVec);
    constexpr bool kUp = kPass == kSegUp;
    const float* gn = g + fat + (kUp ? -ahead : ahead);
    for (int k = 0; k < 5; ++k, gn += step) {
        for (int v = 0; v < V; v += 2) __builtin_prefetch(gn + v * kVec, 0);
        if (b.straddle) __builtin_prefetch(gn + lanes - 1, 0);
    }
    if (kPass == kMarkDown) {
        // The last row of a segment leaves its values as the next one's mark.
        const bool last = (row + 1) % kSegRows == 0 && row + 1 < H;
        const float* pred = row == 0 ? nullptr
                            : row % kSegRows == 0 ? b.marks + (row / kSegRows) * mark
                                                  : b.bufs[(row - 1) & 1];
        float* dst = last ? b.marks + ((row + 1) / kSegRows) * mark : b.bufs[row & 1];
        const PixelRefs r{input + at, step, pred, lanes, dst, lanes, g + fat, step,
                          nullptr, nullptr, 0, ahead, b.straddle, nullptr, 0};
        pixel_lanes<V, kNoFold, false, true>(r, D, best);
        if (last)
            for (int v = 0; v < V; ++v) store(dst + slice + v * kVec, best[v]);
    } else if (kPass == kSegDown) {
        const int k = row % kSegRows;
        const float* pred = k > 0     ? b.seg + (k - 1) * slice
                            : row > 0 ? b.marks + (row / kSegRows) * mark
                                      : nullptr;
        const PixelRefs r{input + at, step, pred, lanes, b.seg + k * slice, lanes, g + fat, step,
                          nullptr, nullptr, 0, ahead, b.straddle, nullptr, 0};
        pixel_lanes<V, kNoFold, false, true>(r, D, best);
    } else {
        PixelRefs r{input + at, step, row + 1 < H ? b.bufs[(row + 1) & 1] : nullptr, lanes,
                    b.bufs[row & 1], lanes, g + fat, step, output + at,
                    wins.at(plane, (b.col0 + kVec - 1) / kVec, 0, row), wins.depth_step(),
                    -ahead, b.straddle, nullptr, 0};
        r.down = b.seg + (row % kSegRows) * slice;
        r.down_step = lanes;
        pixel_lanes<V, kFoldUp, false, true>(r, D, best);
    }
    for (int v = 0; v < V; ++v) store(best_at + v * kVec, best[v]);
}

// One row of a block in any pass of the column phase, by its vector count.
template <int V, RowPass kPass>
LUMORA_INLINE void pass_row(const SgaDims& s, ColumnBlock& b, int plane, int row, ptrdiff_t ahead,
                            const float* input, const float* g, float* output,
                            const UpWins& wins) {
    if constexpr (kPass == kUpRow || kPass == kDownRow)
        column_row<V, kPass == kUpRow>(s, b, plane, row, ahead, input, g, output, wins);
    else
        seg_row<V, kPass>(s, b, plane, row, ahead, input, g, output, wins);
}
template <RowPass kPass>
LUMORA_INLINE void block_row(const SgaDims& s, ColumnBlock& b, int plane, int row,
                             ptrdiff_t ahead, const float* input, const float* g, float* output,
                             const UpWins& wins) {
    if (b.vectors == 4)
        pass_row<4, kPass>(s, b, plane, row, ahead, input, g, output, wins);
    else if (b.vectors == 2)
        pass_row<2, kPass>(s, b, plane, row, ahead, input, g, output, wins);
    else
        pass_row<1, kPass>(s, b, plane, row, ahead, input, g, output, wins);
}

// Down then up for single columns with the scalar body (planes narrower than
// one vector); up is folded into mask here, and the plane's `wins` are clear.
void columns_scalar(const SgaDims& s, int plane, int col0, int col1, const float* input,
                    const float* const* guidance, float* output, float* mask, float* temp,
                    const UpWins& wins) {
    std::fill(wins.at(plane, 0, 0, 0), wins.at(plane, 0, s.depth, 0), uint8_t(0));
    for (int col = col0; col < col1; ++col) {
        const int index = plane * s.width + col;
        const lumora::ScanLine down =
            lumora::sga_scan_line(0, index, s.height, s.width, s.depth, s.wsize);
        const lumora::ScanLine up =
            lumora::sga_scan_line(1, index, s.height, s.width, s.depth, s.wsize);
        lumora::sga_forward_line<RoundEach>(input, output, guidance[0], down.base, down.fbase,
                                            down.first_offset, down.length, down.pixel_stride,
                                            s.step(), s.depth, lumora::NoFold{});
        lumora::sga_forward_line<RoundEach>(input, temp, guidance[1], up.base, up.fbase,
                                            up.first_offset, up.length, up.pixel_stride,
                                            s.step(), s.depth, MaxFold{output, mask, 1.0f});
    }
}

// Work items of a plane in the column phase: blocks of `cols` columns (32 or
// 16), then the rest in blocks of 16 and 8 in one more item. The columns past
// the last block of 8 are done by one more block of 8 that ends at the
// plane's edge, in the same item as the block it overlaps.
constexpr int kColumnBlock = 4 * kVec;
int column_items(const SgaDims& s, int cols) {
    const int W = s.width;
    if (W < kVec) return 1;
    return W / cols + (W % cols >= kVec);
}

// The width of the column phase's work items: 32 columns, or 16 where a plane
// is narrower than 32 or where there would be fewer than two items a thread,
// so that the threads finish close together.
int column_item_cols(const SgaDims& s) {
    const bool few =
        int64_t(s.planes()) * column_items(s, kColumnBlock) < 2 * int64_t(at::get_num_threads());
    return s.width < kColumnBlock || few ? 2 * kVec : kColumnBlock;
}

// Appends the blocks of a work item of a plane wider than one vector.
void item_blocks(const SgaDims& s, int cols, int item, std::vector<ColumnBlock>& blocks) {
    const int W = s.width;
    auto add = [&](int col0, int vectors) {
        ColumnBlock b{};
        b.col0 = col0;
        b.vectors = vectors;
        blocks.push_back(b);
    };
    int c = item * cols;
    if (item < W / cols) {
        add(c, cols / kVec);
    } else {
        for (; c + 2 * kVec <= W; c += 2 * kVec) add(c, 2);
        for (; c + kVec <= W; c += kVec) add(c, 1);
    }
    if (item == column_items(s, cols) - 1 && W % kVec != 0) add(W - kVec, 1);
}

// How many rows of a column work item are final, from the top (from the
// bottom when the column phase is segmented): both directions are folded
// into them. One cache line each, as neighbouring items run on different
// threads.
struct alignas(64) RowsDone {
    std::atomic<int> rows;
};

// Up then down over the work items [item0, item1) of a plane as one run,
// row by row across the whole run: each depth slice's row is then read and
// written as one segment, and the cache lines that neighbouring blocks share
// are fetched once. Every column is its own scan line, so the bits do not
// depend on how items are grouped into runs. A block that ends at the
// plane's edge may cover columns of the block before it; it comes after that
// block in the same run and recomputes the same values: up rewrites them,
// and down's fold of a value already folded changes nothing. Up goes first
// so that the rows become final from the top down, as down folds into them;
// the fold gives what down then up would. Segmented (see seg_row), the rows
// become final from the bottom up instead. When `done` is not null, the
// items' counters there are told each row that has become final (for the
// scalar path, which keeps up's values in temp_out, only the end).
LUMORA_WIDE_SIMD void column_run(const SgaDims& s, int cols, int plane, int item0, int item1,
                                 const float* input, const float* const* guidance,
                                 float* output, float* mask, float* temp, const UpWins& wins,
                                 RowsDone* done, bool segmented) {
    const int step = s.step(), W = s.width, H = s.height, D = s.depth;
    if (W < kVec) {
        columns_scalar(s, plane, 0, W, input, guidance, output, mask, temp, wins);
        if (done != nullptr) done[0].rows.store(H, std::memory_order_release);
        return;
    }
    static thread_local std::vector<ColumnBlock> blocks;
    static thread_local std::vector<float> rows_buf;
    blocks.clear();
    for (int item = item0; item < item1; ++item) item_blocks(s, cols, item, blocks);
    const int segs = (H + kSegRows - 1) / kSegRows;
    // Per lane: two rows and a maximum, and when segmented a segment of rows,
    // down's maximum and a mark per segment (the first segment's is unused).
    const size_t per_lane =
        size_t(2 * D + 1) + (segmented ? size_t(kSegRows * D + 1) + size_t(segs) * (D + 1) : 0);
    size_t need = 0;
    for (const ColumnBlock& b : blocks) need += per_lane * b.vectors * kVec;
    rows_buf.resize(need);
    float* next = rows_buf.data();
    for (ColumnBlock& b : blocks) {
        const int lanes = b.vectors * kVec;
        b.bufs[0] = next;
        b.bufs[1] = next + size_t(D) * lanes;
        b.best = next + size_t(2) * D * lanes;
        std::fill(b.best, b.best + lanes, 0.0f);
        if (segmented) {
            b.seg = b.best + lanes;
            b.down_best = b.seg + size_t(kSegRows) * D * lanes;
            b.marks = b.down_best + lanes;
        }
        next += per_lane * lanes;
        const int base = plane * D * step + b.col0;
        const uintptr_t misaligned = (reinterpret_cast<uintptr_t>(input + base) |
                                      reinterpret_cast<uintptr_t>(output + base)) % 64;
        b.straddle = W % (2 * kVec) != 0 || misaligned + lanes * 4 > (lanes * 4 + 63) / 64 * 64;
    }
    const ptrdiff_t ahead = ptrdiff_t(kPrefetchRows) * W;
    const float *gd = guidance[0], *gu = guidance[1];
    if (segmented) {
        for (int row = 0; row < H; ++row)
            for (ColumnBlock& b : blocks)
                block_row<kMarkDown>(s, b, plane, row, ahead, input, gd, output, wins);
        for (int seg = segs - 1; seg >= 0; --seg) {
            const int row0 = seg * kSegRows, row1 = std::min(H, row0 + kSegRows);
            for (int row = row0; row < row1; ++row)
                for (ColumnBlock& b : blocks)
                    block_row<kSegDown>(s, b, plane, row, ahead, input, gd, output, wins);
            for (int row = row1 - 1; row >= row0; --row) {
                for (ColumnBlock& b : blocks)
                    block_row<kSegUp>(s, b, plane, row, ahead, input, gu, output, wins);
                if (done != nullptr)
                    for (int k = 0; k < item1 - item0; ++k)
                        done[k].rows.store(H - row, std::memory_order_release);
            }
        }
        return;
    }
    for (int row = H - 1; row >= 0; --row)
        for (ColumnBlock& b : blocks)
            block_row<kUpRow>(s, b, plane, row, ahead, input, gu, output, wins);
    for (int row = 0; row < H; ++row) {
        for (ColumnBlock& b : blocks)
            block_row<kDownRow>(s, b, plane, row, ahead, input, gd, output, wins);
        if (done != nullptr)
            for (int k = 0; k < item1 - item0; ++k)
                done[k].rows.store(row + 1, std::memory_order_release);
    }
}

// Buffers of the row phase for 8 rows, in chunks of 16 columns (full cache
// lines), transposed so that rows are the lanes: element (d, column j, row l)
// of a chunk at (d*16 + j)*8 + l, chunk q at q*depth*128. `x` holds the rows'
// input and then right's new values, `left` left's new values, `w` one chunk
// of guidance; `stage` one depth slice of the rows' temp_out.
struct RowChunk {
    std::vector<float> x, left, w, stage;
};
constexpr int kChunkCols = 2 * kVec;
constexpr int kChunkStep = kChunkCols * kVec;

// The first n floats at p in a vector, zeros after them, and the first n
// lanes of v stored at p (all eight for n >= 8), for chunks that end inside
// a vector.
LUMORA_INLINE Vec load_n(const float* p, int n) {
    if (n >= kVec) return load(p);
    float t[kVec] = {};
    if (n > 0) std::memcpy(t, p, sizeof(float) * n);
    return load(t);
}
LUMORA_INLINE void store_n(float* p, const Vec& v, int n) {
    if (n >= kVec) return store(p, v);
    float t[kVec];
    store(t, v);
    std::memcpy(p, t, sizeof(float) * n);
}

// Lanes n to n + 7 of a followed by b.
LUMORA_INLINE Vec lanes_from(const Vec& a, const Vec& b, int n) {
    return __builtin_shuffle(a, b, iota() + n);
}

// A row's last vector when it ends inside one: the n floats at p (the row's
// last, 0 < n < 8) in the first n lanes and zeros after them, read as the 8
// floats that end where the row ends, which needs rows of at least 8 floats.
// Rows of fewer go through load_n.
LUMORA_INLINE Vec load_end(const float* p, int n) {
    const Lanes i = iota();
    return __builtin_shuffle(load(p + n - kVec), splat(0.0f), i < n ? i + (kVec - n) : i + kVec);
}

// As load_n, with a row's last vector through load_end where `long_rows`.
LUMORA_INLINE Vec load_part(const float* p, int n, bool long_rows) {
    if (n >= kVec) return load(p);
    if (n <= 0) return splat(0.0f);
    return long_rows ? load_end(p, n) : load_n(p, n);
}

// Stores the first n lanes of v at p (the row's last floats, 0 < n < 8) as
// the 8 floats that end there, the ones before p taken from `before` (the 8
// floats that end at p, whose final values they are).
LUMORA_INLINE void store_end(float* p, const Vec& before, const Vec& v, int n) {
    store(p + n - kVec, lanes_from(before, v, n));
}

// Copies `planes` planes (`step` apart) of a chunk of `rows` x `cols` floats of
// a tensor (rows `width` apart) into a transposed chunk buffer through 8 x 8
// register transposes, zero-padding the missing rows and columns. When
// `next` is not 0, the line `next` floats along each row is fetched into cache.
// kFull: all 8 rows are real.
template <bool kFull>
LUMORA_INLINE void chunk_in(float* buf, int buf_step, const float* src, int planes,
                            ptrdiff_t step, ptrdiff_t width, int rows, int cols, ptrdiff_t next) {
    if (cols == kChunkCols) {
        for (int k = 0; k < planes; ++k, src += step, buf += buf_step) {
            Vec r[2][kVec];
            const float* row = src;
            for (int l = 0; l < kVec; ++l, row += width) {
                if (!kFull && l >= rows) {
                    r[0][l] = r[1][l] = splat(0.0f);
                    continue;
                }
                if (next != 0) __builtin_prefetch(row + next, 0);
                r[0][l] = load(row);
                r[1][l] = load(row + kVec);
            }
            for (int h = 0; h < 2; ++h) {
                transpose8(r[h]);
                for (int j = 0; j < kVec; ++j) store(buf + (h * kVec + j) * kVec, r[h][j]);
            }
        }
        return;
    }
    // A chunk narrower than 16 columns (a plane's last): the same, through
    // vectors padded with zeros.
    const bool long_rows = width >= kVec;
    for (int k = 0; k < planes; ++k, src += step, buf += buf_step) {
        Vec r[2][kVec];
        const float* row = src;
        for (int l = 0; l < kVec; ++l, row += width) {
            const bool real = kFull || l < rows;
            r[0][l] = real ? load_part(row, cols, long_rows) : splat(0.0f);
            r[1][l] = real ? load_part(row + kVec, cols - kVec, long_rows) : splat(0.0f);
        }
        for (int h = 0; h < 2; ++h) {
            transpose8(r[h]);
            for (int j = 0; j < kVec; ++j) store(buf + (h * kVec + j) * kVec, r[h][j]);
        }
    }
}

// Copies n floats from src to dst, the whole cache lines of dst with stores
// that go past the caches (for data written once and not read again soon).
LUMORA_INLINE void copy_stream(float* dst, const float* src, ptrdiff_t n) {
    constexpr ptrdiff_t kLine = 16;
    ptrdiff_t head = ptrdiff_t((64 - reinterpret_cast<uintptr_t>(dst) % 64) % 64 / sizeof(float));
    if (reinterpret_cast<uintptr_t>(dst) % sizeof(float) != 0) head = n;
    head = std::min(head, n);
    std::memcpy(dst, src, sizeof(float) * head);
    ptrdiff_t i = head;
#if defined(__SSE2__)
    for (; i + kLine <= n; i += kLine)
        for (int k = 0; k < kLine; k += 4)
            _mm_stream_ps(dst + i + k, _mm_loadu_ps(src + i + k));
#endif
    std::memcpy(dst + i, src + i, sizeof(float) * (n - i));
}

// Stores eight floats at p (16-byte aligned) past the caches.
LUMORA_INLINE void store_stream(float* p, const Vec& v) {
#if defined(__SSE2__)
    typedef float Half __attribute__((vector_size(16)));
    const Half lo = {v[0], v[1], v[2], v[3]}, hi = {v[4], v[5], v[6], v[7]};
    _mm_stream_ps(p, (__m128)lo);
    _mm_stream_ps(p + 4, (__m128)hi);
#else
    store(p, v);
#endif
}

// One vector's fold: mask takes code 1 where up won (bit i of `up` for lane
// i), then right's and left's values go into output and mask, in that order.
struct Folded {
    Vec out, mask;
};
LUMORA_INLINE Folded fold_vec(const Vec& rv, const Vec& lv, Vec ov, Vec mv, unsigned up) {
    const Vec code_u = splat(1.0f), code_r = splat(2.0f), code_l = splat(3.0f);
    mv = bit_lanes(up) ? code_u : mv;
    const auto win_r = rv > ov;
    ov = win_r ? rv : ov;
    mv = win_r ? code_r : mv;
    const auto win_l = lv > ov;
    return {win_l ? lv : ov, win_l ? code_l : mv};
}

// Folds one depth of a chunk's right and left values (transposed buffers,
// column j in slot j) into output and mask, in that order, and stores the left
// values in temp (rows `width` apart, as in output); 8 x 8 blocks through
// registers, then row by row. Before that, mask takes code 1 where up won:
// `wins` points at the chunk's first byte in row 0 of the plane's depth slice,
// and row l's bytes are row_wins[l] further (see UpWins). kWide: the chunk is
// 16 columns wide (`cols` is ignored). kStream: its rows are also whole cache
// lines of temp, stored past the caches. `next` as for chunk_in, for output
// and mask.
template <bool kFull, bool kWide, bool kStream, SgaKeep kKeep>
LUMORA_INLINE void chunk_fold(const float* rvals, const float* lvals, ptrdiff_t width, int rows,
                              int cols_, float* out, float* mask, float* temp,
                              const uint8_t* wins, const ptrdiff_t* row_wins, ptrdiff_t next) {
    static_assert(kWide || !kStream, "streamed chunks are whole lines");
    constexpr bool kMask = kKeep != SgaKeep::kOutput, kReadMask = kKeep == SgaKeep::kAll;
    const int cols = kWide ? kChunkCols : cols_;
    Vec r[2][kVec], lr[2][kVec];
    for (int h = 0; h < cols; h += kVec) {
        for (int j = 0; j < kVec; ++j) {
            r[h / kVec][j] = load(rvals + (h + j) * kVec);
            lr[h / kVec][j] = load(lvals + (h + j) * kVec);
        }
        transpose8(r[h / kVec]);
        transpose8(lr[h / kVec]);
    }
    // A chunk narrower than 16 columns is a plane's last, and its rows end
    // inside a vector. On rows of at least 8 floats that vector is read and
    // stored as the 8 floats that end where the row ends; the store then
    // writes again the final values of the columns before it, from the row's
    // vector before it (or from memory, where that lies in the chunk before).
    const bool long_rows = width >= kVec;
    for (int l = 0; l < (kFull ? kVec : rows); ++l) {
        if (next != 0) {
            __builtin_prefetch(out + l * width + next, 1);
            if (kReadMask) __builtin_prefetch(mask + l * width + next, 1);
        }
        Folded f[2];
        for (int h = 0; h < cols; h += kVec) {
            const int n = cols - h;
            const ptrdiff_t e = h + l * width;
            const Vec lv = lr[h / kVec][l];
            // The last byte of a row holds its last 8 columns.
            const unsigned up = wins[row_wins[l] + h / kVec];
            if (kWide) {
                const Folded v = fold_vec(r[h / kVec][l], lv, load(out + e),
                                          kReadMask ? load(mask + e) : Vec{}, up);
                store(out + e, v.out);
                if (kMask) {
                    store(mask + e, v.mask);
                    if (kStream)
                        store_stream(temp + e, lv);
                    else
                        store(temp + e, lv);
                }
                continue;
            }
            f[h / kVec] = fold_vec(r[h / kVec][l], lv, load_part(out + e, n, long_rows),
                                   kReadMask ? load_part(mask + e, n, long_rows) : Vec{},
                                   n >= kVec ? up : up >> (kVec - n));
        }
        if (kWide) continue;
        // Stored once the row's loads are done: the last vector's load covers
        // floats that the store of the vector before it writes, and a load
        // that overlaps a store still in flight waits for it.
        for (int h = 0; h < cols; h += kVec) {
            const int n = cols - h;
            const ptrdiff_t e = h + l * width;
            const Vec lv = lr[h / kVec][l];
            const Folded& v = f[h / kVec];
            if (n >= kVec) {
                store(out + e, v.out);
                if (kMask) {
                    store(mask + e, v.mask);
                    store(temp + e, lv);
                }
            } else if (long_rows) {
                const bool first = h == 0;
                store_end(out + e, first ? load(out + e - kVec) : f[0].out, v.out, n);
                if (kMask) {
                    store_end(mask + e, first ? load(mask + e - kVec) : f[0].mask, v.mask, n);
                    store_end(temp + e, first ? load(temp + e - kVec) : lr[0][l], lv, n);
                }
            } else {
                store_n(out + e, v.out, n);
                if (kMask) {
                    store_n(mask + e, v.mask, n);
                    store_n(temp + e, lv, n);
                }
            }
        }
    }
}

// Right (kRight) or left over 8 rows (`rows` of them real) of a plane, chunk
// by chunk of 16 columns on the transposed row buffers: left reads `x` and
// keeps its values in `left`; right then replaces x with its values, column by
// column (a column's input is read before its values are stored).
template <bool kRight, bool kFull>
LUMORA_INLINE void row_pass(const SgaDims& s, RowChunk& c, int fbase, int rows, const float* g) {
    const int step = s.step(), W = s.width, D = s.depth;
    float* w = c.w.data();
    const int chunks = (W + kChunkCols - 1) / kChunkCols;
    const size_t chunk_floats = size_t(D) * kChunkStep;
    // From a chunk's first column, the far end of the next chunk.
    const int ahead = kRight ? 2 * kChunkCols - 1 : -kChunkCols;
    Vec best[1] = {};
    for (int q = 0; q < chunks; ++q) {
        const int k = kRight ? q : chunks - 1 - q, c0 = k * kChunkCols;
        const int cols = std::min(kChunkCols, W - c0);
        const int next = q + 1 < chunks ? ahead : 0;
        float* x = c.x.data() + k * chunk_floats;
        float* lv = c.left.data() + k * chunk_floats;
        chunk_in<kFull>(w, kChunkStep, g + fbase + c0, 5, step, W, rows, cols, next);
        for (int i = 0; i < cols; ++i) {
            // A column's predecessor is the column before it in scan order,
            // in the neighbouring chunk at a chunk's edge.
            const int j = kRight ? i : cols - 1 - i;
            const float* pred = kRight ? (j > 0 ? x + (j - 1) * kVec
                                                : x - chunk_floats + (kChunkCols - 1) * kVec)
                                       : (j + 1 < cols ? lv + (j + 1) * kVec : lv + chunk_floats);
            const bool first = q == 0 && i == 0;
            float* dst = kRight ? x + j * kVec : lv + j * kVec;
            const PixelRefs r{x + j * kVec, kChunkStep, first ? nullptr : pred, kChunkStep,
                              dst, kChunkStep, w + j * kVec, kChunkStep,
                              nullptr, nullptr, 0, 0, false, nullptr, 0};
            pixel_lanes<1, kNoFold, false, false>(r, D, best);
        }
    }
}

// Left then right over 8 rows (`rows` of them real) of a plane. The rows'
// input is first copied into the transposed buffer depth by depth, and the
// results folded out of it depth by depth at the end: each depth slice of the
// 8 rows is one contiguous stretch of every tensor, so the tensors are read
// and written in long runs rather than a cache line per row at a time.
template <bool kFull, SgaKeep kKeep>
LUMORA_INLINE void row_block_rows(const SgaDims& s, RowChunk& c, int plane, int row0, int rows,
                                  const float* input, const float* g_right,
                                  const float* g_left, float* output, float* mask, float* temp,
                                  const UpWins& wins) {
    const int base = plane * s.depth * s.step() + row0 * s.width;
    const int fbase = plane * s.wsize * s.step() + row0 * s.width;
    const int step = s.step(), W = s.width, D = s.depth;
    const int chunks = (W + kChunkCols - 1) / kChunkCols;
    const size_t chunk_floats = size_t(D) * kChunkStep;
    // Fetch the same chunk of the next depth slice.
    const ptrdiff_t next = step;
    for (int d = 0; d < D; ++d)
        for (int k = 0; k < chunks; ++k) {
            const int c0 = k * kChunkCols, cols = std::min(kChunkCols, W - c0);
            chunk_in<kFull>(c.x.data() + k * chunk_floats + d * kChunkStep, kChunkStep,
                            input + base + ptrdiff_t(d) * step + c0, 1, step, W, rows, cols,
                            next);
        }
    row_pass<false, kFull>(s, c, fbase, rows, g_left);
    row_pass<true, kFull>(s, c, fbase, rows, g_right);
    // Left's values are final in temp_out, which is not read again: it is
    // stored past the caches, straight from the fold where the rows are whole
    // cache lines, else through a buffer of one depth slice of the rows (laid
    // out as in the tensor) that is then copied out.
    constexpr bool kTemp = kKeep != SgaKeep::kOutput;
    const bool lines =
        kTemp && W % kChunkCols == 0 && reinterpret_cast<uintptr_t>(temp) % 64 == 0;
    ptrdiff_t row_wins[kVec];
    for (int l = 0; l < rows; ++l) row_wins[l] = wins.row_offset(row0 + l);
    float* stage = c.stage.data();
    for (int d = 0; d < D; ++d) {
        const ptrdiff_t at_d = base + ptrdiff_t(d) * step;
        for (int k = 0; k < chunks; ++k) {
            const int c0 = k * kChunkCols, cols = std::min(kChunkCols, W - c0);
            const size_t at = k * chunk_floats + d * kChunkStep;
            const ptrdiff_t e = at_d + c0;
            const float *rv = c.x.data() + at, *lv = c.left.data() + at;
            const uint8_t* wb = wins.at(plane, c0 / kVec, d, 0);
            if (lines)
                chunk_fold<kFull, true, true, kKeep>(rv, lv, W, rows, cols, output + e, mask + e,
                                              temp + e, wb, row_wins, next);
            else if (cols == kChunkCols)
                chunk_fold<kFull, true, false, kKeep>(rv, lv, W, rows, cols, output + e, mask + e,
                                               stage + c0, wb, row_wins, next);
            else
                chunk_fold<kFull, false, false, kKeep>(rv, lv, W, rows, cols, output + e, mask + e,
                                                stage + c0, wb, row_wins, next);
        }
        if (kTemp && !lines) copy_stream(temp + at_d, stage, ptrdiff_t(rows) * W);
    }
}

template <SgaKeep kKeep>
LUMORA_INLINE void row_block_keep(const SgaDims& s, int plane, int row0, int rows,
                                  const float* input, const float* g_right, const float* g_left,
                                  float* output, float* mask, float* temp, const UpWins& wins) {
    static thread_local RowChunk c;
    const int W = s.width, D = s.depth;
    const size_t row_floats = size_t((W + kChunkCols - 1) / kChunkCols) * D * kChunkStep;
    c.x.resize(row_floats);
    c.left.resize(row_floats);
    c.w.resize(size_t(5) * kChunkStep);
    c.stage.resize(size_t(kVec) * W);
    if (rows == kVec)
        row_block_rows<true, kKeep>(s, c, plane, row0, rows, input, g_right, g_left, output, mask,
                                    temp, wins);
    else
        row_block_rows<false, kKeep>(s, c, plane, row0, rows, input, g_right, g_left, output,
                                     mask, temp, wins);
#if defined(__SSE2__)
    _mm_sfence();  // the streamed stores are complete before the caller goes on
#endif
}

LUMORA_WIDE_SIMD void row_block(const SgaDims& s, int plane, int row0, int rows,
                                const float* input, const float* g_right, const float* g_left,
                                float* output, float* mask, float* temp, const UpWins& wins,
                                SgaKeep keep) {
    switch (keep) {
        case SgaKeep::kAll:
            row_block_keep<SgaKeep::kAll>(s, plane, row0, rows, input, g_right, g_left, output,
                                          mask, temp, wins);
            break;
        case SgaKeep::kFreshMask:
            row_block_keep<SgaKeep::kFreshMask>(s, plane, row0, rows, input, g_right, g_left,
                                                output, mask, temp, wins);
            break;
        case SgaKeep::kOutput:
            row_block_keep<SgaKeep::kOutput>(s, plane, row0, rows, input, g_right, g_left,
                                             output, mask, temp, wins);
            break;
    }
}

// Hands out [0, total) in grabs of at most `grab` items to `parts` tasks.
// Each task owns one contiguous part of the items and takes grabs from its
// front, so that a thread tends to meet again in the second phase the planes
// it had in the first; a task whose part is done takes grabs from the parts
// after it, so a thread that runs slower holds up none of the others. Which
// thread runs a grab changes nothing in its results. One part is one grab.
class GrabQueue {
  public:
    GrabQueue(int64_t total, int64_t parts, int64_t grab)
        : total_(total), parts_(std::max<int64_t>(1, parts)),
          grab_(parts_ == 1 ? std::max<int64_t>(1, total) : std::max<int64_t>(1, grab)),
          next_(new Next[parts_]) {
        for (int64_t p = 0; p < parts_; ++p) next_[p].i.store(total * p / parts_);
    }
    int64_t parts() const { return parts_; }
    // Task `own`'s share: fn(begin, end) on grabs from its own part, then from
    // the parts after it, until every item has been handed out.
    template <class F>
    void run(int64_t own, const F& fn) {
        for (int64_t k = 0; k < parts_; ++k) {
            const int64_t p = (own + k) % parts_, p_end = total_ * (p + 1) / parts_;
            for (;;) {
                const int64_t i = next_[p].i.fetch_add(grab_, std::memory_order_relaxed);
                if (i >= p_end) break;
                fn(i, std::min(p_end, i + grab_));
            }
        }
    }

  private:
    struct alignas(64) Next {
        std::atomic<int64_t> i;
    };
    int64_t total_, parts_, grab_;
    std::unique_ptr<Next[]> next_;
};

// As many tasks as there are threads but no more than one per `min_per_part`
// items.
int64_t parts_for(int64_t total, int64_t min_per_part) {
    return std::max<int64_t>(1, std::min<int64_t>(at::get_num_threads(), total / min_per_part));
}

// Waits a moment in a spin loop, giving the core up now and then.
LUMORA_INLINE void spin_pause(int spins) {
#if defined(__SSE2__)
    _mm_pause();
#endif
    if (spins % 64 == 63) std::this_thread::yield();
}

// Grabs per thread in the forward's two phases: enough that the threads
// finish close together, few enough that neighbouring items mostly run on one
// thread.
constexpr int64_t kGrabsPerThread = 8;
// The widest run of the column phase: wider runs' row buffers outgrow the
// first-level cache, and pairs of 32-column items in one run were 6-8 % faster
// than whole planes as one run on one thread.
constexpr int kRunCols = 64;
// The fewest tasks for the segmented column phase.
constexpr int64_t kSegmentedTasks = 8;

// The forward in two passes over memory: up then down over each block of
// columns, then right then left over each block of rows. A block's data is
// still in cache when its second direction runs, and every element still gets
// the maximum of the directions as in the order down, up, right, left, so
// output, mask and temp_out are those of four separate direction passes with a
// maximum after each.
void sga_forward_fused(const SgaDims& s, const float* input, const float* const* guidance,
                       float* output, float* mask, float* temp, SgaKeep keep) {
    // Where up beat down, from the column phase to the row phase.
    const int item_cols = column_item_cols(s);
    UpWins wins(s, item_cols, nullptr);
    const std::unique_ptr<uint8_t[]> wins_bits(new uint8_t[wins.bytes(s.planes()) + 63]);
    wins.bits = wins_bits.get() + (64 - reinterpret_cast<uintptr_t>(wins_bits.get()) % 64) % 64;
    // The column phase over the work items of all planes, a few neighbouring
    // items per grab. Where the rows are not aligned to the cache lines (the
    // width is not a multiple of 16), neighbouring blocks share a line in
    // every row, and a grab's items of a plane go in runs of up to kRunCols
    // columns (whole planes per grab where there are enough planes); else each
    // item is its own run, whose row buffers stay in the first-level cache.
    const int per_plane = column_items(s, item_cols);
    const int run_items =
        s.width % (2 * kVec) == 0 ? 1 : std::max(1, std::min(per_plane, kRunCols / item_cols));
    const int64_t items = int64_t(s.planes()) * per_plane;
    const int64_t min_items = std::max<int64_t>(
        1, kGrainElements / std::max<int64_t>(1, 2 * int64_t(s.height) * s.depth * item_cols));
    const int64_t column_parts = parts_for(items, min_items);
    int64_t item_grab = items / (int64_t(at::get_num_threads()) * kGrabsPerThread);
    if (run_items > 1 && item_grab >= per_plane) item_grab -= item_grab % per_plane;
    // Runs narrower than a plane fetch the lines at their edges twice, once
    // on each side, and in a column phase that goes through memory (planes
    // too large for the caches) those lines come from memory both times. So
    // where the items are 16 columns wide (few items for the threads, whose
    // column phase then is bound by memory), a task's part goes in as few
    // grabs as runs of up to kRunCols columns allow. 32-column items stay
    // one per grab: in pairs they ran slower on 4 threads, where the memory
    // is not yet the limit and a pair's row buffers outgrow the first-level
    // cache.
    if (run_items > 1 && item_grab < per_plane && item_cols < kColumnBlock)
        item_grab = std::max<int64_t>(
            item_grab, std::min<int64_t>((items + column_parts - 1) / column_parts, run_items));
    GrabQueue columns(items, column_parts, item_grab);
    // The row phase over the blocks of 8 rows of all planes (a plane's last
    // block may be shorter), a few neighbouring blocks per grab.
    const int per_plane_blocks = (s.height + kVec - 1) / kVec;
    const int64_t blocks = int64_t(s.planes()) * per_plane_blocks;
    const int64_t min_blocks = std::max<int64_t>(
        1, kGrainElements / std::max<int64_t>(1, 2 * int64_t(kVec) * s.width * s.depth));
    const int64_t block_grab = blocks / (int64_t(at::get_num_threads()) * kGrabsPerThread);
    GrabQueue rows(blocks, parts_for(blocks, min_blocks), block_grab);
    // On several threads a task goes on to the row phase as soon as every
    // column item has been handed out: a block of rows waits only for its
    // rows to be final in the plane's items, which they become from the top
    // down (from the bottom up when segmented, below), so the threads that
    // finish their columns early do not idle.
    const int64_t tasks = std::max(columns.parts(), rows.parts());
    // Where the rows do not start on cache lines, a column run's rows cover
    // more lines than their floats fill, and little of what up writes is
    // still in cache when down reads it back. Where the items are 16 columns
    // wide on many threads, the phase is then bound by memory, and the
    // segmented phase, which never reads output and writes it once, is
    // faster. Elsewhere the arithmetic it adds costs more than it saves, or
    // down finds enough of up's rows in cache.
    const bool segmented = tasks >= kSegmentedTasks && s.width % (2 * kVec) != 0 &&
                           item_cols == 2 * kVec;
    std::unique_ptr<RowsDone[]> done;
    if (tasks > 1) {
        done.reset(new RowsDone[items]);
        for (int64_t i = 0; i < items; ++i) done[i].rows.store(0);
    }
    auto column_grab = [&](int64_t i, int64_t i_end) {
        const int64_t first = i;
        try {
            while (i < i_end) {
                const int plane = int(i / per_plane), item0 = int(i % per_plane);
                const int n = int(std::min<int64_t>({run_items, i_end - i, per_plane - item0}));
                column_run(s, item_cols, plane, item0, item0 + n, input, guidance, output, mask,
                           temp, wins, done ? &done[i] : nullptr, segmented);
                i += n;
            }
        } catch (...) {
            // (A buffer that could not grow.) The blocks of rows waiting for
            // these items go on, so that the error reaches the caller.
            if (done)
                for (int64_t k = first; k < i_end; ++k)
                    done[k].rows.store(s.height, std::memory_order_release);
            throw;
        }
    };
    auto row_grab = [&](int64_t b, int64_t b_end) {
        for (; b < b_end; ++b) {
            const int plane = int(b / per_plane_blocks);
            // The segmented column phase makes rows final from the bottom, so
            // the blocks of rows go from the bottom too.
            const int block = int(b % per_plane_blocks);
            const int row0 = (segmented ? per_plane_blocks - 1 - block : block) * kVec;
            const int rows_end = std::min(row0 + kVec, s.height);
            const int need = segmented ? s.height - row0 : rows_end;
            if (done)
                for (int item = 0; item < per_plane; ++item) {
                    const std::atomic<int>& final_rows =
                        done[int64_t(plane) * per_plane + item].rows;
                    for (int spins = 0; final_rows.load(std::memory_order_acquire) < need;
                         ++spins)
                        spin_pause(spins);
                }
            row_block(s, plane, row0, rows_end - row0, input, guidance[2], guidance[3], output,
                      mask, temp, wins, keep);
        }
    };
    if (tasks == 1) {
        columns.run(0, column_grab);
        rows.run(0, row_grab);
        return;
    }
    at::parallel_for(0, tasks, 1, [&](int64_t begin, int64_t) {
        // Each run takes grabs until all items are handed out; only then do
        // this task's blocks of rows wait, for items other tasks are running.
        columns.run(begin, column_grab);
        rows.run(begin, row_grab);
    });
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

// How a chunk's lanes find their window columns. kInner: every lane's window
// columns lie inside the row. kRowEnd: one vector at either end of a row at
// least kVec + radius wide, radius < kVec; for window column c its values are
// the vector's own columns moved by c lanes, and the element itself for the
// lanes whose column falls off the row. kAny: tested lane by lane.
enum LgaCols { kInner, kRowEnd, kAny };
constexpr int kMaxRowEndSize = 2 * kVec - 1;
struct RowEndCols {
    int at[kMaxRowEndSize];      // where the vector's load starts, relative to column c = 0
    Lanes from[kMaxRowEndSize];  // which loaded lane each lane takes
    Lanes off[kMaxRowEndSize];   // lanes whose column is off the row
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
    auto slices = [&](auto chunk) __attribute__((always_inline)) {
        for (int slice = 0; slice < channel; ++slice) {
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
    // into output and mask as its values are made (up's codes reach mask in the
    // row phase), which gives the same bits as a separate maximum pass.
    // temp_out ends with the left result.
    sga_forward_fused(s, bottom_data, g, top_data, top_mask, top_temp, SgaKeep::kAll);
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

void sga_down_data_backward(const int n, const float* filters, float* top_diff, const float* idx,
                            const int height, const int width, const int depth, const int wsize,
                            float* bottom_diff) {
    for (int i = 0; i < n; ++i)
        lumora::sga_data_backward_item<RoundEach>(0, i, filters, top_diff, idx, height, width,
                                                  depth, wsize, bottom_diff);
}

void sga_up_data_backward(const int n, const float* filters, float* top_diff, const float* idx,
                          const int height, const int width, const int depth, const int wsize,
                          float* bottom_diff) {
    for (int i = 0; i < n; ++i)
        lumora::sga_data_backward_item<RoundEach>(1, i, filters, top_diff, idx, height, width,
                                                  depth, wsize, bottom_diff);
}

void sga_right_data_backward(const int n, const float* filters, float* top_diff, const float* idx,
                             const int height, const int width, const int depth, const int wsize,
                             float* bottom_diff) {
    for (int i = 0; i < n; ++i)
        lumora::sga_data_backward_item<RoundEach>(2, i, filters, top_diff, idx, height, width,
                                                  depth, wsize, bottom_diff);
}

void sga_left_data_backward(const int n, const float* filters, float* top_diff, const float* idx,
                            const int height, const int width, const int depth, const int wsize,
                            float* bottom_diff) {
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
    lumora::host::lga_forward(n, bottom_data, filters, height, width, channel, radius, top_data,
                              false);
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

namespace lumora {
namespace host {

void sga_forward(const SgaDims& s, const float* input, const float* const* guidance,
                 float* output, float* mask, float* temp, SgaKeep keep) {
    if (int64_t(s.planes()) * s.depth * s.step() == 0) return;
    if (s.width >= kVec || keep == SgaKeep::kAll) {
        sga_forward_fused(s, input, guidance, output, mask, temp, keep);
        return;
    }
    // Planes narrower than one vector take the scalar column path, which keeps
    // up's values in temp and folds them into a mask that starts at zero.
    const size_t n = size_t(s.planes()) * s.depth * s.step();
    std::vector<float> scratch;
    if (keep == SgaKeep::kOutput) {
        scratch.assign(2 * n, 0.0f);
        mask = scratch.data();
        temp = scratch.data() + n;
    } else {
        std::fill(mask, mask + n, 0.0f);
    }
    sga_forward_fused(s, input, guidance, output, mask, temp, SgaKeep::kAll);
}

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
