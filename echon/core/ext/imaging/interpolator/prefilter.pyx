# cython: language_level=3, embedsignature=True
# distutils: language = c++
#
# In-place B-spline / OMOMS prefiltering from Python: turns the samples of a
# 4-D block [..][..][..][sample] into the interpolation coefficients of an
# interpolator's scheme, channel by channel (the product of the first three
# extents is the channel count, the last extent the samples per channel).
#
#   call_prefilter_host / call_prefilter_iq_host: NumPy float32 / complex64
#       arrays, filtered on the CPU; return a new array over the same memory.
#   call_prefilter_device / call_prefilter_iq_device: GPU array objects
#       (`shape` and a device address `ptr`), filtered on the default stream
#       without waiting; return the object itself.
#
# Each function is fused on its `interpolator` argument: the interpolator's
# class picks one of seven compiled variants, each calling the library
# instance of its own scheme (NEAREST, LINEAR and KEYS filter nothing).  The
# interpolator object itself is never read.  `boundary` is a string whose
# first UTF-8 byte names the boundary rule ("m", "c", "z", either case).
#
# Module start-up imports the seven interpolator classes with an instance
# size check (24 bytes), then `type` and the NumPy classes of
# _numpy_types.pxd; the cimports below fix that order.

from echon.core.ext.lumox_types cimport (
    InterpNearest, InterpLinear, InterpKeys, InterpBspline3, InterpBspline4,
    InterpBspline5, InterpOmoms3)
from echon.core.ext.imaging.interpolator.interpolator cimport (
    _Nearest, _Linear, _Keys, _Bspline3, _Bspline4, _Bspline5, _Omoms3)
cimport echon.core.ext._numpy_types

from libc.limits cimport INT_MAX

from echon.core.ext._gpu_arrays cimport (
    check_gpu_dtype, check_gpu_array, check_gpu_writable, check_empty_axis,
    check_host_aligned, element_count, gpu_extents)
import numpy as np


# The library routines take the scheme as a template value, which Cython
# cannot spell; these forwarders take the functor type instead.
cdef extern from *:
    """
    #include <complex>
    #include "lumox/interpolation/interpolation.h"
    #include "lumox/interpolation/prefilter.h"
    #include "lumox/interpolation/prefilter_device.h"

    template <class Interp>
    static inline void echon_prefilter_host_rf(float* data, int nb_channels,
                                               int nb_samples, char boundary) {
        lumox::prefilterChannelHost<lumox::InterpSchemeOf<Interp>::value>(
            data, nb_channels, nb_samples, boundary);
    }
    template <class Interp>
    static inline void echon_prefilter_host_iq(std::complex<float>* data,
                                               int nb_channels, int nb_samples,
                                               char boundary) {
        lumox::prefilterChannelHost<lumox::InterpSchemeOf<Interp>::value>(
            data, nb_channels, nb_samples, boundary);
    }
    // Queued on the default stream; the caller synchronises when it needs
    // the result.
    template <class Interp>
    static inline void echon_prefilter_device_rf(size_t address, int nb_channels,
                                                 int nb_samples, char boundary) {
        lumox::prefilterChannelDevice<lumox::InterpSchemeOf<Interp>::value>(
            reinterpret_cast<float*>(address), nb_channels, nb_samples,
            boundary, nullptr);
    }
    template <class Interp>
    static inline void echon_prefilter_device_iq(size_t address, int nb_channels,
                                                 int nb_samples, char boundary) {
        lumox::prefilterChannelDevice<lumox::InterpSchemeOf<Interp>::value>(
            reinterpret_cast<thrust::complex<float>*>(address), nb_channels,
            nb_samples, boundary, nullptr);
    }
    """
    void prefilter_host_rf "echon_prefilter_host_rf"[Interp](
        float* data, int nb_channels, int nb_samples, char boundary) except +
    void prefilter_host_iq "echon_prefilter_host_iq"[Interp](
        float complex* data, int nb_channels, int nb_samples,
        char boundary) except +
    void prefilter_device_rf "echon_prefilter_device_rf"[Interp](
        size_t address, int nb_channels, int nb_samples, char boundary) except +
    void prefilter_device_iq "echon_prefilter_device_iq"[Interp](
        size_t address, int nb_channels, int nb_samples, char boundary) except +


