#pragma once
// Test helper of the stand-in tests: device memory (a cudaMalloc block) of
// n elements, read and written by the host directly (device memory is host
// memory). Kernels and cuFFT transforms may only be handed device memory.

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace cuda_standin_test {

template <class T>
class DeviceArray {
public:
    DeviceArray(std::size_t n, T value) : n_(n) {
        EXPECT_EQ(cudaMalloc(&p_, n * sizeof(T)), cudaSuccess);
        std::fill(p_, p_ + n, value);
    }
    explicit DeviceArray(const std::vector<T>& values) : DeviceArray(values.size(), T()) {
        std::copy(values.begin(), values.end(), p_);
    }
    ~DeviceArray() { cudaFree(p_); }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;
    T* data() const { return p_; }
    T& operator[](std::size_t i) const { return p_[i]; }
    std::vector<T> host() const { return std::vector<T>(p_, p_ + n_); }

private:
    std::size_t n_;
    T* p_ = nullptr;
};

}  // namespace cuda_standin_test
