# The two reconstructors of liblumox that the module `vanta` wraps.
#
# `reconstruct` is a member template exported by the library for every
# combination of sample type, delay law, interpolation functor and window;
# the template arguments are deduced from the call's arguments.  Every call
# that can throw is declared `except +`, so a library exception becomes the
# matching Python exception (std::bad_alloc -> MemoryError, other
# std::exception -> RuntimeError, ...) instead of ending the process.

from libcpp.vector cimport vector


cdef extern from "lumox/beamformer/beamformer.h" namespace "lumox" nogil:
    cdef cppclass Beamformer:
        pass


# The geometry that a reconstructor was built with, read from its own copies
# (the lengths of its vectors), so that the module can refuse arrays that do
# not match it.
cdef extern from *:
    """
    #include "lumox/beamformer/beamformer.h"
    static inline size_t echon_geometry_elements(const lumox::Beamformer* b)
    { return b->element_positions_.size(); }
    static inline size_t echon_geometry_samples(const lumox::Beamformer* b)
    { return b->t_axis_.size(); }
    static inline size_t echon_geometry_nx(const lumox::Beamformer* b)
    { return b->x_im_axis_.size(); }
    static inline size_t echon_geometry_ny(const lumox::Beamformer* b)
    { return b->y_im_axis_.size(); }
    static inline size_t echon_geometry_nz(const lumox::Beamformer* b)
    { return b->z_im_axis_.size(); }
    """
    size_t geometry_elements "echon_geometry_elements"(const Beamformer* b)
    size_t geometry_samples "echon_geometry_samples"(const Beamformer* b)
    size_t geometry_nx "echon_geometry_nx"(const Beamformer* b)
    size_t geometry_ny "echon_geometry_ny"(const Beamformer* b)
    size_t geometry_nz "echon_geometry_nz"(const Beamformer* b)


cdef extern from "lumox/beamformer/beamformer_host.h" namespace "lumox" nogil:
    cdef cppclass BeamformerHost(Beamformer):
        BeamformerHost(vector[float] element_positions, vector[float] t_axis,
                       vector[float] x_im_axis, vector[float] y_im_axis,
                       vector[float] z_im_axis) except +
        void reconstruct[T, Delay, Interp, Apod](
            const T* raw_data, int nb_frames, vector[Delay] delay,
            Interp interp, Apod window, T* rf_image) except +


cdef extern from "lumox/beamformer/beamformer_device.h" namespace "lumox" nogil:
    # The IQ sample type of GPU code (two floats, real part first).
    cdef cppclass thrust_complex_float "thrust::complex<float>":
        pass

    cdef cppclass BeamformerDevice(Beamformer):
        BeamformerDevice(vector[float] element_positions, vector[float] t_axis,
                         vector[float] x_im_axis, vector[float] y_im_axis,
                         vector[float] z_im_axis) except +
        void reconstruct[T, Delay, Interp, Apod](
            const T* raw_data, int nb_frames, vector[Delay] delay,
            Interp interp, Apod window, T* rf_image) except +
