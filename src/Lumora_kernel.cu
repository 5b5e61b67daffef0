// Host launchers and CUDA kernels of SGA and LGA (module Lumora). The
// per-work-item bodies are those of common/sga_bodies.h and common/lga_bodies.h,
// instantiated with fused multiply-adds, and the argument checks those of
// common/checks.h; this file adds the thread mapping and the launch sequences.
//
// Every launch uses 256-thread blocks and a grid from its own count, and goes to
// the current stream of the tensors' device; launches with a count of 0 and
// empty copies are skipped. After issuing its work a launcher reads the
// runtime's error state (without waiting for the device) and raises on failure.
#include <ATen/ATen.h>

#include "Lumora_kernel.h"
#include "common/checks.h"
#include "common/dims.h"
#include "common/grid.h"
#include "common/device_compat.h"
#include "common/lga_bodies.h"
#include "common/sga_bodies.h"

using lumora::Fused;

namespace {

constexpr int kThreads = 256;

// With grids from grid_for, the largest work-item index is below 2^31, so it
// fits in an int.
__device__ __forceinline__ int work_item() { return int(blockIdx.x * blockDim.x + threadIdx.x); }

dim3 grid_for(int n) { return dim3(lumora::blocks_for(n, kThreads)); }

}  // namespace

extern "C" {

__global__ void Max(const int n, const float* top_temp, float* top_data, float* mask,
                    const int mask_index) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_max_element(index, top_temp, top_data, mask, mask_index);
}

__global__ void get_temp_grad(const int n, const float* gradOutput, const float* mask,
                              float* temp_grad, const int mask_index) {
    const int index = work_item();
    if (index >= n) return;
    if (int(mask[index]) == mask_index) temp_grad[index] = gradOutput[index];
}

__global__ void MaxDepth(const int n, const float* top_data, const int step, const int depth,
                         float* idx) {
    const int index = work_item();
    if (index >= n) return;
    const int pix = index % step;
    const int base = (index - pix) * depth + pix;
    int best = 0;
    for (int d = 1; d < depth; ++d)
        if (top_data[base + best * step] < top_data[base + d * step]) best = d;
    idx[index] = float(best);
}

__global__ void sga_down_forward(const int n, const float* filters, const int height,
                                 const int width, const int depth, const int wsize,
                                 float* top_data) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_forward_item<Fused>(0, index, filters, height, width, depth, wsize, top_data);
}

__global__ void sga_up_forward(const int n, const float* filters, const int height, const int width,
                               const int depth, const int wsize, float* top_data) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_forward_item<Fused>(1, index, filters, height, width, depth, wsize, top_data);
}

__global__ void sga_right_forward(const int n, const float* filters, const int height,
                                  const int width, const int depth, const int wsize,
                                  float* top_data) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_forward_item<Fused>(2, index, filters, height, width, depth, wsize, top_data);
}

__global__ void sga_left_forward(const int n, const float* filters, const int height,
                                 const int width, const int depth, const int wsize,
                                 float* top_data) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_forward_item<Fused>(3, index, filters, height, width, depth, wsize, top_data);
}

__global__ void sga_down_data_backward(const int n, const float* filters, float* top_diff,
                                       const float* idx, const int height, const int width,
                                       const int depth, const int wsize, float* bottom_diff) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_data_backward_item<Fused>(0, index, filters, top_diff, idx, height, width, depth,
                                          wsize, bottom_diff);
}

__global__ void sga_up_data_backward(const int n, const float* filters, float* top_diff,
                                     const float* idx, const int height, const int width,
                                     const int depth, const int wsize, float* bottom_diff) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_data_backward_item<Fused>(1, index, filters, top_diff, idx, height, width, depth,
                                          wsize, bottom_diff);
}

__global__ void sga_right_data_backward(const int n, const float* filters, float* top_diff,
                                        const float* idx, const int height, const int width,
                                        const int depth, const int wsize, float* bottom_diff) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_data_backward_item<Fused>(2, index, filters, top_diff, idx, height, width, depth,
                                          wsize, bottom_diff);
}

