# Apodization window objects: each holds one heap-allocated lumox window record.
#
# The declaration order is the order in which modules that cimport these
# classes import and size-check them at start-up (vanta: Selfridge2D,
# Selfridge3D, Boxcar, Hanning, Hamming, Tukey, IdentityWindow).
from echon.core.ext.lumox_types cimport (
    Boxcar, Hanning, Hamming, IdentityWindow, Selfridge2D, Selfridge3D, Tukey)


cdef class _Selfridge2D:
    cdef Selfridge2D* _thisptr


cdef class _Selfridge3D:
    cdef Selfridge3D* _thisptr


cdef class _Boxcar:
    cdef Boxcar* _thisptr


cdef class _Hanning:
    cdef Hanning* _thisptr


cdef class _Hamming:
    cdef Hamming* _thisptr


cdef class _Tukey:
    cdef Tukey* _thisptr


cdef class _IdentityWindow:
    cdef IdentityWindow* _thisptr
