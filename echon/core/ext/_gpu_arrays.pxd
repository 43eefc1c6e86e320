# Checks shared by the GPU paths of the extension modules. Only inline
# functions live here: a module that cimports them imports nothing more at
# start-up.

cdef inline int check_gpu_dtype(str name, object array, object expected) except -1:
    # A GPU array object hands over only an address: an element type other
    # than the one the call reads and writes would make the library step past
    # the end of the buffer. An object that states no dtype is taken as it is.
    dtype = getattr(array, "dtype", None)
    if dtype is not None and expected != dtype:
        raise TypeError("%s has dtype %s, expected %s" % (name, dtype, expected))
    return 0
