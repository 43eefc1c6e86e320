#pragma once
// Analytic signal by complex FIR filter: each real row is convolved ("same"
// mode, centred on tap (nb_taps - 1) / 2) with complex taps that pass the
// positive and remove the negative frequencies. HilbertFIRHost filters on the
// CPU (GPU twin: hilbert_fir_device.h).

#include <complex>
#include <vector>

#include "lumox/signal/hilbert.h"

namespace lumox {

class HilbertFIR : public Hilbert {
public:
    // Designs nb_taps taps: a Kaiser-windowed (beta) half-band low-pass shifted
    // up by a quarter of the sampling rate, normalised so that the real parts
    // of the taps sum to 1.
    HilbertFIR(int fft_size, int batch, int nb_taps, float beta);
    // Uses the given taps as they are (not normalised).
    HilbertFIR(int fft_size, int batch, std::vector<std::complex<float>> taps);
    ~HilbertFIR() override;

    const std::vector<std::complex<float>>& taps() const { return taps_; }
    int signal_size() const { return signal_size_; }
    int nb_taps() const { return nb_taps_; }

protected:
    std::vector<std::complex<float>> taps_;
    int signal_size_;  // samples per signal (= fft_size_)
    int nb_taps_;
};

class HilbertFIRHost : public HilbertFIR {
public:
    HilbertFIRHost(int fft_size, int batch, int nb_taps, float beta);
    HilbertFIRHost(int fft_size, int batch, std::vector<std::complex<float>> taps);
    ~HilbertFIRHost() override;

    // Host memory; OpenMP over all output samples. Any number of taps, also
    // more than the signal length.
    void analytic_signal(float* in, std::complex<float>* out) override;
};

}  // namespace lumox
