// B-spline / OMOMS prefilter on the GPU: one thread per channel, each in a
// block of its own, running the same per-channel procedure as the CPU.

#include <cuda_runtime.h>
#include <thrust/complex.h>

#include "lumox/helper/check_release.h"
#include "lumox/helper/vector_types.h"
#include "lumox/interpolation/prefilter.h"
#include "lumox/interpolation/prefilter_device.h"

namespace lumox {

// T is float (one real lane per sample) or float2 (real and imaginary lanes,
// filtered independently).
template <typename T, InterpScheme scheme>
__global__ void prefilteringKernel(T* data, int nb_channels, int nb_samples, char boundary) {
    constexpr int lanes = static_cast<int>(sizeof(T) / sizeof(float));
    const int ch = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
    if (ch >= nb_channels || nb_samples <= 0) {
        return;
    }
    float* channel = reinterpret_cast<float*>(data) + static_cast<long long>(ch) * nb_samples * lanes;
    prefilterOneChannel<scheme, lanes>(channel, nb_samples, boundary);
}

template <InterpScheme scheme>
void prefilterChannelDevice(float* data, int nb_channels, int nb_samples, char boundary, cudaStream_t stream) {
    const dim3 dimGrid(1, static_cast<unsigned int>(nb_channels), 1);
    const dim3 dimBlock(1, 1, 1);
    void* args[] = {&data, &nb_channels, &nb_samples, &boundary};
    check_release_clear(cudaLaunchKernel(prefilteringKernel<float, scheme>, dimGrid, dimBlock, args, 0, stream),
                  "cudaLaunchKernel( (void*)prefilteringKernel<float, scheme>, dimGrid, dimBlock, args )");
}

template <InterpScheme scheme>
void prefilterChannelDevice(thrust::complex<float>* data, int nb_channels, int nb_samples, char boundary,
                            cudaStream_t stream) {
    // thrust::complex<float> and float2 share their layout: real, imaginary.
    float2* samples = reinterpret_cast<float2*>(data);
    const dim3 dimGrid(1, static_cast<unsigned int>(nb_channels), 1);
    const dim3 dimBlock(1, 1, 1);
    void* args[] = {&samples, &nb_channels, &nb_samples, &boundary};
    check_release_clear(cudaLaunchKernel(prefilteringKernel<float2, scheme>, dimGrid, dimBlock, args, 0, stream),
                  "cudaLaunchKernel( (void*)prefilteringKernel<float2, scheme>, dimGrid, dimBlock, args )");
}

// Schemes that interpolate the samples themselves need no coefficients: no
// launch, no access to the data.
template <> void prefilterChannelDevice<NEAREST>(float*, int, int, char, cudaStream_t) {}
template <> void prefilterChannelDevice<LINEAR>(float*, int, int, char, cudaStream_t) {}
template <> void prefilterChannelDevice<KEYS>(float*, int, int, char, cudaStream_t) {}
template <> void prefilterChannelDevice<NEAREST>(thrust::complex<float>*, int, int, char, cudaStream_t) {}
template <> void prefilterChannelDevice<LINEAR>(thrust::complex<float>*, int, int, char, cudaStream_t) {}
template <> void prefilterChannelDevice<KEYS>(thrust::complex<float>*, int, int, char, cudaStream_t) {}

#define LUMOX_INSTANTIATE_PREFILTER_DEVICE(S)                                                 \
    template void prefilterChannelDevice<S>(float*, int, int, char, cudaStream_t);            \
    template void prefilterChannelDevice<S>(thrust::complex<float>*, int, int, char, cudaStream_t);

LUMOX_INSTANTIATE_PREFILTER_DEVICE(BSPLINE_3)
LUMOX_INSTANTIATE_PREFILTER_DEVICE(BSPLINE_4)
LUMOX_INSTANTIATE_PREFILTER_DEVICE(BSPLINE_5)
LUMOX_INSTANTIATE_PREFILTER_DEVICE(OMOMS_3)

}  // namespace lumox