__global__ void sga_left_data_backward(const int n, const float* filters, float* top_diff,
                                       const float* idx, const int height, const int width,
                                       const int depth, const int wsize, float* bottom_diff) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_data_backward_item<Fused>(3, index, filters, top_diff, idx, height, width, depth,
                                          wsize, bottom_diff);
}

__global__ void sga_down_weight_backward(const int n, const float* bottom_data,
                                         const float* top_data, const float* temp_diff,
                                         const float* idx, const int height, const int width,
                                         const int depth, const int wsize, float* filters_diff) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_weight_backward_item<Fused>(0, index, bottom_data, top_data, temp_diff, idx,
                                            height, width, depth, wsize, filters_diff);
}

__global__ void sga_up_weight_backward(const int n, const float* bottom_data, const float* top_data,
                                       const float* temp_diff, const float* idx, const int height,
                                       const int width, const int depth, const int wsize,
                                       float* filters_diff) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_weight_backward_item<Fused>(1, index, bottom_data, top_data, temp_diff, idx,
                                            height, width, depth, wsize, filters_diff);
}

__global__ void sga_right_weight_backward(const int n, const float* bottom_data,
                                          const float* top_data, const float* temp_diff,
                                          const float* idx, const int height, const int width,
                                          const int depth, const int wsize, float* filters_diff) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_weight_backward_item<Fused>(2, index, bottom_data, top_data, temp_diff, idx,
                                            height, width, depth, wsize, filters_diff);
}

__global__ void sga_left_weight_backward(const int n, const float* bottom_data,
                                         const float* top_data, const float* temp_diff,
                                         const float* idx, const int height, const int width,
                                         const int depth, const int wsize, float* filters_diff) {
    const int index = work_item();
    if (index >= n) return;
    lumora::sga_weight_backward_item<Fused>(3, index, bottom_data, top_data, temp_diff, idx,
                                            height, width, depth, wsize, filters_diff);
}

__global__ void lga_filtering_forward(const int n, const float* bottom_data, const float* filters,
                                      const int height, const int width, const int channel,
                                      const int radius, float* top_data) {
    const int index = work_item();
    if (index >= n) return;
    lumora::lga_forward_elements<Fused, 1>(index, bottom_data, filters, height, width, channel,
                                           radius, top_data);
}

__global__ void lga_filter_backward(const int n, const float* bottom_data, const float* top_diff,
                                    const int height, const int width, const int channel,
                                    const int radius, float* filter_diff) {
    const int index = work_item();
    if (index >= n) return;
    lumora::lga_filter_backward_element<Fused>(index, bottom_data, top_diff, height, width,
                                               channel, radius, filter_diff);
}

__global__ void lga_data_backward(const int n, const float* filters, const float* top_diff,
                                  const int height, const int width, const int channel,
                                  const int radius, float* bottom_diff) {
    const int index = work_item();
    if (index >= n) return;
    lumora::lga_data_backward_element<Fused>(index, filters, top_diff, height, width, channel,
                                             radius, bottom_diff);
}

}  // extern "C"

namespace {

// Issues the work of one call on one stream and reports the first failure.
class Issuer {
  public:
    Issuer(const char* fn, const at::Device& device)
        : fn_(fn), guard_(device), stream_(lumora::current_stream(device)) {}

    void copy(float* dst, const float* src, int count) {
        if (count > 0)
            note(cudaMemcpyAsync(dst, src, size_t(count) * sizeof(float),
                                 cudaMemcpyDeviceToDevice, stream_));
    }
    void zero(float* dst, int count) {
        if (count > 0) note(cudaMemsetAsync(dst, 0, size_t(count) * sizeof(float), stream_));
    }
    cudaStream_t stream() const { return stream_; }

