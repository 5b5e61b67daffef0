// Host ops of the GPU batch-norm module (pelnorm_gpu), defined in pelnorm_cuda.cu.
#pragma once

#include <ATen/ATen.h>

#include <vector>

// Declares forward and backward functions for two operations: batch normalisation, which is handed
// ex and exs, and expectation, whose forward pass needs only the input. Tensors are passed by
// value, which copies a reference-counted handle and not the data, so const on a parameter fixes
// the handle but does not protect the elements from being written.
at::Tensor BatchNorm_Forward_CUDA(const at::Tensor input, const at::Tensor ex,
                                  const at::Tensor exs, const at::Tensor gamma,
                                  const at::Tensor beta, float eps);

at::Tensor BatchNorm_Forward_Inp_CUDA(const at::Tensor input, const at::Tensor ex,
                                      const at::Tensor exs, const at::Tensor gamma,
                                      const at::Tensor beta, float eps);

std::vector<at::Tensor> BatchNorm_Backward_CUDA(const at::Tensor gradoutput,
                                                const at::Tensor input, const at::Tensor ex,
                                                const at::Tensor exs, const at::Tensor gamma,
                                                const at::Tensor beta, float eps);

// Takes output in the position where BatchNorm_Backward_CUDA takes input. Both are plain tensors,
// so the compiler cannot catch a mix-up.
std::vector<at::Tensor> BatchNorm_Inp_Backward_CUDA(const at::Tensor gradoutput,
                                                    const at::Tensor output, const at::Tensor ex,
                                                    const at::Tensor exs, const at::Tensor gamma,
                                                    const at::Tensor beta, float eps);

std::vector<at::Tensor> Expectation_Forward_CUDA(const at::Tensor input);

at::Tensor Expectation_Backward_CUDA(const at::Tensor input, const at::Tensor gradEx,
                                     const at::Tensor gradExs);

// Receives output and with it ex, exs, gamma, beta and eps, none of which
// Expectation_Backward_CUDA takes.
at::Tensor Expectation_Inp_Backward_CUDA(at::Tensor gradInput, const at::Tensor output,
                                         const at::Tensor gradEx, const at::Tensor gradExs,
                                         const at::Tensor ex, const at::Tensor exs,
                                         const at::Tensor gamma, const at::Tensor beta,
                                         float eps);
