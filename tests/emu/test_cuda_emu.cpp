// Tests of the CUDA host emulation: launch geometry and acceptance, barriers,
// per-block shared memory, warp shuffles, error reports, determinism and the
// lane orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <stdexcept>
#include <vector>

#include "common/cuda_platform.h"

namespace {

// Numbers blocks and threads with x running fastest, then y, then z. In a (3, 2, 2) grid of (4, 2,
// 3) blocks, block (2, 1, 0) is 5 and thread (1, 1, 2) is 21, so slot 5 * 24 + 21 receives 50021.
__global__ void record_geometry(int* out) {
    const int block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    const int thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    const int per_block = blockDim.x * blockDim.y * blockDim.z;
    out[block * per_block + thread] = block * 10000 + thread;
}

// Every thread writes its slot, waits, then reads its neighbour's slot; a
// second round checks that the barrier can be passed repeatedly.
__global__ void neighbour_exchange(int* out, int rounds) {
    // 1024 slots cover the largest block the tests launch; a bigger block would index past the
    // end.
    __shared__ int slots[1024];
    const int t = threadIdx.x, n = blockDim.x;
    int value = int(blockIdx.x) * 100000 + t;
    for (int r = 0; r < rounds; ++r) {
        slots[t] = value;
        __syncthreads();
        value = slots[(t + 1) % n];
        // Keeps a lane from storing its next value into slots[t] before the neighbour has read the
        // current one.
        __syncthreads();
    }
    // Each round moves values one lane down, so lane t ends with the start value of lane (t +
    // rounds) % n of its own block.
    out[blockIdx.x * n + t] = value;
}

template <class T>
__global__ void shuffle_all_masks(T* out, int width) {
    const int t = threadIdx.x;
    for (int m = 1; m < 32; ++m) {
        // The quarter steps put the mask into the value, so a result mixed up between two masks
        // shows. Lane 5 under mask 3 offers 5.75, which float holds exactly.
        const T mine = T(t) + T(0.25) * T(m);
        // The index leaves out blockIdx: all blocks of a launch write the same values to the same
        // slots.
        out[(m - 1) * blockDim.x + t] = __shfl_xor_sync(0xffffffffu, mine, m, width);
    }
}

// The butterfly sum of a warp: every lane ends with the same bits.
__global__ void warp_butterfly(const float* in, float* out) {
    float v = in[threadIdx.x];
    // In each step two partners add the same two numbers in swapped order, and float addition is
    // commutative, so both get the same bits. Lanes 0 and 1 first hold in[0] + in[1], then lanes 0
    // to 3 share a sum, and after offset 16 all 32 do.
    for (int offset = 1; offset < 32; offset *= 2) v += __shfl_xor_sync(0xffffffffu, v, offset);
    out[threadIdx.x] = v;
}

__global__ void set_flag(int* flag) { *flag = 1; }

// The chosen lane leaves early, so the others wait at a barrier that it never reaches.
__global__ void lane_returns_before_barrier(int lane, int* out) {
    if (int(threadIdx.x) == lane) return;
    __syncthreads();
    out[threadIdx.x] = 1;
}

// Both halves call __syncthreads(), but at two different places in the source, which the emulation
// must report instead of pairing them up.
__global__ void two_barriers(int* out) {
    if (threadIdx.x < 16) {
        __syncthreads();
    } else {
        __syncthreads();
    }
    out[threadIdx.x] = 1;
}

__global__ void lane_skips_shuffle(float* out) {
    float v = float(threadIdx.x);
    // Mask 1 pairs lanes 2 and 3, so lane 2 waits for a partner that never shuffles.
    if (threadIdx.x != 3) v = __shfl_xor_sync(0xffffffffu, v, 1);
    out[threadIdx.x] = v;
}

// Each lane notes when it ran, before and after a barrier (without the
// barrier: before only).
__global__ void arrival_order(int* counter, int* before, int* after, int with_barrier) {
    const int t = threadIdx.x;
    // The counter is a plain int, so the positions are distinct only because lanes do not run at
    // the same time.
    before[t] = (*counter)++;
    if (!with_barrier) return;
    __syncthreads();
    after[t] = (*counter)++;
}

// Sets LUMORA_EMU_LANE_ORDER for one scope.
struct ScopedLaneOrder {
    explicit ScopedLaneOrder(const char* order) {
        // The old value is copied into a string before setenv, which may invalidate the pointer
        // that getenv returned.
        if (const char* old = std::getenv("LUMORA_EMU_LANE_ORDER")) saved = old, had = true;
        setenv("LUMORA_EMU_LANE_ORDER", order, 1);
    }
    ~ScopedLaneOrder() {
        if (had) setenv("LUMORA_EMU_LANE_ORDER", saved.c_str(), 1);
        else unsetenv("LUMORA_EMU_LANE_ORDER");
    }
    std::string saved;
    // Separates a variable that was unset, which the destructor removes again, from one that was
    // set to an empty string.
    bool had = false;
};

// Arrival positions of the lanes, per barrier interval (offset by the interval's start).
std::vector<std::vector<int>> arrivals(const char* order, int threads, bool with_barrier) {
    ScopedLaneOrder scoped(order);
    int counter = 0;
    std::vector<int> before(threads, -1), after(threads, -1);
    LUMORA_LAUNCH(arrival_order, dim3(1), dim3(threads), 0, nullptr, &counter, before.data(),
                  after.data(), int(with_barrier));
    // The counter runs on through the second interval: with 70 lanes it hands out 70 to 139 there,
    // which become 0 to 69. Without a barrier the array is not returned.
    for (int& a : after) a -= threads;
    return with_barrier ? std::vector<std::vector<int>>{before, after}
                        : std::vector<std::vector<int>>{before};
}

TEST(LaneOrder, ForwardReversedAndSeededRandomBetweenBarriers) {
    for (const bool barrier : {false, true}) {
        const int n = 70;  // three warps, the last one partial
        std::vector<int> forward(n), reversed(n);
        // Entry t is the position at which lane t ran, so in reversed order lane 0 holds 69 and
        // lane 69 holds 0.
        for (int t = 0; t < n; ++t) forward[t] = t, reversed[t] = n - 1 - t;
        for (const auto& interval : arrivals("forward", n, barrier)) EXPECT_EQ(interval, forward);
        for (const auto& interval : arrivals("reversed", n, barrier))
            EXPECT_EQ(interval, reversed);
        const auto a = arrivals("random:5", n, barrier), b = arrivals("random:5", n, barrier);
        const auto c = arrivals("random:6", n, barrier);
        EXPECT_EQ(a, b) << "one seed, one order";
        EXPECT_NE(a, c) << "another seed, another order";
        for (const auto& interval : a) {
            EXPECT_NE(interval, forward);
            std::vector<int> sorted = interval;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted, forward) << "every lane runs once per interval";
        }
        if (barrier) EXPECT_NE(a[0], a[1]) << "each interval has its own order";
    }
    // A plain "random" means seed 1.
    EXPECT_EQ(arrivals("random", 40, false), arrivals("random:1", 40, false));
}

