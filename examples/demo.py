#!/usr/bin/env python3
"""Plane-wave imaging demo: simulate, beamform with echon, show the B-mode image.

    python3 examples/demo.py                 # 11 plane waves, writes demo_bmode.png
    python3 examples/demo.py --angles 75     # 75 plane waves
    python3 examples/demo.py --out img.png --no-gpu

A 128-element linear probe (5.2 MHz, pitch 0.3 mm, 20.8 MHz sampling) images
a phantom of point targets on a vertical and a horizontal line and an
anechoic cyst in speckle, with plane waves steered from -16 to 16 degrees.
The channel data are reconstructed on the CPU as RF (cubic B-spline
interpolation, Tukey f-number aperture) and as IQ, and through the GPU
reconstructor when one is available.  The demo prints the reconstruction
time and throughput, the resolution at the point targets and the contrast of
the cyst, and writes the B-mode images as a PNG with axes in millimetres.
"""

import argparse
import ctypes
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phantom as ph  # noqa: E402


class DemoError(RuntimeError):
    """A failure that the demo reports in one line and exits non-zero on."""


def _import_echon():
    try:
        from echon.core.ext.imaging.das import vanta
        from echon.core.ext.imaging.functors import delays, windows
        from echon.core.ext.imaging.interpolator import interpolator
    except ImportError as exc:
        raise DemoError("echon is not installed or does not load (%s); install it "
                        "first (see the README's quick start)" % exc) from exc
    return vanta, delays, windows, interpolator


class Config:
    """Everything the demo can vary; the defaults are the full demo."""

    def __init__(self, **kw):
        self.probe = ph.Probe()
        self.phantom = ph.Phantom()
        self.angles = 11
        self.seed = 0
        self.x_range = (-18e-3, 18e-3)
        self.z_range = (5e-3, 45e-3)
        self.dx = None          # default: half a wavelength
        self.dz = None          # default: an eighth of a wavelength (RF needs it)
        self.f_number = 1.0
        self.tukey_alpha = 0.5
        self.gpu = True
        self.out = "demo_bmode.png"
        self.quiet = False
        for k, v in kw.items():
            if not hasattr(self, k):
                raise TypeError("unknown setting %r" % k)
            setattr(self, k, v)


def _say(cfg, *args):
    if not cfg.quiet:
        print(*args, flush=True)


class _Step:
    """Prints what runs and, when it is done, how long it took."""

    def __init__(self, cfg, text):
        self.cfg, self.text = cfg, text

    def __enter__(self):
        _say(self.cfg, "- %s ..." % self.text)
        self.t0 = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.seconds = time.perf_counter() - self.t0
        if exc[0] is None:
            _say(self.cfg, "  done in %.2f s" % self.seconds)


class _EmulatedArray:
    """A GPU array of the emulated GPU back end: device memory taken from the
    emulated runtime in liblumox (cudaMalloc), uploaded and read back with
    its copies, as PyCUDA's arrays are on a device; shape, device address,
    dtype and get()."""

    _HOST_TO_DEVICE, _DEVICE_TO_HOST = 1, 2
    _runtime = None

    @classmethod
    def _cuda(cls):
        if cls._runtime is None:
            import echon
            lib = ctypes.CDLL(os.path.join(os.path.dirname(echon.__file__), "core", "lib", "liblumox.so"))
            lib.cudaMalloc.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t]
            lib.cudaMemcpy.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
            lib.cudaFree.argtypes = [ctypes.c_void_p]
            cls._runtime = lib
        return cls._runtime

    def __init__(self, array):
        array = np.ascontiguousarray(array)
        self.shape, self.dtype, self.nbytes = array.shape, array.dtype, array.nbytes
        cuda = self._cuda()
        ptr = ctypes.c_void_p()
        if cuda.cudaMalloc(ctypes.byref(ptr), max(self.nbytes, 1)) != 0:
            raise MemoryError("cudaMalloc of %d bytes failed" % self.nbytes)
        self.ptr = ptr.value
        self._check(cuda.cudaMemcpy(self.ptr, array.ctypes.data, self.nbytes, self._HOST_TO_DEVICE))

    def get(self):
        out = np.empty(self.shape, self.dtype)
        self._check(self._cuda().cudaMemcpy(out.ctypes.data, self.ptr, self.nbytes, self._DEVICE_TO_HOST))
        return out

    def __del__(self):
        if getattr(self, "ptr", None) is not None:
            self._cuda().cudaFree(self.ptr)

    def _check(self, status):
        if status != 0:
            raise RuntimeError("cudaMemcpy returned %d" % status)


