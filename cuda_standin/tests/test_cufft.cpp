// cuFFT stand-in: batched transforms against a direct DFT, layouts, handles.

#include <cufft.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "device_array.h"

namespace {

using cuda_standin_test::DeviceArray;

using cplx = std::complex<double>;

// Forward (sign -1) or inverse (+1) unnormalised DFT of n values.
std::vector<cplx> dft(const std::vector<cplx>& x, int sign) {
    const double pi = 3.14159265358979323846;
    const size_t n = x.size();
    // The values start at zero, so the loops below can add into each bin; an empty input gives an
    // empty result.
    std::vector<cplx> y(n);
    // Taking k * j modulo n keeps the angle within one turn, so std::polar works on small
    // arguments. For n = 8, k = 5 and j = 7 the product 35 becomes 3, which is the same point on
    // the circle. The cost grows with n squared, which is fine for the lengths used here (16 at
    // most).
    for (size_t k = 0; k < n; ++k)
        for (size_t j = 0; j < n; ++j) y[k] += x[j] * std::polar(1.0, sign * 2.0 * pi * double(k * j % n) / n);
    return y;
}

// A repeatable test signal: a sine of 0.7 radians per step plus a ramp that restarts after five
// values. The rows of a batch therefore differ, and a row read from a wrong offset gives other
// bins.
float value(int i) { return std::sin(0.7f * i) + 0.1f * (i % 5); }

// Real-to-complex with rows `idist` reals and `odist` complex values apart
// (advanced layout), and with the contiguous basic layout.
TEST(CufftStandin, RealToComplexLayouts) {
    struct Case {
        int n, batch, idist, odist;
        bool advanced;
    };
    // In the case {7, 2, 9, 5} the rows start 9 reals apart though 7 are used, and 5 complex
    // values apart though 7 / 2 + 1 = 4 bins come out, so both sides have gaps. The basic cases
    // pass zero distances; for n = 16 the rows are then 16 reals and 9 bins apart.
    const Case cases[] = {{8, 3, 8, 8, true}, {7, 2, 9, 5, true}, {16, 4, 0, 0, false}, {5, 1, 0, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " batch=" << c.batch << " advanced=" << c.advanced);
        // These are the distances the checks use. With null embed pointers cuFFT ignores the
        // distances passed and packs the rows, so the test has to work them out itself.
        const int idist = c.advanced ? c.idist : c.n;
        const int odist = c.advanced ? c.odist : c.n / 2 + 1;
        std::vector<float> values(static_cast<size_t>(idist) * c.batch);
        for (size_t i = 0; i < values.size(); ++i) values[i] = value(static_cast<int>(i));
        DeviceArray<float> in(values);
        // No bin is expected to come out at -9, so a value that changes past the half spectrum
        // shows a write into the gap between output rows.
        DeviceArray<cufftComplex> out(static_cast<size_t>(odist) * c.batch, cufftComplex{-9.0f, -9.0f});
        int n = c.n;
        // In one dimension the embed value does not place any element; that the pointer is not
        // null is what selects the advanced layout.
        int embed = 0;
        cufftHandle plan;
        ASSERT_EQ(cufftPlanMany(&plan, 1, &n, c.advanced ? &embed : nullptr, 1, c.idist, c.advanced ? &embed : nullptr,
                                1, c.odist, CUFFT_R2C, c.batch),
                  CUFFT_SUCCESS);
        ASSERT_EQ(cufftExecR2C(plan, in.data(), out.data()), CUFFT_SUCCESS);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);  // queued on the default stream
        for (int b = 0; b < c.batch; ++b) {
            std::vector<cplx> row(c.n);
            for (int j = 0; j < c.n; ++j) row[j] = in[static_cast<size_t>(b) * idist + j];
            const std::vector<cplx> want = dft(row, -1);
            for (int k = 0; k < odist; ++k) {
                const cufftComplex got = out[static_cast<size_t>(b) * odist + k];
                // The spectrum of a real input is Hermitian, so just bins 0 to n / 2 are stored: 5
                // for n = 8, 4 for n = 7. Later indexes belong to the gap.
                if (k <= c.n / 2) {
                    EXPECT_NEAR(got.x, want[k].real(), 1e-4) << "row " << b << " bin " << k;
                    EXPECT_NEAR(got.y, want[k].imag(), 1e-4) << "row " << b << " bin " << k;
                } else {
                    EXPECT_EQ(got.x, -9.0f) << "bin past the half spectrum written";
                }
            }
        }
        EXPECT_EQ(cufftDestroy(plan), CUFFT_SUCCESS);
    }
}