TEST(LaneOrder, BadValuesAreRefusedByName) {
    // An unknown word, an empty seed, a seed that is not a number, and a missing colon.
    for (const char* bad : {"backwards", "random:", "random:x1", "random7"}) {
        ScopedLaneOrder scoped(bad);
        int counter = 0;
        std::vector<int> slots(4);
        try {
            // One array can serve as both before and after because the kernel returns ahead of the
            // second write when with_barrier is 0.
            LUMORA_LAUNCH(arrival_order, dim3(1), dim3(4), 0, nullptr, &counter, slots.data(),
                          slots.data(), 0);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("LUMORA_EMU_LANE_ORDER"), std::string::npos);
        }
        EXPECT_EQ(counter, 0);
    }
}

// The order shows a kernel that reads shared memory another lane writes in the
// same barrier interval: the first reader sees the old or the new value.
__global__ void unsynchronised_neighbour(int* out) {
    __shared__ int slots[64];
    const int t = threadIdx.x;
    // Together with the barrier this gives every slot a known old value, so a read that comes too
    // early yields -1 and not leftover memory.
    slots[t] = -1;
    __syncthreads();
    slots[t] = t;
    out[t] = slots[(t + 1) % blockDim.x];
}

TEST(LaneOrder, AnOrderDependentKernelGivesDifferentResults) {
    std::vector<int> forward(64), reversed(64);
    {
        ScopedLaneOrder scoped("forward");
        LUMORA_LAUNCH(unsynchronised_neighbour, dim3(1), dim3(64), 0, nullptr, forward.data());
    }
    {
        ScopedLaneOrder scoped("reversed");
        LUMORA_LAUNCH(unsynchronised_neighbour, dim3(1), dim3(64), 0, nullptr, reversed.data());
    }
    EXPECT_EQ(forward[0], -1);  // lane 1 had not run yet
    EXPECT_EQ(reversed[0], 1);
    EXPECT_NE(forward, reversed);
}

