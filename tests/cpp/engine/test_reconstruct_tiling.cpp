// The CPU reconstructor works on tiles of consecutive z points, evaluates
// the geometry once for all frames of a call, skips terms that are exactly
// zero and evaluates the functors in batches, in one of three instruction
// sets chosen at run time. None of this may change a single bit: its image
// must equal that of the plain loop
//   for each frame and point: sum = 0; for each element in order: sum = sum + v * w
// evaluated here with the library's own functors, for every instruction set
// this CPU has (LUMOX_HOST_ISA limits the choice). Only which NaN a sum of
// two NaNs carries is left open (IEEE 754 does not fix it either).
// The weights of Hanning, Hamming and Tukey are the reconstructor's vector
// cosine weights (test_aperture_weights.cpp checks them against the windows
// in double precision), taken here one point at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "aperture_weights.h"
#include "lumox/beamformer/beamformer_host.h"
#include "lumox/interpolation/prefilter.h"

using namespace lumox;

namespace {

struct TilingCase {
    const char* name;
    int nz;
    bool non_finite;  // inf and NaN samples in the data (last frame, events 0 and 1)
    int frames;
    int events;
    int ns = 96;               // samples per channel
    bool nan_channel = false;  // channel 7 of event 1 all NaN in the last frame
    bool past_end = false;     // the time window reaches past the last sample
};

// nz around the tile depth (64), a single point per column, and a column
// of several tiles; one frame, a few frames, and frame counts whose floats
// per point exceed what one pass of a tile holds (64: 33 complex or 70 real
// frames take two passes). Five columns: a tile of several frames covers
// up to four columns, so the last tile of a row has one. With one frame a
// tile sums up to 16 events with shared window weights: 18 events take two
// runs, and with inf and NaN samples in two of them the others still skip
// zero weights. Several frames are interleaved four real (two complex)
// frames and four (two) samples at a time, in blocks of 64 samples, and
// checked for non-finite values on the way: a NaN channel in the last of 8
// frames is seen only by the packed moves, in the last of 9 frames only by
// the single ones (93 samples also leave a partial block with an odd sample
// over). A whole channel, because a single sample that only points with
// nonzero weights read would not show whether the event's zero weights were
// skipped. A time window that reaches past the last sample (times up to
// 4 samples later, deep points reach them) puts bases on the last sample,
// whose later taps are mirrored; groups of points that share the packed
// arithmetic must leave such a point to the per-point code. One frame with
// the NaN channel in event 1 of 3 alone: events 0 and 2 may skip their zero
// weights, event 1 may not, and its flag is its own, not the first event's
// of the run.
const TilingCase kCases[] = {
    {"nz1", 1, false, 1, 2},
    {"nz63", 63, false, 1, 2},
    {"nz64", 64, false, 1, 2},
    {"nz65", 65, false, 1, 2},
    {"nz130", 130, false, 1, 2},
    {"nz65_inf_nan", 65, true, 1, 2},
    {"nz130_inf_nan", 130, true, 1, 2},
    {"nz65_events18", 65, false, 1, 18},
    {"nz63_events18_inf_nan", 63, true, 1, 18},
    {"nz1_frames3", 1, false, 3, 2},
    {"nz65_frames3", 65, false, 3, 2},
    {"nz130_frames3_inf_nan", 130, true, 3, 2},
    {"nz64_frames33", 64, false, 33, 2},
    {"nz63_frames70_inf_nan", 63, true, 70, 2},
    {"nz65_frames8_nan_channel", 65, false, 8, 2, 96, true},
    {"nz65_frames9_ns93_nan_channel", 65, false, 9, 2, 93, true},
    {"nz65_events3_nan_channel", 65, false, 1, 3, 96, true},
    {"nz65_ns80_past_end", 65, false, 1, 2, 80, false, true},
    {"nz65_frames3_ns80_past_end", 65, false, 3, 2, 80, false, true},
};

// Instruction sets of the tile kernel; the library uses the widest that the
// CPU has and LUMOX_HOST_ISA allows.
const char* const kIsas[] = {"baseline", "avx2", "avx512"};

float uni(std::mt19937& rng, float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }

bool sameFloat(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}
bool sameSample(float a, float b) { return sameFloat(a, b); }
bool sameSample(std::complex<float> a, std::complex<float> b) {
    return sameFloat(a.real(), b.real()) && sameFloat(a.imag(), b.imag());
}

template <typename Apod>
float plainWeight(const Apod& window, float3 p, float3 e) {
    if constexpr (host_detail::IsCosineWindow<Apod>::value) {
        const float a = apertureWidth(p.z, window.f_number_);
        float w = 0.0f;
        host_detail::apertureWeights<host_detail::HostIsa::kBaseline>(window, &a, p.x - e.x, 1, &w);
        return w;
    } else {
        return window(p, e);
    }
}

// Delay laws of the events: the first two fixed, the others drawn.
template <typename Law>
Law drawLaw(std::mt19937& rng, int k);
template <>
PlaneWave2D drawLaw<PlaneWave2D>(std::mt19937& rng, int k) {
    if (k == 0) return PlaneWave2D(0.1f, 1.0f, 0.5f);
    if (k == 1) return PlaneWave2D(-0.2f, 1.0f, 0.0f);
    return PlaneWave2D(uni(rng, -0.3f, 0.3f), 1.0f, uni(rng, 0.0f, 0.5f));
}
template <>
PlaneWave3D drawLaw<PlaneWave3D>(std::mt19937& rng, int k) {
    (void)k;
    return PlaneWave3D(uni(rng, -0.3f, 0.3f), uni(rng, -0.3f, 0.3f), 1.0f, uni(rng, 0.0f, 0.5f));
}
template <>
DivergingWave drawLaw<DivergingWave>(std::mt19937& rng, int k) {
    (void)k;
    return DivergingWave(1.0f, float3{uni(rng, -2.0f, 2.0f), uni(rng, -1.0f, 1.0f), uni(rng, -8.0f, -2.0f)},
                         uni(rng, -2.0f, 0.5f));
}

template <typename T, typename Interp, typename Apod, typename Law = PlaneWave2D>
void checkCase(const TilingCase& tc, Apod window) {
    SCOPED_TRACE(std::string(tc.name) + " " + typeid(T).name() + " " + typeid(Interp).name() + " " +
                 typeid(Apod).name() + " " + typeid(Law).name());
    std::mt19937 rng(99 + tc.nz);
    const int ne = 12, ns = tc.ns, nx = 5, ny = 2, frames = tc.frames, events = tc.events;
    std::vector<float> el, t(ns), x, y, z;
    for (int e = 0; e < ne; ++e) el.insert(el.end(), {(e - 5.5f) * 0.5f, uni(rng, -0.5f, 0.5f), 0.0f});
    for (int i = 0; i < ns; ++i) t[i] = float(i);
    for (int i = 0; i < nx; ++i) x.push_back(uni(rng, -3.0f, 3.0f));
    for (int i = 0; i < ny; ++i) y.push_back(uni(rng, -1.0f, 1.0f));
    // Depths from slightly negative through 0 to deep: points before the
    // time window, apertures that open with depth, taps mirrored at the end.
    for (int i = 0; i < tc.nz; ++i) z.push_back(tc.nz == 1 ? 10.0f : -2.0f + 44.0f * i / (tc.nz - 1));
    if (tc.nz > 3) z[2] = 0.0f;
    const Interp interp(1.0f, float(tc.past_end ? ns + 4 : ns - 2), size_t(ns), 1.0f);
    std::vector<Law> laws;
    for (int k = 0; k < events; ++k) laws.push_back(drawLaw<Law>(rng, k));

    std::vector<T> raw(size_t(frames) * events * ne * ns);
    for (auto& v : raw) {
        if constexpr (std::is_same<T, float>::value) v = uni(rng, -1.0f, 1.0f);
        else v = T(uni(rng, -1.0f, 1.0f), uni(rng, -1.0f, 1.0f));
    }
    if (tc.non_finite) {
        // In the last frame only: the other frames must still come out right.
        const size_t last = size_t(frames - 1) * events * ne * ns;
        raw[last + 3 * ns + 40] = T(std::numeric_limits<float>::infinity());
        raw[last + 5 * ns + 20] = T(std::numeric_limits<float>::quiet_NaN());
        raw[last + (ne + 7) * ns + 60] = T(-std::numeric_limits<float>::infinity());
    }
    if (tc.nan_channel) {
        const size_t channel = (size_t(frames - 1) * events * ne + ne + 7) * ns;
        std::fill(raw.begin() + channel, raw.begin() + channel + ns, T(std::numeric_limits<float>::quiet_NaN()));
    }
    std::vector<T> image(size_t(frames) * nx * ny * tc.nz);
    for (auto& v : image) v = T(uni(rng, -1.0f, 1.0f));
    std::vector<T> want = image;
    const std::vector<T> start = image;

    // The plain loop, on a prefiltered copy as the reconstructor does.
    std::vector<T> copy = raw;
    prefilterChannelHost<InterpSchemeOf<Interp>::value>(copy.data(), frames * events * ne, ns, 'm');
    const size_t frame_pixels = size_t(nx) * ny * tc.nz;
    for (int fk = 0; fk < frames * events; ++fk) {
        const int f = fk / events, k = fk % events;  // events in order within a frame
        const T* block = copy.data() + (size_t(f) * events + k) * ne * ns;
        for (int iy = 0; iy < ny; ++iy) {
            for (int ix = 0; ix < nx; ++ix) {
                for (int iz = 0; iz < tc.nz; ++iz) {
                    const float3 p{x[ix], y[iy], z[iz]};
                    T sum = T(0);
                    for (int e = 0; e < ne; ++e) {
                        const float3 pe{el[3 * e], el[3 * e + 1], el[3 * e + 2]};
                        const T v = interp(laws[k](p, pe), block, size_t(e));
                        if constexpr (std::is_same<Apod, IdentityWindow>::value) {
                            sum = sum + v;
                        } else {
                            sum = sum + v * plainWeight(window, p, pe);
                        }
                    }
                    T& out = want[f * frame_pixels + (size_t(iy) * nx + ix) * tc.nz + iz];
                    out = sum + out;
                }
            }
        }
    }

    BeamformerHost bf(el, t, x, y, z);
    const std::vector<T> raw_before = raw;
    for (const char* isa : kIsas) {
        SCOPED_TRACE(isa);
        ASSERT_EQ(setenv("LUMOX_HOST_ISA", isa, 1), 0);
        image = start;
        bf.reconstruct<T>(raw.data(), frames, laws, interp, window, image.data());
        size_t bad = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            if (!sameSample(image[i], want[i]) && bad++ < 3) {
                ADD_FAILURE() << "frame " << i / frame_pixels << " pixel " << i % frame_pixels << ": " << image[i]
                              << " != " << want[i];
            }
        }
        EXPECT_EQ(bad, 0u);
    }
    unsetenv("LUMOX_HOST_ISA");
    for (size_t i = 0; i < raw.size(); ++i) {
        ASSERT_TRUE(sameSample(raw[i], raw_before[i])) << "the caller's data changed at " << i;
    }
}

