"""CPU reconstruct methods of `vanta`: a simulated point scatterer against a
NumPy evaluation of the same delay, window and interpolation formulas, IQ
against RF, the returned view, and the refusal of bad arguments."""
import re

import numpy as np
import pytest

from echon.core.ext.imaging.das import vanta
from echon.core.ext.imaging.functors import delays, windows
from echon.core.ext.imaging.interpolator import interpolator

f32 = np.float32
FLT_MIN = f32(2.0 ** -126)
FLT_EPSILON = f32(2.0 ** -23)
PI = f32(np.pi)
TWO_PI = f32(2 * np.pi)

# Geometry: a linear array along x, a scatterer at 6 mm depth, an image
# around it.  40 MHz sampling of a 3 MHz pulse (about 13 samples a period).
C = 1540.0
FS = 40e6
NE, NS = 16, 480
PITCH = 3e-4
ELEMENTS = np.stack([(np.arange(NE) - (NE - 1) / 2) * PITCH, np.zeros(NE), np.zeros(NE)], 1)
T_AXIS = 1e-6 + np.arange(NS) / FS
X_AXIS = np.linspace(-1.5e-3, 1.5e-3, 7).astype(f32)
Y_AXIS = np.array([0.0], f32)
Z_AXIS = np.linspace(5e-3, 7e-3, 9).astype(f32)
SCATTERER = np.array([3e-4, 0.0, 6e-3])


def pulse(t):
    return np.exp(-(t / 0.25e-6) ** 2) * np.cos(2 * np.pi * 3e6 * t)


# --- the formulas, in single precision and in the order they are written --

def time_of_flight(law, px, py, pz, ex, ey, ez):
    dx, dy, dz = px - ex, py - ey, pz - ez
    if isinstance(law, delays._PlaneWave2D):
        i, c, s, o = (f32(v) for v in (law.i_sound_speed, law.cos_angle, law.sin_angle, law.offset))
        d = np.sqrt(dx * dx + dz * dz)
        return i * ((c * pz + s * px) + d) + o
    if isinstance(law, delays._PlaneWave3D):
        i, o = f32(law.i_sound_speed), f32(law.offset)
        (cx, cy), (sx, sy) = (map(f32, law.cos_angle), map(f32, law.sin_angle))
        t = cy * (cx * pz) + ((py * cx) * sy + (px * sx) * cy)
        d = np.sqrt((dx * dx + dy * dy) + dz * dz)
        return i * (t + d) + o
    i, o = f32(law.i_sound_speed), f32(law.offset)
    vx, vy, vz = map(f32, law.virtual_source)
    dv = np.sqrt(((px - vx) ** 2 + (py - vy) ** 2) + (pz - vz) ** 2)
    d = np.sqrt((dx * dx + dy * dy) + dz * dz)
    return (dv + d) * i + o


def sinc(u):
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(u == 0, f32(1), np.sin(PI * u) / (PI * u)).astype(f32)


def weight(win, px, py, pz, ex, ey, ez):
    dx, dy, dz = px - ex, py - ey, pz - ez
    if isinstance(win, windows._IdentityWindow):
        return None
    if isinstance(win, windows._Selfridge2D):
        r = np.sqrt(dx * dx + dz * dz)
        q = f32(1) / (r + FLT_MIN)
        u = (f32(win.factor) * dx) * q
        return q * (sinc(u) * (pz + FLT_MIN))
    if isinstance(win, windows._Selfridge3D):
        rho = np.sqrt(dx * dx + dy * dy)
        big_r = np.sqrt((dx * dx + dy * dy) + dz * dz)
        s = (rho + FLT_MIN) / (big_r + FLT_MIN)
        ux = f32(win.factor_x) * (s * (dx / (rho + FLT_MIN)))
        uy = f32(win.factor_y) * ((dy / (rho + FLT_MIN)) * s)
        return (sinc(ux) * sinc(uy)) * (pz / (big_r + FLT_MIN))
    with np.errstate(divide="ignore"):
        aperture = np.where(pz != 0, pz / f32(win.f_number), FLT_EPSILON).astype(f32)
    h = f32(0.5) * aperture
    inside = np.abs(dx) < h
    if isinstance(win, windows._Boxcar):
        return inside.astype(f32)
    if isinstance(win, windows._Hanning):
        return np.where(inside, f32(0.5) + f32(0.5) * np.cos((dx * TWO_PI) / aperture), f32(0))
    if isinstance(win, windows._Hamming):
        return np.where(inside, f32(0.53836) + f32(0.46164) * np.cos((dx * TWO_PI) / aperture), f32(0))
    alpha = f32(win.alpha)
    with np.errstate(divide="ignore", invalid="ignore"):
        taper = (np.cos(((np.abs(dx) / aperture - f32(0.5) * alpha) - f32(0.5)) * (TWO_PI / alpha))
                 + f32(1)) * f32(0.5)
    return np.where(np.abs(dx) < h * (f32(1) - alpha), f32(1), np.where(inside, taper, f32(0)))


