// Spline prefilter on the CPU.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lumox/interpolation/interpolation.h"
#include "lumox/interpolation/prefilter.h"
#include "reference.h"

using namespace lumox;

namespace {

const InterpScheme kSplines[] = {BSPLINE_3, BSPLINE_4, BSPLINE_5, OMOMS_3};

template <typename T>
void prefilter(InterpScheme s, T* data, int channels, int samples, char boundary) {
    switch (s) {
        case NEAREST: prefilterChannelHost<NEAREST>(data, channels, samples, boundary); break;
        case LINEAR: prefilterChannelHost<LINEAR>(data, channels, samples, boundary); break;
        case KEYS: prefilterChannelHost<KEYS>(data, channels, samples, boundary); break;
        case BSPLINE_3: prefilterChannelHost<BSPLINE_3>(data, channels, samples, boundary); break;
        case BSPLINE_4: prefilterChannelHost<BSPLINE_4>(data, channels, samples, boundary); break;
        case BSPLINE_5: prefilterChannelHost<BSPLINE_5>(data, channels, samples, boundary); break;
        case OMOMS_3: prefilterChannelHost<OMOMS_3>(data, channels, samples, boundary); break;
    }
}

std::vector<float> randomSignal(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> val(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = val(rng);
    return v;
}

template <InterpScheme S>
std::vector<float> polesOf() {
    std::vector<float> poles;
    for (int i = 0; i < PrefilterPoles<S>::nb_poles; ++i) poles.push_back(PrefilterPoles<S>::pole(i));
    return poles;
}

// Gain and poles of a spline scheme, in the order the filter applies them.
void gainAndPoles(InterpScheme s, float* gain, std::vector<float>* poles) {
    switch (s) {
        case BSPLINE_3: *gain = PrefilterPoles<BSPLINE_3>::gain(); *poles = polesOf<BSPLINE_3>(); break;
        case BSPLINE_4: *gain = PrefilterPoles<BSPLINE_4>::gain(); *poles = polesOf<BSPLINE_4>(); break;
        case BSPLINE_5: *gain = PrefilterPoles<BSPLINE_5>::gain(); *poles = polesOf<BSPLINE_5>(); break;
        default: *gain = PrefilterPoles<OMOMS_3>::gain(); *poles = polesOf<OMOMS_3>(); break;
    }
}

int countLines(const std::string& s, const std::string& line) {
    int count = 0;
    for (size_t pos = s.find(line + "\n"); pos != std::string::npos; pos = s.find(line + "\n", pos + 1)) ++count;
    return count;
}

// Poles, gains and horizons are the closed forms evaluated in float.
TEST(Prefilter, PolesGainsAndHorizonsFollowTheClosedForms) {
    const float z3 = std::sqrt(3.0f) - 2.0f;
    const float s438976 = std::sqrt(438976.0f), s304 = std::sqrt(304.0f);
    const float z41 = std::sqrt(664.0f - s438976) + s304 - 19.0f;
    const float z42 = std::sqrt(664.0f + s438976) - s304 - 19.0f;
    const float s17745 = std::sqrt(17745.0f / 4.0f), s105_4 = std::sqrt(105.0f / 4.0f);
    const float z51 = std::sqrt(135.0f / 2.0f - s17745) + s105_4 - 13.0f / 2.0f;
    const float z52 = std::sqrt(135.0f / 2.0f + s17745) - s105_4 - 13.0f / 2.0f;
    const float zo = (std::sqrt(105.0f) - 13.0f) / 8.0f;
    EXPECT_EQ(PrefilterPoles<BSPLINE_3>::pole(0), z3);
    EXPECT_EQ(PrefilterPoles<BSPLINE_4>::pole(0), z41);
    EXPECT_EQ(PrefilterPoles<BSPLINE_4>::pole(1), z42);
    EXPECT_EQ(PrefilterPoles<BSPLINE_5>::pole(0), z51);
    EXPECT_EQ(PrefilterPoles<BSPLINE_5>::pole(1), z52);
    EXPECT_EQ(PrefilterPoles<OMOMS_3>::pole(0), zo);
    EXPECT_EQ(PrefilterPoles<BSPLINE_3>::gain(), 5.99999952f);
    EXPECT_EQ(PrefilterPoles<BSPLINE_4>::gain(), 384.009613f);
    EXPECT_EQ(PrefilterPoles<BSPLINE_5>::gain(), 120.000679f);
    EXPECT_EQ(PrefilterPoles<OMOMS_3>::gain(), 5.25000048f);
    const float ltol = std::log(1e-9f);
    auto horizon = [&](float z) { return int(std::ceil(ltol / std::log(std::fabs(z)))); };
    EXPECT_EQ(PrefilterPoles<BSPLINE_3>::horizon(0), horizon(z3));
    EXPECT_EQ(PrefilterPoles<BSPLINE_4>::horizon(0), horizon(z41));
    EXPECT_EQ(PrefilterPoles<BSPLINE_4>::horizon(1), horizon(z42));
    EXPECT_EQ(PrefilterPoles<BSPLINE_5>::horizon(0), horizon(z51));
    EXPECT_EQ(PrefilterPoles<BSPLINE_5>::horizon(1), horizon(z52));
    EXPECT_EQ(PrefilterPoles<OMOMS_3>::horizon(0), horizon(zo));
}

// Past the horizon the initial value of the antisymmetric rule reads only
// the first `horizon` samples and no longer depends on the channel length,
// up to the longest channel an int counts (2n + 2 would overflow there).
TEST(Prefilter, AntisymmetricInitialValueOfVeryLongChannels) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> c(32);
    for (float& v : c) v = dist(rng);
    auto check = [&](float z, int h) {
        const float past = detail::causalInit<1>(c.data(), h + 1, 0, z, h, 'z');
        EXPECT_TRUE(std::isfinite(past));
        for (const int n : {h + 2, 1 << 30, INT_MAX - 1, INT_MAX}) {
            EXPECT_EQ(detail::causalInit<1>(c.data(), n, 0, z, h, 'z'), past) << "pole " << z << ", n " << n;
        }
    };
    check(PrefilterPoles<BSPLINE_3>::pole(0), PrefilterPoles<BSPLINE_3>::horizon(0));
    check(PrefilterPoles<BSPLINE_4>::pole(0), PrefilterPoles<BSPLINE_4>::horizon(0));
    check(PrefilterPoles<BSPLINE_4>::pole(1), PrefilterPoles<BSPLINE_4>::horizon(1));
    check(PrefilterPoles<BSPLINE_5>::pole(0), PrefilterPoles<BSPLINE_5>::horizon(0));
    check(PrefilterPoles<BSPLINE_5>::pole(1), PrefilterPoles<BSPLINE_5>::horizon(1));
    check(PrefilterPoles<OMOMS_3>::pole(0), PrefilterPoles<OMOMS_3>::horizon(0));
}

// GPU code takes the powers of a pole as powers of its magnitude with the
// sign restored (polePowerBySign, compiled and run here as ordinary host
// code): the same values as the host's powf, bit for bit, for every pole and
// every power the initial values take (up to 2n + 2 at the longest horizon)
// and far beyond, as far as a float holds the exponent exactly.
TEST(Prefilter, GpuPolePowerEqualsHostPower) {
    const float poles[] = {PrefilterPoles<BSPLINE_3>::pole(0), PrefilterPoles<BSPLINE_4>::pole(0),
                           PrefilterPoles<BSPLINE_4>::pole(1), PrefilterPoles<BSPLINE_5>::pole(0),
                           PrefilterPoles<BSPLINE_5>::pole(1), PrefilterPoles<OMOMS_3>::pole(0)};
    for (float z : poles) {
        for (int n = 0; n <= 300; ++n) {
            const float host = detail::polePower(z, n), gpu = detail::polePowerBySign(z, n);
            ASSERT_EQ(gpu, host) << "pole " << z << ", n " << n;
            ASSERT_EQ(std::signbit(gpu), std::signbit(host)) << "pole " << z << ", n " << n;
        }
        for (int n : {1001, 1002, 65535, (1 << 24) - 1, 1 << 24}) {
            EXPECT_EQ(std::signbit(detail::polePowerBySign(z, n)), std::signbit(detail::polePower(z, n)))
                << "pole " << z << ", n " << n;
            EXPECT_EQ(detail::polePowerBySign(z, n), detail::polePower(z, n)) << "pole " << z << ", n " << n;
        }
    }
}

TEST(Prefilter, InterpolatingSchemesLeaveDataAlone) {
    for (InterpScheme s : {NEAREST, LINEAR, KEYS}) {
        std::vector<float> v = randomSignal(40, 1), orig = v;
        std::vector<std::complex<float>> c(20, {1.0f, -2.0f});
        testing::internal::CaptureStdout();
        prefilter(s, v.data(), 2, 20, 'x');
        prefilter(s, c.data(), 1, 20, 'x');
        prefilter(s, static_cast<float*>(nullptr), 3, 20, 'm');
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "scheme " << s;
        EXPECT_EQ(v, orig);
        EXPECT_EQ(c, std::vector<std::complex<float>>(20, {1.0f, -2.0f}));
    }
}

// Values from the closed forms of the filter.
TEST(Prefilter, KnownCoefficients) {
    struct Case {
        char rule;
        int n;
        int impulse;  // index of a single 1, or -1 for a constant 1
        std::vector<std::pair<int, float>> expected;
    };
    const Case cases[] = {
        {'m', 64, 32, {{29, -0.0333210f}, {30, 0.1243557f}, {31, -0.4641017f}, {32, 1.7320509f},
                       {33, -0.4641017f}, {34, 0.1243557f}, {35, -0.0333210f}}},
        {'c', 2, -1, {{0, 1.0088019f}, {1, 0.9982396f}}},
        {'c', 10, -1, {{0, 1.0f}, {5, 1.0f}, {9, 1.0f}}},
        {'z', 40, 0, {{0, 1.6076952f}, {1, -0.4307807f}, {2, 0.1154273f}, {3, -0.0309287f}}},
        {'z', 40, -1, {{0, 1.2679492f}, {20, 1.0f}, {39, 1.2679492f}}},
    };
    for (const auto& c : cases) {
        std::vector<float> v(c.n, c.impulse < 0 ? 1.0f : 0.0f);
        if (c.impulse >= 0) v[c.impulse] = 1.0f;
        prefilterChannelHost<BSPLINE_3>(v.data(), 1, c.n, c.rule);
        for (const auto& [i, want] : c.expected) {
            EXPECT_NEAR(v[i], want, 2e-6f) << "rule " << c.rule << " n " << c.n << " index " << i;
        }
    }
}

// The coefficients against the exact inverse of the sampled basis over the
// boundary extension (up to float rounding of the poles), for channel lengths on both sides of every horizon (the
// full initial values up to the horizon, the truncated sums beyond it). The
// half-sample rule's full initial value counts c(0) twice, which only fades
// out for longer channels, so it is compared from 10 samples on.
TEST(Prefilter, MatchesExactSplineCoefficients) {
    const int lengths[] = {2, 3, 4, 5, 6, 7, 8, 10, 16, 17, 20, 21, 22, 25, 26, 40, 64};
    for (InterpScheme s : kSplines) {
        for (char rule : {'m', 'z', 'c'}) {
            for (int n : lengths) {
                if (rule == 'c' && n < 10) continue;
                for (bool constant : {false, true}) {
                    std::vector<float> v = constant ? std::vector<float>(n, 2.5f) : randomSignal(n, 100 + n);
                    const std::vector<double> want =
                        ref::splineCoefficients(s, std::vector<double>(v.begin(), v.end()), rule);
                    prefilter(s, v.data(), 1, n, rule);
                    // The two-pole schemes use float poles that are off by
                    // up to 3e-5 relative, the single-pole ones by an ulp.
                    const double rel = (s == BSPLINE_4 || s == BSPLINE_5) ? 1e-4 : 3e-6;
                    double scale = 0;
                    for (double w : want) scale = std::max(scale, std::fabs(w));
                    for (int i = 0; i < n; ++i) {
                        ASSERT_NEAR(v[i], want[i], rel * scale)
                            << "scheme " << s << " rule " << rule << " n " << n << " index " << i
                            << (constant ? " constant" : " random");
                    }
                }
            }
        }
    }
}

TEST(Prefilter, BoundaryCaseDoesNotMatter) {
    for (InterpScheme s : kSplines) {
        for (auto [lower, upper] : {std::pair{'m', 'M'}, std::pair{'c', 'C'}, std::pair{'z', 'Z'}}) {
            for (int n : {5, 30}) {
                std::vector<float> a = randomSignal(2 * n, 9), b = a;
                prefilter(s, a.data(), 2, n, lower);
                prefilter(s, b.data(), 2, n, upper);
                EXPECT_EQ(a, b) << "scheme " << s << " rule " << lower << " n " << n;
            }
        }
    }
}

TEST(Prefilter, ComplexChannelsAreTwoRealChannels) {
    for (InterpScheme s : kSplines) {
        for (char rule : {'m', 'c', 'z', 'x'}) {
            const int channels = 3, n = 23;
            std::vector<float> re = randomSignal(channels * n, 21), im = randomSignal(channels * n, 22);
            std::vector<std::complex<float>> c(channels * n);
            for (int i = 0; i < channels * n; ++i) c[i] = {re[i], im[i]};
            testing::internal::CaptureStdout();
            prefilter(s, re.data(), channels, n, rule);
            prefilter(s, im.data(), channels, n, rule);
            std::fflush(stdout);
            const std::string real_out = testing::internal::GetCapturedStdout();
            testing::internal::CaptureStdout();
            prefilter(s, c.data(), channels, n, rule);
            std::fflush(stdout);
            const std::string complex_out = testing::internal::GetCapturedStdout();
            for (int i = 0; i < channels * n; ++i) {
                ASSERT_EQ(c[i].real(), re[i]) << "scheme " << s << " rule " << rule << " i " << i;
                ASSERT_EQ(c[i].imag(), im[i]) << "scheme " << s << " rule " << rule << " i " << i;
            }
            // a complex channel reports as often as one real channel
            EXPECT_EQ(2 * complex_out.size(), real_out.size());
        }
    }
}

// An unrecognised character: two lines per pole and channel, and the
// filtering goes on with zero initial values.
TEST(Prefilter, UnknownBoundaryPrintsAndUsesZeroInitialValues) {
    for (InterpScheme s : kSplines) {
        const int channels = 3, n = 12;
        std::vector<float> v = randomSignal(channels * n, 31), want = v;
        int nb_poles = 0;
        for (int ch = 0; ch < channels; ++ch) {
            float* c = want.data() + ch * n;
            float gain = 0;
            std::vector<float> poles;
            gainAndPoles(s, &gain, &poles);
            nb_poles = int(poles.size());
            for (int k = 0; k < n; ++k) c[k] *= gain;
            for (float z : poles) {
                c[0] = 0.0f;
                for (int k = 1; k < n; ++k) c[k] = c[k] + z * c[k - 1];
                c[n - 1] = 0.0f;
                for (int k = n - 2; k >= 0; --k) c[k] = z * (c[k + 1] - c[k]);
            }
        }
        testing::internal::CaptureStdout();
        prefilter(s, v.data(), channels, n, 'x');
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(countLines(out, "Wrong boundary condition causal"), channels * nb_poles) << "scheme " << s;
        EXPECT_EQ(countLines(out, "Wrong boundary condition anticausal"), channels * nb_poles) << "scheme " << s;
        EXPECT_EQ(out.size(), size_t(channels * nb_poles) * (32 + 36)) << "scheme " << s;
        EXPECT_EQ(v, want) << "scheme " << s;
    }
}

// One-sample channels: the mirror rule keeps the sample (a constant signal is
// its own spline), the other rules apply only their two initial values; no
// neighbour is touched (the neighbours are NaN, which would spread).
TEST(Prefilter, OneSampleChannels) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (InterpScheme s : kSplines) {
        for (char rule : {'m', 'c', 'z'}) {
            std::vector<float> v = {nan, 0.8f, nan};
            prefilter(s, v.data() + 1, 1, 1, rule);
            EXPECT_TRUE(std::isnan(v[0]) && std::isnan(v[2]));
            float want = 0.8f;
            if (rule != 'm') {
                float gain = 0;
                std::vector<float> poles;
                gainAndPoles(s, &gain, &poles);
                want *= gain;
                for (float z : poles) {
                    if (rule == 'c') {
                        const float causal = (want + (z + z * z) * want) / (1.0f - z * z);
                        want = z / (z - 1.0f) * causal;
                    } else {
                        const float causal = (1.0f - z * z) / (1.0f - z * z * z * z) * (want - z * z * want);
                        want = -z * causal;
                    }
                }
            }
            EXPECT_NEAR(v[1], want, 1e-6f * std::fabs(want)) << "scheme " << s << " rule " << rule;
        }
    }
}

