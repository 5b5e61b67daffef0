// The launchers of the host-emulated build of Lumora, which the CPU kernels
// run when the calling thread chose the emulated backend. That build is a
// Python module: the Python package loads it and hands its path over
// (lumora_ops::_use_emulated_lumora); a C++ program has none.
#pragma once

#include <string>

#include "ops/gpu_ops.h"

namespace lumora_ops {

// Takes the launchers from the emulated build at `path`, which must already be
// loaded in this process.
void use_emulated_lumora(const std::string& path);

// The launchers handed over, or an error naming the operator `fn` and what is missing.
const GpuLaunchers& emulated_launchers(const char* fn);

}  // namespace lumora_ops
