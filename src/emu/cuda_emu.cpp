// Runtime of the CUDA host emulation: launch acceptance, the error state,
// memory copies and fills, and the block scheduler with its barriers and warp
// shuffles, and the lane order. Fibers come from Boost.Context; their switches
// are announced to AddressSanitizer so that it follows the stacks.
#include "emu/cuda_emu.h"

#include <sys/mman.h>

#include <boost/context/detail/fcontext.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/gpu_model.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

// Runs each launch to completion on the calling thread. run_grid checks the configuration and
// passes the blocks one by one to run_block, which tries a single lane first and then chooses
// between plain calls and fibers for the others. Scheduler and lanes share one BlockRun through
// g_run, which is set only while the grid is being walked. A waiting lane records its state and
// jumps back to the scheduler; it runs again once a barrier release or a completed shuffle puts it
// in the ready set. Failures inside a fiber travel as text in the block's error field and are
// thrown on the scheduler's stack, while a refused configuration sets g_last_error and makes
// run_grid return false.
uint3 threadIdx = {0, 0, 0};
uint3 blockIdx = {0, 0, 0};
dim3 blockDim;
dim3 gridDim;

namespace {

namespace bctx = boost::context::detail;

constexpr int kMaxThreads = 1024;
constexpr int kWarpSize = 32;
// Upper bound on the shared_bytes of a launch: 49152 bytes pass, and one more is refused with
// cudaErrorInvalidValue.
constexpr size_t kMaxDynamicShared = 48 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackSize = 512 * 1024;
#else
constexpr size_t kStackSize = 128 * 1024;
#endif

// Sticky: a successful launch or copy does not clear it, only cudaGetLastError does.
cudaError_t g_last_error = cudaSuccess;

// Ready means queued in the ready bitset, whether or not the lane's fiber exists yet. Barrier and
// Shuffle lanes are in no queue, so something else must call set_ready before they run again.
enum class LaneState : uint8_t { NotStarted, Running, Ready, Barrier, Shuffle, Done };

struct Lane {
    bctx::fcontext_t context;
    LaneState state;
    // Separate from the state because a lane can be Ready before its first run; resume uses it to
    // create the context just once per block.
    bool started;
    // Site of the barrier or shuffle where the lane last waited, kept for matching barriers and
    // for error messages.
    const char* file;
    int line;
    uint3 tid;
    // The two stay separate because shuffle partners read each other's value; writing results over
    // the inputs would hand later lanes already exchanged data.
    uint64_t value, result;
    void* fake_stack;
};

// The shuffle now gathering in one warp. The first lane to arrive fills in the call's parameters,
// and later lanes must match them. With arrived at 0 the other fields are stale and are not read.
struct Warp {
    int arrived;
    const char* file;
    int line;
    int lane_mask;
    int width;
    unsigned mask;
};

// Probe is the first lane's trial run on a fiber. Direct runs the remaining lanes on the
// scheduler's own stack, where nothing can be suspended. Fibers lets each lane wait and resume.
enum class Mode { Probe, Direct, Fibers };

// The order in which the scheduler picks lanes (LUMORA_EMU_LANE_ORDER).
struct LaneOrder {
    enum Kind { Forward, Reversed, Random } kind = Forward;
    uint64_t seed = 1;
};

// The block being run. Launches are serialised, so one is enough.
struct BlockRun {
    const char* kernel;
    lumora_emu::LaneBody body;
    int threads;
    Mode mode;
    LaneOrder order;
    // Generator state for the random order, reseeded at the start of each block.
    uint64_t rng;
    int first;  // the lane that ran first (the probe)
    int current;
    bctx::fcontext_t scheduler;
    void* scheduler_fake_stack;
    // Bounds of the scheduler's stack as reported by AddressSanitizer when a fiber is entered,
    // needed to announce the switch back. Other builds never set or need them.
    const void* main_bottom;
    size_t main_size;
    // Empty means no failure. The scheduler checks it after a lane hands back control and throws
    // its text.
    std::string error;
    // One bit per lane: lane 70 is bit 6 of word 1.
    uint64_t ready[kMaxThreads / 64];
    Lane lanes[kMaxThreads];
    Warp warps[kMaxThreads / kWarpSize];
};

BlockRun g_run_storage;
// Null outside a launch, which is how running_block detects a barrier or shuffle called from
// ordinary host code.
BlockRun* g_run = nullptr;
// One reservation for every lane's stack; pages are committed when touched.
char* g_stacks = nullptr;
std::mutex g_launch_mutex;

// --- fiber switches, announced to AddressSanitizer --------------------------

void start_switch(void** fake_stack_save, const void* bottom, size_t size) {
#if defined(__SANITIZE_ADDRESS__)
    // Must come directly before the jump, with finish_switch as the first step on the other side.
    // A null save slot tells AddressSanitizer that the fiber being left is finished, so its fake
    // stack can be freed.
    __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
#else
    (void)fake_stack_save, (void)bottom, (void)size;
#endif
}

void finish_switch(void* fake_stack, const void** bottom_old, size_t* size_old) {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(fake_stack, bottom_old, size_old);
#else
    (void)fake_stack, (void)bottom_old, (void)size_old;
#endif
}

// Lowest address of the lane's slice; the stack grows down towards it from stack_base(lane) +
// kStackSize.
char* stack_base(int lane) { return g_stacks + size_t(lane) * kStackSize; }

// Called with the launch mutex held, so the mapping is made once and then reused by later
// launches.
void ensure_stacks() {
    if (g_stacks) return;
    // 1024 stacks of 128 KiB reserve 128 MiB of address space, or 512 MiB with AddressSanitizer's
    // larger stacks.
    void* p = mmap(nullptr, kMaxThreads * kStackSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("CUDA emulation: out of memory for stacks");
    g_stacks = static_cast<char*>(p);
}

LaneOrder lane_order_from_env() {
    LaneOrder order;
    const char* v = std::getenv("LUMORA_EMU_LANE_ORDER");
    if (!v || !*v || !std::strcmp(v, "forward")) return order;
    if (!std::strcmp(v, "reversed")) {
        order.kind = LaneOrder::Reversed;
        return order;
    }
    // Checking the seventh character makes a word such as "randomly" fall through to the error
    // below instead of passing as random.
    if (!std::strncmp(v, "random", 6) && (v[6] == 0 || v[6] == ':')) {
        order.kind = LaneOrder::Random;
        if (v[6] == ':') {
            char* end = nullptr;
            order.seed = std::strtoull(v + 7, &end, 10);
            // The first test catches "random:" with no digits, the second trailing text as in
            // "random:12x".
            if (end == v + 7 || *end)
                throw std::runtime_error(std::string("LUMORA_EMU_LANE_ORDER: bad seed in '") + v +
                                         "' (expected random:N with a decimal N)");
        }
        return order;
    }
    throw std::runtime_error(std::string("LUMORA_EMU_LANE_ORDER must be forward, reversed, "
                                         "random or random:SEED, got '") + v + "'");
}

uint64_t next_random(uint64_t& state) {  // splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Joins runs of consecutive lanes, so {1, 2, 3, 7} becomes "1-3, 7". The input must be in
// ascending order.
std::string lane_list(const std::vector<int>& lanes) {
    std::ostringstream s;
    for (size_t i = 0; i < lanes.size();) {
        size_t j = i;
        while (j + 1 < lanes.size() && lanes[j + 1] == lanes[j] + 1) ++j;
        if (i) s << ", ";
        s << lanes[i];
        if (j > i) s << "-" << lanes[j];
        i = j + 1;
    }
    return s.str();
}

std::string where(const char* file, int line) {
    std::ostringstream s;
    s << (file ? file : "?") << ":" << line;
    return s.str();
}

std::string block_name(const BlockRun& run) {
    std::ostringstream s;
    s << "kernel " << run.kernel << ", block (" << blockIdx.x << ", " << blockIdx.y << ", "
      << blockIdx.z << ")";
    return s.str();
}

// State and bit change together: the bit gets the lane picked, and the new state stops it from
// counting as waiting when the scheduler next looks for a barrier to release.
void set_ready(BlockRun& run, int lane) {
    run.lanes[lane].state = LaneState::Ready;
    run.ready[lane / 64] |= uint64_t(1) << (lane % 64);
}

// The next ready lane in the run's lane order, taken out of the ready set.
int take_next_ready(BlockRun& run) {
    constexpr int kWords = kMaxThreads / 64;
    switch (run.order.kind) {
        case LaneOrder::Forward:
            for (int w = 0; w < kWords; ++w) {
                if (run.ready[w]) {
                    const int bit = __builtin_ctzll(run.ready[w]);
                    // Clears the lowest set bit, the one just found: 0b1100 yields bit 2 and
                    // leaves 0b1000.
                    run.ready[w] &= run.ready[w] - 1;
                    return w * 64 + bit;
                }
            }
            return -1;
        case LaneOrder::Reversed:
            for (int w = kWords - 1; w >= 0; --w) {
                if (run.ready[w]) {
                    const int bit = 63 - __builtin_clzll(run.ready[w]);
                    run.ready[w] &= ~(uint64_t(1) << bit);
                    return w * 64 + bit;
                }
            }
            return -1;
        case LaneOrder::Random: {
            int count = 0;
            for (int w = 0; w < kWords; ++w) count += __builtin_popcountll(run.ready[w]);
            if (count == 0) return -1;
            // An index among the ready lanes, not a lane number. With 3 ready lanes in word 0 and
            // 5 in word 1, a pick of 4 skips word 0, becomes 1, and selects the second lowest set
            // bit of word 1.
            int pick = int(next_random(run.rng) % uint64_t(count));
            for (int w = 0; w < kWords; ++w) {
                const int here = __builtin_popcountll(run.ready[w]);
                if (pick >= here) {
                    pick -= here;
                    continue;
                }
                uint64_t bits = run.ready[w];
                for (int i = 0; i < pick; ++i) bits &= bits - 1;
                const int bit = __builtin_ctzll(bits);
                run.ready[w] &= ~(uint64_t(1) << bit);
                return w * 64 + bit;
            }
            return -1;
        }
    }
    return -1;
}

// The lanes in the order they run when none synchronises: the probe first.
std::vector<int> start_order(BlockRun& run) {
    // In fiber mode only the first element matters, since the ready set decides what follows;
    // direct mode walks the whole list.
    std::vector<int> order(run.threads);
    for (int i = 0; i < run.threads; ++i) order[i] = i;
    if (run.order.kind == LaneOrder::Reversed) std::reverse(order.begin(), order.end());
    if (run.order.kind == LaneOrder::Random)
        for (int i = run.threads - 1; i > 0; --i)
            std::swap(order[i], order[next_random(run.rng) % uint64_t(i + 1)]);
    return order;
}

void lane_entry(bctx::transfer_t t) {
    BlockRun* run = g_run;
    // First code on a new fiber. It has no fake stack to restore yet, hence the null, and it
    // learns the scheduler's stack bounds here.
    finish_switch(nullptr, &run->main_bottom, &run->main_size);
    // The scheduler's context is only valid for one jump, so the fresh one must be stored each
    // time a fiber gains control.
    run->scheduler = t.fctx;
    // Nothing may unwind past this frame: failures are handed to the scheduler.
    try {
        run->body.invoke(run->body.context);
    } catch (const std::exception& e) {
        // Only the message survives; run_block throws it again as a std::runtime_error whatever
        // the original type was.
        if (run->error.empty()) run->error = e.what();
    } catch (...) {
        if (run->error.empty()) run->error = "unknown exception in a lane";
    }
    // current still names this lane, because resume sets it before each switch.
    run->lanes[run->current].state = LaneState::Done;
    start_switch(nullptr, run->main_bottom, run->main_size);
    // A context entry function has no caller to return to, so it must leave by a jump. A Done lane
    // is not put back in the ready set, so control does not come back here.
    bctx::jump_fcontext(run->scheduler, nullptr);
    __builtin_unreachable();
}

void resume(BlockRun& run, int lane) {
    Lane& l = run.lanes[lane];
    run.current = lane;
    lumora_emu::model::g_lane = lane;
    // All lanes share this global, so it has to be restored on each resume; otherwise a woken lane
    // would see the index of whichever lane ran before it.
    threadIdx = l.tid;
    if (!l.started) {
        // make_fcontext takes the top of the stack, whereas start_switch below takes the bottom.
        l.context = bctx::make_fcontext(stack_base(lane) + kStackSize, kStackSize, lane_entry);
        l.started = true;
    }
    l.state = LaneState::Running;
    start_switch(&run.scheduler_fake_stack, stack_base(lane), kStackSize);
    bctx::transfer_t t = bctx::jump_fcontext(l.context, nullptr);
    finish_switch(run.scheduler_fake_stack, nullptr, nullptr);
    // Where the lane stopped this time; the context jumped to above is used up.
    l.context = t.fctx;
    lumora_emu::model::g_lane = -1;  // the scheduler's own accesses are no lane's
}

// The emulation's code that a lane calls (barriers, shuffles) is no part of the
// kernel either: the GPU model ignores its accesses until it returns.
struct RuntimeScope {
    explicit RuntimeScope(int lane) : lane(lane) { lumora_emu::model::g_lane = -1; }
    ~RuntimeScope() { lumora_emu::model::g_lane = lane; }
    // Needed after a suspension, because resume has set g_lane to the lane again while the
    // runtime's code is still running. The destructor then gives the lane back to the kernel.
    void resumed() const { lumora_emu::model::g_lane = -1; }
    int lane;
};

// Called on a lane's fiber: hands control back to the scheduler until released.
void suspend_current(BlockRun& run) {
    Lane& l = run.lanes[run.current];
    start_switch(&l.fake_stack, run.main_bottom, run.main_size);
    // The caller must set the lane's state first: a lane parked as Running is neither ready nor
    // counted as waiting. Control returns here only when resume picks this lane again.
    bctx::transfer_t t = bctx::jump_fcontext(run.scheduler, nullptr);
    finish_switch(l.fake_stack, &run.main_bottom, &run.main_size);
    run.scheduler = t.fctx;
}

// With no lane ready: release a barrier that every lane has reached, or
// describe why the block cannot go on.
bool release_barrier_or_explain(BlockRun& run, std::string* why) {
    std::vector<int> done, at_barrier, at_shuffle;
    for (int i = 0; i < run.threads; ++i) {
        switch (run.lanes[i].state) {
            case LaneState::Done: done.push_back(i); break;
            case LaneState::Barrier: at_barrier.push_back(i); break;
            case LaneState::Shuffle: at_shuffle.push_back(i); break;
            default: break;
        }
    }
    // False with an empty why means the block is finished; false with text means it is stuck.
    if (int(done.size()) == run.threads) return false;
    std::ostringstream s;
    s << block_name(run) << ": ";
    // The barrier needs every lane of the block, so one that has returned or sits in a shuffle
    // keeps it closed.
    if (int(at_barrier.size()) == run.threads) {
        const Lane& first = run.lanes[0];
        std::vector<int> other;
        for (int i : at_barrier)
            if (run.lanes[i].file != first.file || run.lanes[i].line != first.line)
                other.push_back(i);
        // Being at a barrier is not enough: all lanes must wait at the same file and line as lane
        // 0.
        if (other.empty()) {
            for (int i = 0; i < run.threads; ++i) set_ready(run, i);
            lumora_emu::model::barrier_released();
            return true;
        }
        const Lane& o = run.lanes[other[0]];
        s << "lanes wait at different barriers: lane 0 at __syncthreads() "
          << where(first.file, first.line) << ", lanes " << lane_list(other)
          << " elsewhere (first: " << where(o.file, o.line) << ")";
    } else {
        s << "the block cannot progress:";
        if (!done.empty()) s << " lanes " << lane_list(done) << " returned;";
        if (!at_barrier.empty()) {
            const Lane& b = run.lanes[at_barrier[0]];
            s << " lanes " << lane_list(at_barrier) << " wait at __syncthreads() "
              << where(b.file, b.line) << ";";
        }
        if (!at_shuffle.empty()) {
            const Lane& h = run.lanes[at_shuffle[0]];
            s << " lanes " << lane_list(at_shuffle) << " wait at a warp shuffle "
              << where(h.file, h.line) << ";";
        }
    }
    *why = s.str();
    return false;
}

void run_block(BlockRun& run) {
    const int threads = run.threads;
    for (int i = 0; i < threads; ++i) {
        Lane& l = run.lanes[i];
        l.state = LaneState::NotStarted;
        // Forces a new context on the same stack, so nothing carries over from a lane that an
        // earlier failed launch left suspended.
        l.started = false;
        l.file = nullptr;
        l.line = 0;
        l.fake_stack = nullptr;
        // x varies fastest: in a 4 x 2 x 2 block, lane 13 gets (1, 1, 1).
        l.tid = {unsigned(i) % blockDim.x, (unsigned(i) / blockDim.x) % blockDim.y,
                 unsigned(i) / (blockDim.x * blockDim.y)};
    }
    // A launch that failed in the middle of a shuffle leaves arrivals behind, which would corrupt
    // the count of the next one.
    for (auto& w : run.warps) w = Warp{};
    for (auto& r : run.ready) r = 0;
    run.error.clear();
    const uint64_t block_number =
        blockIdx.x + uint64_t(gridDim.x) * (blockIdx.y + uint64_t(gridDim.y) * blockIdx.z);
    // Depends only on the seed and the block's position, so a block draws the same sequence in
    // each launch with the same seed and grid. Block 0 uses the seed unchanged.
    run.rng = run.order.seed ^ (block_number * 0xd1b54a32d192ed03ull);
    lumora_emu::model::block_begin();

    const std::vector<int> order = start_order(run);
    run.first = order[0];
    run.mode = Mode::Probe;
    resume(run, run.first);
    if (!run.error.empty()) throw std::runtime_error(run.error);
    if (run.lanes[run.first].state == LaneState::Done) {
        // The first lane never synchronised: the rest run as plain calls.
        run.mode = Mode::Direct;
        for (int k = 1; k < threads; ++k) {
            const int i = order[k];
            run.current = i;
            lumora_emu::model::g_lane = i;
            threadIdx = run.lanes[i].tid;
            // Runs without a fiber, so an exception from the kernel passes straight through
            // run_block to the caller of run_grid.
            run.body.invoke(run.body.context);
            lumora_emu::model::g_lane = -1;
            run.lanes[i].state = LaneState::Done;
        }
    } else {
        run.mode = Mode::Fibers;
        // The probe is left out because it is already parked at its barrier or shuffle; making it
        // ready would let it pass without the others.
        for (int i = 0; i < threads; ++i)
            if (i != run.first) set_ready(run, i);
        for (;;) {
            // Checked before each pick, so no further lane runs after a failure.
            if (!run.error.empty()) throw std::runtime_error(run.error);
            const int next = take_next_ready(run);
            if (next >= 0) {
                resume(run, next);
                continue;
            }
            std::string why;
            // Reached only with the ready set empty. After a release all lanes are ready again and
            // the loop goes on.
            if (release_barrier_or_explain(run, &why)) continue;
            if (!why.empty()) throw std::runtime_error(why);
            break;  // every lane returned
        }
    }
    // Asked only once all lanes have returned; a block that fails earlier reports its own error
    // instead.
    const std::string race = lumora_emu::model::block_end();
    if (!race.empty()) throw std::runtime_error(block_name(run) + ": " + race);
}

bool accept(dim3 grid, dim3 block, size_t shared_bytes) {
    // The limits on each axis are tested as well as the product: 32 x 32 x 2 respects each axis
    // but is refused for its 2048 lanes.
    const uint64_t threads = uint64_t(block.x) * block.y * block.z;
    if (grid.x < 1 || grid.y < 1 || grid.z < 1 || grid.x > 0x7fffffffu || grid.y > 65535 ||
        grid.z > 65535 || block.x < 1 || block.y < 1 || block.z < 1 || block.x > 1024 ||
        block.y > 1024 || block.z > 64 || threads > uint64_t(kMaxThreads)) {
        g_last_error = cudaErrorInvalidConfiguration;
        return false;
    }
    if (shared_bytes > kMaxDynamicShared) {
        g_last_error = cudaErrorInvalidValue;
        return false;
    }
    return true;
}

BlockRun& running_block(const char* what) {
    if (!g_run) throw std::logic_error(std::string(what) + " called outside a kernel");
    return *g_run;
}

}  // namespace

cudaError_t cudaGetLastError() {
    // Reading resets the error, so a second call returns cudaSuccess unless another launch was
    // refused in between.
    const cudaError_t e = g_last_error;
    g_last_error = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError() { return g_last_error; }

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    }
    return "unrecognized error code";
}

// Device memory is host memory here; work runs in issue order, synchronously.
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind) {
    // memmove allows overlapping ranges. With a count of 0 the call is skipped, as the C library
    // does not permit null pointers even then, but the transfer is still noted.
    if (count) std::memmove(dst, src, count);
    lumora_emu::model::note_transfer("cudaMemcpy", dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t) {
    // The copy is complete on return; the stream has no effect on ordering.
    return cudaMemcpy(dst, src, count, kind);
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) {
    if (count) std::memset(ptr, value, count);
    lumora_emu::model::note_transfer("cudaMemset", ptr, nullptr, count);
    return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t) {
    return cudaMemset(ptr, value, count);
}

namespace lumora_emu {

bool run_grid(const char* kernel, const void* entry, dim3 grid, dim3 block, size_t shared_bytes,
              LaneBody body) {
    // Held for the whole launch, since the block state and the index globals exist once. A kernel
    // must therefore not start another launch.
    std::lock_guard<std::mutex> lock(g_launch_mutex);
    if (!accept(grid, block, shared_bytes)) return false;
    BlockRun& run = g_run_storage;
    // Read again for each launch, so a change takes effect at the next one; a bad value throws
    // before any lane runs.
    run.order = lane_order_from_env();
    run.kernel = kernel;
    run.body = body;
    run.threads = int(block.x * block.y * block.z);
    ensure_stacks();
    gridDim = grid;
    blockDim = block;
    // Runs on exceptions too, so a failed launch still clears g_run and ends the model's launch.
    // It is declared before launch_begin to cover a throw from there as well.
    struct Reset {
        ~Reset() {
            g_run = nullptr;
            model::launch_end();
        }
    } reset;
    model::launch_begin(kernel, entry, grid, block, g_stacks, g_stacks + kMaxThreads * kStackSize);
    g_run = &run;
    for (unsigned z = 0; z < grid.z; ++z)
        for (unsigned y = 0; y < grid.y; ++y)
            for (unsigned x = 0; x < grid.x; ++x) {
                blockIdx = {x, y, z};
                run_block(run);
            }
    return true;
}

void syncthreads(const char* file, int line) {
    BlockRun& run = running_block("__syncthreads()");
    const RuntimeScope scope(run.current);
    Lane& l = run.lanes[run.current];
    // A lane in this mode has no fiber to suspend, and the probe has already returned, so the
    // barrier could not complete; the launch stops here.
    if (run.mode == Mode::Direct) {
        std::ostringstream s;
        s << block_name(run) << ": lane " << run.current << " reached __syncthreads() at "
          << where(file, line) << ", but lane " << run.first << " returned without reaching it";
        throw std::runtime_error(s.str());
    }
    l.state = LaneState::Barrier;
    l.file = file;
    l.line = line;
    suspend_current(run);
    scope.resumed();
}

uint64_t shuffle_xor(unsigned mask, uint64_t bits, int lane_mask, int width, const char* file,
                     int line) {
    BlockRun& run = running_block("__shfl_xor_sync()");
    const int me = run.current;
    const RuntimeScope scope(me);
    const int warp = me / kWarpSize, lane = me % kWarpSize;
    const int first = warp * kWarpSize;
    // The last warp may be short: with 40 lanes, warp 1 starts at lane 32 and has 8.
    const int warp_lanes = std::min(kWarpSize, run.threads - first);
    std::ostringstream err;
    if (run.mode == Mode::Direct) {
        err << block_name(run) << ": lane " << me << " reached a warp shuffle at "
            << where(file, line) << ", but lane " << run.first
            << " returned without reaching it";
        throw std::runtime_error(err.str());
    }
    if (!(mask >> lane & 1u)) {
        err << block_name(run) << ": lane " << me << " calls a shuffle at " << where(file, line)
            << " with a member mask that leaves it out";
        // The suspension below does not return: the scheduler sees the error and throws. The same
        // holds for the mismatch further down.
        run.error = err.str();
        suspend_current(run);
    }
    Warp& w = run.warps[warp];
    if (w.arrived == 0) {
        w.file = file;
        w.line = line;
        w.lane_mask = lane_mask;
        w.width = width;
        w.mask = mask;
    } else if (w.file != file || w.line != line || w.lane_mask != lane_mask ||
               w.width != width || w.mask != mask) {
        err << block_name(run) << ": lanes of warp " << warp << " meet at different shuffles: "
            << where(w.file, w.line) << " and, for lane " << me << ", " << where(file, line);
        run.error = err.str();
        suspend_current(run);
    }
    Lane& self = run.lanes[me];
    self.value = bits;
    self.state = LaneState::Shuffle;
    self.file = file;
    self.line = line;
    int expected = 0;
    // Counts only member lanes that exist, so a full mask in a warp of 8 lanes waits for 8, not
    // 32.
    for (int i = 0; i < warp_lanes; ++i) expected += (mask >> i) & 1u;
    if (++w.arrived < expected) {
        suspend_current(run);
        scope.resumed();
        // Filled in by the last lane to arrive, before it made this one ready.
        return self.result;
    }
    // Last lane to arrive: every participant's result at once.
    for (int i = 0; i < warp_lanes; ++i) {
        if (!((mask >> i) & 1u)) continue;
        const int segment = i - i % width;
        const int src = i ^ lane_mask;
        // The source must lie in the same width-sized segment, exist and be in the mask. With
        // width 8, lane 5 and lane_mask 1 read from lane 4; lane_mask 8 points to lane 13, outside
        // segment 0 to 7, so lane 5 gets its own value back.
        const bool valid = src >= segment && src < segment + width && src < warp_lanes &&
                           ((mask >> src) & 1u);
        Lane& li = run.lanes[first + i];
        li.result = valid ? run.lanes[first + src].value : li.value;
        // The last lane is still running and returns directly; queueing it too would resume it a
        // second time.
        if (first + i != me) set_ready(run, first + i);
    }
    // Reset before any released lane runs, so that the warp's next shuffle starts a new gathering
    // with its own parameters.
    w.arrived = 0;
    self.state = LaneState::Running;
    return self.result;
}

}  // namespace lumora_emu
