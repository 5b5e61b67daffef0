// CPU kernels of the package's operators: the host routines of Lumora_cpu for
// the forward, the package's backward (backward_cpu.h), or, when the calling
// thread chose the emulated backend, the emulated GPU kernels that the Python
// package registers as lumora_ops::_emulated_<op>.
#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/library.h>

#include <string>
#include <tuple>

#include "Lumora_nokernel.h"
#include "ops/backward_cpu.h"
#include "ops/cpu_backend.h"
#include "ops/op_checks.h"
#include "ops/stereo_cost.h"
#include "ops/stereo_refine.h"

namespace lumora_ops {
namespace {

using at::Tensor;
using SgaResult = std::tuple<Tensor, Tensor, Tensor>;
using SgaGrads = std::tuple<Tensor, Tensor, Tensor, Tensor, Tensor>;
using LgaGrads = std::tuple<Tensor, Tensor>;

bool emulated() { return current_cpu_backend() == CpuBackend::emulated; }

// The emulated kernel of operator `name`, typed as `Signature`.
template <typename Signature>
c10::TypedOperatorHandle<Signature> emulated_kernel(const std::string& name) {
    const auto handle =
        c10::Dispatcher::singleton().findOp({"lumora_ops::_emulated_" + name, ""});
    TORCH_CHECK(handle.has_value() && handle->hasKernelForDispatchKey(c10::DispatchKey::CPU),
                "lumora_ops.", name, ": the emulated CPU backend needs the Python package "
                "lumora_ops and the emulated build of Lumora (`make emulated`)");
    return handle->typed<Signature>();
}

SgaResult sga_cpu(const Tensor& input, const Tensor& down, const Tensor& up,
                  const Tensor& right, const Tensor& left) {
    const Tensor guidance[4] = {down, up, right, left};
    check_sga_op("lumora_ops.sga", input, guidance);
    if (emulated())
        return emulated_kernel<SgaResult(const Tensor&, const Tensor&, const Tensor&,
                                         const Tensor&, const Tensor&)>("sga")
            .call(input, down, up, right, left);
    const Tensor x = input.contiguous();
    Tensor temp_out = at::empty_like(x), output = at::empty_like(x), mask = at::zeros_like(x);
    sga_nokernel_forward(x, down.contiguous(), up.contiguous(), right.contiguous(),
                         left.contiguous(), temp_out, output, mask);
    return {output, temp_out, mask};
}

SgaGrads sga_backward_cpu(const Tensor& grad_output, const Tensor& input, const Tensor& down,
                          const Tensor& up, const Tensor& right, const Tensor& left,
                          const Tensor& temp_out, const Tensor& mask) {
    if (emulated())
        return emulated_kernel<SgaGrads(const Tensor&, const Tensor&, const Tensor&,
                                        const Tensor&, const Tensor&, const Tensor&,
                                        const Tensor&, const Tensor&)>("sga_backward")
            .call(grad_output, input, down, up, right, left, temp_out, mask);
    const auto g = sga_backward(input.contiguous(), down.contiguous(), up.contiguous(),
                                right.contiguous(), left.contiguous(), temp_out.contiguous(),
                                mask.contiguous(), grad_output.contiguous());
    return {g[0], g[1], g[2], g[3], g[4]};
}

template <int FormDims>
struct LgaForm {
    static constexpr const char* name = FormDims == 4 ? "lga" : "lga3d";
    static constexpr const char* backward_name = FormDims == 4 ? "lga_backward" : "lga3d_backward";

    static Tensor forward(const Tensor& input, const Tensor& filters, int64_t radius) {
        check_lga_op(FormDims == 4 ? "lumora_ops.lga" : "lumora_ops.lga3d", FormDims, input,
                     filters, radius);
        if (emulated())
            return emulated_kernel<Tensor(const Tensor&, const Tensor&, int64_t)>(name)
                .call(input, filters, radius);
        const Tensor x = input.contiguous();
        Tensor output = at::zeros_like(x);
        if (FormDims == 4)
            lga_forward(x, filters.contiguous(), output, int(radius));
        else
            lga3d_forward(x, filters.contiguous(), output, int(radius));
        return output;
    }

    static LgaGrads backward(const Tensor& grad_output, const Tensor& input,
                             const Tensor& filters, int64_t radius) {
        if (emulated())
            return emulated_kernel<LgaGrads(const Tensor&, const Tensor&, const Tensor&,
                                            int64_t)>(backward_name)
                .call(grad_output, input, filters, radius);
        TORCH_CHECK_VALUE(radius >= 0 && radius <= (int64_t(1) << 20), "lumora_ops.",
                          backward_name, ": radius must be in [0, 2^20], got ", radius);
        const auto g = lga_backward(input.contiguous(), filters.contiguous(),
                                    grad_output.contiguous(), int(radius), FormDims);
        return {g[0], g[1]};
    }
};

void sga_backward_in_place_op(const Tensor& input, const Tensor& down, const Tensor& up,
                              const Tensor& right, const Tensor& left, const Tensor& temp_out,
                              const Tensor& mask, const Tensor& max_idx,
                              const Tensor& grad_output, const Tensor& temp_grad,
                              const Tensor& grad_input, const Tensor& grad_down,
                              const Tensor& grad_up, const Tensor& grad_right,
                              const Tensor& grad_left) {
    sga_backward_in_place(input, down, up, right, left, temp_out, mask, max_idx, grad_output,
                          temp_grad, grad_input, grad_down, grad_up, grad_right, grad_left);
}

void lga_backward_in_place_op(const Tensor& input, const Tensor& filters,
                              const Tensor& grad_output, const Tensor& grad_input,
                              const Tensor& grad_filters, int64_t radius, int64_t form_dims) {
    TORCH_CHECK_VALUE(radius >= INT32_MIN && radius <= INT32_MAX, "_lga_backward_in_place: "
                      "radius must fit in 32 bits, got ", radius);
    lga_backward_in_place(input, filters, grad_output, grad_input, grad_filters, int(radius),
                          int(form_dims));
}

void get_temp_grad_op(const Tensor& grad_output, const Tensor& mask, const Tensor& temp_grad,
                      int64_t mask_index) {
    get_temp_grad(grad_output, mask, temp_grad, int(mask_index));
}

}  // namespace
}  // namespace lumora_ops

TORCH_LIBRARY_IMPL(lumora_ops, CPU, m) {
    using namespace lumora_ops;
    m.impl("sga", &sga_cpu);
    m.impl("sga_backward", &sga_backward_cpu);
    m.impl("lga", &LgaForm<4>::forward);
    m.impl("lga_backward", &LgaForm<4>::backward);
    m.impl("lga3d", &LgaForm<5>::forward);
    m.impl("lga3d_backward", &LgaForm<5>::backward);
    m.impl("_sga_backward_in_place", &sga_backward_in_place_op);
    m.impl("_lga_backward_in_place", &lga_backward_in_place_op);
    m.impl("_get_temp_grad", &get_temp_grad_op);
    m.impl("_max_depth", &max_depth);
    m.impl("_census_cost", &census_cost);
    m.impl("_ad_cost", &ad_cost);
    m.impl("_best_disparity", &best_disparity);
    m.impl("_check_and_fill", &check_and_fill);
    m.impl("_median_filter", &median_filter);
}
