// The per-thread CPU backend choice. A thread's choice never leaks into
// another thread; threads that made none follow the environment.
#include "ops/cpu_backend.h"

#include <c10/util/Exception.h>

#include <cstdlib>
#include <cstring>

namespace lumora_ops {
namespace {

// Empty until this thread sets a choice; while it is empty, the environment is consulted on every
// lookup.
thread_local std::optional<CpuBackend> thread_choice;

// The match is exact and case-sensitive: "Host" raises a ValueError. `where` only tells the reader
// of the error whether the argument or the environment variable was wrong.
CpuBackend parse(const char* name, const char* where) {
    if (std::strcmp(name, "host") == 0) return CpuBackend::host;
    if (std::strcmp(name, "emulated") == 0) return CpuBackend::emulated;
    TORCH_CHECK_VALUE(false, where, " must be one of host, emulated, got '", name, "'");
}

}  // namespace

const char* cpu_backend_name(CpuBackend backend) {
    return backend == CpuBackend::host ? "host" : "emulated";
}

CpuBackend current_cpu_backend() {
    if (thread_choice) return *thread_choice;
    const char* env = std::getenv("LUMORA_CPU_BACKEND");
    return env == nullptr ? CpuBackend::host : parse(env, "LUMORA_CPU_BACKEND");
}

std::optional<std::string> set_cpu_backend(const std::optional<std::string>& name) {
    std::optional<CpuBackend> next;
    // Parsing comes before the assignment below, so a bad name throws and leaves the thread's
    // earlier choice in place.
    if (name) next = parse(name->c_str(), "cpu_backend");
    std::optional<std::string> previous;
    // Stays nullopt if the thread had made no choice, so passing the result back to this function
    // restores the earlier state exactly.
    if (thread_choice) previous = cpu_backend_name(*thread_choice);
    thread_choice = next;
    return previous;
}

}  // namespace lumora_ops
