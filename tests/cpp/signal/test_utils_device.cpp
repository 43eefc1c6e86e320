// B-mode functions on the GPU (emulated device): the same results as the CPU
// functions, the same refusals, and every temporary released on every exit.

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include "device_copy.h"
#include <thrust/complex.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumox/signal/utils.h"
#include "test_bmode_reference.h"
#include "test_utils_cases.h"

namespace cuda_standin {
// Runs the device B-mode functions on device copies of the inputs and compares the downloaded
// output with fixed cases or with the CPU functions. Factors go to the *_device functions as host
// pointers, and the tests check that these come back unchanged. Leaks are found by reading this
// byte counter before and after a call, so the test's own buffers must exist before the first
// reading or be added to the expected figure. Failed allocations are provoked through an
// environment variable that caps the emulated memory.
std::size_t device_bytes_in_use() noexcept;
}

namespace {

using namespace utils_cases;

using lumox_test::DeviceCopy;

// Converts the pointer without copying, which relies on both complex types being laid out as two
// floats, real part first.
thrust::complex<float>* asThrust(std::complex<float>* p) { return reinterpret_cast<thrust::complex<float>*>(p); }

// Sets the emulated device's memory limit for one scope.
class MemoryLimit {
public:
    // The limit is a total, not an allowance on top of what is allocated, so callers add the bytes
    // already in use. The last argument makes setenv replace an existing value.
    explicit MemoryLimit(size_t bytes) { setenv("LUMOX_STANDIN_MEMORY_LIMIT", std::to_string(bytes).c_str(), 1); }
    // Removes the variable instead of restoring an earlier value, so two limits must not be
    // nested.
    ~MemoryLimit() { unsetenv("LUMOX_STANDIN_MEMORY_LIMIT"); }
};

class Env2BmodeDevice : public ::testing::TestWithParam<EnvCase> {};

// The GPU keeps the caller's factors as they were, also in "max" mode.
TEST_P(Env2BmodeDevice, MatchesTheCaseAndKeepsFactors) {
    const EnvCase& c = GetParam();
    DeviceCopy<float> env(c.env);
    // The output starts at 99, a value no case expects, so a sample that is never written fails
    // the comparison.
    DeviceCopy<float> out(std::vector<float>(c.env.size(), 99.0f));
    DeviceCopy<float> d_factors(c.factors);
    // Read after the three buffers are allocated; otherwise they would count as memory left behind
    // by the calls.
    const size_t before = cuda_standin::device_bytes_in_use();
    std::vector<float> factors = c.factors;
    lumox::env2bmode_device(env.get(), c.nb_samples, c.nb_lines, c.norm, factors.data(), out.get());
    EXPECT_EQ(factors, c.factors);
    expectDb(out.download(), c.out);

    // In place, and through the shared template on device pointers.
    std::string keyword = c.norm;
    const auto p = thrust::device_pointer_cast(env.get());
    // This call must come last because it overwrites the envelope. It gets a copy of the keyword,
    // which the template may change, and factors that live in device memory.
    lumox::env2bmode(p, c.nb_samples, c.nb_lines, keyword, thrust::device_pointer_cast(d_factors.get()), p);
    expectDb(env.download(), c.out);
    // Unlike env2bmode_device, the template stores the maxima in the factors it is given:
    // "max_per_line" turns {-1, -1} into {4, 6}. A tolerance of 0 asks for the exact values.
    expectDb(d_factors.download(), c.factors_after, 0.0f);
    EXPECT_EQ(cuda_standin::device_bytes_in_use(), before);  // the factor copy is released
}

INSTANTIATE_TEST_SUITE_P(Cases, Env2BmodeDevice, ::testing::ValuesIn(envCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// GPU against CPU on larger blocks: "max" over many lines, "factor", from
// envelopes, IQ and RF.
TEST(BmodeFunctionsDevice, AgreeWithCpu) {
    const size_t n = 300, lines = 7;
    const std::vector<float> rf = bmode_ref::rfLines(lines, n, 5);
    std::vector<std::complex<float>> iq(rf.size());
    // The imaginary part is taken three samples further on so that both parts matter to the
    // magnitude. The modulo keeps the last samples in range: index 2099 of 2100 reads index 2.
    for (size_t i = 0; i < rf.size(); ++i) iq[i] = {rf[i], 0.5f * rf[(i + 3) % rf.size()]};
    std::vector<float> env(rf.size());
    for (size_t i = 0; i < rf.size(); ++i) env[i] = std::fabs(rf[i]);
    std::vector<std::complex<float>> taps(31);
    for (size_t k = 0; k < taps.size(); ++k) taps[k] = std::polar(0.05f, 0.5f * 3.14159265f * float(k));

    for (const char* norm : {"max", "factor"}) {
        SCOPED_TRACE(norm);
        std::vector<float> factors(lines);
        // Factors run from 0.5 to 2.0 in steps of 0.25, one value per line, so using another
        // line's factor changes the result.
        for (size_t r = 0; r < lines; ++r) factors[r] = 0.5f + 0.25f * float(r);
        const std::vector<float> given = factors;

        // Runs one host and device pair on the same input. Each side has its own copy of the
        // factors because the host call overwrites them in "max" mode, which would otherwise alter
        // what the device call receives.
        auto compare = [&](const char* what, auto&& host, auto&& device) {
            SCOPED_TRACE(what);
            std::vector<float> f_host = given, f_dev = given;
            std::vector<float> want(rf.size());
            DeviceCopy<float> got(std::vector<float>(rf.size(), 0.0f));
            host(f_host.data(), want.data());
            device(f_dev.data(), got.get());
            EXPECT_EQ(f_dev, given);
            expectSameAmplitude(got.download(), want);
        };
        DeviceCopy<float> d_env(env), d_rf(rf);
        DeviceCopy<std::complex<float>> d_iq(iq);
        compare(
            "envelope", [&](float* f, float* o) { lumox::env2bmode_host(env.data(), n, lines, norm, f, o); },
            [&](float* f, float* o) { lumox::env2bmode_device(d_env.get(), n, lines, norm, f, o); });
        compare(
            "iq", [&](float* f, float* o) { lumox::iq2bmode_host(iq.data(), n, lines, norm, f, o); },
            [&](float* f, float* o) { lumox::iq2bmode_device(asThrust(d_iq.get()), n, lines, norm, f, o); });
        compare(
            "rf",
            [&](float* f, float* o) {
                lumox::rf2bmode_host(const_cast<float*>(rf.data()), n, lines, taps, norm, f, o);
            },
            [&](float* f, float* o) { lumox::rf2bmode_device(d_rf.get(), n, lines, taps, norm, f, o); });
    }
}

TEST(MagnitudeDevice, MatchesHostIncludingExtremes) {
    const float big = 3e30f, tiny = 3e-30f;
    // Squaring 3e30 overflows a float and squaring 3e-30 underflows to 0, so these entries fail if
    // the magnitude is a plain root of a sum of squares. The rest cover zeros, signs, infinities
    // and NaN.
    const std::vector<std::complex<float>> iq = {{3, 4}, {-3, -4}, {0, 0}, {0, -2.5f}, {big, 4 * big / 3},
                                                 {tiny, 4 * tiny / 3}, {FLT_MAX, FLT_MAX}, {kInf, kNaN},
                                                 {-kInf, 1}, {1, kNaN}, {7, 0}};
    std::vector<float> want(iq.size());
    lumox::magnitude_host(const_cast<std::complex<float>*>(iq.data()), iq.size(), want.data());
    DeviceCopy<std::complex<float>> d_iq(iq);
    // One element more than the count serves as a guard; it must still hold -1 after the call.
    DeviceCopy<float> out(std::vector<float>(iq.size() + 1, -1.0f));
    lumox::magnitude_device(asThrust(d_iq.get()), iq.size(), out.get());
    // Waits for launched work to finish and surfaces any error from it before the output is read.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<float> got = out.download();
    for (size_t i = 0; i < iq.size(); ++i) {
        // NaN is unequal even to itself, so it needs its own check.
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << i;
        } else {
            EXPECT_FLOAT_EQ(got[i], want[i]) << i;
        }
    }
    EXPECT_EQ(got.back(), -1.0f);  // nothing beyond count
    DeviceCopy<float> untouched(std::vector<float>{-1.0f});
    lumox::magnitude_device(asThrust(d_iq.get()), 0, untouched.get());
    EXPECT_EQ(untouched.download(), std::vector<float>{-1.0f});
}

// Refusals: the messages of the CPU functions, output untouched, and the
// temporaries (factor copy, FIR filter, complex block) released.
TEST(BmodeFunctionsDevice, RefusalsLeaveOutputAloneAndReleaseEverything) {
    // One refused call. The message is compared in full, and rf_only marks refusals that depend on
    // the filter length, which the envelope and IQ functions have no argument for.
    struct Refusal {
        std::string norm;
        std::vector<float> factors;
        std::vector<std::complex<float>> taps;
        size_t nb_samples;
        std::string message;
        bool rf_only;
    };
    const std::vector<std::complex<float>> small_taps = {{0.5f, 0.1f}, {0.25f, -0.1f}};
    // The two lengths lie on either side of the limit: 512 taps are refused for their number,
    // while 511 pass that check and are refused because the line has only 510 samples.
    const std::vector<std::complex<float>> taps511(511, {0.001f, 0.0f}), taps512(512, {0.001f, 0.0f});
    // The bad factor belongs to the second line, so looking at the first alone would miss it.
    // 1e-40 is subnormal, not zero, yet is refused with the same message. The blank in "max " is
    // kept, not trimmed.
    const std::vector<Refusal> refusals = {
        {"max ", {1, 1}, small_taps, 600, "Unsupported normalization max ", false},
        {"FaCtOr", {2, 0}, small_taps, 600, "Normalization factor cannot be 0", false},
        {"factor", {2, 1e-40f}, small_taps, 600, "Normalization factor cannot be 0", false},
        {"max", {1, 1}, taps512, 600, "Filter must be smaller than 512 taps", true},
        {"max", {1, 1}, taps511, 510, "Signal length must be larger than filter length", true},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.message);
        const size_t count = 2 * r.nb_samples;
        const std::vector<float> untouched(count, 99.0f);
        DeviceCopy<float> in(std::vector<float>(count, 1.0f));
        DeviceCopy<std::complex<float>> iq(std::vector<std::complex<float>>(count, {1.0f, 1.0f}));
        const size_t before = cuda_standin::device_bytes_in_use();
        auto expectRefused = [&](auto&& call) {
            DeviceCopy<float> out(untouched);
            std::vector<float> factors = r.factors;
            // Catches runtime_error only, so a std::bad_alloc cannot pass for a refusal.
            try {
                call(out.get(), factors.data());
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), r.message);
            }
            EXPECT_EQ(out.download(), untouched);
            EXPECT_EQ(factors, r.factors);
            // The output buffer is allocated after the baseline and is still alive here, so its
            // size is added: 1200 floats, or 4800 bytes, for two lines of 600 samples.
            EXPECT_EQ(cuda_standin::device_bytes_in_use(), before + count * sizeof(float));
        };
        if (!r.rf_only) {
            expectRefused([&](float* out, float* f) {
                lumox::env2bmode_device(in.get(), r.nb_samples, 2, r.norm, f, out);
            });
            expectRefused([&](float* out, float* f) {
                lumox::iq2bmode_device(asThrust(iq.get()), r.nb_samples, 2, r.norm, f, out);
            });
        }
        expectRefused([&](float* out, float* f) {
            lumox::rf2bmode_device(in.get(), r.nb_samples, 2, r.taps, r.norm, f, out);
        });
    }
}

