"""The reconstructor classes `_vanta_host` and `_vanta_device`: construction
from the geometry, the objects' attributes, pickling refusal, the GPU class
without a GPU, and the release of the native reconstructors."""
import copy
import gc
import os
import pickle
import weakref

import numpy as np
import pytest

from conftest import BACKEND, needs_plain_allocator, resident_kib, run_python
from echon.core.ext.imaging.das import vanta
from echon.core.ext.imaging.functors import delays, windows
from echon.core.ext.imaging.interpolator import interpolator

H, D = vanta._vanta_host, vanta._vanta_device
f32 = np.float32
NS = 8
POSITIONS = [0.0, 0.0, 0.0, 3e-4, 0.0, 0.0]
T = list(np.arange(NS) / 1e6)
X, Y, Z = np.zeros(3, f32), np.zeros(1, f32), np.linspace(1e-3, 2e-3, 4).astype(f32)
GEOMETRY = dict(element_positions=POSITIONS, t_axis=T, x_im_axis=X, y_im_axis=Y, z_im_axis=Z)


def count(n):
    return "__cinit__() takes exactly 5 positional arguments (%d given)" % n


class BadFloat:
    def __float__(self):
        raise ZeroDivisionError("no float here")


BAD_CONSTRUCTIONS = [
    # (positional, keywords, exception, message)
    ((POSITIONS, T, X, Y), {}, TypeError, count(4)),
    ((POSITIONS, T, X, Y, Z, Z), {}, TypeError, count(6)),
    ((), dict(element_positions=POSITIONS, x_im_axis=X, y_im_axis=Y, z_im_axis=Z), TypeError, count(1)),
    ((POSITIONS, T, X, Y, Z), dict(w=1), TypeError, "__cinit__() got an unexpected keyword argument 'w'"),
    ((POSITIONS, T), dict(element_positions=POSITIONS, x_im_axis=X, y_im_axis=Y, z_im_axis=Z),
     TypeError, "__cinit__() got multiple values for keyword argument 'element_positions'"),
    ((np.zeros((2, 3), f32), T, X, Y, Z), {}, TypeError, None),  # a row is not a float
    ((3, T, X, Y, Z), {}, TypeError, "'int' object is not iterable"),
    (([0.0, BadFloat(), 0.0], T, X, Y, Z), {}, ZeroDivisionError, "no float here"),
    ((POSITIONS, T, [0.0], Y, Z), {}, AttributeError, "'list' object has no attribute 'size'"),
]


