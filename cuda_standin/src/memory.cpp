// Device memory of the stand-in: host memory with the accounting that lets
// tests impose a device memory limit.
//
// Device blocks are those of cudaMalloc; thrust's device allocator takes its
// blocks from cudaMalloc too (include/thrust/device_allocator.h). Nothing
// else is device memory: host memory from any allocator (operator new in all
// its forms, std::pmr resources, malloc) is host memory to every check.
//
// LUMOX_STANDIN_MEMORY_LIMIT (bytes, read at every allocation) bounds the
// memory held by device blocks: beyond it cudaMalloc returns
// cudaErrorMemoryAllocation (and a thrust allocation throws thrust's
// bad_alloc, as on a real device).
//
// Releases wait for the device, as cudaFree does: queued work may still use
// the memory. LUMOX_STANDIN_FREE_FAILS (set and not "0") makes every release
// fail, as after a fault that leaves the context unusable: cudaFree returns
// cudaErrorIllegalAddress and keeps the block (lost to the context).
// LUMOX_STANDIN_MEMSET_FAILS (set and not "0") refuses every cudaMemset and
// cudaMemsetAsync the same way: cudaErrorIllegalAddress at the call, nothing
// queued.
//
// Copies compare their kind with the block table, as the runtime compares it
// with what it knows of the pointers: a pointer outside every block where
// the kind names device memory, or inside one where it names host memory,
// is refused with cudaErrorInvalidValue. cudaMemcpyDefault infers the
// direction from the table. Kernel launches check their pointer arguments
// against the same table (kernel_may_use).

#include "internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace cuda_standin {
namespace detail {
namespace {

constexpr std::size_t kAlignment = 256;  // cudaMalloc's alignment guarantee

std::mutex memory_mutex;
// cudaMalloc blocks (thrust's included) by start address (ordered, so that a
// pointer into a block finds it). Never destroyed: a block whose release
// failed stays registered, and reachable for a leak checker, until the
// process ends (memory lost to the context, not leaked by the caller), and
// releases made by other objects' static destructors still find the table.
std::map<const void*, std::size_t>& block_table() {
    static auto* table = new std::map<const void*, std::size_t>();
    return *table;
}
std::size_t bytes_in_use = 0;

std::size_t memory_limit() noexcept {
    const char* text = std::getenv("LUMOX_STANDIN_MEMORY_LIMIT");
    if (text == nullptr || *text == '\0') return SIZE_MAX;
    return static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
}

// Allocates and registers a device block of size > 0 bytes; nullptr beyond
// the limit or when the host is out of memory.
void* allocate(std::size_t size) noexcept {
    const std::size_t limit = memory_limit();
    std::lock_guard<std::mutex> lock(memory_mutex);
    if (size > limit || bytes_in_use > limit - size) return nullptr;
    // Exactly `size` bytes (aligned_alloc would need a multiple of the
    // alignment): a memory checker then sees any access past the end.
    void* p = nullptr;
    if (posix_memalign(&p, kAlignment, size) != 0) return nullptr;
    try {
        block_table().emplace(p, size);
    } catch (...) {
        std::free(p);
        return nullptr;
    }
    bytes_in_use += size;
    return p;
}

// Releases a registered block; false if p is not one.
bool release(void* p) noexcept {
    std::lock_guard<std::mutex> lock(memory_mutex);
    auto it = block_table().find(p);
    if (it == block_table().end()) return false;
    bytes_in_use -= it->second;
    block_table().erase(it);
    std::free(p);
    return true;
}

// A knob that is set and not "0".
bool knob_set(const char* name) noexcept {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' && std::strcmp(text, "0") != 0;
}

bool registered(const void* p) noexcept {
    std::lock_guard<std::mutex> lock(memory_mutex);
    return block_table().count(p) != 0;
}

bool valid_kind(cudaMemcpyKind kind) noexcept {
    return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault;
}

// True when `address` lies inside a registered block, or (with
// `end_included`) just past its last byte.
bool in_block(std::uintptr_t address, bool end_included) noexcept {
    std::lock_guard<std::mutex> lock(memory_mutex);
    // The last block starting at or before the address (one starting right
    // at its end is the next block, whose start the address is).
    auto it = block_table().upper_bound(reinterpret_cast<const void*>(address));
    if (it == block_table().begin()) return false;
    --it;
    const auto start = reinterpret_cast<std::uintptr_t>(it->first);
    const auto end = start + it->second;
    return address < end || (end_included && address == end);
}

bool on_device(const void* p) noexcept { return in_block(reinterpret_cast<std::uintptr_t>(p), false); }

// Checks an explicit kind against the pointers (cudaMemcpyDefault takes any);
// src_on_host tells where the source lies.
cudaError_t check_direction(const void* dst, const void* src, cudaMemcpyKind kind,
                            bool& src_on_host) noexcept {
    const bool dst_device = on_device(dst), src_device = on_device(src);
    src_on_host = !src_device;
    if (kind == cudaMemcpyDefault) return cudaSuccess;
    const bool want_dst_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool want_src_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    if (dst_device != want_dst_device || src_device != want_src_device) return cudaErrorInvalidValue;
    return cudaSuccess;
}

}  // namespace

bool kernel_may_use(std::uintptr_t address) noexcept { return address == 0 || in_block(address, true); }

}  // namespace detail

