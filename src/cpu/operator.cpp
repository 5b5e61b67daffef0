// Registration of the pelnorm_cpu module.
#include "cpu/pelnorm.h"

// The module name must match the extension's file name or the import fails; without argument
// names, Python callers must pass arguments by position.
PYBIND11_MODULE(pelnorm_cpu, m) {
    m.def("batchnorm_forward", &BatchNorm_Forward_CPU, "BatchNorm forward (CPU)");
    m.def("batchnorm_backward", &BatchNorm_Backward_CPU, "BatchNorm backward (CPU)");
    m.def("sumsquare_forward", &Sum_Square_Forward_CPU, "SumSqu forward (CPU)");
    m.def("sumsquare_backward", &Sum_Square_Backward_CPU, "SumSqu backward (CPU)");
}
