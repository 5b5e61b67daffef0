// Host launchers of the GPU SGA/LGA module (Lumora), defined in Lumora_kernel.cu.
#pragma once

#include <ATen/ATen.h>

// Keeps the symbol exported even when the build hides symbols by default.
#define LUMORA_EXPORT __attribute__((visibility("default")))

extern "C" {

// C linkage drops the parameter types from the symbol, so the linker cannot notice a definition
// whose parameters differ from this declaration.
LUMORA_EXPORT void sga_kernel_forward(at::Tensor input, at::Tensor guidance_down,
                                      at::Tensor guidance_up, at::Tensor guidance_right,
                                      at::Tensor guidance_left, at::Tensor temp_out,
                                      at::Tensor output, at::Tensor mask);

LUMORA_EXPORT void sga_kernel_backward(at::Tensor input, at::Tensor guidance_down,
                                       at::Tensor guidance_up, at::Tensor guidance_right,
                                       at::Tensor guidance_left, at::Tensor temp_out,
                                       at::Tensor mask, at::Tensor max_idx,
                                       at::Tensor gradOutput, at::Tensor temp_grad,
                                       at::Tensor gradInput, at::Tensor grad_down,
                                       at::Tensor grad_up, at::Tensor grad_right,
                                       at::Tensor grad_left);

// The radius fixes the weight planes per pixel at 3 * (2 * radius + 1)^2: radius 2 needs filters
// of shape (N, 75, H, W).
LUMORA_EXPORT void lga_forward(at::Tensor input, at::Tensor filters, at::Tensor output,
                               int radius);
// Lumora_nokernel.h declares the four lga functions under the same unmangled names, so both sets
// of definitions cannot be linked statically into one binary.
LUMORA_EXPORT void lga3d_forward(at::Tensor input, at::Tensor filters, at::Tensor output,
                                 int radius);
// gradInput has the shape of input, and gradFilters that of filters.
LUMORA_EXPORT void lga_backward(at::Tensor input, at::Tensor filters, at::Tensor gradOutput,
                                at::Tensor gradInput, at::Tensor gradFilters, int radius);
LUMORA_EXPORT void lga3d_backward(at::Tensor input, at::Tensor filters, at::Tensor gradOutput,
                                  at::Tensor gradInput, at::Tensor gradFilters, int radius);
}
