# GPU half of liblumox, built by the back end chosen with LUMOX_GPU:
#   cuda      nvcc: relocatable device code, device-linked into the library,
#             static CUDA runtime, shared cuFFT, fast math in device code.
#   emulated  the same .cu files compiled as C++ by g++ against the stand-in
#             runtime (cuda_standin/), so the GPU paths run on the CPU.

set(LUMOX_GPU_SOURCES
  src/beamformer/beamformer_device.cu
  src/interpolation/prefilter_device.cu
)
foreach(_law pw2d pw3d dw)
  foreach(_type rf iq)
    foreach(_part a b)
      list(APPEND LUMOX_GPU_SOURCES src/beamformer/beamformer_device_${_law}_${_type}_${_part}.cu)
    endforeach()
  endforeach()
endforeach()

file(GLOB _lumox_signal_gpu_sources CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/src/signal/*.cu)
list(APPEND LUMOX_GPU_SOURCES ${_lumox_signal_gpu_sources})

target_sources(lumox PRIVATE ${LUMOX_GPU_SOURCES})

if(LUMOX_GPU STREQUAL "cuda")
  # Device code is built for CMAKE_CUDA_ARCHITECTURES, which defaults to
  # nvcc's default, 75 with this toolkit (its oldest target): sm_75 machine
  # code plus compute_75 PTX that newer GPUs compile at load time. Override
  # with e.g. -DCMAKE_CUDA_ARCHITECTURES="75;86;89".
  set_target_properties(lumox PROPERTIES
    CUDA_SEPARABLE_COMPILATION ON
    CUDA_RESOLVE_DEVICE_SYMBOLS ON
    CUDA_RUNTIME_LIBRARY Static
    CUDA_STANDARD 17
    CUDA_STANDARD_REQUIRED ON)
  target_compile_options(lumox PRIVATE
    $<$<COMPILE_LANGUAGE:CUDA>:-use_fast_math>
    $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-fopenmp>
    $<$<COMPILE_LANGUAGE:CUDA>:--expt-relaxed-constexpr>)
  # Host code that includes the GPU headers (tests, the Python extension)
  # compiles with CUDA's own vector types and thrust's CUDA back end.
  set(_lumox_cuda_includes ${CUDAToolkit_INCLUDE_DIRS})
  foreach(_dir ${CUDAToolkit_INCLUDE_DIRS})
    if(EXISTS "${_dir}/cccl/thrust/version.h")
      list(APPEND _lumox_cuda_includes "${_dir}/cccl")
    endif()
  endforeach()
  target_include_directories(lumox SYSTEM PUBLIC ${_lumox_cuda_includes})
  # thrust (CUB) put their symbols in an inline namespace named after the
  # device architectures of the translation unit; g++ units have none, so
  # thrust::complex<float> would mangle differently in the library and in
  # its users, and the exported IQ instances could not be linked. One
  # namespace for all.
  target_compile_definitions(lumox PUBLIC
    LUMOX_GPU_CUDA
    THRUST_DISABLE_ABI_NAMESPACE THRUST_IGNORE_ABI_NAMESPACE_ERROR
    CUB_DISABLE_NAMESPACE_MAGIC CUB_IGNORE_NAMESPACE_MAGIC_ERROR)
  target_link_libraries(lumox PRIVATE CUDA::cufft)
  # cuFFT is a shared library. Where it lies outside the linker's default
  # directories (a toolkit from NVIDIA's wheels in a Python environment), the
  # installed liblumox keeps its directory in its run path.
  get_filename_component(_lumox_cufft_dir "${CUDA_cufft_LIBRARY}" DIRECTORY)
  if(NOT _lumox_cufft_dir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    set_property(TARGET lumox APPEND PROPERTY INSTALL_RPATH "${_lumox_cufft_dir}")
  endif()
else()
  # g++ does not know the .cu suffix: name the language explicitly.
  set_source_files_properties(${LUMOX_GPU_SOURCES} PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-xc++")
  # The stand-in lives inside liblumox (one runtime state per process, its
  # symbols exported from the library); users get its headers and flags.
  target_link_libraries(lumox
    PUBLIC cuda_standin_usage
    PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,cuda_standin>")
endif()
