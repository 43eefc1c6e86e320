#include <complex>

#include "lumox/interpolation/prefilter.h"

namespace lumox {

namespace {

template <InterpScheme scheme, int K>
void prefilterBlock(float* data, int nb_channels, int nb_samples, char boundary) {
    if (nb_channels <= 0 || nb_samples <= 0) {
        return;
    }
    const long long stride = static_cast<long long>(nb_samples) * K;
#pragma omp parallel for schedule(static)
    for (int ch = 0; ch < nb_channels; ++ch) {
        prefilterOneChannel<scheme, K>(data + ch * stride, nb_samples, boundary);
    }
}

}  // namespace

template <InterpScheme scheme>
void prefilterChannelHost(float* data, int nb_channels, int nb_samples, char boundary) {
    prefilterBlock<scheme, 1>(data, nb_channels, nb_samples, boundary);
}

template <InterpScheme scheme>
void prefilterChannelHost(std::complex<float>* data, int nb_channels, int nb_samples, char boundary) {
    // std::complex<float> is laid out as two floats, real then imaginary.
    prefilterBlock<scheme, 2>(reinterpret_cast<float*>(data), nb_channels, nb_samples, boundary);
}

// Schemes that interpolate the samples themselves need no coefficients.
template <> void prefilterChannelHost<NEAREST>(float*, int, int, char) {}
template <> void prefilterChannelHost<LINEAR>(float*, int, int, char) {}
template <> void prefilterChannelHost<KEYS>(float*, int, int, char) {}
template <> void prefilterChannelHost<NEAREST>(std::complex<float>*, int, int, char) {}
template <> void prefilterChannelHost<LINEAR>(std::complex<float>*, int, int, char) {}
template <> void prefilterChannelHost<KEYS>(std::complex<float>*, int, int, char) {}

#define LUMOX_INSTANTIATE_PREFILTER(S)                                     \
    template void prefilterChannelHost<S>(float*, int, int, char);          \
    template void prefilterChannelHost<S>(std::complex<float>*, int, int, char);

LUMOX_INSTANTIATE_PREFILTER(BSPLINE_3)
LUMOX_INSTANTIATE_PREFILTER(BSPLINE_4)
LUMOX_INSTANTIATE_PREFILTER(BSPLINE_5)
LUMOX_INSTANTIATE_PREFILTER(OMOMS_3)

}  // namespace lumox
