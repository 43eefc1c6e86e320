// Instances of BeamformerHost::reconstruct for PlaneWave3D and std::complex<float> samples.
#include "beamformer_host_impl.h"

LUMOX_FOR_EACH_SCHEME_AND_WINDOW(LUMOX_INSTANTIATE_HOST_RECONSTRUCT, std::complex<float>, ::lumox::PlaneWave3D)
