// CPU reconstructor against an independent double-precision model, plus its
// layout, compounding and argument checks.

#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <complex>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "beamformer_host_isa.h"
#include "beamformer_host_tile.h"
#include "lumox/beamformer/beamformer_host.h"
#include "reference.h"

#include "reconstruct_model.h"

using namespace lumox;
using namespace model_check;

namespace {

// ------------------------------------------------------------ point scatterer

// A short pulse placed in every channel at the exact time of flight of a
// scatterer focuses at the scatterer's pixel, for every delay law and scheme.
template <typename D, typename I>
void checkScatterer(const D& law, bool three_d) {
    std::vector<float> elements;
    for (int iy = 0; iy < 4; ++iy)
        for (int ix = 0; ix < 16; ++ix) elements.insert(elements.end(), {-2.25f + 0.3f * ix, -0.45f + 0.3f * iy, 0.0f});
    std::vector<float> x, y, z;
    for (int i = 0; i < 9; ++i) x.push_back(-1.0f + 0.25f * i);
    for (int i = 0; i < 9; ++i) z.push_back(9.0f + 0.25f * i);
    if (three_d) {
        for (int i = 0; i < 5; ++i) y.push_back(-0.5f + 0.25f * i);
    } else {
        y.push_back(0.0f);
    }
    const ref::P3 target{0.0, 0.0, 10.0};
    const int n = 640;
    const float fs = 20.0f;
    std::vector<float> raw(64 * n);
    for (int e = 0; e < 64; ++e) {
        const ref::P3 el{elements[3 * e], elements[3 * e + 1], elements[3 * e + 2]};
        const double centre = ref::delay(law, target, el) * fs;
        for (int i = 0; i < n; ++i) raw[e * n + i] = float(std::exp(-0.5 * std::pow((i - centre) / 1.5, 2)));
    }
    BeamformerHost bf(elements, std::vector<float>(n), x, y, z);
    std::vector<float> image(x.size() * y.size() * z.size(), 0.0f);
    bf.reconstruct<float, D, I, IdentityWindow>(raw.data(), 1, {law}, I(0.0f, float(n - 1) / fs, n, fs),
                                                IdentityWindow(), image.data());
    size_t best = 0;
    for (size_t p = 1; p < image.size(); ++p)
        if (image[p] > image[best]) best = p;
    const size_t want = ((y.size() / 2) * x.size() + 4) * z.size() + 4;
    EXPECT_EQ(best, want) << typeid(D).name() << " scheme " << I::getScheme();
    EXPECT_GT(image[want], 0.9f * 64.0f) << typeid(D).name() << " scheme " << I::getScheme();
}

template <typename D>
void checkScattererAllSchemes(const D& law, bool three_d) {
    checkScatterer<D, InterpFunctor<NEAREST>>(law, three_d);
    checkScatterer<D, InterpFunctor<LINEAR>>(law, three_d);
    checkScatterer<D, InterpFunctor<KEYS>>(law, three_d);
    checkScatterer<D, InterpFunctor<BSPLINE_3>>(law, three_d);
    checkScatterer<D, InterpFunctor<BSPLINE_4>>(law, three_d);
    checkScatterer<D, InterpFunctor<BSPLINE_5>>(law, three_d);
    checkScatterer<D, InterpFunctor<OMOMS_3>>(law, three_d);
}

TEST(Reconstruct, PointScattererFocusesAtItsPixel) {
    checkScattererAllSchemes(PlaneWave2D(0.1f, 1.0f, 0.05f), false);
    checkScattererAllSchemes(PlaneWave3D(0.1f, -0.05f, 1.0f, 0.0f), true);
    checkScattererAllSchemes(DivergingWave(1.0f, float3{0.2f, 0.0f, -5.0f}, 0.0f), true);
}

// ------------------------------------------------------------ compounding

struct Small {
    std::vector<float> elements = {-1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    int n = 32;
    std::vector<float> x = {-0.5f, 0.0f, 0.5f}, y = {0.0f, 0.3f}, z = {6.0f, 7.0f, 8.0f, 9.0f, 10.0f};
    InterpFunctor<BSPLINE_3> interp{10.0f, 25.0f, 32, 2.0f};
    size_t pixels() const { return x.size() * y.size() * z.size(); }
    BeamformerHost make() const { return BeamformerHost(elements, std::vector<float>(n), x, y, z); }
    std::vector<float> data(size_t channels, unsigned seed) const {
        std::mt19937 rng(seed);
        std::vector<float> v(channels * n);
        for (auto& s : v) s = uni(rng, -1, 1);
        return v;
    }
};

// Two events of a frame add up, the first event's sum first: bit for bit the
// sum of the single-event images. Calling again adds again.
TEST(Reconstruct, EventsOfAFrameCompound) {
    const Small s;
    BeamformerHost bf = s.make();
    const std::vector<PlaneWave2D> laws = {PlaneWave2D(0.1f, 1.0f, 0.0f), PlaneWave2D(-0.2f, 1.0f, 0.3f)};
    const std::vector<float> raw = s.data(2 * 3, 5);
    std::vector<float> both(s.pixels(), 0.0f), first(s.pixels(), 0.0f), second(s.pixels(), 0.0f);
    bf.reconstruct<float>(raw.data(), 1, laws, s.interp, Hanning(1.2f), both.data());
    bf.reconstruct<float>(raw.data(), 1, std::vector<PlaneWave2D>{laws[0]}, s.interp, Hanning(1.2f), first.data());
    bf.reconstruct<float>(raw.data() + 3 * s.n, 1, std::vector<PlaneWave2D>{laws[1]}, s.interp, Hanning(1.2f),
                          second.data());
    for (size_t p = 0; p < s.pixels(); ++p) EXPECT_EQ(both[p], first[p] + second[p]) << p;
    std::vector<float> twice = first;
    bf.reconstruct<float>(raw.data(), 1, std::vector<PlaneWave2D>{laws[0]}, s.interp, Hanning(1.2f), twice.data());
    for (size_t p = 0; p < s.pixels(); ++p) EXPECT_EQ(twice[p], first[p] + first[p]) << p;
}

// Nothing to do: the image keeps its values (no elements: zero is added).
TEST(Reconstruct, EmptyWorkLeavesImageUnchanged) {
    const Small s;
    struct Case {
        std::string name;
        std::vector<float> elements;
        std::vector<float> x;
        int frames;
        size_t events;
    };
    const std::vector<Case> cases = {
        {"no frames", s.elements, s.x, 0, 2},
        {"no events", s.elements, s.x, 2, 0},
        {"no elements", {0.5f, 0.1f}, s.x, 2, 2},
        {"empty x axis", s.elements, {}, 2, 2},
    };
    for (const auto& c : cases) {
        BeamformerHost bf(c.elements, std::vector<float>(s.n), c.x, s.y, s.z);
        const std::vector<float> raw = s.data(2 * 2 * 3, 7);
        const std::vector<float> before(2 * s.pixels() + 8, 3.25f);
        std::vector<float> image = before;
        bf.reconstruct<float>(raw.data(), c.frames, std::vector<DivergingWave>(c.events, DivergingWave()), s.interp,
                              Boxcar(1.0f), image.data());
        EXPECT_EQ(image, before) << c.name;
        EXPECT_EQ(bf.shape_raw_.frames, size_t(c.frames)) << c.name;
        EXPECT_EQ(bf.shape_raw_.x, c.events) << c.name;
    }
}

TEST(Beamformer, ConstructorCountsGeometry) {
    const BeamformerHost bf({1, 2, 3, 4, 5, 6, 7}, std::vector<float>(50), {0, 1, 2}, {0, 1}, {5, 6, 7, 8});
    ASSERT_EQ(bf.element_positions_.size(), 2u);
    EXPECT_EQ(bf.element_positions_[1].x, 4.0f);
    EXPECT_EQ(bf.element_positions_[1].z, 6.0f);
    EXPECT_EQ(bf.shape_raw_.frames, 1u);
    EXPECT_EQ(bf.shape_raw_.x, 1u);
    EXPECT_EQ(bf.nbElements(), 2u);
    EXPECT_EQ(bf.nbSamples(), 50u);
    EXPECT_EQ(bf.shape_image_.frames, 1u);
    EXPECT_EQ(bf.shape_image_.x, 3u);
    EXPECT_EQ(bf.shape_image_.y, 2u);
    EXPECT_EQ(bf.shape_image_.z, 4u);
    EXPECT_EQ(bf.shape_image_.pixels_xyz(), 24u);
    EXPECT_EQ(bf.size_image_.len, 24u);
}

// ------------------------------------------------------------ argument checks

// Calls that would read or write outside the caller's buffers are refused
// before anything is allocated or written; the buffers are never touched
// (the raw pointer is even null in the cases that are refused).
TEST(Reconstruct, RefusesCallsBeyondItsLimits) {
    const Small s;
    struct Case {
        std::string name;
        std::function<void(float*)> call;
        bool length;  // std::length_error rather than std::invalid_argument
    };
    auto bf = std::make_shared<BeamformerHost>(s.make());
    auto big = std::make_shared<BeamformerHost>(s.elements, std::vector<float>(s.n), std::vector<float>(70000),
                                                std::vector<float>(70000), std::vector<float>(1));
    auto short_geo = std::make_shared<BeamformerHost>(s.elements, std::vector<float>(3), s.x, s.y, s.z);
    const std::vector<PlaneWave2D> one(1), two(2);
    const std::vector<Case> cases = {
        {"negative frames",
         [&](float* img) { bf->reconstruct<float>(nullptr, -1, one, s.interp, Boxcar(1.0f), img); }, false},
        {"functor longer than the channels",
         [&](float* img) {
             bf->reconstruct<float>(nullptr, 1, one, InterpFunctor<LINEAR>(10.0f, 25.0f, 33, 2.0f), Boxcar(1.0f), img);
         },
         false},
        {"functor shorter than the channels",
         [&](float* img) {
             bf->reconstruct<float>(nullptr, 1, one, InterpFunctor<NEAREST>(10.0f, 25.0f, 31, 2.0f), Boxcar(1.0f), img);
         },
         false},
        {"channels too short for the scheme",
         [&](float* img) {
             short_geo->reconstruct<float>(nullptr, 1, one, InterpFunctor<BSPLINE_5>(0.0f, 1.0f, 3, 2.0f),
                                           IdentityWindow(), img);
         },
         false},
        {"channel count beyond 32 bits",
         [&](float* img) { bf->reconstruct<float>(nullptr, INT_MAX, two, s.interp, Boxcar(1.0f), img); }, true},
        {"image beyond 32-bit point index",
         [&](float* img) { big->reconstruct<float>(nullptr, 1, one, s.interp, Boxcar(1.0f), img); }, true},
        // The longest channel that the tap arithmetic handles passes the
        // limit (and is then refused for not matching the geometry); one
        // sample more is beyond it.
        {"functor at the channel length limit",
         [&](float* img) {
             bf->reconstruct<float>(nullptr, 1, one, InterpFunctor<LINEAR>(10.0f, 25.0f, kMaxInterpSamples, 2.0f),
                                    Boxcar(1.0f), img);
         },
         false},
        {"functor beyond the channel length limit",
         [&](float* img) {
             bf->reconstruct<float>(nullptr, 1, one,
                                    InterpFunctor<LINEAR>(10.0f, 25.0f, size_t{kMaxInterpSamples} + 1, 2.0f),
                                    Boxcar(1.0f), img);
         },
         true},
    };
    for (const auto& c : cases) {
        std::vector<float> image(64, 2.0f);
        if (c.length) {
            EXPECT_THROW(c.call(image.data()), std::length_error) << c.name;
        } else {
            EXPECT_THROW(c.call(image.data()), std::invalid_argument) << c.name;
        }
        EXPECT_EQ(image, std::vector<float>(64, 2.0f)) << c.name;
    }
    // The same short channels are fine for a scheme that can sample them.
    const std::vector<float> raw = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f};
    std::vector<float> image(s.pixels(), 0.0f);
    EXPECT_NO_THROW(short_geo->reconstruct<float>(raw.data(), 1, one, InterpFunctor<BSPLINE_3>(0.0f, 1.0f, 3, 2.0f),
                                                  IdentityWindow(), image.data()));
}

// Tiles along an extent: rounded up, also for extents within a tile of 2^32
// (an image of one row or one column may have that many points).
TEST(Reconstruct, TileCountsOfTheLongestExtents) {
    using host_detail::tileCount;
    using host_detail::kTileColumns;
    using host_detail::kTileDepth;
    const uint32_t max = UINT32_MAX;
    EXPECT_EQ(tileCount(0, kTileDepth), 0u);
    EXPECT_EQ(tileCount(1, kTileDepth), 1u);
    EXPECT_EQ(tileCount(kTileDepth, kTileDepth), 1u);
    EXPECT_EQ(tileCount(kTileDepth + 1, kTileDepth), 2u);
    EXPECT_EQ(tileCount(max - kTileDepth + 1, kTileDepth), (1u << 26) - 1);
    EXPECT_EQ(tileCount(max - kTileDepth + 2, kTileDepth), 1u << 26);  // wraps in 32 bits
    EXPECT_EQ(tileCount(max, kTileDepth), 1u << 26);
    EXPECT_EQ(tileCount(max, kTileColumns), 1u << 30);
    EXPECT_EQ(tileCount(max - 1, kTileColumns), 1u << 30);
    EXPECT_EQ(tileCount(max, 1), max);
}

// A value of LUMOX_HOST_ISA or LUMOX_HOST_SCHEDULE that is not one of the
// accepted spellings is reported on stderr, once per value however many
// calls read it; accepted values and an empty one are not.
TEST(Reconstruct, ReportsUnrecognisedHostSettingsOnce) {
    const Small s;
    BeamformerHost bf = s.make();
    const std::vector<float> raw = s.data(3, 2);
    const std::vector<PlaneWave2D> one(1);
    struct Case {
        const char* name;
        const char* value;
        bool reported;
    };
    const Case cases[] = {
        {"LUMOX_HOST_ISA", "AVX2", true},      {"LUMOX_HOST_ISA", "sse2", true},
        {"LUMOX_HOST_ISA", "avx2 ", true},     {"LUMOX_HOST_ISA", "baseline", false},
        {"LUMOX_HOST_ISA", "avx2", false},     {"LUMOX_HOST_ISA", "avx512", false},
        {"LUMOX_HOST_ISA", "", false},         {"LUMOX_HOST_SCHEDULE", "Static", true},
        {"LUMOX_HOST_SCHEDULE", "dynamc", true}, {"LUMOX_HOST_SCHEDULE", "static", false},
        {"LUMOX_HOST_SCHEDULE", "dynamic", false}, {"LUMOX_HOST_SCHEDULE", "", false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(setenv(c.name, c.value, 1), 0);
        testing::internal::CaptureStderr();
        for (int call = 0; call < 3; ++call) {
            std::vector<float> image(s.pixels(), 0.0f);
            bf.reconstruct<float>(raw.data(), 1, one, s.interp, Boxcar(1.0f), image.data());
        }
        const std::string err = testing::internal::GetCapturedStderr();
        unsetenv(c.name);
        const std::string report = std::string("lumox: ") + c.name + "=\"" + c.value + "\" is not recognised";
        size_t count = 0;
        for (size_t pos = err.find(report); pos != std::string::npos; pos = err.find(report, pos + 1)) ++count;
        EXPECT_EQ(count, c.reported ? 1u : 0u) << c.name << "=\"" << c.value << "\": " << err;
        if (!c.reported) {
            EXPECT_EQ(err, "") << c.name << "=\"" << c.value << "\"";
        }
    }
}

// Each instruction set's tile kernel gives the same bits, so no image shows
// which one ran: the choice the reconstructor dispatches on is checked
// instead. It is the widest set that both this CPU and LUMOX_HOST_ISA allow,
// read again on every call (unset, empty or unrecognised: no limit).
TEST(Reconstruct, HostIsaVariableLimitsTheChosenKernel) {
    using host_detail::HostIsa;
    HostIsa cpu = HostIsa::kBaseline;
#if LUMOX_HOST_MULTI_ISA
    if (__builtin_cpu_supports("avx2")) {
        cpu = HostIsa::kAvx2;
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq")) {
            cpu = HostIsa::kAvx512;
        }
    }
#endif
    auto atMost = [cpu](HostIsa limit) { return static_cast<int>(limit) < static_cast<int>(cpu) ? limit : cpu; };
    struct Case {
        const char* value;  // nullptr: unset
        HostIsa want;
    };
    // Narrowing and widening again between calls.
    const Case cases[] = {
        {nullptr, cpu},
        {"baseline", HostIsa::kBaseline},
        {"avx2", atMost(HostIsa::kAvx2)},
        {"baseline", HostIsa::kBaseline},
        {"avx512", atMost(HostIsa::kAvx512)},
        {"avx2", atMost(HostIsa::kAvx2)},
        {"", cpu},
        {"sse2", cpu},
        {nullptr, cpu},
    };
    for (const auto& c : cases) {
        if (c.value == nullptr) {
            ASSERT_EQ(unsetenv("LUMOX_HOST_ISA"), 0);
        } else {
            ASSERT_EQ(setenv("LUMOX_HOST_ISA", c.value, 1), 0);
        }
        testing::internal::CaptureStderr();  // the report of an unrecognised value
        const HostIsa got = host_detail::selectHostIsa();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::string(host_detail::hostIsaName(got)), host_detail::hostIsaName(c.want))
            << "LUMOX_HOST_ISA=" << (c.value ? c.value : "(unset)") << ", this CPU's widest: "
            << host_detail::hostIsaName(cpu);
    }
    unsetenv("LUMOX_HOST_ISA");
}

