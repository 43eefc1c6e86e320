// Instances of BeamformerDevice::reconstruct for DivergingWave and float samples: schemes NEAREST, LINEAR, KEYS, BSPLINE_3.
#include "beamformer_device_impl.cuh"

LUMOX_FOR_EACH_WINDOW(LUMOX_INSTANTIATE_DEVICE_RECONSTRUCT, float, ::lumox::DivergingWave, ::lumox::InterpFunctor<::lumox::NEAREST>)
LUMOX_FOR_EACH_WINDOW(LUMOX_INSTANTIATE_DEVICE_RECONSTRUCT, float, ::lumox::DivergingWave, ::lumox::InterpFunctor<::lumox::LINEAR>)
LUMOX_FOR_EACH_WINDOW(LUMOX_INSTANTIATE_DEVICE_RECONSTRUCT, float, ::lumox::DivergingWave, ::lumox::InterpFunctor<::lumox::KEYS>)
LUMOX_FOR_EACH_WINDOW(LUMOX_INSTANTIATE_DEVICE_RECONSTRUCT, float, ::lumox::DivergingWave, ::lumox::InterpFunctor<::lumox::BSPLINE_3>)
