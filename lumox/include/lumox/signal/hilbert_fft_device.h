#pragma once
// Analytic signal by FFT on the GPU: cuFFT transforms and the weighting
// kernel cut_neg_freq, all on the default stream.

#include <cufft.h>

#include <complex>

#include "lumox/helper/vector_types.h"
#include "lumox/signal/hilbert_fft.h"

namespace lumox {

class HilbertFFTDevice : public HilbertFFT {
public:
    // Makes the real-to-complex and the complex-to-complex plan; both are
    // reused by every call and destroyed by the destructor.
    HilbertFFTDevice(int fft_size, int batch);
    ~HilbertFFTDevice() override;

    // hilbert_cufft_r2c on GPU pointers. Returns with the inverse transform
    // still queued on the default stream: synchronise (or queue the next work
    // on the default stream) before reading `out`.
    void analytic_signal(float* in, std::complex<float>* out) override;

    // `in`, `out`: GPU memory. A failed weighting launch (batch above 65535)
    // or an earlier GPU error throws std::runtime_error (check_release).
    void hilbert_cufft_r2c(float* in, float2* out);
    // `d_x_mat`: real input in HOST memory; `d_x_a_mat`: GPU memory whose
    // imaginary parts the caller has zeroed (only real parts are copied in).
    void hilbert_cufft_c2c(const float* d_x_mat, float2* d_x_a_mat);

private:
    cufftHandle plan_c2c_;
    cufftHandle plan_r2c_;
};

}  // namespace lumox