def gpu_arrays():
    """(upload, download, name) for the GPU reconstructor, or None with the reason.

    The emulated back end (GPU code running on the host) takes arrays in its
    runtime's device memory; the CUDA back end takes PyCUDA's GPU arrays when
    PyCUDA finds a device.
    """
    backend = gpu_backend()
    if backend == "emulated":
        return (_EmulatedArray, lambda g: g.get(), "emulated GPU back end"), None
    try:
        import pycuda.autoinit  # noqa: F401
        import pycuda.gpuarray as gpuarray
    except Exception as exc:  # no PyCUDA, no driver or no device
        first_line = (str(exc).splitlines() or [""])[0]
        return None, ("the installed back end is %r and PyCUDA finds no CUDA device (%s)"
                      % (backend, first_line))
    return (gpuarray.to_gpu, lambda g: g.get(), "CUDA device, PyCUDA arrays"), None


def gpu_backend():
    """'cuda', 'emulated' or 'unknown': the GPU back end that the installed
    liblumox was built with.  The emulated back end runs kernels as fibres
    (Boost.Context's jump_fcontext); the CUDA runtime loads libcuda.so."""
    import echon
    libdir = os.path.join(os.path.dirname(echon.__file__), "core", "lib")
    try:
        names = sorted(n for n in os.listdir(libdir) if n.startswith("liblumox"))
    except OSError:
        return "unknown"
    for name in names:
        path = os.path.join(libdir, name)
        if os.path.islink(path):
            continue
        with open(path, "rb") as f:
            blob = f.read()
        if b"jump_fcontext" in blob:
            return "emulated"
        if b"libcuda.so" in blob:
            return "cuda"
    return "unknown"


def make_grid(cfg):
    lam = cfg.probe.wavelength
    dx = cfg.dx or lam / 2
    dz = cfg.dz or lam / 8
    x = np.arange(cfg.x_range[0], cfg.x_range[1] + dx / 2, dx, dtype=np.float64)
    z = np.arange(cfg.z_range[0], cfg.z_range[1] + dz / 2, dz, dtype=np.float64)
    return x.astype(np.float32), z.astype(np.float32)


