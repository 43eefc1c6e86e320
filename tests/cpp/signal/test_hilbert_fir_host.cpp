// Analytic signal by complex FIR filter on the CPU: tap design and filtering.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "lumox/signal/hilbert_fir.h"
#include "test_hilbert_reference.h"

namespace {

namespace ref = hilbert_reference;
using Taps = std::vector<std::complex<float>>;

TEST(HilbertFIRDesign, TapsMatchDefinition) {
    struct Case {
        int n;
        float beta;
    };
    const Case cases[] = {{1, 5.0f}, {2, 5.0f}, {3, 0.0f}, {3, 8.0f}, {16, 6.0f}, {31, 8.0f}, {65, 10.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "taps=" << c.n << " beta=" << c.beta);
        const lumox::HilbertFIRHost fir(100, 2, c.n, c.beta);
        EXPECT_EQ(fir.nb_taps(), c.n);
        EXPECT_EQ(fir.signal_size(), 100);
        EXPECT_EQ(fir.fft_size(), 100);
        EXPECT_EQ(fir.batch(), 2);
        const Taps& taps = fir.taps();
        ASSERT_EQ(taps.size(), static_cast<size_t>(c.n));
        const std::vector<ref::cplx> want = ref::designedTaps(c.n, c.beta);
        float real_sum = 0.0f;
        for (int j = 0; j < c.n; ++j) {
            EXPECT_NEAR(taps[j].real(), want[j].real(), 2e-6) << "j=" << j;
            EXPECT_NEAR(taps[j].imag(), want[j].imag(), 2e-6) << "j=" << j;
            real_sum += taps[j].real();
        }
        EXPECT_NEAR(real_sum, 1.0f, 1e-6);
        if (c.n % 2 == 1) {
            EXPECT_EQ(taps[c.n / 2].imag(), 0.0f) << "centre tap real";
        }
    }
    // A single tap is exactly 1, whatever the window value.
    const Taps single = {{1.0f, 0.0f}};
    EXPECT_EQ(lumox::HilbertFIRHost(4, 1, 1, 9.0f).taps(), single);
}

// Given taps are kept as passed, not normalised.
TEST(HilbertFIRDesign, GivenTapsKept) {
    const Taps taps = {{2.0f, -1.0f}, {0.5f, 3.0f}, {-4.0f, 0.25f}};
    const lumox::HilbertFIRHost fir(10, 3, taps);
    EXPECT_EQ(fir.taps(), taps);
    EXPECT_EQ(fir.nb_taps(), 3);
}

void expectFir(const std::vector<std::complex<float>>& got, const std::vector<ref::cplx>& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i].real(), want[i].real(), tol) << "sample " << i;
        ASSERT_NEAR(got[i].imag(), want[i].imag(), tol) << "sample " << i;
    }
}

// Same-mode filtering against the reference, for odd and even tap counts,
// filters shorter, as long as and longer than the signal.
TEST(HilbertFIRHost, FilteringMatchesReference) {
    struct Case {
        int L;
        int batch;
        int taps;
    };
    const Case cases[] = {{50, 3, 7}, {50, 1, 8}, {9, 4, 9}, {5, 2, 12}, {1, 3, 1}, {300, 2, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "L=" << c.L << " batch=" << c.batch << " taps=" << c.taps);
        const std::vector<float> x = ref::randomSignal(static_cast<size_t>(c.L) * c.batch, 11u + c.L);
        const std::vector<float> tr = ref::randomSignal(2 * static_cast<size_t>(c.taps), 7u + c.taps);
        Taps taps(c.taps);
        for (int j = 0; j < c.taps; ++j) taps[j] = {tr[2 * j], tr[2 * j + 1]};
        std::unique_ptr<lumox::Hilbert> fir(new lumox::HilbertFIRHost(c.L, c.batch, taps));
        std::vector<std::complex<float>> out(x.size(), {-7.0f, -7.0f});
        fir->analytic_signal(const_cast<float*>(x.data()), out.data());
        expectFir(out, ref::firSame(x, c.L, c.batch, taps), 1e-5 * c.taps);
    }
}

// Centring: a unit tap at c = (N - 1) / 2 passes the signal through
// unshifted, for odd and even N.
TEST(HilbertFIRHost, UnitTapAtCentrePassesSignal) {
    for (int N : {1, 2, 5, 6}) {
        Taps taps(N, {0.0f, 0.0f});
        taps[(N - 1) / 2] = {1.0f, 0.0f};
        const int L = 10, batch = 2;
        const std::vector<float> x = ref::randomSignal(L * batch, 1u);
        std::vector<std::complex<float>> out(x.size());
        lumox::HilbertFIRHost(L, batch, taps).analytic_signal(const_cast<float*>(x.data()), out.data());
        for (size_t i = 0; i < x.size(); ++i) {
            EXPECT_EQ(out[i], std::complex<float>(x[i], 0.0f)) << "N=" << N << " i=" << i;
        }
    }
}

// The designed filter turns a mid-band cosine into its analytic signal (away
// from the edges, where the filter overhangs the signal).
TEST(HilbertFIRHost, DesignedFilterGivesAnalyticSignal) {
    const double pi = 3.14159265358979323846;
    const int L = 256, taps = 63;
    for (double f : {0.15, 0.25, 0.33}) {
        std::vector<float> x(L);
        for (int k = 0; k < L; ++k) x[k] = static_cast<float>(std::cos(2.0 * pi * f * k));
        std::vector<std::complex<float>> out(L);
        lumox::HilbertFIRHost(L, 1, taps, 8.0f).analytic_signal(x.data(), out.data());
        for (int k = taps; k < L - taps; ++k) {
            EXPECT_NEAR(out[k].real(), std::cos(2.0 * pi * f * k), 2e-3) << "f=" << f << " k=" << k;
            EXPECT_NEAR(out[k].imag(), std::sin(2.0 * pi * f * k), 2e-3) << "f=" << f << " k=" << k;
        }
    }
}

}  // namespace
