// Analytic-signal interface: the counts shared by every implementation.

#include "lumox/signal/hilbert.h"

namespace lumox {

Hilbert::Hilbert(int fft_size, int batch) : fft_size_(fft_size), batch_(batch) {}

Hilbert::~Hilbert() = default;

}  // namespace lumox
