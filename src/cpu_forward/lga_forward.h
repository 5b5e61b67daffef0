// The CPU LGA forward on host vectors: Lumora_cpu's lga_filtering_forward
// and the package's CPU kernels (compiled into both modules).
#pragma once

namespace lumora {
namespace host {

// LGA forward over n input elements; from_zero: output's prior values are not
// read (the sums start at zero, the bits of a zero-filled output).
void lga_forward(int n, const float* bottom_data, const float* filters, int height, int width,
                 int channel, int radius, float* top_data, bool from_zero);

}  // namespace host
}  // namespace lumora
