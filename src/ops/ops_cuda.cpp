// CUDA kernels of the package's operators (library lumora_ops._C_cuda of the
// nvcc build): the launchers of Lumora_kernel.cu, compiled into this library,
// through gpu_ops.h. The schemas are lumora_ops._C's; load that library too.
#include <torch/library.h>

#include <tuple>

#include "Lumora_kernel.h"
#include "ops/gpu_ops.h"
#include "ops/op_checks.h"

namespace lumora_ops {
namespace {

using at::Tensor;

// Filled by position, so the entries must stay in the order of GpuLaunchers' members: the SGA
// pair, then both LGA forwards, then both LGA backwards.
const GpuLaunchers kLaunchers = {&sga_kernel_forward, &sga_kernel_backward, &lga_forward,
                                 &lga3d_forward,      &lga_backward,        &lga3d_backward};

// Returns {output, temp_out, mask} like the CPU kernel, after the same checks, so both devices
// report a wrong argument alike.
std::tuple<Tensor, Tensor, Tensor> sga_cuda(const Tensor& input, const Tensor& down,
                                            const Tensor& up, const Tensor& right,
                                            const Tensor& left) {
    const Tensor guidance[4] = {down, up, right, left};
    check_sga_op("lumora_ops.sga", input, guidance);
    return sga_gpu(kLaunchers, input, down, up, right, left);
}

// Runs the complete forward, checks included, and keeps the first result; temp_out and mask are
// released on return.
Tensor sga_inference_cuda(const Tensor& input, const Tensor& down, const Tensor& up,
                          const Tensor& right, const Tensor& left) {
    return std::get<0>(sga_cuda(input, down, up, right, left));
}

// Takes and passes on its arguments in the schema's order, grad_output first.
std::tuple<Tensor, Tensor, Tensor, Tensor, Tensor> sga_backward_cuda(
    const Tensor& grad_output, const Tensor& input, const Tensor& down, const Tensor& up,
    const Tensor& right, const Tensor& left, const Tensor& temp_out, const Tensor& mask) {
    return sga_backward_gpu(kLaunchers, grad_output, input, down, up, right, left, temp_out,
                            mask);
}

// FormDims 4 is the 2-D form, 5 the 3-D form. For radius 1 both need 3 * 3 * 3 = 27 filter planes,
// which the check enforces before a launcher runs.
template <int FormDims>
Tensor lga_cuda(const Tensor& input, const Tensor& filters, int64_t radius) {
    check_lga_op(FormDims == 4 ? "lumora_ops.lga" : "lumora_ops.lga3d", FormDims, input, filters,
                 radius);
    return lga_gpu(kLaunchers, FormDims, input, filters, radius);
}

template <int FormDims>
std::tuple<Tensor, Tensor> lga_backward_cuda(const Tensor& grad_output, const Tensor& input,
                                             const Tensor& filters, int64_t radius) {
    // Has to precede the launch. At the upper limit the window side is 2 * 2^20 + 1 = 2097153,
    // which still fits in 32 bits.
    check_lga_backward_radius(
        FormDims == 4 ? "lumora_ops.lga_backward" : "lumora_ops.lga3d_backward", radius);
    return lga_backward_gpu(kLaunchers, FormDims, grad_output, input, filters, radius);
}

}  // namespace
}  // namespace lumora_ops

// Covers the seven public operators. The step operators and the stereo tool's stages are
// registered for the CPU key and have no entry here.
TORCH_LIBRARY_IMPL(lumora_ops, CUDA, m) {
    using namespace lumora_ops;
    m.impl("sga", &sga_cuda);
    m.impl("sga_inference", &sga_inference_cuda);
    m.impl("sga_backward", &sga_backward_cuda);
    m.impl("lga", &lga_cuda<4>);
    m.impl("lga_backward", &lga_backward_cuda<4>);
    m.impl("lga3d", &lga_cuda<5>);
    m.impl("lga3d_backward", &lga_backward_cuda<5>);
}
