// CPU forwards of the package's SGA and LGA: the whole-tensor host forwards
// behind the module's routines (cpu_forward/, compiled into the package too)
// into tensors from empty_volume, writing temp_out and mask only where the
// backward needs them.
#include "ops/forward_cpu.h"

#include "common/checks.h"
#include "common/dims.h"
#include "cpu_forward/lga_forward.h"
#include "cpu_forward/sga_forward.h"
#include "ops/host_alloc.h"
#include "ops/scalar_cpu.h"

namespace lumora_ops {
namespace {

// All float32 or all float64 (the float64 forms run on the bodies one item at a time).
void check_dtypes(const char* fn, std::initializer_list<const at::Tensor*> tensors) {
    // The first tensor sets the dtype for the rest, so the list must not be empty and callers put
    // input first, as the messages assume.
    const at::ScalarType dtype = (*tensors.begin())->scalar_type();
    TORCH_CHECK(dtype == at::kFloat || dtype == at::kDouble, fn,
                ": input must be float32 or float64, got ", dtype);
    for (const at::Tensor* t : tensors)
        TORCH_CHECK(t->scalar_type() == dtype, fn, ": every tensor must be ", dtype,
                    " like input, got ", t->scalar_type());
}

}  // namespace

// Checks the arguments, sends float64 to the scalar forward, and otherwise allocates float32
// results for the host routine to fill through raw pointers.
std::vector<at::Tensor> sga_forward(const at::Tensor& input, const at::Tensor& guidance_down,
                                    const at::Tensor& guidance_up,
                                    const at::Tensor& guidance_right,
                                    const at::Tensor& guidance_left, bool for_backward) {
    const char* fn = "lumora_ops.sga";
    // These are tensor handles, not copies of the data. The order down, up, right, left is the one
    // in which the pointers in g reach the host routine.
    const at::Tensor guidance[4] = {guidance_down, guidance_up, guidance_right, guidance_left};
    check_dtypes(fn, {&input, &guidance[0], &guidance[1], &guidance[2], &guidance[3]});
    lumora::check_sga_input(fn, at::Device(at::kCPU), input, guidance);
    // Must come before the code below, which allocates float32 results and reads the data as
    // float. The dtype check has left only float32 for that code.
    if (input.scalar_type() == at::kDouble) return scalar::sga_forward(input, guidance, for_backward);
    const lumora::SgaDims s = lumora::read_sga_dims(input, guidance_down);
    std::vector<at::Tensor> out = {empty_volume(input.sizes(), at::kFloat)};
    // The pushes fix the positions: out[1] is temp_out and out[2] is mask. Without for_backward,
    // out holds one tensor and neither index may be touched.
    if (for_backward) {
        out.push_back(empty_volume(input.sizes(), at::kFloat));
        out.push_back(empty_volume(input.sizes(), at::kFloat));
    }
    const float* g[4];
    for (int k = 0; k < 4; ++k) g[k] = guidance[k].data_ptr<float>();
    // The host routine takes out[2] (mask) ahead of out[1] (temp_out), the reverse of their order
    // in the result. Both are float pointers, so swapping them would still compile. Without
    // for_backward both are null and the keep mode asks for the output alone.
    lumora::host::sga_forward(s, input.data_ptr<float>(), g, out[0].data_ptr<float>(),
                              for_backward ? out[2].data_ptr<float>() : nullptr,
                              for_backward ? out[1].data_ptr<float>() : nullptr,
                              for_backward ? lumora::host::SgaKeep::kFreshMask
                                           : lumora::host::SgaKeep::kOutput);
    return out;
}

at::Tensor lga_forward(const at::Tensor& input, const at::Tensor& filters, int radius,
                       int form_dims) {
    // The name is picked before form_dims is checked, so a bad value such as 3 is reported under
    // lumora_ops.lga3d.
    const char* fn = form_dims == 4 ? "lumora_ops.lga" : "lumora_ops.lga3d";
    TORCH_CHECK(form_dims == 4 || form_dims == 5, fn, ": form_dims must be 4 or 5, got ",
                form_dims);
    check_dtypes(fn, {&input, &filters});
    TORCH_CHECK(radius >= 0, fn, ": radius must be at least 0, got ", radius);
    // Allocated ahead of the shape check because that check takes the output too. In the float64
    // case the scalar forward returns its own tensor and this one is dropped.
    at::Tensor output = empty_volume(input.sizes(), input.scalar_type());
    lumora::check_lga_forward(fn, at::Device(at::kCPU), form_dims, input, filters, output,
                              radius);
    if (input.scalar_type() == at::kDouble)
        return scalar::lga_forward(input, filters, radius, form_dims);
    // form_dims tells the reader which layout to expect, 4-D or 5-D, and the host routine then
    // gets only the flat element count with height, width and channel.
    const lumora::LgaDims d = lumora::read_lga_dims(input, form_dims);
    lumora::host::lga_forward(int(input.numel()), input.data_ptr<float>(),
                              filters.data_ptr<float>(), d.height, d.width, d.channel, radius,
                              output.data_ptr<float>(), true);
    return output;
}

}  // namespace lumora_ops
