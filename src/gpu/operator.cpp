// Registration of the pelnorm_gpu module.
#include <torch/extension.h>

#include "gpu/pelnorm_cuda.h"

// Makes the host batch-norm and expectation functions callable from Python, with no logic of its
// own. The bindings name no arguments, so callers must pass all of them by position, in the order
// of the C++ declarations.
PYBIND11_MODULE(pelnorm_gpu, m) {
    m.def("batchnorm_forward", &BatchNorm_Forward_CUDA, "BatchNorm forward (CUDA)");
    m.def("batchnorm_inp_forward", &BatchNorm_Forward_Inp_CUDA, "BatchNorm forward (CUDA)");
    m.def("batchnorm_backward", &BatchNorm_Backward_CUDA, "BatchNorm backward (CUDA)");
    m.def("batchnorm_inp_backward", &BatchNorm_Inp_Backward_CUDA, "BatchNorm backward (CUDA)");
    m.def("expectation_forward", &Expectation_Forward_CUDA, "Expectation forward (CUDA)");
    m.def("expectation_backward", &Expectation_Backward_CUDA, "Expectation backward (CUDA)");
    m.def("expectation_inp_backward", &Expectation_Inp_Backward_CUDA,
          "Inplace Expectation backward (CUDA)");
}
