#pragma once
// Envelope-to-B-mode cases shared by the CPU and GPU tests of the B-mode
// functions.

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <limits>
#include <string>
#include <vector>

namespace utils_cases {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

inline float db(float v) { return 20.0f * std::log10(v); }

// Same value, NaN for NaN and the same infinity; finite values within tol dB.
inline void expectDb(const std::vector<float>& got, const std::vector<float>& want, float tol = 1e-4f) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "at " << i << ": " << got[i];
        } else if (std::isinf(want[i])) {
            EXPECT_EQ(got[i], want[i]) << "at " << i;
        } else {
            EXPECT_NEAR(got[i], want[i], tol) << "at " << i;
        }
    }
}

// Normalised B-mode values compared as linear amplitudes (10^(dB/20)), to
// tol of the line's normaliser: faint samples, whose dB values are
// sensitive to rounding, are judged by what they stand for.
inline void expectSameAmplitude(const std::vector<float>& got, const std::vector<float>& want,
                                double tol = 1e-5) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(std::pow(10.0, got[i] / 20.0), std::pow(10.0, want[i] / 20.0), tol)
            << "at " << i << ": " << got[i] << " dB, expected " << want[i] << " dB";
    }
}

// Cases: block, keyword, factors in, factors after a host call (the device
// functions leave them as they were), expected output.
struct EnvCase {
    const char* name;
    std::vector<float> env;
    size_t nb_samples, nb_lines;
    std::string norm;
    std::vector<float> factors;
    std::vector<float> factors_after;
    std::vector<float> out;
};

inline void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

inline std::vector<EnvCase> envCases() {
    const float floor = 1.1920929e-7f;
    return {
        {"max_per_line", {1, 2, 4, 3, 6, 1.5f}, 3, 2, "max", {-1, -1}, {4, 6},
         {db(0.25f), db(0.5f), 0, db(0.5f), 0, db(0.25f)}},
        {"max_any_case", {1, 2, 4, 3, 6, 1.5f}, 3, 2, "MaX", {0, 0}, {4, 6},
         {db(0.25f), db(0.5f), 0, db(0.5f), 0, db(0.25f)}},
        {"max_one_line", {2, 8, 4, 1}, 4, 1, "MAX", {0}, {8}, {db(0.25f), 0, db(0.5f), db(0.125f)}},
        // A line whose maximum is 0 gives +infinity; a negative maximum NaN.
        {"max_zero_and_negative_lines", {0, 0, -1, -2}, 2, 2, "max", {0, 0}, {0, -1}, {kInf, kInf, kNaN, kNaN}},
        {"factor", {1, 2, 4, 3, 6, 1.5f}, 3, 2, "Factor", {2, 3}, {2, 3},
         {db(0.5f), 0, db(2.0f), 0, db(2.0f), db(0.5f)}},
        // Zero, negative and NaN envelopes take the floor; factors do not.
        {"floor", {0, -3, kNaN, 1}, 4, 1, "factor", {1}, {1}, {db(floor), db(floor), db(floor), 0}},
        {"negative_factor", {1, 1}, 1, 2, "factor", {-1, 0.5f}, {-1, 0.5f}, {kNaN, db(2.0f)}},
        {"no_lines", {}, 3, 0, "factor", {}, {}, {}},
        {"no_samples", {}, 0, 2, "max", {7, 8}, {7, 8}, {}},
    };
}

}  // namespace utils_cases
