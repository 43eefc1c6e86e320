#include "lumox/beamformer/beamformer_host.h"

#include <sys/mman.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "beamformer_host_isa.h"
#include "team_barrier.h"

namespace lumox {

BeamformerHost::BeamformerHost(std::vector<float> element_positions, std::vector<float> t_axis,
                               std::vector<float> x_im_axis, std::vector<float> y_im_axis,
                               std::vector<float> z_im_axis)
    : Beamformer(std::move(element_positions), std::move(t_axis), std::move(x_im_axis), std::move(y_im_axis),
                 std::move(z_im_axis)) {}

BeamformerHost::~BeamformerHost() = default;

namespace host_detail {

namespace {

bool envIs(const char* name, const char* value) {
    const char* s = std::getenv(name);
    return s != nullptr && std::strcmp(s, value) == 0;
}

// A test or benchmark that misspells a setting would otherwise measure the
// default without a word: a value of `name` that is set, not empty and not
// one of `accepted` (null-terminated) is reported on stderr, once per value
// (the variables are read on every call), and the default applies.
void reportUnrecognised(const char* name, const char* const* accepted, const char* fallback) {
    const char* s = std::getenv(name);
    if (s == nullptr || *s == '\0') {
        return;
    }
    std::string choices;
    for (const char* const* a = accepted; *a != nullptr; ++a) {
        if (std::strcmp(s, *a) == 0) {
            return;
        }
        choices += choices.empty() ? *a : std::string(", ") + *a;
    }
    static std::mutex mutex;
    static std::set<std::string> reported;  // "NAME=value"
    std::lock_guard<std::mutex> lock(mutex);
    if (!reported.insert(std::string(name) + "=" + s).second) {
        return;
    }
    std::fprintf(stderr, "lumox: %s=\"%s\" is not recognised (accepted: %s, or unset); using %s\n", name, s,
                 choices.c_str(), fallback);
}

}  // namespace

HostIsa selectHostIsa() {
#if LUMOX_HOST_MULTI_ISA
    // __builtin_cpu_supports also checks that the operating system saves the
    // wide registers (XCR0).
    HostIsa best = HostIsa::kBaseline;
    if (__builtin_cpu_supports("avx2")) {
        best = HostIsa::kAvx2;
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq")) {
            best = HostIsa::kAvx512;
        }
    }
    static const char* const kIsaNames[] = {"baseline", "avx2", "avx512", nullptr};
    reportUnrecognised("LUMOX_HOST_ISA", kIsaNames, "the widest instruction set of the CPU");
    HostIsa limit = HostIsa::kAvx512;
    if (envIs("LUMOX_HOST_ISA", "baseline")) {
        limit = HostIsa::kBaseline;
    } else if (envIs("LUMOX_HOST_ISA", "avx2")) {
        limit = HostIsa::kAvx2;
    }
    return static_cast<int>(limit) < static_cast<int>(best) ? limit : best;
#else
    return HostIsa::kBaseline;
#endif
}

const char* hostIsaName(HostIsa isa) {
    switch (isa) {
        case HostIsa::kAvx512:
            return "avx512";
        case HostIsa::kAvx2:
            return "avx2";
        default:
            return "baseline";
    }
}

bool hostStaticSchedule() {
    static const char* const kScheduleNames[] = {"static", "dynamic", nullptr};
    reportUnrecognised("LUMOX_HOST_SCHEDULE", kScheduleNames, "the dynamic schedule");
    return envIs("LUMOX_HOST_SCHEDULE", "static");
}

bool hostForceCopy() { return envIs("LUMOX_HOST_COPY", "1"); }

void FreeFloats::operator()(float* p) const { std::free(p); }

WorkingCopy allocateWorkingCopy(size_t floats) {
    constexpr size_t kHugePage = size_t{2} << 20;
    constexpr size_t kHugeFrom = size_t{8} << 20;
    if (floats > SIZE_MAX / sizeof(float) - kHugePage) {
        throw std::bad_alloc();
    }
    const size_t bytes = floats * sizeof(float);
    void* p = nullptr;
    if (bytes >= kHugeFrom) {
        const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        p = std::aligned_alloc(kHugePage, rounded);
#if defined(MADV_HUGEPAGE)
        if (p != nullptr) {
            madvise(p, rounded, MADV_HUGEPAGE);  // a hint: refused or not, the memory is the same
        }
#endif
    } else {
        p = std::malloc(bytes > 0 ? bytes : 1);
    }
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return WorkingCopy(static_cast<float*>(p));
}

bool interleaveFrames(const float* src, size_t src_stride, size_t frames, size_t values, uint32_t comps,
                      float* dst, float bound) {
    const size_t row = frames * comps;
    int unbounded = 0;
    // Floats of frame f, value s, one at a time: the frames that the packed
    // paths below leave over, or all of them without SSE2.
    auto copy_scalar = [&](size_t f, size_t s_begin, size_t s_end) {
        const float* in = src + f * src_stride;
        for (size_t s = s_begin; s < s_end; ++s) {
            for (uint32_t k = 0; k < comps; ++k) {
                const float v = in[s * comps + k];
                dst[s * row + f * comps + k] = v;
                unbounded |= !(std::fabs(v) <= bound);
            }
        }
    };
    // Sample values per block: the block's rows of the destination (64 x
    // frames x comps floats) stay in the first-level cache while every
    // frame writes its column of them. Writing a whole channel column by
    // column instead sends each row through the cache once per frame.
    constexpr size_t kBlock = 64;
#if defined(__SSE2__)
    // Four real frames (or two complex) at a time: four values of each are
    // loaded and transposed in registers, so a store writes four floats of
    // one row instead of one.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 limit = _mm_set1_ps(bound);
    __m128 bounded = _mm_castsi128_ps(_mm_set1_epi32(-1));
    auto check = [&](__m128 v) { bounded = _mm_and_ps(bounded, _mm_cmple_ps(_mm_and_ps(v, magnitude), limit)); };
#endif
    for (size_t s0 = 0; s0 < values; s0 += kBlock) {
        const size_t s1 = std::min(values, s0 + kBlock);
        size_t f = 0;
#if defined(__SSE2__)
        if (comps == 1) {
            for (; f + 4 <= frames; f += 4) {
                const float* a = src + f * src_stride;
                const float* b = a + src_stride;
                const float* c = b + src_stride;
                const float* d = c + src_stride;
                size_t s = s0;
                for (; s + 4 <= s1; s += 4) {
                    __m128 r0 = _mm_loadu_ps(a + s);
                    __m128 r1 = _mm_loadu_ps(b + s);
                    __m128 r2 = _mm_loadu_ps(c + s);
                    __m128 r3 = _mm_loadu_ps(d + s);
                    check(r0);
                    check(r1);
                    check(r2);
                    check(r3);
                    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                    float* out = dst + s * row + f;
                    _mm_storeu_ps(out, r0);
                    _mm_storeu_ps(out + row, r1);
                    _mm_storeu_ps(out + 2 * row, r2);
                    _mm_storeu_ps(out + 3 * row, r3);
                }
                for (uint32_t j = 0; j < 4; ++j) {
                    copy_scalar(f + j, s, s1);
                }
            }
        } else if (comps == 2) {
            for (; f + 2 <= frames; f += 2) {
                const float* a = src + f * src_stride;
                const float* b = a + src_stride;
                size_t s = s0;
                for (; s + 2 <= s1; s += 2) {
                    const __m128 ra = _mm_loadu_ps(a + 2 * s);
                    const __m128 rb = _mm_loadu_ps(b + 2 * s);
                    check(ra);
                    check(rb);
                    // A complex value is 8 bytes: move them as 64-bit lanes.
                    const __m128d da = _mm_castps_pd(ra);
                    const __m128d db = _mm_castps_pd(rb);
                    float* out = dst + s * row + 2 * f;
                    _mm_storeu_ps(out, _mm_castpd_ps(_mm_unpacklo_pd(da, db)));
                    _mm_storeu_ps(out + row, _mm_castpd_ps(_mm_unpackhi_pd(da, db)));
                }
                copy_scalar(f, s, s1);
                copy_scalar(f + 1, s, s1);
            }
        }
#endif
        for (; f < frames; ++f) {
            copy_scalar(f, s0, s1);
        }
    }
#if defined(__SSE2__)
    unbounded |= _mm_movemask_ps(bounded) != 0xf;
#endif
    return unbounded == 0;
}

namespace {

// How long an early thread spins before it sleeps. Long against the spread
// of the team's arrivals on an idle machine (a tile or a chunk of the data
// pass, tens of microseconds), short against a scheduler's time slice.
constexpr std::chrono::microseconds kBarrierSpin{50};

inline void cpuRelax() {
#if defined(__SSE2__)
    _mm_pause();
#endif
}

void sleepWhile(std::atomic<uint32_t>& word, uint32_t value) {
#if defined(__linux__)
    // Returns at once if the word no longer holds `value`, or on a spurious
    // wake-up; the caller checks again.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
#else
    (void)word;
    (void)value;
    std::this_thread::yield();
#endif
}

void wakeAll(std::atomic<uint32_t>& word) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
    (void)word;
#endif
}

}  // namespace

void TeamBarrier::wait(uint32_t team) {
    if (team <= 1) {
        return;
    }
    // std::atomic<uint32_t> is a plain 32-bit word, as the futex calls need.
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex word");
    const uint32_t round = round_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == team) {
        // Last to arrive: no one else touches arrived_ before round_ moves.
        arrived_.store(0, std::memory_order_relaxed);
        round_.fetch_add(1, std::memory_order_seq_cst);
        // Either a sleeper's count is seen here, or its futex call sees the
        // new round and returns at once (both sides are sequentially
        // consistent).
        if (sleepers_.load(std::memory_order_seq_cst) != 0) {
            wakeAll(round_);
        }
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t spin = 1;; ++spin) {
        if (round_.load(std::memory_order_acquire) != round) {
            return;
        }
        cpuRelax();
        if (spin % 64 == 0 && std::chrono::steady_clock::now() - start > kBarrierSpin) {
            break;
        }
    }
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (round_.load(std::memory_order_seq_cst) == round) {
        sleepWhile(round_, round);
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace host_detail

}  // namespace lumox
