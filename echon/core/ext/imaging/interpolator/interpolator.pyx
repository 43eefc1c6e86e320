# cython: language_level=3
"""Interpolators for the beamforming and prefilter modules.

Each object owns one ``lumox::InterpFunctor`` record of its scheme on the
heap: the valid time window [first, last), the number of samples per channel
and the sampling frequency.  A time t is sampled at the fractional index
(t - first) * fs; times outside the window sample as 0.

Every constructor takes either the time axis of one channel::

    _Linear(t_axis)                      # evenly spaced, increasing
    _Linear(t_axis, sampling_frequency=fs)  # needed when len(t_axis) == 1

or the first time, the sampling frequency and the number of samples::

    _Linear(first_time=t0, sampling_frequency=fs, nb_samples=n)

The valid window spans the recorded samples: first = t0 and
last = t0 + (n - 1) / fs, so every tap that a time inside it needs lies in
the channel or in its whole-sample mirror.  The spline schemes (_Bspline3,
_Bspline4, _Bspline5, _Omoms3) interpolate prefiltered coefficients; the
reconstructors prefilter their copy of the data themselves.
"""

import operator

from libc.stddef cimport size_t

from echon.core.ext.lumox_types cimport (
    InterpNearest, InterpLinear, InterpKeys, InterpBspline3, InterpBspline4,
    InterpBspline5, InterpOmoms3)


cdef tuple _sampling(str cls, Py_ssize_t min_samples, object t_axis,
                     object first_time, object sampling_frequency,
                     object nb_samples):
    """(first, last, nb_samples, fs) of the valid window, validated."""
    cdef double t0, fs
    cdef Py_ssize_t n
    if t_axis is not None:
        if first_time is not None or nb_samples is not None:
            raise ValueError("%s: give either t_axis or first_time and "
                             "nb_samples, not both" % cls)
        t = [float(v) for v in t_axis]
        n = len(t)
        if n == 0:
            raise ValueError("%s: t_axis is empty" % cls)
        t0 = t[0]
        if sampling_frequency is None:
            if n < 2:
                raise ValueError("%s: a t_axis of one sample needs "
                                 "sampling_frequency" % cls)
            if not (t[n - 1] > t0):
                raise ValueError("%s: t_axis must be increasing" % cls)
            fs = (n - 1) / (t[n - 1] - t0)
        else:
            fs = float(sampling_frequency)
    else:
        if first_time is None or sampling_frequency is None or nb_samples is None:
            raise TypeError("%s() needs t_axis, or first_time, "
                            "sampling_frequency and nb_samples" % cls)
        t0 = float(first_time)
        fs = float(sampling_frequency)
        n = operator.index(nb_samples)
    if not (fs > 0.0) or fs == float("inf"):
        raise ValueError("%s: sampling_frequency must be > 0 and finite, "
                         "got %r" % (cls, fs))
    if not (-float("inf") < t0 < float("inf")):
        raise ValueError("%s: first time must be finite, got %r" % (cls, t0))
    if n < min_samples:
        raise ValueError("%s needs at least %d samples per channel, got %d"
                         % (cls, min_samples, n))
    if n > 2147483647:
        raise ValueError("%s: nb_samples must fit in 32 bits, got %d"
                         % (cls, n))
    return (t0, t0 + (n - 1) / fs, n, fs)


cdef class _Nearest:
    """_Nearest(t_axis=None, first_time=None, sampling_frequency=None, nb_samples=None)

    Nearest sample (rounds the fractional index).
    Needs at least 1 sample per channel.
    """

    def __cinit__(self, *args, **kwargs):
        self._thisptr = new InterpNearest()
        self._thisptr.first_ = 0.0
        self._thisptr.last_ = 0.0
        self._thisptr.nb_samples_ = 0
        self._thisptr.fs_ = 1.0

    def __init__(self, t_axis=None, first_time=None, sampling_frequency=None,
                 nb_samples=None):
        first, last, n, fs = _sampling("_Nearest", 1, t_axis, first_time,
                                       sampling_frequency, nb_samples)
        self._thisptr.first_ = <float>first
        self._thisptr.last_ = <float>last
        self._thisptr.nb_samples_ = <size_t>n
        self._thisptr.fs_ = <float>fs

    def __dealloc__(self):
        del self._thisptr

    @property
    def first(self):
        """Start of the valid time window (time of the first sample)."""
        return self._thisptr.first_

    @property
    def last(self):
        """End of the valid time window (exclusive)."""
        return self._thisptr.last_

    @property
    def nb_samples(self):
        """Samples per channel."""
        return self._thisptr.nb_samples_

    @property
    def fs(self):
        """Sampling frequency."""
        return self._thisptr.fs_

    @property
    def scheme(self):
        """The lumox::InterpScheme value of this interpolator."""
        return <int>InterpNearest.getScheme()

    def __repr__(self):
        return ("_Nearest(first=%r, last=%r, nb_samples=%r, fs=%r)"
                % (self.first, self.last, self.nb_samples, self.fs))


