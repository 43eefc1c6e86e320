# cython: language_level=3
"""Delay laws of one transmit (one event) for the beamforming module.

Each object owns one ``lumox`` delay-law record on the heap; the reconstruct
methods copy that record by value for every event.  The records store the
inverse speed of sound (a path length times it is a time), the direction of
the wave or the position of its virtual source, and a time offset added to
every delay.  Units are the caller's, as long as they are consistent (for
example metres, seconds and metres per second).
"""

from libc.math cimport cos, sin

from echon.core.ext.lumox_types cimport PlaneWave2D, PlaneWave3D, DivergingWave


cdef double _sound_speed(object sound_speed) except -1.0:
    cdef double c = float(sound_speed)
    if not (c > 0.0):
        raise ValueError("sound_speed must be > 0, got %r" % (sound_speed,))
    return c


cdef class _PlaneWave2D:
    """_PlaneWave2D(angle, sound_speed, offset=0.0)

    Plane wave steered in the x-z plane.

    angle        steering angle in radians from the z (depth) axis towards +x;
                 the wave front reaches (x, z) after the path
                 cos(angle)*z + sin(angle)*x.
    sound_speed  speed of sound (> 0); the record keeps its inverse.
    offset       time added to every delay of the event.
    """

    def __cinit__(self, *args, **kwargs):
        self._thisptr = new PlaneWave2D()
        self._thisptr.i_sound_speed_ = 0.0
        self._thisptr.cos_angle_ = 1.0
        self._thisptr.sin_angle_ = 0.0
        self._thisptr.offset_ = 0.0

    def __init__(self, angle, sound_speed, offset=0.0):
        cdef double c = _sound_speed(sound_speed)
        cdef double a = float(angle)
        self._thisptr.i_sound_speed_ = <float>(1.0 / c)
        self._thisptr.cos_angle_ = <float>cos(a)
        self._thisptr.sin_angle_ = <float>sin(a)
        self._thisptr.offset_ = <float>float(offset)

    def __dealloc__(self):
        del self._thisptr

    @property
    def i_sound_speed(self):
        """Inverse of the speed of sound."""
        return self._thisptr.i_sound_speed_

    @property
    def cos_angle(self):
        return self._thisptr.cos_angle_

    @property
    def sin_angle(self):
        return self._thisptr.sin_angle_

    @property
    def offset(self):
        return self._thisptr.offset_

    def __repr__(self):
        return ("_PlaneWave2D(i_sound_speed=%r, cos_angle=%r, sin_angle=%r, "
                "offset=%r)" % (self.i_sound_speed, self.cos_angle,
                                self.sin_angle, self.offset))


cdef class _PlaneWave3D:
    """_PlaneWave3D(angle_x, angle_y, sound_speed, offset=0.0)

    Plane wave steered by two angles (radians): angle_x tilts the wave
    towards +x, angle_y towards +y.  The record keeps
    cos_angle = (cos(angle_x), cos(angle_y)) and
    sin_angle = (sin(angle_x), sin(angle_y)); the direction of propagation is
    (sin(angle_x)*cos(angle_y), cos(angle_x)*sin(angle_y),
    cos(angle_x)*cos(angle_y)), of unit length when one angle is 0.

    sound_speed  speed of sound (> 0); the record keeps its inverse.
    offset       time added to every delay of the event.
    """

    def __cinit__(self, *args, **kwargs):
        self._thisptr = new PlaneWave3D()
        self._thisptr.i_sound_speed_ = 0.0
        self._thisptr.cos_angle_.x = 1.0
        self._thisptr.cos_angle_.y = 1.0
        self._thisptr.sin_angle_.x = 0.0
        self._thisptr.sin_angle_.y = 0.0
        self._thisptr.offset_ = 0.0

    def __init__(self, angle_x, angle_y, sound_speed, offset=0.0):
        cdef double c = _sound_speed(sound_speed)
        cdef double ax = float(angle_x)
        cdef double ay = float(angle_y)
        self._thisptr.i_sound_speed_ = <float>(1.0 / c)
        self._thisptr.cos_angle_.x = <float>cos(ax)
        self._thisptr.cos_angle_.y = <float>cos(ay)
        self._thisptr.sin_angle_.x = <float>sin(ax)
        self._thisptr.sin_angle_.y = <float>sin(ay)
        self._thisptr.offset_ = <float>float(offset)

    def __dealloc__(self):
        del self._thisptr

    @property
    def i_sound_speed(self):
        """Inverse of the speed of sound."""
        return self._thisptr.i_sound_speed_

    @property
    def cos_angle(self):
        """(cos(angle_x), cos(angle_y))"""
        return (self._thisptr.cos_angle_.x, self._thisptr.cos_angle_.y)

    @property
    def sin_angle(self):
        """(sin(angle_x), sin(angle_y))"""
        return (self._thisptr.sin_angle_.x, self._thisptr.sin_angle_.y)

    @property
    def offset(self):
        return self._thisptr.offset_

    def __repr__(self):
        return ("_PlaneWave3D(i_sound_speed=%r, cos_angle=%r, sin_angle=%r, "
                "offset=%r)" % (self.i_sound_speed, self.cos_angle,
                                self.sin_angle, self.offset))


cdef class _DivergingWave2D:
    """_DivergingWave2D(virtual_source, sound_speed, offset=0.0)

    Diverging wave emitted from a virtual source.

    virtual_source  position of the virtual source: (x, z), placed in the
                    x-z plane (y = 0), or (x, y, z).  A source behind the
                    probe has a negative z.
    sound_speed     speed of sound (> 0); the record keeps its inverse.
    offset          time added to every delay of the event (for example
                    minus the travel time from the source to the probe, so
                    that time 0 is when the wave leaves the probe).

    The delay of a point is (|P - source| + |P - element|) / sound_speed +
    offset, both distances in three dimensions.
    """

    def __cinit__(self, *args, **kwargs):
        self._thisptr = new DivergingWave()
        self._thisptr.i_sound_speed_ = 0.0
        self._thisptr.vs_.x = 0.0
        self._thisptr.vs_.y = 0.0
        self._thisptr.vs_.z = 0.0
        self._thisptr.offset_ = 0.0

    def __init__(self, virtual_source, sound_speed, offset=0.0):
        cdef double c = _sound_speed(sound_speed)
        vs = [float(v) for v in virtual_source]
        if len(vs) == 2:
            vs = [vs[0], 0.0, vs[1]]
        elif len(vs) != 3:
            raise ValueError("virtual_source must hold 2 (x, z) or 3 (x, y, z) "
                             "coordinates, got %d" % len(vs))
        self._thisptr.i_sound_speed_ = <float>(1.0 / c)
        self._thisptr.vs_.x = <float>vs[0]
        self._thisptr.vs_.y = <float>vs[1]
        self._thisptr.vs_.z = <float>vs[2]
        self._thisptr.offset_ = <float>float(offset)

    def __dealloc__(self):
        del self._thisptr

    @property
    def i_sound_speed(self):
        """Inverse of the speed of sound."""
        return self._thisptr.i_sound_speed_

    @property
    def virtual_source(self):
        """(x, y, z) of the virtual source."""
        return (self._thisptr.vs_.x, self._thisptr.vs_.y, self._thisptr.vs_.z)

    @property
    def offset(self):
        return self._thisptr.offset_

    def __repr__(self):
        return ("_DivergingWave2D(i_sound_speed=%r, virtual_source=%r, "
                "offset=%r)" % (self.i_sound_speed, self.virtual_source,
                                self.offset))
