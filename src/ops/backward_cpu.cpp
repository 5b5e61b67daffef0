// CPU backward of SGA and LGA. The per-work-item bodies are those of the GPU
// kernels (common/sga_bodies.h, common/lga_bodies.h) with separate rounding of
// every product and sum.
//
// SGA runs the GPU launcher's phases (left, down, up, right) one after another.
// Within a phase every step of the sequence (copy of the input, forward
// recompute, get_temp_grad, MaxDepth, data and weight gradients) touches only
// the elements of one scan line and reads nothing of other scan lines, so a
// scan line runs all its steps in one go, and scan lines run in parallel. Each
// element is computed by exactly one work item in a fixed order, so results
// are the same bits at any thread count.
#include "ops/backward_cpu.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/checks.h"
#include "common/dims.h"
#include "common/lga_bodies.h"
#include "common/sga_bodies.h"

namespace lumora_ops {
namespace {

using lumora::RoundEach;

// Elements per parallel task, so that small tensors stay on one thread.
constexpr int64_t kGrainElements = 1 << 15;

int64_t grain_for(int64_t elements_per_item) {
    return std::max<int64_t>(1, kGrainElements / std::max<int64_t>(1, elements_per_item));
}

using SgaDims = lumora::SgaDims;

int line_length(const SgaDims& s, int direction) { return direction < 2 ? s.height : s.width; }

// Pointers of one backward call. `forward_result` holds the left direction's
// forward result on entry; `scratch` receives the recomputed results of the
// other directions (the same buffer in the in-place form).
struct SgaBuffers {
    const float* input;
    const float* guidance[4];
    const float* forward_result;
    float* scratch;
    const float* mask;
    float* max_idx;
    const float* grad_output;
    float* temp_grad;
    float* grad_input;
    float* grad_guidance[4];
};

// All steps of one direction's phase for scan line `index`.
void sga_backward_line(int direction, int index, const SgaDims& s, const SgaBuffers& b,
                       const float* result, float* recompute) {
    const int step = s.step(), depth = s.depth;
    const lumora::ScanLine line =
        lumora::sga_scan_line(direction, index, s.height, s.width, depth, s.wsize);
    const float* g = b.guidance[direction];
    if (recompute != nullptr) {
        for (int i = 0; i < line.length; ++i) {
            const int p = line.base + line.first_offset + i * line.pixel_stride;
            for (int d = 0; d < depth; ++d) recompute[p + d * step] = b.input[p + d * step];
        }
        lumora::sga_forward_item<RoundEach>(direction, index, g, s.height, s.width, depth,
                                            s.wsize, recompute);
    }
    for (int i = 0; i < line.length; ++i) {
        const int offset = line.first_offset + i * line.pixel_stride;
        const int p = line.base + offset;
        for (int d = 0; d < depth; ++d)
            lumora::sga_temp_grad_element(p + d * step, b.grad_output, b.mask, b.temp_grad,
                                          direction);
        lumora::sga_max_depth_pixel(line.base_idx + offset, result, step, depth, b.max_idx);
    }
    lumora::sga_data_backward_item<RoundEach>(direction, index, g, b.temp_grad, b.max_idx,
                                              s.height, s.width, depth, s.wsize, b.grad_input);
    for (int i = 0; i < line.length; ++i) {
        const int pixel = line.base_idx + line.first_offset + i * line.pixel_stride;
        lumora::sga_weight_backward_item<RoundEach>(direction, pixel, b.input, result,
                                                    b.temp_grad, b.max_idx, s.height, s.width,
                                                    depth, s.wsize, b.grad_guidance[direction]);
    }
}

void sga_backward_phases(const SgaDims& s, const SgaBuffers& b) {
    // The left result comes from the forward pass; down, up and right are
    // recomputed into the scratch buffer, as on the GPU.
    static const int order[4] = {3, 0, 1, 2};
    for (int direction : order) {
        const bool left = direction == 3;
        const float* result = left ? b.forward_result : b.scratch;
        float* recompute = left ? nullptr : b.scratch;
        const int64_t work = int64_t(line_length(s, direction)) * s.depth * 8;
        at::parallel_for(0, s.lines(direction), grain_for(work), [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i)
                sga_backward_line(direction, int(i), s, b, result, recompute);
        });
    }
}

struct NamedTensor {
    const char* name;
    const at::Tensor* tensor;
};

// Every tensor of these operators holds float32, checked before anything else.
void check_float(const char* fn, std::initializer_list<NamedTensor> args) {
    for (const auto& a : args)
        TORCH_CHECK(a.tensor->scalar_type() == at::kFloat, fn, ": ", a.name,
                    " must be float32, got ", a.tensor->scalar_type());
}

void check_sga_backward_inputs(const char* fn, const at::Tensor& input,
                               const at::Tensor* guidance, const at::Tensor& temp_out,
                               const at::Tensor& mask, const at::Tensor& grad_output) {
    check_float(fn, {{"input", &input}, {"guidance_down", &guidance[0]},
                     {"guidance_up", &guidance[1]}, {"guidance_right", &guidance[2]},
                     {"guidance_left", &guidance[3]}, {"temp_out", &temp_out}, {"mask", &mask},
                     {"gradOutput", &grad_output}});
    lumora::check_sga_input(fn, at::Device(at::kCPU), input, guidance);
    lumora::check_like(fn, "temp_out", temp_out, input);
    lumora::check_like(fn, "mask", mask, input);
    lumora::check_like(fn, "gradOutput", grad_output, input);
}

}  // namespace

