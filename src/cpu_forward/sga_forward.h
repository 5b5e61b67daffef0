// The CPU SGA forward over whole tensors: Lumora_cpu's sga_nokernel_forward
// and the package's CPU kernels (compiled into both modules). The schedule is
// in sga_schedule.cpp, its two phases in sga_columns.cpp and sga_rows.cpp.
#pragma once

#include "common/dims.h"

namespace lumora {
namespace host {

// What the SGA forward writes besides output. kAll: mask (read first: codes
// are written only where a later direction wins, as the module's forward
// does) and temp (the left result). kFreshMask: mask and temp, every element
// (the prior mask is not read). kOutput: neither; mask and temp may be null.
enum class SgaKeep { kAll, kFreshMask, kOutput };

// The four directions' recurrences folded into output by an element-wise
// maximum (in the order down, up, right, left), the winning direction's code
// in mask and the left result in temp, as `keep` says. The bits do not depend
// on the number of threads.
void sga_forward(const SgaDims& s, const float* input, const float* const* guidance,
                 float* output, float* mask, float* temp, SgaKeep keep);

}  // namespace host
}  // namespace lumora
