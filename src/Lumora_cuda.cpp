// Python entry points of Lumora: each hands its arguments unchanged to one
// host launcher and returns 1.
#include <torch/extension.h>

#include "Lumora_kernel.h"

extern "C" {

// C linkage and default visibility leave this name unmangled in the shared object, so it can be
// looked up directly as well as through the Python binding below. The 2-D and 3-D forms take
// identical parameters, so calling the wrong launcher here would still compile.
LUMORA_EXPORT int lga_cuda_forward(at::Tensor input, at::Tensor filters, at::Tensor output,
                                   int radius) {
    lga_forward(input, filters, output, radius);
    // The 1 is a constant, not a status: a launcher that throws leaves before this line, and
    // pybind11 turns the C++ exception into a Python one.
    return 1;
}

// Passing at::Tensor by value copies a handle, not the elements, so whatever the launcher writes
// through gradInput or gradFilters lands in the caller's own tensors.
LUMORA_EXPORT int lga_cuda_backward(at::Tensor input, at::Tensor filters, at::Tensor gradOutput,
                                    at::Tensor gradInput, at::Tensor gradFilters, int radius) {
    lga_backward(input, filters, gradOutput, gradInput, gradFilters, radius);
    return 1;
}

LUMORA_EXPORT int lga3d_cuda_forward(at::Tensor input, at::Tensor filters, at::Tensor output,
                                     int radius) {
    lga3d_forward(input, filters, output, radius);
    return 1;
}

LUMORA_EXPORT int lga3d_cuda_backward(at::Tensor input, at::Tensor filters,
                                      at::Tensor gradOutput, at::Tensor gradInput,
                                      at::Tensor gradFilters, int radius) {
    lga3d_backward(input, filters, gradOutput, gradInput, gradFilters, radius);
    return 1;
}

// Fifteen tensors of one type are matched by position alone, so a swapped pair compiles. Note that
// mask follows temp_out here but comes last in sga_cuda_forward.
LUMORA_EXPORT int sga_cuda_backward(at::Tensor input, at::Tensor guidance_down,
                                    at::Tensor guidance_up, at::Tensor guidance_right,
                                    at::Tensor guidance_left, at::Tensor temp_out, at::Tensor mask,
                                    at::Tensor max_idx, at::Tensor gradOutput,
                                    at::Tensor temp_grad, at::Tensor gradInput,
                                    at::Tensor grad_down, at::Tensor grad_up,
                                    at::Tensor grad_right, at::Tensor grad_left) {
    sga_kernel_backward(input, guidance_down, guidance_up, guidance_right, guidance_left,
                        temp_out, mask, max_idx, gradOutput, temp_grad, gradInput, grad_down,
                        grad_up, grad_right, grad_left);
    return 1;
}

LUMORA_EXPORT int sga_cuda_forward(at::Tensor input, at::Tensor guidance_down,
                                   at::Tensor guidance_up, at::Tensor guidance_right,
                                   at::Tensor guidance_left, at::Tensor temp_out,
                                   at::Tensor output, at::Tensor mask) {
    sga_kernel_forward(input, guidance_down, guidance_up, guidance_right, guidance_left,
                       temp_out, output, mask);
    return 1;
}

}  // extern "C"

// The module name must match the shared object's name, because Python's import looks for the
// symbol PyInit_Lumora. No argument names are registered, so Python callers pass everything by
// position.
PYBIND11_MODULE(Lumora, m) {
    m.def("lga_cuda_forward", &lga_cuda_forward, "lga forward (CUDA)");
    m.def("lga_cuda_backward", &lga_cuda_backward, "lga backward (CUDA)");
    m.def("lga3d_cuda_forward", &lga3d_cuda_forward, "lga3d forward (CUDA)");
    m.def("lga3d_cuda_backward", &lga3d_cuda_backward, "lga3d backward (CUDA)");
    m.def("sga_cuda_backward", &sga_cuda_backward, "sga backward (CUDA)");
    m.def("sga_cuda_forward", &sga_cuda_forward, "sga forward (CUDA)");
}
