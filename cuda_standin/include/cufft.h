#pragma once
// Stand-in for the part of cuFFT that liblumox uses, for the emulated device:
// batched single-precision transforms computed by FFTW on the host (device
// memory is host memory). Written for this project from the calls the
// library makes; not the toolkit's header.
//
// A plan only records its layout; every execution plans (FFTW_ESTIMATE),
// executes and destroys an FFTW plan, so that no FFTW plan outlives a call
// (FFTW's clean-up, which the CPU analytic signal runs after each call,
// invalidates all plans of the process). Executions are queued on the
// default stream and run in its order. Like FFTW itself, plan creation and
// execution must not run concurrently with other FFTW use in the process.

#include <cuda_runtime.h>

typedef int cufftHandle;
typedef float cufftReal;
typedef float2 cufftComplex;

// Status codes, with the library's numbers.
typedef enum cufftResult_t {
    CUFFT_SUCCESS = 0,
    CUFFT_INVALID_PLAN = 1,
    CUFFT_ALLOC_FAILED = 2,
    CUFFT_INVALID_TYPE = 3,
    CUFFT_INVALID_VALUE = 4,
    CUFFT_INTERNAL_ERROR = 5,
    CUFFT_EXEC_FAILED = 6,
    CUFFT_SETUP_FAILED = 7,
    CUFFT_INVALID_SIZE = 8,
    CUFFT_UNALIGNED_DATA = 9
} cufftResult;

// Transform types (only the single-precision ones).
typedef enum cufftType_t {
    CUFFT_R2C = 0x2a,
    CUFFT_C2R = 0x2c,
    CUFFT_C2C = 0x29
} cufftType;

// Direction of a complex transform: the sign of the exponent.
#define CUFFT_FORWARD -1
#define CUFFT_INVERSE 1

#ifdef __cplusplus
extern "C" {
#endif

// Advanced-layout batched plan: element x of transform b sits at
// b * idist + x * istride (input) and b * odist + x * ostride (output) for
// rank 1; inembed/onembed give the storage extents of the inner dimensions
// (NULL: the plan is contiguous, strides and distances are ignored). Supported
// types: CUFFT_R2C and CUFFT_C2C. Sizes and batch must be positive
// (CUFFT_INVALID_SIZE otherwise); `plan` must not be NULL (CUFFT_INVALID_VALUE).
cufftResult cufftPlanMany(cufftHandle* plan, int rank, int* n, int* inembed, int istride, int idist,
                          int* onembed, int ostride, int odist, cufftType type, int batch);

// Unknown or destroyed handle, or a plan of another type: CUFFT_INVALID_PLAN
// or CUFFT_INVALID_TYPE. In place when idata == odata.
cufftResult cufftExecR2C(cufftHandle plan, cufftReal* idata, cufftComplex* odata);
cufftResult cufftExecC2C(cufftHandle plan, cufftComplex* idata, cufftComplex* odata, int direction);

// CUFFT_INVALID_PLAN for an unknown or already destroyed handle.
cufftResult cufftDestroy(cufftHandle plan);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace cuda_standin {
// Plans made and not destroyed: lets tests prove that every plan is released.
CUDA_STANDIN_API std::size_t live_fft_plans() noexcept;
}  // namespace cuda_standin
#endif
