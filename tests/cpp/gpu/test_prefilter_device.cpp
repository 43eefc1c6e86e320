// GPU prefilter (emulated device) against the CPU prefilter.

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include "device_copy.h"
#include <thrust/complex.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumox/interpolation/prefilter.h"
#include "lumox/interpolation/prefilter_device.h"

namespace {

using lumox::InterpScheme;

using lumox_test::DeviceCopy;

std::vector<float> randomSamples(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

// Per-value agreement to a few units in the last place of the channel's
// magnitude.
void expectClose(const std::vector<float>& gpu, const std::vector<float>& cpu) {
    ASSERT_EQ(gpu.size(), cpu.size());
    float scale = 1.0f;
    for (float v : cpu) scale = std::max(scale, std::fabs(v));
    for (size_t i = 0; i < cpu.size(); ++i) {
        ASSERT_NEAR(gpu[i], cpu[i], 4.0f * FLT_EPSILON * scale) << "at value " << i;
    }
}

template <InterpScheme S>
void cpuFilter(std::vector<float>& v, int channels, int samples, char boundary, bool complex) {
    if (complex) {
        lumox::prefilterChannelHost<S>(reinterpret_cast<std::complex<float>*>(v.data()), channels, samples,
                                       boundary);
    } else {
        lumox::prefilterChannelHost<S>(v.data(), channels, samples, boundary);
    }
}

// Filters on the GPU on a stream of its own, right behind the copy that
// fills the block, and returns the result as the host sees it once that
// stream alone is synchronised (no blocking copy, which would wait for every
// stream): the kernel must be queued on the stream it is given.
template <InterpScheme S>
std::vector<float> gpuFilter(const std::vector<float>& v, int channels, int samples, char boundary, bool complex) {
    DeviceCopy<float> block(std::vector<float>(v.size(), 0.0f));
    cudaStream_t stream = nullptr;
    EXPECT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    EXPECT_EQ(cudaMemcpyAsync(block.get(), v.data(), v.size() * sizeof(float), cudaMemcpyHostToDevice, stream),
              cudaSuccess);
    if (complex) {
        lumox::prefilterChannelDevice<S>(reinterpret_cast<thrust::complex<float>*>(block.get()), channels, samples,
                                         boundary, stream);
    } else {
        lumox::prefilterChannelDevice<S>(block.get(), channels, samples, boundary, stream);
    }
    // The call returned without waiting: neither the copy nor the kernel has
    // reached the block (device memory is host memory here).
    EXPECT_EQ(std::vector<float>(block.get(), block.get() + v.size()), std::vector<float>(v.size(), 0.0f));
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    const std::vector<float> result(block.get(), block.get() + v.size());
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    return result;
}

template <InterpScheme S>
void compareWithCpu(int channels, int samples, char boundary, bool complex) {
    std::vector<float> cpu = randomSamples(static_cast<size_t>(channels) * samples * (complex ? 2 : 1),
                                           static_cast<unsigned>(samples * 31 + channels));
    const std::vector<float> gpu = gpuFilter<S>(cpu, channels, samples, boundary, complex);
    cpuFilter<S>(cpu, channels, samples, boundary, complex);
    expectClose(gpu, cpu);
}

using CompareFn = void (*)(int, int, char, bool);
struct SchemeEntry {
    const char* name;
    CompareFn compare;
    int horizon;  // longest first-pole horizon: shorter channels use the full initial values
};
const SchemeEntry kSplineSchemes[] = {
    {"BSPLINE_3", compareWithCpu<lumox::BSPLINE_3>, 16},
    {"BSPLINE_4", compareWithCpu<lumox::BSPLINE_4>, 21},
    {"BSPLINE_5", compareWithCpu<lumox::BSPLINE_5>, 25},
    {"OMOMS_3", compareWithCpu<lumox::OMOMS_3>, 20},
};

// Every spline scheme and rule, one-sample, short (full initial values, also
// of the second pole), horizon-crossing and long channels, RF and IQ.
TEST(PrefilterDevice, MatchesCpu) {
    const char rules[] = {'m', 'c', 'z', 'M', 'C', 'Z'};
    for (const SchemeEntry& s : kSplineSchemes) {
        const int lengths[] = {1, 2, 3, 6, s.horizon, s.horizon + 1, 300};
        for (char rule : rules) {
            for (int n : lengths) {
                for (bool complex : {false, true}) {
                    SCOPED_TRACE(std::string(s.name) + " rule " + rule + " n=" + std::to_string(n) +
                                 (complex ? " IQ" : " RF"));
                    s.compare(5, n, rule, complex);
                }
            }
        }
    }
}

// A unit impulse under BSPLINE_3 and "m" gives sqrt(3) z^|k - 32|.
TEST(PrefilterDevice, Bspline3ImpulseCoefficients) {
    std::vector<float> v(64, 0.0f);
    v[32] = 1.0f;
    const std::vector<float> c = gpuFilter<lumox::BSPLINE_3>(v, 1, 64, 'm', false);
    const float expected[] = {-0.0333210f, 0.1243557f, -0.4641017f, 1.7320509f, -0.4641017f, 0.1243557f, -0.0333210f};
    for (int k = 0; k < 7; ++k) EXPECT_NEAR(c[29 + k], expected[k], 2e-6f) << "index " << 29 + k;
}

// A complex block filters as its real and imaginary parts filtered apart.
TEST(PrefilterDevice, ComplexIsTwoRealChannels) {
    const int channels = 3, n = 40;
    const std::vector<float> iq = randomSamples(2 * channels * n, 7);
    std::vector<float> re(channels * n), im(channels * n);
    for (int i = 0; i < channels * n; ++i) {
        re[i] = iq[2 * i];
        im[i] = iq[2 * i + 1];
    }
    const std::vector<float> c = gpuFilter<lumox::BSPLINE_5>(iq, channels, n, 'z', true);
    const std::vector<float> cre = gpuFilter<lumox::BSPLINE_5>(re, channels, n, 'z', false);
    const std::vector<float> cim = gpuFilter<lumox::BSPLINE_5>(im, channels, n, 'z', false);
    for (int i = 0; i < channels * n; ++i) {
        EXPECT_EQ(c[2 * i], cre[i]);
        EXPECT_EQ(c[2 * i + 1], cim[i]);
    }
}

// The schemes that need no coefficients touch nothing: null data, any
// counts and any character are accepted.
TEST(PrefilterDevice, NonSplineSchemesDoNothing) {
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(lumox::prefilterChannelDevice<lumox::NEAREST>(static_cast<float*>(nullptr), 70000, 8, 'x', nullptr));
    EXPECT_NO_THROW(lumox::prefilterChannelDevice<lumox::LINEAR>(static_cast<float*>(nullptr), 0, -1, 'm', nullptr));
    EXPECT_NO_THROW(lumox::prefilterChannelDevice<lumox::KEYS>(static_cast<float*>(nullptr), 4, 8, 'x', nullptr));
    EXPECT_NO_THROW(lumox::prefilterChannelDevice<lumox::NEAREST>(static_cast<thrust::complex<float>*>(nullptr), 4,
                                                                  8, 'x', nullptr));
    EXPECT_NO_THROW(lumox::prefilterChannelDevice<lumox::LINEAR>(static_cast<thrust::complex<float>*>(nullptr), 4,
                                                                 8, 'x', nullptr));
    EXPECT_NO_THROW(lumox::prefilterChannelDevice<lumox::KEYS>(static_cast<thrust::complex<float>*>(nullptr), 70000,
                                                               8, 'x', nullptr));
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// A channel count the grid cannot hold is refused with code 9 and the
// launch's call text; the block is left as it was.
TEST(PrefilterDevice, RefusedLaunchThrowsAndLeavesData) {
    const std::vector<float> v = randomSamples(2 * 8, 3);
    DeviceCopy<float> block(v);
    struct Case {
        int channels;
        bool complex;
        const char* message;
    };
    const Case cases[] = {
        {0, false,
         "CUDA error with code=9(cudaErrorInvalidConfiguration)\n 'cudaLaunchKernel( (void*)prefilteringKernel<float, "
         "scheme>, dimGrid, dimBlock, args )'"},
        {70000, false,
         "CUDA error with code=9(cudaErrorInvalidConfiguration)\n 'cudaLaunchKernel( (void*)prefilteringKernel<float, "
         "scheme>, dimGrid, dimBlock, args )'"},
        {0, true,
         "CUDA error with code=9(cudaErrorInvalidConfiguration)\n 'cudaLaunchKernel( "
         "(void*)prefilteringKernel<float2, scheme>, dimGrid, dimBlock, args )'"},
        {70000, true,
         "CUDA error with code=9(cudaErrorInvalidConfiguration)\n 'cudaLaunchKernel( "
         "(void*)prefilteringKernel<float2, scheme>, dimGrid, dimBlock, args )'"},
        {-1, false,
         "CUDA error with code=9(cudaErrorInvalidConfiguration)\n 'cudaLaunchKernel( (void*)prefilteringKernel<float, "
         "scheme>, dimGrid, dimBlock, args )'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + (c.complex ? " IQ" : " RF"));
        try {
            if (c.complex) {
                lumox::prefilterChannelDevice<lumox::OMOMS_3>(reinterpret_cast<thrust::complex<float>*>(block.get()),
                                                              c.channels, 8, 'm', nullptr);
            } else {
                lumox::prefilterChannelDevice<lumox::BSPLINE_3>(block.get(), c.channels, 8, 'm', nullptr);
            }
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        cudaGetLastError();
        EXPECT_EQ(block.download(), v);
    }
}

// nb_samples <= 0: every thread returns at once.
TEST(PrefilterDevice, EmptyChannelsTouchNothing) {
    const std::vector<float> v = randomSamples(8, 5);
    DeviceCopy<float> block(v);
    lumox::prefilterChannelDevice<lumox::BSPLINE_4>(block.get(), 2, 0, 'm', nullptr);
    lumox::prefilterChannelDevice<lumox::BSPLINE_4>(block.get(), 2, -4, 'x', nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(block.download(), v);
}

size_t countLines(const std::string& text, const std::string& line) {
    size_t count = 0;
    for (size_t pos = text.find(line + "\n"); pos != std::string::npos; pos = text.find(line + "\n", pos + 1)) {
        ++count;
    }
    return count;
}

// An unrecognised character: the messages (one pair per channel and pole)
// appear at the next synchronisation, not before, and the coefficients are
// those of the CPU with the same character (zero initial values).
TEST(PrefilterDevice, UnrecognisedBoundaryPrintsAtSynchronisation) {
    const int channels = 3, n = 30;
    for (int poles : {1, 2}) {
        SCOPED_TRACE(poles);
        std::vector<float> cpu = randomSamples(2 * channels * n, 11);
        DeviceCopy<float> block(cpu);
        testing::internal::CaptureStdout();
        if (poles == 1) {
            lumox::prefilterChannelDevice<lumox::BSPLINE_3>(reinterpret_cast<thrust::complex<float>*>(block.get()),
                                                            channels, n, 'x', nullptr);
        } else {
            lumox::prefilterChannelDevice<lumox::BSPLINE_4>(reinterpret_cast<thrust::complex<float>*>(block.get()),
                                                            channels, n, 'x', nullptr);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        testing::internal::CaptureStdout();
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(countLines(out, "Wrong boundary condition causal"), static_cast<size_t>(channels * poles));
        EXPECT_EQ(countLines(out, "Wrong boundary condition anticausal"), static_cast<size_t>(channels * poles));
        EXPECT_EQ(out.size(), static_cast<size_t>(channels * poles) *
                                  (std::strlen("Wrong boundary condition causal\n") +
                                   std::strlen("Wrong boundary condition anticausal\n")));
        testing::internal::CaptureStdout();
        if (poles == 1) {
            cpuFilter<lumox::BSPLINE_3>(cpu, channels, n, 'x', true);
        } else {
            cpuFilter<lumox::BSPLINE_4>(cpu, channels, n, 'x', true);
        }
        testing::internal::GetCapturedStdout();
        expectClose(block.download(), cpu);
    }
}

}  // namespace
