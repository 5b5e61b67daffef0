// The schedule of the CPU SGA forward: the column phase's work items and the
// row phase's blocks of rows handed out to the threads, a block of rows
// starting as soon as its rows are final in the column phase.
//
// Work items are independent and every one is computed in the same order
// whatever thread runs it, so results do not depend on the number of threads.
#include "cpu_forward/sga_forward.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "common/host_parallel.h"
#include "cpu_forward/sga_phases.h"

namespace lumora {
namespace host {
namespace {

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

}  // namespace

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

}  // namespace host
}  // namespace lumora
