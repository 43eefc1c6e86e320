#pragma once
// thrust execution policy for work "on a stream" in the emulated build.
//
// thrust runs on its OpenMP back end here, where stream-specific policies
// (thrust::cuda::par.on(stream)) do not exist: an algorithm runs at once on
// the calling thread's OpenMP team and touches device memory directly. So
// that it still comes after the work queued on the stream (for the legacy
// default stream, null: all queued work), building the policy first runs that
// work; use it in the call, `thrust::transform(thrust_policy(s), ...)`.
// thrust's own copies between host and device vectors do not wait: synchronise
// before them.
//
// The algorithms named below check their device_ptr arguments (also inside
// a device vector's iterators and transform iterators) before they run: one
// that is not null and points outside device memory (cudaMalloc blocks,
// thrust's device vectors; a block's end is accepted) is refused with
// thrust::system_error, code cudaErrorIllegalAddress of the "cuda" category,
// as thrust reports the fault of its kernel on a device; nothing runs and no
// error is left pending. Raw pointers, other iterators and the algorithms
// not named are not checked.

#include <cuda_runtime.h>
#include <thrust/copy.h>
#include <thrust/count.h>
#include <thrust/device_ptr.h>
#include <thrust/extrema.h>
#include <thrust/fill.h>
#include <thrust/for_each.h>
#include <thrust/iterator/detail/normal_iterator.h>
#include <thrust/iterator/transform_iterator.h>
#include <thrust/logical.h>
#include <thrust/reduce.h>
#include <thrust/scan.h>
#include <thrust/sequence.h>
#include <thrust/system/error_code.h>
#include <thrust/system/omp/execution_policy.h>
#include <thrust/system/system_error.h>
#include <thrust/transform.h>
#include <thrust/transform_reduce.h>

#include <cstdint>
#include <string>
#include <utility>

namespace cuda_standin {

// thrust's OpenMP policy, with the checks above.
struct checked_policy : thrust::system::omp::execution_policy<checked_policy> {};

inline checked_policy thrust_policy(cudaStream_t stream) noexcept {
    host_access(stream);
    return checked_policy();
}

namespace detail {

// The runtime's error names and texts, as thrust's "cuda" category gives them.
class cuda_error_category : public thrust::error_category {
public:
    const char* name() const override { return "cuda"; }
    std::string message(int ev) const override {
        const cudaError_t e = static_cast<cudaError_t>(ev);
        return std::string(cudaGetErrorName(e)) + ": " + cudaGetErrorString(e);
    }
};

inline const thrust::error_category& cuda_category() {
    static const cuda_error_category category;
    return category;
}

// True when an argument holds a device_ptr that a device may not use.
template <class A>
bool outside_device(const A&) {
    return false;
}
template <class T>
bool outside_device(const thrust::device_ptr<T>& p) {
    return !kernel_may_use(reinterpret_cast<std::uintptr_t>(thrust::raw_pointer_cast(p)));
}
template <class P>
bool outside_device(const thrust::detail::normal_iterator<P>& it) {
    return outside_device(it.base());
}
template <class F, class I, class R, class V>
bool outside_device(const thrust::transform_iterator<F, I, R, V>& it) {
    return outside_device(it.base());
}

template <class... A>
void check_device_arguments(const char* algorithm, const A&... args) {
    int index = 0, found = -1;
    (void)((outside_device(args) ? (found = index, true) : (++index, false)) || ...);
    if (found >= 0) {
        throw thrust::system_error(cudaErrorIllegalAddress, cuda_category(),
                                   std::string("thrust::") + algorithm + ": argument " +
                                       std::to_string(found + 1) +
                                       " is a device_ptr outside device memory (cuda_standin)");
    }
}

}  // namespace detail

// thrust dispatches an algorithm called with a checked_policy to these
// overloads (found by argument-dependent lookup, an exact match for the
// policy): they check, then run thrust's OpenMP algorithm.
#define CUDA_STANDIN_CHECKED_ALGORITHM(name)                                                   \
    template <class... A>                                                                      \
    auto name(checked_policy&, A&&... args)                                                    \
        ->decltype(thrust::name(thrust::omp::par, std::forward<A>(args)...)) {                 \
        detail::check_device_arguments(#name, args...);                                        \
        return thrust::name(thrust::omp::par, std::forward<A>(args)...);                       \
    }

CUDA_STANDIN_CHECKED_ALGORITHM(all_of)
CUDA_STANDIN_CHECKED_ALGORITHM(any_of)
CUDA_STANDIN_CHECKED_ALGORITHM(copy)
CUDA_STANDIN_CHECKED_ALGORITHM(copy_n)
CUDA_STANDIN_CHECKED_ALGORITHM(count)
CUDA_STANDIN_CHECKED_ALGORITHM(count_if)
CUDA_STANDIN_CHECKED_ALGORITHM(exclusive_scan)
CUDA_STANDIN_CHECKED_ALGORITHM(fill)
CUDA_STANDIN_CHECKED_ALGORITHM(fill_n)
CUDA_STANDIN_CHECKED_ALGORITHM(for_each)
CUDA_STANDIN_CHECKED_ALGORITHM(for_each_n)
CUDA_STANDIN_CHECKED_ALGORITHM(inclusive_scan)
CUDA_STANDIN_CHECKED_ALGORITHM(max_element)
CUDA_STANDIN_CHECKED_ALGORITHM(min_element)
CUDA_STANDIN_CHECKED_ALGORITHM(none_of)
CUDA_STANDIN_CHECKED_ALGORITHM(reduce)
CUDA_STANDIN_CHECKED_ALGORITHM(reduce_by_key)
CUDA_STANDIN_CHECKED_ALGORITHM(sequence)
CUDA_STANDIN_CHECKED_ALGORITHM(transform)
CUDA_STANDIN_CHECKED_ALGORITHM(transform_reduce)

#undef CUDA_STANDIN_CHECKED_ALGORITHM

}  // namespace cuda_standin
