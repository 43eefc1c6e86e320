#pragma once
// Shared between the stand-in's own source files.

#include <cuda_runtime.h>

#include <cstddef>
#include <functional>

namespace cuda_standin {
namespace detail {

// True on an OS thread while it runs GPU threads of a kernel.
extern __thread bool tls_in_kernel __attribute__((visibility("hidden")));

// Writes the buffered output of device printf calls to standard output.
__attribute__((visibility("hidden"))) void flush_device_printf() noexcept;

// Registry check of stream handles (null, the legacy default stream, is valid).
__attribute__((visibility("hidden"))) bool valid_stream(cudaStream_t stream) noexcept;

// Runs every thread of a checked grid: body(context) once per GPU thread,
// each block with `shared_bytes` of dynamic shared memory.
__attribute__((visibility("hidden"))) cudaError_t run_grid(dim3 grid, dim3 block,
                                                           std::size_t shared_bytes,
                                                           thread_body body,
                                                           void* context) noexcept;

// Work of a stream; its status is an asynchronous error, reported by the
// synchronising call that runs it.
using Work = std::function<cudaError_t()>;

// Queues work on a valid stream; cudaErrorMemoryAllocation (recorded) when
// the queue cannot take it.
__attribute__((visibility("hidden"))) cudaError_t enqueue(cudaStream_t stream, Work work) noexcept;

// Runs queued work until everything queued so far has run (the device, or
// the legacy default stream), or until `stream`'s queue is empty. Returns the
// first error of the work run (not recorded).
__attribute__((visibility("hidden"))) cudaError_t drain_device() noexcept;
__attribute__((visibility("hidden"))) cudaError_t drain_stream(cudaStream_t stream) noexcept;

}  // namespace detail
}  // namespace cuda_standin
