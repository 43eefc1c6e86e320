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

from echon.core.ext._gpu_arrays cimport (
    check_constructed, check_gpu_dtype, check_gpu_array, check_gpu_writable,
    check_host_aligned, element_count, gpu_extents, stated_shape)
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


cdef Py_ssize_t _output_length(bytes mode, Py_ssize_t input_size,
                               Py_ssize_t filter_size):
    # L, the samples of each output row (zero or less: nothing to compute).
    if mode == b"full":
        return input_size + filter_size - 1
    if mode == b"same":
        return max(input_size, filter_size)
    return abs(input_size - filter_size) + 1


cdef bint _check_blocks(bytes mode, Py_ssize_t input_size,
                        Py_ssize_t nb_inputs, Py_ssize_t filter_size,
                        Py_ssize_t nb_filters, object output_capacity,
                        ) except -1:
    # What the library will touch must exist: it writes B x L samples at
    # output's address, and it reads a row of a block even when that block
    # has no rows but the other side has one (the single row is paired with
    # "row 0" of the empty side).  Row counts that do not pair up are refused
    # in the library's own words: it would only print them and return.  The
    # library forms every offset into a block in an int, so each block it is
    # handed, operands as well as output, must hold fewer than 2^31 samples:
    # in "valid" mode a small output does not bound the operands.
    # output_capacity is None when unknown (a GPU array that states only
    # `ptr`).  Returns False when there is nothing to compute (no rows, or
    # rows of no samples): the CPU library does nothing then, and the GPU
    # library would fail to launch, so neither is called.
    cdef Py_ssize_t rows, length
    if not (nb_inputs == nb_filters or nb_inputs == 1 or nb_filters == 1):
        raise ValueError("Error: Shape mismatch, only NxN, 1xN and Nx1 "
                         "batched convolutions are valid")
    rows = max(nb_inputs, nb_filters)
    length = _output_length(mode, input_size, filter_size)
    if rows <= 0 or length <= 0:
        return False
    if nb_inputs == 0 and input_size > 0:
        raise IndexError("Out of bounds on buffer access (axis 0)")
    if nb_filters == 0 and filter_size > 0:
        raise IndexError("Out of bounds on buffer access (axis 0)")
    if (nb_inputs * input_size > INT_MAX or nb_filters * filter_size > INT_MAX
            or rows * length > INT_MAX):
        raise OverflowError("value too large to convert to int")
    if output_capacity is not None and output_capacity < rows * length:
        raise ValueError("output holds %d samples, the convolution writes %d "
                         "(%d rows of %d)" % (output_capacity, rows * length,
                                              rows, length))
    return True


cdef int _check_row_axes(str name, object shape, type error) except -1:
    # `input` and `filter` hold rows of samples in exactly two axes, as the
    # host method's 2-D buffers do: further axes would not be read, and an
    # empty one would leave the first two extents counting samples the
    # object does not hold. The host method refuses other numbers of axes
    # with a TypeError for `input` (no variant of its dispatch fits) and a
    # ValueError for `filter` (its buffer conversion), and so does this one.
    # A shape without a length is taken to have two entries.
    cdef Py_ssize_t axes
    try:
        axes = len(shape)
    except TypeError:
        return 0
    if axes != 2:
        raise error("%s has wrong number of dimensions (expected 2, got %d)"
                    % (name, axes))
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

    # `input` and `filter` are refused when None (a typed buffer would take
    # None as a block of no rows and no samples, and the call would write
    # zeros); an `output` of None still passes as such a block.
    def call_convolve(self, sample_t[:, ::1] input not None,
                      sample_t[:, ::1] filter not None,
                      sample_t[:, ::1] output, mode_str):
        check_constructed(self._thisptr, self)
        mode = mode_str.lower().encode("UTF-8")
        cdef int input_size = _count(input.shape[1])
        cdef int nb_inputs = _count(input.shape[0])
        cdef int filter_size = _count(filter.shape[1])
        cdef int nb_filters = _count(filter.shape[0])
        cdef sample_t* input_ptr = _first(input)
        cdef sample_t* filter_ptr = _first(filter)
        cdef sample_t* output_ptr = _first(output)
        check_host_aligned("input", input_ptr)
        check_host_aligned("filter", filter_ptr)
        check_host_aligned("output", output_ptr)
        if mode not in (b"full", b"same", b"valid"):
            raise ValueError("Invalide mode: {}".format(mode))
        if not _check_blocks(mode, input_size, nb_inputs, filter_size,
                             nb_filters, output.shape[0] * output.shape[1]):
            return np.asarray(output)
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
        check_constructed(self._thisptr, self)
        mode = mode_str.lower().encode("UTF-8")
        # Each `shape` is read once; its number of axes is tested before its
        # entries are converted.
        input_shape = input.shape
        filter_shape = filter.shape
        _check_row_axes("input", input_shape, TypeError)
        _check_row_axes("filter", filter_shape, ValueError)
        cdef int nb_inputs = input_shape[0]
        cdef int nb_filters = filter_shape[0]
        cdef int input_size = input_shape[1]
        cdef int filter_size = filter_shape[1]
        cdef size_t input_address = input.ptr
        cdef size_t filter_address = filter.ptr
        cdef size_t output_address = output.ptr
        cdef bint is_float
        cdef Py_ssize_t itemsize
        if input.dtype == np.float32:
            is_float = True
            itemsize = 4
            dtype = np.dtype(np.float32)
        elif input.dtype == np.complex64:
            is_float = False
            itemsize = 8
            dtype = np.dtype(np.complex64)
        else:
            raise TypeError("Unsupported type: {}".format(input.dtype))
        # `dtype` chose the variant; an interface of `input` must state the
        # same type.
        check_gpu_dtype("input", input, dtype)
        check_gpu_dtype("filter", filter, dtype)
        check_gpu_dtype("output", output, dtype)
        check_gpu_writable("output", output)
        if mode not in (b"full", b"same", b"valid"):
            raise ValueError("Invalid mode: {}".format(mode))
        # The two extents of `input` and `filter` are converted once (above);
        # `output` is described by the shape it states (its `shape`, or the
        # one of its CUDA array interface) when it states one, and strides it
        # states without one are judged against the B x L block the call
        # writes (with nothing to compute, L <= 0, it writes no sample: a
        # block of extent 0, which any strides fit).
        output_block = (max(nb_inputs, nb_filters),
                        max(_output_length(mode, input_size, filter_size), 0))
        output_extents = None
        output_shape = stated_shape(output)
        if output_shape is not None:
            output_extents = gpu_extents(output_shape, (), -1)
        check_gpu_array("input", input,
                        gpu_extents(input_shape, (nb_inputs, input_size), 2),
                        itemsize, input_address)
        check_gpu_array("filter", filter,
                        gpu_extents(filter_shape, (nb_filters, filter_size), 2),
                        itemsize, filter_address)
        check_gpu_array("output", output, output_extents, itemsize,
                        output_address, output_block)
        if not _check_blocks(mode, input_size, nb_inputs, filter_size,
                             nb_filters, None if output_extents is None
                             else element_count(output_extents)):
            return output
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
