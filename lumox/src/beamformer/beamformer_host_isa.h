#pragma once
// Instruction sets the CPU tile kernel is built for, and the choice among
// them at run time.
//
// The kernel is compiled three times from one template: for baseline x86-64
// (SSE2), for AVX2 and for AVX-512, the latter two as functions carrying a
// target attribute (and `flatten`, so that the functors are inlined into them
// and compiled for that instruction set). Only those entry functions carry
// the attribute: every out-of-line copy of a shared inline function stays
// baseline code, so the library runs on any x86-64. None of the three enables
// fused multiply-add contraction (the library builds with -ffp-contract=off)
// or fast math, and packed +, -, *, /, sqrt, compares and conversions round
// like their scalar forms: the three give the same bits.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lumox {
namespace host_detail {

enum class HostIsa : int { kBaseline = 0, kAvx2 = 1, kAvx512 = 2 };

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LUMOX_HOST_MULTI_ISA 1
#define LUMOX_TARGET_AVX2 __attribute__((target("avx2")))
#define LUMOX_TARGET_AVX512 \
    __attribute__((target("avx2,avx512f,avx512vl,avx512bw,avx512dq,prefer-vector-width=512")))
#else
#define LUMOX_HOST_MULTI_ISA 0
#define LUMOX_TARGET_AVX2
#define LUMOX_TARGET_AVX512
#endif

// Widest instruction set that both this CPU and the environment variable
// LUMOX_HOST_ISA (baseline, avx2 or avx512; unset or empty: no limit) allow.
// Read on every call, so a test or benchmark may change it between calls;
// any other value is reported once on stderr and sets no limit.
HostIsa selectHostIsa();

// Name of an instruction set as LUMOX_HOST_ISA spells it.
const char* hostIsaName(HostIsa isa);

// Tile schedule of the reconstructor: dynamic (default) or, with the
// environment variable LUMOX_HOST_SCHEDULE=static, the static split
// (`dynamic`, empty or unset: the default; any other value is reported once
// on stderr and means the default).
bool hostStaticSchedule();

// With LUMOX_HOST_COPY=1 the reconstructor makes its working copy also where
// it would read the caller's data directly (one frame, no prefilter); for
// measuring what the copy costs.
bool hostForceCopy();

// Uninitialised floats for the reconstructor's working copy, released with
// std::free. A large copy (from 8 MiB) starts on a 2 MiB boundary and asks
// the kernel for transparent huge pages: far fewer page faults when the
// data pass first touches it, and fewer TLB misses when the tiles read it.
struct FreeFloats {
    void operator()(float* p) const;
};
using WorkingCopy = std::unique_ptr<float[], FreeFloats>;
WorkingCopy allocateWorkingCopy(size_t floats);

// Copies one channel of `frames` frames into the working layout, frame
// fastest: dst[s * frames * comps + f * comps + k] = src[f * src_stride +
// s * comps + k] for the sample values s < values (comps floats each, 1 or
// 2). Values are moved as bits, never through arithmetic. Returns whether
// every float copied is at most `bound` in magnitude (a NaN is not).
bool interleaveFrames(const float* src, size_t src_stride, size_t frames, size_t values, uint32_t comps,
                      float* dst, float bound);

}  // namespace host_detail
}  // namespace lumox
