// CPU forwards of SGA and LGA for the package lumora_ops: they allocate
// their results and write only what the caller keeps.
#pragma once

#include <ATen/ATen.h>

#include <vector>

namespace lumora_ops {

// {output} or, with for_backward, {output, temp_out, mask}: the results of
// the module's forward (mask every element's winning direction, 0 to 3; no
// prior fill is needed), allocated here.
std::vector<at::Tensor> sga_forward(const at::Tensor& input, const at::Tensor& guidance_down,
                                    const at::Tensor& guidance_up,
                                    const at::Tensor& guidance_right,
                                    const at::Tensor& guidance_left, bool for_backward);

// The window sums in a new tensor (no prior fill); form_dims 4 or 5.
at::Tensor lga_forward(const at::Tensor& input, const at::Tensor& filters, int radius,
                       int form_dims);

}  // namespace lumora_ops
