"""GPU reconstruct methods of `vanta` on the emulated back end, where device
memory is host memory: every variant agrees with the CPU method, the call
returns the image object, and the GPU array objects are read as promised."""
import re

import numpy as np
import pytest

from echon.core.ext.imaging.das import vanta
from echon.core.ext.imaging.functors import delays, windows
from echon.core.ext.imaging.interpolator import interpolator
from gpuarray_helper import FakeGPUArray, PtrOnly, device_copy

# GPU memory (device_copy) is host memory only in the emulated back end.
pytestmark = pytest.mark.gpu

f32 = np.float32
# Unit-free tiny geometry: speed of sound 1, times within the channels.
ELEMENTS = np.array([[-0.5, 0.0, 0.0], [0.0, 0.05, 0.0], [0.5, 0.0, 0.0]])
NE, NS, FS = 3, 16, 5.0
T_AXIS = np.arange(NS) / FS
X_AXIS = np.array([-0.3, 0.3], f32)
Y_AXIS = np.array([0.0, 0.1], f32)
Z_AXIS = np.array([0.5, 0.8, 1.1], f32)
FRAMES = 2
IMAGE = (FRAMES, len(Y_AXIS), len(X_AXIS), len(Z_AXIS))

DELAYS = [
    lambda: [delays._PlaneWave2D(a, 1.0, -0.2) for a in (-0.2, 0.1)],
    lambda: [delays._PlaneWave3D(0.1, -0.1, 1.0, -0.2), delays._PlaneWave3D(0.0, 0.2, 1.0)],
    lambda: [delays._DivergingWave2D((x, -1.0), 1.0, -1.0) for x in (-0.2, 0.2)],
]
INTERPS = [interpolator._Nearest, interpolator._Linear, interpolator._Keys,
           interpolator._Bspline3, interpolator._Bspline4, interpolator._Bspline5,
           interpolator._Omoms3]
WINDOWS = [lambda: windows._Boxcar(1.0), lambda: windows._Hanning(0.7),
           lambda: windows._Hamming(1.3), windows._IdentityWindow,
           lambda: windows._Selfridge2D(0.5, 0.3), lambda: windows._Selfridge3D(0.5, 0.3, 0.2),
           lambda: windows._Tukey(0.4, 0.8)]
COMBINATIONS = [(d, i, w) for d in range(3) for i in range(7) for w in range(7)]


def geometry():
    return (ELEMENTS.ravel(), T_AXIS, X_AXIS, Y_AXIS, Z_AXIS)


@pytest.fixture(scope="module")
def cpu():
    return vanta._vanta_host(*geometry())


@pytest.fixture(scope="module")
def gpu():
    return vanta._vanta_device(*geometry())


def raw_data(events, iq, seed=0):
    rng = np.random.default_rng(seed)
    data = rng.standard_normal((FRAMES, events, NE, NS)).astype(f32)
    if iq:
        data = (data + 1j * rng.standard_normal(data.shape)).astype(np.complex64)
    return data


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
@pytest.mark.parametrize("d,i,w", COMBINATIONS,
                         ids=["fuse_%d_%d_%d" % c for c in COMBINATIONS])
def test_every_variant_agrees_with_the_cpu(cpu, gpu, d, i, w, iq):
    laws = DELAYS[d]()
    interp, window = INTERPS[i](T_AXIS), WINDOWS[w]()
    method = "call_reconstruct_iq" if iq else "call_reconstruct"
    raw = raw_data(len(laws), iq, seed=d * 49 + i * 7 + w)
    dtype = raw.dtype
    expected = np.zeros(IMAGE, dtype)
    getattr(cpu, method)(raw, laws[0], np.array(laws, dtype=object), interp, window, expected)
    # the GPU reconstructor clears the image itself
    image = device_copy(np.full(IMAGE, 7.0, dtype))
    image_gpu = FakeGPUArray(image)
    raw_gpu = FakeGPUArray(device_copy(raw))
    out = getattr(gpu, method)(raw_gpu, laws[0], np.array(laws, dtype=object),
                               interp, window, image_gpu)
    assert out is image_gpu
    assert np.abs(expected).max() > 0
    np.testing.assert_allclose(image, expected, rtol=1e-5, atol=1e-5 * np.abs(expected).max())
    np.testing.assert_array_equal(raw_gpu.get(), raw)  # the raw data is only read


