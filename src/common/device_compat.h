// The tensor library's device pieces that the GPU modules' host code uses:
// where tensors must live, the current stream and the device guard. In the
// emulated build tensors live in host memory and there is one implicit stream.
#pragma once

#include <ATen/ATen.h>

#include "common/checks.h"
#include "common/cuda_platform.h"

#if defined(LUMORA_HOST_EMULATION)
namespace lumora {
inline bool is_device_tensor(const at::Tensor& t) { return t.is_cpu(); }
constexpr const char* kDeviceMemory = "host memory (emulated CUDA build)";
inline cudaStream_t current_stream(const at::Device&) { return nullptr; }
struct DeviceGuard {
    explicit DeviceGuard(const at::Device&) {}
};
}  // namespace lumora
#else
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>
namespace lumora {
inline bool is_device_tensor(const at::Tensor& t) { return t.is_cuda(); }
constexpr const char* kDeviceMemory = "CUDA device memory";
inline cudaStream_t current_stream(const at::Device& device) {
    return at::cuda::getCurrentCUDAStream(device.index()).stream();
}
using DeviceGuard = c10::cuda::CUDAGuard;
}  // namespace lumora
#endif

namespace lumora {
// The tensor that decides a call's device lives where this build's kernels run.
inline void check_device_memory(const char* fn, const char* name, const at::Tensor& t) {
    TORCH_CHECK(is_device_tensor(t), fn, ": ", name, " must be in ", kDeviceMemory,
                ", got a tensor on ", t.device().str());
}
}  // namespace lumora
