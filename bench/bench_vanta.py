#!/usr/bin/env python3
"""Python-level figures of the `vanta` module.

1. Per-call overhead of the typed-variant dispatch, in microseconds: a bound
   call of `call_reconstruct` against a call of the variant obtained once by
   subscription, both on a one-pixel, one-element geometry (the library has
   almost nothing to do), so the difference is the dispatch itself.
2. Reconstruct throughput in G points/s (points = pixels x elements x events
   x frames) through `_vanta_host.call_reconstruct(_iq)` for the standard
   case: 128 elements, 2048 samples, 256 x 256 grid, PlaneWave2D,
   NEAREST/LINEAR/BSPLINE_3 x Boxcar/Hanning/IdentityWindow, RF and IQ, 1
   and 16 events.  `--gpu` measures `_vanta_device` too (real GPU arrays need
   PyCUDA; on the emulated back end NumPy memory stands in).

Usage: bench_vanta.py [--repeat N] [--quick] [--gpu]
"""
import argparse
import os
import sys
import time

import numpy as np

from echon.core.ext.imaging.das import vanta
from echon.core.ext.imaging.functors import delays, windows
from echon.core.ext.imaging.interpolator import interpolator

C, FS, F0 = 1540.0, 20e6, 5e6


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def dispatch_overhead(calls):
    t_axis = np.arange(8) / FS
    one = np.array([1e-3], np.float32)
    # one element, one sample block, one pixel: the library has almost
    # nothing to do, so the times are those of the module
    bf = vanta._vanta_host([0.0, 0.0, 0.0], t_axis, one, one, one)
    law = delays._PlaneWave2D(0.0, C)
    args = (np.zeros((1, 1, 1, 8), np.float32), law, np.array([law], dtype=object),
            interpolator._Nearest(t_axis), windows._Boxcar(1.0),
            np.zeros((1, 1, 1, 1), np.float32))
    bound = bf.call_reconstruct
    variant = bound["_PlaneWave2D|_Nearest|_Boxcar"]

    def run(fn):
        def loop():
            for _ in range(calls):
                fn(*args)
        return loop

    t_dispatch = best_of(run(bound), 5) / calls * 1e6
    t_variant = best_of(run(variant), 5) / calls * 1e6
    return t_dispatch, t_variant


def standard_case(nx, nz, ne, ns):
    pitch = 3e-4
    x_el = (np.arange(ne) - (ne - 1) / 2) * pitch
    positions = np.stack([x_el, np.zeros(ne), np.zeros(ne)], 1).ravel()
    t_axis = np.arange(ns) / FS
    x_axis = np.linspace(x_el[0], x_el[-1], nx).astype(np.float32)
    z_axis = np.linspace(5e-3, 5e-3 + ns / FS * C / 2 * 0.8, nz).astype(np.float32)
    y_axis = np.zeros(1, np.float32)
    return positions, t_axis, x_axis, y_axis, z_axis


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true",
                        help="a 64 x 64 grid and 32 elements (smoke run)")
    parser.add_argument("--gpu", action="store_true")
    opts = parser.parse_args()

    t_dispatch, t_variant = dispatch_overhead(2000)
    print("dispatch: bound call %.2f us, pre-selected variant %.2f us, "
          "dispatch overhead %.2f us per call" % (t_dispatch, t_variant, t_dispatch - t_variant))

    nx = nz = 64 if opts.quick else 256
    ne = 32 if opts.quick else 128
    ns = 2048
    geometry = standard_case(nx, nz, ne, ns)
    classes = [("host", vanta._vanta_host)]
    if opts.gpu:
        classes.append(("device", vanta._vanta_device))
    interps = [("NEAREST", interpolator._Nearest), ("LINEAR", interpolator._Linear),
               ("BSPLINE_3", interpolator._Bspline3)]
    wins = [("Boxcar", lambda: windows._Boxcar(1.5)), ("Hanning", lambda: windows._Hanning(1.5)),
            ("IdentityWindow", windows._IdentityWindow)]
    print("reconstruct: %d elements, %d samples, %d x %d grid, PlaneWave2D, OMP_NUM_THREADS=%s"
          % (ne, ns, nx, nz, os.environ.get("OMP_NUM_THREADS", "default")))
    print("%-7s %-4s %-6s %-10s %-15s %10s %12s" % ("object", "type", "events", "interp",
                                                    "window", "time [ms]", "G points/s"))
    rng = np.random.default_rng(0)
    for label, cls in classes:
        bf = cls(*geometry)
        for iq in (False, True):
            dtype = np.complex64 if iq else np.float32
            for events in (1, 16):
                raw = rng.standard_normal((1, events, ne, ns)).astype(np.float32)
                if iq:
                    raw = (raw + 1j * raw[..., ::-1]).astype(dtype)
                laws = [delays._PlaneWave2D(a, C) for a in np.linspace(-0.2, 0.2, events)]
                delay = np.array(laws, dtype=object)
                image = np.zeros((1, 1, nx, nz), dtype)
                for iname, icls in interps:
                    interp = icls(geometry[1])
                    for wname, wfac in wins:
                        window = wfac()
                        if label == "host":
                            method = bf.call_reconstruct_iq if iq else bf.call_reconstruct
                            target_raw, target_image = raw, image
                        else:
                            sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..",
                                                            "tests", "python"))
                            from gpuarray_helper import FakeGPUArray
                            method = bf.call_reconstruct_iq if iq else bf.call_reconstruct
                            target_raw, target_image = FakeGPUArray(raw), FakeGPUArray(image)

                        def call():
                            method(target_raw, laws[0], delay, interp, window, target_image)

                        call()  # warm-up
                        t = best_of(call, opts.repeat)
                        points = nx * nz * ne * events
                        print("%-7s %-4s %-6d %-10s %-15s %10.2f %12.3f" % (
                            label, "IQ" if iq else "RF", events, iname, wname, t * 1e3,
                            points / t / 1e9))


if __name__ == "__main__":
    main()
