// CPU B-mode converter against a double-precision DFT reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <limits>
#include <vector>

#include "lumox/signal/bmode.h"
#include "test_bmode_reference.h"

namespace {

using lumox::BmodeHost;
using lumox::Size3D;

Size3D shape(size_t x, size_t y, size_t z) { return Size3D{x, y, z, x * y * z}; }

// B-mode values in dB back to envelope values, compared with the reference
// envelope to a fraction of the largest one (so faint samples, whose dB
// value is sensitive to rounding, are judged fairly).
void expectEnvelope(const std::vector<float>& db, const std::vector<double>& env, double norm) {
    ASSERT_EQ(db.size(), env.size());
    const double peak = *std::max_element(env.begin(), env.end());
    for (size_t i = 0; i < db.size(); ++i) {
        ASSERT_NEAR(norm * std::pow(10.0, db[i] / 20.0), env[i], 2e-5 * peak) << "at sample " << i;
    }
}

struct Case {
    size_t x, y, z;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.x << "x" << c.y << "x" << c.z; }

class BmodeHostShapes : public ::testing::TestWithParam<Case> {};

TEST_P(BmodeHostShapes, MatchesReferenceForBothNormalisations) {
    const Case c = GetParam();
    const std::vector<float> rf = bmode_ref::rfLines(c.x * c.y, c.z, 7);
    const std::vector<double> env = bmode_ref::envelope(bmode_ref::analyticSignal(rf, c.z));
    const double peak = *std::max_element(env.begin(), env.end());

    BmodeHost bmode(shape(c.x, c.y, c.z));
    std::vector<float> by_max = rf;
    bmode.RF2Bmode(by_max.data());
    expectEnvelope(by_max, env, peak);
    EXPECT_NEAR(*std::max_element(by_max.begin(), by_max.end()), 0.0f, 1e-6f);

    // The converter is reused: a second call with a reference.
    const float reference = 0.75f;
    std::vector<float> by_ref = rf;
    bmode.RF2Bmode(by_ref.data(), reference);
    expectEnvelope(by_ref, env, reference);

    // Normalising by the largest envelope explicitly is the same as by max.
    std::vector<float> by_peak = rf;
    bmode.RF2Bmode(by_peak.data(), float(peak));
    for (size_t i = 0; i < rf.size(); ++i) ASSERT_NEAR(by_peak[i], by_max[i], 1e-3f) << i;
}

INSTANTIATE_TEST_SUITE_P(Shapes, BmodeHostShapes,
                         ::testing::Values(Case{1, 1, 8}, Case{1, 1, 7}, Case{3, 2, 64}, Case{2, 1, 125},
                                           Case{4, 3, 33}));

// A tone at bin 1 with amplitude 0.5 has a flat envelope of 0.5: 0 dB by its
// maximum, 20*log10(0.5) against a reference of 1.
TEST(BmodeHost, FlatEnvelopeOfHalf) {
    const size_t n = 16;
    std::vector<float> rf(2 * n);
    for (size_t i = 0; i < rf.size(); ++i) rf[i] = 0.5f * std::cos(2.0f * 3.14159265f * float(i % n) / n);
    BmodeHost bmode(shape(2, 1, n));
    std::vector<float> a = rf, b = rf;
    bmode.RF2Bmode(a.data());
    bmode.RF2Bmode(b.data(), 1.0f);
    for (size_t i = 0; i < rf.size(); ++i) {
        EXPECT_NEAR(a[i], 0.0f, 1e-4f) << i;
        EXPECT_NEAR(b[i], 20.0f * std::log10(0.5f), 1e-4f) << i;
    }
}

// No floor: a silent line gives -infinity; an all-zero block normalised by
// its maximum gives NaN (0/0); a reference of 0 gives +infinity.
TEST(BmodeHost, ZeroEnvelopesAreNotFloored) {
    const size_t n = 8;
    std::vector<float> rf(2 * n, 0.0f);
    for (size_t i = n; i < 2 * n; ++i) rf[i] = (i % 2) ? 1.0f : -1.0f;  // line 1: Nyquist tone
    BmodeHost bmode(shape(1, 2, n));
    std::vector<float> a = rf;
    bmode.RF2Bmode(a.data());
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(a[i], -std::numeric_limits<float>::infinity()) << i;
    for (size_t i = n; i < 2 * n; ++i) EXPECT_NEAR(a[i], 0.0f, 1e-5f) << i;

    std::vector<float> b = rf;
    bmode.RF2Bmode(b.data(), 0.0f);
    for (size_t i = n; i < 2 * n; ++i) EXPECT_EQ(b[i], std::numeric_limits<float>::infinity()) << i;

    std::vector<float> silent(2 * n, 0.0f);
    bmode.RF2Bmode(silent.data());
    for (float v : silent) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