    // Reads the error state left by the work issued so far; never waits. The
    // launchers mark the tensors they wrote before this, since work issued
    // ahead of a failure may have run.
    void finish() {
        note(cudaGetLastError());
        TORCH_CHECK(first_ == cudaSuccess, fn_, ": CUDA error: ", cudaGetErrorString(first_));
    }

  private:
    void note(cudaError_t e) {
        if (first_ == cudaSuccess && e != cudaSuccess) first_ = e;
    }

    const char* fn_;
    lumora::DeviceGuard guard_;
    cudaStream_t stream_;
    cudaError_t first_ = cudaSuccess;
};

// Launches `kernel` for `count` work items, the count its first argument, on
// the issuer's stream; a count of 0 launches nothing.
#define LUMORA_ISSUE(issuer, kernel, count, ...)                                                \
    do {                                                                                        \
        const int work_items = (count);                                                         \
        if (work_items > 0)                                                                     \
            LUMORA_LAUNCH(kernel, grid_for(work_items), dim3(kThreads), 0, (issuer).stream(),   \
                          work_items, __VA_ARGS__);                                             \
    } while (0)

void lga_forward_launch(const char* fn, int form_dims, const at::Tensor& input,
                        const at::Tensor& filters, const at::Tensor& output, int radius) {
    const lumora::LgaDims s = lumora::read_lga_dims(input, form_dims);
    float* top = output.data_ptr<float>();
    const float* w = filters.data_ptr<float>();
    const float* bottom = input.data_ptr<float>();
    lumora::check_device_memory(fn, "input", input);
    lumora::check_lga_forward(fn, input.device(), form_dims, input, filters, output, radius);
    const int n = int(input.numel());
    // A negative radius has an empty window: output stays as it is.
    if (n == 0 || radius < 0) return;
    Issuer issue(fn, input.device());
    LUMORA_ISSUE(issue, lga_filtering_forward, n, bottom, w, s.height, s.width, s.channel, radius,
                 top);
    lumora::mark_written(output);
    issue.finish();
}

void lga_backward_launch(const char* fn, int form_dims, const at::Tensor& input,
                         const at::Tensor& filters, const at::Tensor& gradOutput,
                         const at::Tensor& gradInput, const at::Tensor& gradFilters, int radius) {
    // Everything is read and checked before any work is issued, so a refused
    // call changes nothing.
    const lumora::LgaDims s = lumora::read_lga_dims(input, form_dims);
    float* grad_filters = gradFilters.data_ptr<float>();
    const float* grad_output = gradOutput.data_ptr<float>();
    const float* bottom = input.data_ptr<float>();
    float* grad_input = gradInput.data_ptr<float>();
    const float* w = filters.data_ptr<float>();
    lumora::check_device_memory(fn, "input", input);
    lumora::check_lga_backward(fn, input.device(), form_dims, input, filters, gradOutput,
                               gradInput, gradFilters, radius);
    const int nf = int(filters.numel());
    const int n = int(input.numel());
    if (n == 0 && nf == 0) return;
    Issuer issue(fn, input.device());
    if (radius < 0) {
        // The forward adds nothing for a negative radius: both gradients are
        // zero, so gradInput is cleared and nothing is added to gradFilters.
        issue.zero(grad_input, n);
        lumora::mark_written(gradInput);
        issue.finish();
        return;
    }
    LUMORA_ISSUE(issue, lga_filter_backward, nf, bottom, grad_output, s.height, s.width,
                 s.channel, radius, grad_filters);
    issue.zero(grad_input, n);
    LUMORA_ISSUE(issue, lga_data_backward, n, w, grad_output, s.height, s.width, s.channel,
                 radius, grad_input);
    lumora::mark_written({&gradInput, &gradFilters});
    issue.finish();
}

}  // namespace

