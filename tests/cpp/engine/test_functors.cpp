// Delay laws, windows and interpolation functors.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lumox/delay_law/delay_law.h"
#include "lumox/helper/math.h"
#include "lumox/interpolation/interp_common.h"
#include "lumox/interpolation/interp_kernels.h"
#include "lumox/interpolation/interpolation.h"
#include "lumox/window/window_functor.h"
#include "reference.h"

using namespace lumox;

namespace {

// Checks float delay laws, apodization windows and interpolation functors against hand-worked
// values and against a double-precision model in the ref namespace. Random tests draw points from
// generators with fixed seeds, pass the same functor object or scheme and inputs to both sides,
// and compare within a tolerance. Where float and double may fall on different sides of a jump,
// the model raises an edge flag and the comparison is skipped. Interpolation is tested in layers:
// weights first, then mirrored tap indices, then whole functors run through forEachScheme. Several
// of those surround the tested channel with NaN, so a read outside it shows in the result.
float3 f3(float x, float y, float z) { return float3{x, y, z}; }

// ---------------------------------------------------------------- delay laws

TEST(DelayLaw, MatchesDoublePrecisionModelAtRandomPoints) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(-3.0f, 3.0f), depth(0.5f, 12.0f), ang(-0.4f, 0.4f);
    for (int i = 0; i < 200; ++i) {
        const float3 p = f3(pos(rng), pos(rng), depth(rng));
        const float3 e = f3(pos(rng), pos(rng), 0.1f * pos(rng));
        const PlaneWave2D pw2(ang(rng), 1.54f, 0.3f);
        const PlaneWave3D pw3(ang(rng), ang(rng), 1.48f, -0.2f);
        // The third coordinate stays at -4 while depths start at 0.5, so this point lies at least
        // 4.5 in front of every sampled depth.
        const DivergingWave dw(1.5f, f3(pos(rng), pos(rng), -4.0f), 0.1f);
        EXPECT_NEAR(pw2(p, e), ref::delay(pw2, ref::p3(p), ref::p3(e)), 2e-5);
        EXPECT_NEAR(pw3(p, e), ref::delay(pw3, ref::p3(p), ref::p3(e)), 2e-5);
        EXPECT_NEAR(dw(p, e), ref::delay(dw, ref::p3(p), ref::p3(e)), 2e-5);
    }
}

TEST(DelayLaw, PlaneWave2DIgnoresY) {
    const PlaneWave2D law(0.2f, 1.5f, 0.1f);
    // Both the point's and the element's y change between the two calls. Equality is exact, so y
    // may not enter the result even as a rounding difference.
    EXPECT_EQ(law(f3(0.3f, -2.0f, 5.0f), f3(1.0f, 0.5f, 0.0f)), law(f3(0.3f, 7.0f, 5.0f), f3(1.0f, -3.0f, 0.0f)));
}

TEST(DelayLaw, PlaneWave3DWithZeroAnglesIsDepthPlusDistance) {
    const PlaneWave3D law(0.0f, 0.0f, 2.0f, 0.25f);
    const float3 p = f3(1.0f, 2.0f, 6.0f), e = f3(-1.0f, 0.0f, 0.0f);
    const float dist = std::sqrt(4.0f + 4.0f + 36.0f);
    // The offsets are 2, 2 and 6, so dist = sqrt(44), about 6.633. Dividing by the speed 2 and
    // adding the 0.25 offset gives 0.5 * 12.633 + 0.25, about 6.567.
    EXPECT_FLOAT_EQ(law(p, e), 0.5f * (6.0f + dist) + 0.25f);
}

// ------------------------------------------------------------------- windows

struct WindowCase {
    std::string name;
    // std::function hides the functor's type, so windows of different classes fit in one table.
    std::function<float(float3, float3)> window;
    float3 p, e;
    float expected;
    float tol;  // 0: exact
};

