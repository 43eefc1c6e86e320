"""Module `prefilter`: its namespace after import, the four signature tables,
the dispatch on the interpolator's class and its messages, and the failures
of the interpolator-class import at start-up (fresh interpreters with a
substitute interpolator module)."""
import builtins
import importlib
import re
import sys

import numpy as np
import pytest

from conftest import run_python

from echon.core.ext.imaging.interpolator import interpolator, prefilter

PREFILTER = "echon.core.ext.imaging.interpolator.prefilter"
INTERP = "echon.core.ext.imaging.interpolator.interpolator"
NAMES = ["_Nearest", "_Linear", "_Keys", "_Bspline3", "_Bspline4", "_Bspline5", "_Omoms3"]
CLASSES = [getattr(interpolator, n) for n in NAMES]
FUNCTIONS = ["call_prefilter_host", "call_prefilter_iq_host", "call_prefilter_device",
             "call_prefilter_iq_device"]
T_AXIS = np.arange(16) / 1e6


def make(cls):
    return cls(T_AXIS)


def count_message(name, given):
    return re.escape("%s() takes exactly 3 positional arguments (%d given)" % (name, given))


def test_namespace():
    names = [n for n in vars(prefilter) if not n.startswith("__pyx_")]
    assert set(names) == {"__builtins__", "__doc__", "__file__", "__loader__", "__name__",
                          "__package__", "__spec__", "__test__", "np", *FUNCTIONS}
    # The four functions are bound in this order, after np.
    assert [n for n in names if n == "np" or n in FUNCTIONS] == ["np"] + FUNCTIONS
    assert prefilter.__name__ == PREFILTER and prefilter.__doc__ is None
    assert prefilter.__package__ == "echon.core.ext.imaging.interpolator"
    assert prefilter.__builtins__ is builtins and prefilter.np is np
    assert prefilter.__test__ == {}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signature_table(name):
    fused = getattr(prefilter, name)
    doc = "%s(signatures, args, kwargs, defaults)" % name
    table = fused.__signatures__
    assert list(table) == NAMES
    assert fused.__name__ == name and fused.__qualname__ == name and fused.__doc__ == doc
    assert fused.__defaults__ == ()
    variants = list(table.values())
    assert len(set(map(id, variants))) == 7
    for index, (key, cls) in enumerate(zip(NAMES, CLASSES)):
        variant = table[key]
        assert variant.__name__ == variant.__qualname__ == "fuse_%d%s" % (index, name)
        assert variant.__doc__ == doc and variant.__defaults__ == ()
        # Subscription by name or by class gives the table's object.
        assert fused[key] is variant and fused[cls] is variant
        with pytest.raises(TypeError, match="^Function is not fused$"):
            variant[key]
    for key in ("_Bspline3|_Boxcar", "_Boxcar", "bspline3"):
        with pytest.raises(KeyError):
            fused[key]


class Bspline4Child(interpolator._Bspline4):
    pass


# (value of `interpolator`, index of the variant that must run)
DISPATCH = [(lambda cls=cls: make(cls), i) for i, cls in enumerate(CLASSES)] + [
    (lambda: Bspline4Child(T_AXIS), 4)]


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("value,index", DISPATCH,
                         ids=NAMES + ["subclass of _Bspline4"])
def test_dispatch_picks_the_variant_of_the_class(name, value, index):
    # Four positional arguments get through the dispatch (it reads only the
    # third) and fail in the chosen variant's count check, which names it.
    with pytest.raises(TypeError, match=count_message("fuse_%d%s" % (index, name), 4)):
        getattr(prefilter, name)(None, "m", value(), "extra")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_dispatch_failures(name):
    fn = getattr(prefilter, name)
    data = np.ones((1, 1, 1, 4), np.float32)
    for third in (None, 3, "m", np.float32(1), object(), interpolator):
        with pytest.raises(TypeError, match="^No matching signature found$"):
            fn(data, "m", third)
    for args in [(), (data,), (data, "m")]:
        with pytest.raises(TypeError, match="^Expected at least 3 arguments, got %d$" % len(args)):
            fn(*args)
        with pytest.raises(TypeError, match="^Expected at least 3 arguments, got %d$" % len(args)):
            fn(*args, boundary="m", raw_data=data)
    # No dispatch failure touches the data.
    assert (data == 1).all()


def test_dispatch_reads_the_current_companion_classes(monkeypatch):
    # The dispatch looks the classes up in the companion module at each call;
    # the variants keep testing against the classes taken at start-up.
    real = make(interpolator._Nearest)

    class Stand_in:
        pass

    monkeypatch.setattr(interpolator, "_Nearest", Stand_in)
    with pytest.raises(TypeError, match="^No matching signature found$"):
        prefilter.call_prefilter_host(None, "m", real)
    with pytest.raises(TypeError, match=re.escape(
            "Argument 'interpolator' has incorrect type (expected %s._Nearest, got Stand_in)" % INTERP)):
        prefilter.call_prefilter_host(None, "m", Stand_in())


