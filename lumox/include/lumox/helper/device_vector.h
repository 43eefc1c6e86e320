#pragma once
// GPU arrays held by library objects.
//
// thrust releases device memory from noexcept destructors; with its own
// allocator a failed release (cudaFree fails, for example, once a faulting
// kernel has left an error in the context) throws there and ends the process.
// DeviceAllocator is thrust's device allocator except that a failed release
// is dropped: the memory is then lost to the context anyway. Allocation
// failures still throw thrust's bad_alloc.

#include <thrust/device_allocator.h>
#include <thrust/device_vector.h>

namespace lumox {

template <typename T>
class DeviceAllocator : public thrust::device_allocator<T> {
    using base = thrust::device_allocator<T>;

public:
    template <typename U>
    struct rebind {
        using other = DeviceAllocator<U>;
    };

    __host__ DeviceAllocator() {}
    __host__ DeviceAllocator(const DeviceAllocator& other) : base(other) {}
    template <typename U>
    __host__ DeviceAllocator(const DeviceAllocator<U>& other) : base(other) {}
    DeviceAllocator& operator=(const DeviceAllocator&) = default;

    __host__ void deallocate(typename base::pointer p, typename base::size_type n) noexcept {
        try {
            base::deallocate(p, n);
        } catch (...) {
        }
    }
};

template <typename T>
using DeviceVector = thrust::device_vector<T, DeviceAllocator<T>>;

}  // namespace lumox
