#pragma once
// Double-precision references for the B-mode tests: analytic signal by a
// direct DFT, envelope, complex FIR filtering, log compression.

#include <cmath>
#include <complex>
#include <cstddef>
#include <random>
#include <vector>

namespace bmode_ref {

// Analytic signal of each row of `rf` (rows of n samples): spectrum bins
// 0 (and n/2 for even n) kept, positive frequencies doubled, negative ones
// removed.
inline std::vector<std::complex<double>> analyticSignal(const std::vector<float>& rf, size_t n) {
    const double pi = std::acos(-1.0);
    const size_t rows = n == 0 ? 0 : rf.size() / n;
    std::vector<std::complex<double>> out(rf.size());
    std::vector<std::complex<double>> spectrum(n);
    for (size_t r = 0; r < rows; ++r) {
        const float* x = rf.data() + r * n;
        for (size_t k = 0; k < n; ++k) {
            std::complex<double> s = 0.0;
            for (size_t t = 0; t < n; ++t) s += double(x[t]) * std::polar(1.0, -2.0 * pi * double(k * t % n) / n);
            double w = 0.0;
            if (k == 0 || 2 * k == n) w = 1.0;
            else if (2 * k < n) w = 2.0;
            spectrum[k] = w * s;
        }
        for (size_t t = 0; t < n; ++t) {
            std::complex<double> s = 0.0;
            for (size_t k = 0; k < n; ++k) s += spectrum[k] * std::polar(1.0, 2.0 * pi * double(k * t % n) / n);
            out[r * n + t] = s / double(n);
        }
    }
    return out;
}

inline std::vector<double> envelope(const std::vector<std::complex<double>>& a) {
    std::vector<double> e(a.size());
    for (size_t i = 0; i < a.size(); ++i) e[i] = std::abs(a[i]);
    return e;
}

// "same"-mode filtering of each real row with complex taps, centred on tap
// (N - 1) / 2.
inline std::vector<std::complex<double>> firFilter(const std::vector<float>& rf, size_t n,
                                                   const std::vector<std::complex<float>>& taps) {
    const long N = long(taps.size());
    const long c = (N - 1) / 2;
    const size_t rows = n == 0 ? 0 : rf.size() / n;
    std::vector<std::complex<double>> out(rf.size());
    for (size_t r = 0; r < rows; ++r) {
        for (long i = 0; i < long(n); ++i) {
            std::complex<double> s = 0.0;
            for (long k = 0; k < long(n); ++k) {
                const long t = c + i - k;
                if (t >= 0 && t < N) s += double(rf[r * n + k]) * std::complex<double>(taps[t]);
            }
            out[r * n + i] = s;
        }
    }
    return out;
}

inline double db20(double v) { return 20.0 * std::log10(v); }

// Lines of n samples: the sum of two tones of random phase per line.
inline std::vector<float> rfLines(size_t lines, size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 6.283185307179586);
    std::vector<float> rf(lines * n);
    for (size_t r = 0; r < lines; ++r) {
        const double p1 = u(gen), p2 = u(gen);
        for (size_t t = 0; t < n; ++t) {
            const double f = double(t) / double(n);
            rf[r * n + t] = float((1.0 + 0.3 * r) * std::cos(2.0 * 3.141592653589793 * 5.0 * f + p1) +
                                  0.4 * std::cos(2.0 * 3.141592653589793 * 9.0 * f + p2));
        }
    }
    return rf;
}

}  // namespace bmode_ref
