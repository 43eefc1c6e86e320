#!/usr/bin/env python3
"""How OpenMP's waiting threads cost echon's CPU reconstruct, per setting.

    python3 bench/bench_openmp_wait.py [--scenarios idle,busy,jax] [--rounds 5]
        [--settings echon,libgomp,passive,spin:10000] [--gaps 0,1,5,20]
        [--busy 2] [--python /tmp/jaxenv/bin/python]

The OpenMP runtime reads its wait settings once, when it is loaded, so every
setting runs in a process of its own (one per setting and round; the rounds
interleave the settings). A setting is
  echon      nothing set: what `import echon` chooses by itself;
  libgomp    GOMP_SPINCOUNT=300000, libgomp's own default (echon leaves a
             set variable alone);
  passive    OMP_WAIT_POLICY=passive;
  spin:N     GOMP_SPINCOUNT=N.
Workload: the geometry of bench_peers.py (128 elements, 1472 samples, a
251 x 251 grid, plane waves, linear, boxcar f-number 1.5) on random channel
data (the time of a call does not depend on the values).

Scenarios:
  idle  the machine as it is; each call comes after G ms of other
        single-threaded Python work (the usual loop: load, reconstruct,
        display), G from --gaps; 1 event RF, 1 and 32 frames. Cell: median
        call time on all threads, and its ratio to the `libgomp` setting.
  busy  --busy cores kept busy by spinning processes; calls back to back,
        the eight cases of bench_peers.py. Cell: median time on all threads
        and the ratio one thread / all threads (above 1: all threads win).
  jax   as busy, with JAX's CPU thread pool in the process: a jitted JAX
        computation runs between the calls (as vbeam's would). Needs JAX in
        the interpreter given by --python, which must also import echon
        (e.g. PYTHONPATH naming echon's site-packages).
Load average and cores are printed before each scenario.
"""
import argparse
import ctypes
import ctypes.util
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from bench_peers import BusyLoad  # noqa: E402

PEER_CASES = ["1rf1", "1iq1", "11rf1", "11iq1", "1rf32", "1iq32", "11rf32", "11iq32"]
NB_SAMPLES = 1472
WAIT_VARIABLES = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME")


def setting_env(name):
    env = {k: v for k, v in os.environ.items() if k not in WAIT_VARIABLES}
    if name == "libgomp":
        env["GOMP_SPINCOUNT"] = "300000"
    elif name == "passive":
        env["OMP_WAIT_POLICY"] = "passive"
    elif name.startswith("spin:"):
        env["GOMP_SPINCOUNT"] = str(int(name[5:]))
    elif name != "echon":
        raise ValueError("unknown setting %r" % name)
    return env


def parse_case(name):
    kind = "rf" if "rf" in name else "iq"
    events, frames = name.split(kind)
    return int(events), kind, int(frames)


# ---------------------------------------------------------------- child side

def other_work(ms, state):
    """`ms` milliseconds of single-threaded NumPy work on small arrays."""
    end = time.perf_counter() + ms * 1e-3
    a = state
    while time.perf_counter() < end:
        a = np.sqrt(a * a + 1.0) - 0.5
    return a


def child(opts):
    import echon  # noqa: F401  (loads the OpenMP runtime as a user's import does)
    from echon.core.ext.imaging.das import vanta
    from echon.core.ext.imaging.functors import delays, windows
    from echon.core.ext.imaging.interpolator import interpolator

    omp = ctypes.CDLL(ctypes.util.find_library("gomp") or "libgomp.so.1")
    all_threads = omp.omp_get_max_threads()
    jax_work = None
    if opts.jax:
        import jax
        import jax.numpy as jnp
        m = jnp.asarray(np.random.default_rng(1).standard_normal((384, 384)), jnp.float32)
        f = jax.jit(lambda x: jnp.tanh(x @ x) @ x)
        f(m).block_until_ready()

        def jax_work():
            f(m).block_until_ready()

    rng = np.random.default_rng(0)
    ne, pitch, fs, c = 128, 0.3e-3, 20.8e6, 1540.0
    xe = (np.arange(ne) - (ne - 1) / 2) * pitch
    positions = np.stack([xe, np.zeros(ne), np.zeros(ne)], 1).ravel()
    x = (np.arange(251) * 0.1e-3 - 12.5e-3).astype(np.float32)
    z = (np.arange(251) * 0.1e-3 + 7.5e-3).astype(np.float32)
    bf = vanta._vanta_host(positions, np.arange(NB_SAMPLES, dtype=np.float32), x,
                           np.zeros(1, np.float32), z)
    interp = interpolator._Linear(first_time=0.0, sampling_frequency=fs, nb_samples=NB_SAMPLES)
    window = windows._Boxcar(1.5)
    state = np.ones(256)
    results = {}
    for case in opts.cases.split(","):
        events, kind, frames = parse_case(case)
        angles = np.deg2rad(np.linspace(-16, 16, events)) if events > 1 else np.zeros(1)
        laws = np.empty(events, dtype=object)
        for k, a in enumerate(angles):
            laws[k] = delays._PlaneWave2D(float(a), c)
        raw = rng.standard_normal((frames, events, ne, NB_SAMPLES)).astype(np.float32)
        if kind == "iq":
            raw = (raw + 1j * raw[..., ::-1]).astype(np.complex64)
        img = np.zeros((frames, 1, len(x), len(z)), raw.dtype)
        method = bf.call_reconstruct if kind == "rf" else bf.call_reconstruct_iq

        def call():
            t0 = time.perf_counter()
            method(raw, laws[0], laws, interp, window, img)
            return time.perf_counter() - t0

        for gap in [float(g) for g in opts.gaps.split(",")]:
            for threads in ([all_threads, 1] if opts.single else [all_threads]):
                omp.omp_set_num_threads(threads)
                call()  # warm-up at this team size
                times, budget = [], time.perf_counter() + opts.seconds
                while len(times) < opts.calls and (len(times) < 3 or time.perf_counter() < budget):
                    if jax_work is not None:
                        jax_work()
                    if gap:
                        state = other_work(gap, state)
                    times.append(call())
                results["%s|%g|%d" % (case, gap, 1 if threads == 1 else 0)] = statistics.median(times)
            omp.omp_set_num_threads(all_threads)
    print(json.dumps({"threads": all_threads, "results": results}))


