// How finely the host routines split their work items among threads.
#pragma once

#include <algorithm>
#include <cstdint>

namespace lumora {

// Elements per parallel task, so that small tensors stay on one thread.
constexpr int64_t kGrainElements = 1 << 16;

// Work items per parallel task for items of `elements_per_item` elements each.
inline int64_t grain_for(int64_t elements_per_item) {
    return std::max<int64_t>(1, kGrainElements / std::max<int64_t>(1, elements_per_item));
}

}  // namespace lumora
