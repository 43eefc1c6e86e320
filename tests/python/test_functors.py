"""Companion functor modules: object layout, constructors, validation,
memory."""
import gc
import math

import numpy as np
import pytest

from conftest import needs_plain_allocator, resident_kib
from echon.core.ext.imaging.functors import delays, windows
from echon.core.ext.imaging.interpolator import interpolator

f32 = np.float32

# One working construction per class, in the index order of each module.
SAMPLES = dict(first_time=1e-6, sampling_frequency=20e6, nb_samples=64)
FACTORIES = [
    (delays._PlaneWave2D, (0.2, 1540.0)),
    (delays._PlaneWave3D, (0.1, -0.2, 1540.0)),
    (delays._DivergingWave2D, ((0.0, -0.01), 1540.0)),
    (interpolator._Nearest, ()),
    (interpolator._Linear, ()),
    (interpolator._Keys, ()),
    (interpolator._Bspline3, ()),
    (interpolator._Bspline4, ()),
    (interpolator._Bspline5, ()),
    (interpolator._Omoms3, ()),
    (windows._Boxcar, (1.5,)),
    (windows._Hanning, (1.5,)),
    (windows._Hamming, (1.5,)),
    (windows._IdentityWindow, ()),
    (windows._Selfridge2D, (3e-4, 2.5e-4)),
    (windows._Selfridge3D, (3e-4, 2.5e-4, 5e-3)),
    (windows._Tukey, (0.5, 1.5)),
]
INTERPOLATORS = [interpolator._Nearest, interpolator._Linear, interpolator._Keys,
                 interpolator._Bspline3, interpolator._Bspline4,
                 interpolator._Bspline5, interpolator._Omoms3]


def make(cls, args):
    if cls in INTERPOLATORS:
        return cls(**SAMPLES)
    return cls(*args)


@pytest.mark.parametrize("cls,args", FACTORIES, ids=lambda v: getattr(v, "__name__", ""))
def test_layout_is_head_and_pointer(cls, args):
    # The beamforming module imports these classes with a 24-byte size check
    # and reads `_thisptr` right after the object head.
    assert cls.__basicsize__ == 24
    obj = make(cls, args)
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.some_attribute = 1


def test_delay_law_fields():
    pw = delays._PlaneWave2D(0.3, 1500.0, 2e-6)
    assert pw.i_sound_speed == f32(1 / 1500.0)
    assert (pw.cos_angle, pw.sin_angle) == (f32(math.cos(0.3)), f32(math.sin(0.3)))
    assert pw.offset == f32(2e-6)

    pw3 = delays._PlaneWave3D(0.1, -0.2, 1540.0, -1e-6)
    assert pw3.cos_angle == (f32(math.cos(0.1)), f32(math.cos(-0.2)))
    assert pw3.sin_angle == (f32(math.sin(0.1)), f32(math.sin(-0.2)))
    assert (pw3.i_sound_speed, pw3.offset) == (f32(1 / 1540.0), f32(-1e-6))

    dw = delays._DivergingWave2D((1e-3, -5e-3), 1540.0, 3e-6)
    assert dw.virtual_source == (f32(1e-3), 0.0, f32(-5e-3))
    assert delays._DivergingWave2D((1, 2, 3), 1.0).virtual_source == (1, 2, 3)
    assert dw.offset == f32(3e-6)


@pytest.mark.parametrize("scheme,cls", list(enumerate(INTERPOLATORS)),
                         ids=[c.__name__ for c in INTERPOLATORS])
def test_interpolator_fields(scheme, cls):
    t = 5e-6 + np.arange(128) / 40e6
    a = cls(t)
    assert a.scheme == scheme
    assert a.nb_samples == 128
    assert a.first == f32(5e-6)
    assert a.fs == pytest.approx(40e6, rel=1e-6)
    # the valid window covers the recorded samples
    assert a.last == pytest.approx(5e-6 + 127 / 40e6, rel=1e-6)
    b = cls(first_time=5e-6, sampling_frequency=40e6, nb_samples=128)
    assert (b.first, b.last, b.nb_samples, b.fs) == (a.first, a.last, a.nb_samples, a.fs)
    # a time axis of one sample takes its sampling frequency explicitly
    if scheme == 0:
        c = cls([2e-6], sampling_frequency=1e6)
        assert (c.nb_samples, c.first, c.fs) == (1, f32(2e-6), 1e6)


def test_window_fields():
    assert windows._Boxcar(1.75).f_number == f32(1.75)
    assert windows._Hanning(2).f_number == 2.0
    assert windows._Hamming(0.5).f_number == 0.5
    t = windows._Tukey(0.25, 1.5)
    assert (t.alpha, t.f_number) == (0.25, 1.5)
    s2 = windows._Selfridge2D(3e-4, 2.4e-4)
    assert (s2.wavelength, s2.el_width_x, s2.el_width_y) == (f32(3e-4), f32(2.4e-4), 0.0)
    assert s2.factor == pytest.approx(0.8, rel=1e-6)
    s3 = windows._Selfridge3D(2e-4, 1e-4, 5e-4)
    assert (s3.factor_x, s3.factor_y) == (pytest.approx(0.5), pytest.approx(2.5))