TEST(Window, EdgeCases) {
    const Boxcar box(2.0f);
    const Hanning han(2.0f);
    const Hamming ham(2.0f);
    // The first argument is the tapered share. With a half aperture of 2, the weight is flat up to
    // |dx| = 1 and falls to 0 at 2, so 0.9 expects 1 and the midpoint 1.5 expects 0.5.
    const Tukey tuk(0.5f, 2.0f);
    const Selfridge2D s2(0.5f, 0.3f);
    const Selfridge3D s3(0.5f, 0.3f, 0.4f);
    const float edge = 2.0f;  // half aperture at depth 8 with f-number 2
    // The largest float below the edge, which shows that the edge itself is excluded. Hamming ends
    // on a step: it still expects 0.07672 here but 0 at the edge, whereas Hanning has already
    // faded to about 0.
    const float inside = std::nextafter(edge, 0.0f);
    // At depth 0 the aperture has no width, so the boxcar result turns on a small threshold: 2^-24
    // is about 6e-8, hence 1e-8 expects 1 and 1e-7 expects 0.
    const std::vector<WindowCase> cases = {
        {"boxcar depth 0, on axis", box, f3(1, 0, 0), f3(1, 0, 0), 1.0f, 0},
        {"boxcar depth 0, |dx| below 2^-24", box, f3(1e-8f, 0, 0), f3(0, 0, 0), 1.0f, 0},
        {"boxcar depth 0, |dx| above 2^-24", box, f3(1e-7f, 0, 0), f3(0, 0, 0), 0.0f, 0},
        {"boxcar negative depth", box, f3(0, 0, -5), f3(0, 0, 0), 0.0f, 0},
        {"hanning negative depth", han, f3(0, 0, -5), f3(0, 0, 0), 0.0f, 0},
        {"hamming negative depth", ham, f3(0, 0, -5), f3(0, 0, 0), 0.0f, 0},
        {"boxcar at the edge", box, f3(edge, 0, 8), f3(0, 0, 0), 0.0f, 0},
        {"hanning at the edge", han, f3(edge, 0, 8), f3(0, 0, 0), 0.0f, 0},
        {"hamming at the edge", ham, f3(-edge, 0, 8), f3(0, 0, 0), 0.0f, 0},
        {"tukey at the edge", tuk, f3(edge, 0, 8), f3(0, 0, 0), 0.0f, 0},
        {"boxcar just inside", box, f3(inside, 0, 8), f3(0, 0, 0), 1.0f, 0},
        {"hamming just inside", ham, f3(inside, 0, 8), f3(0, 0, 0), 0.07672f, 1e-5f},
        {"hanning just inside", han, f3(inside, 0, 8), f3(0, 0, 0), 0.0f, 1e-6f},
        {"hanning centre", han, f3(3, 0, 8), f3(3, 0, 0), 1.0f, 0},
        {"hanning half way", han, f3(1, 0, 8), f3(0, 0, 0), 0.5f, 1e-6f},
        {"tukey flat part", tuk, f3(0.9f, 0, 8), f3(0, 0, 0), 1.0f, 0},
        {"tukey taper middle", tuk, f3(1.5f, 0, 8), f3(0, 0, 0), 0.5f, 1e-6f},
        {"selfridge2D below the element", s2, f3(1, 0, 5), f3(1, 0, 0), 1.0f, 1e-6f},
        {"selfridge3D below the element", s3, f3(1, 2, 5), f3(1, 2, 0), 1.0f, 1e-6f},
        {"selfridge3D at depth 0", s3, f3(1, 2, 0), f3(0, 0, 0), 0.0f, 0},
        {"selfridge3D at depth 0 on the element", s3, f3(0, 0, 0), f3(0, 0, 0), 0.0f, 0},
    };
    for (const auto& c : cases) {
        const float w = c.window(c.p, c.e);
        // A zero tolerance demands the exact value, so a tiny remainder left by a cosine at the
        // edge would fail.
        if (c.tol == 0) {
            EXPECT_EQ(w, c.expected) << c.name;
        } else {
            EXPECT_NEAR(w, c.expected, c.tol) << c.name;
        }
    }
}

