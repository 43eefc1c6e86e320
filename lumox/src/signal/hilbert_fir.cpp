// Taps of the FIR analytic-signal filters: designed (Kaiser window) or given.

#include "lumox/signal/hilbert_fir.h"

#include <cmath>
#include <utility>

#include "lumox/signal/kaiser.h"

namespace lumox {

namespace {

// Windowed half-band low-pass (cut-off at a quarter of the sampling rate)
// modulated up by a quarter of the sampling rate: passes positive, removes
// negative frequencies. Normalised so that the real parts sum to 1.
std::vector<std::complex<float>> designTaps(int nb_taps, float beta) {
    const std::vector<float> w = kaiser_window(nb_taps, beta);
    const float pi = 3.1415927f;
    std::vector<std::complex<float>> taps(w.size());
    const float t0 = static_cast<float>(1 - nb_taps) * 0.5f;
    for (int j = 0; j < nb_taps; ++j) {
        const float t = (static_cast<float>(j) + t0) * 0.5f;
        const float x = pi * t;
        const std::complex<float> e = std::exp(std::complex<float>(0.0f, x));
        if (t != 0.0f) {
            const float s = std::sin(x) / x;
            taps[j] = std::complex<float>((e.real() * s) * w[j], (e.imag() * s) * w[j]);
        } else {
            taps[j] = std::complex<float>(e.real() * w[j], e.imag() * w[j]);
        }
    }
    float sum = 0.0f;
    for (const std::complex<float>& tap : taps) {
        sum += tap.real();
    }
    for (std::complex<float>& tap : taps) {
        tap = std::complex<float>(tap.real() / sum, tap.imag() / sum);
    }
    return taps;
}

}  // namespace

HilbertFIR::HilbertFIR(int fft_size, int batch, int nb_taps, float beta)
    : Hilbert(fft_size, batch), taps_(designTaps(nb_taps, beta)), signal_size_(fft_size), nb_taps_(nb_taps) {}

HilbertFIR::HilbertFIR(int fft_size, int batch, std::vector<std::complex<float>> taps)
    : Hilbert(fft_size, batch),
      taps_(std::move(taps)),
      signal_size_(fft_size),
      nb_taps_(static_cast<int>(taps_.size())) {}

HilbertFIR::~HilbertFIR() = default;

}  // namespace lumox
