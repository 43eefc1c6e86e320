#pragma once
// Status check of CUDA runtime calls: every GPU unit of the library passes
// the status of each runtime call it makes, with a text naming that call.
// Success costs one comparison; a failure throws std::runtime_error with
//   CUDA error with code=<number>(<runtime's error name>)
//    '<call text>'

#include <cuda_runtime.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace lumox {

namespace detail {

// Kept out of line from the check so that the success path stays a single
// comparison at every call site.
[[noreturn]] inline void throwCudaError(unsigned int code, const char* name, const char* call_text) {
    std::ostringstream message;
    message << "CUDA error with code=" << code << "(" << (name != nullptr ? name : "") << ")\n '"
            << (call_text != nullptr ? call_text : "") << "'";
    throw std::runtime_error(message.str());
}

}  // namespace detail

template <typename T>
inline void check_release(T status, const char* call_text) {
    if (status == cudaSuccess) {
        return;
    }
    detail::throwCudaError(static_cast<unsigned int>(status), cudaGetErrorName(status), call_text);
}

// check_release for a runtime call whose failure also stays pending for
// cudaGetLastError() (a refused launch, a failed copy, memset, allocation or
// synchronisation). The exception reports the failure, so it is taken off
// first, lest a later, unrelated "cudaGetLastError()" check (of the next
// sound call) report it again.
inline void check_release_clear(cudaError_t status, const char* call_text) {
    if (status != cudaSuccess) {
        cudaGetLastError();
        check_release(status, call_text);
    }
}

}  // namespace lumox