// GPU code computes sinc without the branch at zero (sincOffZero, compiled
// and run here as ordinary host code): the same values as the host's form,
// bit for bit, at zero and away from it.
TEST(Sinc, GpuFormEqualsHostForm) {
    EXPECT_EQ(sinc(0.0f), 1.0f);
    EXPECT_EQ(sincOffZero(0.0f), 1.0f);
    EXPECT_EQ(sincOffZero(-0.0f), 1.0f);
    // Magnitudes from the smallest normal float up to 1e38, far outside the range of about -6.85
    // to 6.85 that the loop below sweeps.
    const float special[] = {FLT_MIN, -FLT_MIN, 1e-30f, 1e-7f, 0.5f, -1.0f, 2.0f, 1e6f, 1e38f};
    // NaN compares unequal to itself, so this also fails if both forms return NaN.
    for (float u : special) EXPECT_EQ(sincOffZero(u), sinc(u)) << u;
    for (int i = -5000; i <= 5000; ++i) {
        const float u = 0.00137f * static_cast<float>(i);
        // ASSERT ends the test at the first mismatch instead of printing up to 10001 failures.
        ASSERT_EQ(sincOffZero(u), sinc(u)) << u;
    }
}

TEST(Window, TukeyLimitsAreBoxcarAndHanning) {
    const Tukey flat(0.0f, 1.5f), full(1.0f, 1.5f);
    const Boxcar box(1.5f);
    const Hanning han(1.5f);
    for (int i = -400; i <= 400; ++i) {
        // The half aperture is 3 / (2 * 1.5) = 1, so the sweep from -4 to 4 crosses both edges and
        // meets them at i = -100 and i = 100.
        const float3 p = f3(0.01f * i, 0, 3.0f), e = f3(0, 0, 0);
        EXPECT_EQ(flat(p, e), box(p, e)) << i;
        EXPECT_NEAR(full(p, e), han(p, e), 1e-6f) << i;
    }
}

TEST(Window, MatchesDoublePrecisionModelAtRandomPoints) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> pos(-3.0f, 3.0f), depth(0.5f, 12.0f);
    const Boxcar box(1.3f);
    const Hanning han(1.3f);
    const Hamming ham(1.3f);
    const Tukey tuk(0.4f, 1.3f);
    const Selfridge2D s2(0.3f, 0.25f);
    const Selfridge3D s3(0.3f, 0.25f, 0.45f);
    for (int i = 0; i < 300; ++i) {
        const float3 p = f3(pos(rng), pos(rng), depth(rng)), e = f3(pos(rng), pos(rng), 0.0f);
        const ref::P3 rp = ref::p3(p), re = ref::p3(e);
        bool edge = false;
        // The four calls share one flag, read after the last of them, so a flagged point skips all
        // four comparisons.
        const double wb = ref::weight(box, rp, re, &edge), wh = ref::weight(han, rp, re, &edge),
                     wm = ref::weight(ham, rp, re, &edge), wt = ref::weight(tuk, rp, re, &edge);
        // Close to the aperture edge, rounding can put a point inside in float and outside in
        // double. The boxcar would then differ by a full 1, which no useful tolerance covers.
        if (!edge) {
            EXPECT_EQ(box(p, e), wb);
            EXPECT_NEAR(han(p, e), wh, 1e-5);
            EXPECT_NEAR(ham(p, e), wm, 1e-5);
            EXPECT_NEAR(tuk(p, e), wt, 1e-5);
        }
        // The Selfridge weights are compared at every point, whatever the flag says.
        EXPECT_NEAR(s2(p, e), ref::weight(s2, rp, re, &edge), 1e-5);
        EXPECT_NEAR(s3(p, e), ref::weight(s3, rp, re, &edge), 1e-5);
    }
}

