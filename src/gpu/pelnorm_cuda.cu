// Host ops, device views, block reduction and kernels of the GPU batch-norm
// module. Tensors are viewed as (N, C, L); one block per channel c, whose
// threads stride over x with step blockDim.x for every batch row b.
#include <ATen/ATen.h>
#include <ATen/Dispatch.h>

#include <type_traits>

#include "common/checks.h"
#include "common/device_compat.h"
#include "gpu/pelnorm_cuda.h"

namespace {

constexpr int WARP_SIZE = 32;
constexpr int MAX_BLOCK_SIZE = 512;

// Smallest of 32, 64, ..., 512 threads that covers the inner extent.
int getNumThreads(int nElem) {
    const int threadSizes[5] = {32, 64, 128, 256, MAX_BLOCK_SIZE};
    for (int i = 0; i != 5; ++i)
        if (nElem <= threadSizes[i]) return threadSizes[i];
    return MAX_BLOCK_SIZE;
}

}  // namespace

// A contiguous row-major view: pointer and extents, passed to kernels by value.
template <typename T, int Dim>
class DeviceTensor {
  public:
    __host__ __device__ DeviceTensor(T* data_, const int* size_) : data(data_) {
        for (int i = 0; i < Dim; ++i) size[i] = size_ ? size_[i] : 0;
    }
    __device__ __forceinline__ unsigned getSize(int i) const { return unsigned(size[i]); }
    __device__ __forceinline__ int numElements() const {
        int n = 1;
        for (int i = 0; i < Dim; ++i) n *= size[i];
        return n;
    }
    // The sub-view of index i of the outermost dimension.
    __device__ __forceinline__ DeviceTensor<T, Dim - 1> operator[](int i) const {
        int offset = i;
        for (int k = 1; k < Dim; ++k) offset = size[k] * offset;
        return DeviceTensor<T, Dim - 1>(data + offset, size + 1);
    }

    T* data;
    int size[Dim];
};

template <typename T>
class DeviceTensor<T, 1> {
  public:
    __host__ __device__ DeviceTensor(T* data_, const int* size_) : data(data_) {
        size[0] = size_ ? size_[0] : 0;
    }
    __device__ __forceinline__ unsigned getSize(int) const { return unsigned(size[0]); }
    __device__ __forceinline__ int numElements() const { return size[0]; }
    __device__ __forceinline__ T& operator[](int i) const { return data[i]; }

    T* data;
    int size[1];
};

template <typename T, int Dim>
static DeviceTensor<T, Dim> devicetensor(const at::Tensor& t) {
    DeviceTensor<T, Dim> view(t.data_ptr<T>(), nullptr);
    for (int i = 0; i < Dim; ++i) view.size[i] = int(t.size(i));
    return view;
}

template <typename T, typename Acc>
struct Float2 {
    Acc first, second;
    __device__ __forceinline__ Float2() : first(0), second(0) {}
    __device__ __forceinline__ Float2(Acc a, Acc b) : first(a), second(b) {}
    __device__ __forceinline__ Float2& operator+=(const Float2& o) {
        first += o.first;
        second += o.second;
        return *this;
    }
};

