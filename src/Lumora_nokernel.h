// Host routines of the SGA and LGA operators (module Lumora_cpu). All have C
// linkage and are exported unmangled from the module's shared object.
#pragma once

#include <ATen/ATen.h>

#include "common/dims.h"

// Same text as the macro in Lumora_kernel.h, so including both headers is a legal redefinition.
#define LUMORA_EXPORT __attribute__((visibility("default")))

extern "C" {

// SGA forward: the four directions' recurrences folded into `output` by an
// element-wise maximum, the winning direction in `mask`, the left result in
// `temp_out`.
LUMORA_EXPORT void sga_nokernel_forward(at::Tensor input, at::Tensor guidance_down,
                                        at::Tensor guidance_up, at::Tensor guidance_right,
                                        at::Tensor guidance_left, at::Tensor temp_out,
                                        at::Tensor output, at::Tensor mask);
// Accepts its arguments and changes nothing.
LUMORA_EXPORT void sga_nokernel_backward(at::Tensor input, at::Tensor guidance_down,
                                         at::Tensor guidance_up, at::Tensor guidance_right,
                                         at::Tensor guidance_left, at::Tensor temp_out,
                                         at::Tensor mask, at::Tensor max_idx,
                                         at::Tensor gradOutput, at::Tensor temp_grad,
                                         at::Tensor gradInput, at::Tensor grad_down,
                                         at::Tensor grad_up, at::Tensor grad_right,
                                         at::Tensor grad_left);

// One direction's recurrence over `n` scan lines, in place in `top_data`.
LUMORA_EXPORT void sga_down_forward(const int n, const float* filters, const int height,
                                    const int width, const int depth, const int wsize,
                                    float* top_data);
// top_data is both source and result: it must hold the values to aggregate on entry. wsize is the
// number of weight planes per pixel in filters. Nothing is checked, so the minimum of 5 planes
// that sga_nokernel_forward enforces is up to the caller here.
LUMORA_EXPORT void sga_up_forward(const int n, const float* filters, const int height,
                                  const int width, const int depth, const int wsize,
                                  float* top_data);
// Here n is a count of rows over all images and channels. Passing the column count of the down and
// up routines would skip lines when width is below height and run past the arrays when it is
// above.
LUMORA_EXPORT void sga_right_forward(const int n, const float* filters, const int height,
                                     const int width, const int depth, const int wsize,
                                     float* top_data);
// Because each routine overwrites top_data, a caller that combines directions needs a fresh copy
// of the input for each one; running left on the result of right would chain the two recurrences.
LUMORA_EXPORT void sga_left_forward(const int n, const float* filters, const int height,
                                    const int width, const int depth, const int wsize,
                                    float* top_data);
// n is the element count of the arrays, which must all be at least that long. The symbol is plain
// Max, so another C function of that name in the same link would collide.
LUMORA_EXPORT void Max(const int n, const float* top_temp, float* top_data, float* mask,
                       const int mask_index);

// Host copies of the SGA backward kernels; nothing in the module calls them.
LUMORA_EXPORT void sga_down_data_backward(const int n, const float* filters, float* top_diff,
                                          const float* idx, const int height, const int width,
                                          const int depth, const int wsize, float* bottom_diff);
// idx holds indices stored as float. It must be filled before the call and must not share memory
// with an array being written, or a changed value could index out of bounds.
LUMORA_EXPORT void sga_up_data_backward(const int n, const float* filters, float* top_diff,
                                        const float* idx, const int height, const int width,
                                        const int depth, const int wsize, float* bottom_diff);
// As in the forward, n counts rows for right and left, and columns for down and up.
LUMORA_EXPORT void sga_right_data_backward(const int n, const float* filters, float* top_diff,
                                           const float* idx, const int height, const int width,
                                           const int depth, const int wsize, float* bottom_diff);
// filters must be the left guidance weights; all directions share one signature, so the compiler
// cannot tell a mismatched array.
LUMORA_EXPORT void sga_left_data_backward(const int n, const float* filters, float* top_diff,
                                          const float* idx, const int height, const int width,
                                          const int depth, const int wsize, float* bottom_diff);
// filters_diff is laid out like the guidance weights of the same direction, so it needs num *
// channel * wsize * height * width elements.
LUMORA_EXPORT void sga_down_weight_backward(const int n, const float* bottom_data,
                                            const float* top_data, const float* temp_diff,
                                            const float* idx, const int height, const int width,
                                            const int depth, const int wsize, float* filters_diff);
// temp_diff takes the place that top_diff has in the data gradient, but is const here.
LUMORA_EXPORT void sga_up_weight_backward(const int n, const float* bottom_data,
                                          const float* top_data, const float* temp_diff,
                                          const float* idx, const int height, const int width,
                                          const int depth, const int wsize, float* filters_diff);
// The three leading arrays have the same type, so their order, bottom_data, top_data, temp_diff,
// has to be kept by hand.
LUMORA_EXPORT void sga_right_weight_backward(const int n, const float* bottom_data,
                                             const float* top_data, const float* temp_diff,
                                             const float* idx, const int height, const int width,
                                             const int depth, const int wsize, float* filters_diff);
// Like its siblings it works serially over n items and makes no check on sizes or overlap.
LUMORA_EXPORT void sga_left_weight_backward(const int n, const float* bottom_data,
                                            const float* top_data, const float* temp_diff,
                                            const float* idx, const int height, const int width,
                                            const int depth, const int wsize, float* filters_diff);

// LGA forward, 2-D form (4-D tensors) and 3-D form (5-D tensors): adds the
// window sums into `output`.
LUMORA_EXPORT void lga_forward(at::Tensor input, at::Tensor filters, at::Tensor output,
                               int radius);
// filters has shape (N, C, 3 * (2 * radius + 1)^2, H, W): radius 1 gives a window width of 3 and 3
// * 9 = 27 planes. A negative radius is accepted and leaves output unchanged.
LUMORA_EXPORT void lga3d_forward(at::Tensor input, at::Tensor filters, at::Tensor output,
                                 int radius);
// n is the total element count of bottom_data and top_data. There is no batch parameter, so the
// other sizes must be consistent with n.
LUMORA_EXPORT void lga_filtering_forward(const int n, const float* bottom_data,
                                         const float* filters, const int height,
                                         const int width, const int channel, const int radius,
                                         float* top_data);
// Accept their arguments and change nothing.
LUMORA_EXPORT void lga_backward(at::Tensor input, at::Tensor filters, at::Tensor gradOutput,
                                at::Tensor gradInput, at::Tensor gradFilters, int radius);
LUMORA_EXPORT void lga3d_backward(at::Tensor input, at::Tensor filters, at::Tensor gradOutput,
                                  at::Tensor gradInput, at::Tensor gradFilters, int radius);

// Host copies of the LGA gradient kernels; nothing in the module calls them.
LUMORA_EXPORT void lga_filter_backward(const int n, const float* bottom_data,
                                       const float* top_diff, const int height, const int width,
                                       const int channel, const int radius, float* filter_diff);
// The weights come first here, while lga_filter_backward starts with bottom_data; both are const
// float pointers, so a mix-up compiles. The last size is the radius, not the window width that the
// SGA routines take as wsize.
LUMORA_EXPORT void lga_data_backward(const int n, const float* filters, const float* top_diff,
                                     const int height, const int width, const int channel,
                                     const int radius, float* bottom_diff);
}
