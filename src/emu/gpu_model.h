// Hooks between the emulation's block scheduler (cuda_emu.cpp) and the GPU
// model (gpu_model.cpp): the scheduler says which lane runs and where the
// barrier intervals start; the model turns the instrumented memory accesses of
// the lanes into shared-memory race reports and warp-wide global requests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emu/cuda_emu.h"

namespace lumora_emu {
namespace model {

// Linear thread index of the running lane; -1 while no kernel runs.
extern LUMORA_EMU_HIDDEN int g_lane;

// Called by run_grid around a launch, with the address range of the fibers'
// stacks (lane-local memory, never global).
LUMORA_EMU_HIDDEN void launch_begin(const char* name, const void* entry, dim3 grid, dim3 block,
                                    const char* stacks_lo, const char* stacks_hi);
LUMORA_EMU_HIDDEN void launch_end();
// A block starts; each barrier release starts a new interval within it.
LUMORA_EMU_HIDDEN void block_begin();
LUMORA_EMU_HIDDEN void barrier_released();
// A block ended: folds its requests into the launch's totals; returns the
// first shared-memory race of the block, or an empty string.
LUMORA_EMU_HIDDEN std::string block_end();
// A device-to-device copy (src set) or fill (src null) of `count` bytes: recorded,
// while a session runs, as a launch named `name` of perfectly coalesced
// requests (128 bytes each) with a load site (pc 0) and a store site (pc 1).
LUMORA_EMU_HIDDEN void note_transfer(const char* name, const void* dst, const void* src,
                                     size_t count);

// What a recording session saw: per launch, per access site (the return
// address of the instrumentation call), the warp-wide requests and the
// distinct 32-byte sectors each touched, summed.
struct Site {
    uintptr_t pc;  // absolute; the JSON gives it relative to the module
    bool write;
    uint64_t requests = 0, sectors = 0, accesses = 0, bytes = 0;
};
struct Launch {
    std::string name;
    uintptr_t entry;  // relative to the module
    dim3 grid, block;
    std::vector<Site> sites;
    uint64_t unique_sectors = 0;
};
struct Session {
    std::vector<Launch> launches;
    uint64_t unique_sectors = 0;
};
// Whether an instrumented translation unit was loaded (else nothing records).
LUMORA_EMU_HIDDEN bool instrumented();
LUMORA_EMU_HIDDEN void begin_recording();
LUMORA_EMU_HIDDEN Session end_recording();

}  // namespace model
}  // namespace lumora_emu