def keys_kernel(x):
    s = np.abs(x)
    near = (f32(1.5) * s - f32(2.5)) * (x * x) + f32(1)
    far = (((s - f32(5)) * s + f32(8)) * s - f32(4)) * f32(-0.5)
    return np.where(s < 1, near, np.where(s < 2, far, f32(0))).astype(f32)


def sample(scheme, interp, t, channel):
    """Interpolated channel values at times t (NEAREST, LINEAR, KEYS)."""
    first, last, fs = f32(interp.first), f32(interp.last), f32(interp.fs)
    n = interp.nb_samples
    valid = (first <= t) & (t < last)
    u = np.where(valid, (t - first) * fs, f32(0))
    period = 2 * n - 2

    def mirrored(m):
        return np.where(m < 0, (-m) % period, np.where(m >= n, period - m, m))

    if scheme == 0:
        base = np.floor(u + f32(0.5)).astype(np.int64)
        return np.where(valid, channel[base], 0)
    base_f = np.floor(u)
    f = u - base_f
    base = base_f.astype(np.int64)
    if scheme == 1:
        taps, weights = [base, mirrored(base + 1)], [f32(1) - f, f]
    else:
        taps = [mirrored(base - 1), base, mirrored(base + 1), mirrored(base + 2)]
        weights = [keys_kernel(f32(k - 1) - f) for k in range(4)]
    total = weights[0] * channel[taps[0]]
    for w, m in zip(weights[1:], taps[1:]):
        total = total + w * channel[m]
    return np.where(valid, total, 0)


def reference(raw, laws, interp, scheme, win):
    """Image [frame][y][x][z] of the formulas (frames and events compounded)."""
    py, px, pz = np.meshgrid(Y_AXIS, X_AXIS, Z_AXIS, indexing="ij")
    image = np.zeros((raw.shape[0],) + px.shape, raw.dtype)
    el = ELEMENTS.astype(f32)
    for frame in range(raw.shape[0]):
        for event, law in enumerate(laws):
            acc = np.zeros(px.shape, raw.dtype)
            for e in range(NE):
                ex, ey, ez = el[e]
                tau = time_of_flight(law, px, py, pz, ex, ey, ez)
                value = sample(scheme, interp, tau, raw[frame, event, e]).astype(raw.dtype)
                w = weight(win, px, py, pz, ex, ey, ez)
                acc = acc + (value if w is None else value * w)
            image[frame] += acc
    return image


def exact(laws, win, frames):
    """The image that a perfect interpolator would give."""
    py, px, pz = np.meshgrid(Y_AXIS, X_AXIS, Z_AXIS, indexing="ij")
    image = np.zeros((frames,) + px.shape)
    el = ELEMENTS.astype(f32)
    for event, law in enumerate(laws):
        for e in range(NE):
            ex, ey, ez = el[e]
            delay = time_of_flight(law, px, py, pz, ex, ey, ez).astype(np.float64)
            echo = scatterer_delay(law, el[e])
            w = weight(win, px, py, pz, ex, ey, ez)
            image += pulse(delay - echo) * (1.0 if w is None else w)
    return image


def scatterer_delay(law, element):
    sx, sy, sz = (f32(v) for v in SCATTERER)
    return float(time_of_flight(law, sx, sy, sz, *element))


def acquisition(laws, frames=1, dtype=f32):
    """Raw data [frame][event][element][sample] of the scatterer."""
    raw = np.zeros((frames, len(laws), NE, NS), dtype)
    el = ELEMENTS.astype(f32)
    for event, law in enumerate(laws):
        for e in range(NE):
            raw[:, event, e] = pulse(T_AXIS - scatterer_delay(law, el[e]))
    if np.iscomplexobj(raw):
        raw = raw * (1 - 0.5j)
    raw[1:] *= 0.5  # frames differ
    return raw


