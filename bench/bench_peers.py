#!/usr/bin/env python3
"""Delay-and-sum against peer packages, case by case, in interleaved rounds.

    python3 bench/bench_peers.py [--rounds 5] [--cases 1rf1,11iq32,...]
                                 [--skip vbeam,build] [--min-correlation 0.99]
                                 [--busy N]

Workload: a 128-element linear probe (5.2 MHz, pitch 0.3 mm, 20.8 MHz
sampling, 1472 samples per channel), plane waves (1 event at 0 degrees, or
11 events over +-16 degrees), frames of a rotating speckle disk, a
251 x 251 grid (0.1 mm pitch, x -12.5..12.5 mm, z 7.5..32.5 mm), linear
interpolation, boxcar receive aperture at f-number 1.5.  A case is
<events><rf|iq><frames>, for example 11iq32; the default is the eight cases
of 1/11 events x RF/IQ x 1/32 frames.

Contenders of a case, all on the same data and grid:
  - echon on the CPU, `_vanta_host.call_reconstruct` (RF) or
    `call_reconstruct_iq` (IQ, on the analytic signal), on all threads and
    on one thread (OpenMP team size set through libgomp);
  - PyMUST: `dasmtx` builds one sparse matrix per event (stacked side by
    side for several events), built once per round and reused by the case's
    product with the frames as columns, as its users do; the product is
    timed with the matrix in float64 and in float32 (complex128/complex64 for
    IQ, where PyMUST beamforms baseband IQ), and "build + product" adds the
    round's build time to the float64 product;
  - vbeam with JAX on the CPU, jitted and warmed up (its compiling first
    call is not timed).
Before any timing, every peer's image is compared with echon's (normalised
correlation; IQ images by their envelopes, since the peers rotate baseband
IQ and echon sums the analytic signal); a peer below --min-correlation is not
timed for that case.  Then each round runs every contender of every case
once, in turn, and a cell is (peer time / echon time) of the same round:
min / median over the rounds, above 1 when echon is faster.

Peers are optional and belong in their own virtual environment, e.g.
    python3 -m venv --system-site-packages /tmp/peers
    /tmp/peers/bin/pip install pymust vbeam "jax[cpu]"
    PYTHONPATH=<echon install> /tmp/peers/bin/python bench/bench_peers.py
A peer that is missing or fails is reported and left out.

--busy N keeps N cores busy with spinning child processes for the whole run
(started before the workload is simulated, stopped at the end), as other
programs on a shared machine would.
"""

import argparse
import ctypes
import ctypes.util
import os
import statistics
import subprocess
import sys
import time

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "examples"))
import phantom as ph  # noqa: E402

NB_SAMPLES = 1472
ALL_CASES = ["1rf1", "1iq1", "11rf1", "11iq1", "1rf32", "1iq32", "11rf32", "11iq32"]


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
    """|<a, b>| / (|a| |b|) over the whole image."""
    a = np.asarray(a).ravel().astype(np.complex128)
    b = np.asarray(b).ravel().astype(np.complex128)
    return float(abs(np.vdot(a, b)) / np.sqrt(np.vdot(a, a).real * np.vdot(b, b).real))


def parse_case(name):
    for kind in ("rf", "iq"):
        if kind in name:
            events, frames = name.split(kind)
            return int(events), kind, int(frames)
    raise ValueError("case %r is not <events><rf|iq><frames>" % name)


class OpenMP:
    """Team size of the OpenMP runtime that liblumox uses (libgomp)."""

    def __init__(self):
        name = ctypes.util.find_library("gomp") or "libgomp.so.1"
        self.lib = ctypes.CDLL(name)
        self.default = self.lib.omp_get_max_threads()

    def set(self, threads):
        self.lib.omp_set_num_threads(int(threads))


