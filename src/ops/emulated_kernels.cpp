// The emulated build's launchers, found by name in the loaded module.
#include "ops/emulated_kernels.h"

#include <dlfcn.h>

#include <c10/util/Exception.h>

#include <atomic>
#include <memory>

namespace lumora_ops {
namespace {

// Tables once handed over are never freed: a kernel may still be reading one
// while another thread hands over the next (the modules are never unloaded).
std::atomic<const GpuLaunchers*> handed{nullptr};

template <typename Fn>
void find(void* library, const std::string& path, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(dlsym(library, name));
    TORCH_CHECK(fn != nullptr, "_use_emulated_lumora: ", path, " exports no ", name);
}

}  // namespace

void use_emulated_lumora(const std::string& path) {
    // RTLD_NOLOAD: only a module that Python has loaded, never a new copy.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    TORCH_CHECK(library != nullptr, "_use_emulated_lumora: ", path,
                " is not loaded in this process");
    TORCH_CHECK(dlsym(library, "lumora_emu_model_instrumented") != nullptr,
                "_use_emulated_lumora: ", path, " is not a host-emulated build of Lumora");
    auto launch = std::make_unique<GpuLaunchers>();
    find(library, path, "sga_kernel_forward", launch->sga_forward);
    find(library, path, "sga_kernel_backward", launch->sga_backward);
    find(library, path, "lga_forward", launch->lga_forward);
    find(library, path, "lga3d_forward", launch->lga3d_forward);
    find(library, path, "lga_backward", launch->lga_backward);
    find(library, path, "lga3d_backward", launch->lga3d_backward);
    handed.store(launch.release());
}

const GpuLaunchers& emulated_launchers(const char* fn) {
    const GpuLaunchers* launch = handed.load();
    TORCH_CHECK(launch != nullptr, fn, ": the emulated CPU backend has no kernels: the emulated "
                "build of Lumora is not loaded (build it with `make emulated`; "
                "LUMORA_EMULATED_DIR names its folder)");
    return *launch;
}

}  // namespace lumora_ops