// ------------------------------------------------------------ interpolation

TEST(InterpWeights, KnownValuesAtZeroFraction) {
    float w[4];
    // Tap 1 is the base sample. With all weight on it, Keys returns stored samples unchanged at
    // whole positions.
    keysWeights(0.0f, w);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_EQ(w[1], 1.0f);
    EXPECT_EQ(w[2], 0.0f);
    EXPECT_EQ(w[3], 0.0f);
    // The cubic B-spline spreads weight over the neighbours even at a whole position, so it
    // returns a sample only when the channel holds prefiltered coefficients.
    bspline3Weights(0.0f, w);
    EXPECT_FLOAT_EQ(w[0], 1.0f / 6);
    EXPECT_FLOAT_EQ(w[1], 2.0f / 3);
    EXPECT_FLOAT_EQ(w[2], 1.0f / 6);
    EXPECT_EQ(w[3], 0.0f);
    omomsWeights<3>(0.0f, w);
    EXPECT_FLOAT_EQ(w[0], 4.0f / 21);
    EXPECT_FLOAT_EQ(w[1], 13.0f / 21);
    EXPECT_FLOAT_EQ(w[2], 4.0f / 21);
    EXPECT_EQ(w[3], 0.0f);
}

// Every weight function against the kernel evaluated in double precision, and
// the partition of unity, over the whole fraction range.
TEST(InterpWeights, MatchKernelsAndSumToOne) {
    struct Case {
        InterpScheme scheme;
        void (*weights)(float, float*);
        // Start of the fraction range, which is one sample long. BSPLINE_4 has five taps centred
        // on the nearest sample, so its fractions start at -0.5. The even tap counts use the
        // sample below and start at 0.
        float f_lo;
    };
    const Case cases[] = {
        {KEYS, keysWeights, 0.0f},          {BSPLINE_3, bspline3Weights, 0.0f},
        {BSPLINE_4, bspline4Weights, -0.5f}, {BSPLINE_5, bspline5Weights, 0.0f},
        {OMOMS_3, omomsWeights<3>, 0.0f},
    };
    for (const auto& c : cases) {
        // off is the index of the base tap: 1 for four taps, 2 for five or six.
        const int sup = ref::support(c.scheme), off = (sup - 1) / 2;
        for (int i = 0; i < 100; ++i) {
            const float f = c.f_lo + 0.01f * i;
            float w[6];
            c.weights(f, w);
            double sum = 0;
            for (int k = 0; k < sup; ++k) {
                // Tap k lies k - off samples from the base, so the kernel is taken at that
                // distance minus f. With four taps and f = 0.25 the arguments are -1.25, -0.25,
                // 0.75 and 1.75.
                EXPECT_NEAR(w[k], ref::kernel(c.scheme, double(k - off) - f), 5e-7)
                    << "scheme " << c.scheme << " f " << f << " tap " << k;
                sum += w[k];
            }
            // A sum of 1 makes constant coefficients yield the same constant at every fraction.
            EXPECT_NEAR(sum, 1.0, 1e-6) << "scheme " << c.scheme << " f " << f;
        }
    }
}