namespace {

// One fused multiply-add in the element type, named explicitly for each type.
__device__ __forceinline__ float fused(float a, float b, float c) { return fmaf(a, b, c); }
__device__ __forceinline__ double fused(double a, double b, double c) { return ::fma(a, b, c); }

// (v, v*v) of every element, the square accumulated with one rounding.
template <typename T, typename Acc>
struct SumOp {
    __device__ SumOp(const DeviceTensor<T, 3> t) : tensor(t) {}
    __device__ __forceinline__ void accumulate(Float2<T, Acc>& sum, int batch, int plane,
                                               int n) const {
        const T v = tensor[batch][plane][n];
        sum.first += v;
        sum.second = fused(v, v, sum.second);
    }
    const DeviceTensor<T, 3> tensor;
};

// (g, g*(v - centre)) of every element, the product accumulated with one rounding.
template <typename T, typename Acc, typename DeviceTensorT>
struct GradOp {
    __device__ GradOp(T m, const DeviceTensorT i, const DeviceTensorT g)
        : mean(m), input(i), gradOutput(g) {}
    __device__ __forceinline__ void accumulate(Float2<T, Acc>& sum, int batch, int plane,
                                               int n) const {
        const T g = gradOutput[batch][plane][n];
        const T c = input[batch][plane][n] - mean;
        sum.first += g;
        sum.second = fused(g, c, sum.second);
    }
    const T mean;
    const DeviceTensorT input;
    const DeviceTensorT gradOutput;
};

// Butterfly sum over the 32 lanes of a warp; every lane ends with the same bits.
template <typename T, typename Acc>
__device__ __forceinline__ Float2<T, Acc> warpAllSum(Float2<T, Acc> value) {
    for (int offset = 1; offset < WARP_SIZE; offset *= 2)
        value.first += __shfl_xor_sync(0xffffffffu, value.first, offset, WARP_SIZE);
    for (int offset = 1; offset < WARP_SIZE; offset *= 2)
        value.second += __shfl_xor_sync(0xffffffffu, value.second, offset, WARP_SIZE);
    return value;
}

// Sum of op over channel plane `plane`, returned to every thread of the block.
// Assumes blockDim.x is a multiple of 32 and at most 1024 (32 warps): per-thread
// sums (batch-major, then x ascending), a butterfly within each warp, then the
// warp totals in slot order, padded with zeros to 32 slots, by a second butterfly.
template <typename T, typename Op, typename DeviceTensorT>
__device__ T reduce(Op op, DeviceTensorT tensor, int plane) {
    T sum;
    for (int batch = 0; unsigned(batch) < tensor.getSize(0); ++batch)
        for (int x = threadIdx.x; unsigned(x) < tensor.getSize(2); x += blockDim.x)
            op.accumulate(sum, batch, plane, x);
    sum = warpAllSum(sum);
    // Raw storage: shared memory cannot hold objects with constructors.
    __shared__ typename std::aligned_storage<sizeof(T) * WARP_SIZE, alignof(T)>::type storage;
    T* shared = reinterpret_cast<T*>(&storage);
    __syncthreads();
    if (threadIdx.x % WARP_SIZE == 0) shared[threadIdx.x / WARP_SIZE] = sum;
    if (threadIdx.x >= blockDim.x / WARP_SIZE && threadIdx.x < WARP_SIZE)
        shared[threadIdx.x] = T(0, 0);
    __syncthreads();
    if (threadIdx.x / WARP_SIZE == 0) {
        sum = warpAllSum(shared[threadIdx.x]);
        if (threadIdx.x == 0) shared[0] = sum;
    }
    __syncthreads();
    return shared[0];
}

// dst[b][c][x] = beta[c] + (gamma[c] * (src[b][c][x] - ex[c])) / std[c] over
// channel c; dst may be src (in place: each thread reads its element first).
template <typename T>
__device__ __forceinline__ void normalise_plane(const DeviceTensor<T, 3>& dst,
                                                const DeviceTensor<T, 3>& src, int c,
                                                const DeviceTensor<T, 1>& ex,
                                                const DeviceTensor<T, 1>& std,
                                                const DeviceTensor<T, 1>& gamma,
                                                const DeviceTensor<T, 1>& beta) {
    for (int b = 0; unsigned(b) < src.getSize(0); ++b)
        for (int x = threadIdx.x; unsigned(x) < src.getSize(2); x += blockDim.x) {
            const T scaled = (gamma[c] * (src[b][c][x] - ex[c])) / std[c];
            dst[b][c][x] = beta[c] + scaled;
        }
}

template <typename T>
__global__ void BatchNorm_Forward_kernel(DeviceTensor<T, 3> output, DeviceTensor<T, 3> input,
                                         DeviceTensor<T, 1> ex, DeviceTensor<T, 1> std,
                                         DeviceTensor<T, 1> gamma, DeviceTensor<T, 1> beta) {
    normalise_plane(output, input, blockIdx.x, ex, std, gamma, beta);
}

template <typename T>
__global__ void BatchNorm_Forward_Inp_kernel(DeviceTensor<T, 3> input, DeviceTensor<T, 1> ex,
                                             DeviceTensor<T, 1> std, DeviceTensor<T, 1> gamma,
                                             DeviceTensor<T, 1> beta) {
    normalise_plane(input, input, blockIdx.x, ex, std, gamma, beta);
}

// -0.5*invStd*invStd*sumGradX (times gradFactor in the plain kernel), evaluated
// in double and rounded to T once.
template <typename T>
__device__ __forceinline__ T grad_exs(T invStd, T sumGradX, T factor) {
    return static_cast<T>((((-0.5 * double(invStd)) * double(invStd)) * double(sumGradX)) *
                          double(factor));
}

// What both backward kernels compute per channel before their formulas part:
// the reduction of (gradoutput, gradoutput * (value - centre)) and the scales.
template <typename T>
struct ChannelGrads {
    T sumGrad, sumGradX, invStd, gradFactor;
};

template <typename T>
__device__ __forceinline__ ChannelGrads<T> channel_grads(T centre,
                                                         const DeviceTensor<T, 3>& value,
                                                         const DeviceTensor<T, 3>& gradoutput,
                                                         const DeviceTensor<T, 1>& std,
                                                         const DeviceTensor<T, 1>& gamma, int c) {
    GradOp<T, T, DeviceTensor<T, 3>> g(centre, value, gradoutput);
    const Float2<T, T> res = reduce<Float2<T, T>>(g, gradoutput, c);
    const T invStd = T(1) / std[c];
    return {res.first, res.second, invStd, invStd * gamma[c]};
}

// The per-element and accumulated results shared by both backward kernels:
// gradinput = gradFactor * gradoutput over channel c (when gradinput is not
// empty) and gradbeta[c] += sumGrad (thread 0, when gradbeta is not empty).
template <typename T>
__device__ __forceinline__ void scale_plane_and_beta(const DeviceTensor<T, 3>& gradinput,
                                                     const DeviceTensor<T, 3>& gradoutput,
                                                     const DeviceTensor<T, 1>& gradbeta, int c,
                                                     const ChannelGrads<T>& r) {
    if (gradinput.numElements() >= 1)
        for (int b = 0; unsigned(b) < gradoutput.getSize(0); ++b)
            for (int x = threadIdx.x; unsigned(x) < gradoutput.getSize(2); x += blockDim.x)
                gradinput[b][c][x] = r.gradFactor * gradoutput[b][c][x];
    if (threadIdx.x == 0 && gradbeta.numElements() >= 1) gradbeta[c] = gradbeta[c] + r.sumGrad;
}

template <typename T>
__global__ void BatchNorm_Backward_kernel(
    DeviceTensor<T, 3> gradoutput, DeviceTensor<T, 3> input, DeviceTensor<T, 3> gradinput,
    DeviceTensor<T, 1> gradgamma, DeviceTensor<T, 1> gradbeta, DeviceTensor<T, 1> ex,
    DeviceTensor<T, 1> std, DeviceTensor<T, 1> gamma, DeviceTensor<T, 1> beta,
    DeviceTensor<T, 1> gradEx, DeviceTensor<T, 1> gradExs) {
    const int c = blockIdx.x;
    const ChannelGrads<T> r = channel_grads(ex[c], input, gradoutput, std, gamma, c);
    if (threadIdx.x == 0) {
        gradEx[c] = (((ex[c] * r.invStd) * r.invStd) * r.sumGradX) * r.gradFactor -
                    r.sumGrad * r.gradFactor;
        gradExs[c] = grad_exs(r.invStd, r.sumGradX, r.gradFactor);
    }
    scale_plane_and_beta(gradinput, gradoutput, gradbeta, c, r);
    if (threadIdx.x == 0 && gradgamma.numElements() >= 1)
        gradgamma[c] = fused(r.sumGradX, r.invStd, gradgamma[c]);
}

template <typename T>
__global__ void BatchNorm_Backward_Inp_kernel(
    DeviceTensor<T, 3> gradoutput, DeviceTensor<T, 3> output, DeviceTensor<T, 3> gradinput,
    DeviceTensor<T, 1> gradgamma, DeviceTensor<T, 1> gradbeta, DeviceTensor<T, 1> ex,
    DeviceTensor<T, 1> std, DeviceTensor<T, 1> gamma, DeviceTensor<T, 1> beta,
    DeviceTensor<T, 1> gradEx, DeviceTensor<T, 1> gradExs) {
    const int c = blockIdx.x;
    // output - beta is gamma*invStd*(x - ex): sumGradX is gamma*invStd times
    // the plain one, which the formulas below undo.
    const ChannelGrads<T> r = channel_grads(beta[c], output, gradoutput, std, gamma, c);
    if (threadIdx.x == 0) {
        gradEx[c] = ((ex[c] * r.invStd) * r.invStd) * r.sumGradX - r.sumGrad * r.gradFactor;
        gradExs[c] = grad_exs(r.invStd, r.sumGradX, T(1));
    }
    scale_plane_and_beta(gradinput, gradoutput, gradbeta, c, r);
    if (threadIdx.x == 0 && gradgamma.numElements() >= 1)
        gradgamma[c] = gradgamma[c] + r.sumGradX / gamma[c];
}

template <typename T>
__global__ void Expectation_Forward_kernel(DeviceTensor<T, 3> input, DeviceTensor<T, 1> ex,
                                           DeviceTensor<T, 1> exs, T invCount) {
    const int c = blockIdx.x;
    SumOp<T, T> op(input);
    const Float2<T, T> res = reduce<Float2<T, T>>(op, input, c);
    if (threadIdx.x == 0) {
        ex[c] = res.first * invCount;
        exs[c] = res.second * invCount;
    }
}

template <typename T>
__global__ void Expectation_Backward_kernel(DeviceTensor<T, 3> gradInput,
                                            DeviceTensor<T, 3> input, DeviceTensor<T, 1> gradEx,
                                            DeviceTensor<T, 1> gradExs, T invCount) {
    const int c = blockIdx.x;
    for (int b = 0; unsigned(b) < gradInput.getSize(0); ++b)
        for (int x = threadIdx.x; unsigned(x) < gradInput.getSize(2); x += blockDim.x) {
            const T q = ((gradExs[c] + gradExs[c]) * input[b][c][x]) * invCount;
            gradInput[b][c][x] = fused(gradEx[c], invCount, q);
        }
}

template <typename T>
__global__ void Expectation_Backward_Inp_kernel(
    DeviceTensor<T, 3> gradInput, DeviceTensor<T, 3> output, DeviceTensor<T, 1> gradEx,
    DeviceTensor<T, 1> gradExs, DeviceTensor<T, 1> ex, DeviceTensor<T, 1> std,
    DeviceTensor<T, 1> gamma, DeviceTensor<T, 1> beta, T invCount) {
    const int c = blockIdx.x;
    for (int b = 0; unsigned(b) < gradInput.getSize(0); ++b)
        for (int x = threadIdx.x; unsigned(x) < gradInput.getSize(2); x += blockDim.x) {
            // The input before the in-place normalisation, reconstructed.
            const T r = (output[b][c][x] - beta[c]) / gamma[c];
            const T xr = fused(r, std[c], ex[c]);
            const T q = ((gradExs[c] + gradExs[c]) * xr) * invCount;
            const T term = fused(gradEx[c], invCount, q);
            gradInput[b][c][x] = term + gradInput[b][c][x];
        }
}

// --- host side --------------------------------------------------------------

// Checks one call's tensors before anything is allocated or launched: the
// shape tensor in this build's device memory, every tensor on its device and
// contiguous, the 3-D ones of its shape, the per-channel ones of shape (C).
struct CallCheck {
    const char* fn;
    const at::Tensor& shape;  // source of N, C, L; listed first in planes()