extern "C" {

void sga_kernel_forward(at::Tensor input, at::Tensor guidance_down, at::Tensor guidance_up,
                        at::Tensor guidance_right, at::Tensor guidance_left, at::Tensor temp_out,
                        at::Tensor output, at::Tensor mask) {
    const char* fn = "sga_cuda_forward";
    const lumora::SgaDims s = lumora::read_sga_dims(input, guidance_down);
    float* top_data = output.data_ptr<float>();
    float* top_temp = temp_out.data_ptr<float>();
    float* top_mask = mask.data_ptr<float>();
    const float* bottom_data = input.data_ptr<float>();
    const float* g[4] = {guidance_down.data_ptr<float>(), guidance_up.data_ptr<float>(),
                         guidance_right.data_ptr<float>(), guidance_left.data_ptr<float>()};
    const at::Tensor guidance[4] = {guidance_down, guidance_up, guidance_right, guidance_left};
    lumora::check_device_memory(fn, "input", input);
    lumora::check_sga_forward(fn, input.device(), input, guidance, temp_out, output, mask);
    const int N = int(input.numel());
    if (N == 0) return;

    Issuer issue(fn, input.device());
    const int h = s.height, w = s.width, d = s.depth, k = s.wsize;
    issue.copy(top_temp, bottom_data, N);
    LUMORA_ISSUE(issue, sga_down_forward, s.lines(0), g[0], h, w, d, k, top_temp);
    issue.copy(top_data, top_temp, N);
    issue.copy(top_temp, bottom_data, N);
    LUMORA_ISSUE(issue, sga_up_forward, s.lines(1), g[1], h, w, d, k, top_temp);
    LUMORA_ISSUE(issue, Max, N, top_temp, top_data, top_mask, 1);
    issue.copy(top_temp, bottom_data, N);
    LUMORA_ISSUE(issue, sga_right_forward, s.lines(2), g[2], h, w, d, k, top_temp);
    LUMORA_ISSUE(issue, Max, N, top_temp, top_data, top_mask, 2);
    issue.copy(top_temp, bottom_data, N);
    LUMORA_ISSUE(issue, sga_left_forward, s.lines(3), g[3], h, w, d, k, top_temp);
    LUMORA_ISSUE(issue, Max, N, top_temp, top_data, top_mask, 3);
    lumora::mark_written({&temp_out, &output, &mask});
    issue.finish();
}

void sga_kernel_backward(at::Tensor input, at::Tensor guidance_down, at::Tensor guidance_up,
                         at::Tensor guidance_right, at::Tensor guidance_left, at::Tensor temp_out,
                         at::Tensor mask, at::Tensor max_idx, at::Tensor gradOutput,
                         at::Tensor temp_grad, at::Tensor gradInput, at::Tensor grad_down,
                         at::Tensor grad_up, at::Tensor grad_right, at::Tensor grad_left) {
    const char* fn = "sga_cuda_backward";
    const lumora::SgaDims s = lumora::read_sga_dims(input, guidance_down);
    const float* bottom_data = input.data_ptr<float>();
    const float* g[4] = {guidance_down.data_ptr<float>(), guidance_up.data_ptr<float>(),
                         guidance_right.data_ptr<float>(), guidance_left.data_ptr<float>()};
    float* top_temp = temp_out.data_ptr<float>();
    const float* top_mask = mask.data_ptr<float>();
    float* idx = max_idx.data_ptr<float>();
    const float* grad_output = gradOutput.data_ptr<float>();
    float* tgrad = temp_grad.data_ptr<float>();
    float* grad_input = gradInput.data_ptr<float>();
    float* gg[4] = {grad_down.data_ptr<float>(), grad_up.data_ptr<float>(),
                    grad_right.data_ptr<float>(), grad_left.data_ptr<float>()};

    const at::Tensor guidance[4] = {guidance_down, guidance_up, guidance_right, guidance_left};
    const at::Tensor grads[4] = {grad_down, grad_up, grad_right, grad_left};
    lumora::check_device_memory(fn, "input", input);
    lumora::check_sga_backward(fn, input.device(), input, guidance, temp_out, mask, max_idx,
                               gradOutput, temp_grad, gradInput, grads);
    const int N = int(input.numel());
    if (N == 0) return;  // depth, height and width are then all at least 1

    Issuer issue(fn, input.device());
    const int h = s.height, w = s.width, d = s.depth, k = s.wsize;
    const int pixels = s.pixels(), step = s.step();
    // A direction's share of gradOutput (where mask holds its code) into
    // temp_grad, and the best depth of each pixel of its result in temp_out.
    auto masked_gradient = [&](int code) {
        issue.zero(tgrad, N);
        LUMORA_ISSUE(issue, get_temp_grad, N, grad_output, top_mask, tgrad, code);
        LUMORA_ISSUE(issue, MaxDepth, pixels, top_temp, step, d, idx);
    };

    // Left: temp_out still holds the left result of the forward pass.
    masked_gradient(3);
    LUMORA_ISSUE(issue, sga_left_data_backward, s.lines(3), g[3], tgrad, idx, h, w, d, k,
                 grad_input);
    LUMORA_ISSUE(issue, sga_left_weight_backward, pixels, bottom_data, top_temp, tgrad, idx, h,
                 w, d, k, gg[3]);
    // Down, up and right: each direction's forward result is recomputed first.
    issue.copy(top_temp, bottom_data, N);
    LUMORA_ISSUE(issue, sga_down_forward, s.lines(0), g[0], h, w, d, k, top_temp);
    masked_gradient(0);
    LUMORA_ISSUE(issue, sga_down_data_backward, s.lines(0), g[0], tgrad, idx, h, w, d, k,
                 grad_input);
    LUMORA_ISSUE(issue, sga_down_weight_backward, pixels, bottom_data, top_temp, tgrad, idx, h,
                 w, d, k, gg[0]);
    issue.copy(top_temp, bottom_data, N);
    LUMORA_ISSUE(issue, sga_up_forward, s.lines(1), g[1], h, w, d, k, top_temp);
    masked_gradient(1);
    LUMORA_ISSUE(issue, sga_up_data_backward, s.lines(1), g[1], tgrad, idx, h, w, d, k,
                 grad_input);
    LUMORA_ISSUE(issue, sga_up_weight_backward, pixels, bottom_data, top_temp, tgrad, idx, h, w,
                 d, k, gg[1]);
    issue.copy(top_temp, bottom_data, N);
    LUMORA_ISSUE(issue, sga_right_forward, s.lines(2), g[2], h, w, d, k, top_temp);
    masked_gradient(2);
    LUMORA_ISSUE(issue, sga_right_data_backward, s.lines(2), g[2], tgrad, idx, h, w, d, k,
                 grad_input);
    LUMORA_ISSUE(issue, sga_right_weight_backward, pixels, bottom_data, top_temp, tgrad, idx, h,
                 w, d, k, gg[2]);
    lumora::mark_written({&temp_out, &max_idx, &temp_grad, &gradInput, &grad_down, &grad_up,
                          &grad_right, &grad_left});
    issue.finish();
}

void lga_forward(at::Tensor input, at::Tensor filters, at::Tensor output, int radius) {
    lga_forward_launch("lga_cuda_forward", 4, input, filters, output, radius);
}

void lga3d_forward(at::Tensor input, at::Tensor filters, at::Tensor output, int radius) {
    lga_forward_launch("lga3d_cuda_forward", 5, input, filters, output, radius);
}

void lga_backward(at::Tensor input, at::Tensor filters, at::Tensor gradOutput,
                  at::Tensor gradInput, at::Tensor gradFilters, int radius) {
    lga_backward_launch("lga_cuda_backward", 4, input, filters, gradOutput, gradInput, gradFilters,
                        radius);
}

void lga3d_backward(at::Tensor input, at::Tensor filters, at::Tensor gradOutput,
                    at::Tensor gradInput, at::Tensor gradFilters, int radius) {
    lga_backward_launch("lga3d_cuda_backward", 5, input, filters, gradOutput, gradInput,
                        gradFilters, radius);
}

}  // extern "C"
