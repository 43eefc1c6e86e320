#include "lumox/interpolation/interpolation.h"

#include <complex>

namespace lumox {

template <InterpScheme scheme>
InterpFunctor<scheme>::InterpFunctor() : first_(0.0f), last_(0.0f), nb_samples_(0), fs_(1.0f) {}

template <InterpScheme scheme>
InterpFunctor<scheme>::InterpFunctor(float first, float last, size_t nb_samples, float fs)
    : first_(first), last_(last), nb_samples_(nb_samples), fs_(fs) {}

template <InterpScheme scheme>
InterpScheme InterpFunctor<scheme>::getScheme() {
    return scheme;
}

#define LUMOX_INSTANTIATE_INTERP(S)                                                                         \
    template class InterpFunctor<S>;                                                                         \
    template float InterpFunctor<S>::operator()<float>(float, const float*, size_t) const;                   \
    template std::complex<float> InterpFunctor<S>::operator()<std::complex<float>>(float, const std::complex<float>*, \
                                                                                  size_t) const;

LUMOX_INSTANTIATE_INTERP(NEAREST)
LUMOX_INSTANTIATE_INTERP(LINEAR)
LUMOX_INSTANTIATE_INTERP(KEYS)
LUMOX_INSTANTIATE_INTERP(BSPLINE_3)
LUMOX_INSTANTIATE_INTERP(BSPLINE_4)
LUMOX_INSTANTIATE_INTERP(BSPLINE_5)
LUMOX_INSTANTIATE_INTERP(OMOMS_3)

template float interpIndices<4>(float, float, int, float, int*);

}  // namespace lumox
