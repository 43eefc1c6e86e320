// Analytic signal by FFT on the CPU (FFTW, single precision).

#include <fftw3.h>
#include <omp.h>

#include <cstdint>

#include "lumox/signal/hilbert_fft.h"

namespace lumox {

namespace {

// Weight of bin k of an n-point spectrum: DC (and Nyquist for even n) keep
// 1/n, positive frequencies 2/n, negative frequencies 0. The 1/n undoes the
// unnormalised inverse transform.
inline void weightBin(std::complex<float>& bin, int k, int n, float s, float s2) {
    if (k == 0 || (n % 2 == 0 && k == n / 2)) {
        bin = std::complex<float>(bin.real() * s, bin.imag() * s);
    } else if (k < (n + 1) / 2) {
        bin = std::complex<float>(bin.real() * s2, bin.imag() * s2);
    } else {
        // Never multiplied: the real-to-complex transform leaves these bins
        // unwritten, and stale NaN or infinity times 0 would not be 0.
        bin = std::complex<float>(0.0f, 0.0f);
    }
}

}  // namespace

HilbertFFTHost::HilbertFFTHost(int fft_size, int batch) : HilbertFFT(fft_size, batch) {}

HilbertFFTHost::~HilbertFFTHost() = default;

void HilbertFFTHost::analytic_signal(float* in, std::complex<float>* out) { hilbert_fftw_omp_r2c(in, out); }

void HilbertFFTHost::hilbert_fftw_omp_r2c(const float* in, std::complex<float>* out) {
    fftwf_init_threads();
    fftwf_plan_with_nthreads(omp_get_max_threads());

    fftwf_complex* spectrum = reinterpret_cast<fftwf_complex*>(out);
    // FFTW_ESTIMATE neither reads nor writes the arrays while planning, and an
    // out-of-place real-to-complex transform keeps its input.
    fftwf_plan forward = fftwf_plan_many_dft_r2c(rank_, n_, howmany_, const_cast<float*>(in), inembed_, istride_,
                                                 idist_, spectrum, onembed_, ostride_, odist_, FFTW_ESTIMATE);
    // No plan (sizes below 1): nothing is transformed rather than executing
    // a null plan.
    if (forward != nullptr) {
        fftwf_execute(forward);
    }

    const int n = fft_size_;
    const float s = 1.0f / static_cast<float>(n);
    const float s2 = s + s;
    const std::int64_t total = static_cast<std::int64_t>(batch_) * n;
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < total; ++i) {
        weightBin(out[i], static_cast<int>(i % n), n, s, s2);
    }

    fftwf_plan inverse = fftwf_plan_many_dft(rank_, n_, howmany_, spectrum, onembed_, ostride_, odist_, spectrum,
                                             onembed_, ostride_, odist_, FFTW_BACKWARD, FFTW_ESTIMATE);
    if (inverse != nullptr) {
        fftwf_execute(inverse);
    }

    if (forward != nullptr) {
        fftwf_destroy_plan(forward);
    }
    if (inverse != nullptr) {
        fftwf_destroy_plan(inverse);
    }
    fftwf_cleanup_threads();
}

void HilbertFFTHost::hilbert_fftw_r2c(const float* in, std::complex<float>* out) {
    fftwf_complex* spectrum = reinterpret_cast<fftwf_complex*>(out);
    fftwf_plan forward = fftwf_plan_many_dft_r2c(rank_, n_, howmany_, const_cast<float*>(in), inembed_, istride_,
                                                 idist_, spectrum, onembed_, ostride_, odist_, FFTW_ESTIMATE);
    if (forward != nullptr) {
        fftwf_execute(forward);
    }

    const int n = fft_size_;
    const float s = 1.0f / static_cast<float>(n);
    const float s2 = s + s;
    for (int r = 0; r < batch_; ++r) {
        std::complex<float>* row = out + static_cast<std::int64_t>(r) * n;
        for (int k = 0; k < n; ++k) {
            weightBin(row[k], k, n, s, s2);
        }
    }

    fftwf_plan inverse = fftwf_plan_many_dft(rank_, n_, howmany_, spectrum, onembed_, ostride_, odist_, spectrum,
                                             onembed_, ostride_, odist_, FFTW_BACKWARD, FFTW_ESTIMATE);
    if (inverse != nullptr) {
        fftwf_execute(inverse);
    }

    if (forward != nullptr) {
        fftwf_destroy_plan(forward);
    }
    if (inverse != nullptr) {
        fftwf_destroy_plan(inverse);
    }
    fftwf_cleanup();
}

}  // namespace lumox
