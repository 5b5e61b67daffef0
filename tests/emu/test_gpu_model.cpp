// Tests of the GPU model (src/emu/gpu_model.cpp), with kernels compiled under
// its access instrumentation: shared-memory race reports, and the warp-wide
// requests and 32-byte sectors of known access patterns, counted by hand, in
// every lane order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "block_total.h"
#include "common/cuda_platform.h"
#include "emu/gpu_model.h"

namespace {

namespace model = lumora_emu::model;

const char* const kOrders[] = {"forward", "reversed", "random:3", "random:11"};

struct ScopedLaneOrder {
    explicit ScopedLaneOrder(const char* order) { setenv("LUMORA_EMU_LANE_ORDER", order, 1); }
    ~ScopedLaneOrder() { unsetenv("LUMORA_EMU_LANE_ORDER"); }
};

// Global buffers on the heap, 256-byte aligned so that sector boundaries are known.
template <class T>
struct DeviceBuffer {
    explicit DeviceBuffer(size_t n) : data(static_cast<T*>(std::aligned_alloc(256, 256 + n * sizeof(T)))) {
        std::memset(static_cast<void*>(data), 0, n * sizeof(T));
    }
    ~DeviceBuffer() { std::free(data); }
    T* data;
};

// --- shared-memory races ------------------------------------------------------

__global__ void read_neighbour_without_barrier(int* out) {
    __shared__ int slots[256];
    slots[threadIdx.x] = int(threadIdx.x);
    out[threadIdx.x] = slots[(threadIdx.x + 1) % blockDim.x];
}

__global__ void read_neighbour_after_barrier(int* out) {
    __shared__ int slots[256];
    slots[threadIdx.x] = int(threadIdx.x);
    __syncthreads();
    out[threadIdx.x] = slots[(threadIdx.x + 1) % blockDim.x];
}

// Every lane reads word 0, then lane 1 overwrites it: the other readers may see either.
__global__ void overwrite_after_shared_read(int* out) {
    __shared__ int word[1];
    if (threadIdx.x == 0) word[0] = 7;
    __syncthreads();
    out[threadIdx.x] = word[0];
    if (threadIdx.x == 1) word[0] = 8;
}

__global__ void two_writers(int* out) {
    __shared__ int word[1];
    if (threadIdx.x == 3 || threadIdx.x == 9) word[0] = int(threadIdx.x);
    __syncthreads();
    out[threadIdx.x] = word[0];
}

// A lane's own word, written and read back repeatedly; blocks reuse the array.
__global__ void own_word_only(int* out) {
    __shared__ double mine[64];
    mine[threadIdx.x] = blockIdx.x;
    mine[threadIdx.x] += 1.0;
    out[blockIdx.x * blockDim.x + threadIdx.x] = int(mine[threadIdx.x]);
}

// The block reduction of the batch-norm kernels: shuffles, barriers, one writer per slot.
__global__ void block_sum(const float* in, float* out) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    out[i] = block_total(in[i]);
}

struct RaceCase {
    const char* name;
    void (*launch)(int* out);
    const char* expected;  // nullptr: race-free
};

const RaceCase kRaceCases[] = {
    {"read_neighbour_without_barrier", [](int* out) {
         LUMORA_LAUNCH(read_neighbour_without_barrier, dim3(2), dim3(64), 0, nullptr, out);
     }, "kernel read_neighbour_without_barrier, block (0, 0, 0): shared-memory race"},
    {"overwrite_after_shared_read", [](int* out) {
         LUMORA_LAUNCH(overwrite_after_shared_read, dim3(1), dim3(32), 0, nullptr, out);
     }, "read by lane"},
    {"two_writers", [](int* out) {
         LUMORA_LAUNCH(two_writers, dim3(1), dim3(32), 0, nullptr, out);
     }, "written by lane"},
    {"read_neighbour_after_barrier", [](int* out) {
         LUMORA_LAUNCH(read_neighbour_after_barrier, dim3(2), dim3(64), 0, nullptr, out);
     }, nullptr},
    {"own_word_only", [](int* out) {
         LUMORA_LAUNCH(own_word_only, dim3(3), dim3(64), 0, nullptr, out);
     }, nullptr},
    {"block_sum", [](int* out) {
         static DeviceBuffer<float> in(256), sums(256);
         LUMORA_LAUNCH(block_sum, dim3(1), dim3(256), 0, nullptr, in.data, sums.data);
         (void)out;
     }, nullptr},
};

