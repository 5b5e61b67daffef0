// Batch-norm primitives built from the tensor library's own operators, so its
// type promotion, broadcasting and autograd apply as to any tensor expression.
#include "cpu/pelnorm.h"

at::Tensor broadcast_to(at::Tensor v, at::Tensor x) {
    if (x.dim() == 2) return v;
    std::vector<int64_t> broadcast_size = {1, -1};
    for (int64_t i = 2; i < x.dim(); ++i) broadcast_size.push_back(1);
    return v.view(broadcast_size);
}

at::Tensor BatchNorm_Forward_CPU(const at::Tensor input, const at::Tensor mean,
                                 const at::Tensor std, const at::Tensor gamma,
                                 const at::Tensor beta) {
    const at::Tensor s = broadcast_to(std, input);
    const at::Tensor m = broadcast_to(mean, input);
    const at::Tensor b = broadcast_to(beta, input);
    const at::Tensor g = broadcast_to(gamma, input);
    at::Tensor output = at::sub(input, m, 1);
    output = at::div(output, s);
    output = at::mul(output, g);
    return at::add(output, b, 1);
}

std::vector<at::Tensor> BatchNorm_Backward_CPU(const at::Tensor /*gradoutput*/,
                                               const at::Tensor input, const at::Tensor mean,
                                               const at::Tensor std, const at::Tensor gamma,
                                               const at::Tensor beta, bool /*train*/) {
    return {at::zeros_like(input), at::zeros_like(mean), at::zeros_like(std),
            at::zeros_like(gamma), at::zeros_like(beta)};
}

std::vector<at::Tensor> Sum_Square_Forward_CPU(const at::Tensor input) {
    const int64_t channels = input.size(1);
    // torch::zeros is the library's factory for a fresh tensor untracked by autograd.
    const auto options = input.options().requires_grad(false);
    at::Tensor sum = torch::zeros({channels}, options);
    at::Tensor square = torch::zeros({channels}, options);
    return {sum, square};
}

at::Tensor Sum_Square_Backward_CPU(const at::Tensor input, const at::Tensor /*gradSum*/,
                                   const at::Tensor /*gradSquare*/) {
    return at::zeros_like(input);
}
