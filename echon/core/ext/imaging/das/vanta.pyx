# cython: language_level=3, embedsignature=True
# distutils: language = c++
#
# Delay-and-sum reconstruction from Python: `_vanta_host` runs
# lumox::BeamformerHost on NumPy arrays, `_vanta_device` runs
# lumox::BeamformerDevice on GPU array objects (anything with `shape` and an
# integer device address `ptr`).
#
# `call_reconstruct` (RF) and `call_reconstruct_iq` (IQ) are fused methods:
# the classes of `dummy` (delay law), `interp` and `window` choose one of
# 3 x 7 x 7 compiled variants, each calling the library instance of that
# combination.  The fused types list the classes in the index order of the
# variant names (fuse_<delay>_<interp>_<window>...), which is also the order
# of `__signatures__`.
#
# Module start-up imports the seventeen companion classes with an instance
# size check (24 bytes: object head and `_thisptr`), then `type` and the
# NumPy classes of _numpy_types.pxd.  The order of the cimports below fixes
# the order of those imports.

from echon.core.ext.lumox_types cimport (
    PlaneWave2D, PlaneWave3D, DivergingWave, IdentityWindow)
from echon.core.ext.imaging.functors.delays cimport (
    _PlaneWave2D, _PlaneWave3D, _DivergingWave2D)
from echon.core.ext.imaging.interpolator.interpolator cimport (
    _Nearest, _Linear, _Keys, _Bspline3, _Bspline4, _Bspline5, _Omoms3)
from echon.core.ext.imaging.functors.windows cimport (
    _Boxcar, _Hanning, _Hamming, _IdentityWindow, _Selfridge2D, _Selfridge3D,
    _Tukey)
cimport echon.core.ext._numpy_types

from cpython.object cimport PyTypeObject
from cython.operator cimport dereference as deref
from libc.limits cimport INT_MAX
from libcpp.vector cimport vector

from echon.core.ext.imaging.das._beamformer cimport (
    Beamformer, BeamformerHost, BeamformerDevice, thrust_complex_float,
    geometry_elements, geometry_samples, geometry_nx, geometry_ny, geometry_nz)

from echon.core.ext._gpu_arrays cimport (
    check_constructed, check_gpu_dtype, check_gpu_array, check_gpu_writable,
    check_empty_axis, check_host_aligned, element_count, gpu_extents,
    stated_shape)
import numpy as np


ctypedef fused delay_t:
    _PlaneWave2D
    _PlaneWave3D
    _DivergingWave2D

ctypedef fused interp_t:
    _Nearest
    _Linear
    _Keys
    _Bspline3
    _Bspline4
    _Bspline5
    _Omoms3

ctypedef fused window_t:
    _Boxcar
    _Hanning
    _Hamming
    _IdentityWindow
    _Selfridge2D
    _Selfridge3D
    _Tukey


# ---------------------------------------------------------------------------
# Helpers shared by the variants.  A wrong `delay` element is reported in the
# words of the argument tests that Cython generates, so a caller meets one
# set of messages.
# ---------------------------------------------------------------------------

cdef str _type_name(type cls):
    # The full dotted name of a class, as the generated argument tests print it.
    return (<PyTypeObject*>cls).tp_name.decode()


cdef type _delay_class(delay_t unused):
    if delay_t is _PlaneWave2D:
        return _PlaneWave2D
    elif delay_t is _PlaneWave3D:
        return _PlaneWave3D
    else:
        return _DivergingWave2D


cdef int _incorrect_type(str name, type expected, object given) except -1:
    raise TypeError("Argument '%s' has incorrect type (expected %s, got %s)"
                    % (name, _type_name(expected), _type_name(type(given))))


cdef int _frame_count(Py_ssize_t extent) except -1:
    # The library counts frames in an int.
    if extent > INT_MAX:
        raise OverflowError("value too large to convert to int")
    return <int>extent


cdef tuple _extents(Py_ssize_t* shape):
    return (shape[0], shape[1], shape[2], shape[3])


