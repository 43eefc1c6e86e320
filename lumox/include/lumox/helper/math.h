#pragma once
// Small numeric helpers shared by host code and GPU kernels.

#include <cfloat>
#include <cmath>

#include "lumox/helper/vector_types.h"

namespace lumox {

// Single-precision constants used by the windows and weights. They are spelled
// out so that host and GPU code use the very same float values.
constexpr float kPi = 3.14159274f;
constexpr float kTwoPi = 6.28318548f;
constexpr float kFltMin = FLT_MIN;          // 2^-126
constexpr float kFltEpsilon = FLT_EPSILON;  // 2^-23

// sinc as GPU code computes it: fast math makes a branch dearer than a
// division, so the argument is moved off zero instead (sin(x)/x is 1 in
// single precision for so small an x). An ordinary function, so that every
// build compiles it and the host tests compare it with the host form.
LUMOX_HD_INLINE float sincOffZero(float u) {
    const float pu = (u == 0.0f) ? kPi * kFltEpsilon : kPi * u;
    return sinf(pu) / pu;
}

// Normalised sinc, sin(pi u) / (pi u), with the removable singularity at 0.
// Host code branches to exactly 1; GPU code uses sincOffZero.
LUMOX_HD_INLINE float sinc(float u) {
#if defined(__CUDA_ARCH__)
    return sincOffZero(u);
#else
    if (u == 0.0f) {
        return 1.0f;
    }
    const float pu = kPi * u;
    return sinf(pu) / pu;
#endif
}

LUMOX_HD_INLINE float square(float v) { return v * v; }

}  // namespace lumox
