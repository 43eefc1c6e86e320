#pragma once
// Tap indices of an N-tap interpolation kernel, shared by all schemes.

#include "lumox/helper/vector_types.h"

namespace lumox {

// Smallest channel length for which a single whole-sample mirror keeps every
// tap of an N-tap kernel inside the channel.
template <int N>
LUMOX_HD_INLINE constexpr int interpMinSamples() {
    return N - (N - 1) / 2;
}

// Longest channel the tap arithmetic handles. Indices are kept in int for
// speed: with at most 2^30 samples the mirror period 2 (n - 1) and every tap
// index (below n + N) stay far from INT_MAX. Reconstruct calls with longer
// channels are refused.
constexpr int kMaxInterpSamples = 1 << 30;

namespace detail {

// Base index of an N-tap kernel for time t, or -1 when it falls outside the
// channel (or the channel is too short for the kernel); *fraction gets u - b.
// Always inlined: it runs once per point, element and event.
template <int N>
LUMOX_HD_INLINE int interpBase(float t, float first, int nb_samples, float fs, float* fraction) {
    const float u = (t - first) * fs;
    // Odd supports round to the nearest sample, even ones take the sample at
    // or before u. floor(v) lies in [0, n) exactly when v does (n is an
    // integer), and for such v truncation is floor; testing v first also keeps
    // an out-of-range or NaN v away from the float-to-int conversion.
    const float v = (N % 2 == 1) ? u + 0.5f : u;
    // Written without branches (bitwise & of the tests, selects) so that a
    // host loop over many times vectorises; only an in-range v ever reaches
    // the conversion.
    const bool in_range =
        (nb_samples >= interpMinSamples<N>()) & (v >= 0.0f) & (v < static_cast<float>(nb_samples));
    const int b = static_cast<int>(in_range ? v : 0.0f);
    // (float(n) may round up for n above 2^24: check the integer too.)
    const bool valid = in_range & (b < nb_samples);
    // The base is masked (b when valid, else 0, then -1) rather than
    // selected: otherwise float(int(v)) folds into a truncation that
    // compilers do not if-convert, and the loop is not vectorised for
    // instruction sets that have a truncation (SSE4.1 and later).
    const int mask = -static_cast<int>(valid);
    *fraction = valid ? u - static_cast<float>(b & mask) : 0.0f;
    return (b & mask) | ~mask;
}

// Tap indices around a valid base b, mirrored once about both ends (the base
// itself is never mirrored). nb_samples <= kMaxInterpSamples.
template <int N>
LUMOX_HD_INLINE void interpTaps(int b, int nb_samples, int* indices) {
    constexpr int interp_offset = (N - 1) / 2;
    const int period = 2 * (nb_samples - 1);
    for (int k = 0; k < N; ++k) {
        int m = b - interp_offset + k;
        if (k != interp_offset) {
            if (m < 0) {
                m = (-m) % period;
            } else if (m >= nb_samples) {
                m = period - m;
            }
        }
        indices[k] = m;
    }
}

}  // namespace detail

// Computes the fractional index u = (t - first) * fs, the base index b
// (nearest sample for odd N, the sample at or before u for even N) and the N
// tap indices b - interp_offset + k in tap order. Taps other than the base are
// mirrored once about the first and the last sample (sample -1 reads sample 1,
// sample n reads sample n - 2), the boundary the spline prefilter assumes.
// Returns the fraction u - b.
//
// When the base falls outside the channel, or the channel is too short for a
// single mirror to stay inside it, every index is set to -1 and 0 is
// returned: the caller must then treat the sample as zero and read nothing.
template <int N>
LUMOX_HD float interpIndices(float t, float first, int nb_samples, float fs, int* indices) {
    float f;
    const int b = detail::interpBase<N>(t, first, nb_samples, fs, &f);
    if (b < 0) {
        for (int k = 0; k < N; ++k) {
            indices[k] = -1;
        }
        return 0.0f;
    }
    detail::interpTaps<N>(b, nb_samples, indices);
    return f;
}

}  // namespace lumox
