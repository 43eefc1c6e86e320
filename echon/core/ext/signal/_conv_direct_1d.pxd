# The batched direct 1-D convolvers of liblumox that the module
# `convolution` wraps.  The classes are header-only; their member templates
# are exported by the library for float and the complex sample type of each
# side, the template argument deduced from the pointers.  Every member is
# declared `except +`, so a library exception (the GPU status check's
# std::runtime_error) becomes the matching Python exception.

cdef extern from "lumox/signal/conv_direct_1d_host.h" namespace "lumox" nogil:
    cdef cppclass ConvolutionDirect1DHost:
        ConvolutionDirect1DHost() except +
        void convolve_full[T](const T* input, int input_size, int nb_inputs,
                              const T* filter, int filter_size, int nb_filters,
                              T* output) except +
        void convolve_same[T](const T* input, int input_size, int nb_inputs,
                              const T* filter, int filter_size, int nb_filters,
                              T* output) except +
        void convolve_valid[T](const T* input, int input_size, int nb_inputs,
                               const T* filter, int filter_size,
                               int nb_filters, T* output) except +


cdef extern from "lumox/signal/conv_direct_1d_device.h" namespace "lumox" nogil:
    # The complex sample type of GPU code (two floats, real part first).
    cdef cppclass thrust_complex_float "thrust::complex<float>":
        pass

    cdef cppclass ConvolutionDirect1DDevice:
        ConvolutionDirect1DDevice() except +
        void convolve_full[T](const T* input, int input_size, int nb_inputs,
                              const T* filter, int filter_size, int nb_filters,
                              T* output) except +
        void convolve_same[T](const T* input, int input_size, int nb_inputs,
                              const T* filter, int filter_size, int nb_filters,
                              T* output) except +
        void convolve_valid[T](const T* input, int input_size, int nb_inputs,
                               const T* filter, int filter_size,
                               int nb_filters, T* output) except +
