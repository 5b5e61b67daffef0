// Times the emulation on a block reduction of the shape the batch-norm
// kernels use: 64 blocks of 512 threads, a warp butterfly, a barrier, a
// shared-memory exchange and a second butterfly.
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/cuda_platform.h"

__global__ void block_sum(const float* in, float* out, int per_thread) {
    __shared__ float partial[32];
    float s = 0;
    for (int i = 0; i < per_thread; ++i) s += in[(blockIdx.x * blockDim.x + threadIdx.x) * per_thread + i];
    for (int o = 1; o < 32; o *= 2) s += __shfl_xor_sync(0xffffffffu, s, o);
    __syncthreads();
    if (threadIdx.x % 32 == 0) partial[threadIdx.x / 32] = s;
    if (threadIdx.x >= blockDim.x / 32 && threadIdx.x < 32) partial[threadIdx.x] = 0;
    __syncthreads();
    if (threadIdx.x < 32) {
        s = partial[threadIdx.x];
        for (int o = 1; o < 32; o *= 2) s += __shfl_xor_sync(0xffffffffu, s, o);
        if (threadIdx.x == 0) partial[0] = s;
    }
    __syncthreads();
    if (threadIdx.x == 0) out[blockIdx.x] = partial[0];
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
