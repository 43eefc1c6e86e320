#pragma once
// thrust execution policy for work "on a stream" in the emulated build.
//
// thrust runs on its OpenMP back end here, where stream-specific policies
// (thrust::cuda::par.on(stream)) do not exist. Work on a stream runs at once
// in this stand-in, so every stream is in order with the policy that runs the
// algorithm immediately on the calling thread's OpenMP team.

#include <cuda_runtime.h>
#include <thrust/system/omp/execution_policy.h>

namespace cuda_standin {

inline const auto& thrust_policy(cudaStream_t /*stream*/) noexcept { return thrust::omp::par; }

}  // namespace cuda_standin
