// Argument checks shared by the operator modules. Each names the function and
// the argument, says what was expected and what came, and runs before any
// tensor is written.
#pragma once

#include <ATen/ATen.h>

#include <climits>
#include <cstdint>
#include <vector>

namespace lumora {

// Tensors whose element count reaches 2^31 would wrap the 32-bit index arithmetic.
inline void check_index_range(const char* fn, const char* name, const at::Tensor& t) {
    TORCH_CHECK(t.numel() <= INT_MAX, fn, ": ", name, " has ", t.numel(),
                " elements; at most 2^31 - 1 are supported (32-bit indexing)");
}

inline void check_dense(const char* fn, const char* name, const at::Tensor& t) {
    TORCH_CHECK(t.is_contiguous(), fn, ": ", name, " must be contiguous");
    check_index_range(fn, name, t);
}

// `device` is the device all tensors of the call must live on: a CPU device for
// the host modules (and the host-emulated GPU modules), the CUDA device of the
// first tensor for the GPU modules.
inline void check_device(const char* fn, const char* name, const at::Tensor& t,
                         const at::Device& device) {
    TORCH_CHECK(t.device() == device, fn, ": ", name, " must be on ", device.str(), ", got ",
                t.device().str());
}

inline void check_shape(const char* fn, const char* name, const at::Tensor& t,
                        at::IntArrayRef expected) {
    TORCH_CHECK(t.sizes() == expected, fn, ": ", name, " must have shape ", expected, ", got ",
                t.sizes());
}

inline void check_dim(const char* fn, const char* name, const at::Tensor& t, int64_t dim) {
    TORCH_CHECK(t.dim() == dim, fn, ": ", name, " must be ", dim, "-D, got ", t.dim(),
                "-D tensor of shape ", t.sizes());
}

// True when the storage ranges of two non-empty tensors overlap.
inline bool overlaps(const at::Tensor& a, const at::Tensor& b) {
    if (a.numel() == 0 || b.numel() == 0) return false;
    const auto* a0 = static_cast<const char*>(a.data_ptr());
    const auto* b0 = static_cast<const char*>(b.data_ptr());
    const auto* a1 = a0 + a.numel() * a.element_size();
    const auto* b1 = b0 + b.numel() * b.element_size();
    return a0 < b1 && b0 < a1;
}

inline void check_no_overlap(const char* fn, const char* name, const at::Tensor& t,
                             const char* other_name, const at::Tensor& other) {
    TORCH_CHECK(!overlaps(t, other), fn, ": ", name, " must not share memory with ", other_name);
}

}  // namespace lumora