BAD = [
    (delays._PlaneWave2D, (0.0, 0.0), ValueError, "sound_speed must be > 0"),
    (delays._PlaneWave2D, (0.0, -1540.0), ValueError, "sound_speed must be > 0"),
    (delays._PlaneWave2D, (0.0, float("nan")), ValueError, "sound_speed must be > 0"),
    (delays._PlaneWave3D, (0.0, 0.0, 0.0), ValueError, "sound_speed must be > 0"),
    (delays._DivergingWave2D, ((0, 0), -1.0), ValueError, "sound_speed must be > 0"),
    (delays._DivergingWave2D, ((0, 0, 0, 0), 1540.0), ValueError, "2 \\(x, z\\) or 3"),
    (delays._PlaneWave2D, ("a", 1540.0), ValueError, None),
    (delays._PlaneWave2D, (0.0,), TypeError, None),
    (windows._Boxcar, (0.0,), ValueError, "f_number must be > 0"),
    (windows._Hanning, (-1.0,), ValueError, "f_number must be > 0"),
    (windows._Hamming, (float("nan"),), ValueError, "f_number must be > 0"),
    (windows._Tukey, (0.5, 0.0), ValueError, "f_number must be > 0"),
    (windows._Tukey, (1.5, 1.0), ValueError, "alpha must lie in \\[0, 1\\]"),
    (windows._Tukey, (-0.1, 1.0), ValueError, "alpha must lie in \\[0, 1\\]"),
    (windows._Selfridge2D, (0.0, 1e-4), ValueError, "wavelength must be > 0"),
    (windows._Selfridge2D, (1e-4, -1e-4), ValueError, "el_width_x must be >= 0"),
    (windows._Selfridge3D, (1e-4, 1e-4, -1.0), ValueError, "el_width_y must be >= 0"),
    (windows._IdentityWindow, (1.0,), TypeError, None),
]


@pytest.mark.parametrize("cls,args,exc,match", BAD)
def test_invalid_arguments(cls, args, exc, match):
    with pytest.raises(exc, match=match):
        cls(*args)


@pytest.mark.parametrize("alpha", [0.0, 1.0, 0, 1])
def test_tukey_alpha_limits_are_accepted(alpha):
    # alpha 0 is the boxcar, alpha 1 the Hann window: both ends of [0, 1] are
    # windows (test_reconstruct_cpu.py checks their weights).
    t = windows._Tukey(alpha, 1.5)
    assert (t.alpha, t.f_number) == (alpha, 1.5)


BAD_SAMPLING = [
    (dict(first_time=0.0, sampling_frequency=0.0, nb_samples=8), "sampling_frequency must be > 0"),
    (dict(first_time=0.0, sampling_frequency=-1e6, nb_samples=8), "sampling_frequency must be > 0"),
    (dict(first_time=0.0, sampling_frequency=float("inf"), nb_samples=8), "finite"),
    (dict(first_time=float("nan"), sampling_frequency=1e6, nb_samples=8), "first time must be finite"),
    (dict(first_time=0.0, sampling_frequency=1e6, nb_samples=2 ** 31), "fit in 32 bits"),
    (dict(t_axis=[]), "t_axis is empty"),
    (dict(t_axis=[0.0]), "needs sampling_frequency"),
    (dict(t_axis=[1.0, 0.5, 0.0]), "increasing"),
    (dict(t_axis=[0.0, 1.0], nb_samples=2), "not both"),
]


@pytest.mark.parametrize("kwargs,match", BAD_SAMPLING)
def test_invalid_sampling(kwargs, match):
    with pytest.raises(ValueError, match=match):
        interpolator._Linear(**kwargs)


@pytest.mark.parametrize("cls,smallest", list(zip(INTERPOLATORS, [1, 2, 3, 3, 3, 4, 3])),
                         ids=[c.__name__ for c in INTERPOLATORS])
def test_shortest_channel(cls, smallest):
    # Shorter channels would make the mirrored taps leave the channel.
    assert cls(first_time=0, sampling_frequency=1, nb_samples=smallest).nb_samples == smallest
    with pytest.raises(ValueError, match="needs at least %d sample" % smallest):
        cls(first_time=0, sampling_frequency=1, nb_samples=smallest - 1)
    with pytest.raises(TypeError):
        cls(first_time=0, sampling_frequency=1)
    with pytest.raises(TypeError):
        cls(first_time=0, sampling_frequency=1, nb_samples=8.0)


def test_subclass_without_init_has_a_valid_record():
    # The record is made before __init__ runs, so an object whose subclass
    # skips the base initialiser still points at a filled record.
    class Lazy(windows._Tukey):
        def __init__(self):
            pass

    class LazyInterp(interpolator._Keys):
        def __init__(self):
            pass

    assert (Lazy().alpha, Lazy().f_number) == (0.0, 1.0)
    assert (LazyInterp().nb_samples, LazyInterp().first, LazyInterp().last) == (0, 0.0, 0.0)


@needs_plain_allocator
@pytest.mark.parametrize("cls,args", FACTORIES, ids=lambda v: getattr(v, "__name__", ""))
def test_creating_and_dropping_objects_does_not_leak(cls, args):
    # 100 000 leaked records (at least 32 bytes of heap each) would show as
    # more than 3 MB.
    def churn(n):
        batch = []
        for _ in range(n):
            batch.append(make(cls, args))
            if len(batch) == 1000:
                batch = []
        gc.collect()

    churn(20000)  # warm up the allocators
    before = resident_kib()
    churn(100000)
    assert resident_kib() - before < 2 * 1024
