#pragma once
// B-mode functions: envelope, IQ or RF blocks to B-mode values in decibels,
// with a per-line normalisation chosen by a keyword. A block is nb_lines lines
// of nb_samples consecutive samples (row-major); line and sample indices are
// 32-bit, so a block holds fewer than 2^31 samples.
//
//   norm "max"    (any letter case) each line is divided by its largest
//                 sample; the _host functions store these maxima in
//                 `factors`, the _device functions leave `factors` untouched.
//   norm "factor" line r is divided by factors[r]; a factor of 0 throws
//                 std::runtime_error "Normalization factor cannot be 0".
//   otherwise     std::runtime_error "Unsupported normalization <norm>"
//                 (lower-cased).
//
// out[j] = 20*log10(w / factor of the line of j), w = env[j] when env[j] > 0,
// else 2^-23 (so zero, negative and NaN envelopes give about -138.5 dB); the
// factors are not floored. `factors` (nb_lines values) is host memory for
// every function. `out` may be `env`. On every refusal nothing has been
// written to `out` (nor, for an unsupported keyword, to `factors`).
//
// _device functions take GPU pointers for the blocks and run thrust on the
// default stream; they return with `out` complete (magnitude_device excepted).
// thrust reports failed allocations, copies and launches with its exceptions.

#include <thrust/complex.h>
#include <thrust/device_ptr.h>

#include <cfloat>
#include <math.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <string>
#include <vector>

#include "lumox/helper/vector_types.h"

namespace lumox {

// Floor applied to non-positive (and NaN) envelope values before the log.
constexpr float kBmodeFloor = 1.1920929e-7f;  // 2^-23

// The functors serve T = float (the single-precision math functions below).

// |z| like hypot: both parts scaled by a power of two before squaring, so
// no intermediate overflow or underflow; exactly the larger part when the
// smaller is 0; infinity when a part is infinite.
template <typename T>
struct modulus {
    LUMOX_HD T operator()(const thrust::complex<T>& z) const {
        const float ar = fabsf(z.real());
        const float ai = fabsf(z.imag());
        if (ar > FLT_MAX || ai > FLT_MAX) {
            return HUGE_VALF;
        }
        if (ar != ar || ai != ai) {  // NaN
            return ar + ai;
        }
        const float a = ar > ai ? ar : ai;
        const float b = ar > ai ? ai : ar;
        if (b == 0.0f) {
            return a;
        }
        const int e = ilogbf(a);
        const float as = ldexpf(a, -e);
        const float bs = ldexpf(b, -e);
        return ldexpf(sqrtf(as * as + bs * bs), e);
    }
};

// A zero factor; a denormal counts as 0 (the GPU flushes denormals).
template <typename T>
struct is_zero {
    LUMOX_HD bool operator()(const T& v) const { return fabsf(v) < FLT_MIN; }
};

// 20*log10(w / factors[line]) as log2 * log10(2) * 20, with the floor on w.
// Values below the smallest normal float count as 0 (the GPU flushes
// denormals) and take the floor as well.
template <typename T>
struct compress20log10 {
    const T* factors_;  // GPU address of the line factors

    LUMOX_HD T operator()(const T& v, int line) const {
        const float w = v >= FLT_MIN ? v : kBmodeFloor;
        return log2f(w / factors_[line]) * 0.30103001f * 20.0f;
    }
};

// out[i] = |iq[i]| for i < count (hypot of the two parts).
void magnitude_host(std::complex<float>* iq, size_t count, float* out);
// The same on GPU memory; returns with the transform queued on the default
// stream.
void magnitude_device(thrust::complex<float>* iq, size_t count, float* out);

void env2bmode_host(float* env, size_t nb_samples, size_t nb_lines, std::string norm, float* factors, float* out);
void env2bmode_device(float* env, size_t nb_samples, size_t nb_lines, std::string norm, float* factors,
                      float* out);

// Magnitudes of the IQ block into `out`, then as env2bmode on `out`.
void iq2bmode_host(std::complex<float>* iq, size_t nb_samples, size_t nb_lines, std::string norm, float* factors,
                   float* out);
void iq2bmode_device(thrust::complex<float>* iq, size_t nb_samples, size_t nb_lines, std::string norm,
                     float* factors, float* out);

// Analytic signal of each RF line by the complex FIR filter `taps` (used as
// given, "same"-mode centred on tap (taps.size() - 1) / 2), its magnitude,
// then as env2bmode. The GPU variant refuses more than 511 taps ("Filter must
// be smaller than 512 taps") and lines shorter than the filter ("Signal length
// must be larger than filter length"); the CPU variant accepts both.
void rf2bmode_host(float* rf, size_t nb_samples, size_t nb_lines, std::vector<std::complex<float>> taps,
                   std::string norm, float* factors, float* out);
void rf2bmode_device(float* rf, size_t nb_samples, size_t nb_lines, std::vector<std::complex<float>> taps,
                     std::string norm, float* factors, float* out);

// The shared algorithm, instantiated for It = float* (host memory) and
// thrust::device_ptr<float> (GPU memory; `factors` then points to GPU memory
// too). Lower-cases `norm` in place.
template <typename It>
void env2bmode(It env, size_t nb_samples, size_t nb_lines, std::string& norm, It factors, It out);

extern template void env2bmode<float*>(float*, size_t, size_t, std::string&, float*, float*);
extern template void env2bmode<thrust::device_ptr<float>>(thrust::device_ptr<float>, size_t, size_t, std::string&,
                                                          thrust::device_ptr<float>, thrust::device_ptr<float>);

}  // namespace lumox
