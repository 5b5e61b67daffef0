// What the two phases of the CPU SGA forward share: where up beat down
// (from the column phase to the row phase), how a pixel of a block of scan
// lines reads and writes, the column phase's work items and progress
// counters, and the phases' entry points. Included by the cpu_forward files only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/dims.h"
#include "common/host_simd.h"
#include "common/lumora_hd.h"
#include "common/sga_recurrence.h"
#include "cpu_forward/sga_forward.h"

namespace lumora {
namespace host {

using namespace simd;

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
            const IntLanes win = uv > t;
            store(o, win ? uv : t);
            r.wins[d * r.wins_step + v] = uint8_t(lane_bits(win));
        } else if (kFold == kFoldUp) {
            // The same maximum, with up's value the new one.
            const Vec dv = load(r.down + d * r.down_step + v * kVec);
            const IntLanes win = t > dv;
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

// Work items of a plane in the column phase: blocks of `cols` columns (32 or
// 16), then the rest in blocks of 16 and 8 in one more item (see
// sga_columns.cpp).
constexpr int kColumnBlock = 4 * kVec;
int column_items(const SgaDims& s, int cols);
// The width of the column phase's work items: 32 columns, or 16 where a plane
// is narrower than 32 or where there would be fewer than two items a thread.
int column_item_cols(const SgaDims& s);

// How many rows of a column work item are final, from the top (from the
// bottom when the column phase is segmented): both directions are folded
// into them. One cache line each, as neighbouring items run on different
// threads.
struct alignas(64) RowsDone {
    std::atomic<int> rows;
};

// Up then down (and the fold of down into output) over the work items
// [item0, item1) of a plane as one run; `done`, when not null, is told each
// row that has become final (sga_columns.cpp).
void column_run(const SgaDims& s, int cols, int plane, int item0, int item1, const float* input,
                const float* const* guidance, float* output, float* mask, float* temp,
                const UpWins& wins, RowsDone* done, bool segmented);

// Left then right over `rows` (at most 8) rows of a plane from row0, folded
// into output and mask, left's values kept in temp as `keep` says
// (sga_rows.cpp).
void row_block(const SgaDims& s, int plane, int row0, int rows, const float* input,
               const float* g_right, const float* g_left, float* output, float* mask,
               float* temp, const UpWins& wins, SgaKeep keep);

}  // namespace host
}  // namespace lumora
