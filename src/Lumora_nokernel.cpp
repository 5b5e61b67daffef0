// Host routines of SGA and LGA (module Lumora_cpu): the operator's forwards
// with their argument checks, the in-place direction routines and host copies
// of the GPU kernels. The recurrences live in common/sga_recurrence.h,
// common/sga_bodies.h and common/lga_bodies.h, shared with the CUDA kernels;
// the whole-tensor forwards on host vectors and threads in cpu_forward/.
#include "Lumora_nokernel.h"

#include <ATen/Parallel.h>

#include "common/checks.h"
#include "common/dims.h"
#include "common/host_parallel.h"
#include "common/lga_bodies.h"
#include "common/sga_bodies.h"
#include "cpu_forward/lga_forward.h"
#include "cpu_forward/sga_forward.h"

using lumora::RoundEach;
using lumora::grain_for;

namespace {

// The exported in-place direction routines: one scan line per index.
void direction_in_place(int direction, int n, const float* filters, int height, int width,
                        int depth, int wsize, float* top_data) {
    // With no scan lines there is nothing to update, so top_data stays as it is and no threads are
    // used.
    if (n <= 0) return;
    // Directions 0 and 1 (down, up) step along a column, 2 and 3 (right, left) along a row. With
    // height 4, width 6 and depth 8, a line holds 4 * 8 = 32 elements for down and 6 * 8 = 48 for
    // right.
    const int line_length = direction < 2 ? height : width;
    // The grain is derived from the elements in one line, widened to 64 bits before the product so
    // that it cannot wrap. Splitting the range over threads while working in place relies on no
    // line touching the elements of another.
    at::parallel_for(0, n, grain_for(int64_t(line_length) * depth), [&](int64_t b, int64_t e) {
        // Each thread handles its own half-open chunk [b, e). The narrowing to int below loses
        // nothing, because i stays under the int n.
        for (int64_t i = b; i < e; ++i)
            lumora::sga_forward_item<RoundEach>(direction, int(i), filters, height, width, depth,
                                                wsize, top_data);
    });
}

void lga_forward_impl(const char* fn, int form_dims, const at::Tensor& input,
                      const at::Tensor& filters, const at::Tensor& output, int radius) {
    // Sizes, then the typed pointers, in the order the operator reads them.
    const lumora::LgaDims s = lumora::read_lga_dims(input, form_dims);
    // data_ptr<float>() throws when the element type is not float, so a wrong type is reported
    // here, before the device and shape checks. The pointers are not dereferenced until those
    // checks have passed; moving these lines changes which error a caller sees first.
    float* top = output.data_ptr<float>();
    const float* w = filters.data_ptr<float>();
    const float* bottom = input.data_ptr<float>();
    // Besides shapes and overlap, this bounds the element count at 2^31 - 1, which is what makes
    // the int(input.numel()) below lossless. The name in fn appears in the error messages.
    lumora::check_lga_forward(fn, at::Device(at::kCPU), form_dims, input, filters, output, radius);
    // A negative radius has an empty window: output stays as it is.
    if (input.numel() == 0 || radius < 0) return;
    // The first argument is the total element count, not a number of lines or images: an input of
    // shape 2 x 3 x 4 x 5 passes 120. The results are added to what output already holds, so a
    // caller wanting the plain window sums must clear it first.
    lga_filtering_forward(int(input.numel()), bottom, w, s.height, s.width, s.channel, radius,
                          top);
    // Reached after an actual write; the early return above leaves both the data and the version
    // of output unchanged.
    lumora::mark_written(output);
}

}  // namespace