cdef int _check_extents(str name, tuple given, tuple expected,
                        str axes) except -1:
    # Four extents must match one by one; a GPU array object may also state
    # its block flat (or in any other number of axes), and then its element
    # count must match.
    if len(given) == 4:
        if given != expected:
            raise ValueError("%s has extents %s, expected %s (%s)"
                             % (name, given, expected, axes))
    elif element_count(given) != element_count(expected):
        raise ValueError("%s has shape %s, expected %d elements (%s)"
                         % (name, given, element_count(expected), axes))
    return 0


cdef tuple _raw_extents(const Beamformer* bf, int frames, size_t events):
    return (frames, events, geometry_elements(bf), geometry_samples(bf))


cdef tuple _image_extents(const Beamformer* bf, int frames):
    return (frames, geometry_ny(bf), geometry_nx(bf), geometry_nz(bf))


cdef int _check_arrays(const Beamformer* bf, str raw_name, tuple raw_shape,
                       str image_name, object image_shape, int frames,
                       size_t events, size_t interp_samples) except -1:
    # The library reads frames x events x elements x samples values and writes
    # frames x ny x nx x nz values, with the counts of the geometry it was
    # built with, and it steps through a channel by the interpolator's sample
    # count: arrays or an interpolator that do not match must not reach it.
    # An image whose shape is unknown (None) is not checked.
    cdef size_t samples = geometry_samples(bf)
    _check_extents(raw_name, raw_shape, _raw_extents(bf, frames, events),
                   "frames, events, elements, samples")
    if image_shape is not None:
        _check_extents(image_name, image_shape, _image_extents(bf, frames),
                       "frames, ny, nx, nz")
    if interp_samples != samples:
        raise ValueError("interp is set up for %d samples per channel, the "
                         "geometry has %d (length of t_axis)"
                         % (interp_samples, samples))
    return 0


cdef int _check_gpu_arrays(const Beamformer* bf, object raw_data_gpu,
                           tuple raw_shape, size_t raw_address,
                           object rf_image_gpu, object image_shape,
                           size_t image_address, int frames, size_t events,
                           object dtype) except -1:
    # Before the extents are compared: the element type, the layout and the
    # address of each object (and that the image may be written), then the
    # empty-axis rule of the host methods (a raw block or an image with an
    # empty axis is refused there when the address of element 0 is taken),
    # applied to the stated extents when there are four of them and to the
    # extents the call implies otherwise.
    check_gpu_dtype("raw_data_gpu", raw_data_gpu, dtype)
    check_gpu_dtype("rf_image_gpu", rf_image_gpu, dtype)
    check_gpu_writable("rf_image_gpu", rf_image_gpu)
    check_gpu_array("raw_data_gpu", raw_data_gpu, raw_shape, dtype.itemsize,
                    raw_address)
    check_gpu_array("rf_image_gpu", rf_image_gpu, image_shape, dtype.itemsize,
                    image_address, _image_extents(bf, frames))
    check_empty_axis(raw_shape if len(raw_shape) == 4
                     else _raw_extents(bf, frames, events))
    check_empty_axis(image_shape if image_shape is not None
                     and len(image_shape) == 4
                     else _image_extents(bf, frames))
    return 0


cdef size_t _collect_records(delay_t dummy, delay_t[::1] delay,
                             vector[PlaneWave2D]& domains_pw2d,
                             vector[PlaneWave3D]& domains_pw3d,
                             vector[DivergingWave]& domains_dw) except? 0:
    # One copy of the record behind each object's `_thisptr`, in event order;
    # every object must be of the variant's delay-law class (or a subclass).
    # `dummy` only selects the variant.
    cdef Py_ssize_t i
    cls = _delay_class(dummy)
    for i in range(delay.size):
        item = delay[i]
        if not isinstance(item, cls):
            _incorrect_type("delay", cls, item)
        if delay_t is _PlaneWave2D:
            domains_pw2d.push_back(deref((<_PlaneWave2D>item)._thisptr))
        elif delay_t is _PlaneWave3D:
            domains_pw3d.push_back(deref((<_PlaneWave3D>item)._thisptr))
        else:
            domains_dw.push_back(deref((<_DivergingWave2D>item)._thisptr))
    if delay_t is _PlaneWave2D:
        return domains_pw2d.size()
    elif delay_t is _PlaneWave3D:
        return domains_pw3d.size()
    else:
        return domains_dw.size()


