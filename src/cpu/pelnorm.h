// Batch-norm primitives on CPU tensors (module pelnorm_cpu).
#pragma once

#include <torch/extension.h>

#include <vector>

// v shaped to broadcast against x along dimension 1 (v itself when x is 2-D).
at::Tensor broadcast_to(at::Tensor v, at::Tensor x);

at::Tensor BatchNorm_Forward_CPU(const at::Tensor input, const at::Tensor mean,
                                 const at::Tensor std, const at::Tensor gamma,
                                 const at::Tensor beta);

std::vector<at::Tensor> BatchNorm_Backward_CPU(const at::Tensor gradoutput,
                                               const at::Tensor input, const at::Tensor mean,
                                               const at::Tensor std, const at::Tensor gamma,
                                               const at::Tensor beta, bool train);

std::vector<at::Tensor> Sum_Square_Forward_CPU(const at::Tensor input);

at::Tensor Sum_Square_Backward_CPU(const at::Tensor input, const at::Tensor gradSum,
                                   const at::Tensor gradSquare);
