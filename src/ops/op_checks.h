// Argument checks of the registered operators (torch.ops.lumora_ops), shared
// by their CPU and CUDA kernels. Wrong dtypes raise TypeError in Python, wrong
// shapes, devices and radii ValueError; each message names the operator and
// the argument, and says what was expected and what came.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace lumora_ops {

inline const char* const kGuidanceNames[4] = {"down", "up", "right", "left"};

// A shape as Python prints it: (1, 2, 3).
inline std::string shape_of(at::IntArrayRef sizes) {
    std::ostringstream s;
    s << "(";
    for (size_t i = 0; i < sizes.size(); ++i) s << (i ? ", " : "") << sizes[i];
    s << (sizes.size() == 1 ? ",)" : ")");
    return s.str();
}

// float32, or float64 on the CPU (the host kernels' float64 form, for
// gradcheck), the dtype of `input` for every other tensor.
inline void check_op_dtype(const char* fn, const char* name, const at::Tensor& t,
                           const at::Tensor& input) {
    if (&t != &input && input.scalar_type() == at::kDouble && input.device().is_cpu()) {
        TORCH_CHECK_TYPE(t.scalar_type() == at::kDouble, fn, ": ", name,
                         " must be float64 like input, got ", t.scalar_type());
        return;
    }
    if (&t != &input) {
        TORCH_CHECK_TYPE(t.scalar_type() == at::kFloat, fn, ": ", name,
                         " must be float32 like input, got ", t.scalar_type());
        return;
    }
    const bool cpu_double = t.scalar_type() == at::kDouble && t.device().is_cpu();
    TORCH_CHECK_TYPE(t.scalar_type() == at::kFloat || cpu_double, fn, ": ", name,
                     " must be float32 (or float64 on the CPU), got ", t.scalar_type(),
                     " (under torch.autocast float16 and bfloat16 are computed in float32)");
}

inline void check_op_device(const char* fn, const char* name, const at::Tensor& t,
                            const at::Tensor& input) {
    TORCH_CHECK_VALUE(t.device() == input.device(), fn, ": ", name, " must be on ",
                      input.device().str(), " like input, got ", t.device().str());
}

// input (N, C, D, H, W); guidance down, up, right, left (N, C, K, H, W) alike, K >= 5.
inline void check_sga_op(const char* fn, const at::Tensor& input, const at::Tensor* guidance) {
    check_op_dtype(fn, "input", input, input);
    TORCH_CHECK_VALUE(input.dim() == 5, fn, ": input must be 5-D (N, C, D, H, W), got shape ",
                      shape_of(input.sizes()));
    const auto x = input.sizes();
    for (int k = 0; k < 4; ++k) {
        const at::Tensor& g = guidance[k];
        check_op_dtype(fn, kGuidanceNames[k], g, input);
        check_op_device(fn, kGuidanceNames[k], g, input);
        const bool fits = g.dim() == 5 && g.size(0) == x[0] && g.size(1) == x[1] &&
                          g.size(3) == x[3] && g.size(4) == x[4] && g.size(2) >= 5;
        TORCH_CHECK_VALUE(fits, fn, ": ", kGuidanceNames[k], " must have shape (N, C, K, H, W) = (",
                          x[0], ", ", x[1], ", K>=5, ", x[3], ", ", x[4], ") for input of shape ",
                          shape_of(x), ", got ", shape_of(g.sizes()));
    }
    for (int k = 1; k < 4; ++k)
        TORCH_CHECK_VALUE(guidance[k].size(2) == guidance[0].size(2), fn, ": ", kGuidanceNames[k],
                          " must have the shape of down ", shape_of(guidance[0].sizes()), ", got ",
                          shape_of(guidance[k].sizes()));
}

// form_dims 4: input (N, C, H, W), filters (N, 3*(2r+1)^2, H, W);
// form_dims 5: input (N, C, D, H, W), filters (N, C, 3*(2r+1)^2, H, W).
inline void check_lga_op(const char* fn, int form_dims, const at::Tensor& input,
                         const at::Tensor& filters, int64_t radius) {
    check_op_dtype(fn, "input", input, input);
    check_op_dtype(fn, "filters", filters, input);
    check_op_device(fn, "filters", filters, input);
    const char* layout = form_dims == 4 ? "(N, C, H, W)" : "(N, C, D, H, W)";
    TORCH_CHECK_VALUE(input.dim() == form_dims, fn, ": input must be ", form_dims, "-D ", layout,
                      ", got shape ", shape_of(input.sizes()));
    TORCH_CHECK_VALUE(radius >= 0, fn, ": radius must be at least 0, got ", radius);
    // Beyond this radius no filter tensor indexable in 32 bits has the planes.
    const bool representable = radius <= (int64_t(1) << 20);
    const int64_t wsize = 2 * radius + 1;
    std::vector<int64_t> want(input.sizes().begin(), input.sizes().end());
    want[form_dims - 3] = representable ? 3 * wsize * wsize : -1;
    TORCH_CHECK_VALUE(representable && filters.sizes() == at::IntArrayRef(want), fn,
                      ": filters must have shape ",
                      form_dims == 4 ? "(N, 3*(2r+1)^2, H, W)" : "(N, C, 3*(2r+1)^2, H, W)",
                      " = ", shape_of(want), " for input of shape ", shape_of(input.sizes()),
                      " and radius ", radius, ", got ", shape_of(filters.sizes()));
}

// The backward operators take the radius of a checked forward; one out of
// that range would not fit the kernels' 32-bit arithmetic.
inline void check_lga_backward_radius(const char* fn, int64_t radius) {
    TORCH_CHECK_VALUE(radius >= 0 && radius <= (int64_t(1) << 20), fn,
                      ": radius must be in [0, 2^20], got ", radius);
}

}  // namespace lumora_ops
