// B-mode functions on the CPU: normalisation keywords, per-line maxima and
// factors, the floor, magnitudes, and the RF path through the FIR filter.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <ostream>
#include <complex>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumox/signal/utils.h"
#include "test_bmode_reference.h"
#include "test_utils_cases.h"

namespace {

using namespace utils_cases;

// Runs the CPU B-mode functions on small blocks with known results, on input they must refuse, and
// on RF lines whose envelope is also computed by a double-precision reference. The fixtures hold
// no state. Each test works on copies of its case, because the functions write maxima into the
// factors in "max" mode and one check writes the output over the envelope.
class Env2BmodeHost : public ::testing::TestWithParam<EnvCase> {};

TEST_P(Env2BmodeHost, NormalisesAndCompresses) {
    const EnvCase& c = GetParam();
    std::vector<float> factors = c.factors;
    std::vector<float> out(c.env.size(), 99.0f);
    std::string norm = c.norm;
    lumox::env2bmode_host(const_cast<float*>(c.env.data()), c.nb_samples, c.nb_lines, norm, factors.data(),
                          out.data());
    EXPECT_EQ(norm, c.norm);  // the caller's keyword is not changed
    // In "max" mode the call has replaced the factors by the line maxima; in "factor" mode they
    // must be unchanged. Tolerance 0 makes this exact.
    expectDb(factors, c.factors_after, 0.0f);
    expectDb(out, c.out);

    // In place over the envelope, and the shared template directly (which
    // lower-cases the keyword it is given).
    std::vector<float> inplace = c.env;
    // Reset, because the first call may have overwritten the factors with maxima.
    factors = c.factors;
    std::string keyword = c.norm;
    lumox::env2bmode<float*>(inplace.data(), c.nb_samples, c.nb_lines, keyword, factors.data(), inplace.data());
    // The cast matters because isupper is undefined for negative char values.
    for (char ch : keyword) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(ch)));
    expectDb(inplace, c.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, Env2BmodeHost, ::testing::ValuesIn(envCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Refusals: message, and nothing written to out or factors. IQ and RF
// functions refuse before they write their magnitudes.
struct Refusal {
    std::string norm;
    std::vector<float> factors;
    std::string message;
};

// The quotes make an empty keyword or a trailing blank visible in the test output.
void PrintTo(const Refusal& r, std::ostream* os) { *os << "'" << r.norm << "'"; }

class RefusalsHost : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusalsHost, LeaveOutputAndFactorsAlone) {
    const Refusal& r = GetParam();
    const std::vector<float> env = {1, 2, 3, 4};
    // The magnitudes are 1, 2, 3 and 4, the same as the envelope above.
    const std::vector<std::complex<float>> iq = {{1, 0}, {0, 2}, {3, 0}, {0, 4}};
    const std::vector<std::complex<float>> taps = {{0.5f, 0.1f}, {0.25f, -0.1f}};
    const std::vector<float> untouched(4, 99.0f);

    // Every call starts from fresh output and factors, so a write by one function cannot be blamed
    // on the next.
    auto expectRefused = [&](auto&& call) {
        std::vector<float> out = untouched;
        std::vector<float> factors = r.factors;
        try {
            call(out.data(), factors.data());
            ADD_FAILURE() << "no exception for '" << r.norm << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), r.message);
        }
        EXPECT_EQ(out, untouched);
        EXPECT_EQ(factors, r.factors);
    };
    expectRefused([&](float* out, float* f) {
        lumox::env2bmode_host(const_cast<float*>(env.data()), 2, 2, r.norm, f, out);
    });
    expectRefused([&](float* out, float* f) {
        lumox::iq2bmode_host(const_cast<std::complex<float>*>(iq.data()), 2, 2, r.norm, f, out);
    });
    expectRefused([&](float* out, float* f) {
        lumox::rf2bmode_host(const_cast<float*>(env.data()), 2, 2, taps, r.norm, f, out);
    });
}

// The message repeats the keyword in lower case with its blanks: "Maximum" is reported as
// "maximum". A factor of -0.0 compares equal to 0 and is refused too.
INSTANTIATE_TEST_SUITE_P(Keywords, RefusalsHost,
                         ::testing::Values(Refusal{"max ", {1, 1}, "Unsupported normalization max "},
                                           Refusal{"Maximum", {1, 1}, "Unsupported normalization maximum"},
                                           Refusal{"", {1, 1}, "Unsupported normalization "},
                                           Refusal{"FACTOR", {2, 0}, "Normalization factor cannot be 0"},
                                           Refusal{"factor", {-0.0f, 3}, "Normalization factor cannot be 0"}));

