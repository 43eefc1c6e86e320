// Batched direct 1-D convolution on the CPU. One OpenMP region shares the
// collapsed (row, position) index space of all output samples out among the
// threads (static schedule); each output sample is an independent sum.

#include "lumox/signal/conv_direct_1d_host.h"

#include <complex>
#include <iostream>

namespace lumox {

namespace {

using conv_detail::ConvMode;
using conv_detail::ConvPlan;

// Products and sums stay in single precision; the complex product is the
// library's (IEC 60559 recovery of infinities), its parts summed separately.
struct Accumulator {
    float re = 0.0f;
    float im = 0.0f;
    void add(float a, float b) { re += a * b; }
    void add(const std::complex<float>& a, const std::complex<float>& b) {
        const std::complex<float> p = a * b;
        re += p.real();
        im += p.imag();
    }
    void store(float* out) const { *out = re; }
    void store(std::complex<float>* out) const { *out = std::complex<float>(re, im); }
};

// Output sample n is the full convolution of x (nx samples) with h (nh) at
// m = n + shift (shift 0: full, (nh-1)/2: same; valid: see below): the sum over k
// in [max(0, m - nh + 1), min(nx - 1, m)] of x[k] h[m - k], ascending k.
template <typename T>
void convolveRows(ConvMode mode, const T* input, int input_size, int nb_inputs, const T* filter, int filter_size,
                  int nb_filters, T* output) {
    const ConvPlan p = conv_detail::makePlan(mode, input_size, nb_inputs, filter_size, nb_filters);
    const T* x = p.swapped ? filter : input;
    const T* h = p.swapped ? input : filter;
    if (!conv_detail::batchCompatible(p.bx, p.bh)) {
        std::cerr << kConvShapeMismatchMessage << std::endl;
        return;
    }
    const int rows = p.rows;
    const int length = p.length;
    if (rows <= 0 || length <= 0) {
        return;
    }
    const int nx = p.nx;
    const int nh = p.nh;
    const int stride_x = p.bx == 1 ? 0 : nx;
    const int stride_h = p.bh == 1 ? 0 : nh;
    const int shift = mode == ConvMode::Same ? (nh - 1) / 2 : 0;
    const int total = rows * length;

#pragma omp parallel for schedule(static)
    for (int idx = 0; idx < total; ++idx) {
        const int r = idx / length;
        const int n = idx - r * length;
        const T* xr = x + r * stride_x;
        const T* hr = h + r * stride_h;
        Accumulator acc;
        if (mode == ConvMode::Valid) {
            // The terms of the full sum at n + nh - 1, taken as
            // x[n + i] h[nh - 1 - i].
            for (int i = 0; i < nh; ++i) {
                acc.add(xr[n + i], hr[nh - 1 - i]);
            }
        } else {
            const int m = n + shift;
            const int k_first = m - nh + 1 > 0 ? m - nh + 1 : 0;
            const int k_last = m < nx - 1 ? m : nx - 1;
            for (int k = k_first; k <= k_last; ++k) {
                acc.add(xr[k], hr[m - k]);
            }
        }
        acc.store(output + idx);
    }
}

}  // namespace

template <typename T>
void ConvolutionDirect1DHost::convolve_full(const T* input, int input_size, int nb_inputs, const T* filter,
                                            int filter_size, int nb_filters, T* output) {
    convolveRows(ConvMode::Full, input, input_size, nb_inputs, filter, filter_size, nb_filters, output);
}

template <typename T>
void ConvolutionDirect1DHost::convolve_same(const T* input, int input_size, int nb_inputs, const T* filter,
                                            int filter_size, int nb_filters, T* output) {
    convolveRows(ConvMode::Same, input, input_size, nb_inputs, filter, filter_size, nb_filters, output);
}

template <typename T>
void ConvolutionDirect1DHost::convolve_valid(const T* input, int input_size, int nb_inputs, const T* filter,
                                             int filter_size, int nb_filters, T* output) {
    convolveRows(ConvMode::Valid, input, input_size, nb_inputs, filter, filter_size, nb_filters, output);
}

#define LUMOX_INSTANTIATE_CONV_HOST(T)                                                                  \
    template void ConvolutionDirect1DHost::convolve_full<T>(const T*, int, int, const T*, int, int, T*);  \
    template void ConvolutionDirect1DHost::convolve_same<T>(const T*, int, int, const T*, int, int, T*);  \
    template void ConvolutionDirect1DHost::convolve_valid<T>(const T*, int, int, const T*, int, int, T*);
LUMOX_INSTANTIATE_CONV_HOST(float)
LUMOX_INSTANTIATE_CONV_HOST(std::complex<float>)

}  // namespace lumox
