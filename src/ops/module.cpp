// Python module lumora_ops._C: the CPU backward of SGA and LGA that the
// package's registered operators call, its steps for the native tests, and the
// stereo tool's native stages.
#include <torch/extension.h>

#include "ops/backward_cpu.h"
#include "ops/stereo_cost.h"

PYBIND11_MODULE(_C, m) {
    m.doc() = "CPU backward of the SGA and LGA operators of lumora_ops; stereo stages.";
    m.def("census_cost", &lumora_ops::census_cost,
          "Census cost volumes (D, H, W) of CPU float32 images (C, H, W) into out_left "
          "and/or out_right (the right image as reference).",
          py::arg("left"), py::arg("right"), py::arg("min_disparity"),
          py::arg("num_disparities"), py::arg("census_height"), py::arg("census_width"),
          py::arg("window"), py::arg("out_left") = py::none(), py::arg("out_right") = py::none());
    m.def("ad_cost", &lumora_ops::ad_cost,
          "Absolute-difference cost volumes, as census_cost.",
          py::arg("left"), py::arg("right"), py::arg("min_disparity"),
          py::arg("num_disparities"), py::arg("window"), py::arg("out_left") = py::none(),
          py::arg("out_right") = py::none());
    m.def("sga_backward", &lumora_ops::sga_backward,
          "SGA gradients {grad_input, grad_down, grad_up, grad_right, grad_left} of CPU "
          "float32 tensors; temp_out (the forward's left result) and mask are read only.",
          py::arg("input"), py::arg("guidance_down"), py::arg("guidance_up"),
          py::arg("guidance_right"), py::arg("guidance_left"), py::arg("temp_out"),
          py::arg("mask"), py::arg("grad_output"));
    m.def("sga_backward_in_place", &lumora_ops::sga_backward_in_place,
          "The GPU module's SGA backward sequence on CPU tensors, with its fifteen tensors "
          "and effects (gradients added, temp_out, temp_grad and max_idx overwritten).",
          py::arg("input"), py::arg("guidance_down"), py::arg("guidance_up"),
          py::arg("guidance_right"), py::arg("guidance_left"), py::arg("temp_out"),
          py::arg("mask"), py::arg("max_idx"), py::arg("grad_output"), py::arg("temp_grad"),
          py::arg("grad_input"), py::arg("grad_down"), py::arg("grad_up"),
          py::arg("grad_right"), py::arg("grad_left"));
    m.def("lga_backward", &lumora_ops::lga_backward,
          "LGA gradients {grad_input, grad_filters} of CPU float32 tensors; form_dims 4 "
          "(2-D form) or 5 (3-D form).",
          py::arg("input"), py::arg("filters"), py::arg("grad_output"), py::arg("radius"),
          py::arg("form_dims"));
    m.def("lga_backward_in_place", &lumora_ops::lga_backward_in_place,
          "The GPU module's LGA backward on CPU tensors: grad_filters added to, grad_input "
          "overwritten.",
          py::arg("input"), py::arg("filters"), py::arg("grad_output"), py::arg("grad_input"),
          py::arg("grad_filters"), py::arg("radius"), py::arg("form_dims"));
    m.def("get_temp_grad", &lumora_ops::get_temp_grad,
          "temp_grad = grad_output where int(mask) == mask_index, else 0.",
          py::arg("grad_output"), py::arg("mask"), py::arg("temp_grad"), py::arg("mask_index"));
    m.def("max_depth", &lumora_ops::max_depth,
          "max_idx[n, c, h, w] = smallest depth of the largest top_data[n, c, :, h, w] by "
          "strict ordered comparison (NaN never wins, a NaN at depth 0 stays).",
          py::arg("top_data"), py::arg("max_idx"));
}
