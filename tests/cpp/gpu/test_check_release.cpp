// Status check of CUDA runtime calls: exact message bytes.

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "lumox/helper/check_release.h"

namespace {

TEST(CheckRelease, SuccessReturns) { EXPECT_NO_THROW(lumox::check_release(cudaSuccess, "cudaDeviceSynchronize()")); }

// One failing call: the status and call text handed to check_release, and the complete what() text
// they must produce.
struct MessageCase {
    cudaError_t status;
    const char* call_text;
    const char* message;
};

// A message holds the numeric code, the enumerator name in parentheses, a newline plus one space,
// then the call text in single quotes. An empty text therefore still ends in '', and the long
// kernel launch must come through uncut.
const MessageCase kMessages[] = {
    {cudaErrorMemoryAllocation, "cudaDeviceSynchronize()",
     "CUDA error with code=2(cudaErrorMemoryAllocation)\n 'cudaDeviceSynchronize()'"},
    {cudaErrorInvalidConfiguration,
     "cudaLaunchKernel( (void*)reconstruct_kernel<T, Delay, Interp, Apod>, grid_size, block_size, kernel_args, 0, "
     "stream[stream_idx] )",
     "CUDA error with code=9(cudaErrorInvalidConfiguration)\n 'cudaLaunchKernel( (void*)reconstruct_kernel<T, "
     "Delay, Interp, Apod>, grid_size, block_size, kernel_args, 0, stream[stream_idx] )'"},
    {cudaErrorInvalidConfiguration, "", "CUDA error with code=9(cudaErrorInvalidConfiguration)\n ''"},
    {cudaErrorInsufficientDriver, "x", "CUDA error with code=35(cudaErrorInsufficientDriver)\n 'x'"},
    {cudaErrorIllegalAddress, "cudaGetLastError()",
     "CUDA error with code=700(cudaErrorIllegalAddress)\n 'cudaGetLastError()'"},
};

TEST(CheckRelease, FailureThrowsTwoLineMessage) {
    for (const MessageCase& c : kMessages) {
        // All rows share the same assertions, so the trace tells which one failed.
        SCOPED_TRACE(c.message);
        try {
            lumox::check_release(c.status, c.call_text);
            // Reached only when check_release returns; the failure is non-fatal, so later rows
            // still run.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // The std::string makes this compare characters; two char pointers would compare
            // addresses.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
