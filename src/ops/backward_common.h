// Shared pieces of the package's CPU backward (sga_backward_cpu.cpp,
// lga_backward_cpu.cpp): the dtype checks.
#pragma once

#include <ATen/ATen.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "common/host_parallel.h"

namespace lumora_ops {
namespace backward_detail {

using lumora::grain_for;
using lumora::kGrainElements;

struct NamedTensor {
    const char* name;
    const at::Tensor* tensor;
};

// Every tensor of these operators holds float32, checked before anything else.
inline void check_float(const char* fn, std::initializer_list<NamedTensor> args) {
    for (const auto& a : args)
        TORCH_CHECK(a.tensor->scalar_type() == at::kFloat, fn, ": ", a.name,
                    " must be float32, got ", a.tensor->scalar_type());
}

// Every tensor holds float32, or every one float64, checked before anything else.
inline void check_floating(const char* fn, std::initializer_list<NamedTensor> args) {
    const at::ScalarType dtype = args.begin()->tensor->scalar_type();
    TORCH_CHECK(dtype == at::kFloat || dtype == at::kDouble, fn, ": ", args.begin()->name,
                " must be float32 or float64, got ", dtype);
    for (const auto& a : args)
        TORCH_CHECK(a.tensor->scalar_type() == dtype, fn, ": ", a.name, " must be ", dtype,
                    " like ", args.begin()->name, ", got ", a.tensor->scalar_type());
}

}  // namespace backward_detail
}  // namespace lumora_ops