// Complex-to-complex, out of place and in place, both directions.
TEST(CufftStandin, ComplexToComplex) {
    const int n0 = 12, batch = 3;
    std::vector<cufftComplex> in(n0 * batch);
    // The two parts are taken from different sample indexes, so swapped or conjugated values would
    // change the result.
    for (int i = 0; i < n0 * batch; ++i) in[i] = cufftComplex{value(i), value(3 * i + 1)};
    int n = n0;
    cufftHandle plan;
    ASSERT_EQ(cufftPlanMany(&plan, 1, &n, nullptr, 1, 0, nullptr, 1, 0, CUFFT_C2C, batch), CUFFT_SUCCESS);
    // CUFFT_FORWARD is -1 and CUFFT_INVERSE is 1, so the same number serves as the sign of the
    // exponent in dft. Neither side divides by the length.
    for (int direction : {CUFFT_FORWARD, CUFFT_INVERSE}) {
        for (bool in_place : {false, true}) {
            SCOPED_TRACE(testing::Message() << "direction " << direction << " in place " << in_place);
            // Each run gets a fresh copy, because the in-place run overwrites its input; the
            // reference is computed from the host copy `in`.
            DeviceArray<cufftComplex> data(in);
            DeviceArray<cufftComplex> other(in.size(), cufftComplex{0.0f, 0.0f});
            cufftComplex* out = in_place ? data.data() : other.data();
            ASSERT_EQ(cufftExecC2C(plan, data.data(), out, direction), CUFFT_SUCCESS);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            for (int b = 0; b < batch; ++b) {
                std::vector<cplx> row(n0);
                for (int j = 0; j < n0; ++j) row[j] = cplx(in[b * n0 + j].x, in[b * n0 + j].y);
                const std::vector<cplx> want = dft(row, direction);
                for (int k = 0; k < n0; ++k) {
                    // The host reads the result directly through the device pointer, so this must
                    // come after the synchronisation above.
                    EXPECT_NEAR(out[b * n0 + k].x, want[k].real(), 1e-4);
                    EXPECT_NEAR(out[b * n0 + k].y, want[k].imag(), 1e-4);
                }
            }
        }
    }
    EXPECT_EQ(cufftDestroy(plan), CUFFT_SUCCESS);
}

// Each call breaks one rule at a time, so the returned code can be traced to a single argument.
TEST(CufftStandin, InvalidUse) {
    int n = 8;
    int bad = 0;
    cufftHandle plan;
    EXPECT_EQ(cufftPlanMany(nullptr, 1, &n, nullptr, 1, 8, nullptr, 1, 8, CUFFT_C2C, 1), CUFFT_INVALID_VALUE);
    EXPECT_EQ(cufftPlanMany(&plan, 1, &bad, nullptr, 1, 8, nullptr, 1, 8, CUFFT_C2C, 1), CUFFT_INVALID_SIZE);
    EXPECT_EQ(cufftPlanMany(&plan, 1, &n, nullptr, 1, 8, nullptr, 1, 8, CUFFT_C2C, 0), CUFFT_INVALID_SIZE);
    EXPECT_EQ(cufftPlanMany(&plan, 1, &n, nullptr, 1, 8, nullptr, 1, 8, CUFFT_C2R, 1), CUFFT_INVALID_TYPE);

    // Plain host arrays will do: these executions must be refused for the plan's type, the
    // direction or the handle, before the place of the arrays matters.
    std::vector<float> real(8, 1.0f);
    std::vector<cufftComplex> spectrum(8);
    ASSERT_EQ(cufftPlanMany(&plan, 1, &n, nullptr, 1, 8, nullptr, 1, 8, CUFFT_C2C, 1), CUFFT_SUCCESS);
    EXPECT_EQ(cufftExecR2C(plan, real.data(), spectrum.data()), CUFFT_INVALID_TYPE);
    EXPECT_EQ(cufftExecC2C(plan, spectrum.data(), spectrum.data(), 0), CUFFT_INVALID_VALUE);
    EXPECT_EQ(cufftDestroy(plan), CUFFT_SUCCESS);
    // A destroyed handle is gone for every call.
    EXPECT_EQ(cufftExecC2C(plan, spectrum.data(), spectrum.data(), CUFFT_FORWARD), CUFFT_INVALID_PLAN);
    EXPECT_EQ(cufftDestroy(plan), CUFFT_INVALID_PLAN);
    EXPECT_EQ(cufftDestroy(-1), CUFFT_INVALID_PLAN);
}

