// Instances of BeamformerHost::reconstruct for DivergingWave and float samples.
#include "beamformer_host_impl.h"

LUMOX_FOR_EACH_SCHEME_AND_WINDOW(LUMOX_INSTANTIATE_HOST_RECONSTRUCT, float, ::lumox::DivergingWave)
