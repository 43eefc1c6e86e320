// Instances of BeamformerDevice::reconstruct for PlaneWave3D and thrust::complex<float> samples: schemes BSPLINE_4, BSPLINE_5, OMOMS_3.
#include "beamformer_device_impl.cuh"

LUMOX_FOR_EACH_WINDOW(LUMOX_INSTANTIATE_DEVICE_RECONSTRUCT, thrust::complex<float>, ::lumox::PlaneWave3D, ::lumox::InterpFunctor<::lumox::BSPLINE_4>)
LUMOX_FOR_EACH_WINDOW(LUMOX_INSTANTIATE_DEVICE_RECONSTRUCT, thrust::complex<float>, ::lumox::PlaneWave3D, ::lumox::InterpFunctor<::lumox::BSPLINE_5>)
LUMOX_FOR_EACH_WINDOW(LUMOX_INSTANTIATE_DEVICE_RECONSTRUCT, thrust::complex<float>, ::lumox::PlaneWave3D, ::lumox::InterpFunctor<::lumox::OMOMS_3>)