def call_args(events=2, iq=False):
    laws = DELAYS[0]()[:events]
    raw = raw_data(events, iq)
    image = device_copy(np.full(IMAGE, 3.0, raw.dtype))
    return dict(raw_data_gpu=FakeGPUArray(device_copy(raw)), dummy=laws[0], delay=np.array(laws, dtype=object),
                interp=INTERPS[1](T_AXIS), window=WINDOWS[0](), rf_image_gpu=FakeGPUArray(image))


class Shaped:
    """A GPU array object with a chosen `shape` over a real buffer."""

    def __init__(self, base, shape=None, ptr=None):
        self.base = base
        self.shape = base.shape if shape is None else shape
        self.ptr = base.ptr if ptr is None else ptr


ACCEPTED = [
    ("shape as a list", lambda a: dict(raw_data_gpu=Shaped(a["raw_data_gpu"], list(a["raw_data_gpu"].shape)))),
    ("numpy integer extents", lambda a: dict(raw_data_gpu=Shaped(
        a["raw_data_gpu"], tuple(np.int64(v) for v in a["raw_data_gpu"].shape)))),
    ("float ptr", lambda a: dict(raw_data_gpu=Shaped(a["raw_data_gpu"], ptr=float(a["raw_data_gpu"].ptr)))),
    ("numpy ptr", lambda a: dict(rf_image_gpu=Shaped(a["rf_image_gpu"], ptr=np.uint64(a["rf_image_gpu"].ptr)))),
    ("image without shape", lambda a: dict(rf_image_gpu=PtrOnly(a["rf_image_gpu"].array))),
    ("dummy None", lambda a: dict(dummy=None)),
]


