// The GPU convolver on the cuda back end without a GPU or driver: every call
// that reaches the runtime fails with the status check's exception; a batch
// mismatch still only prints.

#include <gtest/gtest.h>
#include <thrust/complex.h>

#include <stdexcept>
#include <string>

#include "lumox/signal/conv_direct_1d_device.h"

namespace {

const std::string kSyncFailure = "CUDA error with code=35(cudaErrorInsufficientDriver)\n 'cudaDeviceSynchronize()'";

TEST(ConvNoDevice, CallsReportMissingDriver) {
    lumox::ConvolutionDirect1DDevice conv;
    const float* fx = nullptr;
    float* fy = nullptr;
    const thrust::complex<float>* cx = nullptr;
    thrust::complex<float>* cy = nullptr;
    const auto expectFailure = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), kSyncFailure);
        }
    };
    expectFailure([&] { conv.convolve_full(fx, 8, 2, fx, 3, 1, fy); });
    expectFailure([&] { conv.convolve_same(fx, 3, 1, fx, 8, 4, fy); });
    expectFailure([&] { conv.convolve_valid(cx, 8, 4, cx, 3, 4, cy); });
    expectFailure([&] { conv.convolve_full(cx, 8, 0, cx, 3, 0, cy); });  // nothing launched, the check still runs
}

TEST(ConvNoDevice, MismatchOnlyPrints) {
    lumox::ConvolutionDirect1DDevice conv;
    const float* fx = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(conv.convolve_valid(fx, 8, 2, fx, 3, 3, static_cast<float*>(nullptr)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error: Shape mismatch, only NxN, 1xN and Nx1 batched convolutions are valid\n");
}

}  // namespace
