#!/usr/bin/env python3
"""Delay-and-sum against peer packages on one shared workload.

    python3 bench/bench_peers.py [--frames 32] [--repeat 3] [--skip pymust,vbeam]

Workload (the rotating-disk case that peers use): a 128-element linear probe
(5.2 MHz, pitch 0.3 mm, 20.8 MHz sampling), one plane wave at 0 degrees,
32 frames of a rotating speckle disk, a 251 x 251 pixel grid (63 001 pixels,
0.1 mm pitch), linear interpolation, boxcar aperture at f-number 1.5.

Timed, each on the same data and grid:
  - echon on the CPU: RF (call_reconstruct) and IQ (call_reconstruct_iq on the
    analytic signal);
  - PyMUST: its DAS matrix build plus the 32 sparse products, and the products
    alone (RF with a real matrix, IQ with its complex matrix on baseband IQ);
  - vbeam, on JAX (CPU) when JAX is importable, else on its NumPy backend;
  - a plain vectorised NumPy delay-and-sum (the baseline).
Every image is checked against echon's (normalised correlation, > 0.99
required) before its time is compared; a peer that does not install or run
is reported and skipped.  Peers are optional: install them with
``pip install pymust vbeam jax`` (preferably in a virtual environment).
"""

import argparse
import os
import sys
import time

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "examples"))
import phantom as ph  # noqa: E402

MIN_CORRELATION = 0.99


class RotatingDisk:
    """Speckle disk turning by a fixed step from one frame to the next."""

    def __init__(self, rng, center=(0.0, 20e-3), radius=8e-3, density=60e6,
                 step_degrees=2.0):
        n = rng.poisson(density * np.pi * radius ** 2)
        r = radius * np.sqrt(rng.uniform(0, 1, n))
        self.theta = rng.uniform(0, 2 * np.pi, n)
        self.r, self.amp = r, rng.standard_normal(n)
        self.center, self.step = center, np.deg2rad(step_degrees)
        self.frame = 0
        self.noise = 0.01

    def scatterers(self, rng):
        th = self.theta + self.step * self.frame
        self.frame += 1
        return (self.center[0] + self.r * np.sin(th),
                self.center[1] + self.r * np.cos(th), self.amp)


def correlation(a, b):
    """|<a, b>| / (|a| |b|) over the whole image (complex images: a constant
    phase between the two does not count)."""
    a = np.asarray(a).ravel().astype(np.complex128)
    b = np.asarray(b).ravel().astype(np.complex128)
    return float(abs(np.vdot(a, b)) / np.sqrt(np.vdot(a, a).real * np.vdot(b, b).real))


def _compared(kind, ours, theirs):
    """What is correlated: RF images as they are; IQ images by their envelopes,
    since the peers beamform baseband IQ with a phase rotation and echon the
    analytic signal, which differ by a phase that varies over the image."""
    if kind == "iq":
        return np.abs(ours), np.abs(theirs)
    return ours, theirs


def best_time(fn, repeat):
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


class Workload:
    def __init__(self, frames, seed=0):
        self.probe = p = ph.Probe()
        self.angles = np.zeros(1)
        self.f_number = 1.5
        self.x = (np.arange(251) * 0.1e-3 - 12.5e-3).astype(np.float32)
        self.z = (np.arange(251) * 0.1e-3 + 7.5e-3).astype(np.float32)
        self.nb_samples = ph.samples_needed(p, self.angles, float(self.z[-1]) + 2e-3)
        rng = np.random.default_rng(seed)
        disk = RotatingDisk(rng)
        self.rf = ph.simulate(p, disk, self.angles, self.nb_samples, frames=frames,
                              seed=seed, progress=ph.Progress("frames"))
        self.iq = ph.analytic_signal(self.rf)
        t = np.arange(self.nb_samples) / p.fs
        # baseband IQ for the peers that rotate the phase themselves
        self.iq_bb = (self.iq * np.exp(-2j * np.pi * p.f0 * t)).astype(np.complex64)
        self.frames = frames
        self.points = len(self.x) * len(self.z) * p.nb_elements * len(self.angles) * frames


def run_echon(w, repeat):
    from echon.core.ext.imaging.das import vanta
    from echon.core.ext.imaging.functors import delays, windows
    from echon.core.ext.imaging.interpolator import interpolator
    p = w.probe
    bf = vanta._vanta_host(p.element_positions(), np.arange(w.nb_samples, dtype=np.float32),
                           w.x, np.zeros(1, np.float32), w.z)
    laws = np.empty(1, dtype=object)
    laws[0] = delays._PlaneWave2D(0.0, p.sound_speed, p.offset(0.0))
    interp = interpolator._Linear(first_time=0.0, sampling_frequency=p.fs,
                                  nb_samples=w.nb_samples)
    window = windows._Boxcar(w.f_number)

    def rf():
        img = np.zeros((w.frames, 1, len(w.x), len(w.z)), np.float32)
        bf.call_reconstruct(w.rf, laws[0], laws, interp, window, img)
        return img[:, 0]

    def iq():
        img = np.zeros((w.frames, 1, len(w.x), len(w.z)), np.complex64)
        bf.call_reconstruct_iq(w.iq, laws[0], laws, interp, window, img)
        return img[:, 0]

    return best_time(rf, repeat), best_time(iq, repeat)