@pytest.mark.parametrize("cls", [H, D], ids=["host", "device"])
@pytest.mark.parametrize("args,kwargs,exc,message", BAD_CONSTRUCTIONS)
def test_bad_construction(cls, args, kwargs, exc, message):
    if cls is D and exc is AttributeError and BACKEND == "cuda":
        pytest.skip("the GPU copies fail first without a GPU")
    with pytest.raises(exc) as info:
        cls(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


GOOD_CONSTRUCTIONS = [
    ((POSITIONS, T, X, Y, Z), {}),
    ((), dict(reversed(list(GEOMETRY.items())))),
    ((POSITIONS, T, X, Y), dict(z_im_axis=Z)),
    ((tuple(POSITIONS), iter(T), X, Y, Z), {}),  # any iterable of numbers
    (((v for v in POSITIONS), range(NS), X, Y, Z), {}),
]


@pytest.mark.parametrize("args,kwargs", GOOD_CONSTRUCTIONS)
def test_construction(args, kwargs):
    bf = H(*args, **kwargs)
    assert bf.shape_image == (3, 1, 4)
    assert all(type(n) is int for n in bf.shape_image)
    assert bf.shape_image is bf.shape_image


def test_empty_geometry():
    empty = np.zeros(0, f32)
    assert H([], [], empty, empty, empty).shape_image == (0, 0, 0)


def reconstruct_message(bf, raw):
    law = delays._PlaneWave2D(0.0, 1540.0)
    with pytest.raises(ValueError) as info:
        bf.call_reconstruct(raw, law, np.array([law], dtype=object), interpolator._Nearest(T),
                            windows._Boxcar(1.0), np.zeros((1, 1, 3, 4), f32))
    return str(info.value)


def test_geometry_comes_from_the_vectors():
    # 7 numbers make 2 elements (the 7th is ignored); the image extents are
    # the lengths of the axes, whatever their `size` says.
    class Axis(list):
        size = 99

    bf = H(POSITIONS + [5.0], T, Axis([0.0] * 3), Axis([0.0]), Axis([1e-3] * 4))
    assert bf.shape_image == (99, 99, 99)
    message = reconstruct_message(bf, np.zeros((1, 1, 3, NS), f32))
    assert "expected (1, 1, 2, %d)" % NS in message


def test_objects():
    bf = H(*GEOMETRY.values())
    with pytest.raises(AttributeError):
        bf.anything = 1
    with pytest.raises(AttributeError):
        bf.shape_image = (1, 2, 3)
    with pytest.raises(AttributeError):
        del bf.shape_image
    with pytest.raises(TypeError):
        weakref.ref(bf)
    assert gc.is_tracked(bf)
    assert H.__doc__ is None and D.__doc__ is None
    assert not hasattr(D, "shape_image")


def test_subclass():
    class Sub(H):
        pass

    assert isinstance(Sub(*GEOMETRY.values()), H)


@pytest.mark.parametrize("action", [pickle.dumps, copy.copy, copy.deepcopy,
                                    lambda o: o.__reduce__(), lambda o: o.__setstate__(None)],
                         ids=["pickle", "copy", "deepcopy", "__reduce__", "__setstate__"])
def test_pickling_is_refused(action):
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
        action(H(*GEOMETRY.values()))


@pytest.mark.skipif(BACKEND != "cuda", reason="needs the cuda back end")
def test_device_without_gpu_raises_memory_error():
    with pytest.raises(MemoryError):
        D(*GEOMETRY.values())
    # The interpreter goes on, and so does the module.
    with pytest.raises(MemoryError):
        D(*GEOMETRY.values())
    assert H(*GEOMETRY.values()).shape_image == (3, 1, 4)


@pytest.mark.gpu
def test_device_out_of_gpu_memory_raises_memory_error(monkeypatch):
    assert not hasattr(D(*GEOMETRY.values()), "shape_image")
    monkeypatch.setenv("LUMOX_STANDIN_MEMORY_LIMIT", "8")
    with pytest.raises(MemoryError):
        D(*GEOMETRY.values())
    monkeypatch.delenv("LUMOX_STANDIN_MEMORY_LIMIT")
    D(*GEOMETRY.values())


# --- release of the native reconstructors ----------------------------------

# 352 floats of geometry per object: 100 000 leaked reconstructors would hold
# more than 140 MB.
BIG = dict(element_positions=[0.0] * 48, t_axis=[0.0] * 256, x_im_axis=np.zeros(16, f32),
           y_im_axis=np.zeros(16, f32), z_im_axis=np.zeros(16, f32))


def make_host():
    H(**BIG)


def make_device():
    D(**BIG)


def fail_after_native_object():
    # The native reconstructor exists when the missing `size` is noticed.
    try:
        H(**dict(BIG, z_im_axis=[0.0] * 16))
    except AttributeError:
        pass
    else:
        raise AssertionError("construction should fail")


@needs_plain_allocator
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.parametrize("make", [make_host, pytest.param(make_device, marks=pytest.mark.gpu),
                                  fail_after_native_object])
def test_objects_release_their_reconstructor(make):
    for _ in range(10000):  # warm up the allocators
        make()
    gc.collect()
    before = resident_kib()
    for _ in range(100000):
        make()
    gc.collect()
    assert resident_kib() - before < 8 * 1024


# --- an object whose construction failed -------------------------------------

@pytest.mark.parametrize("cls", ["_vanta_host", "_vanta_device"])
@pytest.mark.parametrize("method, dtype", [("call_reconstruct", "float32"), ("call_reconstruct_iq", "complex64")])
def test_object_whose_construction_failed_refuses_to_run(cls, method, dtype):
    # A subclass's __del__ can keep alive an object whose construction failed
    # before its native reconstructor existed; its methods must refuse to run
    # instead of calling through a null pointer. Run apart, so that a crash
    # fails this test alone.
    code = f"""
import numpy as np
from echon.core.ext.imaging.das import vanta
from echon.core.ext.imaging.functors import delays, windows
from echon.core.ext.imaging.interpolator import interpolator

kept = []

class Keeper(vanta.{cls}):
    def __del__(self):
        kept.append(self)

try:
    Keeper(3, [0.0, 1e-6], np.zeros(1, np.float32), np.zeros(1, np.float32), np.ones(1, np.float32))
except TypeError as e:
    print("construction:", e)

class Obj:  # a GPU array object; nothing may be read through it
    def __init__(self, shape):
        self.shape, self.dtype, self.ptr = shape, np.dtype({dtype!r}), 16

law = delays._PlaneWave2D(0.0, 1540.0)
raw, image = (1, 1, 1, 2), (1, 1, 1, 1)
if {cls!r} == "_vanta_host":
    raw, image = np.zeros(raw, {dtype!r}), np.zeros(image, {dtype!r})
else:
    raw, image = Obj(raw), Obj(image)
try:
    getattr(kept[0], {method!r})(raw, law, np.array([law], dtype=object), interpolator._Linear([0.0, 1e-6]),
                                 windows._Boxcar(1.0), image)
except RuntimeError as e:
    print("call:", e)
"""
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ("construction: 'int' object is not iterable\n"
                           "call: Keeper object was not constructed (its construction failed)\n")