void sga_backward_in_place(const at::Tensor& input, const at::Tensor& guidance_down,
                           const at::Tensor& guidance_up, const at::Tensor& guidance_right,
                           const at::Tensor& guidance_left, const at::Tensor& temp_out,
                           const at::Tensor& mask, const at::Tensor& max_idx,
                           const at::Tensor& grad_output, const at::Tensor& temp_grad,
                           const at::Tensor& grad_input, const at::Tensor& grad_down,
                           const at::Tensor& grad_up, const at::Tensor& grad_right,
                           const at::Tensor& grad_left) {
    const char* fn = "sga_backward_in_place";
    const at::Tensor guidance[4] = {guidance_down, guidance_up, guidance_right, guidance_left};
    const at::Tensor grads[4] = {grad_down, grad_up, grad_right, grad_left};
    check_float(fn, {{"input", &input}, {"guidance_down", &guidance_down},
                     {"guidance_up", &guidance_up}, {"guidance_right", &guidance_right},
                     {"guidance_left", &guidance_left}, {"temp_out", &temp_out},
                     {"mask", &mask}, {"max_idx", &max_idx}, {"gradOutput", &grad_output},
                     {"temp_grad", &temp_grad}, {"gradInput", &grad_input},
                     {"grad_down", &grad_down}, {"grad_up", &grad_up},
                     {"grad_right", &grad_right}, {"grad_left", &grad_left}});
    lumora::check_sga_backward(fn, at::Device(at::kCPU), input, guidance, temp_out, mask,
                               max_idx, grad_output, temp_grad, grad_input, grads);
    const SgaDims s = lumora::read_sga_dims(input, guidance_down);
    lumora::mark_written({&temp_out, &max_idx, &temp_grad, &grad_input, &grad_down, &grad_up,
                          &grad_right, &grad_left});
    if (input.numel() == 0) return;

    SgaBuffers b;
    b.input = input.data_ptr<float>();
    for (int k = 0; k < 4; ++k) {
        b.guidance[k] = guidance[k].data_ptr<float>();
        b.grad_guidance[k] = grads[k].data_ptr<float>();
    }
    b.forward_result = temp_out.data_ptr<float>();
    b.scratch = temp_out.data_ptr<float>();
    b.mask = mask.data_ptr<float>();
    b.max_idx = max_idx.data_ptr<float>();
    b.grad_output = grad_output.data_ptr<float>();
    b.temp_grad = temp_grad.data_ptr<float>();
    b.grad_input = grad_input.data_ptr<float>();
    sga_backward_phases(s, b);
}

std::vector<at::Tensor> sga_backward(const at::Tensor& input, const at::Tensor& guidance_down,
                                     const at::Tensor& guidance_up,
                                     const at::Tensor& guidance_right,
                                     const at::Tensor& guidance_left, const at::Tensor& temp_out,
                                     const at::Tensor& mask, const at::Tensor& grad_output) {
    const char* fn = "sga_backward";
    const at::Tensor guidance[4] = {guidance_down, guidance_up, guidance_right, guidance_left};
    check_sga_backward_inputs(fn, input, guidance, temp_out, mask, grad_output);
    const SgaDims s = lumora::read_sga_dims(input, guidance_down);
    std::vector<at::Tensor> grads = {at::zeros_like(input)};
    for (int k = 0; k < 4; ++k) grads.push_back(at::zeros_like(guidance[k]));
    if (input.numel() == 0) return grads;

    at::Tensor scratch = at::empty_like(input);
    at::Tensor temp_grad = at::empty_like(input);
    at::Tensor max_idx = at::empty({s.num, s.channel, s.height, s.width}, input.options());
    SgaBuffers b;
    b.input = input.data_ptr<float>();
    for (int k = 0; k < 4; ++k) {
        b.guidance[k] = guidance[k].data_ptr<float>();
        b.grad_guidance[k] = grads[k + 1].data_ptr<float>();
    }
    b.forward_result = temp_out.data_ptr<float>();
    b.scratch = scratch.data_ptr<float>();
    b.mask = mask.data_ptr<float>();
    b.max_idx = max_idx.data_ptr<float>();
    b.grad_output = grad_output.data_ptr<float>();
    b.temp_grad = temp_grad.data_ptr<float>();
    b.grad_input = grads[0].data_ptr<float>();
    sga_backward_phases(s, b);
    return grads;
}

