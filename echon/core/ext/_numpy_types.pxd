# The NumPy classes whose instance sizes the extension modules check when
# they are imported (a NumPy built with a smaller object layout than the
# headers the module was compiled against fails the import; a larger one
# only warns, except for dtype, ndarray, broadcast and ufunc, which are not
# checked beyond the lower bound: their sizes vary between NumPy versions,
# and NumPy 2's headers declare broadcast and ufunc shorter than its objects
# on purpose, which would make every import warn; NumPy itself silences the
# warning for ufunc, but only while its own warning filters are in place).
#
# NumPy's own .pxd declares many more classes, all with check_size ignore;
# this file keeps the start-up to exactly these five.

from cpython.type cimport type

cdef extern from "numpy/arrayobject.h":
    ctypedef class numpy.dtype [object PyArray_Descr, check_size ignore]:
        pass

    ctypedef class numpy.flatiter [object PyArrayIterObject, check_size warn]:
        pass

    ctypedef class numpy.broadcast [object PyArrayMultiIterObject, check_size ignore]:
        pass

    ctypedef class numpy.ndarray [object PyArrayObject, check_size ignore]:
        pass

cdef extern from "numpy/ufuncobject.h":
    ctypedef class numpy.ufunc [object PyUFuncObject, check_size ignore]:
        pass