cdef class _Linear:
    """_Linear(t_axis=None, first_time=None, sampling_frequency=None, nb_samples=None)

    Linear interpolation between two samples.
    Needs at least 2 samples per channel.
    """

    def __cinit__(self, *args, **kwargs):
        self._thisptr = new InterpLinear()
        self._thisptr.first_ = 0.0
        self._thisptr.last_ = 0.0
        self._thisptr.nb_samples_ = 0
        self._thisptr.fs_ = 1.0

    def __init__(self, t_axis=None, first_time=None, sampling_frequency=None,
                 nb_samples=None):
        first, last, n, fs = _sampling("_Linear", 2, t_axis, first_time,
                                       sampling_frequency, nb_samples)
        self._thisptr.first_ = <float>first
        self._thisptr.last_ = <float>last
        self._thisptr.nb_samples_ = <size_t>n
        self._thisptr.fs_ = <float>fs

    def __dealloc__(self):
        del self._thisptr

    @property
    def first(self):
        """Start of the valid time window (time of the first sample)."""
        return self._thisptr.first_

    @property
    def last(self):
        """End of the valid time window (exclusive)."""
        return self._thisptr.last_

    @property
    def nb_samples(self):
        """Samples per channel."""
        return self._thisptr.nb_samples_

    @property
    def fs(self):
        """Sampling frequency."""
        return self._thisptr.fs_

    @property
    def scheme(self):
        """The lumox::InterpScheme value of this interpolator."""
        return <int>InterpLinear.getScheme()

    def __repr__(self):
        return ("_Linear(first=%r, last=%r, nb_samples=%r, fs=%r)"
                % (self.first, self.last, self.nb_samples, self.fs))


cdef class _Keys:
    """_Keys(t_axis=None, first_time=None, sampling_frequency=None, nb_samples=None)

    Keys cubic convolution (a = -0.5), four taps.
    Needs at least 3 samples per channel.
    """

    def __cinit__(self, *args, **kwargs):
        self._thisptr = new InterpKeys()
        self._thisptr.first_ = 0.0
        self._thisptr.last_ = 0.0
        self._thisptr.nb_samples_ = 0
        self._thisptr.fs_ = 1.0

    def __init__(self, t_axis=None, first_time=None, sampling_frequency=None,
                 nb_samples=None):
        first, last, n, fs = _sampling("_Keys", 3, t_axis, first_time,
                                       sampling_frequency, nb_samples)
        self._thisptr.first_ = <float>first
        self._thisptr.last_ = <float>last
        self._thisptr.nb_samples_ = <size_t>n
        self._thisptr.fs_ = <float>fs

    def __dealloc__(self):
        del self._thisptr

    @property
    def first(self):
        """Start of the valid time window (time of the first sample)."""
        return self._thisptr.first_

    @property
    def last(self):
        """End of the valid time window (exclusive)."""
        return self._thisptr.last_

    @property
    def nb_samples(self):
        """Samples per channel."""
        return self._thisptr.nb_samples_

    @property
    def fs(self):
        """Sampling frequency."""
        return self._thisptr.fs_

    @property
    def scheme(self):
        """The lumox::InterpScheme value of this interpolator."""
        return <int>InterpKeys.getScheme()

    def __repr__(self):
        return ("_Keys(first=%r, last=%r, nb_samples=%r, fs=%r)"
                % (self.first, self.last, self.nb_samples, self.fs))


cdef class _Bspline3:
    """_Bspline3(t_axis=None, first_time=None, sampling_frequency=None, nb_samples=None)

    Cubic B-spline, four taps (data prefiltered).
    Needs at least 3 samples per channel.
    """

    def __cinit__(self, *args, **kwargs):
        self._thisptr = new InterpBspline3()
        self._thisptr.first_ = 0.0
        self._thisptr.last_ = 0.0
        self._thisptr.nb_samples_ = 0
        self._thisptr.fs_ = 1.0

    def __init__(self, t_axis=None, first_time=None, sampling_frequency=None,
                 nb_samples=None):
        first, last, n, fs = _sampling("_Bspline3", 3, t_axis, first_time,
                                       sampling_frequency, nb_samples)
        self._thisptr.first_ = <float>first
        self._thisptr.last_ = <float>last
        self._thisptr.nb_samples_ = <size_t>n
        self._thisptr.fs_ = <float>fs

    def __dealloc__(self):
        del self._thisptr

    @property
    def first(self):
        """Start of the valid time window (time of the first sample)."""
        return self._thisptr.first_

    @property
    def last(self):
        """End of the valid time window (exclusive)."""
        return self._thisptr.last_

    @property
    def nb_samples(self):
        """Samples per channel."""
        return self._thisptr.nb_samples_

    @property
    def fs(self):
        """Sampling frequency."""
        return self._thisptr.fs_

    @property
    def scheme(self):
        """The lumox::InterpScheme value of this interpolator."""
        return <int>InterpBspline3.getScheme()

    def __repr__(self):
        return ("_Bspline3(first=%r, last=%r, nb_samples=%r, fs=%r)"
                % (self.first, self.last, self.nb_samples, self.fs))