TEST(InterpIndices, MirroredTaps) {
    struct Case {
        float u;
        int n;
        std::vector<int> expected;
        float fraction;
    };
    // Indices past the end reflect to 2 (n - 1) - m. For u = 9.5 and n = 10, taps 10 and 11 become
    // 8 and 7. With n = 2 and base 1, tap 3 would become -1, so four taps need at least three
    // samples. A refused position gives -1 for every index and a fraction of 0.
    const Case cases[] = {
        {0.25f, 10, {1, 0, 1, 2}, 0.25f},   // tap -1 reads sample 1
        {8.5f, 10, {7, 8, 9, 8}, 0.5f},     // tap n reads sample n - 2
        {9.5f, 10, {8, 9, 8, 7}, 0.5f},     // and tap n + 1 sample n - 3
        {2.0f, 3, {1, 2, 1, 0}, 0.0f},      // shortest channel for 4 taps
        {3.0f, 10, {2, 3, 4, 5}, 0.0f},
        {10.0f, 10, {-1, -1, -1, -1}, 0.0f},  // base outside the channel
        {-0.5f, 10, {-1, -1, -1, -1}, 0.0f},
        {1.0f, 2, {-1, -1, -1, -1}, 0.0f},    // channel too short for 4 taps
    };
    for (const auto& c : cases) {
        int idx[4];
        // A start time of 0 and a sampling rate of 1 make the time argument equal to the position
        // in samples.
        const float f = interpIndices<4>(c.u, 0.0f, c.n, 1.0f, idx);
        EXPECT_EQ(std::vector<int>(idx, idx + 4), c.expected) << "u " << c.u << " n " << c.n;
        EXPECT_EQ(f, c.fraction) << "u " << c.u;
    }
    int idx5[5];
    EXPECT_FLOAT_EQ(interpIndices<5>(2.4f, 0.0f, 10, 1.0f, idx5), 0.4f);
    EXPECT_EQ(idx5[2], 2);
    // A tie goes to the upper sample: 2.5 takes base 3 with fraction -0.5, while 2.4 above takes
    // base 2 with fraction 0.4.
    EXPECT_EQ(interpIndices<5>(2.5f, 0.0f, 10, 1.0f, idx5), -0.5f);
    EXPECT_EQ(idx5[2], 3);
    int idx6[6];
    // Base 0 puts the taps at -2 to 3. Four samples are the shortest channel for six taps, because
    // with three a tap at 5 would reflect to -1.
    interpIndices<6>(0.5f, 0.0f, 4, 1.0f, idx6);
    EXPECT_EQ(std::vector<int>(idx6, idx6 + 6), (std::vector<int>{2, 1, 0, 1, 2, 3}));
    interpIndices<6>(3.5f, 0.0f, 4, 1.0f, idx6);
    EXPECT_EQ(std::vector<int>(idx6, idx6 + 6), (std::vector<int>{1, 2, 3, 2, 1, 0}));
}

// Near both ends of the longest channel the reconstructor accepts, every
// tap is mirrored exactly as in a short one: the period 2 (n - 1) and the
// tap indices stay inside int (an overflow there is reported by the
// sanitizer run).
template <int N>
void checkTapsOfTheLongestChannel() {
    constexpr int offset = (N - 1) / 2;
    const int n = kMaxInterpSamples;
    for (const int b : {0, 1, 2, n - 3, n - 2, n - 1}) {
        int idx[N];
        detail::interpTaps<N>(b, n, idx);
        for (int k = 0; k < N; ++k) {
            // Computed in 64 bits, so the expected index cannot overflow even where int arithmetic
            // would.
            long long m = static_cast<long long>(b) - offset + k;
            // The base tap is exempt from mirroring, as b already lies within 0 to n - 1. One
            // reflection suffices for the others, since they reach at most three samples past the
            // base.
            if (k != offset && m < 0) {
                m = -m;
            } else if (k != offset && m >= n) {
                m = 2LL * (n - 1) - m;
            }
            EXPECT_EQ(idx[k], m) << N << " taps, base " << b << ", tap " << k;
        }
    }
}

TEST(InterpIndices, MirroredTapsOfTheLongestChannel) {
    checkTapsOfTheLongestChannel<1>();
    checkTapsOfTheLongestChannel<2>();
    checkTapsOfTheLongestChannel<3>();
    checkTapsOfTheLongestChannel<4>();
    checkTapsOfTheLongestChannel<5>();
    checkTapsOfTheLongestChannel<6>();
}

