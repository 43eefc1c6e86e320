#pragma once
// Stand-in shim of <thrust/device_allocator.h> (emulated build only; this
// directory comes before the CCCL headers on the search path).
//
// thrust's default device allocator (that of thrust::device_vector<T>) takes
// its memory from the device system's memory resource, which on the OpenMP
// back end is operator new. Here it takes it with cudaMalloc and gives it
// back with cudaFree, as on a device: its blocks are then device memory to
// the stand-in (counted, under the memory limit, accepted by the copy kinds
// and by kernels), and nothing else that operator new hands out is.
//
// As thrust's allocator on a device: a failed allocation throws thrust's
// bad_alloc (a std::bad_alloc); a failed release ends the process (thrust
// releases from noexcept functions and throws on a failed free).

#include_next <thrust/device_allocator.h>

#include <cuda_runtime.h>
#include <thrust/system/detail/bad_alloc.h>

#include <cstddef>
#include <cstdio>
#include <exception>

THRUST_NAMESPACE_BEGIN

template <>
class device_ptr_memory_resource<device_memory_resource> final
    : public thrust::mr::memory_resource<device_ptr<void>> {
public:
    pointer do_allocate(std::size_t bytes, std::size_t /*alignment: cudaMalloc's 256 suffices*/) override {
        void* p = nullptr;
        const cudaError_t status = cudaMalloc(&p, bytes);
        if (status != cudaSuccess) {
            cudaGetLastError();
            throw thrust::system::detail::bad_alloc(cudaGetErrorString(status));
        }
        return pointer(p);
    }

    void do_deallocate(pointer p, std::size_t, std::size_t) override {
        if (cudaFree(p.get()) != cudaSuccess) {
            std::fputs("cuda_standin: thrust released device memory while frees fail\n", stderr);
            std::terminate();
        }
    }
};

THRUST_NAMESPACE_END
