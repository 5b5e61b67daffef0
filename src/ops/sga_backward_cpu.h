// CPU backward of SGA for the package lumora_ops: the GPU module's backward
// sequence runs on the host routines' shared bodies, multi-threaded, with
// results that do not depend on the number of threads.
#pragma once

#include <ATen/ATen.h>

#include <vector>

namespace lumora_ops {

// The SGA backward sequence of the GPU launcher on host tensors, with the same
// fifteen tensors and effects: gradients added into grad_input and grad_down..
// grad_left, temp_out overwritten (it ends with the right direction's result),
// temp_grad and max_idx used as scratch.
void sga_backward_in_place(const at::Tensor& input, const at::Tensor& guidance_down,
                           const at::Tensor& guidance_up, const at::Tensor& guidance_right,
                           const at::Tensor& guidance_left, const at::Tensor& temp_out,
                           const at::Tensor& mask, const at::Tensor& max_idx,
                           const at::Tensor& grad_output, const at::Tensor& temp_grad,
                           const at::Tensor& grad_input, const at::Tensor& grad_down,
                           const at::Tensor& grad_up, const at::Tensor& grad_right,
                           const at::Tensor& grad_left);

// The gradients into new tensors, leaving temp_out (the forward's left
// result) unchanged: {grad_input, grad_down, grad_up, grad_right, grad_left}.
// Float32 tensors get the operator's own rule at the scan lines' first pixels,
// as the in-place form and the GPU module (the same bits as before); float64
// tensors (scalar_cpu.h) get the derivative of the forward there too.
std::vector<at::Tensor> sga_backward(const at::Tensor& input, const at::Tensor& guidance_down,
                                     const at::Tensor& guidance_up,
                                     const at::Tensor& guidance_right,
                                     const at::Tensor& guidance_left, const at::Tensor& temp_out,
                                     const at::Tensor& mask, const at::Tensor& grad_output);

// Host forms of the kernels get_temp_grad and MaxDepth, over all n work items.
void get_temp_grad(const at::Tensor& grad_output, const at::Tensor& mask,
                   const at::Tensor& temp_grad, int mask_index);
void max_depth(const at::Tensor& top_data, const at::Tensor& max_idx);

}  // namespace lumora_ops
