// Host emulation of the CUDA language and runtime pieces that the project's
// kernels use, so that the same .cu sources compile with the host compiler and
// run on the CPU. Only the emulated build (LUMORA_HOST_EMULATION) includes it,
// through its <cuda_runtime.h> (src/emu/platform).
//
// Execution model: launches run synchronously on the calling thread, blocks
// one after another in order. Within a block lane 0 runs first; if it returns
// without reaching a barrier or shuffle, the other lanes run as plain calls in
// order. If it does reach one, every lane becomes a fiber, and the scheduler
// always resumes the lowest-numbered ready lane, so runs are deterministic.
// A barrier or shuffle that not every lane can reach stops the launch with an
// error naming the kernel, the lanes and where they wait.
//
// LUMORA_EMU_LANE_ORDER=reversed runs the lanes in the opposite order (the
// last lane first, the highest ready lane next); =random or =random:SEED picks
// the first lane and every next ready lane at random from a seeded generator
// (seed 1 by default). A kernel whose result depends on the order in which
// lanes reach memory between two barriers gives different bits across orders.
//
// Compiled with the memory-access instrumentation of the GPU model build
// (gpu_model.cpp), the emulation also reports shared-memory races and records
// the global-memory accesses of every lane.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#define LUMORA_EMU_HIDDEN __attribute__((visibility("hidden")))

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
// One instance per kernel; blocks run one after another, so each block has
// the array to itself while it runs. (The GPU model takes the module's
// writable static data for shared memory: kernels write no other statics.)
#define __shared__ static

struct uint3 {
    unsigned int x, y, z;
};

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
        : x(vx), y(vy), z(vz) {}
};

enum cudaError_t {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorInvalidConfiguration = 9,
};
typedef cudaError_t cudaError;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

struct lumora_emu_stream;
typedef lumora_emu_stream* cudaStream_t;

// Position of the running lane; set by the scheduler before a lane runs.
extern LUMORA_EMU_HIDDEN uint3 threadIdx;
extern LUMORA_EMU_HIDDEN uint3 blockIdx;
extern LUMORA_EMU_HIDDEN dim3 blockDim;
extern LUMORA_EMU_HIDDEN dim3 gridDim;

LUMORA_EMU_HIDDEN cudaError_t cudaGetLastError();
LUMORA_EMU_HIDDEN cudaError_t cudaPeekAtLastError();
LUMORA_EMU_HIDDEN const char* cudaGetErrorString(cudaError_t error);
LUMORA_EMU_HIDDEN cudaError_t cudaMemcpy(void* dst, const void* src, size_t count,
                                         cudaMemcpyKind kind);
LUMORA_EMU_HIDDEN cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count,
                                              cudaMemcpyKind kind, cudaStream_t stream = nullptr);
LUMORA_EMU_HIDDEN cudaError_t cudaMemset(void* ptr, int value, size_t count);
LUMORA_EMU_HIDDEN cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count,
                                              cudaStream_t stream = nullptr);

inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline double __fma_rn(double a, double b, double c) { return std::fma(a, b, c); }
using std::fma;
using std::fmaf;

namespace lumora_emu {

// Type-erased body of one lane: calls the kernel with the launch's arguments.
struct LaneBody {
    void (*invoke)(void*);
    void* context;
};

// Runs a whole grid; throws std::runtime_error when a barrier or shuffle cannot
// complete or the GPU model saw a shared-memory race. Returns false (and
// records the error) when CUDA would refuse the configuration. `entry` is the
// kernel's code address, by which the GPU model names it.
LUMORA_EMU_HIDDEN bool run_grid(const char* kernel, const void* entry, dim3 grid, dim3 block,
                                size_t shared_bytes, LaneBody body);

LUMORA_EMU_HIDDEN void syncthreads(const char* file, int line);
LUMORA_EMU_HIDDEN uint64_t shuffle_xor(unsigned mask, uint64_t bits, int lane_mask, int width,
                                       const char* file, int line);

template <class T>
uint64_t to_bits(T v) {
    static_assert(sizeof(T) <= 8 && std::is_trivially_copyable<T>::value, "shuffle type");
    uint64_t b = 0;
    std::memcpy(&b, &v, sizeof(T));
    return b;
}

template <class T>
T from_bits(uint64_t b) {
    T v;
    std::memcpy(&v, &b, sizeof(T));
    return v;
}

template <class Body>
void invoke_body(void* p) {
    (*static_cast<Body*>(p))();
}

template <class... Params, class... Args>
void launch(const char* name, dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t,
            void (*kernel)(Params...), Args&&... args) {
    // Arguments are converted to the parameter types once, as the runtime
    // copies them at launch; every lane then receives its own copies.
    std::tuple<typename std::decay<Params>::type...> params(std::forward<Args>(args)...);
    auto body = [&]() { std::apply(kernel, params); };
    run_grid(name, reinterpret_cast<const void*>(kernel), grid, block, shared_bytes,
             LaneBody{&invoke_body<decltype(body)>, &body});
}

}  // namespace lumora_emu

#define __syncthreads() ::lumora_emu::syncthreads(__FILE__, __LINE__)

template <class T>
inline T lumora_emu_shfl_xor(unsigned mask, T var, int lane_mask, int width, const char* file,
                             int line) {
    return ::lumora_emu::from_bits<T>(::lumora_emu::shuffle_xor(
        mask, ::lumora_emu::to_bits(var), lane_mask, width, file, line));
}
template <class T>
inline T lumora_emu_shfl_xor(unsigned mask, T var, int lane_mask, const char* file, int line) {
    return lumora_emu_shfl_xor(mask, var, lane_mask, 32, file, line);
}
#define __shfl_xor_sync(mask, var, ...) \
    lumora_emu_shfl_xor(mask, var, __VA_ARGS__, __FILE__, __LINE__)