    void planes(std::initializer_list<std::pair<const char*, const at::Tensor*>> ts) const {
        for (const auto& t : ts) {
            if (t.second == &shape) lumora::check_device_memory(fn, t.first, shape);
            lumora::check_dim(fn, t.first, *t.second, 3);
            lumora::check_like(fn, t.first, *t.second, shape);
        }
    }
    void channels(std::initializer_list<std::pair<const char*, const at::Tensor*>> ts) const {
        for (const auto& t : ts) {
            lumora::check_shaped(fn, t.first, *t.second, shape.device(), {shape.size(1)});
        }
    }
};

struct Geometry {
    dim3 blocks, threads;
    int64_t count;  // N*L
};

Geometry geometry(const at::Tensor& shape) {
    Geometry g;
    g.blocks = dim3(unsigned(int(shape.size(1))));
    g.threads = dim3(unsigned(getNumThreads(int(shape.size(2)))));
    g.count = shape.size(0) * shape.size(2);
    return g;
}

at::Tensor form_std(const at::Tensor& ex, const at::Tensor& exs, float eps) {
    return ((exs - ex * ex) + eps).sqrt();
}

}  // namespace

at::Tensor BatchNorm_Forward_CUDA(const at::Tensor input, const at::Tensor ex,
                                  const at::Tensor exs, const at::Tensor gamma,
                                  const at::Tensor beta, float eps) {
    const Geometry g = geometry(input);
    const CallCheck check{"batchnorm_forward", input};
    check.planes({{"input", &input}});
    check.channels({{"ex", &ex}, {"exs", &exs}, {"gamma", &gamma}, {"beta", &beta}});
    lumora::DeviceGuard guard(input.device());
    at::Tensor output = at::zeros_like(input);
    const at::Tensor std = form_std(ex, exs, eps);
    const cudaStream_t stream = lumora::current_stream(input.device());
    AT_DISPATCH_FLOATING_TYPES(input.scalar_type(), "BatchNorm_Forward_CUDA", ([&] {
        LUMORA_LAUNCH(BatchNorm_Forward_kernel<scalar_t>, g.blocks, g.threads, 0, stream,
                      devicetensor<scalar_t, 3>(output), devicetensor<scalar_t, 3>(input),
                      devicetensor<scalar_t, 1>(ex), devicetensor<scalar_t, 1>(std),
                      devicetensor<scalar_t, 1>(gamma), devicetensor<scalar_t, 1>(beta));
    }));
    TORCH_INTERNAL_ASSERT(cudaGetLastError() == cudaSuccess);
    return output;
}