void lga_backward_in_place(const at::Tensor& input, const at::Tensor& filters,
                           const at::Tensor& grad_output, const at::Tensor& grad_input,
                           const at::Tensor& grad_filters, int radius, int form_dims) {
    const char* fn = form_dims == 4 ? "lga_backward" : "lga3d_backward";
    TORCH_CHECK(form_dims == 4 || form_dims == 5, fn, ": form_dims must be 4 or 5, got ",
                form_dims);
    check_float(fn, {{"input", &input}, {"filters", &filters}, {"gradOutput", &grad_output},
                     {"gradInput", &grad_input}, {"gradFilters", &grad_filters}});
    lumora::check_lga_backward(fn, at::Device(at::kCPU), form_dims, input, filters, grad_output,
                               grad_input, grad_filters, radius);
    lumora::mark_written({&grad_input, &grad_filters});
    const lumora::LgaDims dims = lumora::read_lga_dims(input, form_dims);
    const int channel = dims.channel, height = dims.height, width = dims.width;
    const int n = int(input.numel()), nf = int(filters.numel());
    const float* bottom = input.data_ptr<float>();
    const float* w = filters.data_ptr<float>();
    const float* top_diff = grad_output.data_ptr<float>();
    float* bottom_diff = grad_input.data_ptr<float>();
    float* filter_diff = grad_filters.data_ptr<float>();
    if (radius < 0) {  // an empty window: zero gradients
        grad_input.zero_();
        return;
    }
    const int64_t window = 3 * (2 * int64_t(radius) + 1) * (2 * int64_t(radius) + 1);
    at::parallel_for(0, nf, grain_for(std::max(1, channel)), [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i)
            lumora::lga_filter_backward_element<RoundEach>(int(i), bottom, top_diff, height,
                                                           width, channel, radius, filter_diff);
    });
    at::parallel_for(0, n, grain_for(window), [&](int64_t begin, int64_t end) {
        std::memset(bottom_diff + begin, 0, sizeof(float) * size_t(end - begin));
        for (int64_t i = begin; i < end; ++i)
            lumora::lga_data_backward_element<RoundEach>(int(i), w, top_diff, height, width,
                                                         channel, radius, bottom_diff);
    });
}

std::vector<at::Tensor> lga_backward(const at::Tensor& input, const at::Tensor& filters,
                                     const at::Tensor& grad_output, int radius, int form_dims) {
    at::Tensor grad_input = at::empty_like(input);
    at::Tensor grad_filters = at::zeros_like(filters);
    lga_backward_in_place(input, filters, grad_output, grad_input, grad_filters, radius,
                          form_dims);
    return {grad_input, grad_filters};
}

void get_temp_grad(const at::Tensor& grad_output, const at::Tensor& mask,
                   const at::Tensor& temp_grad, int mask_index) {
    const char* fn = "get_temp_grad";
    check_float(fn, {{"gradOutput", &grad_output}, {"mask", &mask}, {"temp_grad", &temp_grad}});
    lumora::check_placed(fn, "gradOutput", grad_output, at::Device(at::kCPU));
    lumora::check_like(fn, "mask", mask, grad_output);
    lumora::check_like(fn, "temp_grad", temp_grad, grad_output);
    lumora::check_separate(fn, {{"gradOutput", &grad_output, false}, {"mask", &mask, false},
                                {"temp_grad", &temp_grad, true}});
    lumora::mark_written(temp_grad);
    const float* go = grad_output.data_ptr<float>();
    const float* m = mask.data_ptr<float>();
    float* tg = temp_grad.data_ptr<float>();
    at::parallel_for(0, grad_output.numel(), kGrainElements, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i)
            lumora::sga_temp_grad_element(int(i), go, m, tg, mask_index);
    });
}

void max_depth(const at::Tensor& top_data, const at::Tensor& max_idx) {
    const char* fn = "max_depth";
    check_float(fn, {{"top_data", &top_data}, {"max_idx", &max_idx}});
    lumora::check_dim(fn, "top_data", top_data, 5);
    lumora::check_placed(fn, "top_data", top_data, at::Device(at::kCPU));
    const int64_t num = top_data.size(0), channel = top_data.size(1), depth = top_data.size(2);
    const int64_t height = top_data.size(3), width = top_data.size(4);
    lumora::check_shaped(fn, "max_idx", max_idx, top_data.device(),
                         {num, channel, height, width});
    lumora::check_separate(fn, {{"top_data", &top_data, false}, {"max_idx", &max_idx, true}});
    lumora::mark_written(max_idx);
    if (depth == 0) {  // no depth to choose from: depth 0, as MaxDepth gives for depth 1
        max_idx.zero_();
        return;
    }
    const float* t = top_data.data_ptr<float>();
    float* idx = max_idx.data_ptr<float>();
    const int step = int(height * width);
    at::parallel_for(0, max_idx.numel(), grain_for(depth), [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i)
            lumora::sga_max_depth_pixel(int(i), t, step, int(depth), idx);
    });
}

}  // namespace lumora_ops
