# cython: language_level=3
"""Apodization windows for the beamforming module.

Each object owns one ``lumox`` window record on the heap; the reconstruct
methods copy it by value into the call.

The f-number windows (_Boxcar, _Hanning, _Hamming, _Tukey) use an active
aperture of width z / f_number centred on the image point's lateral
position.  The directivity windows (_Selfridge2D, _Selfridge3D) weigh an
element by sinc(factor * sin(theta)) * cos(theta), theta the angle between
the depth axis and the line element-point, sinc(u) = sin(pi u) / (pi u);
for a rectangular element of width w at wavelength lambda the factor is
w / lambda, which is what the constructors store.
"""

from echon.core.ext.lumox_types cimport (
    Boxcar, Hanning, Hamming, IdentityWindow, Selfridge2D, Selfridge3D, Tukey)


cdef float _f_number(object f_number) except -1.0:
    cdef double f = float(f_number)
    if not (f > 0.0):
        raise ValueError("f_number must be > 0, got %r" % (f_number,))
    return <float>f


cdef double _wavelength(object wavelength) except -1.0:
    cdef double w = float(wavelength)
    if not (w > 0.0):
        raise ValueError("wavelength must be > 0, got %r" % (wavelength,))
    return w


cdef double _width(str name, object width) except -1.0:
    cdef double w = float(width)
    if not (w >= 0.0):
        raise ValueError("%s must be >= 0, got %r" % (name, width))
    return w


cdef class _Boxcar:
    """_Boxcar(f_number)

    Weight 1 inside the active aperture (|dx| < z / (2 f_number)), else 0.
    f_number must be > 0.
    """

    def __cinit__(self, *args, **kwargs):
        self._thisptr = new Boxcar()
        self._thisptr.f_number_ = 1.0

    def __init__(self, f_number):
        self._thisptr.f_number_ = _f_number(f_number)

    def __dealloc__(self):
        del self._thisptr

    @property
    def f_number(self):
        return self._thisptr.f_number_

    def __repr__(self):
        return "_Boxcar(f_number=%r)" % self.f_number


cdef class _Hanning:
    """_Hanning(f_number)

    Hann weight 0.5 + 0.5 cos(2 pi dx / A) over the active aperture
    A = z / f_number, 0 outside.  f_number must be > 0.
    """

    def __cinit__(self, *args, **kwargs):
        self._thisptr = new Hanning()
        self._thisptr.f_number_ = 1.0

    def __init__(self, f_number):
        self._thisptr.f_number_ = _f_number(f_number)

    def __dealloc__(self):
        del self._thisptr

    @property
    def f_number(self):
        return self._thisptr.f_number_

    def __repr__(self):
        return "_Hanning(f_number=%r)" % self.f_number


cdef class _Hamming:
    """_Hamming(f_number)

    Hamming weight 0.53836 + 0.46164 cos(2 pi dx / A) over the active
    aperture A = z / f_number, 0 outside.  f_number must be > 0.
    """

    def __cinit__(self, *args, **kwargs):
        self._thisptr = new Hamming()
        self._thisptr.f_number_ = 1.0

    def __init__(self, f_number):
        self._thisptr.f_number_ = _f_number(f_number)

    def __dealloc__(self):
        del self._thisptr

    @property
    def f_number(self):
        return self._thisptr.f_number_

    def __repr__(self):
        return "_Hamming(f_number=%r)" % self.f_number


cdef class _IdentityWindow:
    """_IdentityWindow()

    No apodization: every element weighs 1.
    """

    def __cinit__(self, *args, **kwargs):
        self._thisptr = new IdentityWindow()

    def __init__(self):
        pass

    def __dealloc__(self):
        del self._thisptr

    def __repr__(self):
        return "_IdentityWindow()"


