#pragma once
// Test helper: raw device memory holding a copy of a host vector.

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace lumox_test {

template <typename T>
class DeviceCopy {
public:
    explicit DeviceCopy(const std::vector<T>& host) : n_(host.size()) {
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&ptr_), std::max<size_t>(n_, 1) * sizeof(T)), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(ptr_, host.data(), n_ * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~DeviceCopy() { cudaFree(ptr_); }
    DeviceCopy(const DeviceCopy&) = delete;
    DeviceCopy& operator=(const DeviceCopy&) = delete;
    std::vector<T> download() const {
        std::vector<T> host(n_);
        EXPECT_EQ(cudaMemcpy(host.data(), ptr_, n_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }
    T* get() const { return ptr_; }

private:
    size_t n_;
    T* ptr_ = nullptr;
};

}  // namespace lumox_test
