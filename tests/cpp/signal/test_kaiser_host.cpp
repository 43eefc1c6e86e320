// Kaiser window and the order-0 modified Bessel function.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "lumox/signal/kaiser.h"
#include "test_hilbert_reference.h"

namespace {

// Checks lumox::bessel_i0 against tabulated values and lumox::kaiser_window against the
// double-precision series in hilbert_reference, then the window lengths at which the formula
// degenerates. Lengths below two stay out of the comparison because the reference divides by n -
// 1. The tests share no state.
TEST(Kaiser, BesselI0Values) {
    struct Case {
        float x;
        double want;
    };
    // Tabulated values of I0.
    const Case cases[] = {{0.0f, 1.0},          {0.5f, 1.0634833707413236}, {1.0f, 1.2660658777520082},
                          {-1.0f, 1.2660658777520082}, {2.0f, 2.2795853023360673}, {5.0f, 27.239871823604442},
                          {8.6f, 750.4614286433066},  {10.0f, 2815.716628466254},  {20.0f, 43558282.55955634}};
    for (const Case& c : cases) {
        // The tolerance is relative because I0 reaches about 4.4e7 at x = 20, where neighbouring
        // floats are already 4 apart; 4e-7 allows about 17 there.
        EXPECT_NEAR(lumox::bessel_i0(c.x), c.want, 4e-7 * c.want) << "x=" << c.x;
    }
    EXPECT_EQ(lumox::bessel_i0(0.0f), 1.0f);
    // NaN does not propagate: the result is exactly 1, as for 0.
    EXPECT_EQ(lumox::bessel_i0(std::numeric_limits<float>::quiet_NaN()), 1.0f);
}

TEST(Kaiser, WindowMatchesDefinition) {
    struct Case {
        int n;
        float beta;
    };
    const Case cases[] = {{2, 3.0f}, {5, 0.0f}, {9, 6.0f}, {10, 3.5f}, {64, 8.6f}, {101, 14.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " beta=" << c.beta);
        const std::vector<float> w = lumox::kaiser_window(c.n, c.beta);
        ASSERT_EQ(w.size(), static_cast<size_t>(c.n));
        for (int j = 0; j < c.n; ++j) {
            EXPECT_NEAR(w[j], hilbert_reference::kaiser(j, c.n, c.beta), 2e-6) << "j=" << j;
            EXPECT_NEAR(w[j], w[c.n - 1 - j], 2e-6) << "symmetry at j=" << j;
        }
        // Ends at 1/I0(beta); the centre of an odd window at 1.
        EXPECT_NEAR(w[0], 1.0 / hilbert_reference::besselI0(c.beta), 1e-6);
        // Only an odd window has a sample at its centre: n = 9 gives u = 0 at j = 4, while n = 10
        // comes no closer than |u| = 1/9.
        if (c.n % 2 == 1) {
            EXPECT_NEAR(w[c.n / 2], 1.0f, 1e-6);
        }
    }
}

TEST(Kaiser, DegenerateLengths) {
    EXPECT_EQ(lumox::kaiser_window(5, 0.0f), std::vector<float>(5, 1.0f));
    EXPECT_TRUE(lumox::kaiser_window(0, 4.0f).empty());
    // One point: the formula's 0/0 position evaluates to 1/I0(beta).
    const std::vector<float> one = lumox::kaiser_window(1, 4.0f);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_FLOAT_EQ(one[0], 1.0f / lumox::bessel_i0(4.0f));
    EXPECT_THROW(lumox::kaiser_window(-1, 4.0f), std::bad_alloc);
}

}  // namespace
