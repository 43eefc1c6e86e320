#pragma once
// B-spline / OMOMS prefilter: turns channel samples into the interpolation
// coefficients that the spline schemes weigh, in place, channel by channel.
//
// The per-channel procedure is defined here for host and GPU code alike; it
// works on K interleaved real lanes (K = 1 for real samples, K = 2 for the
// real and imaginary parts of complex samples), each lane filtered on its own.

#include <complex>
#include <cstdio>
#include <cmath>

#include "lumox/helper/vector_types.h"
#include "lumox/interpolation/interpolation.h"

namespace lumox {

// Poles (largest magnitude first), gain and horizon of each spline scheme.
// The poles are the closed forms evaluated in single precision; the gain is
// the product over the poles of (1 - z)(1 - 1/z), rounded as float; the
// horizon h = ceil(ln(1e-9) / ln|z|) is where a truncated initial sum stops.
template <InterpScheme scheme>
struct PrefilterPoles {
    static constexpr int nb_poles = 0;
};

namespace detail {
LUMOX_HD_INLINE constexpr float poleGain(float z) { return (1.0f - z) * (1.0f - 1.0f / z); }
}  // namespace detail

template <>
struct PrefilterPoles<BSPLINE_3> {
    static constexpr int nb_poles = 1;
    LUMOX_HD_INLINE static float pole(int) { return -0.267949224f; }
    LUMOX_HD_INLINE static int horizon(int) { return 16; }
    LUMOX_HD_INLINE static float gain() { return detail::poleGain(-0.267949224f); }
};

template <>
struct PrefilterPoles<BSPLINE_4> {
    static constexpr int nb_poles = 2;
    LUMOX_HD_INLINE static float pole(int i) { return i == 0 ? -0.361330032f : -0.0137252808f; }
    LUMOX_HD_INLINE static int horizon(int i) { return i == 0 ? 21 : 5; }
    LUMOX_HD_INLINE static float gain() {
        return detail::poleGain(-0.361330032f) * detail::poleGain(-0.0137252808f);
    }
};

template <>
struct PrefilterPoles<BSPLINE_5> {
    static constexpr int nb_poles = 2;
    LUMOX_HD_INLINE static float pole(int i) { return i == 0 ? -0.430574417f : -0.0430960655f; }
    LUMOX_HD_INLINE static int horizon(int i) { return i == 0 ? 25 : 7; }
    LUMOX_HD_INLINE static float gain() {
        return detail::poleGain(-0.430574417f) * detail::poleGain(-0.0430960655f);
    }
};

template <>
struct PrefilterPoles<OMOMS_3> {
    static constexpr int nb_poles = 1;
    LUMOX_HD_INLINE static float pole(int) { return -0.344131112f; }
    LUMOX_HD_INLINE static int horizon(int) { return 20; }
    LUMOX_HD_INLINE static float gain() { return detail::poleGain(-0.344131112f); }
};

namespace detail {

// Sample k of lane l of a channel stored as K interleaved lanes.
template <int K>
LUMOX_HD_INLINE float& at(float* c, int k, int l) {
    return c[static_cast<long long>(k) * K + l];
}

// z^n, sign included, for a negative pole z, as GPU code computes it: fast
// math turns powf into exp2(n * log2(x)), which is NaN for a negative base,
// so the power of |z| is taken and the sign of odd powers restored. An
// ordinary function, so that every build compiles it and the host tests
// compare it with the host form.
LUMOX_HD_INLINE float polePowerBySign(float z, int n) {
    const float r = powf(fabsf(z), static_cast<float>(n));
    return (z < 0.0f && (n & 1)) ? -r : r;
}

// z^n, sign included, for a negative pole z: powf on the host,
// polePowerBySign in GPU code.
LUMOX_HD_INLINE float polePower(float z, int n) {
#if defined(__CUDA_ARCH__)
    return polePowerBySign(z, n);
#else
    return powf(z, static_cast<float>(n));
#endif
}

// Causal initial value c+(0) of one lane, for the boundary rule `rule`
// ('m' whole-sample mirror, 'c' half-sample symmetric, 'z' antisymmetric;
// already folded to lower case; anything else yields 0).
template <int K>
LUMOX_HD float causalInit(float* c, int n, int l, float z, int h, char rule) {
    if (rule == 'm') {
        if (n > h) {
            float sum = 0.0f;
            float zn = 1.0f;
            for (int k = 0; k < h; ++k) {
                sum = sum + zn * at<K>(c, k, l);
                zn = zn * z;
            }
            return sum;
        }
        const float iz = 1.0f / z;
        const float zn1 = polePower(z, n - 1);
        float zn = z;
        float z2n = zn1 * (zn1 * iz);  // z^(2n-3)
        float sum = at<K>(c, 0, l) + zn1 * at<K>(c, n - 1, l);
        for (int k = 1; k < n - 1; ++k) {
            sum = sum + (zn + z2n) * at<K>(c, k, l);
            zn = zn * z;
            z2n = z2n * iz;
        }
        return sum / (1.0f - zn1 * zn1);
    }
    if (rule == 'c') {
        if (n > h) {
            float sum = at<K>(c, 0, l);
            float zn = z;
            for (int k = 0; k < h; ++k) {
                sum = sum + zn * at<K>(c, k, l);
                zn = zn * z;
            }
            return sum;
        }
        const float iz = 1.0f / z;
        const float z2n_full = polePower(z, 2 * n);
        float zn = z;
        float z2n = z2n_full;
        float sum = at<K>(c, 0, l);
        for (int k = 0; k < n; ++k) {
            sum = sum + (zn + z2n) * at<K>(c, k, l);
            zn = zn * z;
            z2n = z2n * iz;
        }
        return sum / (1.0f - z2n_full);
    }
    if (rule == 'z') {
        const float omz2 = 1.0f - z * z;
        // Past the horizon z^(2n+2) is far below half an ulp of 1 (|z|^h is
        // about 1e-9), so it is left out: the same bits, and 2n + 2 is never
        // formed where it would overflow an int.
        const float scale = omz2 / (1.0f - (n > h ? 0.0f : polePower(z, 2 * n + 2)));
        float zn = (z * z) * z;  // z^(n+2) for n = 1
        if (n > h) {
            float sum = at<K>(c, 0, l);
            for (int k = 1; k < h; ++k) {
                sum = sum - (zn / omz2) * at<K>(c, k, l);
                zn = zn * z;
            }
            return scale * sum;
        }
        const float zn1 = polePower(z, n + 1);
        float sum = at<K>(c, 0, l) - zn1 * at<K>(c, n - 1, l);
        for (int k = 1; k < n - 1; ++k) {
            sum = sum - (zn / omz2) * (at<K>(c, k, l) - zn1 * at<K>(c, n - 1 - k, l));
            zn = zn * z;
        }
        return scale * sum;
    }
    return 0.0f;
}

// Anticausal initial value c-(n-1) of one lane, from the causal results.
template <int K>
LUMOX_HD float anticausalInit(float* c, int n, int l, float z, char rule) {
    if (rule == 'm') {
        return (z / (z * z - 1.0f)) * (at<K>(c, n - 1, l) + z * at<K>(c, n - 2, l));
    }
    if (rule == 'c') {
        return (z / (z - 1.0f)) * at<K>(c, n - 1, l);
    }
    if (rule == 'z') {
        return -z * at<K>(c, n - 1, l);
    }
    return 0.0f;
}

LUMOX_HD_INLINE char foldBoundary(char boundary) {
    switch (boundary) {
        case 'm': case 'M': return 'm';
        case 'c': case 'C': return 'c';
        case 'z': case 'Z': return 'z';
        default: return '\0';
    }
}

}  // namespace detail

// Filters one channel of n samples stored as K interleaved real lanes.
//
// A one-sample channel under the mirror rule is a constant signal, whose
// coefficients equal its samples: it is left unchanged (the mirror formulas
// would need a second sample and divide by zero).
template <InterpScheme scheme, int K>
LUMOX_HD void prefilterOneChannel(float* c, int n, char boundary) {
    using Poles = PrefilterPoles<scheme>;
    if (n <= 0) {
        return;
    }
    const char rule = detail::foldBoundary(boundary);
    if (rule == 'm' && n == 1) {
        return;
    }
    const float gain = Poles::gain();
    for (long long k = 0; k < static_cast<long long>(n) * K; ++k) {
        c[k] = c[k] * gain;
    }
    for (int p = 0; p < Poles::nb_poles; ++p) {
        const float z = Poles::pole(p);
        const int h = Poles::horizon(p);
        if (rule == '\0') {
            printf("Wrong boundary condition causal\n");
        }
        for (int l = 0; l < K; ++l) {
            detail::at<K>(c, 0, l) = detail::causalInit<K>(c, n, l, z, h, rule);
        }
        for (int k = 1; k < n; ++k) {
            for (int l = 0; l < K; ++l) {
                detail::at<K>(c, k, l) = detail::at<K>(c, k, l) + z * detail::at<K>(c, k - 1, l);
            }
        }
        if (rule == '\0') {
            printf("Wrong boundary condition anticausal\n");
        }
        for (int l = 0; l < K; ++l) {
            detail::at<K>(c, n - 1, l) = detail::anticausalInit<K>(c, n, l, z, rule);
        }
        for (int k = n - 2; k >= 0; --k) {
            for (int l = 0; l < K; ++l) {
                detail::at<K>(c, k, l) = z * (detail::at<K>(c, k + 1, l) - detail::at<K>(c, k, l));
            }
        }
    }
}

// Filters nb_channels channels of nb_samples samples, in place, with the
// boundary rule named by `boundary` ("m"/"M", "c"/"C", "z"/"Z"); in parallel
// over channels. For NEAREST, LINEAR and KEYS nothing happens.
template <InterpScheme scheme>
void prefilterChannelHost(float* data, int nb_channels, int nb_samples, char boundary);
template <InterpScheme scheme>
void prefilterChannelHost(std::complex<float>* data, int nb_channels, int nb_samples, char boundary);

template <> void prefilterChannelHost<NEAREST>(float*, int, int, char);
template <> void prefilterChannelHost<LINEAR>(float*, int, int, char);
template <> void prefilterChannelHost<KEYS>(float*, int, int, char);
template <> void prefilterChannelHost<NEAREST>(std::complex<float>*, int, int, char);
template <> void prefilterChannelHost<LINEAR>(std::complex<float>*, int, int, char);
template <> void prefilterChannelHost<KEYS>(std::complex<float>*, int, int, char);

}  // namespace lumox
