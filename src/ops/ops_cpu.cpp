// CPU kernels of the package's operators: the package's forwards on the host
// routines of Lumora_cpu (forward_cpu.h) and their backward (sga_backward_cpu.h,
// lga_backward_cpu.h), or, when the calling thread chose the emulated backend,
// the emulated GPU kernels.
#include <torch/library.h>

#include <climits>
#include <tuple>

#include "Lumora_nokernel.h"
#include "ops/cpu_backend.h"
#include "ops/emulated_kernels.h"
#include "ops/forward_cpu.h"
#include "ops/gpu_ops.h"
#include "ops/lga_backward_cpu.h"
#include "ops/op_checks.h"
#include "ops/sga_backward_cpu.h"
#include "ops/stereo_aggregate.h"
#include "ops/stereo_cost.h"
#include "ops/stereo_guidance.h"
#include "ops/stereo_refine.h"

namespace lumora_ops {
namespace {

using at::Tensor;
using SgaResult = std::tuple<Tensor, Tensor, Tensor>;
using SgaGrads = std::tuple<Tensor, Tensor, Tensor, Tensor, Tensor>;
using LgaGrads = std::tuple<Tensor, Tensor>;

// Read at each call and for the calling thread, so a change of backend takes effect at that
// thread's next operator call. The in-place step operators further down do not ask it and run the
// host code.
bool emulated() { return current_cpu_backend() == CpuBackend::emulated; }

// Returns {output, temp_out, mask}, the order of the schema, which sga_backward relies on. The
// arguments are checked before the backend is chosen, so both backends reject the same input with
// the same message.
SgaResult sga_cpu(const Tensor& input, const Tensor& down, const Tensor& up,
                  const Tensor& right, const Tensor& left) {
    // The order must be that of kGuidanceNames, by which check_sga_op names a wrong argument:
    // index 2 is reported as "right".
    const Tensor guidance[4] = {down, up, right, left};
    check_sga_op("lumora_ops.sga", input, guidance);
    if (emulated())
        return sga_gpu(emulated_launchers("lumora_ops.sga"), input, down, up, right, left);
    // contiguous() returns a tensor that is already dense in row-major order as it is and copies
    // any other, such as a transposed view. The final true asks for temp_out and mask besides the
    // output.
    const auto r = sga_forward(input.contiguous(), down.contiguous(), up.contiguous(),
                               right.contiguous(), left.contiguous(), true);
    return {r[0], r[1], r[2]};
}

// The output alone, for calls that need no backward. Errors carry the name lumora_ops.sga, as the
// check is the one of sga_cpu.
Tensor sga_inference_cpu(const Tensor& input, const Tensor& down, const Tensor& up,
                         const Tensor& right, const Tensor& left) {
    const Tensor guidance[4] = {down, up, right, left};
    check_sga_op("lumora_ops.sga", input, guidance);
    // The emulated path computes all three results as in sga_cpu, then drops temp_out and mask.
    if (emulated())
        return std::get<0>(
            sga_gpu(emulated_launchers("lumora_ops.sga"), input, down, up, right, left));
    return sga_forward(input.contiguous(), down.contiguous(), up.contiguous(),
                       right.contiguous(), left.contiguous(), false)[0];
}

// Unlike the forward, no check_sga_op here: on the host path sga_backward checks dtypes and shapes
// itself, and sends float64 input to the scalar form.
SgaGrads sga_backward_cpu(const Tensor& grad_output, const Tensor& input, const Tensor& down,
                          const Tensor& up, const Tensor& right, const Tensor& left,
                          const Tensor& temp_out, const Tensor& mask) {
    if (emulated())
        return sga_backward_gpu(emulated_launchers("lumora_ops.sga_backward"), grad_output,
                                input, down, up, right, left, temp_out, mask);
    // The schema puts grad_output first, the host routine takes it last. The kernels address
    // elements through raw pointers and computed row strides, so each tensor has to be contiguous.
    const auto g = sga_backward(input.contiguous(), down.contiguous(), up.contiguous(),
                                right.contiguous(), left.contiguous(), temp_out.contiguous(),
                                mask.contiguous(), grad_output.contiguous());
    // The gradient of input comes first, then those of down, up, right and left.
    return {g[0], g[1], g[2], g[3], g[4]};
}

// One body for both LGA forms: FormDims 4 is lga, 5 is lga3d. It selects the operator names for
// messages and is passed on to tell the shared routines which layout to read.
template <int FormDims>
struct LgaForm {
    static constexpr const char* name = FormDims == 4 ? "lumora_ops.lga" : "lumora_ops.lga3d";
    static constexpr const char* backward_name =
        FormDims == 4 ? "lumora_ops.lga_backward" : "lumora_ops.lga3d_backward";