class Reconstructor:
    """The echon objects of one acquisition: delay laws, interpolator, window."""

    def __init__(self, cfg, angles, nb_samples):
        vanta, delays, windows, interpolator = _import_echon()
        self.vanta = vanta
        p = cfg.probe
        self.cfg = cfg
        self.nb_samples = nb_samples
        self.elements = p.element_positions()
        self.t_axis = (np.arange(nb_samples) / p.fs).astype(np.float32)
        self.delays = np.empty(len(angles), dtype=object)
        for k, a in enumerate(angles):
            self.delays[k] = delays._PlaneWave2D(float(a), p.sound_speed, p.offset(a))
        self.interp = interpolator._Bspline3(first_time=0.0, sampling_frequency=p.fs,
                                             nb_samples=nb_samples)
        self.window = windows._Tukey(cfg.tukey_alpha, cfg.f_number)

    def _host(self, x, z):
        return self.vanta._vanta_host(self.elements, self.t_axis, x, np.zeros(1, np.float32), z)

    # Calls per reconstruction when a step reports its progress: compounding
    # adds the events into the image, so a sequence can be reconstructed in
    # groups of events at no extra cost (each call copies only its own events).
    GROUPS = 8

    def _groups(self, progress):
        n = len(self.delays)
        step = -(-n // self.GROUPS) if progress is not None else n
        return [(k, min(k + step, n)) for k in range(0, n, step)]

    def host(self, raw, x, z, progress=None):
        """CPU reconstruction, RF (float32 raw) or IQ (complex64 raw): [frame][x][z].

        With `progress`, long sequences go in groups of events, each call adding
        into the same image (the CPU reconstructor adds into what it is given)."""
        bf = self._host(x, z)
        img = np.zeros((raw.shape[0], 1, len(x), len(z)), dtype=raw.dtype)
        call = bf.call_reconstruct_iq if np.iscomplexobj(raw) else bf.call_reconstruct
        groups = self._groups(progress)
        for n, (k0, k1) in enumerate(groups):
            laws = self.delays[k0:k1]
            call(np.ascontiguousarray(raw[:, k0:k1]), laws[0], laws, self.interp,
                 self.window, img)
            if progress is not None:
                progress(k1, len(self.delays))
        return img[:, 0]

    def device(self, raw, x, z, upload, download, progress=None):
        """GPU reconstruction of the same, through GPU array objects.  The GPU
        reconstructor clears its output first, so groups of events are summed
        after their download."""
        bf = self.vanta._vanta_device(self.elements, self.t_axis, x,
                                      np.zeros(1, np.float32), z)
        call = bf.call_reconstruct_iq if np.iscomplexobj(raw) else bf.call_reconstruct
        shape = (raw.shape[0], 1, len(x), len(z))
        total = None
        img_gpu = upload(np.zeros(shape, dtype=raw.dtype))
        for k0, k1 in self._groups(progress):
            laws = self.delays[k0:k1]
            raw_gpu = upload(np.ascontiguousarray(raw[:, k0:k1]))
            call(raw_gpu, laws[0], laws, self.interp, self.window, img_gpu)
            part = np.array(download(img_gpu))
            total = part if total is None else total + part
            if progress is not None:
                progress(k1, len(self.delays))
        return total[:, 0]


def point_resolution(cfg, rec, iq, points):
    """Axial and lateral FWHM (m) of every point target, each measured on a fine
    grid (a sixteenth of a wavelength) reconstructed around the target."""
    lam = cfg.probe.wavelength
    step = lam / 16
    half_x, half_z = 4 * lam, 2.5 * lam
    out = []
    progress = ph.Progress("targets", cfg.quiet)
    for n, (px, pz) in enumerate(points):
        x = (px + np.arange(-half_x, half_x + step / 2, step)).astype(np.float32)
        z = (pz + np.arange(-half_z, half_z + step / 2, step)).astype(np.float32)
        env = np.abs(rec.host(iq, x, z)[0])
        i, j = np.unravel_index(np.argmax(env), env.shape)
        out.append((px, pz, float(x[i]), float(z[j]),
                    ph.fwhm(env[:, j], step), ph.fwhm(env[i, :], step)))
        progress(n + 1, len(points))
    return out


def save_png(path, x, z, images, titles, suptitle):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    extent = [x[0] * 1e3, x[-1] * 1e3, z[-1] * 1e3, z[0] * 1e3]
    fig, axes = plt.subplots(1, len(images), figsize=(5.2 * len(images), 6.0),
                             squeeze=False, constrained_layout=True)
    for ax, img, title in zip(axes[0], images, titles):
        im = ax.imshow(img.T, cmap="gray", vmin=-60, vmax=0, extent=extent,
                       aspect="equal", interpolation="bilinear")
        ax.set_xlabel("lateral position x [mm]")
        ax.set_ylabel("depth z [mm]")
        ax.set_title(title)
    fig.colorbar(im, ax=axes[0].tolist(), shrink=0.8, label="dB")
    fig.suptitle(suptitle)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def _agreement(a, b):
    """max |a - b| / max |a|"""
    return float(np.max(np.abs(a - b)) / np.max(np.abs(a)))


def run(cfg):
    """Runs the whole demo; returns a dict of the figures it printed."""
    p, phantom = cfg.probe, cfg.phantom
    angles = ph.plane_wave_angles(cfg.angles)
    x, z = make_grid(cfg)
    nb_samples = ph.samples_needed(p, angles, float(z[-1]) + 2e-3)
    fig = {}

    _say(cfg, "Probe: %d elements, pitch %.2f mm, f0 %.1f MHz, fs %.1f MHz, "
         "wavelength %.3f mm" % (p.nb_elements, p.pitch * 1e3, p.f0 / 1e6,
                                 p.fs / 1e6, p.wavelength * 1e3))
    _say(cfg, "Acquisition: %d plane waves from %.0f to %.0f degrees, %d samples "
         "per channel" % (len(angles), np.rad2deg(angles[0]), np.rad2deg(angles[-1]),
                          nb_samples))
    rec = Reconstructor(cfg, angles, nb_samples)

    with _Step(cfg, "simulating the phantom (%d events x %d elements)"
               % (len(angles), p.nb_elements)):
        raw = ph.simulate(p, phantom, angles, nb_samples, seed=cfg.seed,
                          progress=ph.Progress("events", cfg.quiet))
    with _Step(cfg, "IQ data: analytic signal of every channel"):
        iq = ph.analytic_signal(raw)

    points_per_call = len(x) * len(z) * p.nb_elements * len(angles) * raw.shape[0]
    _say(cfg, "Image grid: %d x %d pixels (pitch %.3f mm lateral, %.3f mm axial); "
         "cubic B-spline interpolation, Tukey(%.2f) aperture at f-number %.1f"
         % (len(x), len(z), (x[1] - x[0]) * 1e3, (z[1] - z[0]) * 1e3,
            cfg.tukey_alpha, cfg.f_number))

    with _Step(cfg, "CPU reconstruction, RF") as s:
        rf = rec.host(raw, x, z, ph.Progress("events", cfg.quiet))
    fig["rf_seconds"] = s.seconds
    fig["rf_gpoints"] = points_per_call / s.seconds / 1e9
    with _Step(cfg, "CPU reconstruction, IQ") as s:
        iq_img = rec.host(iq, x, z, ph.Progress("events", cfg.quiet))
    fig["iq_seconds"] = s.seconds
    fig["iq_gpoints"] = points_per_call / s.seconds / 1e9

    if cfg.gpu:
        arrays, reason = gpu_arrays()
        if arrays is None:
            _say(cfg, "- GPU reconstruction skipped: %s" % reason)
        else:
            upload, download, name = arrays
            with _Step(cfg, "GPU reconstruction, RF (%s)" % name) as s:
                rf_gpu = rec.device(raw, x, z, upload, download,
                                    ph.Progress("events", cfg.quiet))
            fig["gpu_rf_seconds"] = s.seconds
            with _Step(cfg, "GPU reconstruction, IQ (%s)" % name) as s:
                iq_gpu = rec.device(iq, x, z, upload, download,
                                    ph.Progress("events", cfg.quiet))
            fig["gpu_iq_seconds"] = s.seconds
            fig["gpu_rf_agreement"] = _agreement(rf, rf_gpu)
            fig["gpu_iq_agreement"] = _agreement(iq_img, iq_gpu)

    with _Step(cfg, "B-mode images (envelope, normalisation, 20 log10, 60 dB)"):
        env_rf = ph.envelope_rf(rf[0])
        env_iq = np.abs(iq_img[0])
        bmode_rf = ph.to_bmode(env_rf)
        bmode_iq = ph.to_bmode(env_iq)
        fig["rf_iq_correlation"] = float(np.corrcoef(env_rf.ravel(), env_iq.ravel())[0, 1])

    points = [tuple(pt) for pt in np.asarray(phantom.points).reshape(-1, 2)
              if x[0] <= pt[0] <= x[-1] and z[0] <= pt[1] <= z[-1]]
    with _Step(cfg, "resolution at %d point targets" % len(points)):
        res = point_resolution(cfg, rec, iq, points)
    fig["points"] = res
    if res:
        fig["lateral_fwhm"] = float(np.nanmedian([r[4] for r in res]))
        fig["axial_fwhm"] = float(np.nanmedian([r[5] for r in res]))
        fig["position_error"] = float(max(np.hypot(r[2] - r[0], r[3] - r[1]) for r in res))

    contrast, gcnr = ph.cyst_figures(env_iq, x, z, phantom.cyst_center, phantom.cyst_radius)
    fig["cyst_contrast_db"], fig["cyst_gcnr"] = contrast, gcnr

    if cfg.out:
        with _Step(cfg, "writing %s" % cfg.out):
            save_png(cfg.out, x, z, [bmode_rf, bmode_iq],
                     ["RF, CPU", "IQ (analytic signal), CPU"],
                     "Simulated phantom, %d plane waves, 60 dB" % len(angles))
        fig["png"] = os.path.abspath(cfg.out)

    report(cfg, fig, points_per_call)
    return fig


def report(cfg, fig, points_per_call):
    mm = 1e3
    lam = cfg.probe.wavelength
    _say(cfg, "")
    _say(cfg, "Results")
    _say(cfg, "  points per reconstruction   %.3g (pixels x elements x events x frames)"
         % points_per_call)
    _say(cfg, "  CPU RF reconstruction       %.3f s  %.2f G points/s"
         % (fig["rf_seconds"], fig["rf_gpoints"]))
    _say(cfg, "  CPU IQ reconstruction       %.3f s  %.2f G points/s"
         % (fig["iq_seconds"], fig["iq_gpoints"]))
    if "gpu_rf_seconds" in fig:
        for kind in ("rf", "iq"):
            t = fig["gpu_%s_seconds" % kind]
            _say(cfg, "  GPU %s reconstruction       %.3f s  %.2f G points/s  "
                 "max |GPU - CPU| / max |CPU| = %.1e"
                 % (kind.upper(), t, points_per_call / t / 1e9, fig["gpu_%s_agreement" % kind]))
    _say(cfg, "  RF vs IQ envelope correlation %.4f" % fig["rf_iq_correlation"])
    if fig.get("points"):
        _say(cfg, "  point targets (x, z) mm      lateral FWHM  axial FWHM  [mm]")
        for px, pz, _, _, lat, ax in fig["points"]:
            _say(cfg, "    (%6.1f, %5.1f)              %.3f        %.3f"
                 % (px * mm, pz * mm, lat * mm, ax * mm))
        _say(cfg, "  median lateral FWHM         %.3f mm (%.2f wavelengths)"
             % (fig["lateral_fwhm"] * mm, fig["lateral_fwhm"] / lam))
        _say(cfg, "  median axial FWHM           %.3f mm" % (fig["axial_fwhm"] * mm))
        _say(cfg, "  largest peak position error %.3f mm" % (fig["position_error"] * mm))
    _say(cfg, "  cyst contrast               %.1f dB" % fig["cyst_contrast_db"])
    _say(cfg, "  cyst gCNR                   %.3f" % fig["cyst_gcnr"])
    if fig.get("png"):
        _say(cfg, "  B-mode image                %s" % fig["png"])


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--angles", type=int, default=11,
                    help="number of plane waves between -16 and 16 degrees (11; 75 "
                         "for the dense sequence)")
    ap.add_argument("--out", default="demo_bmode.png", help="PNG file to write")
    ap.add_argument("--seed", type=int, default=0, help="seed of the speckle and noise")
    ap.add_argument("--no-gpu", action="store_true", help="skip the GPU reconstructor")
    args = ap.parse_args(argv)
    if args.angles < 1:
        ap.error("--angles must be at least 1")
    cfg = Config(angles=args.angles, out=args.out, seed=args.seed, gpu=not args.no_gpu)
    try:
        run(cfg)
    except DemoError as exc:
        print("demo failed: %s" % exc, file=sys.stderr)
        return 1
    except Exception as exc:
        import traceback
        traceback.print_exc()
        print("demo failed: %s: %s" % (type(exc).__name__, exc), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
