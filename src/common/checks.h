// Argument checks shared by the operator modules. Each names the function and
// the argument, says what was expected and what came, and runs before any
// tensor is written.
#pragma once

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace lumora {

// Tensors whose element count reaches 2^31 would wrap the 32-bit index arithmetic.
inline void check_index_range(const char* fn, const char* name, const at::Tensor& t) {
    TORCH_CHECK(t.numel() <= INT_MAX, fn, ": ", name, " has ", t.numel(),
                " elements; at most 2^31 - 1 are supported (32-bit indexing)");
}

inline void check_dense(const char* fn, const char* name, const at::Tensor& t) {
    TORCH_CHECK(t.is_contiguous(), fn, ": ", name, " must be contiguous");
    check_index_range(fn, name, t);
}

// `device` is the device all tensors of the call must live on: a CPU device for
// the host modules (and the host-emulated GPU modules), the CUDA device of the
// first tensor for the GPU modules.
inline void check_device(const char* fn, const char* name, const at::Tensor& t,
                         const at::Device& device) {
    TORCH_CHECK(t.device() == device, fn, ": ", name, " must be on ", device.str(), ", got ",
                t.device().str());
}

inline void check_shape(const char* fn, const char* name, const at::Tensor& t,
                        at::IntArrayRef expected) {
    TORCH_CHECK(t.sizes() == expected, fn, ": ", name, " must have shape ", expected, ", got ",
                t.sizes());
}

inline void check_dim(const char* fn, const char* name, const at::Tensor& t, int64_t dim) {
    TORCH_CHECK(t.dim() == dim, fn, ": ", name, " must be ", dim, "-D, got ", t.dim(),
                "-D tensor of shape ", t.sizes());
}

// True when the storage ranges of two non-empty tensors overlap. Exact for the
// contiguous tensors the checks below admit.
inline bool overlaps(const at::Tensor& a, const at::Tensor& b) {
    if (a.numel() == 0 || b.numel() == 0) return false;
    const auto* a0 = static_cast<const char*>(a.data_ptr());
    const auto* b0 = static_cast<const char*>(b.data_ptr());
    const auto* a1 = a0 + a.numel() * a.element_size();
    const auto* b1 = b0 + b.numel() * b.element_size();
    return a0 < b1 && b0 < a1;
}

inline void check_no_overlap(const char* fn, const char* name, const at::Tensor& t,
                             const char* other_name, const at::Tensor& other) {
    TORCH_CHECK(!overlaps(t, other), fn, ": ", name, " must not share memory with ", other_name);
}

// A tensor that a call writes is bumped in version afterwards (mark_written);
// an inference tensor outside inference mode cannot be, so it is refused first.
inline void check_writable(const char* fn, const char* name, const at::Tensor& t) {
    TORCH_CHECK(!t.is_inference() || c10::InferenceMode::is_enabled(), fn, ": ", name,
                " is an inference tensor, which cannot be written outside InferenceMode");
}

// One tensor argument of a call, and whether the call writes it.
struct CallArg {
    const char* name;
    const at::Tensor* tensor;
    bool written;
};

// A tensor that the call writes shares memory with no other tensor argument of
// the call, read or written: a kernel reading an overlapped argument would see
// values the call itself has just changed (or, for scratch and index tensors,
// index out of bounds). Tensors that are only read may overlap freely.
inline void check_separate(const char* fn, const CallArg* begin, const CallArg* end) {
    for (const CallArg* a = begin; a != end; ++a) {
        if (!a->written) continue;
        check_writable(fn, a->name, *a->tensor);
        for (const CallArg* b = begin; b != end; ++b)
            if (b != a) check_no_overlap(fn, a->name, *a->tensor, b->name, *b->tensor);
    }
}

inline void check_separate(const char* fn, std::initializer_list<CallArg> args) {
    check_separate(fn, args.begin(), args.end());
}

inline void check_separate(const char* fn, const std::vector<CallArg>& args) {
    check_separate(fn, args.data(), args.data() + args.size());
}

// Tells autograd that the call changed `t`, as the tensor library's in-place
// operations do: a tensor saved for backward and then overwritten by a call
// makes backward() raise instead of silently using the new values.
inline void mark_written(const at::Tensor& t) { t.unsafeGetTensorImpl()->bump_version(); }

inline void mark_written(std::initializer_list<const at::Tensor*> ts) {
    for (const at::Tensor* t : ts) mark_written(*t);
}

// On `device`, contiguous and 32-bit indexable.
inline void check_placed(const char* fn, const char* name, const at::Tensor& t,
                         const at::Device& device) {
    check_device(fn, name, t, device);
    check_dense(fn, name, t);
}

// On `device`, of shape `shape`, contiguous and 32-bit indexable.
inline void check_shaped(const char* fn, const char* name, const at::Tensor& t,
                         const at::Device& device, at::IntArrayRef shape) {
    check_device(fn, name, t, device);
    check_shape(fn, name, t, shape);
    check_dense(fn, name, t);
}

// On `model`'s device and of its shape.
inline void check_like(const char* fn, const char* name, const at::Tensor& t,
                       const at::Tensor& model) {
    check_shaped(fn, name, t, model.device(), model.sizes());
}

constexpr const char* kGuidanceNames[4] = {"guidance_down", "guidance_up", "guidance_right",
                                           "guidance_left"};
constexpr const char* kGuidanceGradNames[4] = {"grad_down", "grad_up", "grad_right", "grad_left"};

// The SGA input and guidance tensors, shared by the forward and the backward of
// both builds: `input` 5-D on `device`, four guidance tensors of shape
// (num, channel, wsize, height, width) with wsize >= 5.
inline void check_sga_input(const char* fn, const at::Device& device, const at::Tensor& input,
                            const at::Tensor* guidance) {
    check_dim(fn, "input", input, 5);
    check_placed(fn, "input", input, device);
    const int64_t wsize = guidance[0].size(2);
    TORCH_CHECK(wsize >= 5, fn, ": guidance_down must hold at least 5 weight planes in "
                "dimension 2, got ", wsize);
    const std::vector<int64_t> gshape = {input.size(0), input.size(1), wsize, input.size(3),
                                         input.size(4)};
    for (int k = 0; k < 4; ++k) check_shaped(fn, kGuidanceNames[k], guidance[k], device, gshape);
}

// The arguments of an SGA call for check_separate: input and the four guidance
// tensors (read by both passes), then `rest`.
inline std::vector<CallArg> sga_call_args(const at::Tensor& input, const at::Tensor* guidance,
                                          std::initializer_list<CallArg> rest) {
    std::vector<CallArg> args = {{"input", &input, false}};
    for (int k = 0; k < 4; ++k) args.push_back({kGuidanceNames[k], &guidance[k], false});
    args.insert(args.end(), rest);
    return args;
}

// The SGA forward's tensors: input and guidance as above; temp_out, output and
// mask like input.
inline void check_sga_forward(const char* fn, const at::Device& device, const at::Tensor& input,
                              const at::Tensor* guidance, const at::Tensor& temp_out,
                              const at::Tensor& output, const at::Tensor& mask) {
    check_sga_input(fn, device, input, guidance);
    check_like(fn, "temp_out", temp_out, input);
    check_like(fn, "output", output, input);
    check_like(fn, "mask", mask, input);
    check_separate(fn, sga_call_args(input, guidance,
                                     {{"temp_out", &temp_out, true},
                                      {"output", &output, true},
                                      {"mask", &mask, true}}));
}

// The SGA backward's tensors: input and guidance as above; temp_out, mask,
// gradOutput, temp_grad and gradInput like input; max_idx with one element per
// pixel of every plane; each guidance gradient like its guidance tensor. The
// call writes temp_out, max_idx, temp_grad, gradInput and the four gradients.
inline void check_sga_backward(const char* fn, const at::Device& device, const at::Tensor& input,
                               const at::Tensor* guidance, const at::Tensor& temp_out,
                               const at::Tensor& mask, const at::Tensor& max_idx,
                               const at::Tensor& gradOutput, const at::Tensor& temp_grad,
                               const at::Tensor& gradInput, const at::Tensor* grads) {
    check_sga_input(fn, device, input, guidance);
    check_like(fn, "temp_out", temp_out, input);
    check_like(fn, "mask", mask, input);
    check_like(fn, "gradOutput", gradOutput, input);
    check_like(fn, "temp_grad", temp_grad, input);
    check_like(fn, "gradInput", gradInput, input);
    check_placed(fn, "max_idx", max_idx, device);
    const int64_t pixels = input.size(0) * input.size(1) * input.size(3) * input.size(4);
    TORCH_CHECK(max_idx.numel() == pixels, fn,
                ": max_idx must hold num*channel*height*width = ", pixels, " elements, got ",
                max_idx.numel());
    for (int k = 0; k < 4; ++k) check_like(fn, kGuidanceGradNames[k], grads[k], guidance[k]);
    std::vector<CallArg> args = sga_call_args(input, guidance,
                                              {{"temp_out", &temp_out, true},
                                               {"mask", &mask, false},
                                               {"max_idx", &max_idx, true},
                                               {"gradOutput", &gradOutput, false},
                                               {"temp_grad", &temp_grad, true},
                                               {"gradInput", &gradInput, true}});
    for (int k = 0; k < 4; ++k) args.push_back({kGuidanceGradNames[k], &grads[k], true});
    check_separate(fn, args);
}

// LGA weights: (N, 3*wsize^2, H, W) for a 4-D input (2-D form), (N, C, 3*wsize^2,
// H, W) for a 5-D input (3-D form), placed like input.
inline void check_lga_filters(const char* fn, const char* name, const at::Tensor& filters,
                              const at::Tensor& input, int form_dims, int radius) {
    const int64_t wsize = 2 * int64_t(radius) + 1;
    std::vector<int64_t> fshape(input.sizes().begin(), input.sizes().end());
    fshape[form_dims - 3] = 3 * wsize * wsize;
    check_shaped(fn, name, filters, input.device(), fshape);
}

// The LGA forward's tensors, for both builds. A negative radius reads no
// weight and adds nothing, so `filters` is then not checked.
inline void check_lga_forward(const char* fn, const at::Device& device, int form_dims,
                              const at::Tensor& input, const at::Tensor& filters,
                              const at::Tensor& output, int radius) {
    check_dim(fn, "input", input, form_dims);
    check_placed(fn, "input", input, device);
    check_like(fn, "output", output, input);
    if (radius >= 0) check_lga_filters(fn, "filters", filters, input, form_dims, radius);
    check_separate(fn, {{"input", &input, false},
                        {"filters", &filters, false},
                        {"output", &output, true}});
}

// The LGA backward's tensors, for both builds: gradOutput and gradInput like
// input, gradFilters like filters. The call writes gradInput and gradFilters.
// A negative radius, for which the forward adds nothing, has zero gradients:
// the call then only clears gradInput, and `filters` is not checked.
inline void check_lga_backward(const char* fn, const at::Device& device, int form_dims,
                               const at::Tensor& input, const at::Tensor& filters,
                               const at::Tensor& gradOutput, const at::Tensor& gradInput,
                               const at::Tensor& gradFilters, int radius) {
    check_dim(fn, "input", input, form_dims);
    check_placed(fn, "input", input, device);
    if (radius >= 0) check_lga_filters(fn, "filters", filters, input, form_dims, radius);
    check_like(fn, "gradOutput", gradOutput, input);
    check_like(fn, "gradInput", gradInput, input);
    check_like(fn, "gradFilters", gradFilters, filters);
    check_separate(fn, {{"input", &input, false},
                        {"filters", &filters, false},
                        {"gradOutput", &gradOutput, false},
                        {"gradInput", &gradInput, true},
                        {"gradFilters", &gradFilters, true}});
}

}  // namespace lumora
