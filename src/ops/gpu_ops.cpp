// The package's operators on a build of the GPU module's launchers (gpu_ops.h).
#include "ops/gpu_ops.h"

#include <c10/core/DeviceGuard.h>

namespace lumora_ops {

// Results start uninitialised except mask, so output and temp_out hold only what the launcher
// writes.
std::tuple<at::Tensor, at::Tensor, at::Tensor> sga_gpu(const GpuLaunchers& launch,
                                                       const at::Tensor& input,
                                                       const at::Tensor& down,
                                                       const at::Tensor& up,
                                                       const at::Tensor& right,
                                                       const at::Tensor& left) {
    // Makes the input's device current for the allocations and the launch, and restores the former
    // one when the function returns or throws.
    const c10::DeviceGuard guard(input.device());
    // contiguous() returns the same tensor when the layout is already dense, so the launcher may
    // be reading the caller's own memory through x.
    const at::Tensor x = input.contiguous();
    at::Tensor temp_out = at::empty_like(x), output = at::empty_like(x);
    at::Tensor mask = at::zeros_like(x);  // the launcher leaves code 0 (down) to the caller
    launch.sga_forward(x, down.contiguous(), up.contiguous(), right.contiguous(),
                       left.contiguous(), temp_out, output, mask);
    // The launcher takes temp_out before output, but the result puts output first, the order the
    // operator promises.
    return {output, temp_out, mask};
}

std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor> sga_backward_gpu(
    const GpuLaunchers& launch, const at::Tensor& grad_output, const at::Tensor& input,
    const at::Tensor& down, const at::Tensor& up, const at::Tensor& right,
    const at::Tensor& left, const at::Tensor& temp_out, const at::Tensor& mask) {
    const c10::DeviceGuard guard(input.device());
    const at::Tensor x = input.contiguous();
    // Slot k here pairs with grads[k + 1] below, since grads[0] belongs to the input: g[2] (right)
    // gets its gradient in grads[3].
    const at::Tensor g[4] = {down.contiguous(), up.contiguous(), right.contiguous(),
                             left.contiguous()};
    // The launcher adds into the gradients and overwrites its temp_out.
    at::Tensor grads[5] = {at::zeros_like(x), at::zeros_like(g[0]), at::zeros_like(g[1]),
                           at::zeros_like(g[2]), at::zeros_like(g[3])};
    // Scratch with the input's shape less dimension 2, so x must be 5-D: an input of 2x8x16x32x32
    // gives 2x8x32x32. It is dropped on return.
    const at::Tensor max_idx = x.new_empty({x.size(0), x.size(1), x.size(3), x.size(4)});
    // The clone is needed because contiguous() alone can hand back the caller's temp_out, which
    // the launcher would then overwrite. The empty_like(x) argument is the launcher's temp_grad,
    // scratch that nobody reads afterwards.
    launch.sga_backward(x, g[0], g[1], g[2], g[3], temp_out.contiguous().clone(),
                        mask.contiguous(), max_idx, grad_output.contiguous(), at::empty_like(x),
                        grads[0], grads[1], grads[2], grads[3], grads[4]);
    return {grads[0], grads[1], grads[2], grads[3], grads[4]};
}

// Any form_dims other than 4 selects the 3-D launcher, here and in the backward, so callers must
// have limited it to 4 or 5.
at::Tensor lga_gpu(const GpuLaunchers& launch, int form_dims, const at::Tensor& input,
                   const at::Tensor& filters, int64_t radius) {
    const c10::DeviceGuard guard(input.device());
    const at::Tensor x = input.contiguous();
    at::Tensor output = at::zeros_like(x);  // the launcher adds the window sums
    (form_dims == 4 ? launch.lga_forward : launch.lga3d_forward)(x, filters.contiguous(), output,
                                                                 int(radius));
    return output;
}

std::tuple<at::Tensor, at::Tensor> lga_backward_gpu(const GpuLaunchers& launch, int form_dims,
                                                    const at::Tensor& grad_output,
                                                    const at::Tensor& input,
                                                    const at::Tensor& filters, int64_t radius) {
    const c10::DeviceGuard guard(input.device());
    // Each gradient takes its shape and dtype from these dense versions: grad_input from x,
    // grad_filters from f.
    const at::Tensor x = input.contiguous(), f = filters.contiguous();
    // grad_filters is added to, grad_input overwritten.
    at::Tensor grad_input = at::empty_like(x), grad_filters = at::zeros_like(f);
    (form_dims == 4 ? launch.lga_backward : launch.lga3d_backward)(
        x, f, grad_output.contiguous(), grad_input, grad_filters, int(radius));
    return {grad_input, grad_filters};
}

}  // namespace lumora_ops
