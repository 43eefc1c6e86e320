#pragma once
// Batched direct 1-D convolution on the GPU: one kernel launch per call, one
// thread per output sample, on blocks that already lie in GPU memory. Same
// arguments and rules as the CPU convolver (see conv_direct_1d.h); the call
// returns after the device has finished. A failed launch, a fault in the
// kernel or an earlier pending error throws std::runtime_error (text of
// check_release, call "cudaDeviceSynchronize()" or "cudaGetLastError()").

#include <thrust/complex.h>

#include "lumox/signal/conv_direct_1d.h"

namespace lumox {

class ConvolutionDirect1DDevice : public ConvolutionDirect1D {
public:
    ConvolutionDirect1DDevice() = default;
    ConvolutionDirect1DDevice(const ConvolutionDirect1DDevice&) = default;
    ~ConvolutionDirect1DDevice() override {}

    // T = float or thrust::complex<float>; device addresses.
    template <typename T>
    void convolve_full(const T* input, int input_size, int nb_inputs, const T* filter, int filter_size,
                       int nb_filters, T* output);
    template <typename T>
    void convolve_same(const T* input, int input_size, int nb_inputs, const T* filter, int filter_size,
                       int nb_filters, T* output);
    template <typename T>
    void convolve_valid(const T* input, int input_size, int nb_inputs, const T* filter, int filter_size,
                        int nb_filters, T* output);
};

#define LUMOX_DECLARE_CONV_DEVICE(T)                                                                              \
    extern template void ConvolutionDirect1DDevice::convolve_full<T>(const T*, int, int, const T*, int, int, T*);  \
    extern template void ConvolutionDirect1DDevice::convolve_same<T>(const T*, int, int, const T*, int, int, T*);  \
    extern template void ConvolutionDirect1DDevice::convolve_valid<T>(const T*, int, int, const T*, int, int, T*);
LUMOX_DECLARE_CONV_DEVICE(float)
LUMOX_DECLARE_CONV_DEVICE(thrust::complex<float>)
#undef LUMOX_DECLARE_CONV_DEVICE

}  // namespace lumox