    // The check has to come first: it limits radius to 2^20, which makes the narrowing to int
    // below exact. For radius 2 it demands 3 * 5 * 5 = 75 filter planes, at axis 1 of the 2-D form
    // and axis 2 of the 3-D form.
    static Tensor forward(const Tensor& input, const Tensor& filters, int64_t radius) {
        check_lga_op(name, FormDims, input, filters, radius);
        if (emulated()) return lga_gpu(emulated_launchers(name), FormDims, input, filters, radius);
        return lumora_ops::lga_forward(input.contiguous(), filters.contiguous(), int(radius),
                                       FormDims);
    }

    static LgaGrads backward(const Tensor& grad_output, const Tensor& input,
                             const Tensor& filters, int64_t radius) {
        // Only the radius is checked at this point, before either backend gets it and before
        // int(radius) narrows it.
        check_lga_backward_radius(backward_name, radius);
        if (emulated())
            return lga_backward_gpu(emulated_launchers(backward_name), FormDims, grad_output,
                                    input, filters, radius);
        const auto g = lga_backward(input.contiguous(), filters.contiguous(),
                                    grad_output.contiguous(), int(radius), FormDims);
        return {g[0], g[1]};
    }
};

// Passes the caller's tensors on untouched. Calling contiguous() on the written ones could
// redirect the results into a temporary copy that the caller never sees.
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
    // Schema integers are 64-bit. Without this test a radius of 2^32 + 1 would silently narrow to
    // 1.
    TORCH_CHECK_VALUE(radius >= INT_MIN && radius <= INT_MAX, "_lga_backward_in_place: "
                      "radius must fit in 32 bits, got ", radius);
    lga_backward_in_place(input, filters, grad_output, grad_input, grad_filters, int(radius),
                          int(form_dims));
}

// mask_index is a direction's position in down, up, right, left: with 2, temp_grad takes
// grad_output where the mask truncates to 2, and 0 elsewhere.
void get_temp_grad_op(const Tensor& grad_output, const Tensor& mask, const Tensor& temp_grad,
                      int64_t mask_index) {
    get_temp_grad(grad_output, mask, temp_grad, int(mask_index));
}

}  // namespace
}  // namespace lumora_ops

// The dispatcher comes here for CPU tensors. Each name must match a schema in module.cpp, and
// torch compares the function's parameter and return types with that schema, so a signature
// changes in both places together.
TORCH_LIBRARY_IMPL(lumora_ops, CPU, m) {
    using namespace lumora_ops;
    m.impl("sga", &sga_cpu);
    m.impl("sga_inference", &sga_inference_cpu);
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
    m.impl("_census_strings", &census_strings_of);
    m.impl("_ad_cost", &ad_cost);
    m.impl("_best_disparity", &best_disparity);
    m.impl("_check_and_fill", &check_and_fill);
    m.impl("_median_filter", &median_filter);
    m.impl("_lga_best", &lga_best);
    m.impl("_lga_best_hand", &lga_best_hand);
    m.impl("_sga_same_level_", &sga_same_level_);
    m.impl("_hand_sga_weights", &hand_sga_weights);
    m.impl("_hand_lga_filters", &hand_lga_filters);
}
