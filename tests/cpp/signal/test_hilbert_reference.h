#pragma once
// Double-precision references for the analytic-signal tests, computed
// directly from the definitions (no FFT, no library code).

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <random>
#include <vector>

namespace hilbert_reference {

using cplx = std::complex<double>;

// Analytic signal of each row by a direct DFT: positive frequencies doubled,
// negative ones removed, DC (and Nyquist for even n) kept.
inline std::vector<cplx> analytic(const std::vector<float>& x, int n, int batch) {
    const double pi = 3.14159265358979323846;
    std::vector<cplx> out(static_cast<size_t>(n) * batch);
    for (int r = 0; r < batch; ++r) {
        const float* row = x.data() + static_cast<size_t>(r) * n;
        std::vector<cplx> spectrum(n);
        for (int k = 0; k < n; ++k) {
            cplx acc = 0.0;
            for (int j = 0; j < n; ++j) acc += double(row[j]) * std::polar(1.0, -2.0 * pi * double(k) * j / n);
            const bool kept = k == 0 || (n % 2 == 0 && k == n / 2);
            spectrum[k] = kept ? acc : (k < (n + 1) / 2 ? 2.0 * acc : cplx(0.0));
        }
        for (int m = 0; m < n; ++m) {
            cplx acc = 0.0;
            for (int k = 0; k < n; ++k) acc += spectrum[k] * std::polar(1.0, 2.0 * pi * double(k) * m / n);
            out[static_cast<size_t>(r) * n + m] = acc / double(n);
        }
    }
    return out;
}

// "Same"-mode convolution of each real row with complex taps, centred on
// tap (N - 1) / 2.
inline std::vector<cplx> firSame(const std::vector<float>& x, int L, int batch,
                                 const std::vector<std::complex<float>>& taps) {
    const int N = static_cast<int>(taps.size());
    const int c = (N - 1) / 2;
    std::vector<cplx> out(static_cast<size_t>(L) * batch);
    for (int r = 0; r < batch; ++r) {
        for (int n = 0; n < L; ++n) {
            cplx acc = 0.0;
            for (int k = 0; k < L; ++k) {
                const int t = c + n - k;
                if (t >= 0 && t < N) acc += double(x[static_cast<size_t>(r) * L + k]) * cplx(taps[t]);
            }
            out[static_cast<size_t>(r) * L + n] = acc;
        }
    }
    return out;
}

inline double besselI0(double x) {
    double sum = 0.0, term = 1.0;
    for (int k = 1; k < 500 && term > 1e-18 * sum; ++k) {
        sum += term;
        term *= x * x / (4.0 * k * k);
    }
    return sum;
}

inline double kaiser(int j, int n, double beta) {
    const double u = 2.0 * j / (n - 1) - 1.0;
    return besselI0(beta * std::sqrt(std::max(0.0, 1.0 - u * u))) / besselI0(beta);
}

// Kaiser-windowed half-band low-pass shifted up by a quarter of the sampling
// rate, real parts summing to 1.
inline std::vector<cplx> designedTaps(int N, double beta) {
    const double pi = 3.14159265358979323846;
    std::vector<cplx> taps(N);
    double sum = 0.0;
    for (int j = 0; j < N; ++j) {
        const double t = (j - (N - 1) / 2.0) / 2.0;
        const double sinc = t == 0.0 ? 1.0 : std::sin(pi * t) / (pi * t);
        const double w = N == 1 ? 1.0 : kaiser(j, N, beta);
        taps[j] = std::polar(sinc * w, pi * t);
        sum += taps[j].real();
    }
    for (cplx& t : taps) t /= sum;
    return taps;
}

inline std::vector<float> randomSignal(size_t count, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (float& s : v) s = dist(gen);
    return v;
}

}  // namespace hilbert_reference
