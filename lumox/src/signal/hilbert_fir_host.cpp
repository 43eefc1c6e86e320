// Analytic signal by complex FIR filter on the CPU.

#include <algorithm>
#include <cstdint>
#include <utility>

#include "lumox/signal/hilbert_fir.h"

namespace lumox {

HilbertFIRHost::HilbertFIRHost(int fft_size, int batch, int nb_taps, float beta)
    : HilbertFIR(fft_size, batch, nb_taps, beta) {}

HilbertFIRHost::HilbertFIRHost(int fft_size, int batch, std::vector<std::complex<float>> taps)
    : HilbertFIR(fft_size, batch, std::move(taps)) {}

HilbertFIRHost::~HilbertFIRHost() = default;

void HilbertFIRHost::analytic_signal(float* in, std::complex<float>* out) {
    // "Same"-mode convolution of each real row with the complex taps, centred
    // on tap c: y[n] = sum_k x[k] * tap[c + n - k]. The bounds keep both
    // indices inside their arrays, whatever the two lengths.
    const int L = signal_size_;
    const int N = nb_taps_;
    const int c = N / 2 - ((N + 1) % 2);
    const std::complex<float>* taps = taps_.data();
    const std::int64_t total = static_cast<std::int64_t>(batch_) * L;
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < total; ++i) {
        const int n = static_cast<int>(i % L);
        const float* x = in + (i - n);
        const int k_begin = std::max(0, n + c - N + 1);
        const int k_end = std::min(L - 1, n + c);
        float re = 0.0f;
        float im = 0.0f;
        for (int k = k_begin; k <= k_end; ++k) {
            const std::complex<float> tap = taps[c + n - k];
            re += x[k] * tap.real();
            im += x[k] * tap.imag();
        }
        out[i] = std::complex<float>(re, im);
    }
}

}  // namespace lumox
