# Interpolator objects: each holds one heap-allocated lumox::InterpFunctor of
# its scheme.
from echon.core.ext.lumox_types cimport (
    InterpNearest, InterpLinear, InterpKeys, InterpBspline3, InterpBspline4,
    InterpBspline5, InterpOmoms3)


cdef class _Nearest:
    cdef InterpNearest* _thisptr


cdef class _Linear:
    cdef InterpLinear* _thisptr


cdef class _Keys:
    cdef InterpKeys* _thisptr


cdef class _Bspline3:
    cdef InterpBspline3* _thisptr


cdef class _Bspline4:
    cdef InterpBspline4* _thisptr


cdef class _Bspline5:
    cdef InterpBspline5* _thisptr


cdef class _Omoms3:
    cdef InterpOmoms3* _thisptr
