// Analytic signal by FFT on the (emulated) GPU: cuFFT path against the CPU
// path and the direct-DFT reference, launch limits and failure messages.

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include "device_copy.h"
#include "standin_knob.h"

#include <algorithm>
#include <complex>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumox/signal/hilbert_fft.h"
#include "lumox/signal/hilbert_fft_device.h"
#include "test_hilbert_reference.h"

namespace {

namespace ref = hilbert_reference;

using lumox_test::DeviceCopy;

using Complex = std::complex<float>;

void expectClose(const std::vector<Complex>& got, const std::vector<Complex>& want, float tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i].real(), want[i].real(), tol) << "sample " << i;
        ASSERT_NEAR(got[i].imag(), want[i].imag(), tol) << "sample " << i;
    }
}

struct Shape {
    int n;
    int batch;
};
const Shape kShapes[] = {{1, 2}, {2, 1}, {7, 3}, {8, 1}, {64, 4}, {513, 2}, {1000, 3}};

// Both GPU entry points (device input through the Hilbert interface, host
// input through the strided copy) agree with the CPU and the reference. The
// output starts as NaN except the imaginary parts that the copy variant
// expects zeroed.
TEST(HilbertFFTDevice, MatchesHostAndReference) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(testing::Message() << "n=" << s.n << " batch=" << s.batch);
        const size_t count = static_cast<size_t>(s.n) * s.batch;
        const std::vector<float> x = ref::randomSignal(count, 23u + s.n);

        std::vector<Complex> host(count);
        lumox::HilbertFFTHost(s.n, s.batch).analytic_signal(const_cast<float*>(x.data()), host.data());
        const std::vector<ref::cplx> want = ref::analytic(x, s.n, s.batch);
        std::vector<Complex> reference(count);
        for (size_t i = 0; i < count; ++i) reference[i] = Complex(want[i]);

        std::unique_ptr<lumox::HilbertFFTDevice> gpu(new lumox::HilbertFFTDevice(s.n, s.batch));
        const DeviceCopy<float> d_in(x);
        const DeviceCopy<Complex> d_out(std::vector<Complex>(count, {nan, nan}));
        static_cast<lumox::Hilbert*>(gpu.get())->analytic_signal(d_in.get(), d_out.get());
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<Complex> r2c = d_out.download();
        EXPECT_EQ(d_in.download(), x) << "input modified";
        expectClose(r2c, host, 2e-6f * s.n + 1e-6f);
        expectClose(r2c, reference, 2e-6f * s.n + 1e-6f);

        const DeviceCopy<Complex> d_mat(std::vector<Complex>(count, {nan, 0.0f}));
        gpu->hilbert_cufft_c2c(x.data(), reinterpret_cast<float2*>(d_mat.get()));
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        expectClose(d_mat.download(), reference, 2e-6f * s.n + 1e-6f);

        // The plans are reused: a second call gives the same result.
        static_cast<lumox::Hilbert*>(gpu.get())->analytic_signal(d_in.get(), d_out.get());
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(d_out.download(), r2c);
    }
}

