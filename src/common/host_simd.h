// Code generation of the host routines on explicit 8-lane vectors, shared by
// the CPU forwards and the package's CPU backward.
#pragma once

#include <cstdlib>
#include <cstring>

// AVX2 code where the processor has it (chosen at load time), SSE2 otherwise.
// Neither fuses multiply-adds, so both give the same bits.
#if defined(__x86_64__) && !defined(__clang__)
#define LUMORA_WIDE_SIMD __attribute__((target_clones("avx2", "default")))
#else
#define LUMORA_WIDE_SIMD
#endif
// Helpers that must be compiled into each SIMD clone of their caller.
#define LUMORA_INLINE inline __attribute__((always_inline))

// Routines dispatched at run time instead (lumora::simd::use_avx2): an AVX2
// form and a baseline form of one always-inlined body. LUMORA_SIMD=baseline
// in the environment picks the baseline form on any processor, so that the
// tests can compare the two forms' bits.
#if defined(__x86_64__) && !defined(__clang__)
#define LUMORA_AVX2 __attribute__((target("avx2")))
#else
#define LUMORA_AVX2
#endif

// The vector helpers are always inlined, so the ABI note about passing
// 32-byte vectors without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace lumora {
namespace simd {

// Eight floats, one per lane; plain IEEE multiplies and adds, no fusion.
typedef float Vec __attribute__((vector_size(32)));
constexpr int kVec = 8;

LUMORA_INLINE Vec load(const float* p) {
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
LUMORA_INLINE void store(float* p, Vec v) { std::memcpy(p, &v, sizeof v); }

inline bool use_avx2() {
#if defined(__x86_64__) && !defined(__clang__)
    static const bool avx2 = [] {
        const char* choice = std::getenv("LUMORA_SIMD");
        return __builtin_cpu_supports("avx2") &&
               !(choice != nullptr && std::strcmp(choice, "baseline") == 0);
    }();
    return avx2;
#else
    return false;
#endif
}

}  // namespace simd
}  // namespace lumora