def host():
    return vanta._vanta_host(ELEMENTS.ravel(), T_AXIS, X_AXIS, Y_AXIS, Z_AXIS)


LAWS = {
    "_PlaneWave2D": lambda: [delays._PlaneWave2D(a, C, -2e-7) for a in (-0.15, 0.0, 0.2)],
    "_PlaneWave3D": lambda: [delays._PlaneWave3D(0.1, 0.0, C), delays._PlaneWave3D(0.0, 0.05, C)],
    "_DivergingWave2D": lambda: [delays._DivergingWave2D((x, -4e-3), C, -4e-3 / C) for x in (-1e-3, 1e-3)],
}
WINDOWS = {
    "_Boxcar": lambda: windows._Boxcar(1.0),
    "_Hanning": lambda: windows._Hanning(0.8),
    "_Hamming": lambda: windows._Hamming(1.2),
    "_IdentityWindow": lambda: windows._IdentityWindow(),
    "_Selfridge2D": lambda: windows._Selfridge2D(C / 3e6, 2.5e-4),
    "_Selfridge3D": lambda: windows._Selfridge3D(C / 3e6, 2.5e-4, 4e-3),
    "_Tukey": lambda: windows._Tukey(0.5, 0.9),
}
DIRECT = [(0, interpolator._Nearest), (1, interpolator._Linear), (2, interpolator._Keys)]


@pytest.mark.parametrize("law", list(LAWS))
@pytest.mark.parametrize("scheme,interp_cls", DIRECT, ids=[c.__name__ for _, c in DIRECT])
@pytest.mark.parametrize("win", list(WINDOWS))
def test_point_scatterer_matches_formulas(law, scheme, interp_cls, win):
    laws = LAWS[law]()
    interp, window = interp_cls(T_AXIS), WINDOWS[win]()
    raw = acquisition(laws, frames=2)
    image = np.zeros((2, len(Y_AXIS), len(X_AXIS), len(Z_AXIS)), f32)
    out = host().call_reconstruct(raw, laws[0], np.array(laws, dtype=object), interp, window, image)
    expected = reference(raw, laws, interp, scheme, window)
    peak = np.abs(expected).max()
    assert peak > 1.0  # the scatterer is in the image
    np.testing.assert_allclose(image, expected, rtol=0, atol=1e-6 * peak)
    assert out.dtype == np.float32 and out.shape == image.shape
    assert np.shares_memory(out, image) and out is not image


# Largest error against the exact echo, relative to the peak: each spline
# scheme is far more accurate here than the direct cubic (KEYS, about 1e-3)
# and than an unprefiltered spline (a cubic B-spline without its prefilter
# loses about 4 % of this pulse's amplitude).
SPLINE_ACCURACY = [(interpolator._Bspline3, 3e-4), (interpolator._Bspline4, 3e-5),
                   (interpolator._Bspline5, 1e-5), (interpolator._Omoms3, 2e-4)]


@pytest.mark.parametrize("law", list(LAWS))
@pytest.mark.parametrize("interp_cls,accuracy", SPLINE_ACCURACY,
                         ids=[c.__name__ for c, _ in SPLINE_ACCURACY])
def test_point_scatterer_with_prefiltered_schemes(law, interp_cls, accuracy):
    laws = LAWS[law]()
    window = windows._Hanning(1.0)
    raw = acquisition(laws)
    image = np.zeros((1, len(Y_AXIS), len(X_AXIS), len(Z_AXIS)), f32)
    host().call_reconstruct(raw, laws[0], np.array(laws, dtype=object), interp_cls(T_AXIS), window, image)
    expected = exact(laws, window, 1)
    assert np.abs(image - expected).max() < accuracy * np.abs(expected).max()


@pytest.mark.parametrize("law", list(LAWS))
@pytest.mark.parametrize("interp_cls", [interpolator._Linear, interpolator._Bspline4],
                         ids=lambda c: c.__name__)