def run_numpy(w, repeat):
    return best_time(lambda: ph.das_numpy(w.rf, w.probe, w.angles, w.x, w.z, w.f_number),
                     repeat)


def run_pymust(w, repeat):
    import pymust
    p = w.probe
    param = pymust.utils.Param()
    param.fs, param.pitch, param.fc, param.c = p.fs, p.pitch, p.f0, p.sound_speed
    param.Nelements = p.nb_elements
    param.fnumber = w.f_number
    param.t0 = np.array([[-p.pulse_lag()]])
    tx = np.zeros((1, p.nb_elements))          # 0-degree plane wave: all fire at once
    # pixels as one column, x outer and z inner: the order of our images
    gx, gz = np.meshgrid(w.x.astype(np.float64), w.z.astype(np.float64), indexing="ij")
    gx, gz = gx.reshape(-1, 1), gz.reshape(-1, 1)
    nl, nc = w.nb_samples, p.nb_elements
    results = {}
    for kind, data, shape in (("rf", w.rf, np.array([nl, nc])),
                              ("iq", w.iq_bb, 1j * np.array([nl, nc]))):
        # column k of a PyMUST signal matrix is element k: our [element][sample]
        # rows flattened are exactly its column-major flattening
        cols = np.ascontiguousarray(data[:, 0].reshape(w.frames, nc * nl).T)

        def build():
            return pymust.dasmtx(shape, gx, gz, tx, param, "linear").tocsr()

        def products(m):
            return (m @ cols).T.reshape(w.frames, len(w.x), len(w.z))

        t_build, m = best_time(build, repeat)
        t_prod, img = best_time(lambda: products(m), repeat)
        results[kind] = (t_build, t_prod, img)
    return results


