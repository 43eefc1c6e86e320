#pragma once
// Interpolation weights as functions of the fraction f between the base
// sample and the interpolation point. Each *Weights function fills the weights
// of the taps in tap order (first tap = base - interp_offset).

#include <cmath>

#include "lumox/helper/vector_types.h"

namespace lumox {

// Keys cubic convolution kernel with a = -0.5.
LUMOX_HD_INLINE float keysPiecewisePolynomial(float x) {
    const float a = -0.5f;
    const float s = fabsf(x);
    if (s < 1.0f) {
        return ((a + 2.0f) * s - (a + 3.0f)) * (x * x) + 1.0f;
    }
    if (s < 2.0f) {
        return (((s - 5.0f) * s + 8.0f) * s - 4.0f) * a;
    }
    return 0.0f;
}

// Four Keys weights for taps at distances (k - 1) - f, k = 0..3.
LUMOX_HD_INLINE void keysWeights(float f, float* w) {
    const int offset = 1;
    for (int k = 0; k < 4; ++k) {
        w[k] = keysPiecewisePolynomial(static_cast<float>(k - offset) - f);
    }
}

// Cubic OMOMS kernel of |x|.
LUMOX_HD_INLINE float omoms3PiecewisePolynomial(float x) {
    const float s = fabsf(x);
    if (s < 1.0f) {
        return ((0.5f * s - 1.0f) * s + 0.0714285746f) * s + 0.619047642f;
    }
    if (s < 2.0f) {
        return ((1.0f - 0.166666672f * s) * s - 2.02380943f) * s + 1.38095236f;
    }
    return 0.0f;
}

// OMOMS weights of the given degree (the library uses degree 3) for taps at
// distances (k - 1) - f, k = 0..3.
template <int degree>
LUMOX_HD_INLINE void omomsWeights(float f, float* w) {
    static_assert(degree == 3, "only cubic OMOMS is provided");
    const int offset = 1;
    for (int k = 0; k < 4; ++k) {
        w[k] = omoms3PiecewisePolynomial(static_cast<float>(k - offset) - f);
    }
}

// Cubic B-spline, taps b-1 .. b+2, f in [0, 1).
LUMOX_HD_INLINE void bspline3Weights(float f, float* w) {
    const float one_sixth = 0.166666672f;
    w[3] = ((f * one_sixth) * f) * f;
    w[0] = ((0.5f * f) * (f - 1.0f) + one_sixth) - w[3];
    w[2] = (f + w[0]) - 2.0f * w[3];
    w[1] = ((1.0f - w[0]) - w[2]) - w[3];
}

// Quartic B-spline, taps b-2 .. b+2, f in [-0.5, 0.5).
LUMOX_HD_INLINE void bspline4Weights(float f, float* w) {
    const float r = (f * f) * 0.166666672f;
    const float t0 = (r - 0.458333343f) * f;
    const float t1 = (f * f) * (0.25f - r) + 0.197916672f;
    const float q = (0.5f - f) * (0.5f - f);
    w[0] = q * (0.0416666679f * q);
    w[1] = t1 + t0;
    w[3] = t1 - t0;
    w[4] = f * 0.5f + (t0 + w[0]);
    w[2] = (((1.0f - w[0]) - w[1]) - w[3]) - w[4];
}

// Quintic B-spline, taps b-2 .. b+3, f in [0, 1).
LUMOX_HD_INLINE void bspline5Weights(float f, float* w) {
    const float one_24th = 0.0416666679f;
    w[5] = ((0.00833333377f * f) * (f * f)) * (f * f);
    const float v = f * f - f;
    const float t0 = ((v - 5.0f) * v + 9.19999981f) * one_24th;
    const float a = (v - 3.0f) * v;
    const float t1 = (-0.0833333358f * (f - 0.5f)) * (4.0f + a);
    const float t2 = (1.79999995f - a) * 0.0625f;
    const float t3 = ((f - 0.5f) * one_24th) * ((v * v - v) - 5.0f);
    w[0] = ((v + 0.2f) + v * v) * one_24th - w[5];
    w[1] = t2 + t3;
    w[2] = t0 + t1;
    w[3] = t0 - t1;
    w[4] = t2 - t3;
}

}  // namespace lumox