TEST(SharedMemoryRaces, AreReportedWithKernelLanesAndSitesInEveryOrder) {
    ASSERT_TRUE(model::instrumented());
    for (const RaceCase& c : kRaceCases) {
        for (const char* order : kOrders) {
            ScopedLaneOrder scoped(order);
            DeviceBuffer<int> out(1024);
            std::string message;
            try {
                c.launch(out.data);
            } catch (const std::runtime_error& e) {
                message = e.what();
            }
            if (!c.expected) {
                EXPECT_EQ(message, "") << c.name << " in order " << order;
                continue;
            }
            EXPECT_NE(message.find(c.expected), std::string::npos)
                << c.name << " in order " << order << ": " << message;
            EXPECT_NE(message.find("with no __syncthreads() between"), std::string::npos);
            EXPECT_NE(message.find("(sites tests/emu/test_gpu_model.cpp:"), std::string::npos)
                << message;
        }
    }
}

TEST(SharedMemoryRaces, TwoWritersAreNamed) {
    ScopedLaneOrder scoped("forward");
    DeviceBuffer<int> out(32);
    try {
        LUMORA_LAUNCH(two_writers, dim3(1), dim3(32), 0, nullptr, out.data);
        FAIL() << "no race reported";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("written by lane 3 and lane 9"), std::string::npos)
            << e.what();
    }
}

// --- sectors of known patterns --------------------------------------------------

template <class T>
__global__ void gather(const T* in, T* out, int n, int stride, int offset) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) out[i] = in[offset + i * stride];
}

// Each lane walks its own row of `length` elements (rows `length` apart), as a
// scan line along the width does, after a barrier, so that lanes interleave.
__global__ void walk_rows(const float* in, float* out, int length) {
    __syncthreads();
    const int row = int(threadIdx.x);
    float acc = 0;
    for (int i = 0; i < length; ++i) acc += in[row * length + i];
    if (row % 3 == 0) out[row] = acc;  // a store that a third of the lanes make
}

struct Counts {
    uint64_t load_requests = 0, load_sectors = 0, store_requests = 0, store_sectors = 0;
    uint64_t unique_sectors = 0;
    bool operator==(const Counts& o) const {
        return load_requests == o.load_requests && load_sectors == o.load_sectors &&
               store_requests == o.store_requests && store_sectors == o.store_sectors &&
               unique_sectors == o.unique_sectors;
    }
};

std::ostream& operator<<(std::ostream& s, const Counts& c) {
    return s << "{loads " << c.load_requests << " requests / " << c.load_sectors
             << " sectors, stores " << c.store_requests << " / " << c.store_sectors
             << ", unique " << c.unique_sectors << "}";
}

template <class Launch>
Counts record(Launch launch) {
    model::begin_recording();
    launch();
    const model::Session s = model::end_recording();
    Counts c;
    for (const model::Launch& l : s.launches)
        for (const model::Site& site : l.sites) {
            (site.write ? c.store_requests : c.load_requests) += site.requests;
            (site.write ? c.store_sectors : c.load_sectors) += site.sectors;
        }
    c.unique_sectors = s.unique_sectors;
    return c;
}

struct Pattern {
    const char* name;
    int threads, n, stride, offset;
    bool doubles;
    Counts expected;  // counted by hand, see each line
};

// 64 threads = 2 warps unless said otherwise; 4-byte elements: 8 per sector.
const Pattern kPatterns[] = {
    // 32 consecutive floats: 4 sectors per request, for the load and the store.
    {"coalesced", 64, 64, 1, 0, false, {2, 8, 2, 8, 16}},
    // every other float: a warp spans 64 floats = 8 sectors; out 4 per warp.
    {"stride 2", 64, 64, 2, 0, false, {2, 16, 2, 8, 16 + 8}},
    // one float per sector: 32 sectors per request.
    {"stride 32", 64, 64, 32, 0, false, {2, 64, 2, 8, 64 + 8}},
    // every lane reads the same float: 1 sector per request, the same one twice.
    {"broadcast", 64, 64, 0, 0, false, {2, 2, 2, 8, 1 + 8}},
    // a start one float into a sector: 33 floats' worth of sectors, 5 per request.
    {"misaligned start", 64, 64, 1, 1, false, {2, 10, 2, 8, 9 + 8}},
    // 40 of 64 lanes: a full warp (4 sectors) and one of 8 lanes (1 sector).
    {"partial last warp", 64, 40, 1, 0, false, {2, 5, 2, 5, 5 + 5}},
    // 32 lanes x 8 bytes: 8 sectors per request.
    {"coalesced doubles", 64, 64, 1, 0, true, {2, 16, 2, 16, 32}},
    // a 48-thread block: warps of 32 and 16 lanes, 4 + 2 sectors.
    {"partial warp of a block", 48, 48, 1, 0, false, {2, 6, 2, 6, 12}},
};