def run_vbeam(w, repeat):
    from spekk import Spec
    from vbeam.apodization import (NoApodization, PlaneWaveReceiveApodization,
                                   Rectangular, TxRxApodization)
    from vbeam.beamformers import get_das_beamformer
    from vbeam.core import ElementGeometry, WaveData
    from vbeam.data_importers import SignalForPointSetup
    from vbeam.fastmath import backend_manager
    from vbeam.interpolation import FastInterpLinspace
    from vbeam.scan import linear_scan
    from vbeam.wavefront import PlaneWavefront, ReflectedWavefront
    try:
        import jax
        backend_manager.active_backend = "jax"
        name, jit = "vbeam (JAX, CPU)", jax.jit
    except ImportError:
        name, jit = "vbeam (NumPy)", (lambda f: f)
    from vbeam.fastmath import numpy as vnp
    p = w.probe
    pos = p.element_positions().reshape(-1, 3)
    n_el = p.nb_elements
    results = {}
    # modulation frequency 0: no phase rotation (RF); f0 for baseband IQ
    for kind, data, mod in (("rf", w.rf, 0.0), ("iq", w.iq_bb, p.f0)):
        setup = SignalForPointSetup(
            sender=ElementGeometry(vnp.array([0.0, 0.0, 0.0], dtype="float32"), 0.0, 0.0),
            point_position=None,
            receiver=ElementGeometry(vnp.array(pos), vnp.zeros(n_el), vnp.zeros(n_el)),
            signal=vnp.array(data),
            transmitted_wavefront=PlaneWavefront(),
            reflected_wavefront=ReflectedWavefront(),
            speed_of_sound=vnp.array(p.sound_speed, dtype="float32"),
            wave_data=WaveData(azimuth=vnp.zeros(1), elevation=vnp.zeros(1),
                               source=vnp.zeros((1, 3)),
                               t0=vnp.array([-p.pulse_lag()])),
            interpolate=FastInterpLinspace(min=0.0, d=1 / p.fs, n=w.nb_samples),
            modulation_frequency=vnp.array(mod, dtype="float32"),
            apodization=TxRxApodization(
                transmit=NoApodization(),
                receive=PlaneWaveReceiveApodization(Rectangular(), w.f_number)),
            spec=Spec({"signal": ["frames", "transmits", "receivers", "signal_time"],
                       "receiver": ["receivers"], "point_position": ["points"],
                       "wave_data": ["transmits"]}),
            scan=linear_scan(vnp.array(w.x), vnp.array(w.z)),
        )
        fn = jit(get_das_beamformer(setup, log_compress=False, scan_convert=False,
                                    compensate_for_apodization_overlap=False))
        data_kw = setup.data

        def call():
            out = fn(**data_kw)
            return np.asarray(out.block_until_ready() if hasattr(out, "block_until_ready")
                              else out)

        t0 = time.perf_counter()
        first = call()                       # compiles under JAX
        t_first = time.perf_counter() - t0
        t, img = best_time(call, repeat)
        img = np.asarray(img).reshape(w.frames, len(w.x), len(w.z))
        if kind == "rf":
            img = img.real
        results[kind] = (t_first, t, img)
        del first
    return name, results


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--frames", type=int, default=32)
    ap.add_argument("--repeat", type=int, default=3, help="runs per timing; the best counts")
    ap.add_argument("--skip", default="", help="comma-separated: pymust, vbeam, numpy")
    args = ap.parse_args(argv)
    skip = {s.strip() for s in args.skip.split(",") if s.strip()}

    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    print("Machine: %d cores (%d usable by this process), OMP_NUM_THREADS=%s, "
          "load average %.1f" % (cores, usable, os.environ.get("OMP_NUM_THREADS", "unset"),
                                 os.getloadavg()[0]))
    print("Simulating the workload ...", flush=True)
    w = Workload(args.frames)
    print("Workload: %d elements, %d x %d = %d pixels, %d frames x %d event, "
          "%d samples per channel, linear interpolation, boxcar f-number %.1f; "
          "%.3g points per reconstruction"
          % (w.probe.nb_elements, len(w.x), len(w.z), len(w.x) * len(w.z), w.frames,
             len(w.angles), w.nb_samples, w.f_number, w.points), flush=True)

    rows = []   # (name, seconds, correlation or None, reference seconds, note)
    print("echon CPU ...", flush=True)
    (t_rf, ref_rf), (t_iq, ref_iq) = run_echon(w, args.repeat)
    rows.append(("echon CPU, RF", t_rf, 1.0, t_rf, ""))
    rows.append(("echon CPU, IQ", t_iq, 1.0, t_iq, ""))

    if "pymust" not in skip:
        print("PyMUST ...", flush=True)
        try:
            res = run_pymust(w, args.repeat)
            for kind, ref, t_ref in (("rf", ref_rf, t_rf), ("iq", ref_iq, t_iq)):
                t_build, t_prod, img = res[kind]
                c = correlation(*_compared(kind, ref, img))
                rows.append(("PyMUST %s, matrix build + %d products" % (kind.upper(), w.frames),
                             t_build + t_prod, c, t_ref, ""))
                rows.append(("PyMUST %s, %d products alone" % (kind.upper(), w.frames),
                             t_prod, c, t_ref, ""))
        except Exception as exc:
            rows.append(("PyMUST", None, None, None, "did not run: %s: %s"
                         % (type(exc).__name__, exc)))

    if "vbeam" not in skip:
        print("vbeam ...", flush=True)
        try:
            name, res = run_vbeam(w, args.repeat)
            for kind, ref, t_ref in (("rf", ref_rf, t_rf), ("iq", ref_iq, t_iq)):
                t_first, t, img = res[kind]
                rows.append(("%s %s" % (name, kind.upper()), t,
                             correlation(*_compared(kind, ref, img)), t_ref,
                             "first call %.2f s (compilation)" % t_first))
        except Exception as exc:
            rows.append(("vbeam", None, None, None, "did not run: %s: %s"
                         % (type(exc).__name__, exc)))

    if "numpy" not in skip:
        print("NumPy baseline ...", flush=True)
        t, img = run_numpy(w, max(1, args.repeat - 2))
        rows.append(("NumPy vectorised DAS, RF", t, correlation(ref_rf, img), t_rf, ""))

    print()
    print("%-44s %9s %8s %10s %12s" % ("", "seconds", "Gpts/s", "corr.", "x echon"))
    for name, t, c, t_ref, note in rows:
        if t is None:
            print("%-44s %s" % (name, note))
            continue
        ratio = "%.3g" % (t / t_ref) if c >= MIN_CORRELATION else "(differs)"
        print("%-44s %9.3f %8.3f %10.5f %12s %s"
              % (name, t, w.points / t / 1e9, c, ratio, note))
    print("\nx echon = peer time / echon time of the same kind (RF or IQ); a ratio is "
          "shown only when the images agree (correlation >= %.2f; IQ images are "
          "compared by their envelopes)." % MIN_CORRELATION)
    return 0


if __name__ == "__main__":
    sys.exit(main())
