// Qualifiers and arithmetic policies shared by the host routines and the CUDA
// kernels of the SGA/LGA operators.
#pragma once

#include <cmath>

#if defined(__CUDACC__) || defined(LUMORA_HOST_EMULATION)
#define LUMORA_HD __host__ __device__ __forceinline__
#else
#define LUMORA_HD inline __attribute__((always_inline))
#endif

namespace lumora {

// Host routines: every product and every sum is rounded on its own. The
// translation units that use this are compiled with -ffp-contract=off, so the
// compiler cannot merge the two operations.
struct RoundEach {
    static LUMORA_HD float madd(float a, float b, float acc) { return acc + a * b; }
    static LUMORA_HD double madd(double a, double b, double acc) { return acc + a * b; }
    // Host vectors of lanes (common/sga_lanes.h): the same, lane by lane.
    template <class V>
    static LUMORA_HD V madd(const V& a, const V& b, const V& acc) {
        return acc + a * b;
    }
};

// Device kernels: one fused multiply-add per term, written out so that the
// real GPU build and the host-emulated build round identically.
struct Fused {
    static LUMORA_HD float madd(float a, float b, float acc) { return fmaf(a, b, acc); }
    static LUMORA_HD double madd(double a, double b, double acc) { return fma(a, b, acc); }
};

}  // namespace lumora
