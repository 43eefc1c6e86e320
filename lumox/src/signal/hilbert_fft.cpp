// Batched-transform layout of the FFT analytic signal, shared by the FFTW and
// the cuFFT plans.

#include "lumox/signal/hilbert_fft.h"

namespace lumox {

HilbertFFT::HilbertFFT(int fft_size, int batch)
    : Hilbert(fft_size, batch),
      rank_(1),
      n_(&fft_size_),
      istride_(1),
      ostride_(1),
      idist_(fft_size),
      odist_(fft_size),
      inembed_(new int[1]{0}),
      onembed_(nullptr),
      howmany_(batch) {
    // The outermost embedding extent is never read by either library; the
    // arrays only switch the planners to the advanced layout, so that output
    // rows are a whole fft_size apart although a real-to-complex transform
    // writes only fft_size / 2 + 1 bins of each.
    try {
        onembed_ = new int[1]{0};
    } catch (...) {
        delete[] inembed_;
        throw;
    }
}

HilbertFFT::~HilbertFFT() {
    delete[] inembed_;
    delete[] onembed_;
}

}  // namespace lumox
