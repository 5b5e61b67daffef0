// Float64 SGA and LGA of the package on the shared bodies (see scalar_cpu.h).
// Every element is written by one work item in a fixed order, so results do
// not depend on the number of threads.
#include "ops/scalar_cpu.h"

#include <ATen/Parallel.h>

#include <algorithm>

#include "common/dims.h"
#include "common/lga_bodies.h"
#include "common/sga_bodies.h"

namespace lumora_ops {
namespace scalar {
namespace {

using lumora::RoundEach;
using T = double;

// The least work, in elementary steps, worth giving to one task.
constexpr int64_t kGrain = 1 << 14;

// Items per task for a given cost per item: 75 steps give 16384 / 75 = 218 items, and anything
// above 16384 gives 1. The inner max avoids a division by zero when per_item is 0.
int64_t grain(int64_t per_item) { return std::max<int64_t>(1, kGrain / std::max<int64_t>(1, per_item)); }

// Runs f once for each index in [0, n), in rising order within a task but in no order between
// tasks, so f may write only what belongs to its own item. It returns when all items are done,
// which lets callers chain steps that depend on each other. The index is narrowed to int, so n
// must fit in 32 bits.
template <class F>
void for_items(int64_t n, int64_t per_item, const F& f) {
    at::parallel_for(0, n, grain(per_item), [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) f(int(i));
    });
}

// Direction `direction`'s forward result into `top` (a copy of the input
// first, then the recurrence in place, as the GPU sequence runs it).
void direction_forward(const lumora::SgaDims& s, int direction, const T* input, const T* g,
                       T* top) {
    const int64_t n = int64_t(s.planes()) * s.depth * s.step();
    std::copy(input, input + n, top);
    // Down and up (0, 1) scan along the height, right and left (2, 3) along the width. With height
    // 100 and depth 64 a line costs 6400 steps, so a task gets two lines.
    const int length = direction < 2 ? s.height : s.width;
    for_items(s.lines(direction), int64_t(length) * s.depth, [&](int i) {
        lumora::sga_forward_item<RoundEach>(direction, i, g, s.height, s.width, s.depth,
                                            s.wsize, top);
    });
}

}  // namespace

// Keeps the elementwise maximum of the four directions in output and the index of the winning
// direction in mask.
std::vector<at::Tensor> sga_forward(const at::Tensor& input, const at::Tensor* guidance,
                                    bool for_backward) {
    const lumora::SgaDims s = lumora::read_sga_dims(input, guidance[0]);
    // The zeros in mask already name direction 0, down, whose result is written straight into
    // output; later directions change only the elements they win.
    at::Tensor output = at::empty_like(input), mask = at::zeros_like(input);
    at::Tensor temp = at::empty_like(input);
    const int64_t n = input.numel();
    if (n > 0) {
        T *out = output.data_ptr<T>(), *m = mask.data_ptr<T>(), *top = temp.data_ptr<T>();
        for (int k = 0; k < 4; ++k) {
            direction_forward(s, k, input.data_ptr<T>(), guidance[k].data_ptr<T>(),
                              k == 0 ? out : top);
            // Must finish before the next round overwrites top. After the last round top still
            // holds the left result, which is what is returned as temp for the backward.
            if (k > 0)
                for_items(n, 1, [&](int i) { lumora::sga_max_element(i, top, out, m, k); });
        }
    }
    if (!for_backward) return {output};
    return {output, temp, mask};
}

std::vector<at::Tensor> sga_backward(const at::Tensor& input, const at::Tensor* guidance,
                                     const at::Tensor& temp_out, const at::Tensor& mask,
                                     const at::Tensor& grad_output) {
    const lumora::SgaDims s = lumora::read_sga_dims(input, guidance[0]);
    std::vector<at::Tensor> grads = {at::zeros_like(input)};
    // Zeros, because contributions are added up and planes past the fifth receive none. The
    // gradient of guidance[k] sits at index k + 1.
    for (int k = 0; k < 4; ++k) grads.push_back(at::zeros_like(guidance[k]));
    const int64_t n = input.numel();
    // The guidance can have elements even if input has none (depth 0); its gradients are then the
    // zeros made above.
    if (n == 0) return grads;
    // Scratch reused by every phase. idx has no depth axis: it holds one best depth per pixel.
    at::Tensor top_t = at::empty_like(input), grad_t = at::empty_like(input);
    at::Tensor idx_t = at::empty({s.num, s.channel, s.height, s.width}, input.options());
    T *top = top_t.data_ptr<T>(), *grad = grad_t.data_ptr<T>(), *idx = idx_t.data_ptr<T>();
    const T* x = input.data_ptr<T>();
    const T* m = mask.data_ptr<T>();
    const T* go = grad_output.data_ptr<T>();
    T* bottom = grads[0].data_ptr<T>();
    const int step = s.step(), H = s.height, W = s.width, D = s.depth, K = s.wsize;
    // The GPU sequence's phases: left (from the forward's result), down, up, right.
    for (int direction : {3, 0, 1, 2}) {
        const T* g = guidance[direction].data_ptr<T>();
        T* gd = grads[direction + 1].data_ptr<T>();
        // The left result is still at hand from the forward, so it is copied; the other directions
        // were overwritten or merged there and are computed again.
        if (direction == 3)
            std::copy(temp_out.data_ptr<T>(), temp_out.data_ptr<T>() + n, top);
        else
            direction_forward(s, direction, x, g, top);
        // Passes on the output gradient only where this direction won the maximum.
        for_items(n, 1, [&](int i) { lumora::sga_temp_grad_element(i, go, m, grad, direction); });
        for_items(s.pixels(), D, [&](int i) { lumora::sga_max_depth_pixel(i, top, step, D, idx); });
        const int length = direction < 2 ? H : W;
        // Carries grad backwards along each line in place and adds to bottom, which collects all
        // four phases. It needs idx from the step before.
        for_items(s.lines(direction), int64_t(length) * D, [&](int i) {
            lumora::sga_data_backward_item<RoundEach>(direction, i, g, grad, idx, H, W, D, K,
                                                      bottom);
        });
        // Runs after the data step because it needs grad in its final, propagated state. The cost
        // is five weights times D depths.
        for_items(s.pixels(), 5 * D, [&](int i) {
            lumora::sga_weight_backward_item<RoundEach>(direction, i, x, top, grad, idx, H, W, D,
                                                        K, gd);
        });
        // A line's first pixel has no predecessor and is treated apart, once per line. It needs
        // two offsets because guidance has K planes where the data has D.
        for_items(s.lines(direction), D, [&](int i) {
            const lumora::ScanLine l = lumora::sga_scan_line(direction, i, H, W, D, K);
            lumora::sga_first_pixel_backward<RoundEach>(g, grad, x, bottom, gd,
                                                        l.base + l.first_offset,
                                                        l.fbase + l.first_offset, step, D);
        });
    }
    return grads;
}

at::Tensor lga_forward(const at::Tensor& input, const at::Tensor& filters, int radius,
                       int form_dims) {
    const lumora::LgaDims d = lumora::read_lga_dims(input, form_dims);
    at::Tensor output = at::zeros_like(input);
    // Weights per element, 75 for radius 2, used here only to size the tasks.
    const int64_t window = 3 * (2 * int64_t(radius) + 1) * (2 * int64_t(radius) + 1);
    const T *x = input.data_ptr<T>(), *f = filters.data_ptr<T>();
    T* out = output.data_ptr<T>();
    for_items(input.numel(), window, [&](int i) {
        lumora::lga_forward_elements<RoundEach, 1>(i, x, f, d.height, d.width, d.channel, radius,
                                                   out);
    });
    return output;
}

std::vector<at::Tensor> lga_backward(const at::Tensor& input, const at::Tensor& filters,
                                     const at::Tensor& grad_output, int radius, int form_dims) {
    const lumora::LgaDims d = lumora::read_lga_dims(input, form_dims);
    at::Tensor grad_input = at::zeros_like(input), grad_filters = at::zeros_like(filters);
    const int64_t window = 3 * (2 * int64_t(radius) + 1) * (2 * int64_t(radius) + 1);
    const T *x = input.data_ptr<T>(), *f = filters.data_ptr<T>(), *go = grad_output.data_ptr<T>();
    T *gi = grad_input.data_ptr<T>(), *gf = grad_filters.data_ptr<T>();
    // Goes by element of the gradient, not of the output: each item gathers its own sum, so no two
    // tasks write the same place.
    for_items(input.numel(), window, [&](int i) {
        lumora::lga_data_backward_element<RoundEach>(i, f, go, d.height, d.width, d.channel,
                                                     radius, gi);
    });
    // The filters lack one axis of the input (C in the 2-D form, D in the 3-D form), so a weight
    // serves every element along it and its gradient sums over them; hence the cost d.channel.
    for_items(filters.numel(), d.channel, [&](int i) {
        lumora::lga_filter_backward_element<RoundEach>(i, x, go, d.height, d.width, d.channel,
                                                       radius, gf);
    });
    return {grad_input, grad_filters};
}

}  // namespace scalar
}  // namespace lumora_ops