class Workload:
    """Channel data of up to `events` plane waves and `frames` frames; a case
    takes the 0-degree event alone or all events, and its first frames."""

    def __init__(self, events, frames, seed=0):
        self.probe = p = ph.Probe()
        self.angles = ph.plane_wave_angles(events)
        self.f_number = 1.5
        self.x = (np.arange(251) * 0.1e-3 - 12.5e-3).astype(np.float32)
        self.z = (np.arange(251) * 0.1e-3 + 7.5e-3).astype(np.float32)
        rng = np.random.default_rng(seed)
        self.rf = ph.simulate(p, RotatingDisk(rng), self.angles, NB_SAMPLES, frames=frames,
                              seed=seed, progress=ph.Progress("events x frames"))
        self.iq = ph.analytic_signal(self.rf)
        t = np.arange(NB_SAMPLES) / p.fs
        # baseband IQ for the peers, which rotate the phase themselves
        self.iq_bb = (self.iq * np.exp(-2j * np.pi * p.f0 * t)).astype(np.complex64)

    def event_indices(self, events):
        if events == 1:
            return [int(np.argmin(np.abs(self.angles)))]
        if events != len(self.angles):
            raise ValueError("workload has %d events, case wants %d" % (len(self.angles), events))
        return list(range(events))

    def data(self, events, kind, frames, baseband=False):
        src = self.rf if kind == "rf" else (self.iq_bb if baseband else self.iq)
        return np.ascontiguousarray(src[:frames, self.event_indices(events)])

    def points(self, events, frames):
        return len(self.x) * len(self.z) * self.probe.nb_elements * events * frames


class Echon:
    def __init__(self, w):
        from echon.core.ext.imaging.das import vanta
        from echon.core.ext.imaging.functors import delays, windows
        from echon.core.ext.imaging.interpolator import interpolator
        p = w.probe
        self.w = w
        self.bf = vanta._vanta_host(p.element_positions(), np.arange(NB_SAMPLES, dtype=np.float32),
                                    w.x, np.zeros(1, np.float32), w.z)
        self.laws = np.empty(len(w.angles), dtype=object)
        for k, a in enumerate(w.angles):
            self.laws[k] = delays._PlaneWave2D(float(a), p.sound_speed, p.offset(a))
        self.interp = interpolator._Linear(first_time=0.0, sampling_frequency=p.fs,
                                           nb_samples=NB_SAMPLES)
        self.window = windows._Boxcar(w.f_number)

    def prepare(self, events, kind, frames):
        """The call of a case, and its zeroed image buffer."""
        w = self.w
        data = w.data(events, kind, frames)
        laws = np.empty(events, dtype=object)
        for j, k in enumerate(w.event_indices(events)):
            laws[j] = self.laws[k]
        dtype = np.float32 if kind == "rf" else np.complex64
        img = np.zeros((frames, 1, len(w.x), len(w.z)), dtype)
        method = self.bf.call_reconstruct if kind == "rf" else self.bf.call_reconstruct_iq

        def call():
            img.fill(0)
            t0 = time.perf_counter()
            method(data, laws[0], laws, self.interp, self.window, img)
            return time.perf_counter() - t0

        return call, img


class PyMust:
    def __init__(self, w):
        import pymust
        self.pymust, self.w = pymust, w
        # pixels as one column, x outer and z inner: the order of our images
        gx, gz = np.meshgrid(w.x.astype(np.float64), w.z.astype(np.float64), indexing="ij")
        self.gx, self.gz = gx.reshape(-1, 1), gz.reshape(-1, 1)

    def param(self):
        # dasmtx records the transmit delays in its parameters: one set per event
        p = self.w.probe
        param = self.pymust.utils.Param()
        param.fs, param.pitch, param.fc, param.c = p.fs, p.pitch, p.f0, p.sound_speed
        param.Nelements = p.nb_elements
        param.fnumber = self.w.f_number
        param.t0 = np.array([[-p.pulse_lag()]])
        return param

    def build(self, events, kind):
        """Matrix of all events of a case, side by side (float64 or complex128),
        and the seconds the build took."""
        import scipy.sparse as sp
        w, nc = self.w, self.w.probe.nb_elements
        shape = np.array([NB_SAMPLES, nc]) * (1 if kind == "rf" else 1j)
        t0 = time.perf_counter()
        blocks = []
        for k in w.event_indices(events):
            param = self.param()
            tx = self.pymust.txdelay(param, float(w.angles[k])).reshape(1, -1) \
                if w.angles[k] != 0 else np.zeros((1, nc))
            blocks.append(self.pymust.dasmtx(shape, self.gx, self.gz, tx, param, "linear"))
        m = (blocks[0] if len(blocks) == 1 else sp.hstack(blocks)).tocsr()
        return m, time.perf_counter() - t0

    def columns(self, events, kind, frames, dtype):
        """The frames as columns: each event's [element][sample] block flattened
        is PyMUST's column-major signal matrix; events follow one another."""
        data = self.w.data(events, kind, frames, baseband=True)
        return np.ascontiguousarray(data.reshape(frames, -1).T.astype(dtype))

    def image(self, product, frames):
        w = self.w
        return product.T.reshape(frames, len(w.x), len(w.z))


