// Instances of BeamformerHost::reconstruct for PlaneWave2D and float samples.
#include "beamformer_host_impl.h"

LUMOX_FOR_EACH_SCHEME_AND_WINDOW(LUMOX_INSTANTIATE_HOST_RECONSTRUCT, float, ::lumox::PlaneWave2D)
