// The cuda back end on a machine without a GPU or driver: the library links
// into plain host code (with CUDA's vector types and thrust's CUDA back end)
// and every GPU operation fails with an exception, without crashing.

#include <gtest/gtest.h>
#include <thrust/complex.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumox/beamformer/beamformer_device.h"
#include "lumox/interpolation/prefilter_device.h"

namespace {

const char kNoDriver[] = "CUDA error with code=35(cudaErrorInsufficientDriver)\n '";

// The GPU copies of a non-empty geometry cannot be allocated.
TEST(NoDevice, ConstructorThrowsBadAlloc) {
    const std::vector<float> elements = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    const std::vector<float> axis = {0.0f, 1.0f, 2.0f};
    std::unique_ptr<lumox::BeamformerDevice> bf;
    EXPECT_THROW(bf.reset(new lumox::BeamformerDevice(elements, axis, axis, axis, axis)), std::bad_alloc);
}

// An empty geometry needs no GPU memory; its first runtime call (the clear)
// then reports the missing driver, for RF and IQ instances alike.
TEST(NoDevice, ReconstructReportsMissingDriver) {
    auto* bf = new lumox::BeamformerDevice({}, {}, {}, {}, {});
    const std::vector<lumox::PlaneWave2D> laws(2, lumox::PlaneWave2D(0.1f, 1540.0f, 0.0f));
    const std::string expected = std::string(kNoDriver) + "cudaMemset(rf_image, 0, nb_frames * pixels_xyz * sizeof(T))'";
    try {
        bf->reconstruct<float, lumox::PlaneWave2D, lumox::InterpFunctor<lumox::BSPLINE_3>, lumox::Hanning>(
            nullptr, 1, laws, lumox::InterpFunctor<lumox::BSPLINE_3>(0.0f, 1.0f, 0, 1.0f), lumox::Hanning(1.5f),
            nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
    try {
        bf->reconstruct<thrust::complex<float>, lumox::DivergingWave, lumox::InterpFunctor<lumox::OMOMS_3>,
                        lumox::Selfridge3D>(nullptr, 2, std::vector<lumox::DivergingWave>(1),
                                            lumox::InterpFunctor<lumox::OMOMS_3>(0.0f, 1.0f, 0, 1.0f),
                                            lumox::Selfridge3D(1.0f, 0.5f, 0.5f), nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
    delete bf;
}

TEST(NoDevice, PrefilterLaunchReportsMissingDriver) {
    try {
        lumox::prefilterChannelDevice<lumox::BSPLINE_4>(static_cast<thrust::complex<float>*>(nullptr), 1, 8, 'm',
                                                        nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string(kNoDriver) +
                                             "cudaLaunchKernel( (void*)prefilteringKernel<float2, scheme>, dimGrid, "
                                             "dimBlock, args )'");
    }
    EXPECT_NO_THROW(lumox::prefilterChannelDevice<lumox::KEYS>(static_cast<float*>(nullptr), 1, 8, 'm', nullptr));
}

}  // namespace