// One grid row per signal: 65535 signals is the largest batch the weighting
// launch accepts; one more is refused and reported by the launch check.
TEST(HilbertFFTDevice, BatchAtGridLimit) {
    const int n = 4;
    const std::vector<float> row = {1.0f, 0.0f, -1.0f, 0.0f};  // cos(pi k / 2): analytic exp(i pi k / 2)
    const std::vector<Complex> want = {{1.0f, 0.0f}, {0.0f, 1.0f}, {-1.0f, 0.0f}, {0.0f, -1.0f}};
    {
        const int batch = 65535;
        std::vector<float> x;
        for (int r = 0; r < batch; ++r) x.insert(x.end(), row.begin(), row.end());
        const DeviceCopy<float> d_in(x);
        const DeviceCopy<Complex> d_out(std::vector<Complex>(x.size()));
        lumox::HilbertFFTDevice(n, batch).analytic_signal(d_in.get(), d_out.get());
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<Complex> out = d_out.download();
        for (int r = 0; r < batch; r += 4681) {
            for (int k = 0; k < n; ++k) {
                ASSERT_NEAR(out[r * n + k].real(), want[k].real(), 1e-6) << "row " << r;
                ASSERT_NEAR(out[r * n + k].imag(), want[k].imag(), 1e-6) << "row " << r;
            }
        }
        for (int k = 0; k < n; ++k) EXPECT_NEAR(std::abs(out[(batch - 1) * n + k] - want[k]), 0.0f, 1e-6);
    }
    {
        const int batch = 65536;
        const DeviceCopy<float> d_in(std::vector<float>(static_cast<size_t>(n) * batch, 1.0f));
        const DeviceCopy<Complex> d_out(std::vector<Complex>(static_cast<size_t>(n) * batch));
        lumox::HilbertFFTDevice gpu(n, batch);
        try {
            gpu.analytic_signal(d_in.get(), d_out.get());
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "CUDA error with code=9(cudaErrorInvalidConfiguration)\n 'cudaGetLastError()'");
        }
        // The error was taken off by the check: the next GPU work is clean.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
}

// The strided copy of the host input is checked under its own call text,
// and its error is not reported a second time by the next call.
TEST(HilbertFFTDevice, CopyFailureReported) {
    lumox::HilbertFFTDevice gpu(8, 2);
    const std::vector<float> x(16, 1.0f);
    try {
        // A null destination is refused by the runtime.
        gpu.hilbert_cufft_c2c(x.data(), nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "CUDA error with code=1(cudaErrorInvalidValue)\n"
                  " 'cudaMemcpy2D( (void*) d_x_a_mat, sizeof(cufftComplex), (void*) d_x_mat, sizeof(float), "
                  "sizeof(float), fft_size_ * batch_, cudaMemcpyHostToDevice)'");
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// A failed call leaves no error pending: after a refused launch and after a
// kernel that faults (reported by the synchronisation), a second object's
// sound call succeeds. Each object's plans go with it.
TEST(HilbertFFTDevice, FailureLeavesNothingForTheNextObject) {
    const struct {
        const char* what;
        int batch;
        const char* fault;  // LUMOX_STANDIN_KERNEL_FAULT during the call
        const char* message;
    } cases[] = {
        {"refused launch", 65536, nullptr, "CUDA error with code=9(cudaErrorInvalidConfiguration)\n 'cudaGetLastError()'"},
        {"kernel fault", 2, "1", "CUDA error with code=719(cudaErrorLaunchFailure)\n 'cudaDeviceSynchronize()'"},
    };
    const int n = 8;
    const size_t plans = cuda_standin::live_fft_plans();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            const DeviceCopy<float> d_in(std::vector<float>(static_cast<size_t>(n) * c.batch, 1.0f));
            const DeviceCopy<Complex> d_out(std::vector<Complex>(static_cast<size_t>(n) * c.batch));
            lumox::HilbertFFTDevice failing(n, c.batch);
            EXPECT_EQ(cuda_standin::live_fft_plans(), plans + 2);
            lumox_test::Knob fault("LUMOX_STANDIN_KERNEL_FAULT", c.fault);
            try {
                failing.analytic_signal(d_in.get(), d_out.get());
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
        EXPECT_EQ(cuda_standin::live_fft_plans(), plans);
        const std::vector<float> x = ref::randomSignal(2 * static_cast<size_t>(n), 4u);
        const DeviceCopy<float> d_in(x);
        const DeviceCopy<Complex> d_out(std::vector<Complex>(x.size()));
        lumox::HilbertFFTDevice sound(n, 2);
        EXPECT_NO_THROW(sound.analytic_signal(d_in.get(), d_out.get()));
        const std::vector<Complex> out = d_out.download();
        for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(out[i].real(), x[i], 1e-5f) << i;
    }
    EXPECT_EQ(cuda_standin::live_fft_plans(), plans);
}

}  // namespace