cdef class _Bspline4:
    """_Bspline4(t_axis=None, first_time=None, sampling_frequency=None, nb_samples=None)

    Quartic B-spline, five taps (data prefiltered).
    Needs at least 3 samples per channel.
    """

    def __cinit__(self, *args, **kwargs):
        self._thisptr = new InterpBspline4()
        self._thisptr.first_ = 0.0
        self._thisptr.last_ = 0.0
        self._thisptr.nb_samples_ = 0
        self._thisptr.fs_ = 1.0

    def __init__(self, t_axis=None, first_time=None, sampling_frequency=None,
                 nb_samples=None):
        first, last, n, fs = _sampling("_Bspline4", 3, t_axis, first_time,
                                       sampling_frequency, nb_samples)
        self._thisptr.first_ = <float>first
        self._thisptr.last_ = <float>last
        self._thisptr.nb_samples_ = <size_t>n
        self._thisptr.fs_ = <float>fs

    def __dealloc__(self):
        del self._thisptr

    @property
    def first(self):
        """Start of the valid time window (time of the first sample)."""
        return self._thisptr.first_

    @property
    def last(self):
        """End of the valid time window (exclusive)."""
        return self._thisptr.last_

    @property
    def nb_samples(self):
        """Samples per channel."""
        return self._thisptr.nb_samples_

    @property
    def fs(self):
        """Sampling frequency."""
        return self._thisptr.fs_

    @property
    def scheme(self):
        """The lumox::InterpScheme value of this interpolator."""
        return <int>InterpBspline4.getScheme()

    def __repr__(self):
        return ("_Bspline4(first=%r, last=%r, nb_samples=%r, fs=%r)"
                % (self.first, self.last, self.nb_samples, self.fs))


cdef class _Bspline5:
    """_Bspline5(t_axis=None, first_time=None, sampling_frequency=None, nb_samples=None)

    Quintic B-spline, six taps (data prefiltered).
    Needs at least 4 samples per channel.
    """

    def __cinit__(self, *args, **kwargs):
        self._thisptr = new InterpBspline5()
        self._thisptr.first_ = 0.0
        self._thisptr.last_ = 0.0
        self._thisptr.nb_samples_ = 0
        self._thisptr.fs_ = 1.0

    def __init__(self, t_axis=None, first_time=None, sampling_frequency=None,
                 nb_samples=None):
        first, last, n, fs = _sampling("_Bspline5", 4, t_axis, first_time,
                                       sampling_frequency, nb_samples)
        self._thisptr.first_ = <float>first
        self._thisptr.last_ = <float>last
        self._thisptr.nb_samples_ = <size_t>n
        self._thisptr.fs_ = <float>fs

    def __dealloc__(self):
        del self._thisptr

    @property
    def first(self):
        """Start of the valid time window (time of the first sample)."""
        return self._thisptr.first_

    @property
    def last(self):
        """End of the valid time window (exclusive)."""
        return self._thisptr.last_

    @property
    def nb_samples(self):
        """Samples per channel."""
        return self._thisptr.nb_samples_

    @property
    def fs(self):
        """Sampling frequency."""
        return self._thisptr.fs_

    @property
    def scheme(self):
        """The lumox::InterpScheme value of this interpolator."""
        return <int>InterpBspline5.getScheme()

    def __repr__(self):
        return ("_Bspline5(first=%r, last=%r, nb_samples=%r, fs=%r)"
                % (self.first, self.last, self.nb_samples, self.fs))


cdef class _Omoms3:
    """_Omoms3(t_axis=None, first_time=None, sampling_frequency=None, nb_samples=None)

    Cubic OMOMS, four taps (data prefiltered).
    Needs at least 3 samples per channel.
    """

    def __cinit__(self, *args, **kwargs):
        self._thisptr = new InterpOmoms3()
        self._thisptr.first_ = 0.0
        self._thisptr.last_ = 0.0
        self._thisptr.nb_samples_ = 0
        self._thisptr.fs_ = 1.0

    def __init__(self, t_axis=None, first_time=None, sampling_frequency=None,
                 nb_samples=None):
        first, last, n, fs = _sampling("_Omoms3", 3, t_axis, first_time,
                                       sampling_frequency, nb_samples)
        self._thisptr.first_ = <float>first
        self._thisptr.last_ = <float>last
        self._thisptr.nb_samples_ = <size_t>n
        self._thisptr.fs_ = <float>fs

    def __dealloc__(self):
        del self._thisptr

    @property
    def first(self):
        """Start of the valid time window (time of the first sample)."""
        return self._thisptr.first_

    @property
    def last(self):
        """End of the valid time window (exclusive)."""
        return self._thisptr.last_

    @property
    def nb_samples(self):
        """Samples per channel."""
        return self._thisptr.nb_samples_

    @property
    def fs(self):
        """Sampling frequency."""
        return self._thisptr.fs_

    @property
    def scheme(self):
        """The lumox::InterpScheme value of this interpolator."""
        return <int>InterpOmoms3.getScheme()

    def __repr__(self):
        return ("_Omoms3(first=%r, last=%r, nb_samples=%r, fs=%r)"
                % (self.first, self.last, self.nb_samples, self.fs))
