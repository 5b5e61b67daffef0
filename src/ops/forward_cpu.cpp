// CPU forwards of the package's SGA and LGA: the module's host forwards
// (Lumora_nokernel.cpp, compiled into the package too) into tensors from
// empty_volume, writing temp_out and mask only where the backward needs them.
#include "ops/forward_cpu.h"

#include "Lumora_nokernel.h"
#include "common/checks.h"
#include "common/dims.h"
#include "ops/host_alloc.h"

namespace lumora_ops {

std::vector<at::Tensor> sga_forward(const at::Tensor& input, const at::Tensor& guidance_down,
                                    const at::Tensor& guidance_up,
                                    const at::Tensor& guidance_right,
                                    const at::Tensor& guidance_left, bool for_backward) {
    const char* fn = "lumora_ops.sga";
    const at::Tensor guidance[4] = {guidance_down, guidance_up, guidance_right, guidance_left};
    for (const at::Tensor* t : {&input, &guidance[0], &guidance[1], &guidance[2], &guidance[3]})
        TORCH_CHECK(t->scalar_type() == at::kFloat, fn, ": tensors must be float32, got ",
                    t->scalar_type());
    lumora::check_sga_input(fn, at::Device(at::kCPU), input, guidance);
    const lumora::SgaDims s = lumora::read_sga_dims(input, guidance_down);
    std::vector<at::Tensor> out = {empty_volume(input.sizes(), at::kFloat)};
    if (for_backward) {
        out.push_back(empty_volume(input.sizes(), at::kFloat));
        out.push_back(empty_volume(input.sizes(), at::kFloat));
    }
    const float* g[4];
    for (int k = 0; k < 4; ++k) g[k] = guidance[k].data_ptr<float>();
    lumora::host::sga_forward(s, input.data_ptr<float>(), g, out[0].data_ptr<float>(),
                              for_backward ? out[2].data_ptr<float>() : nullptr,
                              for_backward ? out[1].data_ptr<float>() : nullptr,
                              for_backward ? lumora::host::SgaKeep::kFreshMask
                                           : lumora::host::SgaKeep::kOutput);
    return out;
}

at::Tensor lga_forward(const at::Tensor& input, const at::Tensor& filters, int radius,
                       int form_dims) {
    const char* fn = form_dims == 4 ? "lumora_ops.lga" : "lumora_ops.lga3d";
    TORCH_CHECK(form_dims == 4 || form_dims == 5, fn, ": form_dims must be 4 or 5, got ",
                form_dims);
    for (const at::Tensor* t : {&input, &filters})
        TORCH_CHECK(t->scalar_type() == at::kFloat, fn, ": tensors must be float32, got ",
                    t->scalar_type());
    TORCH_CHECK(radius >= 0, fn, ": radius must be at least 0, got ", radius);
    at::Tensor output = empty_volume(input.sizes(), at::kFloat);
    lumora::check_lga_forward(fn, at::Device(at::kCPU), form_dims, input, filters, output,
                              radius);
    const lumora::LgaDims d = lumora::read_lga_dims(input, form_dims);
    lumora::host::lga_forward(int(input.numel()), input.data_ptr<float>(),
                              filters.data_ptr<float>(), d.height, d.width, d.channel, radius,
                              output.data_ptr<float>(), true);
    return output;
}

}  // namespace lumora_ops