# In the index order of the variant names (fuse_<index>call_prefilter_...),
# which is also the scheme's value and the order of `__signatures__`.
ctypedef fused interp_t:
    _Nearest
    _Linear
    _Keys
    _Bspline3
    _Bspline4
    _Bspline5
    _Omoms3


ctypedef fused host_sample_t:
    float
    float complex


cdef int _channel_count(Py_ssize_t e0, Py_ssize_t e1, Py_ssize_t e2) except -1:
    # The library counts channels in an int; a larger block would be filtered
    # only in part (or not at all), so it is refused instead.
    cdef Py_ssize_t channels = e0 * e1 * e2
    if channels > INT_MAX:
        raise OverflowError("value too large to convert to int")
    return <int>channels


cdef int _sample_count(Py_ssize_t extent) except -1:
    if extent > INT_MAX:
        raise OverflowError("value too large to convert to int")
    return <int>extent


cdef int _filter_host(interp_t unused, host_sample_t* data, int nb_channels,
                      int nb_samples, char bc) except -1:
    # `unused` only selects the scheme (it may be None).
    if host_sample_t is float:
        if interp_t is _Nearest:
            prefilter_host_rf[InterpNearest](data, nb_channels, nb_samples, bc)
        elif interp_t is _Linear:
            prefilter_host_rf[InterpLinear](data, nb_channels, nb_samples, bc)
        elif interp_t is _Keys:
            prefilter_host_rf[InterpKeys](data, nb_channels, nb_samples, bc)
        elif interp_t is _Bspline3:
            prefilter_host_rf[InterpBspline3](data, nb_channels, nb_samples, bc)
        elif interp_t is _Bspline4:
            prefilter_host_rf[InterpBspline4](data, nb_channels, nb_samples, bc)
        elif interp_t is _Bspline5:
            prefilter_host_rf[InterpBspline5](data, nb_channels, nb_samples, bc)
        else:
            prefilter_host_rf[InterpOmoms3](data, nb_channels, nb_samples, bc)
    else:
        if interp_t is _Nearest:
            prefilter_host_iq[InterpNearest](data, nb_channels, nb_samples, bc)
        elif interp_t is _Linear:
            prefilter_host_iq[InterpLinear](data, nb_channels, nb_samples, bc)
        elif interp_t is _Keys:
            prefilter_host_iq[InterpKeys](data, nb_channels, nb_samples, bc)
        elif interp_t is _Bspline3:
            prefilter_host_iq[InterpBspline3](data, nb_channels, nb_samples, bc)
        elif interp_t is _Bspline4:
            prefilter_host_iq[InterpBspline4](data, nb_channels, nb_samples, bc)
        elif interp_t is _Bspline5:
            prefilter_host_iq[InterpBspline5](data, nb_channels, nb_samples, bc)
        else:
            prefilter_host_iq[InterpOmoms3](data, nb_channels, nb_samples, bc)
    return 0


cdef int _filter_device(interp_t unused, bint iq, size_t address,
                        int nb_channels, int nb_samples, char bc) except -1:
    if not iq:
        if interp_t is _Nearest:
            prefilter_device_rf[InterpNearest](address, nb_channels, nb_samples, bc)
        elif interp_t is _Linear:
            prefilter_device_rf[InterpLinear](address, nb_channels, nb_samples, bc)
        elif interp_t is _Keys:
            prefilter_device_rf[InterpKeys](address, nb_channels, nb_samples, bc)
        elif interp_t is _Bspline3:
            prefilter_device_rf[InterpBspline3](address, nb_channels, nb_samples, bc)
        elif interp_t is _Bspline4:
            prefilter_device_rf[InterpBspline4](address, nb_channels, nb_samples, bc)
        elif interp_t is _Bspline5:
            prefilter_device_rf[InterpBspline5](address, nb_channels, nb_samples, bc)
        else:
            prefilter_device_rf[InterpOmoms3](address, nb_channels, nb_samples, bc)
    else:
        if interp_t is _Nearest:
            prefilter_device_iq[InterpNearest](address, nb_channels, nb_samples, bc)
        elif interp_t is _Linear:
            prefilter_device_iq[InterpLinear](address, nb_channels, nb_samples, bc)
        elif interp_t is _Keys:
            prefilter_device_iq[InterpKeys](address, nb_channels, nb_samples, bc)
        elif interp_t is _Bspline3:
            prefilter_device_iq[InterpBspline3](address, nb_channels, nb_samples, bc)
        elif interp_t is _Bspline4:
            prefilter_device_iq[InterpBspline4](address, nb_channels, nb_samples, bc)
        elif interp_t is _Bspline5:
            prefilter_device_iq[InterpBspline5](address, nb_channels, nb_samples, bc)
        else:
            prefilter_device_iq[InterpOmoms3](address, nb_channels, nb_samples, bc)
    return 0


