#pragma once
// Shared between the stand-in's own source files.

#include <cuda_runtime.h>

namespace cuda_standin {
namespace detail {

// True on an OS thread while it runs GPU threads of a kernel.
extern __thread bool tls_in_kernel __attribute__((visibility("hidden")));

// Writes the buffered output of device printf calls to standard output.
__attribute__((visibility("hidden"))) void flush_device_printf() noexcept;

// Registry checks of handles created by the runtime.
__attribute__((visibility("hidden"))) bool valid_stream(cudaStream_t stream) noexcept;

}  // namespace detail
}  // namespace cuda_standin