def test_iq_is_the_rf_of_its_parts(law, interp_cls):
    laws = LAWS[law]()
    delay = np.array(laws, dtype=object)
    interp, window = interp_cls(T_AXIS), windows._Tukey(0.3, 1.0)
    raw = acquisition(laws, frames=2, dtype=np.complex64)
    bf = host()
    shape = (2, len(Y_AXIS), len(X_AXIS), len(Z_AXIS))
    iq = np.zeros(shape, np.complex64)
    out = bf.call_reconstruct_iq(raw, laws[0], delay, interp, window, iq)
    assert out.dtype == np.complex64 and np.shares_memory(out, iq)
    parts = []
    for part in (raw.real, raw.imag):
        image = np.zeros(shape, f32)
        bf.call_reconstruct(np.ascontiguousarray(part), laws[0], delay, interp, window, image)
        parts.append(image)
    np.testing.assert_array_equal(iq.real, parts[0])
    np.testing.assert_array_equal(iq.imag, parts[1])
    assert np.abs(parts[1]).max() > 0


@pytest.mark.parametrize("alpha, limit", [(0.0, windows._Boxcar), (1.0, windows._Hanning)],
                         ids=["boxcar", "hann"])
def test_tukey_limits_weigh_as_boxcar_and_hann(alpha, limit):
    # The ends of Tukey's alpha: no taper (the boxcar's weights, bit for bit)
    # and a taper over the whole aperture (the Hann window's, but for the
    # rounding of a differently written cosine); both as the formulas say.
    laws = LAWS["_PlaneWave2D"]()
    delay, interp = np.array(laws, dtype=object), interpolator._Linear(T_AXIS)
    raw = acquisition(laws, frames=2)
    shape = (2, len(Y_AXIS), len(X_AXIS), len(Z_AXIS))
    tukey, other = np.zeros(shape, f32), np.zeros(shape, f32)
    window = windows._Tukey(alpha, 0.9)
    host().call_reconstruct(raw, laws[0], delay, interp, window, tukey)
    host().call_reconstruct(raw, laws[0], delay, interp, limit(0.9), other)
    expected = reference(raw, laws, interp, 1, window)
    peak = np.abs(expected).max()
    assert peak > 1.0
    np.testing.assert_allclose(tukey, expected, rtol=0, atol=1e-6 * peak)
    if alpha == 0.0:
        np.testing.assert_array_equal(tukey, other)
    else:
        np.testing.assert_allclose(tukey, other, rtol=0, atol=1e-5 * peak)


def test_image_is_added_into():
    laws = LAWS["_PlaneWave2D"]()
    args = (laws[0], np.array(laws, dtype=object), interpolator._Linear(T_AXIS), windows._Boxcar(1.0))
    raw = acquisition(laws)
    first = np.zeros((1, len(Y_AXIS), len(X_AXIS), len(Z_AXIS)), f32)
    bf = host()
    bf.call_reconstruct(raw, *args, first)
    again = first.copy()
    bf.call_reconstruct(raw, *args, again)
    np.testing.assert_allclose(again, 2 * first, rtol=1e-6)


# --- bad arguments -------------------------------------------------------

def good_args():
    law = delays._PlaneWave2D(0.0, C)
    return dict(raw_data=np.zeros((1, 1, NE, NS), f32), dummy=law,
                delay=np.array([law], dtype=object), interp=interpolator._Nearest(T_AXIS),
                window=windows._Boxcar(1.0),
                rf_image=np.zeros((1, len(Y_AXIS), len(X_AXIS), len(Z_AXIS)), f32))


def transposed(shape):
    return np.zeros(shape[::-1], f32).T