extern "C" {

void sga_nokernel_forward(at::Tensor input, at::Tensor guidance_down, at::Tensor guidance_up,
                          at::Tensor guidance_right, at::Tensor guidance_left,
                          at::Tensor temp_out, at::Tensor output, at::Tensor mask) {
    // The order is the direction numbering used throughout: 0 down, 1 up, 2 right, 3 left. It also
    // matches kGuidanceNames, so an error names the tensor that caused it. The copies are handles
    // to the same storage.
    const at::Tensor guidance[4] = {guidance_down, guidance_up, guidance_right, guidance_left};
    const lumora::SgaForwardArgs a =
        lumora::read_sga_forward(input, guidance, temp_out, output, mask);
    // The call writes temp_out, output and mask while it still needs input and guidance, so the
    // check refuses shared memory between any written tensor and another argument. It also
    // requires at least 5 weight planes in the guidance.
    lumora::check_sga_forward("sga_nocuda_forward", at::Device(at::kCPU), input, guidance,
                              temp_out, output, mask);
    // An empty input passes the checks first, so a badly shaped call still raises, and then
    // returns without bumping any version.
    if (input.numel() == 0) return;

    // The down result is the starting maximum; each later direction is folded
    // into output and mask as its values are made (up's codes reach mask in the
    // row phase), which gives the same bits as a separate maximum pass.
    // temp_out ends with the left result.
    lumora::host::sga_forward(a.dims, a.input, a.guidance, a.output, a.mask, a.temp,
                              lumora::host::SgaKeep::kAll);
    // These are the same three tensors that check_sga_forward lists as written; the two lists must
    // change together, or autograd could miss an overwritten tensor.
    lumora::mark_written({&temp_out, &output, &mask});
}

void sga_nokernel_backward(at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor,
                           at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor,
                           at::Tensor, at::Tensor, at::Tensor) {}

// n counts scan lines, not elements. A volume of num 2, channel 3, depth 8, height 4 and width 6
// has 1152 elements, and a column line covers 4 * 8 = 32 of them, so n is 36.
void sga_down_forward(const int n, const float* filters, const int height, const int width,
                      const int depth, const int wsize, float* top_data) {
    direction_in_place(0, n, filters, height, width, depth, wsize, top_data);
}
// The literal 1 alone separates this from the down routine; n is again num * channel * width.
void sga_up_forward(const int n, const float* filters, const int height, const int width,
                    const int depth, const int wsize, float* top_data) {
    direction_in_place(1, n, filters, height, width, depth, wsize, top_data);
}
// Lines are rows here, so n is num * channel * height, 24 for the volume traced at
// sga_down_forward.
void sga_right_forward(const int n, const float* filters, const int height, const int width,
                       const int depth, const int wsize, float* top_data) {
    direction_in_place(2, n, filters, height, width, depth, wsize, top_data);
}
void sga_left_forward(const int n, const float* filters, const int height, const int width,
                      const int depth, const int wsize, float* top_data) {
    direction_in_place(3, n, filters, height, width, depth, wsize, top_data);
}

// n counts elements here, unlike in the direction routines. mask_index is the code handed on for
// the direction held in top_temp. The tensor forward does not come through here, since it folds
// the maximum in while computing.
void Max(const int n, const float* top_temp, float* top_data, float* mask, const int mask_index) {
    for (int i = 0; i < n; ++i) lumora::sga_max_element(i, top_temp, top_data, mask, mask_index);
}

// top_diff is taken as mutable while filters and idx are const, so a caller must not count on
// top_diff surviving the call.
void sga_down_data_backward(const int n, const float* filters, float* top_diff, const float* idx,
                            const int height, const int width, const int depth, const int wsize,
                            float* bottom_diff) {
    // Runs on the calling thread in ascending i, unlike the forward routines, so items that touch
    // a common element of bottom_diff cannot race. Splitting this loop over threads would first
    // need proof that the items are disjoint.
    for (int i = 0; i < n; ++i)
        lumora::sga_data_backward_item<RoundEach>(0, i, filters, top_diff, idx, height, width,
                                                  depth, wsize, bottom_diff);
}

void sga_up_data_backward(const int n, const float* filters, float* top_diff, const float* idx,
                          const int height, const int width, const int depth, const int wsize,
                          float* bottom_diff) {
    for (int i = 0; i < n; ++i)
        lumora::sga_data_backward_item<RoundEach>(1, i, filters, top_diff, idx, height, width,
                                                  depth, wsize, bottom_diff);
}

void sga_right_data_backward(const int n, const float* filters, float* top_diff, const float* idx,
                             const int height, const int width, const int depth, const int wsize,
                             float* bottom_diff) {
    for (int i = 0; i < n; ++i)
        lumora::sga_data_backward_item<RoundEach>(2, i, filters, top_diff, idx, height, width,
                                                  depth, wsize, bottom_diff);
}

void sga_left_data_backward(const int n, const float* filters, float* top_diff, const float* idx,
                            const int height, const int width, const int depth, const int wsize,
                            float* bottom_diff) {
    for (int i = 0; i < n; ++i)
        lumora::sga_data_backward_item<RoundEach>(3, i, filters, top_diff, idx, height, width,
                                                  depth, wsize, bottom_diff);
}

// Reads both bottom_data and top_data, which the data gradient does not need, and takes its
// incoming gradient as const; filters_diff is the one array it can write.
void sga_down_weight_backward(const int n, const float* bottom_data, const float* top_data,
                              const float* temp_diff, const float* idx, const int height,
                              const int width, const int depth, const int wsize,
                              float* filters_diff) {
    for (int i = 0; i < n; ++i)
        lumora::sga_weight_backward_item<RoundEach>(0, i, bottom_data, top_data, temp_diff, idx,
                                                    height, width, depth, wsize, filters_diff);
}

void sga_up_weight_backward(const int n, const float* bottom_data, const float* top_data,
                            const float* temp_diff, const float* idx, const int height,
                            const int width, const int depth, const int wsize,
                            float* filters_diff) {
    for (int i = 0; i < n; ++i)
        lumora::sga_weight_backward_item<RoundEach>(1, i, bottom_data, top_data, temp_diff, idx,
                                                    height, width, depth, wsize, filters_diff);
}

void sga_right_weight_backward(const int n, const float* bottom_data, const float* top_data,
                               const float* temp_diff, const float* idx, const int height,
                               const int width, const int depth, const int wsize,
                               float* filters_diff) {
    for (int i = 0; i < n; ++i)
        lumora::sga_weight_backward_item<RoundEach>(2, i, bottom_data, top_data, temp_diff, idx,
                                                    height, width, depth, wsize, filters_diff);
}

void sga_left_weight_backward(const int n, const float* bottom_data, const float* top_data,
                              const float* temp_diff, const float* idx, const int height,
                              const int width, const int depth, const int wsize,
                              float* filters_diff) {
    for (int i = 0; i < n; ++i)
        lumora::sga_weight_backward_item<RoundEach>(3, i, bottom_data, top_data, temp_diff, idx,
                                                    height, width, depth, wsize, filters_diff);
}

void lga_forward(at::Tensor input, at::Tensor filters, at::Tensor output, int radius) {
    // The 4 puts the weight planes in dimension 4 - 3 = 1, so one set of weights per pixel serves
    // every channel.
    lga_forward_impl("lga_nocuda_forward", 4, input, filters, output, radius);
}

void lga3d_forward(at::Tensor input, at::Tensor filters, at::Tensor output, int radius) {
    // The 5 moves the weight planes to dimension 5 - 3 = 2, which gives each channel its own
    // weights.
    lga_forward_impl("lga3d_nocuda_forward", 5, input, filters, output, radius);
}

// Makes no argument checks: lga_forward_impl has done them before it calls, and a direct caller
// must guarantee array sizes and separate memory itself.
void lga_filtering_forward(const int n, const float* bottom_data, const float* filters,
                           const int height, const int width, const int channel,
                           const int radius, float* top_data) {
    lumora::host::lga_forward(n, bottom_data, filters, height, width, channel, radius, top_data,
                              false);
}

void lga_backward(at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, int) {}
void lga3d_backward(at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, int) {}

// The window sums are linear in the weights, so their gradient needs the input and the output
// gradient but not the weights themselves.
void lga_filter_backward(const int n, const float* bottom_data, const float* top_diff,
                         const int height, const int width, const int channel, const int radius,
                         float* filter_diff) {
    for (int i = 0; i < n; ++i)
        lumora::lga_filter_backward_element<RoundEach>(i, bottom_data, top_diff, height, width,
                                                       channel, radius, filter_diff);
}

// The mirror case of lga_filter_backward: the gradient for the input depends on the weights and
// the output gradient, so bottom_data is not a parameter.
void lga_data_backward(const int n, const float* filters, const float* top_diff,
                       const int height, const int width, const int channel, const int radius,
                       float* bottom_diff) {
    for (int i = 0; i < n; ++i)
        lumora::lga_data_backward_element<RoundEach>(i, filters, top_diff, height, width,
                                                     channel, radius, bottom_diff);
}

}  // extern "C"

