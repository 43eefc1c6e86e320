# Checks shared by the GPU paths of the extension modules (and the alignment
# check of their host twins, and the one of the native object behind a
# class). Only inline functions live here: a module that cimports them
# imports nothing more at start-up.
#
# A GPU array object hands over an address and little else; the library then
# reads and writes as many samples as the counts say, densely from that
# address. Whatever the object states beyond its address (dtype, shape,
# strides) must therefore agree with what the call will do, or the call
# would write outside the array. Whatever it does not state is taken on
# trust, as before.

cdef inline int check_gpu_dtype(str name, object array, object expected) except -1:
    # An element type other than the one the call reads and writes would make
    # the library step past the end of the buffer. The type an object states
    # is its `dtype` and the `typestr` of its CUDA array interface: each one
    # it states must be `expected` (a NumPy dtype, which compares equal to
    # its own type strings). An object that states neither is taken as it is.
    dtype = getattr(array, "dtype", None)
    if dtype is not None and expected != dtype:
        raise TypeError("%s has dtype %s, expected %s" % (name, dtype, expected))
    interface = getattr(array, "__cuda_array_interface__", None)
    if interface is not None:
        typestr = interface.get("typestr")
        if typestr is not None and expected != typestr:
            raise TypeError("%s has typestr %s in __cuda_array_interface__, "
                            "expected %s" % (name, typestr, expected.str))
    return 0


cdef inline int check_gpu_writable(str name, object array) except -1:
    # The call writes into this object (an output, or data filtered in
    # place): one whose CUDA array interface states its data read-only,
    # `data` = (ptr, True), is refused, as the host methods refuse a
    # read-only NumPy array. An object that states nothing is taken as
    # writable.
    interface = getattr(array, "__cuda_array_interface__", None)
    if interface is None:
        return 0
    data = interface.get("data")
    if data is not None and len(data) > 1 and data[1]:
        raise ValueError("%s is read-only (its __cuda_array_interface__ "
                         "states read-only data)" % name)
    return 0


cdef inline object gpu_extents(object shape, tuple head, Py_ssize_t length):
    # The extents a `shape` states, as a tuple of ints: `head` holds the
    # entries already read and converted by the caller (each entry is
    # converted once, so a warning that its conversion issues comes once);
    # the entries after them are converted here. A shape without a length
    # is taken to have `length` entries (None when length < 0: unknown).
    cdef Py_ssize_t n, i, value
    try:
        n = len(shape)
    except TypeError:
        if length < 0:
            return None
        n = length
    extents = list(head)
    for i in range(len(head), n):
        value = shape[i]
        extents.append(value)
    return tuple(extents)


cdef inline object stated_shape(object array):
    # The shape an object states: its `shape`, or, for an object without one,
    # the shape of its CUDA array interface (None when it states neither).
    # Either one describes the block the object holds, so every check of
    # size, layout and empty axes goes by it.
    shape = getattr(array, "shape", None)
    if shape is not None:
        return shape
    interface = getattr(array, "__cuda_array_interface__", None)
    if interface is not None:
        return interface.get("shape")
    return None


cdef inline object element_count(tuple extents):
    count = 1
    for extent in extents:
        count *= extent
    return count


cdef inline bint _dense(tuple extents, object strides, Py_ssize_t itemsize) except -1:
    # Row-major and gap-free: the last axis steps by one element, every other
    # axis by the size of what follows it; an axis of extent 0 or 1 has no
    # step to test (and an array with an empty axis holds nothing).
    if len(strides) != len(extents):
        return False
    if 0 in extents:
        return True
    step = itemsize
    for i in range(len(extents) - 1, -1, -1):
        if extents[i] > 1 and strides[i] != step:
            return False
        step *= extents[i]
    return True


cdef inline bint _dense_for_block(tuple block, object strides,
                                  Py_ssize_t itemsize) except -1:
    # Strides of an object that states no shape, against the block the call
    # will write: dense for its extents, or for the same block taken flat.
    # Strides in any other number of axes cannot be matched to extents.
    if len(strides) == len(block):
        return _dense(block, strides, itemsize)
    if len(strides) == 1:
        return _dense((element_count(block),), strides, itemsize)
    return False