class VBeam:
    def __init__(self, w):
        import jax
        from vbeam.fastmath import backend_manager
        backend_manager.active_backend = "jax"
        self.jax, self.w = jax, w

    def prepare(self, events, kind, frames):
        from spekk import Spec
        from vbeam.apodization import (NoApodization, PlaneWaveReceiveApodization,
                                       Rectangular, TxRxApodization)
        from vbeam.beamformers import get_das_beamformer
        from vbeam.core import ElementGeometry, WaveData
        from vbeam.data_importers import SignalForPointSetup
        from vbeam.fastmath import numpy as vnp
        from vbeam.interpolation import FastInterpLinspace
        from vbeam.scan import linear_scan
        from vbeam.wavefront import PlaneWavefront, ReflectedWavefront
        w, p = self.w, self.w.probe
        idx = w.event_indices(events)
        angles = np.asarray(w.angles)[idx]
        pos = p.element_positions().reshape(-1, 3)
        n_el = p.nb_elements
        data = w.data(events, kind, frames, baseband=True)
        mod = 0.0 if kind == "rf" else p.f0   # baseband IQ: phase rotation at f0
        setup = SignalForPointSetup(
            sender=ElementGeometry(vnp.array([0.0, 0.0, 0.0], dtype="float32"), 0.0, 0.0),
            point_position=None,
            receiver=ElementGeometry(vnp.array(pos), vnp.zeros(n_el), vnp.zeros(n_el)),
            signal=vnp.array(data),
            transmitted_wavefront=PlaneWavefront(),
            reflected_wavefront=ReflectedWavefront(),
            speed_of_sound=vnp.array(p.sound_speed, dtype="float32"),
            wave_data=WaveData(azimuth=vnp.array(angles, dtype="float32"),
                               elevation=vnp.zeros(events, dtype="float32"),
                               source=vnp.zeros((events, 3), dtype="float32"),
                               t0=vnp.array([-p.offset(a) for a in angles], dtype="float32")),
            interpolate=FastInterpLinspace(min=0.0, d=1 / p.fs, n=NB_SAMPLES),
            modulation_frequency=vnp.array(mod, dtype="float32"),
            apodization=TxRxApodization(
                transmit=NoApodization(),
                receive=PlaneWaveReceiveApodization(Rectangular(), w.f_number)),
            spec=Spec({"signal": ["frames", "transmits", "receivers", "signal_time"],
                       "receiver": ["receivers"], "point_position": ["points"],
                       "wave_data": ["transmits"]}),
            scan=linear_scan(vnp.array(w.x), vnp.array(w.z)),
        )
        fn = self.jax.jit(get_das_beamformer(setup, log_compress=False, scan_convert=False,
                                             compensate_for_apodization_overlap=False))
        kw = setup.data
        out = {}

        def call():
            t0 = time.perf_counter()
            r = fn(**kw).block_until_ready()
            dt = time.perf_counter() - t0
            out["img"] = r
            return dt

        def image():
            img = np.asarray(out["img"]).reshape(frames, len(w.x), len(w.z))
            return img.real if kind == "rf" else img

        return call, image


def timed(fn):
    t0 = time.perf_counter()
    r = fn()
    return time.perf_counter() - t0, r


def burst(fn, calls):
    """Fastest of up to `calls` consecutive calls of a timer (one call when a
    call takes more than a second): the steady state of a loop over
    acquisitions. A single cold call would time other things: waking an idle
    OpenMP team takes milliseconds on a virtual machine, and JAX's worker
    threads, still busy right after vbeam's call, take cores from the next
    contender."""
    best = fn()
    for _ in range(calls - 1):
        if best > 1.0:
            break
        best = min(best, fn())
    return best


