// The package's operators on a build of the GPU module's launchers
// (Lumora_kernel.h): the nvcc build for CUDA tensors (ops_cuda.cpp), the
// host-emulated build for CPU tensors under the emulated backend
// (emulated_kernels.cpp). Outputs, scratch and gradients are allocated here,
// and no launcher writes into a tensor the caller gave: the SGA backward, which
// overwrites its temp_out, gets a copy. The callers check the arguments.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <tuple>

namespace lumora_ops {

// One build's launchers, with the signatures of Lumora_kernel.h.
struct GpuLaunchers {
    void (*sga_forward)(at::Tensor input, at::Tensor guidance_down, at::Tensor guidance_up,
                        at::Tensor guidance_right, at::Tensor guidance_left, at::Tensor temp_out,
                        at::Tensor output, at::Tensor mask);
    void (*sga_backward)(at::Tensor input, at::Tensor guidance_down, at::Tensor guidance_up,
                         at::Tensor guidance_right, at::Tensor guidance_left, at::Tensor temp_out,
                         at::Tensor mask, at::Tensor max_idx, at::Tensor gradOutput,
                         at::Tensor temp_grad, at::Tensor gradInput, at::Tensor grad_down,
                         at::Tensor grad_up, at::Tensor grad_right, at::Tensor grad_left);
    void (*lga_forward)(at::Tensor input, at::Tensor filters, at::Tensor output, int radius);
    void (*lga3d_forward)(at::Tensor input, at::Tensor filters, at::Tensor output, int radius);
    void (*lga_backward)(at::Tensor input, at::Tensor filters, at::Tensor gradOutput,
                         at::Tensor gradInput, at::Tensor gradFilters, int radius);
    void (*lga3d_backward)(at::Tensor input, at::Tensor filters, at::Tensor gradOutput,
                           at::Tensor gradInput, at::Tensor gradFilters, int radius);
};

// (output, temp_out, mask), as the operator sga.
std::tuple<at::Tensor, at::Tensor, at::Tensor> sga_gpu(const GpuLaunchers& launch,
                                                       const at::Tensor& input,
                                                       const at::Tensor& down,
                                                       const at::Tensor& up,
                                                       const at::Tensor& right,
                                                       const at::Tensor& left);

// (grad_input, grad_down, grad_up, grad_right, grad_left), as sga_backward.
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor> sga_backward_gpu(
    const GpuLaunchers& launch, const at::Tensor& grad_output, const at::Tensor& input,
    const at::Tensor& down, const at::Tensor& up, const at::Tensor& right,
    const at::Tensor& left, const at::Tensor& temp_out, const at::Tensor& mask);

// LGA forward and (grad_input, grad_filters); form_dims 4 (2-D form) or 5 (3-D).
at::Tensor lga_gpu(const GpuLaunchers& launch, int form_dims, const at::Tensor& input,
                   const at::Tensor& filters, int64_t radius);
std::tuple<at::Tensor, at::Tensor> lga_backward_gpu(const GpuLaunchers& launch, int form_dims,
                                                    const at::Tensor& grad_output,
                                                    const at::Tensor& input,
                                                    const at::Tensor& filters, int64_t radius);

}  // namespace lumora_ops
