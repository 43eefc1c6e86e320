// Analytic signal by complex FIR filter on the (emulated) GPU: agreement with
// the CPU filter, the grid over many rows, length limits and memory release.

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include "device_copy.h"
#include "standin_knob.h"

#include <algorithm>
#include <complex>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumox/signal/hilbert_fir.h"
#include "lumox/signal/hilbert_fir_device.h"
#include "test_hilbert_reference.h"

namespace {

namespace ref = hilbert_reference;
using Complex = std::complex<float>;
using Taps = std::vector<Complex>;

using lumox_test::DeviceCopy;

Taps randomTaps(int n, unsigned seed) {
    const std::vector<float> v = ref::randomSignal(2 * static_cast<size_t>(n), seed);
    Taps taps(n);
    for (int j = 0; j < n; ++j) taps[j] = {v[2 * j], v[2 * j + 1]};
    return taps;
}

// GPU output of a filter with the given taps over x (rows of L samples). A
// guard zone as long as the output (so at least a row) follows it in the
// same block and must keep its values: no thread writes past the last row.
std::vector<Complex> runDevice(lumox::HilbertFIRDevice& fir, const std::vector<float>& x) {
    const Complex guard_value(12345.0f, -12345.0f);
    const DeviceCopy<float> d_in(x);
    std::vector<Complex> out(x.size(), {-7.0f, -7.0f});
    out.resize(2 * x.size(), guard_value);
    const DeviceCopy<Complex> d_out(out);
    static_cast<lumox::Hilbert&>(fir).analytic_signal(d_in.get(), d_out.get());
    out = d_out.download();
    for (size_t i = x.size(); i < out.size(); ++i) {
        EXPECT_EQ(out[i], guard_value) << "guard zone written at " << i - x.size();
        if (out[i] != guard_value) break;
    }
    out.resize(x.size());
    return out;
}

void expectClose(const std::vector<Complex>& got, const std::vector<Complex>& want, float tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i].real(), want[i].real(), tol) << "sample " << i;
        ASSERT_NEAR(got[i].imag(), want[i].imag(), tol) << "sample " << i;
    }
}

// Designed and given taps, odd and even counts, rows longer than a block,
// a filter as long as the signal, the largest accepted filter.
TEST(HilbertFIRDevice, MatchesHost) {
    struct Case {
        int L;
        int batch;
        int taps;
        bool designed;
    };
    const Case cases[] = {{64, 3, 15, true}, {700, 2, 32, true}, {40, 1, 8, false},
                          {9, 5, 9, false},  {600, 2, 511, false}, {1, 4, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "L=" << c.L << " batch=" << c.batch << " taps=" << c.taps);
        const std::vector<float> x = ref::randomSignal(static_cast<size_t>(c.L) * c.batch, 31u + c.L);
        std::unique_ptr<lumox::HilbertFIRHost> host;
        std::unique_ptr<lumox::HilbertFIRDevice> gpu;
        if (c.designed) {
            host.reset(new lumox::HilbertFIRHost(c.L, c.batch, c.taps, 7.0f));
            gpu.reset(new lumox::HilbertFIRDevice(c.L, c.batch, c.taps, 7.0f));
        } else {
            const Taps taps = randomTaps(c.taps, 3u + c.taps);
            host.reset(new lumox::HilbertFIRHost(c.L, c.batch, taps));
            gpu.reset(new lumox::HilbertFIRDevice(c.L, c.batch, taps));
        }
        EXPECT_EQ(gpu->taps(), host->taps());
        std::vector<Complex> want(x.size());
        host->analytic_signal(const_cast<float*>(x.data()), want.data());
        expectClose(runDevice(*gpu, x), want, 1e-6f * c.taps + 1e-6f);
    }
}

// More rows than the grid's y extent: rows continue along z, and every row
// is filtered once, with its own samples.
TEST(HilbertFIRDevice, RowsBeyondGridY) {
    const int L = 3, batch = 70000;
    std::vector<float> x(static_cast<size_t>(L) * batch);
    for (int r = 0; r < batch; ++r) {
        for (int k = 0; k < L; ++k) x[static_cast<size_t>(r) * L + k] = static_cast<float>(r % 1000) + 0.25f * k;
    }
    const Taps taps = {{0.5f, 0.25f}, {1.0f, -1.0f}, {0.125f, 2.0f}};
    lumox::HilbertFIRDevice gpu(L, batch, taps);
    const std::vector<Complex> out = runDevice(gpu, x);
    std::vector<Complex> want(x.size());
    lumox::HilbertFIRHost(L, batch, taps).analytic_signal(x.data(), want.data());
    expectClose(out, want, 1e-3f);
}

