// Volume-sized host tensors for the package's operators.
#pragma once

#include <ATen/ATen.h>

namespace lumora_ops {

// An uninitialised contiguous CPU tensor. Large ones (from 1 MiB) live in
// 2 MiB-aligned blocks advised as transparent huge pages, so that the first
// write faults once per 2 MiB instead of once per 4 KiB page; a few blocks
// freed lately are kept and handed out again for the same size, so that a
// training or inference loop reuses them without faulting at all.
at::Tensor empty_volume(at::IntArrayRef sizes, at::ScalarType dtype);

// Frees the kept blocks; returns how many bytes they held.
int64_t release_cached_volumes();

}  // namespace lumora_ops
