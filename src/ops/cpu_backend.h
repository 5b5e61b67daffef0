// Which build computes the package's operators on CPU tensors, chosen per
// thread: the host routines (the default) or the emulated GPU kernels.
#pragma once

#include <optional>
#include <string>

namespace lumora_ops {

enum class CpuBackend { host, emulated };

// This thread's choice if it made one, else LUMORA_CPU_BACKEND (read at each
// call), else host.
CpuBackend current_cpu_backend();

// Sets this thread's choice ("host", "emulated", or nullopt to fall back to the
// environment) and returns the previous one.
std::optional<std::string> set_cpu_backend(const std::optional<std::string>& name);

const char* cpu_backend_name(CpuBackend backend);

}  // namespace lumora_ops
