#pragma once
// B-spline / OMOMS prefilter on the GPU: one thread filters one channel of a
// block in GPU memory, in place, with the same per-channel procedure as
// prefilterChannelHost.

#include <cuda_runtime.h>
#include <thrust/complex.h>

#include "lumox/interpolation/interpolation.h"

namespace lumox {

// Queues the filtering of nb_channels channels of nb_samples samples at
// `data` (a device address) on `stream` (null: the default stream) and
// returns without waiting. `boundary` names the rule ("m"/"M", "c"/"C",
// "z"/"Z"); any other character prints a message per channel and pole at the
// next synchronisation and filters with zero initial values. A refused launch
// (nb_channels outside 1..65535, no device) throws std::runtime_error and
// leaves the block unchanged. For NEAREST, LINEAR and KEYS nothing happens.
template <InterpScheme scheme>
void prefilterChannelDevice(float* data, int nb_channels, int nb_samples, char boundary, cudaStream_t stream);
template <InterpScheme scheme>
void prefilterChannelDevice(thrust::complex<float>* data, int nb_channels, int nb_samples, char boundary,
                            cudaStream_t stream);

template <> void prefilterChannelDevice<NEAREST>(float*, int, int, char, cudaStream_t);
template <> void prefilterChannelDevice<LINEAR>(float*, int, int, char, cudaStream_t);
template <> void prefilterChannelDevice<KEYS>(float*, int, int, char, cudaStream_t);
template <> void prefilterChannelDevice<NEAREST>(thrust::complex<float>*, int, int, char, cudaStream_t);
template <> void prefilterChannelDevice<LINEAR>(thrust::complex<float>*, int, int, char, cudaStream_t);
template <> void prefilterChannelDevice<KEYS>(thrust::complex<float>*, int, int, char, cudaStream_t);

}  // namespace lumox