at::Tensor BatchNorm_Forward_Inp_CUDA(const at::Tensor input, const at::Tensor ex,
                                      const at::Tensor exs, const at::Tensor gamma,
                                      const at::Tensor beta, float eps) {
    const Geometry g = geometry(input);
    const CallCheck check{"batchnorm_inp_forward", input};
    check.planes({{"input", &input}});
    check.channels({{"ex", &ex}, {"exs", &exs}, {"gamma", &gamma}, {"beta", &beta}});
    // The normalised values are written over input itself, which no
    // per-channel argument may share.
    lumora::check_separate("batchnorm_inp_forward", {{"input", &input, true},
                                                     {"ex", &ex, false},
                                                     {"exs", &exs, false},
                                                     {"gamma", &gamma, false},
                                                     {"beta", &beta, false}});
    lumora::DeviceGuard guard(input.device());
    const at::Tensor std = form_std(ex, exs, eps);
    const cudaStream_t stream = lumora::current_stream(input.device());
    AT_DISPATCH_FLOATING_TYPES(input.scalar_type(), "BatchNorm_Forward_CUDA", ([&] {
        LUMORA_LAUNCH(BatchNorm_Forward_Inp_kernel<scalar_t>, g.blocks, g.threads, 0, stream,
                      devicetensor<scalar_t, 3>(input), devicetensor<scalar_t, 1>(ex),
                      devicetensor<scalar_t, 1>(std), devicetensor<scalar_t, 1>(gamma),
                      devicetensor<scalar_t, 1>(beta));
    }));
    lumora::mark_written(input);
    TORCH_INTERNAL_ASSERT(cudaGetLastError() == cudaSuccess);
    return input;
}