// Plans made and not destroyed are counted; failed plans are not.
TEST(CufftStandin, LivePlansAreCounted) {
    // Counting from a baseline keeps plans that other tests may have left alive out of the
    // comparison.
    const size_t before = cuda_standin::live_fft_plans();
    int n = 8, bad = 0;
    cufftHandle a, b, c;
    ASSERT_EQ(cufftPlanMany(&a, 1, &n, nullptr, 1, 8, nullptr, 1, 8, CUFFT_C2C, 1), CUFFT_SUCCESS);
    ASSERT_EQ(cufftPlanMany(&b, 1, &n, nullptr, 1, 8, nullptr, 1, 5, CUFFT_R2C, 2), CUFFT_SUCCESS);
    EXPECT_EQ(cufftPlanMany(&c, 1, &bad, nullptr, 1, 8, nullptr, 1, 8, CUFFT_C2C, 1), CUFFT_INVALID_SIZE);
    EXPECT_EQ(cuda_standin::live_fft_plans(), before + 2);
    EXPECT_EQ(cufftDestroy(a), CUFFT_SUCCESS);
    // A repeated destroy must not lower the count again: b is still alive, hence before + 1 below.
    EXPECT_EQ(cufftDestroy(a), CUFFT_INVALID_PLAN);
    EXPECT_EQ(cuda_standin::live_fft_plans(), before + 1);
    EXPECT_EQ(cufftDestroy(b), CUFFT_SUCCESS);
    EXPECT_EQ(cuda_standin::live_fft_plans(), before);
}

// An input or output outside device memory: the execution is accepted and
// fails with cudaErrorIllegalAddress when it runs, nothing written, as the
// transform's kernels fault on a device; a message says so.
TEST(CufftStandin, ArraysOutsideDeviceMemoryFailTheTransform) {
    int n = 8;
    cufftHandle plan;
    ASSERT_EQ(cufftPlanMany(&plan, 1, &n, nullptr, 1, 8, nullptr, 1, 8, CUFFT_C2C, 1), CUFFT_SUCCESS);
    // Constant arrays make a wrongly executed transform visible. The spectrum of a constant is
    // zero outside bin 0, so element 3 of the output would become 0 instead of keeping its 1 or 2.
    DeviceArray<cufftComplex> device(8, cufftComplex{1.0f, 0.0f});
    std::vector<cufftComplex> host(8, cufftComplex{2.0f, 0.0f});
    const std::string message =
        "cuda_standin: cuFFT array outside device memory: the transform fails with cudaErrorIllegalAddress\n";
    for (bool host_input : {true, false}) {
        SCOPED_TRACE(host_input ? "host input" : "host output");
        cufftComplex* in = host_input ? host.data() : device.data();
        cufftComplex* out = host_input ? device.data() : host.data();
        // The message is written during the execution call while the error comes at the
        // synchronisation, so the capture encloses just the call.
        testing::internal::CaptureStderr();
        EXPECT_EQ(cufftExecC2C(plan, in, out, CUFFT_FORWARD), CUFFT_SUCCESS);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
        // Reading the last error also clears it, so the second round starts clean.
        EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
        EXPECT_EQ(device[3].x, 1.0f);
        EXPECT_EQ(host[3].x, 2.0f);
    }
    // The failure does not stick to the plan or the device: the same plan now runs in place, and
    // the eight ones add up to 8 in bin 0.
    EXPECT_EQ(cufftExecC2C(plan, device.data(), device.data(), CUFFT_FORWARD), CUFFT_SUCCESS);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(device[0].x, 8.0f);
    EXPECT_EQ(cufftDestroy(plan), CUFFT_SUCCESS);
}

}  // namespace