TEST(Launch, CoversEveryBlockAndThreadOnce) {
    // The extents differ within each shape, so swapped axes would change the numbering. There are
    // 3 * 2 * 2 = 12 blocks of 4 * 2 * 3 = 24 threads.
    const dim3 grid(3, 2, 2), block(4, 2, 3);
    std::vector<int> out(12 * 24, -1);
    LUMORA_LAUNCH(record_geometry, grid, block, 0, nullptr, out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (int b = 0; b < 12; ++b)
        for (int t = 0; t < 24; ++t) EXPECT_EQ(out[b * 24 + t], b * 10000 + t);
}

struct Refused {
    dim3 grid, block;
    size_t shared;
    cudaError_t error;
};

TEST(Launch, RefusedConfigurationsRunNothingAndSetTheErrorState) {
    // Besides zero extents, the cases step over one limit each: 1024 threads per block (1025, and
    // 32 * 32 * 2 = 2048), 64 threads in z, 65535 blocks in y. Too much dynamic shared memory
    // gives a different error code.
    const Refused cases[] = {
        {dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
        {dim3(1, 0), dim3(32), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(32, 32, 2), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
        {dim3(1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(32), 1 << 20, cudaErrorInvalidValue},
    };
    for (const Refused& c : cases) {
        int flag = 0;
        LUMORA_LAUNCH(set_flag, c.grid, c.block, c.shared, nullptr, &flag);
        EXPECT_EQ(flag, 0);
        // The peek has to come first, since it leaves the error in place for the next call.
        EXPECT_EQ(cudaPeekAtLastError(), c.error);
        EXPECT_EQ(cudaGetLastError(), c.error);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // reading clears it
    }
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidConfiguration),
                 "invalid configuration argument");
    int flag = 0;
    // 1024 threads is the largest block allowed, and this launch also shows that earlier refusals
    // leave nothing behind.
    LUMORA_LAUNCH(set_flag, dim3(1), dim3(1024), 0, nullptr, &flag);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(Barrier, AllThreadsOfABlockArriveBeforeAnyLeaves) {
    // One thread is its own neighbour, 33 leave a single lane in the second warp, and 1024 is the
    // largest block.
    for (int threads : {1, 33, 256, 1024}) {
        const int blocks = 3, rounds = 3;
        std::vector<int> out(blocks * threads);
        LUMORA_LAUNCH(neighbour_exchange, dim3(blocks), dim3(threads), 0, nullptr, out.data(),
                      rounds);
        for (int b = 0; b < blocks; ++b)
            for (int t = 0; t < threads; ++t)
                ASSERT_EQ(out[b * threads + t], b * 100000 + (t + rounds) % threads)
                    << "threads " << threads << " block " << b << " thread " << t;
    }
}

// Recomputes in plain arithmetic what each lane should receive and compares it with the kernel's
// output for masks 1 to 31.
template <class T>
void check_shuffles(int threads, int width) {
    std::vector<T> out(31 * threads);
    LUMORA_LAUNCH(shuffle_all_masks<T>, dim3(2), dim3(threads), 0, nullptr, out.data(), width);
    for (int m = 1; m < 32; ++m)
        for (int t = 0; t < threads; ++t) {
            const int warp_first = t - t % 32, lanes = std::min(32, threads - warp_first);
            const int lane = t % 32, src = lane ^ m;
            // A lane keeps its own value if its partner lies in another segment or beyond the end
            // of a partial warp. With width 8, lane 5 under mask 9 points to lane 12, in the next
            // segment. With 48 threads, thread 40 under mask 16 points to lane 24 of a warp that
            // has 16 lanes.
            const bool valid = src / width == lane / width && src < lanes;
            const T want = T(valid ? warp_first + src : t) + T(0.25) * T(m);
            ASSERT_EQ(out[(m - 1) * threads + t], want) << "mask " << m << " thread " << t;
        }
}

TEST(Shuffle, XorExchangesFloatsAndDoublesForEveryLaneMask) {
    check_shuffles<float>(64, 32);
    check_shuffles<double>(64, 32);
    check_shuffles<float>(48, 32);   // a partial last warp keeps its own value
    check_shuffles<double>(64, 8);   // segments of 8 lanes
}

TEST(Shuffle, ButterflyGivesEveryLaneTheSameBitsOnEveryRun) {
    std::vector<float> in(32), out1(32), out2(32);
    // Mixes small fractions with values near 1e7 and 2e7, where floats are 1 or 2 apart, so that
    // the sum depends on the order of the additions.
    for (int i = 0; i < 32; ++i) in[i] = 1.0f / float(i + 3) + 1e7f * float(i % 3);
    LUMORA_LAUNCH(warp_butterfly, dim3(1), dim3(32), 0, nullptr, in.data(), out1.data());
    LUMORA_LAUNCH(warp_butterfly, dim3(1), dim3(32), 0, nullptr, in.data(), out2.data());
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(std::memcmp(&out1[i], &out1[0], sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(&out1[i], &out2[i], sizeof(float)), 0);
    }
}

// Takes a plain function pointer, so the lambdas passed in cannot capture; this is why the buffers
// in the test below are static.
void expect_launch_error(void (*launch)(), const char* text) {
    try {
        launch();
        ADD_FAILURE() << "no error for: " << text;
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
}

TEST(Errors, BarriersAndShufflesThatNotEveryLaneReachesAreReported) {
    static std::vector<int> out(64);
    static std::vector<float> fout(64);
    expect_launch_error([] {
        LUMORA_LAUNCH(lane_returns_before_barrier, dim3(1), dim3(64), 0, nullptr, 0, out.data());
    }, "lane 1 reached __syncthreads() at");
    expect_launch_error([] {
        LUMORA_LAUNCH(lane_returns_before_barrier, dim3(1), dim3(64), 0, nullptr, 5, out.data());
    }, "lanes 5 returned; lanes 0-4, 6-63 wait at __syncthreads()");
    expect_launch_error([] {
        LUMORA_LAUNCH(two_barriers, dim3(1), dim3(32), 0, nullptr, out.data());
    }, "lanes wait at different barriers");
    expect_launch_error([] {
        LUMORA_LAUNCH(lane_skips_shuffle, dim3(1), dim3(32), 0, nullptr, fout.data());
    }, "lanes 3 returned; lanes 0-2, 4-31 wait at a warp shuffle");
    expect_launch_error([] {
        LUMORA_LAUNCH(lane_returns_before_barrier, dim3(1), dim3(64), 0, nullptr, 5, out.data());
    }, "kernel lane_returns_before_barrier, block (0, 0, 0)");
    // The emulation stays usable after a failed launch.
    std::vector<int> ok(64);
    // Lane 0 reads lane 1's start value in the single round, hence 1.
    LUMORA_LAUNCH(neighbour_exchange, dim3(1), dim3(64), 0, nullptr, ok.data(), 1);
    EXPECT_EQ(ok[0], 1);
}

TEST(Memory, CopiesAndFills) {
    std::vector<float> a = {1, 2, 3, 4}, b(4, 9.0f);
    EXPECT_EQ(cudaMemcpy(b.data(), a.data(), 4 * sizeof(float), cudaMemcpyDeviceToDevice),
              cudaSuccess);
    EXPECT_EQ(b, a);
    // The size is in bytes, so only the first two floats are cleared and 3 and 4 stay.
    EXPECT_EQ(cudaMemsetAsync(b.data(), 0, 2 * sizeof(float), nullptr), cudaSuccess);
    EXPECT_EQ(b, (std::vector<float>{0, 0, 3, 4}));
}

TEST(Arithmetic, FusedMultiplyAddRoundsOnce) {
    // a * a is exactly 1 + 2^-11 + 2^-24. The last term is half a float step at 1, and the tie
    // rounds to even and drops it, so adding c leaves 0; a fused operation keeps 2^-24. Volatile
    // stops the compiler from folding the constants.
    volatile float a = 1.0f + 0x1p-12f, c = -1.0f - 0x1p-11f;
    EXPECT_EQ(fmaf(a, a, c), 0x1p-24f);        // exact product kept
    // Holds only if the compiler does not contract the expression into a fused multiply-add.
    EXPECT_EQ(a * a + c, 0.0f);                // product rounded first
    EXPECT_EQ(__fmaf_rn(a, a, c), 0x1p-24f);
    // The same in double: the square ends in 2^-60, far below the step of 2^-52 at 1, so only a
    // fused operation keeps it.
    volatile double x = 1.0 + 0x1p-30, z = -1.0 - 0x1p-29;
    EXPECT_EQ(fma(x, x, z), 0x1p-60);
}

}  // namespace