TEST(Prefilter, EmptyOrNegativeCountsDoNothing) {
    const int cases[][2] = {{0, 8}, {3, 0}, {-1, 8}, {3, -4}};
    for (const auto& c : cases) {
        std::vector<float> v = randomSignal(24, 41), orig = v;
        testing::internal::CaptureStdout();
        prefilter(BSPLINE_5, v.data(), c[0], c[1], 'x');
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(v, orig) << c[0] << " x " << c[1];
    }
}

// After the mirror-rule prefilter each spline scheme passes through the
// samples and follows a smooth signal between them.
TEST(Prefilter, SplinesInterpolateAfterPrefiltering) {
    const int n = 64;
    const double omega = 2 * 3.14159265358979 / 20.0;
    std::vector<float> samples(n);
    for (int i = 0; i < n; ++i) samples[i] = float(std::cos(omega * i + 0.3));
    auto check = [&](auto functor, double tol_between) {
        std::vector<float> c = samples;
        prefilter(decltype(functor)::getScheme(), c.data(), 1, n, 'm');
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(functor(float(i), c.data(), 0), samples[i], 1e-5)
                << "scheme " << decltype(functor)::getScheme() << " sample " << i;
        }
        for (double t = 8; t < n - 8; t += 0.37) {
            EXPECT_NEAR(functor(float(t), c.data(), 0), std::cos(omega * t + 0.3), tol_between)
                << "scheme " << decltype(functor)::getScheme() << " t " << t;
        }
    };
    check(InterpFunctor<BSPLINE_3>(0.0f, float(n), n, 1.0f), 1e-3);
    check(InterpFunctor<OMOMS_3>(0.0f, float(n), n, 1.0f), 1e-3);
    check(InterpFunctor<BSPLINE_4>(0.0f, float(n), n, 1.0f), 2e-4);
    check(InterpFunctor<BSPLINE_5>(0.0f, float(n), n, 1.0f), 2e-4);
}

}  // namespace