// ------------------------------------------------------------ smaller team

// OpenMP may give a parallel region fewer threads than it was asked for
// (omp_get_max_threads()): OMP_THREAD_LIMIT below OMP_NUM_THREADS, or a call
// from inside the caller's own parallel region, where nested regions get a
// team of one. The reconstructor's barriers must count the team it got: one
// that waits for the threads asked for never returns. libgomp reads the
// limits once, when it loads, so the calls run in a child process that
// starts afresh with OMP_NUM_THREADS=4 and OMP_THREAD_LIMIT=2 (the death
// test style "threadsafe" executes this program again), and under a deadline
// (SIGALRM), so that a hang fails the test instead of the whole run. Every
// image must equal, bit for bit, that of a one-thread call: each point is
// computed by one thread whatever the team.
constexpr unsigned kSmallTeamDeadlineSeconds = 120;  // the sanitizer build is slower

void endAtDeadline(int) {
    static const char kMessage[] = "reconstruct did not return before the deadline\n";
    const ssize_t written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    (void)written;
    _exit(3);
}

// The child's part: exits with 0 when every call returned its image.
void reconstructWithSmallTeams() {
    std::signal(SIGALRM, endAtDeadline);
    alarm(kSmallTeamDeadlineSeconds);
    int team = 0;
#pragma omp parallel
    {
#pragma omp master
        team = omp_get_num_threads();
    }
    if (omp_get_max_threads() != 4 || team != 2) {
        std::fprintf(stderr, "OpenMP asks for %d threads and gives %d: not the team this test needs\n",
                     omp_get_max_threads(), team);
        std::exit(4);
    }
    const Small s;
    const std::vector<PlaneWave2D> laws(18, PlaneWave2D(0.1f, 1.0f, 0.0f));
    struct Call {
        const char* name;
        int frames;
        size_t events;
    };
    // One frame, a cosine window: the data pass and two runs of events, a
    // barrier after each but the last; three frames: one per event.
    const Call calls[] = {{"1 frame, 18 events", 1, 18}, {"3 frames, 2 events", 3, 2}};
    int failures = 0;
    for (const Call& c : calls) {
        const std::vector<PlaneWave2D> events(laws.begin(), laws.begin() + c.events);
        const std::vector<float> raw = s.data(c.frames * c.events * 3, 21);
        auto run = [&](BeamformerHost& bf) {
            std::vector<float> image(c.frames * s.pixels(), 0.5f);
            bf.reconstruct<float>(raw.data(), c.frames, events, s.interp, Hanning(1.2f), image.data());
            return image;
        };
        BeamformerHost bf = s.make();
        omp_set_num_threads(1);
        const std::vector<float> want = run(bf);
        omp_set_num_threads(4);
        if (run(bf) != want) {
            std::fprintf(stderr, "%s, a team of 2 of 4: wrong image\n", c.name);
            ++failures;
        }
        // From two threads of the caller's parallel region, each with its
        // reconstructor: a team of one where four are asked for.
        const int levels = omp_get_max_active_levels();
        omp_set_max_active_levels(1);
        int nested_failures = 0;
#pragma omp parallel num_threads(2) reduction(+ : nested_failures)
        {
            BeamformerHost own = s.make();
            if (omp_get_max_threads() != 4 || run(own) != want) ++nested_failures;
        }
        omp_set_max_active_levels(levels);
        if (nested_failures != 0) {
            std::fprintf(stderr, "%s, teams of 1 in a parallel region: wrong image, or not 4 threads asked for\n",
                         c.name);
            ++failures;
        }
    }
    std::exit(failures == 0 ? 0 : 5);
}

// An environment variable set for the test's child processes, restored after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (had_) setenv(name_, old_.c_str(), 1);
        else unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

TEST(ReconstructDeathTest, ReturnsWithATeamSmallerThanAsked) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        const ScopedEnv threads("OMP_NUM_THREADS", "4"), limit("OMP_THREAD_LIMIT", "2");
        EXPECT_EXIT(reconstructWithSmallTeams(), testing::ExitedWithCode(0), "");
    }
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(BeamformerDeathTest, BaseClassReconstructEndsTheProcess) {
    Beamformer base({0, 0, 0}, std::vector<float>(8), {0}, {0}, {1});
    std::vector<float> raw(8), image(1);
    EXPECT_EXIT(base.reconstruct(raw.data(), 1, std::vector<PlaneWave2D>(1), InterpFunctor<NEAREST>(0, 1, 8, 1),
                                 IdentityWindow(), image.data()),
                testing::ExitedWithCode(EXIT_FAILURE),
                "Error: Not Implemented, this is a base class, use one of the derived class instead\n");
}

}  // namespace