template <typename T, typename Interp>
void windows(const TilingCase& tc) {
    checkCase<T, Interp>(tc, IdentityWindow());
    checkCase<T, Interp>(tc, Boxcar(1.2f));
    checkCase<T, Interp>(tc, Hanning(0.8f));
    checkCase<T, Interp>(tc, Hamming(1.1f));
    checkCase<T, Interp>(tc, Tukey(0.5f, 1.0f));
    checkCase<T, Interp>(tc, Selfridge2D(0.5f, 0.4f));
}

class ReconstructTiling : public ::testing::TestWithParam<TilingCase> {};

// The other delay laws, whose delays the tiles also evaluate in batches of
// points (packed code) and must give the law's own bits. One window without
// and one with a cosine (which takes runs of events with one frame) suffice:
// the delays do not depend on the window or scheme.
template <typename Law>
void otherLaw(const TilingCase& tc) {
    checkCase<float, InterpFunctor<LINEAR>, Boxcar, Law>(tc, Boxcar(1.2f));
    checkCase<float, InterpFunctor<LINEAR>, Hanning, Law>(tc, Hanning(0.8f));
    checkCase<std::complex<float>, InterpFunctor<LINEAR>, Boxcar, Law>(tc, Boxcar(1.2f));
    checkCase<std::complex<float>, InterpFunctor<LINEAR>, Hanning, Law>(tc, Hanning(0.8f));
}