def test_keyword_interpolator_dispatches():
    fn = prefilter.call_prefilter_host
    spline = make(interpolator._Bspline3)
    expected = fn(np.eye(4, dtype=np.float32).reshape(1, 1, 4, 4), "m", spline)
    for call in (lambda d: fn(d, "m", interpolator=spline),
                 lambda d: fn(raw_data=d, boundary="m", interpolator=spline),
                 lambda d: fn(interpolator=spline, boundary="m", raw_data=d)):
        data = np.eye(4, dtype=np.float32).reshape(1, 1, 4, 4)
        np.testing.assert_array_equal(call(data), expected)
        assert not np.array_equal(data, np.eye(4).reshape(1, 1, 4, 4))


def test_reimport_returns_the_same_module():
    table = prefilter.call_prefilter_iq_host.__signatures__
    del sys.modules[PREFILTER]
    try:
        again = importlib.import_module(PREFILTER)
        assert again is prefilter
        assert again.call_prefilter_iq_host.__signatures__ is table
    finally:
        sys.modules[PREFILTER] = prefilter


def test_import_issues_no_warning():
    proc = run_python("import warnings, numpy\n"
                      "warnings.resetwarnings()\n"
                      "warnings.simplefilter('error')\n"
                      "import %s\n" % PREFILTER)
    assert proc.returncode == 0, proc.stderr


# --- start-up with a substitute interpolator module, in fresh interpreters --
#
# A pure-Python class with one slot has the 24-byte instance size that the
# module expects; with no slot it has 16, with two 32.

HARNESS = r'''
import importlib.abc, importlib.util, sys, traceback, warnings
SOURCE = %r

class Substitute(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def find_spec(self, name, path, target=None):
        if name != "echon.core.ext.imaging.interpolator.interpolator":
            return None
        if SOURCE is None:
            raise ModuleNotFoundError("No module named %%r" %% name, name=name)
        return importlib.util.spec_from_loader(name, self)

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        exec(SOURCE, module.__dict__)

sys.meta_path.insert(0, Substitute())
if not sys.warnoptions:
    warnings.simplefilter("always")
try:
    with warnings.catch_warnings(record=True) as caught:
        import echon.core.ext.imaging.interpolator.prefilter as prefilter
except BaseException as e:
    print("RESULT", type(e).__name__)
    print("MESSAGE", e)
    traceback.print_exc()
    m = sys.modules.get("echon.core.ext.imaging.interpolator.prefilter")
    print("FUNCTIONS", m is not None and hasattr(m, "call_prefilter_host"))
else:
    print("RESULT ok")
    for w in caught:
        print("WARNING", w.category.__name__, w.message)
    # The dispatch sees the substitute classes, by name.
    Sub = sys.modules["echon.core.ext.imaging.interpolator.interpolator"]._Omoms3
    try:
        prefilter.call_prefilter_host(None, "m", Sub(), 4)
    except TypeError as e:
        print("DISPATCH", e)
'''


def substitute(**override):
    return "\n".join(override.get(n, "class %s:\n    __slots__ = ('a',)" % n) for n in NAMES) + "\n"


def start(source, *args):
    proc = run_python(HARNESS % (source,), *args)
    assert "RESULT" in proc.stdout, proc.stderr
    return proc.stdout, proc.stderr


def line(out, key):
    return [l[len(key) + 1:] for l in out.splitlines() if l.startswith(key + " ")]


SIZE = INTERP + ".%s size changed, may indicate binary incompatibility. Expected 24 from C header, got %d from PyObject"

FAILURES = [
    # (substitute source, exception, message)
    (None, "ModuleNotFoundError", None),
    (substitute(_Omoms3=""), "AttributeError", "_Omoms3"),
    (substitute(_Keys="def _Keys():\n    pass"), "TypeError", "%s._Keys is not a type object" % INTERP),
    (substitute(_Linear="class _Linear:\n    __slots__ = ()",
                _Bspline5="class _Bspline5:\n    __slots__ = ()"),
     "ValueError", SIZE % ("_Linear", 16)),
]


@pytest.mark.parametrize("source,exc,message", FAILURES,
                         ids=["missing module", "missing class", "not a class", "smaller class"])
def test_startup_failures(source, exc, message):
    out, err = start(source)
    assert line(out, "RESULT") == [exc]
    if message is not None:
        assert message in line(out, "MESSAGE")[0]
    assert "init " + PREFILTER in err
    assert line(out, "FUNCTIONS") == ["False"]


def test_matching_substitute_imports_and_dispatches():
    out, err = start(substitute(), "-W", "error")
    assert line(out, "RESULT") == ["ok"], err
    assert line(out, "WARNING") == []
    assert line(out, "DISPATCH") == [
        "fuse_6call_prefilter_host() takes exactly 3 positional arguments (4 given)"]


def test_larger_class_only_warns():
    bigger = substitute(_Bspline3="class _Bspline3:\n    __slots__ = ('a', 'b')")
    out, err = start(bigger)
    assert line(out, "RESULT") == ["ok"], err
    assert line(out, "WARNING") == ["RuntimeWarning " + SIZE % ("_Bspline3", 32)]
    out, err = start(bigger, "-W", "error::RuntimeWarning")
    assert line(out, "RESULT") == ["RuntimeWarning"]
