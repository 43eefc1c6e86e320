// cuda back end without a GPU: the GPU B-mode converter and functions fail
// cleanly with an exception.

#include <gtest/gtest.h>

#include <complex>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumox/signal/bmode.h"
#include "lumox/signal/utils.h"

namespace {

TEST(BmodeNoDevice, ConverterReportsTheRefusedAllocation) {
    try {
        lumox::BmodeDevice bmode(lumox::Size3D{2, 2, 64, 256});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("CUDA error with code=", 0), 0u) << message;
        EXPECT_NE(message.find("\n 'cudaMalloc((void**) &envelope_, size_image.len * sizeof(cufftComplex))'"),
                  std::string::npos)
            << message;
    }
}

TEST(BmodeNoDevice, FunctionsThrow) {
    // Addresses are never dereferenced: the first GPU step fails.
    float* gpu = reinterpret_cast<float*>(0x1000);
    std::vector<float> factors(2, 1.0f);
    const std::vector<std::complex<float>> taps(5, {0.2f, 0.0f});
    EXPECT_THROW(lumox::env2bmode_device(gpu, 8, 2, "factor", factors.data(), gpu), std::exception);
    EXPECT_THROW(lumox::iq2bmode_device(reinterpret_cast<thrust::complex<float>*>(gpu), 8, 2, "max",
                                        factors.data(), gpu),
                 std::exception);
    EXPECT_THROW(lumox::rf2bmode_device(gpu, 8, 2, taps, "max", factors.data(), gpu), std::exception);
}

}  // namespace