TEST_P(ReconstructTiling, EqualsPlainPointLoopBitForBit) {
    const TilingCase& tc = GetParam();
    windows<float, InterpFunctor<NEAREST>>(tc);
    windows<float, InterpFunctor<LINEAR>>(tc);
    windows<float, InterpFunctor<BSPLINE_4>>(tc);
    windows<std::complex<float>, InterpFunctor<LINEAR>>(tc);
    windows<std::complex<float>, InterpFunctor<KEYS>>(tc);
    windows<std::complex<float>, InterpFunctor<BSPLINE_3>>(tc);
    otherLaw<PlaneWave3D>(tc);
    otherLaw<DivergingWave>(tc);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReconstructTiling, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TilingCase>& info) { return std::string(info.param.name); });

// Several frames are interleaved into a working copy that each call
// allocates anew, and the allocator mostly hands back the block that the
// previous call freed: a value the interleave failed to copy then still
// holds the previous call's, which is the right one when the data are the
// same (as over the instruction sets above). Here each call gets data of its
// own, and every frame of its image must be that of a one-frame call on the
// frame's data alone (read in the caller's layout, or prefiltered without
// interleaving). The shapes leave samples over after the packed moves of a
// group, in the last block of 64: 4 real frames of 67 samples (three over),
// 9 of 71 (two groups of four and a single frame), 2 and 3 complex frames of
// 67 and 69 (one over); a prefiltered scheme interleaves from the threads'
// scratch instead.
struct FreshCase {
    const char* name;
    int frames;
    int ns;
};
const FreshCase kFreshCases[] = {{"frames4_ns67", 4, 67}, {"frames9_ns71", 9, 71}, {"frames2_ns67", 2, 67},
                                 {"frames3_ns69", 3, 69}};

