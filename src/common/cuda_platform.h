// What a .cu source of the project needs from the platform: the CUDA runtime
// under nvcc, or the host emulation in the emulated build; plus the one launch
// helper every kernel launch goes through.
#pragma once

#if defined(LUMORA_HOST_EMULATION)
#include "emu/cuda_emu.h"
#define LUMORA_LAUNCH(kernel, grid, block, shared_bytes, stream, ...) \
    ::lumora_emu::launch(#kernel, grid, block, shared_bytes, stream, kernel, __VA_ARGS__)
#else
#include <cuda_runtime.h>
#define LUMORA_LAUNCH(kernel, grid, block, shared_bytes, stream, ...) \
    kernel<<<grid, block, shared_bytes, stream>>>(__VA_ARGS__)
#endif
