#pragma once
// Execution-space keywords of CUDA C++ for g++, defined before anything else
// is included (the emulated build force-includes this file), so thrust may be
// included before or after <cuda_runtime.h>.
//
// Static __shared__ arrays become thread-local storage of the OS thread that
// runs the block: all threads of a block run as fibers on one OS thread and
// that thread runs one block at a time, so the storage is shared by exactly
// the threads of one block. They use the general-dynamic TLS model (the rest
// of the stand-in is built with initial-exec): a shared object may only take
// a few bytes of static TLS when it is loaded with dlopen.

#ifndef CUDA_STANDIN_PRELUDE_H
#define CUDA_STANDIN_PRELUDE_H

#ifndef __host__
#define __host__
#endif
#ifndef __device__
#define __device__
#endif
#ifndef __global__
#define __global__
#endif
#ifndef __shared__
#define __shared__ thread_local __attribute__((tls_model("global-dynamic")))
#endif
#ifndef __forceinline__
#define __forceinline__ inline __attribute__((always_inline))
#endif
// __restrict__ is a g++ keyword already.

#endif
