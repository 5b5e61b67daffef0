// Times the emulation on a block reduction of the shape the batch-norm
// kernels use: 64 blocks of 512 threads, a warp butterfly, a barrier, a
// shared-memory exchange and a second butterfly.
#include <chrono>
#include <cstdio>
#include <vector>

#include "block_total.h"

__global__ void block_sum(const float* in, float* out, int per_thread) {
    float s = 0;
    for (int i = 0; i < per_thread; ++i) s += in[(blockIdx.x * blockDim.x + threadIdx.x) * per_thread + i];
    s = block_total(s);
    if (threadIdx.x == 0) out[blockIdx.x] = s;
}

int main() {
    const int blocks = 64, threads = 512, per_thread = 4;
    std::vector<float> in(blocks * threads * per_thread, 1.0f), out(blocks);
    for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        LUMORA_LAUNCH(block_sum, dim3(blocks), dim3(threads), 0, nullptr, in.data(), out.data(),
                      per_thread);
        const double ms = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - t0).count();
        std::printf("block reduction, %d blocks x %d threads: %.1f ms (sum %.0f)\n", blocks,
                    threads, ms, out[0]);
    }
    return 0;
}
