// CPU backward of LGA (2-D and 3-D forms) for the package lumora_ops: the GPU
// module's backward on the host, multi-threaded, with results that do not
// depend on the number of threads.
#pragma once

#include <ATen/ATen.h>

#include <vector>

namespace lumora_ops {

// The LGA backward of the GPU launcher on host tensors: grad_filters is added
// to, grad_input is overwritten. form_dims is 4 (2-D form) or 5 (3-D form).
void lga_backward_in_place(const at::Tensor& input, const at::Tensor& filters,
                           const at::Tensor& grad_output, const at::Tensor& grad_input,
                           const at::Tensor& grad_filters, int radius, int form_dims);

// {grad_input, grad_filters} in new tensors; float32 or float64 tensors.
std::vector<at::Tensor> lga_backward(const at::Tensor& input, const at::Tensor& filters,
                                     const at::Tensor& grad_output, int radius, int form_dims);

}  // namespace lumora_ops