ctypedef fused host_sample_t:
    float
    float complex

ctypedef fused device_sample_t:
    float
    thrust_complex_float


cdef int _reconstruct_host(BeamformerHost* bf, host_sample_t* raw_data,
                           int frame_number, delay_t dummy,
                           vector[PlaneWave2D]& domains_pw2d,
                           vector[PlaneWave3D]& domains_pw3d,
                           vector[DivergingWave]& domains_dw,
                           interp_t interp, window_t window,
                           host_sample_t* rf_image) except -1:
    # The library instance of the variant's sample type, delay law, scheme and
    # window; the records travel by value.  An identity window has no fields,
    # so its object's record is not read.
    cdef IdentityWindow identity
    if window_t is _IdentityWindow:
        if delay_t is _PlaneWave2D:
            bf.reconstruct(raw_data, frame_number, domains_pw2d, deref(interp._thisptr), identity, rf_image)
        elif delay_t is _PlaneWave3D:
            bf.reconstruct(raw_data, frame_number, domains_pw3d, deref(interp._thisptr), identity, rf_image)
        else:
            bf.reconstruct(raw_data, frame_number, domains_dw, deref(interp._thisptr), identity, rf_image)
    else:
        if delay_t is _PlaneWave2D:
            bf.reconstruct(raw_data, frame_number, domains_pw2d, deref(interp._thisptr), deref(window._thisptr), rf_image)
        elif delay_t is _PlaneWave3D:
            bf.reconstruct(raw_data, frame_number, domains_pw3d, deref(interp._thisptr), deref(window._thisptr), rf_image)
        else:
            bf.reconstruct(raw_data, frame_number, domains_dw, deref(interp._thisptr), deref(window._thisptr), rf_image)
    return 0


cdef int _reconstruct_device(BeamformerDevice* bf,
                             device_sample_t* raw_data,
                             int frame_number, delay_t dummy,
                             vector[PlaneWave2D]& domains_pw2d,
                             vector[PlaneWave3D]& domains_pw3d,
                             vector[DivergingWave]& domains_dw,
                             interp_t interp, window_t window,
                             device_sample_t* rf_image) except -1:
    cdef IdentityWindow identity
    if window_t is _IdentityWindow:
        if delay_t is _PlaneWave2D:
            bf.reconstruct(raw_data, frame_number, domains_pw2d, deref(interp._thisptr), identity, rf_image)
        elif delay_t is _PlaneWave3D:
            bf.reconstruct(raw_data, frame_number, domains_pw3d, deref(interp._thisptr), identity, rf_image)
        else:
            bf.reconstruct(raw_data, frame_number, domains_dw, deref(interp._thisptr), identity, rf_image)
    else:
        if delay_t is _PlaneWave2D:
            bf.reconstruct(raw_data, frame_number, domains_pw2d, deref(interp._thisptr), deref(window._thisptr), rf_image)
        elif delay_t is _PlaneWave3D:
            bf.reconstruct(raw_data, frame_number, domains_pw3d, deref(interp._thisptr), deref(window._thisptr), rf_image)
        else:
            bf.reconstruct(raw_data, frame_number, domains_dw, deref(interp._thisptr), deref(window._thisptr), rf_image)
    return 0


cdef object _gpu_image_shape(object rf_image_gpu):
    # An image object that states no shape (neither `shape` nor one in its
    # CUDA array interface) is taken to hold the image; strides it states are
    # still checked (against the image's extents).
    shape = stated_shape(rf_image_gpu)
    if shape is None:
        return None
    return gpu_extents(shape, (), 4)


# ---------------------------------------------------------------------------
# CPU reconstructor
# ---------------------------------------------------------------------------

