// Huge-page blocks for volume-sized tensors, with a small cache of freed ones.
#include "ops/host_alloc.h"

#include <sys/mman.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace lumora_ops {
namespace {

constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kSmallBytes = size_t(1) << 20;
// The cache keeps at most this many blocks and bytes: a forward with its
// backward holds a handful of volumes at once.
constexpr size_t kCachedBlocks = 8;
constexpr size_t kCachedBytes = size_t(1) << 30;

struct Block {
    void* ptr;
    size_t bytes;
};

struct Cache {
    std::mutex lock;
    std::vector<Block> blocks;  // most recently freed last
    size_t bytes = 0;
};

Cache& cache() {
    static Cache* c = new Cache();  // never destroyed: tensors may outlive static teardown
    return *c;
}

void* take_block(size_t bytes) {
    {
        Cache& c = cache();
        std::lock_guard<std::mutex> guard(c.lock);
        for (size_t i = c.blocks.size(); i-- > 0;)
            if (c.blocks[i].bytes == bytes) {
                void* p = c.blocks[i].ptr;
                c.blocks.erase(c.blocks.begin() + i);
                c.bytes -= bytes;
                return p;
            }
    }
    void* p = nullptr;
    if (posix_memalign(&p, kHugePage, bytes) != 0) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(p, bytes, MADV_HUGEPAGE);  // advice only: without it the pages are small
#endif
    return p;
}

void give_back(void* p, size_t bytes) {
    Cache& c = cache();
    std::vector<void*> freed;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        c.blocks.push_back({p, bytes});
        c.bytes += bytes;
        while (c.blocks.size() > kCachedBlocks || c.bytes > kCachedBytes) {
            freed.push_back(c.blocks.front().ptr);
            c.bytes -= c.blocks.front().bytes;
            c.blocks.erase(c.blocks.begin());
        }
    }
    for (void* q : freed) std::free(q);
}

}  // namespace

at::Tensor empty_volume(at::IntArrayRef sizes, at::ScalarType dtype) {
    int64_t numel = 1;
    for (int64_t s : sizes) numel *= s;
    const size_t used = size_t(numel) * at::elementSize(dtype);
    const auto options = at::TensorOptions().dtype(dtype).device(at::kCPU);
    if (used < kSmallBytes) return at::empty(sizes, options);
    const size_t bytes = (used + kHugePage - 1) / kHugePage * kHugePage;
    void* p = take_block(bytes);
    return at::from_blob(p, sizes, [bytes](void* q) { give_back(q, bytes); }, options);
}

int64_t release_cached_volumes() {
    Cache& c = cache();
    std::vector<Block> blocks;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        blocks.swap(c.blocks);
        c.bytes = 0;
    }
    int64_t bytes = 0;
    for (const Block& b : blocks) {
        bytes += int64_t(b.bytes);
        std::free(b.ptr);
    }
    return bytes;
}

}  // namespace lumora_ops