// Runs `check` with a functor of every scheme.
template <typename F>
void forEachScheme(F&& check) {
    // These arguments are placeholders: callers take just the functor's type from decltype and
    // build their own. A scheme missing from this list is skipped by every test that uses the
    // helper.
    check(InterpFunctor<NEAREST>(0.0f, 1.0f, 1, 1.0f));
    check(InterpFunctor<LINEAR>(0.0f, 1.0f, 1, 1.0f));
    check(InterpFunctor<KEYS>(0.0f, 1.0f, 1, 1.0f));
    check(InterpFunctor<BSPLINE_3>(0.0f, 1.0f, 1, 1.0f));
    check(InterpFunctor<BSPLINE_4>(0.0f, 1.0f, 1, 1.0f));
    check(InterpFunctor<BSPLINE_5>(0.0f, 1.0f, 1, 1.0f));
    check(InterpFunctor<OMOMS_3>(0.0f, 1.0f, 1, 1.0f));
}

TEST(InterpFunctor, ConstructorAndScheme) {
    // Four different values, so two swapped constructor arguments would show.
    const InterpFunctor<BSPLINE_4> f(1.5f, 9.0f, 33, 4.0f);
    EXPECT_EQ(f.first_, 1.5f);
    EXPECT_EQ(f.last_, 9.0f);
    EXPECT_EQ(f.nb_samples_, 33u);
    EXPECT_EQ(f.fs_, 4.0f);
    EXPECT_EQ(InterpFunctor<NEAREST>::getScheme(), NEAREST);
    EXPECT_EQ(InterpFunctor<OMOMS_3>::getScheme(), OMOMS_3);
    EXPECT_EQ(sizeof(InterpFunctor<KEYS>), 24u);
}

// Channel 1 of a three-channel block, against the double-precision model, at
// random times spanning the valid window and beyond; the other channels are
// NaN so that any read outside channel 1 shows.
TEST(InterpFunctor, SamplesChannelLikeModelAndStaysInside) {
    const int n = 12;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> val(-1.0f, 1.0f);
    std::vector<float> block(3 * n, std::numeric_limits<float>::quiet_NaN());
    std::vector<double> chan(n);
    // The model reads the same values from a double copy that holds channel 1 alone.
    for (int i = 0; i < n; ++i) chan[i] = block[n + i] = val(rng);
    forEachScheme([&](auto proto) {
        using F = decltype(proto);
        // The window reaches beyond the channel: bases past its end read 0.
        const F f(0.5f, 0.5f + 2.0f * n / 3.0f, n, 1.5f);
        // With n = 12 the window runs from 0.5 to 8.5 and the times from 0 to 9, so half a time
        // unit on either side must read 0.
        std::uniform_real_distribution<float> time(0.0f, 1.0f + 2.0f * n / 3.0f);
        for (int i = 0; i < 400; ++i) {
            const float t = time(rng);
            const float got = f(t, block.data(), 1);
            ASSERT_FALSE(std::isnan(got)) << "scheme " << F::getScheme() << " t " << t;
            bool edge = false;
            // The window includes first_ and excludes last_. Inside it the position is (t - 0.5) *
            // 1.5, so t = 2.5 reads position 3.
            const double want = (t >= f.first_ && t < f.last_)
                                    ? ref::interpolate(F::getScheme(), chan.data(), n, (double(t) - 0.5) * 1.5, &edge)
                                    : 0.0;
            if (!edge) {
                EXPECT_NEAR(got, want, 1e-5) << "scheme " << F::getScheme() << " t " << t;
            }
        }
    });
}

