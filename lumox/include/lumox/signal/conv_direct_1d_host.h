#pragma once
// Batched direct 1-D convolution on the CPU (OpenMP over all output samples
// of all rows). Rules of the three modes: see conv_direct_1d.h.

#include <complex>

#include "lumox/signal/conv_direct_1d.h"

namespace lumox {

class ConvolutionDirect1DHost : public ConvolutionDirect1D {
public:
    ConvolutionDirect1DHost() = default;
    ConvolutionDirect1DHost(const ConvolutionDirect1DHost&) = default;
    ~ConvolutionDirect1DHost() override {}

    // T = float or std::complex<float>; host addresses.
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

#define LUMOX_DECLARE_CONV_HOST(T)                                                                             \
    extern template void ConvolutionDirect1DHost::convolve_full<T>(const T*, int, int, const T*, int, int, T*);  \
    extern template void ConvolutionDirect1DHost::convolve_same<T>(const T*, int, int, const T*, int, int, T*);  \
    extern template void ConvolutionDirect1DHost::convolve_valid<T>(const T*, int, int, const T*, int, int, T*);
LUMOX_DECLARE_CONV_HOST(float)
LUMOX_DECLARE_CONV_HOST(std::complex<float>)
#undef LUMOX_DECLARE_CONV_HOST

}  // namespace lumox