// Magnitudes: hypot of the parts, without overflow or underflow on the way.
TEST(MagnitudeHost, IsAnOverflowSafeHypot) {
    // Both pairs are 3-4-5 triangles, so the exact results are 5e30 and 5e-30, although the
    // squares, near 1e61 and 1e-59, do not fit in a float.
    const float big = 3e30f, tiny = 3e-30f;
    const std::vector<std::complex<float>> iq = {
        {3, 4}, {-3, -4}, {0, 0}, {0, -2.5f}, {big, 4 * big / 3}, {tiny, 4 * tiny / 3},
        {FLT_MAX, FLT_MAX}, {kInf, kNaN}, {1, kNaN}, {FLT_TRUE_MIN, 0}};
    // An infinite part wins over NaN, as in hypot, while NaN beside a finite part stays NaN. The
    // smallest subnormal must survive unchanged.
    const std::vector<float> want = {5, 5, 0, 2.5f, 5 * big / 3, 5 * tiny / 3, kInf, kInf, kNaN, FLT_TRUE_MIN};
    std::vector<float> out(iq.size(), -1.0f);
    lumox::magnitude_host(const_cast<std::complex<float>*>(iq.data()), iq.size(), out.data());
    for (size_t i = 0; i < want.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(out[i])) << i;
        } else {
            EXPECT_FLOAT_EQ(out[i], want[i]) << i;
        }
    }
}

TEST(Iq2BmodeHost, MagnitudesThenPerLineMaxima) {
    const std::vector<std::complex<float>> iq = {{3, 4}, {0, 10}, {-6, 8}, {1, 0}, {0, -2}, {0, 0}};
    std::vector<float> factors(2, 0.0f), out(6, 0.0f);
    lumox::iq2bmode_host(const_cast<std::complex<float>*>(iq.data()), 3, 2, "max", factors.data(), out.data());
    // The magnitudes are 5, 10, 10 on the first line and 1, 2, 0 on the second.
    EXPECT_EQ(factors, (std::vector<float>{10, 2}));
    // The zero sample is raised to the floor before the division by its line's maximum of 2, which
    // gives about -144.5 dB instead of minus infinity.
    expectDb(out, {db(0.5f), 0, 0, db(0.5f), 0, db(1.1920929e-7f / 2)});
}

// RF: FIR analytic signal with the taps as given, magnitude, normalisation.
TEST(Rf2BmodeHost, MatchesFirReference) {
    struct Case {
        size_t n, lines, taps;
        const char* norm;
    };
    // Covers odd and even tap counts, a filter longer than the line (9 taps on 5 samples), and 512
    // taps, which the CPU function accepts.
    for (const Case c : {Case{32, 3, 7, "max"}, Case{32, 2, 8, "factor"}, Case{5, 2, 9, "max"},
                         Case{600, 1, 512, "max"}}) {
        SCOPED_TRACE(testing::Message() << c.n << " x " << c.lines << ", " << c.taps << " taps, " << c.norm);
        const std::vector<float> rf = bmode_ref::rfLines(c.lines, c.n, 3);
        std::vector<std::complex<float>> taps(c.taps);
        for (size_t k = 0; k < c.taps; ++k) {
            // The 1% growth per tap makes tap order matter. With equal sizes, reversing the taps
            // would only conjugate them up to a constant phase, which leaves the envelope of a
            // real signal unchanged.
            taps[k] = std::polar(1.0f / float(c.taps), 0.5f * 3.14159265f * float(k)) * (1.0f + 0.01f * float(k));
        }
        const std::vector<double> env = bmode_ref::envelope(bmode_ref::firFilter(rf, c.n, taps));
        // 0.5 is the divisor in the "factor" case; in the "max" cases it is overwritten.
        std::vector<float> factors(c.lines, 0.5f);
        std::vector<double> norm(c.lines, 0.5);
        if (std::string(c.norm) == "max") {
            for (size_t r = 0; r < c.lines; ++r) {
                norm[r] = 0.0;
                for (size_t i = 0; i < c.n; ++i) norm[r] = std::max(norm[r], env[r * c.n + i]);
            }
        }
        std::vector<float> out(rf.size());
        lumox::rf2bmode_host(const_cast<float*>(rf.data()), c.n, c.lines, taps, c.norm, factors.data(),
                             out.data());
        for (size_t i = 0; i < out.size(); ++i) {
            const double ref = std::max(env[i], 1.1920929e-7);
            // Undoes the decibels and the normalisation to get back the floored envelope. The
            // error allowed is 1e-5 of the line's normaliser, because faint samples carry rounding
            // on that scale.
            ASSERT_NEAR(std::pow(10.0, out[i] / 20.0) * norm[i / c.n], ref, 1e-5 * norm[i / c.n]) << i;
        }
        // Holds for both keywords: the maxima after "max", the untouched 0.5 after "factor".
        for (size_t r = 0; r < c.lines; ++r) EXPECT_NEAR(factors[r], norm[r], 1e-5 * norm[r]);
    }
}

}  // namespace