cdef class _Selfridge2D:
    """_Selfridge2D(wavelength, el_width_x, el_width_y=0.0)

    Directivity of an element in the x-z plane:
    sinc(factor * sin(theta)) * cos(theta) with factor = el_width_x /
    wavelength.  wavelength must be > 0 and the widths >= 0 (a width of 0
    gives the directivity of a point element, cos(theta)).  el_width_y is
    kept for reference only.
    """

    def __cinit__(self, *args, **kwargs):
        self._thisptr = new Selfridge2D()
        self._thisptr.wavelength_ = 1.0
        self._thisptr.el_width_x_ = 0.0
        self._thisptr.el_width_y_ = 0.0
        self._thisptr.factor_ = 0.0

    def __init__(self, wavelength, el_width_x, el_width_y=0.0):
        cdef double lam = _wavelength(wavelength)
        cdef double wx = _width("el_width_x", el_width_x)
        cdef double wy = _width("el_width_y", el_width_y)
        self._thisptr.wavelength_ = <float>lam
        self._thisptr.el_width_x_ = <float>wx
        self._thisptr.el_width_y_ = <float>wy
        self._thisptr.factor_ = <float>(wx / lam)

    def __dealloc__(self):
        del self._thisptr

    @property
    def wavelength(self):
        return self._thisptr.wavelength_

    @property
    def el_width_x(self):
        return self._thisptr.el_width_x_

    @property
    def el_width_y(self):
        return self._thisptr.el_width_y_

    @property
    def factor(self):
        """el_width_x / wavelength"""
        return self._thisptr.factor_

    def __repr__(self):
        return ("_Selfridge2D(wavelength=%r, el_width_x=%r, el_width_y=%r)"
                % (self.wavelength, self.el_width_x, self.el_width_y))


cdef class _Selfridge3D:
    """_Selfridge3D(wavelength, el_width_x, el_width_y)

    Directivity of a rectangular element: the product of the sincs of the
    two lateral direction cosines, scaled by factor_x = el_width_x /
    wavelength and factor_y = el_width_y / wavelength, times cos(theta).
    wavelength must be > 0 and the widths >= 0.
    """

    def __cinit__(self, *args, **kwargs):
        self._thisptr = new Selfridge3D()
        self._thisptr.wavelength_ = 1.0
        self._thisptr.el_width_x_ = 0.0
        self._thisptr.el_width_y_ = 0.0
        self._thisptr.factor_x_ = 0.0
        self._thisptr.factor_y_ = 0.0

    def __init__(self, wavelength, el_width_x, el_width_y):
        cdef double lam = _wavelength(wavelength)
        cdef double wx = _width("el_width_x", el_width_x)
        cdef double wy = _width("el_width_y", el_width_y)
        self._thisptr.wavelength_ = <float>lam
        self._thisptr.el_width_x_ = <float>wx
        self._thisptr.el_width_y_ = <float>wy
        self._thisptr.factor_x_ = <float>(wx / lam)
        self._thisptr.factor_y_ = <float>(wy / lam)

    def __dealloc__(self):
        del self._thisptr

    @property
    def wavelength(self):
        return self._thisptr.wavelength_

    @property
    def el_width_x(self):
        return self._thisptr.el_width_x_

    @property
    def el_width_y(self):
        return self._thisptr.el_width_y_

    @property
    def factor_x(self):
        """el_width_x / wavelength"""
        return self._thisptr.factor_x_

    @property
    def factor_y(self):
        """el_width_y / wavelength"""
        return self._thisptr.factor_y_

    def __repr__(self):
        return ("_Selfridge3D(wavelength=%r, el_width_x=%r, el_width_y=%r)"
                % (self.wavelength, self.el_width_x, self.el_width_y))


cdef class _Tukey:
    """_Tukey(alpha, f_number)

    Tukey (tapered cosine) weight over the active aperture A = z / f_number:
    flat in the middle, falling to 0 over the outer fraction alpha of the
    aperture.  alpha = 0 is the boxcar, alpha = 1 the Hann window.
    alpha must lie in [0, 1] and f_number be > 0.
    """

    def __cinit__(self, *args, **kwargs):
        self._thisptr = new Tukey()
        self._thisptr.alpha_ = 0.0
        self._thisptr.f_number_ = 1.0

    def __init__(self, alpha, f_number):
        cdef double a = float(alpha)
        if not (0.0 <= a <= 1.0):
            raise ValueError("alpha must lie in [0, 1], got %r" % (alpha,))
        self._thisptr.f_number_ = _f_number(f_number)
        self._thisptr.alpha_ = <float>a

    def __dealloc__(self):
        del self._thisptr

    @property
    def alpha(self):
        return self._thisptr.alpha_

    @property
    def f_number(self):
        return self._thisptr.f_number_

    def __repr__(self):
        return "_Tukey(alpha=%r, f_number=%r)" % (self.alpha, self.f_number)
