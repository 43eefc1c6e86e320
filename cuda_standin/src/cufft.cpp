// cuFFT stand-in over FFTW (single precision): see include/cufft.h.

#include <cufft.h>
#include <fftw3.h>

#include "internal.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace {

struct PlanLayout {
    cufftType type;
    std::vector<int> n;
    std::vector<int> inembed;  // empty: inner extents are those of n
    std::vector<int> onembed;
    int istride;
    int idist;
    int ostride;
    int odist;
    int batch;
};

// Handles and FFTW's planner are process-wide; one lock for both.
std::mutex plan_mutex;
std::map<cufftHandle, PlanLayout> plans;
cufftHandle next_handle = 1;

const int* embedOrNull(const std::vector<int>& e) { return e.empty() ? nullptr : e.data(); }

// Queues on the default stream the transform that plans (FFTW_ESTIMATE does
// not touch the arrays; FFTW_UNALIGNED leaves no alignment assumption),
// executes and destroys one FFTW plan when it runs. cuFFT reports execution
// faults only through the runtime; a plan FFTW refuses leaves the output
// unwritten. Arrays outside device memory: the transform fails with
// cudaErrorIllegalAddress when it runs, nothing of it run, as the kernels of
// a device fault there.
template <typename MakePlan>
cufftResult runOnce(const void* in, const void* out, MakePlan make_plan) {
    namespace d = cuda_standin::detail;
    const bool on_device = d::kernel_may_use(reinterpret_cast<std::uintptr_t>(in)) &&
                           d::kernel_may_use(reinterpret_cast<std::uintptr_t>(out));
    if (!on_device) {
        std::fputs("cuda_standin: cuFFT array outside device memory: the transform fails with "
                   "cudaErrorIllegalAddress\n",
                   stderr);
    }
    const cudaError_t queued = d::enqueue(nullptr, [on_device, make_plan] {
        if (!on_device) {
            return cudaErrorIllegalAddress;
        }
        fftwf_plan p;
        {
            std::lock_guard<std::mutex> lock(plan_mutex);
            p = make_plan();
        }
        if (p != nullptr) {
            fftwf_execute(p);
            std::lock_guard<std::mutex> lock(plan_mutex);
            fftwf_destroy_plan(p);
        }
        return cudaSuccess;
    });
    if (queued != cudaSuccess) {
        cudaGetLastError();
        return CUFFT_ALLOC_FAILED;
    }
    return CUFFT_SUCCESS;
}

bool lookUp(cufftHandle handle, PlanLayout& layout) {
    std::lock_guard<std::mutex> lock(plan_mutex);
    const auto it = plans.find(handle);
    if (it == plans.end()) {
        return false;
    }
    layout = it->second;
    return true;
}

}  // namespace

extern "C" {

cufftResult cufftPlanMany(cufftHandle* plan, int rank, int* n, int* inembed, int istride, int idist,
                          int* onembed, int ostride, int odist, cufftType type, int batch) {
    if (plan == nullptr || n == nullptr) {
        return CUFFT_INVALID_VALUE;
    }
    if (type != CUFFT_R2C && type != CUFFT_C2C) {
        return CUFFT_INVALID_TYPE;
    }
    if (rank < 1 || rank > 3 || batch < 1) {
        return CUFFT_INVALID_SIZE;
    }
    PlanLayout layout{type, std::vector<int>(n, n + rank), {}, {}, istride, idist, ostride, odist, batch};
    for (int d = 0; d < rank; ++d) {
        if (n[d] < 1) {
            return CUFFT_INVALID_SIZE;
        }
    }
    if (inembed != nullptr && onembed != nullptr) {
        layout.inembed.assign(inembed, inembed + rank);
        layout.onembed.assign(onembed, onembed + rank);
        if (istride < 1 || ostride < 1 || idist < 1 || odist < 1) {
            return CUFFT_INVALID_VALUE;
        }
    } else {
        // Basic layout: contiguous transforms, the advanced parameters ignored.
        int inner = 1;
        for (int d = 0; d + 1 < rank; ++d) inner *= n[d];
        const int last = n[rank - 1];
        layout.istride = 1;
        layout.ostride = 1;
        layout.idist = inner * last;
        layout.odist = type == CUFFT_R2C ? inner * (last / 2 + 1) : inner * last;
    }
    std::lock_guard<std::mutex> lock(plan_mutex);
    *plan = next_handle++;
    plans.emplace(*plan, std::move(layout));
    return CUFFT_SUCCESS;
}

cufftResult cufftExecR2C(cufftHandle plan, cufftReal* idata, cufftComplex* odata) {
    PlanLayout l;
    if (!lookUp(plan, l)) {
        return CUFFT_INVALID_PLAN;
    }
    if (l.type != CUFFT_R2C) {
        return CUFFT_INVALID_TYPE;
    }
    if (idata == nullptr || odata == nullptr) {
        return CUFFT_INVALID_VALUE;
    }
    fftwf_complex* out = reinterpret_cast<fftwf_complex*>(odata);
    return runOnce(idata, odata, [l, idata, out] {
        return fftwf_plan_many_dft_r2c(static_cast<int>(l.n.size()), l.n.data(), l.batch, idata,
                                       embedOrNull(l.inembed), l.istride, l.idist, out, embedOrNull(l.onembed),
                                       l.ostride, l.odist, FFTW_ESTIMATE | FFTW_UNALIGNED | FFTW_PRESERVE_INPUT);
    });
}

cufftResult cufftExecC2C(cufftHandle plan, cufftComplex* idata, cufftComplex* odata, int direction) {
    PlanLayout l;
    if (!lookUp(plan, l)) {
        return CUFFT_INVALID_PLAN;
    }
    if (l.type != CUFFT_C2C) {
        return CUFFT_INVALID_TYPE;
    }
    if (idata == nullptr || odata == nullptr || (direction != CUFFT_FORWARD && direction != CUFFT_INVERSE)) {
        return CUFFT_INVALID_VALUE;
    }
    fftwf_complex* in = reinterpret_cast<fftwf_complex*>(idata);
    fftwf_complex* out = reinterpret_cast<fftwf_complex*>(odata);
    const int sign = direction == CUFFT_FORWARD ? FFTW_FORWARD : FFTW_BACKWARD;
    return runOnce(idata, odata, [l, in, out, sign] {
        return fftwf_plan_many_dft(static_cast<int>(l.n.size()), l.n.data(), l.batch, in, embedOrNull(l.inembed),
                                   l.istride, l.idist, out, embedOrNull(l.onembed), l.ostride, l.odist, sign,
                                   FFTW_ESTIMATE | FFTW_UNALIGNED);
    });
}

cufftResult cufftDestroy(cufftHandle plan) {
    std::lock_guard<std::mutex> lock(plan_mutex);
    return plans.erase(plan) == 1 ? CUFFT_SUCCESS : CUFFT_INVALID_PLAN;
}

}  // extern "C"

std::size_t cuda_standin::live_fft_plans() noexcept {
    std::lock_guard<std::mutex> lock(plan_mutex);
    return plans.size();
}