cdef inline int check_gpu_layout(str name, object array, object extents,
                                 Py_ssize_t itemsize, object block) except -1:
    # The library takes the samples as one dense block: an object that
    # describes a strided view (its own strides, its flags, or the strides of
    # its CUDA array interface) would be overwritten between the elements of
    # the view and left unprocessed inside it. An object that states none of
    # these is taken as dense. Strides are judged against the stated extents,
    # or, when the object states no shape, against `block`, the extents the
    # call will write (the stated strides are refused just the same when
    # they leave gaps: the library writes densely whether or not a shape was
    # given).
    strides = getattr(array, "strides", None)
    if strides is not None:
        strides = tuple(strides)
        if extents is not None:
            if not _dense(extents, strides, itemsize):
                raise ValueError("%s is not C-contiguous (shape %s, strides %s)"
                                 % (name, extents, strides))
        elif not _dense_for_block(block, strides, itemsize):
            raise ValueError("%s is not C-contiguous (no shape, strides %s; "
                             "the call writes %s densely)"
                             % (name, strides, block))
        return 0
    flags = getattr(array, "flags", None)
    c_contiguous = getattr(flags, "c_contiguous", None)
    if c_contiguous is not None:
        if not c_contiguous:
            raise ValueError("%s is not C-contiguous (flags.c_contiguous is "
                             "False)" % name)
        return 0
    interface = getattr(array, "__cuda_array_interface__", None)
    if interface is not None:
        strides = interface.get("strides")
        if strides is not None:
            strides = tuple(strides)
            shape = interface.get("shape")
            if shape is not None:
                shape = tuple(shape)
                if not _dense(shape, strides, itemsize):
                    raise ValueError("%s is not C-contiguous (shape %s, strides "
                                     "%s in __cuda_array_interface__)"
                                     % (name, shape, strides))
            elif not _dense_for_block(block, strides, itemsize):
                raise ValueError("%s is not C-contiguous (no shape, strides %s "
                                 "in __cuda_array_interface__; the call "
                                 "writes %s densely)" % (name, strides, block))
    return 0


cdef inline int check_gpu_array(str name, object array, object extents,
                                Py_ssize_t itemsize, size_t address,
                                object block=None) except -1:
    # What every GPU entry point asks of an array object once its dtype is
    # known to match: extents that can describe memory, a dense layout, and
    # an address at which the element type may lie (a misaligned device
    # access faults on a GPU and is undefined behaviour on the emulated one;
    # complex samples are 8-byte aligned there). `extents` is None when the
    # object states no shape; `block` then gives the extents the call will
    # write, against which stated strides are judged.
    if extents is not None:
        for extent in extents:
            if extent < 0:
                raise ValueError("%s has shape %s, an extent is negative"
                                 % (name, extents))
    check_gpu_layout(name, array, extents, itemsize, block)
    if address % <size_t>itemsize != 0:
        raise ValueError("%s is not aligned: its address is not a multiple "
                         "of %d bytes" % (name, itemsize))
    return 0


cdef inline int check_empty_axis(tuple extents) except -1:
    # The host paths take the address of element 0 and refuse a block with
    # an empty axis; the GPU paths refuse the same blocks with the same error
    # (the highest-numbered empty axis is named).
    cdef Py_ssize_t i, empty = -1
    for i in range(len(extents)):
        if extents[i] == 0:
            empty = i
    if empty >= 0:
        raise IndexError("Out of bounds on buffer access (axis %d)" % empty)
    return 0


cdef inline int check_host_aligned(str name, const void* address) except -1:
    # NumPy hands out views at any byte offset (flags.aligned False); the
    # library's float and complex<float> accesses need 4-byte alignment.
    if <size_t>address % 4 != 0:
        raise ValueError("%s is not aligned: its address is not a multiple "
                         "of 4 bytes" % name)
    return 0


cdef inline int check_constructed(const void* native, object owner) except -1:
    # The native object a class method calls is made in `__cinit__`; when that
    # fails, a subclass can still keep the object alive (its `__del__` storing
    # `self`), and calling through the null pointer would end the process.
    if native == NULL:
        raise RuntimeError("%s object was not constructed (its construction "
                           "failed)" % type(owner).__name__)
    return 0
