// What a .cu source of the project needs from the platform: the CUDA runtime
// (the emulated build finds its own <cuda_runtime.h> first on the include
// path, src/emu/platform), plus the one launch helper every kernel launch goes
// through, unless the platform header brought its own.
#pragma once

#include <cuda_runtime.h>

#if !defined(LUMORA_LAUNCH)
#define LUMORA_LAUNCH(kernel, grid, block, shared_bytes, stream, ...) \
    kernel<<<grid, block, shared_bytes, stream>>>(__VA_ARGS__)
#endif
