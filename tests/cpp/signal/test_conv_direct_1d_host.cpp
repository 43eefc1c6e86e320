// CPU batched direct convolution against a double-precision reference.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "lumox/signal/conv_direct_1d_host.h"
#include "test_conv_reference.h"

namespace {

using conv_test::Mode;
using conv_test::Shape;
using Cf = std::complex<float>;

template <typename T>
void run(Mode mode, const std::vector<T>& input, const std::vector<T>& filter, const Shape& s, std::vector<T>& out) {
    lumox::ConvolutionDirect1DHost conv;
    switch (mode) {
        case Mode::Full:
            conv.convolve_full(input.data(), s.input_size, s.nb_inputs, filter.data(), s.filter_size, s.nb_filters,
                               out.data());
            break;
        case Mode::Same:
            conv.convolve_same(input.data(), s.input_size, s.nb_inputs, filter.data(), s.filter_size, s.nb_filters,
                               out.data());
            break;
        case Mode::Valid:
            conv.convolve_valid(input.data(), s.input_size, s.nb_inputs, filter.data(), s.filter_size, s.nb_filters,
                                out.data());
            break;
    }
}

double magnitude(double v) { return std::fabs(v); }
double magnitude(const std::complex<double>& v) { return std::abs(v); }

template <typename T>
class ConvHost : public ::testing::Test {};
using SampleTypes = ::testing::Types<float, Cf>;
TYPED_TEST_SUITE(ConvHost, SampleTypes);

// Every mode and shape of the table, with a guard sample after the block:
// each of the B x L samples matches the reference and nothing past them is
// written.
TYPED_TEST(ConvHost, MatchesReference) {
    using T = TypeParam;
    const T guard = T(12345.0f);
    for (Mode mode : {Mode::Full, Mode::Same, Mode::Valid}) {
        for (const Shape& s : conv_test::shapeTable()) {
            const auto input = conv_test::randomBlock<T>(size_t(s.input_size) * s.nb_inputs, 1);
            const auto filter = conv_test::randomBlock<T>(size_t(s.filter_size) * s.nb_filters, 2);
            const auto expected = conv_test::reference(mode, input, filter, s);
            std::vector<T> out(expected.size() + 1, guard);
            run(mode, input, filter, s, out);
            SCOPED_TRACE(std::string(conv_test::modeName(mode)) + " input " + std::to_string(s.input_size) + "x" +
                         std::to_string(s.nb_inputs) + " filter " + std::to_string(s.filter_size) + "x" +
                         std::to_string(s.nb_filters));
            const int nh = std::min(s.input_size, s.filter_size);
            const double tol = 4e-7 * std::max(nh, 1) * 2.0;
            for (size_t i = 0; i < expected.size(); ++i) {
                ASSERT_LE(magnitude(conv_test::Wide<T>(out[i]) - expected[i]), tol) << "sample " << i;
            }
            EXPECT_EQ(out.back(), guard);
        }
    }
}

struct Exact {
    Mode mode;
    std::vector<float> input, filter;
    std::vector<float> expected;
};

// Small hand-checked cases: centring of odd and even filters in same mode,
// the operand swap, a one-tap filter.
TEST(ConvHostExact, HandComputed) {
    const std::vector<Exact> table = {
        {Mode::Same, {1, 2, 3}, {0, 1, 0.5f}, {1, 2.5f, 4}},
        {Mode::Same, {1, 2, 3}, {1, 1}, {1, 3, 5}},
        {Mode::Same, {1, 1}, {1, 2, 3}, {1, 3, 5}},           // swapped: x = filter
        {Mode::Full, {1, 2, 3, 4}, {1, 0, -1}, {1, 2, 2, 2, -3, -4}},
        {Mode::Valid, {1, 2, 3, 4, 5}, {1, 1, 1, 1, 1}, {15}},
        {Mode::Valid, {1, 0, 2}, {1, 2, 3, 4, 5}, {5, 8, 11}},    // swapped: L = 3
        {Mode::Full, {1, -2, 3}, {2}, {2, -4, 6}},
        {Mode::Same, {1, -2, 3}, {2}, {2, -4, 6}},
        {Mode::Valid, {1, -2, 3}, {2}, {2, -4, 6}},
    };
    for (const Exact& c : table) {
        const Shape s{int(c.input.size()), 1, int(c.filter.size()), 1};
        std::vector<float> out(c.expected.size(), -99.0f);
        run(c.mode, c.input, c.filter, s, out);
        EXPECT_EQ(out, c.expected) << conv_test::modeName(c.mode);
    }
}

// No conjugation: (1+i) * (1+i) = 2i.
TEST(ConvHostExact, ComplexIsPlainProduct) {
    const std::vector<Cf> x = {Cf(1, 1)}, h = {Cf(1, 1)};
    std::vector<Cf> out(1);
    run(Mode::Full, x, h, Shape{1, 1, 1, 1}, out);
    EXPECT_EQ(out[0], Cf(0, 2));
}

// An infinite operand gives an infinite result, not NaN in both parts.
TEST(ConvHostExact, ComplexInfinityRecovered) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Cf> x = {Cf(inf, inf)}, h = {Cf(1, 0)};
    std::vector<Cf> out(1);
    run(Mode::Full, x, h, Shape{1, 1, 1, 1}, out);
    EXPECT_TRUE(std::isinf(out[0].real()) || std::isinf(out[0].imag()));
}