cdef class _vanta_host:
    cdef BeamformerHost* _thisptr
    cdef object size_image

    def __cinit__(self, element_positions, t_axis, x_im_axis, y_im_axis,
                  z_im_axis):
        cdef vector[float] ep = element_positions
        cdef vector[float] t = t_axis
        cdef vector[float] x = x_im_axis
        cdef vector[float] y = y_im_axis
        cdef vector[float] z = z_im_axis
        self._thisptr = new BeamformerHost(ep, t, x, y, z)
        self.size_image = (x_im_axis.size, y_im_axis.size, z_im_axis.size)

    def __dealloc__(self):
        # Also reached when construction failed after the native object was
        # made (an axis without `size`): the object and its geometry go too.
        del self._thisptr

    @property
    def shape_image(self):
        return self.size_image

    def call_reconstruct(self, float[:, :, :, ::1] raw_data, delay_t dummy,
                         delay_t[::1] delay, interp_t interp not None,
                         window_t window not None,
                         float[:, :, :, ::1] rf_image):
        """
        Reconstruct the RF image on the CPU. Takes as input a numpy array and 
        returns a numpy array
        """
        check_constructed(self._thisptr, self)
        cdef int frame_number = _frame_count(raw_data.shape[0])
        cdef vector[PlaneWave2D] domains_pw2d
        cdef vector[PlaneWave3D] domains_pw3d
        cdef vector[DivergingWave] domains_dw
        cdef size_t events = _collect_records(dummy, delay, domains_pw2d,
                                              domains_pw3d, domains_dw)
        cdef float* raw_ptr = &raw_data[0, 0, 0, 0]
        cdef float* image_ptr = &rf_image[0, 0, 0, 0]
        check_host_aligned("raw_data", raw_ptr)
        check_host_aligned("rf_image", image_ptr)
        _check_arrays(self._thisptr, "raw_data", _extents(raw_data.shape),
                      "rf_image", _extents(rf_image.shape), frame_number,
                      events, deref(interp._thisptr).nb_samples_)
        _reconstruct_host(self._thisptr, raw_ptr, frame_number, dummy,
                          domains_pw2d, domains_pw3d, domains_dw, interp,
                          window, image_ptr)
        return np.asarray(rf_image)

    def call_reconstruct_iq(self, float complex[:, :, :, ::1] raw_data,
                            delay_t dummy, delay_t[::1] delay,
                            interp_t interp not None,
                            window_t window not None,
                            float complex[:, :, :, ::1] rf_image):
        """
        Reconstruct the IQ image on the CPU. Takes as input a numpy array and 
        returns a numpy array
        """
        check_constructed(self._thisptr, self)
        cdef int frame_number = _frame_count(raw_data.shape[0])
        cdef vector[PlaneWave2D] domains_pw2d
        cdef vector[PlaneWave3D] domains_pw3d
        cdef vector[DivergingWave] domains_dw
        cdef size_t events = _collect_records(dummy, delay, domains_pw2d,
                                              domains_pw3d, domains_dw)
        cdef float complex* raw_ptr = &raw_data[0, 0, 0, 0]
        cdef float complex* image_ptr = &rf_image[0, 0, 0, 0]
        check_host_aligned("raw_data", raw_ptr)
        check_host_aligned("rf_image", image_ptr)
        _check_arrays(self._thisptr, "raw_data", _extents(raw_data.shape),
                      "rf_image", _extents(rf_image.shape), frame_number,
                      events, deref(interp._thisptr).nb_samples_)
        _reconstruct_host(self._thisptr, raw_ptr, frame_number, dummy,
                          domains_pw2d, domains_pw3d, domains_dw, interp,
                          window, image_ptr)
        return np.asarray(rf_image)


# ---------------------------------------------------------------------------
# GPU reconstructor
# ---------------------------------------------------------------------------

