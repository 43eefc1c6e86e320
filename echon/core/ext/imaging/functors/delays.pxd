# Delay-law objects: each holds one heap-allocated lumox delay-law record.
from echon.core.ext.lumox_types cimport PlaneWave2D, PlaneWave3D, DivergingWave


cdef class _PlaneWave2D:
    cdef PlaneWave2D* _thisptr


cdef class _PlaneWave3D:
    cdef PlaneWave3D* _thisptr


cdef class _DivergingWave2D:
    cdef DivergingWave* _thisptr