cdef int _check_device_block(object raw_data, int nb_channels,
                             int nb_samples, size_t address,
                             Py_ssize_t itemsize) except -1:
    # The library filters nb_channels x nb_samples samples densely from the
    # address on.  The object's stated extents must hold them, in a dense
    # layout, and an empty block is refused as the host functions refuse it
    # (naming the highest empty axis of the four that give the counts) rather
    # than sent to a launch that fails.  Each entry of `shape` is converted
    # once: the first three gave the channel count by Python multiplication
    # and are converted here, the fourth is nb_samples.
    shape = raw_data.shape
    cdef Py_ssize_t e0 = shape[0]
    cdef Py_ssize_t e1 = shape[1]
    cdef Py_ssize_t e2 = shape[2]
    extents = gpu_extents(shape, (e0, e1, e2, nb_samples), 4)
    check_gpu_array("raw_data", raw_data, extents, itemsize, address)
    check_empty_axis(extents[:4])
    if element_count(extents) < <Py_ssize_t>nb_channels * nb_samples:
        raise ValueError("raw_data holds %d samples, the prefilter writes %d "
                         "(%d channels of %d)"
                         % (element_count(extents),
                            <Py_ssize_t>nb_channels * nb_samples,
                            nb_channels, nb_samples))
    return 0


def call_prefilter_host(float[:, :, :, ::1] raw_data, boundary,
                        interp_t interpolator):
    # The boundary byte is read before element 0 is taken, so an empty
    # boundary string is reported even for an empty block.
    cdef char bc = boundary.encode("UTF-8")[0]
    cdef float* data = &raw_data[0, 0, 0, 0]
    check_host_aligned("raw_data", data)
    cdef int nb_channels = _channel_count(raw_data.shape[0], raw_data.shape[1],
                                          raw_data.shape[2])
    cdef int nb_samples = _sample_count(raw_data.shape[3])
    _filter_host(interpolator, data, nb_channels, nb_samples, bc)
    return np.asarray(raw_data)


def call_prefilter_iq_host(float complex[:, :, :, ::1] raw_data, boundary,
                           interp_t interpolator):
    cdef char bc = boundary.encode("UTF-8")[0]
    cdef float complex* data = &raw_data[0, 0, 0, 0]
    check_host_aligned("raw_data", data)
    cdef int nb_channels = _channel_count(raw_data.shape[0], raw_data.shape[1],
                                          raw_data.shape[2])
    cdef int nb_samples = _sample_count(raw_data.shape[3])
    _filter_host(interpolator, data, nb_channels, nb_samples, bc)
    return np.asarray(raw_data)


def call_prefilter_device(raw_data, boundary, interp_t interpolator):
    # The channel count is the product of the first three extents, converted
    # once (not each extent on its own).
    cdef int nb_channels = raw_data.shape[0] * raw_data.shape[1] * raw_data.shape[2]
    cdef int nb_samples = raw_data.shape[3]
    cdef size_t raw_data_address = raw_data.ptr
    cdef char bc = boundary.encode("UTF-8")[0]
    check_gpu_dtype("raw_data", raw_data, np.dtype(np.float32))
    check_gpu_writable("raw_data", raw_data)
    _check_device_block(raw_data, nb_channels, nb_samples, raw_data_address,
                        4)
    _filter_device(interpolator, False, raw_data_address, nb_channels,
                   nb_samples, bc)
    return raw_data


def call_prefilter_iq_device(raw_data, boundary, interp_t interpolator):
    cdef int nb_channels = raw_data.shape[0] * raw_data.shape[1] * raw_data.shape[2]
    cdef int nb_samples = raw_data.shape[3]
    cdef size_t raw_data_address = raw_data.ptr
    cdef char bc = boundary.encode("UTF-8")[0]
    check_gpu_dtype("raw_data", raw_data, np.dtype(np.complex64))
    check_gpu_writable("raw_data", raw_data)
    _check_device_block(raw_data, nb_channels, nb_samples, raw_data_address,
                        8)
    _filter_device(interpolator, True, raw_data_address, nb_channels,
                   nb_samples, bc)
    return raw_data