IMAGE = (1, len(Y_AXIS), len(X_AXIS), len(Z_AXIS))
DTYPE = "Buffer dtype mismatch, expected '%s' but got %s"
BAD_ARGS = [
    # typed buffers
    ("rf", dict(raw_data=np.zeros((1, 1, NE, NS), np.float64)), ValueError, DTYPE % ("float", "'double'")),
    ("rf", dict(raw_data=np.zeros((1, 1, NE, NS), np.complex64)), ValueError, DTYPE % ("float", "'complex float'")),
    ("iq", dict(raw_data=np.zeros((1, 1, NE, NS), f32)), ValueError, DTYPE % ("float complex", "'float'")),
    ("rf", dict(rf_image=np.zeros(IMAGE, np.float64)), ValueError, DTYPE % ("float", "'double'")),
    ("rf", dict(raw_data=np.zeros((1, NE, NS), f32)), ValueError,
     "Buffer has wrong number of dimensions (expected 4, got 3)"),
    ("rf", dict(raw_data=np.zeros((1, 1, NE, NS), ">f4")), ValueError,
     "Big-endian buffer not supported on little-endian compiler"),
    ("rf", dict(raw_data=np.zeros((1, 1, NE, NS), np.float16)), ValueError,
     "Unexpected format string character: 'e'"),
    ("rf", dict(raw_data=transposed((1, 1, NE, NS))), (ValueError, BufferError), None),
    ("rf", dict(raw_data=np.zeros((1, 1, NE, NS), f32)[..., ::2]), (ValueError, BufferError), None),
    ("rf", dict(raw_data="read-only"), ValueError, None),
    ("rf", dict(delay=[delays._PlaneWave2D(0.0, C)]), TypeError, None),
    ("rf", dict(delay=np.zeros(1, f32)), ValueError, DTYPE % ("_PlaneWave2D", "'float'")),
    # delay-law objects
    ("rf", dict(delay=np.array([delays._PlaneWave3D(0, 0, C)], dtype=object)), TypeError,
     "Argument 'delay' has incorrect type (expected echon.core.ext.imaging.functors.delays._PlaneWave2D, got "),
    ("rf", dict(delay=np.array([None], dtype=object)), TypeError,
     "Argument 'delay' has incorrect type (expected echon.core.ext.imaging.functors.delays._PlaneWave2D, got NoneType)"),
    ("rf", dict(delay=None), AttributeError, None),
    # empty axes
    ("rf", dict(raw_data=None), IndexError, "Out of bounds on buffer access (axis 3)"),
    ("rf", dict(raw_data=np.zeros((1, 0, NE, NS), f32)), IndexError, "Out of bounds on buffer access (axis 1)"),
    ("rf", dict(raw_data=np.zeros((2, 0, 5, 0), f32)), IndexError, "Out of bounds on buffer access (axis 3)"),
    ("rf", dict(rf_image=np.zeros((1, 1, 0, 1), f32)), IndexError, "Out of bounds on buffer access (axis 2)"),
    # extents against the geometry
    ("rf", dict(raw_data=np.zeros((1, 1, NE - 1, NS), f32)), ValueError,
     "raw_data has extents (1, 1, %d, %d), expected (1, 1, %d, %d)" % (NE - 1, NS, NE, NS)),
    ("rf", dict(raw_data=np.zeros((1, 2, NE, NS), f32)), ValueError,
     "raw_data has extents (1, 2, %d, %d), expected (1, 1, %d, %d)" % (NE, NS, NE, NS)),
    ("rf", dict(raw_data=np.zeros((1, 1, NE, NS - 1), f32)), ValueError, "raw_data has extents"),
    ("rf", dict(delay=np.array([], dtype=object)), ValueError,
     "raw_data has extents (1, 1, %d, %d), expected (1, 0, %d, %d)" % (NE, NS, NE, NS)),
    ("rf", dict(rf_image=np.zeros((2,) + IMAGE[1:], f32)), ValueError,
     "rf_image has extents (2, 1, 7, 9), expected (1, 1, 7, 9)"),
    ("rf", dict(rf_image=np.zeros((1, 1, 9, 7), f32)), ValueError, "rf_image has extents"),
    ("iq", dict(rf_image=np.zeros((1, 1, 1, 63), np.complex64)), ValueError, "rf_image has extents"),
    ("rf", dict(interp=interpolator._Nearest(T_AXIS[:-1])), ValueError,
     "interp is set up for %d samples per channel, the geometry has %d" % (NS - 1, NS)),
]


@pytest.mark.parametrize("kind,change,exc,message", BAD_ARGS)
def test_bad_arguments(kind, change, exc, message):
    args = good_args()
    if kind == "iq":
        args["raw_data"] = args["raw_data"].astype(np.complex64)
        args["rf_image"] = args["rf_image"].astype(np.complex64)
    args.update(change)
    if isinstance(args["raw_data"], str):  # read-only: refused although only read
        args["raw_data"] = np.zeros((1, 1, NE, NS), f32)
        args["raw_data"].setflags(write=False)
    method = host().call_reconstruct_iq if kind == "iq" else host().call_reconstruct
    image = args["rf_image"]
    with pytest.raises(exc, match=None if message is None else re.escape(message)):
        method(**args)
    if isinstance(image, np.ndarray):
        assert not image.any()