namespace {

// The frame of both batch-norm backward ops; `source` is `input` for the plain
// op and the overwritten `output` for the in-place one. The caller checks the
// launch, so that its own name is the one an internal-assert failure reports.
std::vector<at::Tensor> batchnorm_backward_launch(const char* fn, const char* source_name,
                                                  bool in_place, const at::Tensor& gradoutput,
                                                  const at::Tensor& source, const at::Tensor& ex,
                                                  const at::Tensor& exs, const at::Tensor& gamma,
                                                  const at::Tensor& beta, float eps) {
    const Geometry g = geometry(source);
    const CallCheck check{fn, source};
    check.planes({{source_name, &source}, {"gradoutput", &gradoutput}});
    check.channels({{"ex", &ex}, {"exs", &exs}, {"gamma", &gamma}, {"beta", &beta}});
    lumora::DeviceGuard guard(source.device());
    const at::Tensor std = form_std(ex, exs, eps);
    at::Tensor gradinput = at::zeros_like(source);
    at::Tensor gradgamma = at::zeros_like(gamma);
    at::Tensor gradbeta = at::zeros_like(beta);
    at::Tensor gradEx = at::zeros_like(ex);
    at::Tensor gradExs = at::zeros_like(std);
    const cudaStream_t stream = lumora::current_stream(source.device());
    AT_DISPATCH_FLOATING_TYPES(source.scalar_type(), "BatchNorm_Inp_Backward_CUDA", ([&] {
        // The views in the kernels' parameter order.
        const DeviceTensor<scalar_t, 3> go = devicetensor<scalar_t, 3>(gradoutput);
        const DeviceTensor<scalar_t, 3> src = devicetensor<scalar_t, 3>(source);
        const DeviceTensor<scalar_t, 3> gi = devicetensor<scalar_t, 3>(gradinput);
        const DeviceTensor<scalar_t, 1> ggamma = devicetensor<scalar_t, 1>(gradgamma);
        const DeviceTensor<scalar_t, 1> gbeta = devicetensor<scalar_t, 1>(gradbeta);
        const DeviceTensor<scalar_t, 1> mean = devicetensor<scalar_t, 1>(ex);
        const DeviceTensor<scalar_t, 1> sd = devicetensor<scalar_t, 1>(std);
        const DeviceTensor<scalar_t, 1> scale = devicetensor<scalar_t, 1>(gamma);
        const DeviceTensor<scalar_t, 1> shift = devicetensor<scalar_t, 1>(beta);
        const DeviceTensor<scalar_t, 1> gex = devicetensor<scalar_t, 1>(gradEx);
        const DeviceTensor<scalar_t, 1> gexs = devicetensor<scalar_t, 1>(gradExs);
        if (in_place)
            LUMORA_LAUNCH(BatchNorm_Backward_Inp_kernel<scalar_t>, g.blocks, g.threads, 0, stream,
                          go, src, gi, ggamma, gbeta, mean, sd, scale, shift, gex, gexs);
        else
            LUMORA_LAUNCH(BatchNorm_Backward_kernel<scalar_t>, g.blocks, g.threads, 0, stream, go,
                          src, gi, ggamma, gbeta, mean, sd, scale, shift, gex, gexs);
    }));
    return {gradinput, gradEx, gradExs, gradgamma, gradbeta};
}

}  // namespace

