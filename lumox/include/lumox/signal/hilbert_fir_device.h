#pragma once
// Analytic signal by complex FIR filter on the GPU (kernel convolveFIR).

#include <thrust/complex.h>

#include <complex>
#include <vector>

#include "lumox/helper/device_vector.h"
#include "lumox/signal/hilbert_fir.h"

namespace lumox {

class HilbertFIRDevice : public HilbertFIR {
public:
    // The HilbertFIR constructor, then a GPU copy of the taps (a failed
    // allocation or copy throws thrust's exceptions).
    HilbertFIRDevice(int fft_size, int batch, int nb_taps, float beta);
    HilbertFIRDevice(int fft_size, int batch, std::vector<std::complex<float>> taps);
    ~HilbertFIRDevice() override;

    // GPU pointers; returns once the kernel has finished. Throws
    // std::runtime_error "Signal length must be larger than filter length"
    // (signal shorter than the filter), "Filter must be smaller than 512 taps"
    // (more than 511 taps), or the check_release message of a failed launch.
    void analytic_signal(float* in, std::complex<float>* out) override;

private:
    DeviceVector<thrust::complex<float>> d_taps_;
};

}  // namespace lumox
