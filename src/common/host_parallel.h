// How finely the host routines split their work items among threads.
#pragma once

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace lumora {

// Elements per parallel task, so that small tensors stay on one thread.
constexpr int64_t kGrainElements = 1 << 16;

// Work items per parallel task for items of `elements_per_item` elements each.
inline int64_t grain_for(int64_t elements_per_item) {
    return std::max<int64_t>(1, kGrainElements / std::max<int64_t>(1, elements_per_item));
}

// fn(begin, end) over [0, items) in ranges of `chunk` items that torch's
// threads take in turn as each finishes its last: on a shared machine a
// thread that is held up leaves its remaining ranges to the others, where an
// even split would make every call wait for it. Only for items whose results
// do not depend on which thread computes them, or in which order.
template <class F>
void parallel_ranges(int64_t items, int64_t chunk, const F& fn) {
    chunk = std::max<int64_t>(1, chunk);
    const int64_t threads = std::min<int64_t>(at::get_num_threads(), (items + chunk - 1) / chunk);
    if (threads <= 1 || at::in_parallel_region()) {
        if (items > 0) fn(int64_t(0), items);
        return;
    }
    std::atomic<int64_t> next{0};
    at::parallel_for(0, threads, 1, [&](int64_t, int64_t) {
        for (int64_t begin; (begin = next.fetch_add(chunk)) < items;)
            fn(begin, std::min(items, begin + chunk));
    });
}

}  // namespace lumora