class BusyLoad:
    """`n` child processes that spin until stopped."""

    def __init__(self, n):
        self.children = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                         for _ in range(n)]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in self.children:
            p.kill()
        for p in self.children:
            p.wait()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=5, help="interleaved rounds (default 5)")
    ap.add_argument("--cases", default=",".join(ALL_CASES),
                    help="comma-separated <events><rf|iq><frames> (default: the eight cases)")
    ap.add_argument("--skip", default="",
                    help="comma-separated: pymust, build (PyMUST's build column), vbeam, "
                         "single (echon on one thread)")
    ap.add_argument("--min-correlation", type=float, default=0.99)
    ap.add_argument("--calls", type=int, default=3,
                    help="consecutive calls per contender and round, the fastest kept (default 3)")
    ap.add_argument("--threads", type=int, default=0,
                    help="echon's 'all threads' team size (default: OpenMP's default)")
    ap.add_argument("--busy", type=int, default=0,
                    help="cores kept busy by spinning child processes during the run")
    args = ap.parse_args(argv)
    with BusyLoad(args.busy):
        return run(args)


def run(args):
    skip = {s.strip() for s in args.skip.split(",") if s.strip()}
    cases = [c.strip() for c in args.cases.split(",") if c.strip()]
    parsed = {c: parse_case(c) for c in cases}
    max_events = max(e for e, _, _ in parsed.values())
    max_frames = max(f for _, _, f in parsed.values())

    # echon first: it loads the OpenMP runtime as a user's import would (see
    # echon/__init__.py), before the handle below does.
    import echon  # noqa: F401
    omp = OpenMP()
    all_threads = args.threads or omp.default
    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    print("Machine: %d cores (%d usable here); echon on %d threads and on 1; load average %s"
          % (cores, usable, all_threads, " ".join("%.2f" % x for x in os.getloadavg())))
    if args.busy:
        print("Cores kept busy by other processes: %d" % args.busy)
    print("Simulating %d event(s) x %d frame(s) ..." % (max_events, max_frames), flush=True)
    w = Workload(max_events, max_frames)
    print("Workload: %d elements, %d x %d pixels, %d samples, linear, boxcar f-number %.1f"
          % (w.probe.nb_elements, len(w.x), len(w.z), NB_SAMPLES, w.f_number), flush=True)

    echon = Echon(w)
    peers = {}
    for name, cls in (("pymust", PyMust), ("vbeam", VBeam)):
        if name in skip:
            continue
        try:
            peers[name] = cls(w)
        except Exception as exc:  # a missing peer is reported, not fatal
            print("%s: not available (%s: %s)" % (name, type(exc).__name__, exc))

    # ---- set-up and agreement, case by case
    matrices = {}    # (events, kind) -> float64 matrix of this round
    state = {}
    for c in cases:
        events, kind, frames = parsed[c]
        s = state[c] = {"timers": {}, "notes": []}
        omp.set(all_threads)
        call, img = echon.prepare(events, kind, frames)
        call()
        ours = img[:, 0].copy()
        s["timers"]["ours"] = call
        if "single" not in skip:
            s["timers"]["ours1"] = call
        compare = (lambda a: np.abs(a)) if kind == "iq" else (lambda a: a)
        if "pymust" in peers:
            pm = peers["pymust"]
            try:
                if (events, kind) not in matrices:
                    matrices[(events, kind)] = pm.build(events, kind)[0]
                m64 = matrices[(events, kind)]
                low = np.float32 if kind == "rf" else np.complex64
                high = np.float64 if kind == "rf" else np.complex128
                m32 = m64.astype(low)
                cols32, cols64 = (pm.columns(events, kind, frames, low),
                                  pm.columns(events, kind, frames, high))
                r = {}
                for label, m, cols in (("p32", m32, cols32), ("p64", m64, cols64)):
                    prod = m @ cols
                    r[label] = correlation(compare(ours), compare(pm.image(prod, frames)))
                s["notes"].append("PyMUST corr. %.5f (float32 matrix), %.5f (float64)"
                                  % (r["p32"], r["p64"]))
                if r["p32"] >= args.min_correlation:
                    s["timers"]["p32"] = (lambda m=m32, x=cols32: timed(lambda: m @ x)[0])
                if r["p64"] >= args.min_correlation:
                    s["timers"]["p64"] = (lambda m=m64, x=cols64: timed(lambda: m @ x)[0])
                s["nnz"] = m64.nnz
            except Exception as exc:
                s["notes"].append("PyMUST failed: %s: %s" % (type(exc).__name__, exc))
        if "vbeam" in peers:
            try:
                vcall, vimage = peers["vbeam"].prepare(events, kind, frames)
                t_first = vcall()                # compiles
                vcall()                          # warm
                r = correlation(compare(ours), compare(vimage()))
                s["notes"].append("vbeam corr. %.5f, first call %.2f s" % (r, t_first))
                if r >= args.min_correlation:
                    s["timers"]["vbeam"] = vcall
            except Exception as exc:
                s["notes"].append("vbeam failed: %s: %s" % (type(exc).__name__, exc))
        print("%-7s %s" % (c, "; ".join(s["notes"]) or "echon only"), flush=True)

    # ---- interleaved rounds
    times = {c: {} for c in cases}
    builds = {}
    for r in range(args.rounds):
        if "pymust" in peers and "build" not in skip:
            # PyMUST's build depends on the events and kind only: once per round
            for key in sorted({(parsed[c][0], parsed[c][1]) for c in cases}):
                try:
                    m, t = peers["pymust"].build(*key)
                    del m
                    builds.setdefault(key, []).append(t)
                except Exception as exc:
                    print("PyMUST build %s failed: %s" % (key, exc))
        for c in cases:
            for label, fn in state[c]["timers"].items():
                omp.set(1 if label == "ours1" else all_threads)
                times[c].setdefault(label, []).append(burst(fn, args.calls))
        omp.set(all_threads)
        print("round %d/%d done, load average %.2f" % (r + 1, args.rounds, os.getloadavg()[0]),
              flush=True)

    # ---- table
    def cell(num, den):
        if not num or not den:
            return "-"
        ratios = [a / b for a, b in zip(num, den)]
        return "%.2f / %.2f" % (min(ratios), statistics.median(ratios))

    print()
    print("Cells: peer time / echon time, min / median over %d interleaved rounds "
          "(above 1: echon faster). echon on %d threads unless stated."
          % (args.rounds, all_threads))
    head = ("case", "vs PyMUST product, float32 matrix", "vs PyMUST product, float64 matrix",
            "vs PyMUST build + product", "vs vbeam (JAX, warmed up)",
            "ours on 1 thread vs PyMUST product (float64)",
            "ours on 1 thread vs PyMUST product (float32)", "ours all threads vs ours 1 thread")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for c in cases:
        events, kind, frames = parsed[c]
        t = times[c]
        ours = t.get("ours")
        build = builds.get((events, kind))
        bp = [b + p for b, p in zip(build, t["p64"])] if build and "p64" in t else None
        label = "%d event%s %s, %d frame%s" % (events, "s" if events > 1 else "", kind.upper(),
                                               frames, "s" if frames > 1 else "")
        print("| " + " | ".join([
            label, cell(t.get("p32"), ours), cell(t.get("p64"), ours), cell(bp, ours),
            cell(t.get("vbeam"), ours), cell(t.get("p64"), t.get("ours1")),
            cell(t.get("p32"), t.get("ours1")), cell(t.get("ours1"), ours)]) + " |")
    print()
    print("Median seconds per call (echon G points/s on all threads / on 1 thread):")
    for c in cases:
        events, kind, frames = parsed[c]
        t = times[c]
        pts = w.points(events, frames)
        med = {k: statistics.median(v) for k, v in t.items()}
        if builds.get((events, kind)):
            med["build"] = statistics.median(builds[(events, kind)])
        parts = ["%s %.4f" % (k, v) for k, v in med.items()]
        rate = "%.2f" % (pts / med["ours"] / 1e9)
        if "ours1" in med:
            rate += " / %.2f" % (pts / med["ours1"] / 1e9)
        print("  %-7s %s  (%s G points/s)" % (c, ", ".join(parts), rate))
    print("Load average at the end: %s" % " ".join("%.2f" % x for x in os.getloadavg()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
