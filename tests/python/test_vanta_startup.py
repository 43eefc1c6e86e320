"""Import of `vanta`: its namespace, re-import, and the failures of the
companion-class imports (run in fresh interpreters with substitute companion
modules)."""
import builtins
import importlib
import sys
import textwrap

import numpy as np
import pytest

from conftest import run_python

VANTA = "echon.core.ext.imaging.das.vanta"
DELAYS = "echon.core.ext.imaging.functors.delays"
INTERP = "echon.core.ext.imaging.interpolator.interpolator"
WINDOWS = "echon.core.ext.imaging.functors.windows"
CLASSES = {
    DELAYS: ["_PlaneWave2D", "_PlaneWave3D", "_DivergingWave2D"],
    INTERP: ["_Nearest", "_Linear", "_Keys", "_Bspline3", "_Bspline4", "_Bspline5", "_Omoms3"],
    WINDOWS: ["_Selfridge2D", "_Selfridge3D", "_Boxcar", "_Hanning", "_Hamming", "_Tukey",
              "_IdentityWindow"],
}


def test_namespace():
    from echon.core.ext.imaging.das import vanta
    # Cython's own helpers (__pyx_...) aside, these are all the names.
    names = {n for n in vars(vanta) if not n.startswith("__pyx_")}
    assert names == {"__builtins__", "__doc__", "__file__", "__loader__", "__name__",
                     "__package__", "__spec__", "__test__", "_vanta_host", "_vanta_device", "np"}
    assert vanta.__name__ == VANTA and vanta.__doc__ is None
    assert vanta.__package__ == "echon.core.ext.imaging.das"
    assert vanta.__builtins__ is builtins
    assert vanta.np is np
    assert vanta.__test__ == {} and type(vanta.__test__) is dict


def test_import_issues_no_warning():
    # NumPy installs filters that hide some size warnings; drop them first.
    proc = run_python("import warnings, numpy\n"
                      "warnings.resetwarnings()\n"
                      "warnings.simplefilter('error')\n"
                      "import echon.core.ext.imaging.das.vanta\n")
    assert proc.returncode == 0, proc.stderr


def test_reimport_returns_the_same_module():
    from echon.core.ext.imaging.das import vanta
    table = vanta._vanta_host.call_reconstruct.__signatures__
    del sys.modules[VANTA]
    try:
        again = importlib.import_module(VANTA)
        assert again is vanta
        assert again._vanta_host.call_reconstruct.__signatures__ is table
    finally:
        sys.modules[VANTA] = vanta


# --- start-up failures, each in a fresh interpreter -------------------------
#
# A meta-path finder serves substitute companion modules from source text (or
# reports one missing).  A pure-Python class with __slots__ has an instance
# size of 16 bytes plus 8 per slot, so one slot matches the 24 bytes that
# vanta expects.

HARNESS = r'''
import importlib.abc, importlib.util, sys, traceback, warnings
SOURCES = %r

class Substitutes(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def find_spec(self, name, path, target=None):
        if name not in SOURCES:
            return None
        if SOURCES[name] is None:
            raise ModuleNotFoundError("No module named %%r" %% name, name=name)
        return importlib.util.spec_from_loader(name, self)

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        exec(SOURCES[module.__name__], module.__dict__)

sys.meta_path.insert(0, Substitutes())
if not sys.warnoptions:
    warnings.simplefilter("always")
try:
    with warnings.catch_warnings(record=True) as caught:
        import echon.core.ext.imaging.das.vanta as vanta
except BaseException as e:
    print("RESULT", type(e).__name__)
    print("MESSAGE", e)
    print("LOADED", sorted(n for n in SOURCES if n in sys.modules))
    traceback.print_exc()
else:
    print("RESULT ok")
    for w in caught:
        print("WARNING", w.category.__name__, w.message)
'''


def substitute(module, **override):
    """Source text of a substitute companion module: every class has one slot
    (24 bytes) unless `override` gives its source line."""
    lines = []
    for name in CLASSES[module]:
        lines.append(override.get(name, "class %s:\n    __slots__ = ('a',)" % name))
    return "\n".join(lines) + "\n"