# ---------------------------------------------------------------- parent side

def run_scenario(opts, scenario):
    settings = opts.settings.split(",")
    if scenario == "idle":
        cases, gaps, busy, single, jax = opts.idle_cases, opts.gaps, 0, False, False
    else:
        cases, gaps, busy, single, jax = opts.cases, "0", opts.busy, True, scenario == "jax"
    print("\n== %s: %d cores, load average %s, %d busy, settings %s"
          % (scenario, os.cpu_count(), " ".join("%.2f" % v for v in os.getloadavg()), busy,
             ", ".join(settings)), flush=True)
    args = [opts.python, os.path.abspath(__file__), "--child", "--cases", cases, "--gaps", gaps,
            "--calls", str(opts.calls), "--seconds", str(opts.seconds)]
    if single:
        args.append("--single")
    if jax:
        args.append("--jax")
    runs = {s: [] for s in settings}
    threads = None
    with BusyLoad(busy):
        time.sleep(0.5 if busy else 0)
        for r in range(opts.rounds):
            for s in settings:
                proc = subprocess.run(args, env=setting_env(s), capture_output=True, text=True)
                if proc.returncode != 0:
                    sys.exit("setting %s failed:\n%s" % (s, proc.stderr))
                out = json.loads(proc.stdout.strip().splitlines()[-1])
                threads = out["threads"]
                runs[s].append(out["results"])
            print("  round %d of %d done, load average %.2f" % (r + 1, opts.rounds, os.getloadavg()[0]),
                  flush=True)
    med = {s: {k: statistics.median(run[k] for run in runs[s]) for k in runs[s][0]}
           for s in settings}
    ref = "libgomp" if "libgomp" in settings else settings[0]
    if scenario == "idle":
        print("median call time in ms on %d threads (ratio to %s; below 1: faster)" % (threads, ref))
        print("%-8s %6s  " % ("case", "gap") + "".join("%-18s" % s for s in settings))
        for case in cases.split(","):
            for gap in gaps.split(","):
                key = "%s|%g|0" % (case, float(gap))
                cells = ["%7.2f (%5.2f)" % (med[s][key] * 1e3, med[s][key] / med[ref][key])
                         for s in settings]
                print("%-8s %4sms  " % (case, gap) + "".join("%-18s" % c for c in cells))
    else:
        print("median ms on %d threads / on 1 thread, and one thread over all threads "
              "(above 1: all threads win)" % threads)
        print("%-8s " % "case" + "".join("%-24s" % s for s in settings))
        worst = {s: float("inf") for s in settings}
        for case in cases.split(","):
            cells = []
            for s in settings:
                a, o = med[s]["%s|0|0" % case], med[s]["%s|0|1" % case]
                worst[s] = min(worst[s], o / a)
                cells.append("%6.1f /%6.1f = %5.2f" % (a * 1e3, o * 1e3, o / a))
            print("%-8s " % case + "".join("%-24s" % c for c in cells))
        print("%-8s " % "lowest" + "".join("%-24s" % ("%21.2f" % worst[s]) for s in settings))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--scenarios", default="idle,busy,jax")
    ap.add_argument("--settings", default="echon,libgomp,passive")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--gaps", default="0,1,5,20", help="ms of other work before each call (idle)")
    ap.add_argument("--idle-cases", default="1rf1,1rf32")
    ap.add_argument("--cases", default=",".join(PEER_CASES), help="cases of busy and jax")
    ap.add_argument("--busy", type=int, default=2, help="busy cores in the busy and jax scenarios")
    ap.add_argument("--calls", type=int, default=25, help="timed calls per cell and process")
    ap.add_argument("--seconds", type=float, default=0.6,
                    help="time after which a cell stops early (at least 3 calls)")
    ap.add_argument("--python", default=sys.executable, help="interpreter of the measured processes")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--single", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--jax", action="store_true", help=argparse.SUPPRESS)
    opts = ap.parse_args()
    if opts.child:
        return child(opts)
    for scenario in opts.scenarios.split(","):
        run_scenario(opts, scenario)


if __name__ == "__main__":
    main()
