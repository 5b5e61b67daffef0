// The operator library lumora_ops._C: the schemas of the package's operators
// (namespace lumora_ops) and, in ops_cpu.cpp, their CPU kernels, with the
// stereo tool's native stages. It holds no
// Python code, so a C++ program (an AOTInductor package runner, a TorchScript
// loader) loads it on its own; Python loads it with torch.ops.load_library and
// adds the fake kernels, autograd formulas and autocast rules
// (lumora_ops/_ops.py).
#include <torch/library.h>

#include <optional>
#include <string>

#include "ops/cpu_backend.h"
#include "ops/host_alloc.h"
#include "ops/emulated_kernels.h"

namespace {

std::string current_cpu_backend_name() {
    return lumora_ops::cpu_backend_name(lumora_ops::current_cpu_backend());
}

}  // namespace

TORCH_LIBRARY(lumora_ops, m) {
    // The fake kernels live in this Python module; torch names it when a
    // trace needs them and it is not imported.
    m.set_python_module("lumora_ops._ops");

    // temp_out (the left direction's result) and mask (the winning direction of
    // every element) are what sga_backward needs from the forward.
    m.def("sga(Tensor input, Tensor down, Tensor up, Tensor right, Tensor left)"
          " -> (Tensor, Tensor, Tensor)",
          {at::Tag::pt2_compliant_tag});
    // The forward of calls that autograd does not record: output only.
    m.def("sga_inference(Tensor input, Tensor down, Tensor up, Tensor right, Tensor left)"
          " -> Tensor",
          {at::Tag::pt2_compliant_tag});
    m.def("sga_backward(Tensor grad_output, Tensor input, Tensor down, Tensor up, "
          "Tensor right, Tensor left, Tensor temp_out, Tensor mask)"
          " -> (Tensor, Tensor, Tensor, Tensor, Tensor)",
          {at::Tag::pt2_compliant_tag});
    m.def("lga(Tensor input, Tensor filters, int radius) -> Tensor",
          {at::Tag::pt2_compliant_tag});
    m.def("lga_backward(Tensor grad_output, Tensor input, Tensor filters, int radius)"
          " -> (Tensor, Tensor)",
          {at::Tag::pt2_compliant_tag});
    m.def("lga3d(Tensor input, Tensor filters, int radius) -> Tensor",
          {at::Tag::pt2_compliant_tag});
    m.def("lga3d_backward(Tensor grad_output, Tensor input, Tensor filters, int radius)"
          " -> (Tensor, Tensor)",
          {at::Tag::pt2_compliant_tag});

    // The CPU backend of the calling thread: "host" or "emulated" (see cpu_backend.h).
    m.def("_cpu_backend() -> str", &current_cpu_backend_name);
    m.def("_set_cpu_backend(str? backend) -> str?", &lumora_ops::set_cpu_backend);
    // Hands the launchers of the loaded host-emulated Lumora at `path` to the
    // emulated backend (emulated_kernels.h).
    m.def("_use_emulated_lumora(str path) -> ()", [](c10::string_view path) {
        lumora_ops::use_emulated_lumora(std::string(path));
    });

    // The steps of the CPU backward, in the GPU module's in-place form, for the
    // native tests (tensors marked ! are written).
    m.def("_sga_backward_in_place(Tensor input, Tensor down, Tensor up, Tensor right, "
          "Tensor left, Tensor(a!) temp_out, Tensor mask, Tensor(b!) max_idx, "
          "Tensor grad_output, Tensor(c!) temp_grad, Tensor(d!) grad_input, "
          "Tensor(e!) grad_down, Tensor(f!) grad_up, Tensor(g!) grad_right, "
          "Tensor(h!) grad_left) -> ()");
    m.def("_lga_backward_in_place(Tensor input, Tensor filters, Tensor grad_output, "
          "Tensor(a!) grad_input, Tensor(b!) grad_filters, int radius, int form_dims) -> ()");
    m.def("_get_temp_grad(Tensor grad_output, Tensor mask, Tensor(a!) temp_grad, "
          "int mask_index) -> ()");
    m.def("_max_depth(Tensor top_data, Tensor(a!) max_idx) -> ()");

    // The stereo tool's matching-cost volumes (stereo_cost.h), written into
    // whichever of out_left and out_right are given.
    m.def("_census_cost(Tensor left, Tensor right, int min_disparity, int num_disparities, "
          "int census_height, int census_width, int window, Tensor(a!)? out_left=None, "
          "Tensor(b!)? out_right=None, Tensor(c!)? winner=None, Tensor? strings=None) -> ()");
    m.def("_census_strings(Tensor left, Tensor right, int census_height, int census_width) "
          "-> Tensor");
    m.def("_ad_cost(Tensor left, Tensor right, int min_disparity, int num_disparities, "
          "int window, Tensor(a!)? out_left=None, Tensor(b!)? out_right=None, "
          "Tensor(c!)? winner=None) -> ()");

    // The stereo tool's refinement (stereo_refine.h).
    m.def("_best_disparity(Tensor volume, int min_disparity, bool subpixel, bool right_view)"
          " -> (Tensor, Tensor)");
    m.def("_check_and_fill(Tensor left_disparity, Tensor right_disparity, float tolerance, "
          "bool fill) -> (Tensor, Tensor)");
    m.def("_median_filter(Tensor disparity, int size) -> Tensor");
    // An uninitialised float32 CPU tensor from the volume blocks kept for reuse
    // (host_alloc.h), for the stereo tool's cost volumes.
    m.def("_empty_volume(int[] sizes) -> Tensor", [](c10::IntArrayRef sizes) {
        return lumora_ops::empty_volume(sizes, at::kFloat);
    });
    // The stereo tool's aggregation for inference (stereo_aggregate.h).
    m.def("_lga_best(Tensor volume, Tensor filters, int radius, int min_disparity, "
          "bool subpixel, bool right_view, bool input_winner) -> (Tensor, Tensor, Tensor)");
    m.def("_lga_best_hand(Tensor volume, Tensor image, int smooth, float lga_sigma, "
          "float lga_side, int radius, int min_disparity, bool subpixel, bool right_view, "
          "bool input_winner) -> (Tensor, Tensor, Tensor)");
    m.def("_sga_same_level_(Tensor(a!) volume, Tensor down, Tensor up, Tensor right, "
          "Tensor left, bool own_from_same=False) -> ()");
    // The hand-set guidance (stereo_guidance.h).
    m.def("_hand_sga_weights(Tensor image, int smooth, float sigma, float same, "
          "float neighbour, float best, int planes=5) -> Tensor[]");
    m.def("_hand_lga_filters(Tensor image, int smooth, int radius, float lga_sigma, "
          "float lga_side) -> Tensor");
}
