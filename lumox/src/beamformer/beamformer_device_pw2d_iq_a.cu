// Instances of BeamformerDevice::reconstruct for PlaneWave2D and thrust::complex<float> samples: schemes NEAREST, LINEAR, KEYS, BSPLINE_3.
#include "beamformer_device_impl.cuh"

LUMOX_FOR_EACH_WINDOW(LUMOX_INSTANTIATE_DEVICE_RECONSTRUCT, thrust::complex<float>, ::lumox::PlaneWave2D, ::lumox::InterpFunctor<::lumox::NEAREST>)
LUMOX_FOR_EACH_WINDOW(LUMOX_INSTANTIATE_DEVICE_RECONSTRUCT, thrust::complex<float>, ::lumox::PlaneWave2D, ::lumox::InterpFunctor<::lumox::LINEAR>)
LUMOX_FOR_EACH_WINDOW(LUMOX_INSTANTIATE_DEVICE_RECONSTRUCT, thrust::complex<float>, ::lumox::PlaneWave2D, ::lumox::InterpFunctor<::lumox::KEYS>)
LUMOX_FOR_EACH_WINDOW(LUMOX_INSTANTIATE_DEVICE_RECONSTRUCT, thrust::complex<float>, ::lumox::PlaneWave2D, ::lumox::InterpFunctor<::lumox::BSPLINE_3>)
