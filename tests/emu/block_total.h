// The block reduction of the batch-norm kernels' shape (reduce in
// src/gpu/pelnorm_cuda.cu, on floats and without torch): a butterfly within
// each warp, a barrier, one writer per slot of the warp totals (padded with
// zeros to 32), a second butterfly, and the total returned to every thread.
#pragma once

#include "common/cuda_platform.h"

__device__ inline float block_total(float s) {
    __shared__ float partial[32];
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
    return partial[0];
}
