# Declarations of the small value records of liblumox that the Python
# modules fill, copy and pass to the reconstructors: the delay laws, the
# interpolation functors (one name per scheme) and the apodization windows.
#
# The records are plain structs with public fields; the companion modules
# create them with the default constructor and set the fields themselves, so
# the meaning of every field is decided in one place (the modules' docstrings).

from libc.stddef cimport size_t


cdef extern from "lumox/helper/vector_types.h":
    cdef struct float2:
        float x
        float y

    cdef struct float3:
        float x
        float y
        float z


cdef extern from "lumox/delay_law/delay_law.h" namespace "lumox" nogil:
    cdef cppclass PlaneWave2D:
        PlaneWave2D()
        float i_sound_speed_
        float cos_angle_
        float sin_angle_
        float offset_

    cdef cppclass PlaneWave3D:
        PlaneWave3D()
        float i_sound_speed_
        float2 cos_angle_
        float2 sin_angle_
        float offset_

    cdef cppclass DivergingWave:
        DivergingWave()
        float i_sound_speed_
        float3 vs_
        float offset_


cdef extern from "lumox/window/window_functor.h" namespace "lumox" nogil:
    cdef cppclass IdentityWindow:
        IdentityWindow()

    cdef cppclass Boxcar:
        Boxcar()
        float f_number_

    cdef cppclass Hanning:
        Hanning()
        float f_number_

    cdef cppclass Hamming:
        Hamming()
        float f_number_

    cdef cppclass Tukey:
        Tukey()
        float alpha_
        float f_number_

    cdef cppclass Selfridge2D:
        Selfridge2D()
        float wavelength_
        float el_width_x_
        float el_width_y_
        float factor_

    cdef cppclass Selfridge3D:
        Selfridge3D()
        float wavelength_
        float el_width_x_
        float el_width_y_
        float factor_x_
        float factor_y_


cdef extern from "lumox/interpolation/interpolation.h" namespace "lumox" nogil:
    cdef enum InterpScheme:
        NEAREST "lumox::InterpScheme::NEAREST"
        LINEAR "lumox::InterpScheme::LINEAR"
        KEYS "lumox::InterpScheme::KEYS"
        BSPLINE_3 "lumox::InterpScheme::BSPLINE_3"
        BSPLINE_4 "lumox::InterpScheme::BSPLINE_4"
        BSPLINE_5 "lumox::InterpScheme::BSPLINE_5"
        OMOMS_3 "lumox::InterpScheme::OMOMS_3"


# Cython cannot take a value as a template argument, so every instance of
# lumox::InterpFunctor<scheme> gets a typedef of its own here.
cdef extern from *:
    """
    #ifndef ECHON_LUMOX_INTERP_TYPEDEFS
    #define ECHON_LUMOX_INTERP_TYPEDEFS
    #include "lumox/interpolation/interpolation.h"
    typedef lumox::InterpFunctor<lumox::InterpScheme::NEAREST> echon_InterpNearest;
    typedef lumox::InterpFunctor<lumox::InterpScheme::LINEAR> echon_InterpLinear;
    typedef lumox::InterpFunctor<lumox::InterpScheme::KEYS> echon_InterpKeys;
    typedef lumox::InterpFunctor<lumox::InterpScheme::BSPLINE_3> echon_InterpBspline3;
    typedef lumox::InterpFunctor<lumox::InterpScheme::BSPLINE_4> echon_InterpBspline4;
    typedef lumox::InterpFunctor<lumox::InterpScheme::BSPLINE_5> echon_InterpBspline5;
    typedef lumox::InterpFunctor<lumox::InterpScheme::OMOMS_3> echon_InterpOmoms3;
    #endif
    """
    cdef cppclass InterpNearest "echon_InterpNearest":
        InterpNearest()
        InterpNearest(float, float, size_t, float)
        float first_
        float last_
        size_t nb_samples_
        float fs_
        @staticmethod
        InterpScheme getScheme()

    cdef cppclass InterpLinear "echon_InterpLinear":
        InterpLinear()
        InterpLinear(float, float, size_t, float)
        float first_
        float last_
        size_t nb_samples_
        float fs_
        @staticmethod
        InterpScheme getScheme()

    cdef cppclass InterpKeys "echon_InterpKeys":
        InterpKeys()
        InterpKeys(float, float, size_t, float)
        float first_
        float last_
        size_t nb_samples_
        float fs_
        @staticmethod
        InterpScheme getScheme()

    cdef cppclass InterpBspline3 "echon_InterpBspline3":
        InterpBspline3()
        InterpBspline3(float, float, size_t, float)
        float first_
        float last_
        size_t nb_samples_
        float fs_
        @staticmethod
        InterpScheme getScheme()

    cdef cppclass InterpBspline4 "echon_InterpBspline4":
        InterpBspline4()
        InterpBspline4(float, float, size_t, float)
        float first_
        float last_
        size_t nb_samples_
        float fs_
        @staticmethod
        InterpScheme getScheme()

    cdef cppclass InterpBspline5 "echon_InterpBspline5":
        InterpBspline5()
        InterpBspline5(float, float, size_t, float)
        float first_
        float last_
        size_t nb_samples_
        float fs_
        @staticmethod
        InterpScheme getScheme()

    cdef cppclass InterpOmoms3 "echon_InterpOmoms3":
        InterpOmoms3()
        InterpOmoms3(float, float, size_t, float)
        float first_
        float last_
        size_t nb_samples_
        float fs_
        @staticmethod
        InterpScheme getScheme()
