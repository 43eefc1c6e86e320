#pragma once
// B-mode converters: a block of real RF lines becomes a log-compressed B-mode
// image in place. Analytic signal by FFT, envelope as its magnitude,
// normalisation by the largest envelope or by a caller-given reference, then
// 20*log10. BmodeHost works on host memory (FFTW), BmodeDevice on GPU memory
// (cuFFT and three kernels on the default stream).
//
// No dynamic-range limit and no floor: a zero envelope gives -infinity, an
// all-zero block normalised by its maximum gives NaN (0/0), a reference of 0
// gives +infinity or NaN.

#include <complex>
#include <vector>

#include "lumox/beamformer/beamformer.h"  // Size3D
#include "lumox/helper/vector_types.h"
#include "lumox/signal/hilbert.h"

namespace lumox {

// Block layout: size.x * size.y lines of size.z consecutive samples (z
// fastest); size.len = x * y * z samples in all. The analytic-signal generator
// is built with z samples per signal and x * y signals, both 32-bit counts.
class Bmode {
public:
    explicit Bmode(Size3D size);
    // Deletes the analytic-signal generator.
    virtual ~Bmode();

    // A converter owns its generator and its work buffer: not copied.
    Bmode(const Bmode&) = delete;
    Bmode& operator=(const Bmode&) = delete;

protected:
    Hilbert* hilbert_;  // owned; set by the derived constructor

public:
    Size3D size_image;
};

class BmodeHost : public Bmode {
public:
    // FFT generator (HilbertFFTHost) and a zeroed complex buffer of len values.
    explicit BmodeHost(Size3D size);
    ~BmodeHost() override;

    // Overwrites the len samples of `rf` (host memory) with
    // 20*log10(envelope / largest envelope).
    void RF2Bmode(float* rf);
    // Overwrites the len samples of `rf` with 20*log10(envelope / reference).
    void RF2Bmode(float* rf, float reference);

private:
    std::vector<std::complex<float>> buffer_;
};

class BmodeDevice : public Bmode {
public:
    // FFT generator (HilbertFFTDevice, its cuFFT plans made now) and a GPU
    // buffer of len complex values. A failed allocation or clearing throws
    // std::runtime_error (check_release) and leaves nothing allocated.
    explicit BmodeDevice(Size3D size);
    // Never throws: a failed release of the GPU buffer is dropped.
    ~BmodeDevice() override;

    // As BmodeHost, on `rf` in GPU memory; returns once the device has
    // finished. GPU failures throw std::runtime_error (check_release); a
    // failed reduction throws thrust's system_error.
    void RF2Bmode(float* rf);
    void RF2Bmode(float* rf, float reference);

private:
    float2* envelope_;  // len complex values (cufftComplex layout)
};

}  // namespace lumox