template <typename T, typename Interp>
void checkFreshDataEachCall(const FreshCase& fc) {
    SCOPED_TRACE(std::string(fc.name) + " " + typeid(T).name() + " " + typeid(Interp).name());
    std::mt19937 rng(5 + fc.frames * 100 + fc.ns);
    const int ne = 12, ns = fc.ns, nx = 5, ny = 1, nz = 65, frames = fc.frames, events = 2, calls = 3;
    std::vector<float> el, t(ns), x, y = {0.0f}, z;
    for (int e = 0; e < ne; ++e) el.insert(el.end(), {(e - 5.5f) * 0.5f, 0.0f, 0.0f});
    for (int i = 0; i < ns; ++i) t[i] = float(i);
    for (int i = 0; i < nx; ++i) x.push_back(uni(rng, -3.0f, 3.0f));
    for (int i = 0; i < nz; ++i) z.push_back(44.0f * i / (nz - 1));
    // A time window past the last sample: the values over after the packed
    // moves end the channel, and the deep points read them all.
    const Interp interp(1.0f, float(ns + 4), size_t(ns), 1.0f);
    std::vector<PlaneWave2D> laws;
    for (int k = 0; k < events; ++k) laws.push_back(drawLaw<PlaneWave2D>(rng, k));
    const Boxcar window(1.2f);
    const size_t frame_values = size_t(events) * ne * ns, frame_pixels = size_t(nx) * ny * nz;

    auto draw = [&](size_t n) {
        std::vector<T> v(n);
        for (auto& s : v) {
            if constexpr (std::is_same<T, float>::value) s = uni(rng, -1.0f, 1.0f);
            else s = T(uni(rng, -1.0f, 1.0f), uni(rng, -1.0f, 1.0f));
        }
        return v;
    };
    std::vector<std::vector<T>> raw, start, image;
    for (int c = 0; c < calls; ++c) {
        raw.push_back(draw(frames * frame_values));
        start.push_back(draw(frames * frame_pixels));
    }
    BeamformerHost bf(el, t, x, y, z);
    // The calls of several frames back to back, so that each finds the
    // working copy of the one before.
    for (int c = 0; c < calls; ++c) {
        image.push_back(start[c]);
        bf.reconstruct<T>(raw[c].data(), frames, laws, interp, window, image[c].data());
    }
    for (int c = 0; c < calls; ++c) {
        size_t bad = 0;
        for (int f = 0; f < frames; ++f) {
            std::vector<T> one(start[c].begin() + f * frame_pixels, start[c].begin() + (f + 1) * frame_pixels);
            bf.reconstruct<T>(raw[c].data() + f * frame_values, 1, laws, interp, window, one.data());
            for (size_t i = 0; i < frame_pixels; ++i) {
                if (!sameSample(image[c][f * frame_pixels + i], one[i]) && bad++ < 3) {
                    ADD_FAILURE() << "call " << c << " frame " << f << " pixel " << i << ": "
                                  << image[c][f * frame_pixels + i] << " != " << one[i];
                }
            }
        }
        EXPECT_EQ(bad, 0u) << "call " << c;
    }
}

class ReconstructFreshData : public ::testing::TestWithParam<FreshCase> {};

TEST_P(ReconstructFreshData, EachFrameEqualsItsOneFrameCall) {
    // Real frames move in groups of four, complex ones in groups of two.
    const FreshCase& fc = GetParam();
    checkFreshDataEachCall<float, InterpFunctor<LINEAR>>(fc);
    checkFreshDataEachCall<float, InterpFunctor<BSPLINE_3>>(fc);
    checkFreshDataEachCall<std::complex<float>, InterpFunctor<LINEAR>>(fc);
    checkFreshDataEachCall<std::complex<float>, InterpFunctor<BSPLINE_3>>(fc);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReconstructFreshData, ::testing::ValuesIn(kFreshCases),
                         [](const ::testing::TestParamInfo<FreshCase>& info) { return std::string(info.param.name); });

}  // namespace