// The largest filter the GPU takes, on lines exactly as long as the filter.
TEST(BmodeFunctionsDevice, Rf511TapsOnLinesOfTheFilterLength) {
    const size_t n = 511, lines = 2;
    const std::vector<float> rf = bmode_ref::rfLines(lines, n, 9);
    std::vector<std::complex<float>> taps(511);
    for (size_t k = 0; k < taps.size(); ++k) taps[k] = std::polar(0.002f, 0.5f * 3.14159265f * float(k));
    std::vector<float> factors(lines, 0.0f), want(rf.size());
    lumox::rf2bmode_host(const_cast<float*>(rf.data()), n, lines, taps, "max", factors.data(), want.data());
    DeviceCopy<float> d_rf(rf), out(std::vector<float>(rf.size(), 0.0f));
    // The factors now hold the maxima written by the host call. That does not influence the
    // result, since "max" works out its own normalisers.
    lumox::rf2bmode_device(d_rf.get(), n, lines, taps, "max", factors.data(), out.get());
    expectSameAmplitude(out.download(), want);
}

// Without room for the temporaries the device functions throw bad_alloc and
// hold nothing afterwards.
TEST(BmodeFunctionsDevice, OutOfDeviceMemory) {
    const size_t n = 64, lines = 4, count = n * lines;
    DeviceCopy<float> in(std::vector<float>(count, 1.0f)), out(std::vector<float>(count, 0.0f));
    DeviceCopy<std::complex<float>> iq(std::vector<std::complex<float>>(count, {1.0f, 0.0f}));
    std::vector<float> factors(lines, 1.0f);
    const std::vector<std::complex<float>> taps(5, {0.2f, 0.0f});
    const size_t before = cuda_standin::device_bytes_in_use();
    // With 256 samples the complex block takes 2048 bytes and the five taps 40. The three rf cases
    // therefore grant 0, 2048 and 2088 bytes and fail at the block, the taps and the factor copy
    // in turn.
    struct Call {
        const char* name;
        size_t room;  // bytes granted beyond what is in use
    };
    // env/iq need the factor copy; rf needs the complex block, then the taps,
    // then the factor copy: each case grants all but the last of these.
    for (const Call c : {Call{"env", 0}, Call{"iq", 0}, Call{"rf", 0}, Call{"rf", count * 8},
                         Call{"rf", count * 8 + taps.size() * 8}}) {
        SCOPED_TRACE(testing::Message() << c.name << " with " << c.room << " bytes");
        {
            // Lives in its own block so that the limit is lifted before the next case begins.
            MemoryLimit limit(before + c.room);
            const std::string name = c.name;
            EXPECT_THROW(
                {
                    if (name == "env") {
                        lumox::env2bmode_device(in.get(), n, lines, "factor", factors.data(), out.get());
                    } else if (name == "iq") {
                        lumox::iq2bmode_device(asThrust(iq.get()), n, lines, "factor", factors.data(), out.get());
                    } else {
                        lumox::rf2bmode_device(in.get(), n, lines, taps, "factor", factors.data(), out.get());
                    }
                },
                std::bad_alloc);
        }
        // Checked for each case, so memory kept after a failure is pinned to the step that failed.
        EXPECT_EQ(cuda_standin::device_bytes_in_use(), before);
    }
}

}  // namespace
