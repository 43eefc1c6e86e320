// GPU B-mode converter (emulated device): agreement with the CPU converter,
// its status-check messages and the release of its GPU memory.

#include <cuda_runtime.h>
#include <cufft.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumox/signal/bmode.h"
#include "standin_knob.h"
#include "test_bmode_reference.h"

namespace {

using lumox::BmodeDevice;
using lumox::BmodeHost;
using lumox::Size3D;

Size3D shape(size_t x, size_t y, size_t z) { return Size3D{x, y, z, x * y * z}; }

// Device copy of a host block, with a guard zone behind it that must stay
// untouched.
class DeviceBlock {
public:
    static constexpr size_t kGuard = 300;
    static constexpr float kGuardValue = 12345.0f;

    explicit DeviceBlock(const std::vector<float>& host) : n_(host.size()) {
        std::vector<float> padded = host;
        padded.resize(n_ + kGuard, kGuardValue);
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&ptr_), padded.size() * sizeof(float)), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(ptr_, padded.data(), padded.size() * sizeof(float), cudaMemcpyHostToDevice),
                  cudaSuccess);
    }
    ~DeviceBlock() { cudaFree(ptr_); }
    float* get() const { return ptr_; }
    std::vector<float> download(bool with_guard = false) const {
        std::vector<float> host(n_ + kGuard);
        EXPECT_EQ(cudaMemcpy(host.data(), ptr_, host.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
        if (!with_guard) host.resize(n_);
        return host;
    }

private:
    size_t n_;
    float* ptr_ = nullptr;
};

// Agreement in the envelope domain, to a fraction of the largest envelope.
void expectSameEnvelope(const std::vector<float>& gpu_db, const std::vector<float>& cpu_db, double norm,
                        double peak) {
    ASSERT_EQ(gpu_db.size(), cpu_db.size());
    for (size_t i = 0; i < cpu_db.size(); ++i) {
        ASSERT_NEAR(norm * std::pow(10.0, gpu_db[i] / 20.0), norm * std::pow(10.0, cpu_db[i] / 20.0), 1e-5 * peak)
            << "at sample " << i;
    }
}

struct Case {
    size_t x, y, z;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.x << "x" << c.y << "x" << c.z; }

class BmodeDeviceShapes : public ::testing::TestWithParam<Case> {};

// len = 1000 is not a multiple of the 256-thread blocks: the last block's
// spare threads must leave the memory behind the block alone.
TEST_P(BmodeDeviceShapes, AgreesWithCpuAndStaysInsideTheBlock) {
    const Case c = GetParam();
    const Size3D size = shape(c.x, c.y, c.z);
    const std::vector<float> rf = bmode_ref::rfLines(c.x * c.y, c.z, 11);
    const std::vector<double> env = bmode_ref::envelope(bmode_ref::analyticSignal(rf, c.z));
    const double peak = *std::max_element(env.begin(), env.end());

    BmodeHost cpu(size);
    BmodeDevice gpu(size);
    for (const bool by_max : {true, false}) {
        const float reference = 0.5f;
        std::vector<float> expected = rf;
        DeviceBlock block(rf);
        if (by_max) {
            cpu.RF2Bmode(expected.data());
            gpu.RF2Bmode(block.get());
        } else {
            cpu.RF2Bmode(expected.data(), reference);
            gpu.RF2Bmode(block.get(), reference);
        }
        const std::vector<float> padded = block.download(true);
        const std::vector<float> got(padded.begin(), padded.begin() + rf.size());
        expectSameEnvelope(got, expected, by_max ? peak : reference, peak);
        for (size_t i = rf.size(); i < padded.size(); ++i) {
            ASSERT_EQ(padded[i], DeviceBlock::kGuardValue) << "guard value " << i - rf.size();
        }
        if (by_max) {
            EXPECT_NEAR(*std::max_element(got.begin(), got.end()), 0.0f, 1e-5f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BmodeDeviceShapes,
                         ::testing::Values(Case{1, 1, 8}, Case{1, 1, 7}, Case{2, 4, 125}, Case{3, 2, 64}));

// A flat envelope of 0.5: 0 dB by the maximum on both processors; a silent
// line gives -infinity (no floor).
TEST(BmodeDevice, FlatEnvelopeAndSilentLine) {
    const size_t n = 16;
    std::vector<float> rf(2 * n, 0.0f);
    for (size_t i = n; i < 2 * n; ++i) rf[i] = 0.5f * std::cos(2.0f * 3.14159265f * float(i % n) / n);
    BmodeDevice gpu(shape(1, 2, n));
    DeviceBlock block(rf);
    gpu.RF2Bmode(block.get());
    const std::vector<float> got = block.download();
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], -std::numeric_limits<float>::infinity()) << i;
    for (size_t i = n; i < 2 * n; ++i) EXPECT_NEAR(got[i], 0.0f, 1e-4f) << i;
}

// Sets the emulated device's memory limit for one scope.
class MemoryLimit {
public:
    explicit MemoryLimit(size_t bytes) { setenv("LUMOX_STANDIN_MEMORY_LIMIT", std::to_string(bytes).c_str(), 1); }
    ~MemoryLimit() { unsetenv("LUMOX_STANDIN_MEMORY_LIMIT"); }
};

// A buffer that cannot be had: the allocation's call text, and neither the
// device memory nor the cuFFT plans of the generator are kept.
TEST(BmodeDevice, RefusedBufferThrowsTheAllocationCallAndLeaksNothing) {
    const size_t before = cuda_standin::device_bytes_in_use();
    const size_t plans = cuda_standin::live_fft_plans();
    {
        MemoryLimit limit(before + 1000);
        try {
            BmodeDevice gpu(shape(4, 4, 64));  // 8 KiB of envelope
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "CUDA error with code=2(cudaErrorMemoryAllocation)\n"
                         " 'cudaMalloc((void**) &envelope_, size_image.len * sizeof(cufftComplex))'");
        }
    }
    EXPECT_EQ(cuda_standin::device_bytes_in_use(), before);
    EXPECT_EQ(cuda_standin::live_fft_plans(), plans);
    // The refusal is not left pending for a later status check.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // Within the limit the same converter works, and its buffer and plans go
    // with it.
    {
        MemoryLimit limit(before + 8 * 4 * 4 * 64);
        BmodeDevice gpu(shape(4, 4, 64));
        EXPECT_EQ(cuda_standin::device_bytes_in_use(), before + 8 * 4 * 4 * 64);
        EXPECT_EQ(cuda_standin::live_fft_plans(), plans + 2);
    }
    EXPECT_EQ(cuda_standin::device_bytes_in_use(), before);
    EXPECT_EQ(cuda_standin::live_fft_plans(), plans);
}

// A buffer that cannot be cleared: the clearing's call text; the buffer and
// the plans are released and nothing is left pending.
TEST(BmodeDevice, FailedClearThrowsTheMemsetCallAndLeaksNothing) {
    const size_t before = cuda_standin::device_bytes_in_use();
    const size_t plans = cuda_standin::live_fft_plans();
    {
        lumox_test::Knob fails("LUMOX_STANDIN_MEMSET_FAILS", "1");
        try {
            BmodeDevice gpu(shape(4, 4, 64));
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "CUDA error with code=700(cudaErrorIllegalAddress)\n"
                         " 'cudaMemset(envelope_, 0, size_image.len * sizeof(float))'");
        }
    }
    EXPECT_EQ(cuda_standin::device_bytes_in_use(), before);
    EXPECT_EQ(cuda_standin::live_fft_plans(), plans);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// A failed call leaves no error pending: after a refused launch (more lines
// than the FFT weighting's grid takes) and after a kernel of the converter
// that faults (reported by its synchronisation), a second converter's sound
// call succeeds.
TEST(BmodeDevice, FailureLeavesNothingForTheNextObject) {
    const struct {
        const char* what;
        size_t lines;
        const char* fault;  // LUMOX_STANDIN_KERNEL_FAULT during the call
        const char* message;
    } cases[] = {
        {"refused launch", 65536, nullptr, "CUDA error with code=9(cudaErrorInvalidConfiguration)\n 'cudaGetLastError()'"},
        // The FFT weighting is the first grid, the compression the second.
        {"kernel fault", 2, "2", "CUDA error with code=719(cudaErrorLaunchFailure)\n 'cudaDeviceSynchronize()'"},
    };
    const size_t n = 16;
    const size_t bytes = cuda_standin::device_bytes_in_use();
    const size_t plans = cuda_standin::live_fft_plans();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            BmodeDevice failing(shape(c.lines, 1, n));
            DeviceBlock block(bmode_ref::rfLines(c.lines, n, 3));
            lumox_test::Knob fault("LUMOX_STANDIN_KERNEL_FAULT", c.fault);
            try {
                failing.RF2Bmode(block.get(), 1.0f);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
        EXPECT_EQ(cuda_standin::device_bytes_in_use(), bytes);
        EXPECT_EQ(cuda_standin::live_fft_plans(), plans);
        const std::vector<float> rf = bmode_ref::rfLines(2, n, 5);
        std::vector<float> expected = rf;
        BmodeHost(shape(1, 2, n)).RF2Bmode(expected.data(), 1.0f);
        BmodeDevice sound(shape(1, 2, n));
        DeviceBlock block(rf);
        EXPECT_NO_THROW(sound.RF2Bmode(block.get(), 1.0f));
        const std::vector<float> got = block.download();
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-3f) << i;
    }
}

}  // namespace