std::size_t device_bytes_in_use() noexcept {
    std::lock_guard<std::mutex> lock(detail::memory_mutex);
    return detail::bytes_in_use;
}

}  // namespace cuda_standin

namespace d = cuda_standin::detail;

extern "C" {

cudaError_t cudaMalloc(void** devPtr, size_t size) noexcept {
    if (devPtr == nullptr) return d::record_error(cudaErrorInvalidValue);
    if (size == 0) {
        *devPtr = nullptr;
        return cudaSuccess;
    }
    void* p = d::allocate(size);
    if (p == nullptr) return d::record_error(cudaErrorMemoryAllocation);
    *devPtr = p;
    return cudaSuccess;
}

// Waits for the device first; reports an error of the work run then.
cudaError_t cudaFree(void* devPtr) noexcept {
    const cudaError_t pending = d::drain_device();
    if (devPtr == nullptr) return d::record_error(pending);
    if (!d::registered(devPtr)) return d::record_error(cudaErrorInvalidValue);
    if (d::knob_set("LUMOX_STANDIN_FREE_FAILS")) return d::record_error(cudaErrorIllegalAddress);
    d::release(devPtr);
    return d::record_error(pending);
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) noexcept {
    if (!d::valid_stream(stream)) return d::record_error(cudaErrorInvalidResourceHandle);
    if (count == 0) return cudaSuccess;
    if (devPtr == nullptr) return d::record_error(cudaErrorInvalidValue);
    if (d::knob_set("LUMOX_STANDIN_MEMSET_FAILS")) return d::record_error(cudaErrorIllegalAddress);
    return d::enqueue(stream, [devPtr, value, count] {
        std::memset(devPtr, value, count);
        return cudaSuccess;
    });
}

// Queued on the default stream, as in the runtime: the host does not wait.
cudaError_t cudaMemset(void* devPtr, int value, size_t count) noexcept {
    return cudaMemsetAsync(devPtr, value, count, nullptr);
}

// A copy from host memory reads its source at the call (the runtime stages
// pageable memory so); everything else is read and written when the copy
// runs.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) noexcept {
    if (!d::valid_kind(kind)) return d::record_error(cudaErrorInvalidMemcpyDirection);
    if (!d::valid_stream(stream)) return d::record_error(cudaErrorInvalidResourceHandle);
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return d::record_error(cudaErrorInvalidValue);
    bool src_on_host = false;
    if (d::check_direction(dst, src, kind, src_on_host) != cudaSuccess)
        return d::record_error(cudaErrorInvalidValue);
    if (src_on_host) {
        std::shared_ptr<char> staged(new (std::nothrow) char[count], std::default_delete<char[]>());
        if (!staged) return d::record_error(cudaErrorMemoryAllocation);
        std::memcpy(staged.get(), src, count);
        return d::enqueue(stream, [dst, staged, count] {
            std::memcpy(dst, staged.get(), count);
            return cudaSuccess;
        });
    }
    return d::enqueue(stream, [dst, src, count] {
        std::memmove(dst, src, count);
        return cudaSuccess;
    });
}

// A synchronous copy goes through the default stream and waits for the
// device.
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) noexcept {
    const cudaError_t status = cudaMemcpyAsync(dst, src, count, kind, nullptr);
    if (status != cudaSuccess) return status;
    const cudaError_t pending = d::drain_device();
    d::flush_device_printf();
    return d::record_error(pending);
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                         size_t height, cudaMemcpyKind kind) noexcept {
    if (!d::valid_kind(kind)) return d::record_error(cudaErrorInvalidMemcpyDirection);
    if (width > dpitch || width > spitch) return d::record_error(cudaErrorInvalidPitchValue);
    if (width == 0 || height == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return d::record_error(cudaErrorInvalidValue);
    bool src_on_host = false;
    if (d::check_direction(dst, src, kind, src_on_host) != cudaSuccess)
        return d::record_error(cudaErrorInvalidValue);
    const cudaError_t queued = d::enqueue(nullptr, [=] {
        for (size_t row = 0; row < height; ++row)
            std::memmove(static_cast<char*>(dst) + row * dpitch,
                         static_cast<const char*>(src) + row * spitch, width);
        return cudaSuccess;
    });
    if (queued != cudaSuccess) return queued;
    const cudaError_t pending = d::drain_device();
    d::flush_device_printf();
    return d::record_error(pending);
}

}  // extern "C"
