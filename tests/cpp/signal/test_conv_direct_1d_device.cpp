// GPU batched direct convolution (emulated device): agreement with the CPU
// convolver, the row folding over the grid's y and z dimensions, and the
// failure paths.

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include "device_copy.h"
#include "standin_knob.h"
#include <thrust/complex.h>

#include <algorithm>
#include <complex>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "lumox/signal/conv_direct_1d_device.h"
#include "lumox/signal/conv_direct_1d_host.h"
#include "test_conv_reference.h"

namespace {

using conv_test::Mode;
using conv_test::Shape;
using Cf = std::complex<float>;
using Tc = thrust::complex<float>;

using lumox_test::DeviceCopy;

// Host sample type -> the GPU twin's sample type (same layout).
template <typename T>
using DeviceT = typename std::conditional<std::is_same<T, float>::value, float, Tc>::type;

template <typename T>
void runDevice(Mode mode, const T* input, const T* filter, const Shape& s, T* out) {
    using D = DeviceT<T>;
    const D* in = reinterpret_cast<const D*>(input);
    const D* fi = reinterpret_cast<const D*>(filter);
    D* o = reinterpret_cast<D*>(out);
    lumox::ConvolutionDirect1DDevice conv;
    switch (mode) {
        case Mode::Full: conv.convolve_full(in, s.input_size, s.nb_inputs, fi, s.filter_size, s.nb_filters, o); break;
        case Mode::Same: conv.convolve_same(in, s.input_size, s.nb_inputs, fi, s.filter_size, s.nb_filters, o); break;
        case Mode::Valid: conv.convolve_valid(in, s.input_size, s.nb_inputs, fi, s.filter_size, s.nb_filters, o); break;
    }
}

template <typename T>
void runHost(Mode mode, const T* input, const T* filter, const Shape& s, T* out) {
    lumox::ConvolutionDirect1DHost conv;
    switch (mode) {
        case Mode::Full: conv.convolve_full(input, s.input_size, s.nb_inputs, filter, s.filter_size, s.nb_filters, out); break;
        case Mode::Same: conv.convolve_same(input, s.input_size, s.nb_inputs, filter, s.filter_size, s.nb_filters, out); break;
        case Mode::Valid: conv.convolve_valid(input, s.input_size, s.nb_inputs, filter, s.filter_size, s.nb_filters, out); break;
    }
}

__global__ void noopKernel() {}

// The first n elements at p, read without a runtime call (device memory is
// host memory on the emulated device): work still queued has not run, so a
// result is there only if the call synchronised before returning.
template <typename T>
std::vector<T> readNow(const T* p, size_t n) {
    std::vector<T> out(n);
    if (n != 0) std::memcpy(out.data(), p, n * sizeof(T));
    return out;
}

float magnitude(float v) { return std::fabs(v); }
float magnitude(const Cf& v) { return std::abs(v); }

template <typename T>
class ConvDevice : public ::testing::Test {};
using SampleTypes = ::testing::Types<float, Cf>;
TYPED_TEST_SUITE(ConvDevice, SampleTypes);

// Every mode and shape of the table: the GPU result, read as soon as the
// call returns, equals the CPU result (within rounding) and nothing past the
// B x L samples is written.
TYPED_TEST(ConvDevice, MatchesHost) {
    using T = TypeParam;
    const T guard = T(12345.0f);
    for (Mode mode : {Mode::Full, Mode::Same, Mode::Valid}) {
        for (const Shape& s : conv_test::shapeTable()) {
            const auto input = conv_test::randomBlock<T>(size_t(s.input_size) * s.nb_inputs, 3);
            const auto filter = conv_test::randomBlock<T>(size_t(s.filter_size) * s.nb_filters, 4);
            const size_t total = size_t(conv_test::outputRows(s)) * conv_test::outputLength(mode, s);
            std::vector<T> host(total + 1, guard);
            runHost(mode, input.data(), filter.data(), s, host.data());
            DeviceCopy<T> d_in(input), d_fi(filter), d_out(std::vector<T>(total + 1, guard));
            runDevice(mode, d_in.get(), d_fi.get(), s, d_out.get());
            const auto gpu = readNow(d_out.get(), total + 1);
            SCOPED_TRACE(std::string(conv_test::modeName(mode)) + " input " + std::to_string(s.input_size) + "x" +
                         std::to_string(s.nb_inputs) + " filter " + std::to_string(s.filter_size) + "x" +
                         std::to_string(s.nb_filters));
            const float tol = 4e-7f * std::max(std::min(s.input_size, s.filter_size), 1) * 2.0f;
            for (size_t i = 0; i < total; ++i) {
                ASSERT_LE(magnitude(gpu[i] - host[i]), tol) << "sample " << i;
            }
            EXPECT_EQ(gpu[total], guard);
        }
    }
}

// More rows than the grid's y dimension holds (65535): the rows are folded
// over z; with 100 rows the second z layer has nothing to do.
TEST(ConvDeviceGrid, RowsFoldedOverZ) {
    for (int rows : {70000, 100}) {
        const Shape s{3, rows, 2, 1};
        std::vector<float> input(size_t(3) * rows);
        for (int r = 0; r < rows; ++r)
            for (int k = 0; k < 3; ++k) input[size_t(r) * 3 + k] = float(r % 1000) + k;
        const std::vector<float> filter = {1.0f, -1.0f};
        const size_t total = size_t(rows) * 4;
        DeviceCopy<float> d_in(input), d_fi(filter), d_out(std::vector<float>(total + 1, -7.0f));
        runDevice(Mode::Full, d_in.get(), d_fi.get(), s, d_out.get());
        const auto out = d_out.download();
        std::vector<float> expected(total + 1, -7.0f);
        runHost(Mode::Full, input.data(), filter.data(), s, expected.data());
        EXPECT_EQ(out, expected) << rows << " rows";
    }
}

// Mismatched row counts: message, no launch, output untouched, no exception.
TEST(ConvDeviceBatch, MismatchPrintsAndLeavesOutput) {
    DeviceCopy<float> d_in(std::vector<float>(8, 1.0f)), d_fi(std::vector<float>(6, 1.0f));
    DeviceCopy<float> d_out(std::vector<float>(15, 7.0f));
    for (Mode mode : {Mode::Full, Mode::Same, Mode::Valid}) {
        ::testing::internal::CaptureStderr();
        EXPECT_NO_THROW(runDevice(mode, d_in.get(), d_fi.get(), Shape{4, 2, 2, 3}, d_out.get()));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Error: Shape mismatch, only NxN, 1xN and Nx1 batched convolutions are valid\n");
    }
    EXPECT_EQ(d_out.download(), std::vector<float>(15, 7.0f));
}

// No rows: nothing launched, the call returns normally.
TEST(ConvDeviceBatch, NoRowsLaunchesNothing) {
    DeviceCopy<float> d_out(std::vector<float>(4, 7.0f));
    EXPECT_NO_THROW(runDevice<float>(Mode::Full, nullptr, nullptr, Shape{3, 0, 2, 0}, d_out.get()));
    EXPECT_EQ(d_out.download(), std::vector<float>(4, 7.0f));
}

// A zero output length gives an empty grid: the runtime refuses the launch,
// the status check reports it, and the error is not left pending.
TEST(ConvDeviceFailure, ZeroLengthLaunchRefused) {
    DeviceCopy<float> d_out(std::vector<float>(2, 7.0f));
    try {
        runDevice<float>(Mode::Same, nullptr, nullptr, Shape{0, 1, 0, 1}, d_out.get());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "CUDA error with code=9(cudaErrorInvalidConfiguration)\n 'cudaGetLastError()'");
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(d_out.download(), std::vector<float>(2, 7.0f));
}

// An error left pending by earlier GPU work surfaces in the next call.
TEST(ConvDeviceFailure, PendingErrorReported) {
    const dim3 empty(0, 1, 1), block(1, 1, 1);
    void* args[] = {nullptr};
    EXPECT_NE(cudaLaunchKernel(noopKernel, empty, block, args, 0, 0), cudaSuccess);
    DeviceCopy<float> d_x(std::vector<float>{1.0f}), d_out(std::vector<float>(1, 0.0f));
    EXPECT_THROW(runDevice(Mode::Full, d_x.get(), d_x.get(), Shape{1, 1, 1, 1}, d_out.get()), std::runtime_error);
    // The convolution itself ran before the check.
    EXPECT_EQ(d_out.download(), std::vector<float>{1.0f});
}

// A failed call leaves no error pending: after a refused launch (a zero
// output length gives an empty grid) and after a kernel that faults
// (reported by the call's synchronisation), a second object's sound call
// succeeds and its output is complete when the call returns.
TEST(ConvDeviceFailure, FailureLeavesNothingForTheNextObject) {
    const struct {
        const char* what;
        Shape shape;
        const char* fault;  // LUMOX_STANDIN_KERNEL_FAULT during the call
        const char* message;
    } cases[] = {
        {"refused launch", Shape{0, 1, 0, 1}, nullptr,
         "CUDA error with code=9(cudaErrorInvalidConfiguration)\n 'cudaGetLastError()'"},
        {"kernel fault", Shape{8, 2, 3, 2}, "1",
         "CUDA error with code=719(cudaErrorLaunchFailure)\n 'cudaDeviceSynchronize()'"},
    };
    const Shape s{40, 3, 5, 1};
    const auto input = conv_test::randomBlock<float>(size_t(s.input_size) * s.nb_inputs, 5);
    const auto filter = conv_test::randomBlock<float>(size_t(s.filter_size) * s.nb_filters, 6);
    const size_t total = size_t(conv_test::outputRows(s)) * conv_test::outputLength(Mode::Full, s);
    std::vector<float> host(total);
    runHost(Mode::Full, input.data(), filter.data(), s, host.data());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            const Shape& f = c.shape;
            DeviceCopy<float> d_in(std::vector<float>(size_t(f.input_size) * f.nb_inputs + 1, 1.0f));
            DeviceCopy<float> d_fi(std::vector<float>(size_t(f.filter_size) * f.nb_filters + 1, 1.0f));
            DeviceCopy<float> d_out(std::vector<float>(size_t(conv_test::outputRows(f)) *
                                                           (f.input_size + f.filter_size) + 1));
            lumox_test::Knob fault("LUMOX_STANDIN_KERNEL_FAULT", c.fault);
            try {
                runDevice(Mode::Full, d_in.get(), d_fi.get(), f, d_out.get());
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
        DeviceCopy<float> d_in(input), d_fi(filter), d_out(std::vector<float>(total, -7.0f));
        EXPECT_NO_THROW(runDevice(Mode::Full, d_in.get(), d_fi.get(), s, d_out.get()));
        const std::vector<float> out = readNow(d_out.get(), total);
        for (size_t i = 0; i < total; ++i) ASSERT_NEAR(out[i], host[i], 1e-5f) << "sample " << i;
    }
}

}  // namespace
