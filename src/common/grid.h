// Grid arithmetic of the CUDA launchers; free of torch and CUDA headers so that
// the C++ layer tests can check it at the largest counts.
#pragma once

#include <cstdint>

namespace lumora {

// Blocks of `threads` that cover `count` work items. The sum is formed in 64
// bits: for counts from 2^31 - threads + 1 to 2^31 - 1, which the argument
// checks admit, a 32-bit `count + threads - 1` would wrap and the launch be
// refused after earlier work of the call had run.
constexpr unsigned blocks_for(int count, int threads) {
    return unsigned((int64_t(count) + threads - 1) / threads);
}

}  // namespace lumora
