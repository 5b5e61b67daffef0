// The package's SGA and LGA on CPU float64 tensors: the shared bodies run one
// work item at a time (scan lines, pixels, elements), in the order of the GPU
// module's sequences. Gradients are the derivative of the forward everywhere.
#pragma once

#include <ATen/ATen.h>

#include <vector>

namespace lumora_ops {
namespace scalar {

std::vector<at::Tensor> sga_forward(const at::Tensor& input, const at::Tensor* guidance,
                                    bool for_backward);
std::vector<at::Tensor> sga_backward(const at::Tensor& input, const at::Tensor* guidance,
                                     const at::Tensor& temp_out, const at::Tensor& mask,
                                     const at::Tensor& grad_output);
at::Tensor lga_forward(const at::Tensor& input, const at::Tensor& filters, int radius,
                       int form_dims);
std::vector<at::Tensor> lga_backward(const at::Tensor& input, const at::Tensor& filters,
                                     const at::Tensor& grad_output, int radius, int form_dims);

}  // namespace scalar
}  // namespace lumora_ops
