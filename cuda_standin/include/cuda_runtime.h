#pragma once
// Test stand-in for the part of the CUDA runtime that liblumox uses.
//
// GPU sources (.cu) of the `emulated` build are compiled by g++ as C++
// against this header; their kernels run on the CPU: the blocks of a grid on
// OpenMP threads, the threads of a block as fibers on one OS thread, with a
// real barrier for __syncthreads(). Device memory is host memory. Work on a
// stream (kernels, asynchronous copies, memsets) is queued and runs later, in
// stream order with events honoured, at the latest when the host
// synchronises, so results are not visible to the host before that.
// Status codes, error names and texts and the launch limits are those of a
// real device, so failure paths behave as on a GPU.
//
// Not part of liblumox's API.

#ifndef CUDA_STANDIN_RUNTIME_H
#define CUDA_STANDIN_RUNTIME_H

#include "cuda_standin_prelude.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vector_types.h"

#define CUDA_STANDIN_API __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------

struct uint3 {
    unsigned int x, y, z;
};

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) noexcept
        : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) noexcept : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const noexcept { return uint3{x, y, z}; }
};

inline float2 make_float2(float x, float y) { return float2{x, y}; }
inline float3 make_float3(float x, float y, float z) { return float3{x, y, z}; }

// Same numeric codes as the CUDA runtime.
enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorCudartUnloading = 4,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidPitchValue = 12,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInsufficientDriver = 35,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchFailure = 719,
    cudaErrorUnknown = 999
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4
};

struct CUstream_st;
typedef struct CUstream_st* cudaStream_t;
struct CUevent_st;
typedef struct CUevent_st* cudaEvent_t;

// ---------------------------------------------------------------------------
// Built-in variables of a running kernel (per OS thread; the scheduler sets
// them before it runs or resumes a GPU thread).
// ---------------------------------------------------------------------------

extern __thread uint3 threadIdx CUDA_STANDIN_API;
extern __thread uint3 blockIdx CUDA_STANDIN_API;
extern __thread dim3 blockDim CUDA_STANDIN_API;
extern __thread dim3 gridDim CUDA_STANDIN_API;

// Block barrier: every thread of the block that has not returned waits here
// until all of them have arrived. Outside a kernel it does nothing.
CUDA_STANDIN_API void __syncthreads() noexcept;

// ---------------------------------------------------------------------------
// Runtime API (C linkage, as in the real runtime)
// ---------------------------------------------------------------------------

extern "C" {
CUDA_STANDIN_API const char* cudaGetErrorName(cudaError_t error) noexcept;
CUDA_STANDIN_API const char* cudaGetErrorString(cudaError_t error) noexcept;
CUDA_STANDIN_API cudaError_t cudaGetLastError() noexcept;
CUDA_STANDIN_API cudaError_t cudaPeekAtLastError() noexcept;

CUDA_STANDIN_API cudaError_t cudaMalloc(void** devPtr, size_t size) noexcept;
CUDA_STANDIN_API cudaError_t cudaFree(void* devPtr) noexcept;
CUDA_STANDIN_API cudaError_t cudaMemset(void* devPtr, int value, size_t count) noexcept;
CUDA_STANDIN_API cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count,
                                             cudaStream_t stream) noexcept;
CUDA_STANDIN_API cudaError_t cudaMemcpy(void* dst, const void* src, size_t count,
                                        enum cudaMemcpyKind kind) noexcept;
CUDA_STANDIN_API cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count,
                                             enum cudaMemcpyKind kind,
                                             cudaStream_t stream) noexcept;
CUDA_STANDIN_API cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src,
                                          size_t spitch, size_t width, size_t height,
                                          enum cudaMemcpyKind kind) noexcept;

CUDA_STANDIN_API cudaError_t cudaStreamCreate(cudaStream_t* pStream) noexcept;
CUDA_STANDIN_API cudaError_t cudaStreamDestroy(cudaStream_t stream) noexcept;
CUDA_STANDIN_API cudaError_t cudaStreamSynchronize(cudaStream_t stream) noexcept;
CUDA_STANDIN_API cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event,
                                                 unsigned int flags) noexcept;
CUDA_STANDIN_API cudaError_t cudaEventCreate(cudaEvent_t* event) noexcept;
CUDA_STANDIN_API cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) noexcept;
CUDA_STANDIN_API cudaError_t cudaEventSynchronize(cudaEvent_t event) noexcept;
CUDA_STANDIN_API cudaError_t cudaEventDestroy(cudaEvent_t event) noexcept;
CUDA_STANDIN_API cudaError_t cudaDeviceSynchronize() noexcept;
}

// Default arguments of the C++ API of the runtime.
inline cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count) noexcept {
    return cudaMemsetAsync(devPtr, value, count, nullptr);
}
inline cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count,
                                   enum cudaMemcpyKind kind) noexcept {
    return cudaMemcpyAsync(dst, src, count, kind, nullptr);
}
inline cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event) noexcept {
    return cudaStreamWaitEvent(stream, event, 0u);
}
inline cudaError_t cudaEventRecord(cudaEvent_t event) noexcept {
    return cudaEventRecord(event, nullptr);
}
template <class T>
inline cudaError_t cudaMalloc(T** devPtr, size_t size) noexcept {
    return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}

// ---------------------------------------------------------------------------
// Kernel launch
// ---------------------------------------------------------------------------

