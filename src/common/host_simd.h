// Code generation of the host routines on explicit 8-lane vectors, and the
// vector tools they share (the CPU forwards and the package's CPU backward):
// lane masks, 8 x 8 transposes, loads and stores of a row's last partial
// vector, stores that go past the caches.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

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

LUMORA_INLINE Vec splat(float f) { return Vec{f, f, f, f, f, f, f, f}; }
// Eight int32 lanes (shuffle indices and comparison results).
typedef int32_t IntLanes __attribute__((vector_size(32)));
LUMORA_INLINE IntLanes iota() { return IntLanes{0, 1, 2, 3, 4, 5, 6, 7}; }

// Transposes eight rows of eight floats in registers.
LUMORA_INLINE void transpose8(Vec r[8]) {
    typedef int32_t Idx __attribute__((vector_size(32)));
    const Idx lo = {0, 8, 1, 9, 4, 12, 5, 13}, hi = {2, 10, 3, 11, 6, 14, 7, 15};
    const Idx lo2 = {0, 1, 8, 9, 4, 5, 12, 13}, hi2 = {2, 3, 10, 11, 6, 7, 14, 15};
    const Idx lo4 = {0, 1, 2, 3, 8, 9, 10, 11}, hi4 = {4, 5, 6, 7, 12, 13, 14, 15};
    Vec t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shuffle(r[i], r[i + 1], lo);
        t[i + 1] = __builtin_shuffle(r[i], r[i + 1], hi);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = __builtin_shuffle(t[i], t[i + 2], lo2);
        u[i + 1] = __builtin_shuffle(t[i], t[i + 2], hi2);
        u[i + 2] = __builtin_shuffle(t[i + 1], t[i + 3], lo2);
        u[i + 3] = __builtin_shuffle(t[i + 1], t[i + 3], hi2);
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = __builtin_shuffle(u[i], u[i + 4], lo4);
        r[i + 4] = __builtin_shuffle(u[i], u[i + 4], hi4);
    }
}

// Bit i set where lane i of m is set.
LUMORA_INLINE unsigned lane_bits(const IntLanes& m) {
#if defined(__SSE2__)
    typedef int32_t Half __attribute__((vector_size(16)));
    const Half lo = {m[0], m[1], m[2], m[3]}, hi = {m[4], m[5], m[6], m[7]};
    return unsigned(_mm_movemask_ps((__m128)lo)) | unsigned(_mm_movemask_ps((__m128)hi)) << 4;
#else
    unsigned b = 0;
    for (int i = 0; i < kVec; ++i) b |= unsigned(m[i] != 0) << i;
    return b;
#endif
}
// Lane i set where bit i of b is.
LUMORA_INLINE IntLanes bit_lanes(unsigned b) {
    const IntLanes bit = {1, 2, 4, 8, 16, 32, 64, 128};
    return ((IntLanes{} + int(b)) & bit) != 0;
}

// The first n floats at p in a vector, zeros after them, and the first n
// lanes of v stored at p (all eight for n >= 8), for chunks that end inside
// a vector.
LUMORA_INLINE Vec load_n(const float* p, int n) {
    if (n >= kVec) return load(p);
    float t[kVec] = {};
    if (n > 0) std::memcpy(t, p, sizeof(float) * n);
    return load(t);
}
LUMORA_INLINE void store_n(float* p, const Vec& v, int n) {
    if (n >= kVec) return store(p, v);
    float t[kVec];
    store(t, v);
    std::memcpy(p, t, sizeof(float) * n);
}

// IntLanes n to n + 7 of a followed by b.
LUMORA_INLINE Vec lanes_from(const Vec& a, const Vec& b, int n) {
    return __builtin_shuffle(a, b, iota() + n);
}

// A row's last vector when it ends inside one: the n floats at p (the row's
// last, 0 < n < 8) in the first n lanes and zeros after them, read as the 8
// floats that end where the row ends, which needs rows of at least 8 floats.
// Rows of fewer go through load_n.
LUMORA_INLINE Vec load_end(const float* p, int n) {
    const IntLanes i = iota();
    return __builtin_shuffle(load(p + n - kVec), splat(0.0f), i < n ? i + (kVec - n) : i + kVec);
}

// As load_n, with a row's last vector through load_end where `long_rows`.
LUMORA_INLINE Vec load_part(const float* p, int n, bool long_rows) {
    if (n >= kVec) return load(p);
    if (n <= 0) return splat(0.0f);
    return long_rows ? load_end(p, n) : load_n(p, n);
}

// Stores the first n lanes of v at p (the row's last floats, 0 < n < 8) as
// the 8 floats that end there, the ones before p taken from `before` (the 8
// floats that end at p, whose final values they are).
LUMORA_INLINE void store_end(float* p, const Vec& before, const Vec& v, int n) {
    store(p + n - kVec, lanes_from(before, v, n));
}

// Copies n floats from src to dst, the whole cache lines of dst with stores
// that go past the caches (for data written once and not read again soon).
LUMORA_INLINE void copy_stream(float* dst, const float* src, ptrdiff_t n) {
    constexpr ptrdiff_t kLine = 16;
    ptrdiff_t head = ptrdiff_t((64 - reinterpret_cast<uintptr_t>(dst) % 64) % 64 / sizeof(float));
    if (reinterpret_cast<uintptr_t>(dst) % sizeof(float) != 0) head = n;
    head = std::min(head, n);
    std::memcpy(dst, src, sizeof(float) * head);
    ptrdiff_t i = head;
#if defined(__SSE2__)
    for (; i + kLine <= n; i += kLine)
        for (int k = 0; k < kLine; k += 4)
            _mm_stream_ps(dst + i + k, _mm_loadu_ps(src + i + k));
#endif
    std::memcpy(dst + i, src + i, sizeof(float) * (n - i));
}

// Stores eight floats at p (16-byte aligned) past the caches.
LUMORA_INLINE void store_stream(float* p, const Vec& v) {
#if defined(__SSE2__)
    typedef float Half __attribute__((vector_size(16)));
    const Half lo = {v[0], v[1], v[2], v[3]}, hi = {v[4], v[5], v[6], v[7]};
    _mm_stream_ps(p, (__m128)lo);
    _mm_stream_ps(p + 4, (__m128)hi);
#else
    store(p, v);
#endif
}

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
