// B-mode converter on the CPU: FFTW analytic signal, then sequential loops
// for the envelope, its maximum and the log compression.

#include <cmath>
#include <complex>

#include "lumox/signal/bmode.h"
#include "lumox/signal/hilbert_fft.h"

namespace lumox {

BmodeHost::BmodeHost(Size3D size) : Bmode(size) {
    hilbert_ = new HilbertFFTHost(static_cast<int>(size.z), static_cast<int>(size.x * size.y));
    buffer_.assign(size.len, std::complex<float>(0.0f, 0.0f));
}

BmodeHost::~BmodeHost() = default;

void BmodeHost::RF2Bmode(float* rf) {
    hilbert_->analytic_signal(rf, buffer_.data());
    const size_t len = size_image.len;
    for (size_t i = 0; i < len; ++i) {
        rf[i] = std::hypot(buffer_[i].real(), buffer_[i].imag());
    }
    if (len == 0) {
        return;
    }
    float m = rf[0];
    for (size_t i = 1; i < len; ++i) {
        if (rf[i] > m) {
            m = rf[i];
        }
    }
    for (size_t i = 0; i < len; ++i) {
        rf[i] = 20.0f * std::log10(rf[i] / m);
    }
}

void BmodeHost::RF2Bmode(float* rf, float reference) {
    hilbert_->analytic_signal(rf, buffer_.data());
    const size_t len = size_image.len;
    for (size_t i = 0; i < len; ++i) {
        rf[i] = 20.0f * std::log10(std::hypot(buffer_[i].real(), buffer_[i].imag()) / reference);
    }
}

}  // namespace lumox