std::vector<at::Tensor> BatchNorm_Backward_CUDA(const at::Tensor gradoutput,
                                                const at::Tensor input, const at::Tensor ex,
                                                const at::Tensor exs, const at::Tensor gamma,
                                                const at::Tensor beta, float eps) {
    auto results = batchnorm_backward_launch("batchnorm_backward", "input", false, gradoutput,
                                             input, ex, exs, gamma, beta, eps);
    TORCH_INTERNAL_ASSERT(cudaGetLastError() == cudaSuccess);
    return results;
}

std::vector<at::Tensor> BatchNorm_Inp_Backward_CUDA(const at::Tensor gradoutput,
                                                    const at::Tensor output, const at::Tensor ex,
                                                    const at::Tensor exs, const at::Tensor gamma,
                                                    const at::Tensor beta, float eps) {
    auto results = batchnorm_backward_launch("batchnorm_inp_backward", "output", true, gradoutput,
                                             output, ex, exs, gamma, beta, eps);
    TORCH_INTERNAL_ASSERT(cudaGetLastError() == cudaSuccess);
    return results;
}

std::vector<at::Tensor> Expectation_Forward_CUDA(const at::Tensor input) {
    const Geometry g = geometry(input);
    const CallCheck check{"expectation_forward", input};
    check.planes({{"input", &input}});
    lumora::DeviceGuard guard(input.device());
    at::Tensor ex = at::zeros({input.size(1)}, input.options());
    at::Tensor exs = at::zeros({input.size(1)}, input.options());
    const cudaStream_t stream = lumora::current_stream(input.device());
    AT_DISPATCH_FLOATING_TYPES(input.scalar_type(), "SumSquare_forward_CUDA", ([&] {
        const scalar_t invCount = scalar_t(1) / scalar_t(g.count);
        LUMORA_LAUNCH(Expectation_Forward_kernel<scalar_t>, g.blocks, g.threads, 0, stream,
                      devicetensor<scalar_t, 3>(input), devicetensor<scalar_t, 1>(ex),
                      devicetensor<scalar_t, 1>(exs), invCount);
    }));
    TORCH_INTERNAL_ASSERT(cudaGetLastError() == cudaSuccess);
    return {ex, exs};
}