TEST(InterpFunctor, WindowLimitsAndFirstSample) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> data = {0.75f, -2.0f, 3.0f, 1.0f, 5.0f, -1.0f, 2.0f, 0.5f};
    forEachScheme([&](auto proto) {
        using F = decltype(proto);
        // At rate 2 this window covers positions 0 to 4 of eight samples, so the zero at t = 3
        // must come from the window limit and not from the channel's end.
        const F f(1.0f, 3.0f, data.size(), 2.0f);
        EXPECT_EQ(f(3.0f, data.data(), 0), 0.0f) << "t = last, scheme " << F::getScheme();
        EXPECT_EQ(f(0.99f, data.data(), 0), 0.0f) << "t < first";
        // Comparisons with NaN are false, so a range check written as a rejection (t < first or t
        // >= last) would let NaN through.
        EXPECT_EQ(f(nan, data.data(), 0), 0.0f) << "NaN time";
        EXPECT_EQ(f(std::numeric_limits<float>::infinity(), data.data(), 0), 0.0f);
    });
    // Exact sample values are checked for interpolating schemes alone; the spline schemes would
    // treat this raw data as coefficients.
    EXPECT_EQ(InterpFunctor<NEAREST>(1.0f, 3.0f, 8, 2.0f)(1.0f, data.data(), 0), 0.75f);
    EXPECT_EQ(InterpFunctor<LINEAR>(1.0f, 3.0f, 8, 2.0f)(1.0f, data.data(), 0), 0.75f);
    EXPECT_EQ(InterpFunctor<KEYS>(1.0f, 3.0f, 8, 2.0f)(1.5f, data.data(), 0), -2.0f);  // u = 1
}

// A channel shorter than the scheme can sample, or a window that reaches far
// past the channel, reads as zero and never touches the neighbours (NaN).
TEST(InterpFunctor, ShortChannelsAndFarBasesReadNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    forEachScheme([&](auto proto) {
        using F = decltype(proto);
        const int min_n = interpMinSamples(F::getScheme());
        for (int n = 1; n <= 6; ++n) {
            std::vector<float> block(3 * n, nan);
            for (int i = 0; i < n; ++i) block[n + i] = 1.0f;
            // The window end of 1e30 admits every time below, which leaves the channel length to
            // reject far positions.
            const F f(0.0f, 1e30f, n, 1.0f);
            // The half steps probe rounding to the nearest sample at both ends. 1e9 still fits an
            // int as a base index, while 1e29 does not.
            for (float t : {0.0f, 0.4f, 0.5f, float(n) - 0.6f, float(n) - 0.5f, float(n), float(n) + 3.0f, 1e9f, 1e29f}) {
                const float got = f(t, block.data(), 1);
                ASSERT_FALSE(std::isnan(got)) << "scheme " << F::getScheme() << " n " << n << " t " << t;
                // Other times are checked for NaN alone, because near the end the value depends on
                // the scheme: at n - 0.5, NEAREST already rounds up to n.
                if (n < min_n || t >= float(n)) {
                    EXPECT_EQ(got, 0.0f) << "scheme " << F::getScheme() << " n " << n;
                }
            }
        }
    });
}

TEST(InterpFunctor, ComplexIsTwoRealChannels) {
    const int n = 16;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> val(-1.0f, 1.0f);
    std::vector<std::complex<float>> cdata(2 * n);
    std::vector<float> re(2 * n), im(2 * n);
    for (int i = 0; i < 2 * n; ++i) {
        cdata[i] = {val(rng), val(rng)};
        re[i] = cdata[i].real();
        im[i] = cdata[i].imag();
    }
    forEachScheme([&](auto proto) {
        using F = decltype(proto);
        // The window maps to positions 0 to 14 of 16 samples, and the times stop at 5.93, so each
        // one falls inside it.
        const F f(-1.0f, 6.0f, n, 2.0f);
        for (int i = 0; i < 100; ++i) {
            const float t = -1.0f + 0.07f * i;
            const std::complex<float> c = f(t, cdata.data(), 1);
            // Equality is exact: real and imaginary parts must get the same weights and the same
            // order of operations as a real channel.
            EXPECT_EQ(c.real(), f(t, re.data(), 1)) << "scheme " << F::getScheme() << " t " << t;
            EXPECT_EQ(c.imag(), f(t, im.data(), 1)) << "scheme " << F::getScheme() << " t " << t;
        }
    });
}

}  // namespace
