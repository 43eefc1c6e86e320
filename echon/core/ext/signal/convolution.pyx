# cython: language_level=3, embedsignature=True
# distutils: language = c++
#
# Batched direct 1-D convolution from Python: `_conv_direct_1D_host` runs
# lumox::ConvolutionDirect1DHost on NumPy arrays, `_conv_direct_1D_device`
# runs lumox::ConvolutionDirect1DDevice on GPU array objects (anything with
# `shape`, an integer device address `ptr` and, for `input`, a `dtype`).
#
# `call_convolve(input, filter, output, mode_str)` convolves the rows of
# `input` with the rows of `filter` ("full", "same" or "valid", any case)
# into `output`, B = max(rows of input, rows of filter) rows of L samples
# written from output's first element on.  The host method is fused over the
# element type of `input` (float32 -> "float", complex64 -> "float
# complex").
#
# Start-up imports only `type` and the NumPy classes of _numpy_types.pxd.

cimport echon.core.ext._numpy_types

cimport cython
from libc.limits cimport INT_MAX

from echon.core.ext.signal._conv_direct_1d cimport (
    ConvolutionDirect1DHost, ConvolutionDirect1DDevice, thrust_complex_float)

from echon.core.ext._gpu_arrays cimport check_gpu_dtype
import numpy as np


ctypedef fused sample_t:
    float
    float complex


cdef int _count(Py_ssize_t extent) except -1:
    # The library counts rows and samples in an int.
    if extent > INT_MAX:
        raise OverflowError("value too large to convert to int")
    return <int>extent


@cython.boundscheck(False)
@cython.wraparound(False)
cdef sample_t* _first(sample_t[:, ::1] view):
    # Address of element [0, 0]; an empty view (or None) has none, and the
    # library reads nothing through it (see _check_blocks).
    if view is None or view.shape[0] == 0 or view.shape[1] == 0:
        return NULL
    return &view[0, 0]


cdef int _check_blocks(bytes mode, Py_ssize_t input_size,
                       Py_ssize_t nb_inputs, Py_ssize_t filter_size,
                       Py_ssize_t nb_filters, Py_ssize_t output_capacity,
                       ) except -1:
    # What the library will touch must exist: it writes B x L samples at
    # output's address, and it reads a row of a block even when that block
    # has no rows but the other side has one (the single row is paired with
    # "row 0" of the empty side).  Mismatched row counts are left to the
    # library, which only reports them.  A negative output_capacity means
    # unknown (GPU arrays offer only `ptr`): not checked.
    cdef Py_ssize_t rows, length
    if not (nb_inputs == nb_filters or nb_inputs == 1 or nb_filters == 1):
        return 0
    rows = max(nb_inputs, nb_filters)
    if mode == b"full":
        length = input_size + filter_size - 1
    elif mode == b"same":
        length = max(input_size, filter_size)
    else:
        length = abs(input_size - filter_size) + 1
    if rows <= 0 or length <= 0:
        return 0
    if nb_inputs == 0 and input_size > 0:
        raise IndexError("Out of bounds on buffer access (axis 0)")
    if nb_filters == 0 and filter_size > 0:
        raise IndexError("Out of bounds on buffer access (axis 0)")
    if rows * length > INT_MAX:
        raise OverflowError("value too large to convert to int")
    if output_capacity >= 0 and output_capacity < rows * length:
        raise ValueError("output holds %d samples, the convolution writes %d "
                         "(%d rows of %d)" % (output_capacity, rows * length,
                                              rows, length))
    return 0


ctypedef fused device_sample_t:
    float
    thrust_complex_float


cdef int _convolve_device(ConvolutionDirect1DDevice* conv, bytes mode,
                          device_sample_t* input, int input_size,
                          int nb_inputs, device_sample_t* filter,
                          int filter_size, int nb_filters,
                          device_sample_t* output) except -1:
    if mode == b"full":
        conv.convolve_full(input, input_size, nb_inputs, filter, filter_size,
                           nb_filters, output)
    elif mode == b"same":
        conv.convolve_same(input, input_size, nb_inputs, filter, filter_size,
                           nb_filters, output)
    else:
        conv.convolve_valid(input, input_size, nb_inputs, filter, filter_size,
                            nb_filters, output)
    return 0


cdef class _conv_direct_1D_host:
    cdef ConvolutionDirect1DHost* _thisptr

    def __cinit__(self, *args, **kwargs):
        self._thisptr = new ConvolutionDirect1DHost()

    def __dealloc__(self):
        del self._thisptr

    def call_convolve(self, sample_t[:, ::1] input, sample_t[:, ::1] filter,
                      sample_t[:, ::1] output, mode_str):
        mode = mode_str.lower().encode("UTF-8")
        cdef int input_size = _count(input.shape[1])
        cdef int nb_inputs = _count(input.shape[0])
        cdef int filter_size = _count(filter.shape[1])
        cdef int nb_filters = _count(filter.shape[0])
        cdef sample_t* input_ptr = _first(input)
        cdef sample_t* filter_ptr = _first(filter)
        cdef sample_t* output_ptr = _first(output)
        if mode not in (b"full", b"same", b"valid"):
            raise ValueError("Invalide mode: {}".format(mode))
        _check_blocks(mode, input_size, nb_inputs, filter_size, nb_filters,
                      output.shape[0] * output.shape[1])
        if mode == b"full":
            self._thisptr.convolve_full(input_ptr, input_size, nb_inputs,
                                        filter_ptr, filter_size, nb_filters,
                                        output_ptr)
        elif mode == b"same":
            self._thisptr.convolve_same(input_ptr, input_size, nb_inputs,
                                        filter_ptr, filter_size, nb_filters,
                                        output_ptr)
        else:
            self._thisptr.convolve_valid(input_ptr, input_size, nb_inputs,
                                         filter_ptr, filter_size, nb_filters,
                                         output_ptr)
        return np.asarray(output)


cdef class _conv_direct_1D_device:
    cdef ConvolutionDirect1DDevice* _thisptr

    def __cinit__(self, *args, **kwargs):
        self._thisptr = new ConvolutionDirect1DDevice()

    def __dealloc__(self):
        del self._thisptr

    def call_convolve(self, input, filter, output, mode_str):
        mode = mode_str.lower().encode("UTF-8")
        cdef int nb_inputs = input.shape[0]
        cdef int nb_filters = filter.shape[0]
        cdef int input_size = input.shape[1]
        cdef int filter_size = filter.shape[1]
        cdef size_t input_address = input.ptr
        cdef size_t filter_address = filter.ptr
        cdef size_t output_address = output.ptr
        cdef bint is_float
        if input.dtype == np.float32:
            is_float = True
        elif input.dtype == np.complex64:
            is_float = False
        else:
            raise TypeError("Unsupported type: {}".format(input.dtype))
        check_gpu_dtype("filter", filter, input.dtype)
        check_gpu_dtype("output", output, input.dtype)
        if mode not in (b"full", b"same", b"valid"):
            raise ValueError("Invalid mode: {}".format(mode))
        # Only the rows are known here: `output` offers nothing but `ptr`.
        _check_blocks(mode, input_size, nb_inputs, filter_size, nb_filters,
                      -1)
        if is_float:
            _convolve_device(self._thisptr, mode, <float*>input_address,
                             input_size, nb_inputs, <float*>filter_address,
                             filter_size, nb_filters, <float*>output_address)
        else:
            _convolve_device(self._thisptr, mode,
                             <thrust_complex_float*>input_address, input_size,
                             nb_inputs, <thrust_complex_float*>filter_address,
                             filter_size, nb_filters,
                             <thrust_complex_float*>output_address)
        return output
