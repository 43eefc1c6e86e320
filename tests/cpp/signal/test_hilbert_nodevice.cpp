// The GPU analytic-signal classes on the cuda back end without a GPU or
// driver: construction and calls fail with exceptions, never a crash.

#include <gtest/gtest.h>

#include <complex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumox/signal/hilbert_fft_device.h"
#include "lumox/signal/hilbert_fir_device.h"

namespace {

const std::string kNoDriver = "CUDA error with code=35(cudaErrorInsufficientDriver)\n '";

template <typename Call>
void expectMessage(Call call, const std::string& expected) {
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
}

// cuFFT plan failures are not reported; the first checked runtime call is.
TEST(NoDevice, FFTReportsMissingDriver) {
    lumox::HilbertFFTDevice gpu(8, 2);
    expectMessage([&] { gpu.analytic_signal(nullptr, nullptr); }, kNoDriver + "cudaDeviceSynchronize()'");
    const std::vector<float> x(16, 1.0f);
    expectMessage([&] { gpu.hilbert_cufft_c2c(x.data(), nullptr); },
                  kNoDriver +
                      "cudaMemcpy2D( (void*) d_x_a_mat, sizeof(cufftComplex), (void*) d_x_mat, sizeof(float), "
                      "sizeof(float), fft_size_ * batch_, cudaMemcpyHostToDevice)'");
}

TEST(NoDevice, FIRTapsCannotBeCopied) {
    EXPECT_THROW(lumox::HilbertFIRDevice(100, 1, 63, 8.0f), std::bad_alloc);
}

// Without taps nothing is allocated; the launch then fails and the
// synchronisation reports it.
TEST(NoDevice, FIRReportsMissingDriver) {
    lumox::HilbertFIRDevice gpu(4, 1, std::vector<std::complex<float>>());
    expectMessage([&] { gpu.analytic_signal(nullptr, nullptr); }, kNoDriver + "cudaDeviceSynchronize()'");
}

}  // namespace