TEST(Sectors, KnownPatternsGiveTheHandCountsInEveryOrder) {
    for (const Pattern& p : kPatterns) {
        for (const char* order : kOrders) {
            ScopedLaneOrder scoped(order);
            const Counts got = record([&] {
                if (p.doubles) {
                    DeviceBuffer<double> in(4096), out(4096);
                    LUMORA_LAUNCH(gather<double>, dim3(1), dim3(p.threads), 0, nullptr, in.data,
                                  out.data, p.n, p.stride, p.offset);
                } else {
                    DeviceBuffer<float> in(4096), out(4096);
                    LUMORA_LAUNCH(gather<float>, dim3(1), dim3(p.threads), 0, nullptr, in.data,
                                  out.data, p.n, p.stride, p.offset);
                }
            });
            EXPECT_EQ(got, p.expected) << p.name << " in order " << order;
        }
    }
}

TEST(Sectors, LanesWalkingTheirOwnRowsAreScatteredInEveryOrder) {
    // 64 lanes x 16 floats per row: per step, a warp's 32 rows lie 64 bytes
    // apart, one sector each: 16 steps x 2 warps requests of 32 sectors. Each
    // row is 2 sectors, touched 8 times. The store: lanes 0, 3, ..., 63 -> 11
    // lanes in warp 0 (floats 0..30: sectors 0-3) and 11 in warp 1 (33..63:
    // sectors 4-7).
    for (const char* order : kOrders) {
        ScopedLaneOrder scoped(order);
        DeviceBuffer<float> in(64 * 16), out(64);
        const Counts got = record([&] {
            LUMORA_LAUNCH(walk_rows, dim3(1), dim3(64), 0, nullptr, in.data, out.data, 16);
        });
        EXPECT_EQ(got, (Counts{32, 32 * 32, 2, 8, 128 + 8})) << "order " << order;
    }
}

// A warp moves 32 rows of `width` floats through shared memory in tiles of 8
// columns, as the SGA row tiles do: element e of a tile (row e / 8, column
// e % 8) is loaded and stored by lane e % 32, so a request covers 4 rows x 8
// columns; between the barriers each lane walks its own row of the tile.
__global__ void row_tiles(const float* in, float* out, int width) {
    __shared__ float tile[32 * 8];
    const int lane = int(threadIdx.x);
    for (int c0 = 0; c0 < width; c0 += 8) {
        const int cols = width - c0 < 8 ? width - c0 : 8;
        for (int e = lane; e < 256; e += 32)
            if (e % 8 < cols) tile[(e % 8) * 32 + e / 8] = in[(e / 8) * width + c0 + e % 8];
        __syncthreads();
        float acc = 0;
        for (int j = 0; j < cols; ++j) tile[j * 32 + lane] = acc += tile[j * 32 + lane];
        __syncthreads();
        for (int e = lane; e < 256; e += 32)
            if (e % 8 < cols) out[(e / 8) * width + c0 + e % 8] = tile[(e % 8) * 32 + e / 8];
        __syncthreads();
    }
}

TEST(Sectors, RowTilesThroughSharedMemoryAreCoalescedInEveryOrder) {
    // Width 16: 2 tiles of 8 requests, each 4 rows x 8 floats on 4 sectors,
    // loads and stores; 64 sectors in and 64 out. Width 12 (rows 48 bytes
    // apart): in the first tile an even row's 8 floats fill one sector and an
    // odd row's straddle two, 6 per request; in the second the 4 floats of a
    // row lie in one sector, 4 per request; 48 sectors in and 48 out.
    struct Case {
        int width;
        Counts expected;
    };
    for (const Case& c : {Case{16, {16, 64, 16, 64, 128}}, Case{12, {16, 80, 16, 80, 96}}}) {
        for (const char* order : kOrders) {
            ScopedLaneOrder scoped(order);
            DeviceBuffer<float> in(32 * 16), out(32 * 16);
            const Counts got = record([&] {
                LUMORA_LAUNCH(row_tiles, dim3(1), dim3(32), 0, nullptr, in.data, out.data,
                              c.width);
            });
            EXPECT_EQ(got, c.expected) << "width " << c.width << " in order " << order;
        }
    }
}

TEST(Sectors, NothingIsRecordedOutsideASession) {
    DeviceBuffer<float> in(64), out(64);
    LUMORA_LAUNCH(gather<float>, dim3(1), dim3(64), 0, nullptr, in.data, out.data, 64, 1, 0);
    model::begin_recording();
    const model::Session s = model::end_recording();
    EXPECT_TRUE(s.launches.empty());
    EXPECT_EQ(s.unique_sectors, 0u);
}

}  // namespace