namespace cuda_standin {

// Start of the block's dynamic shared memory (the `extern __shared__` array
// of a CUDA kernel, which g++ cannot express): the bytes the launch asked
// for, contents undefined at the start of a block, as on a device. 256 guard
// bytes follow them: a write into the guard fails the launch with
// cudaErrorIllegalAddress, reported by the synchronisation that runs it. A
// write further past is not seen, except under AddressSanitizer, which
// reports any access behind the bytes asked for where it happens. Use in a
// kernel as
//   #if defined(LUMOX_GPU_EMULATED)
//     T* name = static_cast<T*>(cuda_standin::dynamic_shared_memory());
//   #else
//     extern __shared__ T name[];
//   #endif
CUDA_STANDIN_API void* dynamic_shared_memory() noexcept;

// Bytes of device memory currently held (cudaMalloc and thrust vectors),
// live stream and event handles (created and not destroyed): let tests prove
// that failure paths release everything. Live cuFFT plans: <cufft.h>.
CUDA_STANDIN_API std::size_t device_bytes_in_use() noexcept;
CUDA_STANDIN_API std::size_t live_streams() noexcept;
CUDA_STANDIN_API std::size_t live_events() noexcept;

// Runs the work queued so far that `stream` depends on (for the legacy
// default stream, null: all work), for host code about to touch device
// memory directly, as thrust's algorithms do on the OpenMP back end. An
// error of that work stays pending for cudaGetLastError.
CUDA_STANDIN_API void host_access(cudaStream_t stream) noexcept;

namespace detail {

using thread_body = void (*)(void* context);

// Checks a launch configuration and the stream; on failure records the error
// for cudaGetLastError and returns it.
CUDA_STANDIN_API cudaError_t check_launch(dim3 grid, dim3 block, std::size_t shared_bytes,
                                          cudaStream_t stream) noexcept;
// Queues a checked grid on `stream`: when it runs, body(context) once per
// GPU thread, with `shared_bytes` of dynamic shared memory per block;
// release(context) once the grid has run or is dropped. With
// illegal_argument >= 0 (the index of a pointer argument outside device
// memory) nothing of the grid runs: it fails with cudaErrorIllegalAddress
// when it runs, as a kernel that touches such an address does on a device.
CUDA_STANDIN_API cudaError_t queue_grid(dim3 grid, dim3 block, std::size_t shared_bytes,
                                        cudaStream_t stream, thread_body body, void* context,
                                        void (*release)(void*), int illegal_argument) noexcept;
CUDA_STANDIN_API cudaError_t record_error(cudaError_t error) noexcept;

// True when a kernel may be handed the address: null, or inside a device
// block (cudaMalloc, thrust's device allocator) or just past its end.
CUDA_STANDIN_API bool kernel_may_use(std::uintptr_t address) noexcept;

// True for an argument of pointer type (to an object) whose address a kernel
// may not be handed. Other arguments, also structs holding pointers, are
// not looked into.
template <class T>
bool illegal_address(const T& value) noexcept {
    if constexpr (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>) {
        return !kernel_may_use(reinterpret_cast<std::uintptr_t>(value));
    } else {
        (void)value;
        return false;
    }
}

// Index of the first such argument of a launch, -1 when there is none.
template <class Args, std::size_t... I>
int first_illegal_argument(const Args& args, std::index_sequence<I...>) noexcept {
    int found = -1;
    (void)((illegal_address(std::get<I>(args)) ? (found = static_cast<int>(I), true) : false) || ...);
    return found;
}

template <class Kernel, class Args>
struct launch_context {
    Kernel kernel;
    Args args;
    static void run(void* self) {
        auto* c = static_cast<launch_context*>(self);
        std::apply(c->kernel, c->args);
    }
    static void release(void* self) { delete static_cast<launch_context*>(self); }
};

template <class Args, std::size_t... I>
Args copy_arguments(void** args, std::index_sequence<I...>) {
    return Args(*static_cast<std::tuple_element_t<I, Args>*>(args[I])...);
}

}  // namespace detail
}  // namespace cuda_standin

// The typed launch of the runtime: `kernel` is a __global__ function (template
// instance); `args` holds the addresses of its arguments, in order. The
// arguments are copied at the launch, as the runtime does, and the grid is
// queued on `stream`. Every argument of pointer type must be null or point
// into device memory (or just past a block's end): a launch given another
// address (host memory, a released block) is accepted and its grid fails
// with cudaErrorIllegalAddress when it runs, nothing of it run, as a device
// reports the kernel's first access there; a message names the argument.
template <class... P>
inline cudaError_t cudaLaunchKernel(void (*kernel)(P...), dim3 gridDim_, dim3 blockDim_,
                                    void** args, size_t sharedMem = 0,
                                    cudaStream_t stream = 0) {
    namespace d = cuda_standin::detail;
    const cudaError_t status = d::check_launch(gridDim_, blockDim_, sharedMem, stream);
    if (status != cudaSuccess) return status;
    if (kernel == nullptr) return d::record_error(cudaErrorInvalidDeviceFunction);
    if (sizeof...(P) != 0 && args == nullptr) return d::record_error(cudaErrorInvalidValue);
    using Args = std::tuple<std::remove_cv_t<std::remove_reference_t<P>>...>;
    using Context = d::launch_context<void (*)(P...), Args>;
    Context* context = new (std::nothrow)
        Context{kernel, d::copy_arguments<Args>(args, std::index_sequence_for<P...>{})};
    if (context == nullptr) return d::record_error(cudaErrorMemoryAllocation);
    const int illegal_argument = d::first_illegal_argument(context->args, std::index_sequence_for<P...>{});
    return d::queue_grid(gridDim_, blockDim_, sharedMem, stream, &Context::run, context,
                         &Context::release, illegal_argument);
}

#endif
