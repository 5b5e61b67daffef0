// The emulated build's CUDA runtime header. That build (setup.py, tests/emu)
// puts src/emu/platform ahead of everything else on the include path, so the
// project's sources include <cuda_runtime.h> as under nvcc and get the host
// emulation, with kernel launches through the emulator.
#pragma once

#include "emu/cuda_emu.h"

#define LUMORA_LAUNCH(kernel, grid, block, shared_bytes, stream, ...) \
    ::lumora_emu::launch(#kernel, grid, block, shared_bytes, stream, kernel, __VA_ARGS__)
