#pragma once
// Analytic-signal interface: for a batch of real signals, the complex signals
// whose real part is the signal itself and whose imaginary part is its
// Hilbert transform. Implemented by the FFT classes (hilbert_fft.h,
// hilbert_fft_device.h) and by the complex FIR filters (hilbert_fir.h,
// hilbert_fir_device.h).

#include <complex>

namespace lumox {

class Hilbert {
public:
    // fft_size: samples per signal; batch: number of signals.
    Hilbert(int fft_size, int batch);
    virtual ~Hilbert();

    // Objects of this family are used through Hilbert pointers and never
    // copied (the FFT layout points into the object itself).
    Hilbert(const Hilbert&) = delete;
    Hilbert& operator=(const Hilbert&) = delete;

    // `in`: batch rows of fft_size real samples, row-major (not modified);
    // `out`: batch rows of fft_size complex samples, row r at r * fft_size.
    // Host memory for the *Host classes, GPU memory for the *Device classes.
    virtual void analytic_signal(float* in, std::complex<float>* out) = 0;

    int fft_size() const { return fft_size_; }
    int batch() const { return batch_; }

protected:
    int fft_size_;
    int batch_;
};

}  // namespace lumox