// Length limits: refused before anything runs, with the exact messages; the
// CPU filter accepts the same cases.
TEST(HilbertFIRDevice, LengthLimits) {
    struct Case {
        int L;
        int taps;
        const char* message;  // null: accepted
    };
    const Case cases[] = {
        {511, 511, nullptr},
        {600, 512, "Filter must be smaller than 512 taps"},
        {20, 20, nullptr},
        {19, 20, "Signal length must be larger than filter length"},
        {100, 600, "Signal length must be larger than filter length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "L=" << c.L << " taps=" << c.taps);
        const Taps taps = randomTaps(c.taps, 5u);
        const std::vector<float> x = ref::randomSignal(2 * static_cast<size_t>(c.L), 9u);
        std::vector<Complex> host(x.size());
        lumox::HilbertFIRHost(c.L, 2, taps).analytic_signal(const_cast<float*>(x.data()), host.data());
        lumox::HilbertFIRDevice gpu(c.L, 2, taps);
        const DeviceCopy<float> d_in(x);
        const std::vector<Complex> untouched(x.size(), {-7.0f, -7.0f});
        const DeviceCopy<Complex> d_out(untouched);
        if (c.message == nullptr) {
            gpu.analytic_signal(d_in.get(), d_out.get());
            expectClose(d_out.download(), host, 1e-6f * c.taps);
        } else {
            try {
                gpu.analytic_signal(d_in.get(), d_out.get());
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
            EXPECT_EQ(d_out.download(), untouched);
        }
    }
}

// No rows: nothing is launched and nothing is reported.
TEST(HilbertFIRDevice, EmptyBatch) {
    lumox::HilbertFIRDevice gpu(16, 0, 7, 5.0f);
    EXPECT_NO_THROW(gpu.analytic_signal(nullptr, nullptr));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// The GPU copy of the taps is released with the object; when it cannot be
// allocated the constructor throws thrust's bad_alloc and holds nothing.
TEST(HilbertFIRDevice, TapMemory) {
    const size_t before = cuda_standin::device_bytes_in_use();
    {
        lumox::HilbertFIRDevice gpu(100, 1, 63, 8.0f);
        EXPECT_GE(cuda_standin::device_bytes_in_use(), before + 63 * sizeof(Complex));
    }
    EXPECT_EQ(cuda_standin::device_bytes_in_use(), before);

    setenv("LUMOX_STANDIN_MEMORY_LIMIT", std::to_string(before + 16).c_str(), 1);
    EXPECT_THROW(lumox::HilbertFIRDevice(100, 1, 63, 8.0f), std::bad_alloc);
    unsetenv("LUMOX_STANDIN_MEMORY_LIMIT");
    EXPECT_EQ(cuda_standin::device_bytes_in_use(), before);
}

// A failed call leaves no error pending: after a refused launch (signals of
// no samples give an empty grid) and after a kernel that faults (reported by
// the synchronisation), a second object's sound call succeeds.
TEST(HilbertFIRDevice, FailureLeavesNothingForTheNextObject) {
    const struct {
        const char* what;
        int L;
        int taps;
        const char* fault;  // LUMOX_STANDIN_KERNEL_FAULT during the call
        const char* message;
    } cases[] = {
        {"refused launch", 0, 0, nullptr, "CUDA error with code=9(cudaErrorInvalidConfiguration)\n 'cudaGetLastError()'"},
        {"kernel fault", 16, 5, "1", "CUDA error with code=719(cudaErrorLaunchFailure)\n 'cudaDeviceSynchronize()'"},
    };
    const Taps taps = randomTaps(7, 3u);
    const std::vector<float> x = ref::randomSignal(2 * 40, 8u);
    std::vector<Complex> host(x.size());
    lumox::HilbertFIRHost(40, 2, taps).analytic_signal(const_cast<float*>(x.data()), host.data());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            lumox::HilbertFIRDevice failing(c.L, 2, randomTaps(c.taps, 2u));
            const DeviceCopy<float> d_in(std::vector<float>(2 * static_cast<size_t>(c.L), 1.0f));
            const DeviceCopy<Complex> d_out(std::vector<Complex>(2 * static_cast<size_t>(c.L)));
            lumox_test::Knob fault("LUMOX_STANDIN_KERNEL_FAULT", c.fault);
            try {
                failing.analytic_signal(d_in.get(), d_out.get());
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
        lumox::HilbertFIRDevice sound(40, 2, taps);
        std::vector<Complex> out;
        EXPECT_NO_THROW(out = runDevice(sound, x));
        expectClose(out, host, 1e-5f);
    }
}

}  // namespace