// Any other pair of row counts prints one line, writes nothing and returns.
TEST(ConvHostBatch, MismatchPrintsAndLeavesOutput) {
    const std::vector<float> input(2 * 4, 1.0f), filter(3 * 2, 1.0f);
    for (Mode mode : {Mode::Full, Mode::Same, Mode::Valid}) {
        std::vector<float> out(3 * 5, 7.0f);
        ::testing::internal::CaptureStderr();
        run(mode, input, filter, Shape{4, 2, 2, 3}, out);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Error: Shape mismatch, only NxN, 1xN and Nx1 batched convolutions are valid\n");
        EXPECT_EQ(out, std::vector<float>(3 * 5, 7.0f));
    }
}

// Counts that give no output rows or no output samples write nothing.
TEST(ConvHostBatch, EmptyOutputWritesNothing) {
    const std::vector<Shape> table = {{0, 1, 0, 1}, {5, 0, 3, 0}, {-3, 1, 2, 1}};
    const std::vector<float> data(16, 1.0f);
    for (const Shape& s : table) {
        std::vector<float> out(4, 7.0f);
        ::testing::internal::CaptureStderr();
        run(Mode::Full, data, data, s, out);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(out, std::vector<float>(4, 7.0f));
    }
}

// A zero-length side makes every sum empty: zeros, without reading it.
TEST(ConvHostBatch, ZeroLengthRowGivesZeros) {
    const std::vector<float> x = {1, 2, 3};
    lumox::ConvolutionDirect1DHost conv;
    std::vector<float> out(4, 7.0f);
    conv.convolve_same(x.data(), 3, 1, static_cast<const float*>(nullptr), 0, 1, out.data());
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 7}));
    conv.convolve_valid(x.data(), 3, 1, static_cast<const float*>(nullptr), 0, 1, out.data());
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0}));
}

// The objects are stateless and polymorphic through their base.
TEST(ConvHostClass, DestroyThroughBase) {
    static_assert(std::has_virtual_destructor<lumox::ConvolutionDirect1D>::value, "virtual destructor");
    static_assert(std::is_base_of<lumox::ConvolutionDirect1D, lumox::ConvolutionDirect1DHost>::value, "base");
    lumox::ConvolutionDirect1D* base = new lumox::ConvolutionDirect1DHost();
    delete base;
    lumox::ConvolutionDirect1DHost a;
    lumox::ConvolutionDirect1DHost b(a);
    (void)b;
}

}  // namespace