def start(sources, *args):
    all_sources = {m: substitute(m) for m in CLASSES}
    all_sources.update(sources)
    proc = run_python(HARNESS % (all_sources,), *args)
    out = proc.stdout
    assert "RESULT" in out, proc.stderr
    return out, proc.stderr


def line(out, key):
    return [l[len(key) + 1:] for l in out.splitlines() if l.startswith(key + " ")]


SIZE = "%s.%s size changed, may indicate binary incompatibility. Expected 24 from C header, got %d from PyObject"

FAILURES = [
    # (substitutes, exception, message)
    ({WINDOWS: None}, "ModuleNotFoundError", None),
    ({DELAYS: substitute(DELAYS, _PlaneWave2D="class _PlaneWave2D:\n    __slots__ = ()")},
     "ValueError", SIZE % (DELAYS, "_PlaneWave2D", 16)),
    # the window classes are checked in the order Selfridge2D, Selfridge3D,
    # Boxcar, Hanning, Hamming, Tukey, IdentityWindow: the first wrong one fails
    ({WINDOWS: substitute(WINDOWS, _IdentityWindow="class _IdentityWindow:\n    __slots__ = ()",
                          _Tukey="class _Tukey:\n    __slots__ = ()")},
     "ValueError", SIZE % (WINDOWS, "_Tukey", 16)),
    ({WINDOWS: "".join("class %s:\n    __slots__ = ()\n" % n for n in CLASSES[WINDOWS])},
     "ValueError", SIZE % (WINDOWS, "_Selfridge2D", 16)),
    ({INTERP: substitute(INTERP, _Keys="def _Keys():\n    pass")},
     "TypeError", "%s._Keys is not a type object" % INTERP),
    ({WINDOWS: substitute(WINDOWS, _Tukey="")}, "AttributeError", "_Tukey"),
]


@pytest.mark.parametrize("sources,exc,message", FAILURES,
                         ids=["missing module", "smaller delay class", "window order",
                              "first window", "not a class", "missing class"])
def test_companion_failures(sources, exc, message):
    out, err = start(sources)
    assert line(out, "RESULT") == [exc]
    if message is not None:
        assert message in line(out, "MESSAGE")[0]
    assert "init " + VANTA in err
    if exc == "ModuleNotFoundError":
        # The modules before the missing one were imported and stay imported.
        assert line(out, "LOADED") == [str(sorted([DELAYS, INTERP]))]


def test_matching_substitutes_import_silently():
    out, err = start({}, "-W", "error")
    assert line(out, "RESULT") == ["ok"], err
    assert line(out, "WARNING") == []


def test_larger_class_only_warns():
    bigger = {DELAYS: substitute(DELAYS, _PlaneWave2D="class _PlaneWave2D:\n    __slots__ = ('a', 'b')")}
    out, err = start(bigger)
    assert line(out, "RESULT") == ["ok"], err
    assert line(out, "WARNING") == ["RuntimeWarning " + SIZE % (DELAYS, "_PlaneWave2D", 32)]
    # Under an error filter the warning fails the import.
    out, err = start(bigger, "-W", "error::RuntimeWarning")
    assert line(out, "RESULT") == ["RuntimeWarning"]
    assert line(out, "MESSAGE") == [SIZE % (DELAYS, "_PlaneWave2D", 32)]


def test_second_interpreter_is_refused():
    pytest.importorskip("_xxsubinterpreters")
    code = textwrap.dedent("""
        import _xxsubinterpreters as interpreters
        import echon.core.ext.imaging.das.vanta
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import echon.core.ext.imaging.das.vanta")
        except Exception as e:
            print("SUB", e)
        import echon.core.ext.imaging.das.vanta as v
        print("MAIN", v._vanta_host.__name__)
    """)
    proc = run_python(code)
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." \
        in proc.stdout, proc.stdout + proc.stderr
    assert "MAIN _vanta_host" in proc.stdout
