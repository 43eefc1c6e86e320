// Batched direct 1-D convolution on the GPU: one thread per output sample,
// 512 threads per block along the signal; the output row is folded over the
// grid's y (at most 65535) and z dimensions so that any batch fits one grid.
// Operands are read straight from global memory.

#include <cuda_runtime.h>
#include <thrust/complex.h>

#include <iostream>

#include "lumox/helper/check_release.h"
#include "lumox/signal/conv_direct_1d_device.h"

namespace lumox {

namespace {

constexpr unsigned int kThreadsPerBlock = 512;
constexpr int kMaxGridY = 65535;

struct DeviceAccumulator {
    float re;
    float im;
};

__device__ __forceinline__ void multiplyAdd(DeviceAccumulator& acc, float a, float b) { acc.re += a * b; }

// Plain complex product, no special handling of infinities or NaN.
__device__ __forceinline__ void multiplyAdd(DeviceAccumulator& acc, const thrust::complex<float>& a,
                                            const thrust::complex<float>& b) {
    const float re = a.real() * b.real() - a.imag() * b.imag();
    const float im = a.real() * b.imag() + a.imag() * b.real();
    acc.re += re;
    acc.im += im;
}

__device__ __forceinline__ void store(float* out, const DeviceAccumulator& acc) { *out = acc.re; }
__device__ __forceinline__ void store(thrust::complex<float>* out, const DeviceAccumulator& acc) {
    *out = thrust::complex<float>(acc.re, acc.im);
}

// Output position and row of this thread; false when it has nothing to do.
__device__ __forceinline__ bool outputIndex(int length, int bx, int bh, int& n, int& r) {
    n = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    r = static_cast<int>((blockIdx.z * blockDim.z + threadIdx.z) * gridDim.y + (blockIdx.y * blockDim.y + threadIdx.y));
    const int rows = bx > bh ? bx : bh;
    return n < length && r < rows;
}

}  // namespace

template <typename T>
__global__ void conv1Dfull_kernel(const T* x, int nx, int bx, const T* h, int nh, int bh, T* y) {
    const int length = nx + nh - 1;
    int n, r;
    if (!outputIndex(length, bx, bh, n, r)) {
        return;
    }
    const T* xr = x + (bx > 1 ? r : 0) * nx;
    const T* hr = h + (bh > 1 ? r : 0) * nh;
    const int k_first = n - nh + 1 > 0 ? n - nh + 1 : 0;
    const int k_last = n < nx - 1 ? n : nx - 1;
    DeviceAccumulator acc{0.0f, 0.0f};
    for (int k = k_first; k <= k_last; ++k) {
        multiplyAdd(acc, xr[k], hr[n - k]);
    }
    store(y + r * length + n, acc);
}

template <typename T>
__global__ void conv1Dsame_kernel(const T* x, int nx, int bx, const T* h, int nh, int bh, T* y) {
    const int length = nx;
    int n, r;
    if (!outputIndex(length, bx, bh, n, r)) {
        return;
    }
    const T* xr = x + (bx > 1 ? r : 0) * nx;
    const T* hr = h + (bh > 1 ? r : 0) * nh;
    const int c = nh / 2 - ((nh + 1) % 2);
    const int m = n + c;
    const int k_first = m - nh + 1 > 0 ? m - nh + 1 : 0;
    const int k_last = m < nx - 1 ? m : nx - 1;
    DeviceAccumulator acc{0.0f, 0.0f};
    for (int k = k_first; k <= k_last; ++k) {
        multiplyAdd(acc, xr[k], hr[m - k]);
    }
    store(y + r * length + n, acc);
}

template <typename T>
__global__ void conv1Dvalid_kernel(const T* x, int nx, int bx, const T* h, int nh, int bh, T* y) {
    const int length = nx - nh + 1;
    int n, r;
    if (!outputIndex(length, bx, bh, n, r)) {
        return;
    }
    const T* xr = x + (bx > 1 ? r : 0) * nx;
    const T* hr = h + (bh > 1 ? r : 0) * nh;
    DeviceAccumulator acc{0.0f, 0.0f};
    for (int i = 0; i < nh; ++i) {
        multiplyAdd(acc, xr[n + i], hr[nh - 1 - i]);
    }
    store(y + r * length + n, acc);
}

namespace {

using conv_detail::ConvMode;
using conv_detail::ConvPlan;

template <typename T>
void launchConvolution(ConvMode mode, const T* input, int input_size, int nb_inputs, const T* filter,
                       int filter_size, int nb_filters, T* output) {
    const ConvPlan p = conv_detail::makePlan(mode, input_size, nb_inputs, filter_size, nb_filters);
    const T* x = p.swapped ? filter : input;
    const T* h = p.swapped ? input : filter;
    if (!conv_detail::batchCompatible(p.bx, p.bh)) {
        std::cerr << kConvShapeMismatchMessage << std::endl;
        return;
    }
    int nx = p.nx;
    int bx = p.bx;
    int nh = p.nh;
    int bh = p.bh;
    const int rows = p.rows;
    if (rows != 0) {
        // A zero (or negative) length gives grid.x = 0: the runtime refuses
        // the launch and the check of cudaGetLastError() below reports it.
        const unsigned int grid_x = (static_cast<unsigned int>(p.length) + (kThreadsPerBlock - 1)) / kThreadsPerBlock;
        const int grid_y = rows < kMaxGridY ? rows : kMaxGridY;
        const int grid_z = rows / grid_y + 1;
        const dim3 dimGrid(grid_x, static_cast<unsigned int>(grid_y), static_cast<unsigned int>(grid_z));
        const dim3 dimBlock(kThreadsPerBlock, 1, 1);
        void* args[] = {&x, &nx, &bx, &h, &nh, &bh, &output};
        switch (mode) {
            case ConvMode::Full: cudaLaunchKernel(conv1Dfull_kernel<T>, dimGrid, dimBlock, args, 0, 0); break;
            case ConvMode::Same: cudaLaunchKernel(conv1Dsame_kernel<T>, dimGrid, dimBlock, args, 0, 0); break;
            case ConvMode::Valid: cudaLaunchKernel(conv1Dvalid_kernel<T>, dimGrid, dimBlock, args, 0, 0); break;
        }
    }
    check_release_clear(cudaDeviceSynchronize(), "cudaDeviceSynchronize()");
    check_release(cudaGetLastError(), "cudaGetLastError()");
}

}  // namespace

template <typename T>
void ConvolutionDirect1DDevice::convolve_full(const T* input, int input_size, int nb_inputs, const T* filter,
                                              int filter_size, int nb_filters, T* output) {
    launchConvolution(ConvMode::Full, input, input_size, nb_inputs, filter, filter_size, nb_filters, output);
}

template <typename T>
void ConvolutionDirect1DDevice::convolve_same(const T* input, int input_size, int nb_inputs, const T* filter,
                                              int filter_size, int nb_filters, T* output) {
    launchConvolution(ConvMode::Same, input, input_size, nb_inputs, filter, filter_size, nb_filters, output);
}

template <typename T>
void ConvolutionDirect1DDevice::convolve_valid(const T* input, int input_size, int nb_inputs, const T* filter,
                                               int filter_size, int nb_filters, T* output) {
    launchConvolution(ConvMode::Valid, input, input_size, nb_inputs, filter, filter_size, nb_filters, output);
}

#define LUMOX_INSTANTIATE_CONV_DEVICE(T)                                                                  \
    template void ConvolutionDirect1DDevice::convolve_full<T>(const T*, int, int, const T*, int, int, T*);  \
    template void ConvolutionDirect1DDevice::convolve_same<T>(const T*, int, int, const T*, int, int, T*);  \
    template void ConvolutionDirect1DDevice::convolve_valid<T>(const T*, int, int, const T*, int, int, T*);
LUMOX_INSTANTIATE_CONV_DEVICE(float)
LUMOX_INSTANTIATE_CONV_DEVICE(thrust::complex<float>)

}  // namespace lumox
