#pragma once
// Analytic signal by FFT: forward transform of each row, spectrum weighting
// (DC and Nyquist bins times 1/n, positive frequencies times 2/n, negative
// frequencies cleared), inverse complex transform in place on the output.
// HilbertFFTHost runs on the CPU with FFTW (GPU twin: hilbert_fft_device.h).

#include <complex>

#include "lumox/signal/hilbert.h"

namespace lumox {

// Batched-transform layout shared by the FFTW and cuFFT plans (advanced
// many-transform interface): rows of fft_size_ samples, input rows fft_size_
// reals apart, output rows fft_size_ complex values apart.
class HilbertFFT : public Hilbert {
public:
    HilbertFFT(int fft_size, int batch);
    ~HilbertFFT() override;

protected:
    int rank_;
    int* n_;  // points at fft_size_
    int istride_;
    int ostride_;
    int idist_;
    int odist_;
    int* inembed_;  // owned one-element arrays holding 0
    int* onembed_;
    int howmany_;
};

// CPU variant: plans, executes and destroys its FFTW plans on every call and
// resets FFTW's process-wide state afterwards. FFTW's planner takes no lock:
// these calls must not run concurrently with each other or with any other
// FFTW use in the process.
class HilbertFFTHost : public HilbertFFT {
public:
    HilbertFFTHost(int fft_size, int batch);
    ~HilbertFFTHost() override;

    // hilbert_fftw_omp_r2c
    void analytic_signal(float* in, std::complex<float>* out) override;

    // Transforms on FFTW's threads (as many as omp_get_max_threads()),
    // weighting in an OpenMP region.
    void hilbert_fftw_omp_r2c(const float* in, std::complex<float>* out);
    // The same result on the calling thread alone.
    void hilbert_fftw_r2c(const float* in, std::complex<float>* out);
};

}  // namespace lumox