@pytest.mark.parametrize("how,change", ACCEPTED, ids=[c[0] for c in ACCEPTED])
def test_accepted_gpu_arrays(gpu, cpu, how, change):
    args = call_args()
    expected = np.zeros(IMAGE, f32)
    cpu.call_reconstruct(args["raw_data_gpu"].array, *[args[k] for k in ("dummy", "delay", "interp", "window")],
                         expected)
    image = args["rf_image_gpu"].array
    given = dict(args, **change(args))
    method = gpu.call_reconstruct
    if given["dummy"] is None:  # only a variant can be called without it
        method = method["_PlaneWave2D|_Linear|_Boxcar"]
    assert method(**given) is given["rf_image_gpu"]
    np.testing.assert_allclose(image, expected, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("raw_shape, image_shape, axis", [
    ((0, 2, NE, NS), (0,) + IMAGE[1:], 0),   # no frames
    ((2, 0, NE, NS), IMAGE, 1),              # no events
    ((0,), None, 0),                          # a flat raw block without frames
])
def test_empty_blocks_are_refused_as_on_the_cpu(gpu, cpu, raw_shape, image_shape, axis):
    # The CPU methods refuse a block with an empty axis when they take the
    # address of element 0; the GPU methods refuse the same calls alike.
    args = call_args()
    if len(raw_shape) == 4 and raw_shape[1] == 0:
        args["delay"] = np.array([], dtype=object)
    message = r"^Out of bounds on buffer access \(axis %d\)$" % axis
    if len(raw_shape) == 4:
        cpu_args = dict(args, raw_data_gpu=np.zeros(raw_shape, f32), rf_image_gpu=np.zeros(image_shape, f32))
        with pytest.raises(IndexError, match=message):
            cpu.call_reconstruct(*cpu_args.values())
    image = device_copy(np.full(IMAGE, 3.0, f32))
    args.update(raw_data_gpu=Shaped(args["raw_data_gpu"], raw_shape),
                rf_image_gpu=PtrOnly(image) if image_shape is None else Shaped(FakeGPUArray(image), image_shape))
    with pytest.raises(IndexError, match=message):
        gpu.call_reconstruct(**args)
    assert (FakeGPUArray(image).get() == 3.0).all()


def bad_shape(value):
    return lambda a: dict(raw_data_gpu=Shaped(a["raw_data_gpu"], (value,) + a["raw_data_gpu"].shape[1:]))


REFUSED = [
    ("raw without shape", lambda a: dict(raw_data_gpu=PtrOnly(a["raw_data_gpu"].array)), AttributeError, None),
    ("raw without ptr", lambda a: dict(raw_data_gpu=a["raw_data_gpu"].array), AttributeError, None),
    ("image without ptr", lambda a: dict(rf_image_gpu=a["rf_image_gpu"].array), AttributeError, None),
    ("empty shape", lambda a: dict(raw_data_gpu=Shaped(a["raw_data_gpu"], ())), IndexError, None),
    ("frames 2**31", bad_shape(2 ** 31), OverflowError, "value too large to convert to int"),
    ("frames -2**31-1", bad_shape(-2 ** 31 - 1), OverflowError, "value too large to convert to int"),
    ("frames not an int", bad_shape("2"), TypeError, None),
    ("raw ptr -1", lambda a: dict(raw_data_gpu=Shaped(a["raw_data_gpu"], ptr=-1)), OverflowError,
     "can't convert negative value to size_t"),
    ("image ptr -1", lambda a: dict(rf_image_gpu=Shaped(a["rf_image_gpu"], ptr=-1)), OverflowError,
     "can't convert negative value to size_t"),
    ("interp None", lambda a: dict(interp=None), TypeError, "Function call with ambiguous argument types"),
    ("delay of another law", lambda a: dict(delay=np.array([delays._PlaneWave3D(0, 0, 1.0)] * 2, dtype=object)),
     TypeError, "Argument 'delay' has incorrect type (expected echon.core.ext.imaging.functors.delays._PlaneWave2D, got "),
    ("delay None", lambda a: dict(delay=None), AttributeError, None),
    ("events", lambda a: dict(delay=a["delay"][:1]), ValueError,
     "raw_data_gpu has extents (2, 2, 3, 16), expected (2, 1, 3, 16)"),
    ("raw elements", lambda a: dict(raw_data_gpu=Shaped(a["raw_data_gpu"], (2, 2, 4, 16))), ValueError,
     "raw_data_gpu has extents (2, 2, 4, 16), expected (2, 2, 3, 16)"),
    ("image extents", lambda a: dict(rf_image_gpu=Shaped(a["rf_image_gpu"], (2, 2, 3, 2))), ValueError,
     "rf_image_gpu has extents (2, 2, 3, 2), expected (2, 2, 2, 3)"),
    ("raw of another dtype", lambda a: dict(raw_data_gpu=FakeGPUArray(a["raw_data_gpu"].array.astype(np.complex64))),
     TypeError, "raw_data_gpu has dtype complex64, expected float32"),
    ("image of another dtype", lambda a: dict(rf_image_gpu=FakeGPUArray(np.zeros(IMAGE, np.float64))),
     TypeError, "rf_image_gpu has dtype float64, expected float32"),
    ("interp samples", lambda a: dict(interp=INTERPS[1](T_AXIS[:-2])), ValueError,
     "interp is set up for 14 samples per channel, the geometry has 16"),
]


@pytest.mark.parametrize("how,change,exc,message", REFUSED, ids=[c[0] for c in REFUSED])
def test_refused_arguments(gpu, how, change, exc, message):
    args = call_args()
    image = args["rf_image_gpu"].array
    with pytest.raises(exc, match=None if message is None else re.escape(message)):
        gpu.call_reconstruct(**dict(args, **change(args)))
    assert (image == 3.0).all()  # untouched


def test_variant_refuses_none_functors(gpu):
    for method, iq in (("call_reconstruct", False), ("call_reconstruct_iq", True)):
        args = call_args(iq=iq)
        variant = getattr(gpu, method)["_PlaneWave2D|_Linear|_Boxcar"]
        for name, cls in (("interp", interpolator._Linear), ("window", windows._Boxcar)):
            with pytest.raises(TypeError, match=re.escape(
                    "Argument '%s' has incorrect type (expected %s.%s, got NoneType)"
                    % (name, cls.__module__, cls.__name__))):
                variant(**dict(args, **{name: None}))
