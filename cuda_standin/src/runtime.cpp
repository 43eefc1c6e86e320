// Errors and the kernel scheduler of the stand-in device (streams and events:
// queue.cpp).

#include "fiber_sanitizer.h"
#include "internal.h"

#include <boost/context/detail/fcontext.hpp>
#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

__thread uint3 threadIdx = {0, 0, 0};
__thread uint3 blockIdx = {0, 0, 0};
__thread dim3 blockDim = dim3(1, 1, 1);
__thread dim3 gridDim = dim3(1, 1, 1);

namespace cuda_standin {
namespace detail {

__thread bool tls_in_kernel = false;

namespace {

// Per host thread, as in the runtime.
__thread cudaError_t tls_last_error = cudaSuccess;

// ---------------------------------------------------------------------------
// Error texts of the runtime.
// ---------------------------------------------------------------------------
struct ErrorText {
    cudaError_t code;
    const char* name;
    const char* text;
};
constexpr ErrorText kErrorTexts[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorCudartUnloading, "cudaErrorCudartUnloading", "driver shutting down"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration",
     "invalid configuration argument"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection",
     "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress",
     "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources",
     "too many resources requested for launch"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};
constexpr const char* kUnrecognised = "unrecognized error code";

const ErrorText* find_error(cudaError_t code) noexcept {
    for (const ErrorText& e : kErrorTexts)
        if (e.code == code) return &e;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Kernel scheduler
//
// Every OS thread that runs blocks owns a Worker. A block's GPU threads run
// on fibers: a fiber starts thread after thread as plain calls of the kernel
// and only leaves when a thread reaches __syncthreads(); then the next fiber
// starts the following threads. Once every thread has started, the fibers
// parked at the barrier are resumed in order, round after round, until all
// threads have returned. A block without barriers thus costs one context
// switch into a fiber and one back, whatever its size.
// ---------------------------------------------------------------------------
namespace ctx = boost::context::detail;

constexpr std::size_t kStackBytes = 128 * 1024;
constexpr std::size_t kSharedBytes = 48 * 1024;
// A block's dynamic shared memory is exactly what its launch asked for, with
// guard bytes behind it that must keep their pattern until the block ends:
// a write into them fails the launch, as a device's memory checker reports
// it (a write further past goes unseen). Under AddressSanitizer everything
// behind the bytes asked for is also poisoned, so the access itself is
// reported, however far past.
constexpr std::size_t kGuardBytes = 256;
constexpr unsigned char kGuardPattern = 0xA7;

enum class FiberStatus : std::uintptr_t { finished = 1, at_barrier = 2 };

struct Fiber {
    void* region = nullptr;  // guard page + stack
    std::size_t region_bytes = 0;
    ctx::fcontext_t context = nullptr;
    unsigned int thread = 0;  // linear index of the GPU thread it runs
    StackBounds stack;        // the usable stack, above the guard page
    void* fake_stack = nullptr;  // sanitizer state while parked
};

struct Worker {
    // Block being run.
    thread_body body = nullptr;
    void* body_context = nullptr;
    unsigned int block_threads = 0;
    unsigned int next_thread = 0;
    Fiber* current = nullptr;
    ctx::fcontext_t scheduler = nullptr;
    StackBounds scheduler_stack;  // the OS thread's stack
    void* scheduler_fake_stack = nullptr;
    std::vector<Fiber*> parked;
    std::vector<Fiber*> resuming;
    std::vector<Fiber*> idle;  // fibers whose stacks are free
    std::vector<std::unique_ptr<Fiber>> owned;
    std::size_t dynamic_bytes = 0;  // asked for by the launch being run
    std::unique_ptr<unsigned char[]> shared{new unsigned char[kSharedBytes + kGuardBytes]};

    Worker() {
        parked.reserve(1024);
        resuming.reserve(1024);
    }
    ~Worker() {
        for (auto& f : owned) munmap(f->region, f->region_bytes);
    }

    Fiber* take_fiber() {
        if (!idle.empty()) {
            Fiber* f = idle.back();
            idle.pop_back();
            return f;
        }
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        auto f = std::make_unique<Fiber>();
        f->region_bytes = kStackBytes + page;
        f->region = mmap(nullptr, f->region_bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (f->region == MAP_FAILED) throw std::bad_alloc();
        mprotect(f->region, page, PROT_NONE);  // stack overflow faults here
        f->stack = StackBounds{static_cast<char*>(f->region) + page, kStackBytes};
        owned.push_back(std::move(f));
        return owned.back().get();
    }
};

__thread Worker* tls_worker = nullptr;  // set while the OS thread runs a block

Worker& this_worker() {
    static thread_local std::unique_ptr<Worker> worker;
    if (!worker) worker = std::make_unique<Worker>();
    return *worker;
}

inline void set_thread_index(unsigned int linear) noexcept {
    const unsigned int bx = blockDim.x, by = blockDim.y;
    threadIdx.x = linear % bx;
    threadIdx.y = (linear / bx) % by;
    threadIdx.z = linear / (bx * by);
}

void fiber_main(ctx::transfer_t from) noexcept {
    Worker* w = static_cast<Worker*>(from.data);
    finish_switch(nullptr, &w->scheduler_stack);
    w->scheduler = from.fctx;
    Fiber* self = w->current;
    for (;;) {
        const unsigned int t = w->next_thread++;
        if (t >= w->block_threads) break;
        self->thread = t;
        set_thread_index(t);
        w->body(w->body_context);
    }
    // A finished fiber is never resumed: its stack is reused from scratch.
    start_switch(nullptr, w->scheduler_stack);
    ctx::jump_fcontext(w->scheduler, reinterpret_cast<void*>(FiberStatus::finished));
}

// Runs fiber f until it finishes or parks at a barrier.
void switch_to(Worker& w, Fiber* f) {
    w.current = f;
    start_switch(&w.scheduler_fake_stack, f->stack);
    const ctx::transfer_t back = ctx::jump_fcontext(f->context, &w);
    finish_switch(w.scheduler_fake_stack, nullptr);
    f->context = back.fctx;
    if (reinterpret_cast<std::uintptr_t>(back.data) ==
        static_cast<std::uintptr_t>(FiberStatus::finished))
        w.idle.push_back(f);
}

void arm_guard(Worker& w) noexcept {
    unsigned char* guard = w.shared.get() + w.dynamic_bytes;
    std::memset(guard, kGuardPattern, kGuardBytes);
#if defined(CUDA_STANDIN_ASAN)
    __asan_poison_memory_region(guard, kSharedBytes - w.dynamic_bytes + kGuardBytes);
#endif
}

// Unpoisons the guard; false if the block wrote into it.
bool disarm_guard(Worker& w) noexcept {
    const unsigned char* guard = w.shared.get() + w.dynamic_bytes;
#if defined(CUDA_STANDIN_ASAN)
    __asan_unpoison_memory_region(guard, kSharedBytes - w.dynamic_bytes + kGuardBytes);
#endif
    for (std::size_t i = 0; i < kGuardBytes; ++i)
        if (guard[i] != kGuardPattern) return false;
    return true;
}

void run_block(Worker& w) {
    w.next_thread = 0;
    w.parked.clear();
    while (w.next_thread < w.block_threads) {
        Fiber* f = w.take_fiber();
        reset_stack(f->stack);
        f->context = ctx::make_fcontext(static_cast<char*>(f->region) + f->region_bytes,
                                        kStackBytes, &fiber_main);
        switch_to(w, f);
    }
    while (!w.parked.empty()) {
        w.resuming.swap(w.parked);
        w.parked.clear();
        for (Fiber* f : w.resuming) {
            set_thread_index(f->thread);
            switch_to(w, f);
        }
        w.resuming.clear();
    }
}

}  // namespace

cudaError_t record_error(cudaError_t error) noexcept {
    if (error != cudaSuccess) tls_last_error = error;
    return error;
}

cudaError_t check_launch(dim3 grid, dim3 block, std::size_t shared_bytes,
                         cudaStream_t stream) noexcept {
    const bool bad_grid = grid.x == 0 || grid.y == 0 || grid.z == 0 || grid.x > 2147483647u ||
                          grid.y > 65535u || grid.z > 65535u;
    const std::uint64_t threads = std::uint64_t{block.x} * block.y * block.z;
    const bool bad_block = threads == 0 || threads > 1024 || block.x > 1024 || block.y > 1024 ||
                           block.z > 64;
    if (bad_grid || bad_block || shared_bytes > kSharedBytes)
        return record_error(cudaErrorInvalidConfiguration);
    if (!valid_stream(stream)) return record_error(cudaErrorInvalidResourceHandle);
    return cudaSuccess;
}

cudaError_t run_grid(dim3 grid, dim3 block, std::size_t shared_bytes, thread_body body,
                     void* context) noexcept {
    const std::int64_t blocks = std::int64_t{grid.x} * grid.y * grid.z;
    const unsigned int threads = block.x * block.y * block.z;
    bool out_of_memory = false;
    bool overrun = false;
    const dim3 saved_block = blockDim, saved_grid = gridDim;
    const uint3 saved_thread = threadIdx, saved_index = blockIdx;
#pragma omp parallel if (blocks > 1)
    {
        blockDim = block;
        gridDim = grid;
        tls_in_kernel = true;
        Worker* w = nullptr;
        const std::int64_t gx = grid.x, gxy = std::int64_t{grid.x} * grid.y;
        // Guided: large shares first, single blocks at the end, so that
        // blocks of uneven cost (one heavy thread each, say) still spread.
#pragma omp for schedule(guided)
        for (std::int64_t b = 0; b < blocks; ++b) {
            try {
                if (w == nullptr) {
                    w = &this_worker();
                    w->body = body;
                    w->body_context = context;
                    w->block_threads = threads;
                    w->dynamic_bytes = shared_bytes;
                    tls_worker = w;
                }
                blockIdx.x = static_cast<unsigned int>(b % gx);
                blockIdx.y = static_cast<unsigned int>((b % gxy) / gx);
                blockIdx.z = static_cast<unsigned int>(b / gxy);
                arm_guard(*w);
                try {
                    run_block(*w);
                } catch (...) {
                    disarm_guard(*w);
                    throw;
                }
                if (!disarm_guard(*w)) {
#pragma omp atomic write
                    overrun = true;
                }
            } catch (const std::bad_alloc&) {
                // No fiber stack for this block: report the launch as failed.
#pragma omp atomic write
                out_of_memory = true;
            }
        }
        tls_in_kernel = false;
        tls_worker = nullptr;
        blockDim = saved_block;
        gridDim = saved_grid;
        threadIdx = saved_thread;
        blockIdx = saved_index;
    }
    if (overrun) return cudaErrorIllegalAddress;
    if (out_of_memory) return cudaErrorLaunchOutOfResources;
    return cudaSuccess;
}

}  // namespace detail

void* dynamic_shared_memory() noexcept {
    detail::Worker* w = detail::tls_worker;
    return w != nullptr ? w->shared.get() : nullptr;
}

}  // namespace cuda_standin

namespace d = cuda_standin::detail;

void __syncthreads() noexcept {
    d::Worker* w = d::tls_worker;
    if (w == nullptr || w->current == nullptr) return;
    d::Fiber* self = w->current;
    w->parked.push_back(self);
    d::start_switch(&self->fake_stack, w->scheduler_stack);
    const boost::context::detail::transfer_t back = boost::context::detail::jump_fcontext(
        w->scheduler, reinterpret_cast<void*>(d::FiberStatus::at_barrier));
    d::finish_switch(self->fake_stack, &w->scheduler_stack);
    w->scheduler = back.fctx;
}

extern "C" {

const char* cudaGetErrorName(cudaError_t error) noexcept {
    const d::ErrorText* e = d::find_error(error);
    return e != nullptr ? e->name : d::kUnrecognised;
}

const char* cudaGetErrorString(cudaError_t error) noexcept {
    const d::ErrorText* e = d::find_error(error);
    return e != nullptr ? e->text : d::kUnrecognised;
}

cudaError_t cudaGetLastError() noexcept {
    const cudaError_t e = d::tls_last_error;
    d::tls_last_error = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError() noexcept { return d::tls_last_error; }

}  // extern "C"