at::Tensor Expectation_Backward_CUDA(const at::Tensor input, const at::Tensor gradEx,
                                     const at::Tensor gradExs) {
    const Geometry g = geometry(input);
    const CallCheck check{"expectation_backward", input};
    check.planes({{"input", &input}});
    check.channels({{"gradEx", &gradEx}, {"gradExs", &gradExs}});
    lumora::DeviceGuard guard(input.device());
    at::Tensor gradInput = at::zeros_like(input);
    const cudaStream_t stream = lumora::current_stream(input.device());
    AT_DISPATCH_FLOATING_TYPES(input.scalar_type(), "SumSquare_Backward_CUDA", ([&] {
        const scalar_t invCount = scalar_t(1) / scalar_t(g.count);
        LUMORA_LAUNCH(Expectation_Backward_kernel<scalar_t>, g.blocks, g.threads, 0, stream,
                      devicetensor<scalar_t, 3>(gradInput), devicetensor<scalar_t, 3>(input),
                      devicetensor<scalar_t, 1>(gradEx), devicetensor<scalar_t, 1>(gradExs),
                      invCount);
    }));
    TORCH_INTERNAL_ASSERT(cudaGetLastError() == cudaSuccess);
    return gradInput;
}

at::Tensor Expectation_Inp_Backward_CUDA(at::Tensor gradInput, const at::Tensor output,
                                         const at::Tensor gradEx, const at::Tensor gradExs,
                                         const at::Tensor ex, const at::Tensor exs,
                                         const at::Tensor gamma, const at::Tensor beta,
                                         float eps) {
    const Geometry g = geometry(output);
    const CallCheck check{"expectation_inp_backward", output};
    check.planes({{"output", &output}, {"gradInput", &gradInput}});
    check.channels({{"gradEx", &gradEx}, {"gradExs", &gradExs}, {"ex", &ex}, {"exs", &exs},
                    {"gamma", &gamma}, {"beta", &beta}});
    lumora::check_separate("expectation_inp_backward", {{"gradInput", &gradInput, true},
                                                        {"output", &output, false},
                                                        {"gradEx", &gradEx, false},
                                                        {"gradExs", &gradExs, false},
                                                        {"ex", &ex, false},
                                                        {"exs", &exs, false},
                                                        {"gamma", &gamma, false},
                                                        {"beta", &beta, false}});
    lumora::DeviceGuard guard(output.device());
    const at::Tensor std = form_std(ex, exs, eps);
    const cudaStream_t stream = lumora::current_stream(output.device());
    AT_DISPATCH_FLOATING_TYPES(output.scalar_type(), "SumSquare_Backward_CUDA", ([&] {
        const scalar_t invCount = scalar_t(1) / scalar_t(g.count);
        LUMORA_LAUNCH(Expectation_Backward_Inp_kernel<scalar_t>, g.blocks, g.threads, 0,
                      stream, devicetensor<scalar_t, 3>(gradInput),
                      devicetensor<scalar_t, 3>(output), devicetensor<scalar_t, 1>(gradEx),
                      devicetensor<scalar_t, 1>(gradExs), devicetensor<scalar_t, 1>(ex),
                      devicetensor<scalar_t, 1>(std), devicetensor<scalar_t, 1>(gamma),
                      devicetensor<scalar_t, 1>(beta), invCount);
    }));
    lumora::mark_written(gradInput);
    TORCH_INTERNAL_ASSERT(cudaGetLastError() == cudaSuccess);
    return gradInput;
}
