#pragma once
// Lists of the template arguments every reconstructor is built for, as
// X-macros: M is invoked once per combination.

#define LUMOX_FOR_EACH_WINDOW(M, T, D, I) \
    M(T, D, I, ::lumox::IdentityWindow)   \
    M(T, D, I, ::lumox::Boxcar)           \
    M(T, D, I, ::lumox::Hanning)          \
    M(T, D, I, ::lumox::Hamming)          \
    M(T, D, I, ::lumox::Tukey)            \
    M(T, D, I, ::lumox::Selfridge2D)      \
    M(T, D, I, ::lumox::Selfridge3D)

#define LUMOX_FOR_EACH_SCHEME_AND_WINDOW(M, T, D)                           \
    LUMOX_FOR_EACH_WINDOW(M, T, D, ::lumox::InterpFunctor<::lumox::NEAREST>)   \
    LUMOX_FOR_EACH_WINDOW(M, T, D, ::lumox::InterpFunctor<::lumox::LINEAR>)    \
    LUMOX_FOR_EACH_WINDOW(M, T, D, ::lumox::InterpFunctor<::lumox::KEYS>)      \
    LUMOX_FOR_EACH_WINDOW(M, T, D, ::lumox::InterpFunctor<::lumox::BSPLINE_3>) \
    LUMOX_FOR_EACH_WINDOW(M, T, D, ::lumox::InterpFunctor<::lumox::BSPLINE_4>) \
    LUMOX_FOR_EACH_WINDOW(M, T, D, ::lumox::InterpFunctor<::lumox::BSPLINE_5>) \
    LUMOX_FOR_EACH_WINDOW(M, T, D, ::lumox::InterpFunctor<::lumox::OMOMS_3>)

#define LUMOX_FOR_EACH_COMBINATION(M, T)                            \
    LUMOX_FOR_EACH_SCHEME_AND_WINDOW(M, T, ::lumox::PlaneWave2D) \
    LUMOX_FOR_EACH_SCHEME_AND_WINDOW(M, T, ::lumox::PlaneWave3D) \
    LUMOX_FOR_EACH_SCHEME_AND_WINDOW(M, T, ::lumox::DivergingWave)
