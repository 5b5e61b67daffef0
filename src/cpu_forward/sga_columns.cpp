// The column phase of the CPU SGA forward: up then down over blocks of
// neighbouring columns, straight on the tensors (a row's lanes are
// neighbouring floats), down folded into up's values in output as it is made,
// where up won kept as bits for the row phase.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <ATen/Parallel.h>

#include "cpu_forward/sga_phases.h"

#include "common/sga_bodies.h"

namespace lumora {
namespace host {
namespace {

// How many rows ahead the column phase prefetches.
constexpr int kPrefetchRows = 2;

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

}  // namespace

// Work items of a plane in the column phase: blocks of `cols` columns (32 or
// 16), then the rest in blocks of 16 and 8 in one more item. The columns past
// the last block of 8 are done by one more block of 8 that ends at the
// plane's edge, in the same item as the block it overlaps.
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

namespace {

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

}  // namespace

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

}  // namespace host
}  // namespace lumora
