// Code generation for the stereo tool's native stages: each routine marked
// LUMORA_STEREO_SIMD is compiled for AVX-512, AVX2 and the baseline, the
// form chosen when the library loads. Their loops are plain float code
// without fused multiply-adds (-ffp-contract=off), so every form gives the
// same bits.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && !defined(__clang__)
#define LUMORA_STEREO_SIMD __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define LUMORA_STEREO_SIMD
#endif
#define LUMORA_STEREO_INLINE inline __attribute__((always_inline))

namespace lumora_ops {
namespace stereo {

// exp(x) for x <= 0 in float, within 2 ulp, without branches, so that a loop
// over it vectorises: x = n ln 2 + r with n = round(x / ln 2), a degree-6
// polynomial for exp(r), times 2^n from the exponent bits. Below -87 it
// gives exp(-87) (about 1.6e-38) instead of a subnormal or 0.
LUMORA_STEREO_INLINE float exp_nonpositive(float x) {
    x = x < -87.0f ? -87.0f : x;
    // Adding 1.5 * 2^23 rounds x / ln 2 to an integer in the low mantissa bits.
    const float shifted = x * 1.44269504088896341f + 12582912.0f;
    const float n = shifted - 12582912.0f;
    int32_t bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    const int32_t exponent = ((bits - 0x4B400000) + 127) << 23;
    float scale;
    std::memcpy(&scale, &exponent, sizeof scale);
    // ln 2 in two parts, so that n * the first is exact.
    const float r = (x - n * 0.693359375f) - n * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = (p * (r * r) + r) + 1.0f;
    return p * scale;
}

}  // namespace stereo
}  // namespace lumora_ops