cdef class _vanta_device:
    cdef BeamformerDevice* _thisptr
    cdef object size_image

    def __cinit__(self, element_positions, t_axis, x_im_axis, y_im_axis,
                  z_im_axis):
        cdef vector[float] ep = element_positions
        cdef vector[float] t = t_axis
        cdef vector[float] x = x_im_axis
        cdef vector[float] y = y_im_axis
        cdef vector[float] z = z_im_axis
        # Without a usable GPU the first device allocation throws
        # std::bad_alloc (MemoryError); `new` then releases the storage.
        self._thisptr = new BeamformerDevice(ep, t, x, y, z)
        self.size_image = (x_im_axis.size, y_im_axis.size, z_im_axis.size)

    def __dealloc__(self):
        # Releases the GPU copies of the geometry as well.
        del self._thisptr

    def call_reconstruct(self, raw_data_gpu, delay_t dummy, delay_t[::1] delay,
                         interp_t interp not None,
                         window_t window not None, rf_image_gpu):
        """
        Reconstruct the RF image on the GPU. Takes as input a GPUarray and 
        returns a GPUarray
        """
        check_constructed(self._thisptr, self)
        # `shape` is read once: entry 0 is the frame count, converted once.
        raw_shape = raw_data_gpu.shape
        cdef int frame_number = raw_shape[0]
        cdef size_t raw_data_address = raw_data_gpu.ptr
        cdef size_t rf_image_address = rf_image_gpu.ptr
        cdef vector[PlaneWave2D] domains_pw2d
        cdef vector[PlaneWave3D] domains_pw3d
        cdef vector[DivergingWave] domains_dw
        cdef size_t events = _collect_records(dummy, delay, domains_pw2d,
                                              domains_pw3d, domains_dw)
        raw_extents = gpu_extents(raw_shape, (frame_number,), 4)
        image_extents = _gpu_image_shape(rf_image_gpu)
        _check_gpu_arrays(self._thisptr, raw_data_gpu, raw_extents,
                          raw_data_address, rf_image_gpu, image_extents,
                          rf_image_address, frame_number, events,
                          np.dtype(np.float32))
        _check_arrays(self._thisptr, "raw_data_gpu", raw_extents,
                      "rf_image_gpu", image_extents, frame_number, events,
                      deref(interp._thisptr).nb_samples_)
        _reconstruct_device(self._thisptr, <float*>raw_data_address,
                            frame_number, dummy, domains_pw2d, domains_pw3d,
                            domains_dw, interp, window,
                            <float*>rf_image_address)
        return rf_image_gpu

    def call_reconstruct_iq(self, raw_data_gpu, delay_t dummy,
                            delay_t[::1] delay, interp_t interp not None,
                            window_t window not None, rf_image_gpu):
        """
        Reconstruct the IQ image on the GPU. Takes as input a GPUarray and 
        returns a GPUarray
        """
        check_constructed(self._thisptr, self)
        # `shape` is read once: entry 0 is the frame count, converted once.
        raw_shape = raw_data_gpu.shape
        cdef int frame_number = raw_shape[0]
        cdef size_t raw_data_address = raw_data_gpu.ptr
        cdef size_t rf_image_address = rf_image_gpu.ptr
        cdef vector[PlaneWave2D] domains_pw2d
        cdef vector[PlaneWave3D] domains_pw3d
        cdef vector[DivergingWave] domains_dw
        cdef size_t events = _collect_records(dummy, delay, domains_pw2d,
                                              domains_pw3d, domains_dw)
        raw_extents = gpu_extents(raw_shape, (frame_number,), 4)
        image_extents = _gpu_image_shape(rf_image_gpu)
        _check_gpu_arrays(self._thisptr, raw_data_gpu, raw_extents,
                          raw_data_address, rf_image_gpu, image_extents,
                          rf_image_address, frame_number, events,
                          np.dtype(np.complex64))
        _check_arrays(self._thisptr, "raw_data_gpu", raw_extents,
                      "rf_image_gpu", image_extents, frame_number, events,
                      deref(interp._thisptr).nb_samples_)
        _reconstruct_device(self._thisptr,
                            <thrust_complex_float*>raw_data_address,
                            frame_number, dummy, domains_pw2d, domains_pw3d,
                            domains_dw, interp, window,
                            <thrust_complex_float*>rf_image_address)
        return rf_image_gpu
