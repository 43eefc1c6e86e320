"""Plane-wave acquisition of a standard phantom, simulated in NumPy.

Used by the demo (``demo.py``), its smoke test and the peer benchmark.  The
simulation is linear and two-dimensional: every scatterer sends back the
two-way pulse, delayed by the plane-wave transmit path plus the receive path
to the element, and scaled by its reflectivity.  No attenuation, no element
directivity, no multiple scattering: enough to show point targets, speckle
and an anechoic cyst, and to know exactly where the targets are.

Units are SI throughout (metres, seconds, hertz).  The time axis of a channel
starts at 0 = the moment the first element fires; a plane wave steered by
``angle`` reaches the point (x, z) at (cos(angle) z + sin(angle) x) / c plus
the delay ``transmit_offset(angle)`` that the steering of the aperture adds.
The two-way pulse is causal and peaks ``pulse_lag`` after its start, so the
time of flight that a beamformer must use for an event is

    tau = (cos(angle) z + sin(angle) x + |P - E|) / c + offset(angle)

with ``offset(angle) = transmit_offset(angle) + pulse_lag``: exactly the
plane-wave delay law of the beamformer with that offset.
"""

from dataclasses import dataclass, field
import time

import numpy as np


@dataclass
class Probe:
    """Linear array and acquisition settings."""
    nb_elements: int = 128
    pitch: float = 0.3e-3
    f0: float = 5.2e6            # centre frequency
    fs: float = 20.8e6           # sampling frequency (4 f0)
    bandwidth: float = 0.65      # two-way fractional bandwidth at -6 dB
    sound_speed: float = 1540.0

    @property
    def wavelength(self):
        return self.sound_speed / self.f0

    def element_x(self):
        return (np.arange(self.nb_elements) - (self.nb_elements - 1) / 2) * self.pitch

    def element_positions(self):
        """(x, y, z) of every element, flattened, as the reconstructors take it."""
        pos = np.zeros((self.nb_elements, 3), dtype=np.float32)
        pos[:, 0] = self.element_x()
        return pos.ravel()

    def pulse_sigma(self):
        """Standard deviation (s) of the Gaussian envelope of the two-way pulse."""
        sigma_f = self.bandwidth * self.f0 / (2.0 * np.sqrt(2.0 * np.log(2.0)))
        return 1.0 / (2.0 * np.pi * sigma_f)

    def pulse_lag(self):
        """Time from the start of the pulse to its peak: 3.5 sigma keeps it causal."""
        return 3.5 * self.pulse_sigma()

    def pulse(self, t):
        """Two-way pulse, a Gaussian-windowed cosine centred on pulse_lag."""
        s = t - self.pulse_lag()
        return np.exp(-0.5 * (s / self.pulse_sigma()) ** 2) * np.cos(2 * np.pi * self.f0 * s)

    def transmit_offset(self, angle):
        """Time from the first firing to the wave front crossing x = 0 at z = 0."""
        half_aperture = 0.5 * (self.nb_elements - 1) * self.pitch
        return half_aperture * abs(np.sin(angle)) / self.sound_speed

    def offset(self, angle):
        """Time offset of the event's delay law (see the module docstring)."""
        return self.transmit_offset(angle) + self.pulse_lag()


@dataclass
class Phantom:
    """Point targets and an anechoic cyst in speckle; coordinates in metres."""
    points: np.ndarray = field(default_factory=lambda: np.array(
        [[0.0, z * 1e-3] for z in (10, 15, 20, 25, 30, 35, 40)]
        + [[x * 1e-3, 20e-3] for x in (-14, -10, -6, 6, 10, 14)]))
    point_amplitude: float = 40.0
    cyst_center: tuple = (-8e-3, 32e-3)
    cyst_radius: float = 4e-3
    speckle_x: tuple = (-19e-3, 19e-3)
    speckle_z: tuple = (3e-3, 47e-3)
    speckle_density: float = 60e6    # scatterers per square metre (60 per mm^2)
    noise: float = 0.02              # channel noise rms, relative to the echoes' rms

    def scatterers(self, rng):
        """(x, z, amplitude) of every scatterer; the points come last."""
        (x0, x1), (z0, z1) = self.speckle_x, self.speckle_z
        n = rng.poisson(self.speckle_density * (x1 - x0) * (z1 - z0))
        xs = rng.uniform(x0, x1, n)
        zs = rng.uniform(z0, z1, n)
        amp = rng.standard_normal(n)
        cx, cz = self.cyst_center
        keep = (xs - cx) ** 2 + (zs - cz) ** 2 > self.cyst_radius ** 2
        pts = np.asarray(self.points, dtype=float).reshape(-1, 2)
        xs = np.concatenate([xs[keep], pts[:, 0]])
        zs = np.concatenate([zs[keep], pts[:, 1]])
        amp = np.concatenate([amp[keep], np.full(len(pts), self.point_amplitude)])
        return xs, zs, amp


def plane_wave_angles(count, max_degrees=16.0):
    """`count` steering angles (radians) evenly spread over +-max_degrees."""
    if count == 1:
        return np.zeros(1)
    return np.deg2rad(np.linspace(-max_degrees, max_degrees, count))


def samples_needed(probe, angles, max_depth):
    """Channel length that records echoes from down to max_depth on every element."""
    # both paths are at most the distance from the aperture's corner to the
    # deepest point one aperture width to the side
    width = probe.nb_elements * probe.pitch
    t_max = 2 * np.hypot(max_depth, width) / probe.sound_speed
    t_max += max(probe.transmit_offset(a) for a in angles) + 2 * probe.pulse_lag()
    n = int(np.ceil(t_max * probe.fs))
    return n + (-n) % 64


def simulate(probe, phantom, angles, nb_samples, frames=1, seed=0,
             upsample=8, progress=None, chunk=16384):
    """Raw RF data [frame][event][element][sample], float32, C-contiguous.

    Every frame draws its own speckle and noise from the seeded generator
    (the points stay).  The echoes are placed on a grid `upsample` times finer
    than the sampling (each echo split linearly between its two neighbouring
    fine samples, which keeps its time centroid exact), convolved with the
    pulse by FFT and sampled back at fs.  `progress(done, total)` is called
    after every event.
    """
    rng = np.random.default_rng(seed)
    xe = probe.element_x()
    n_ev, n_el = len(angles), probe.nb_elements
    fs_fine = probe.fs * upsample
    n_fine = nb_samples * upsample
    pulse_len = int(np.ceil(2 * probe.pulse_lag() * fs_fine)) + 1
    n_fft = 1 << int(np.ceil(np.log2(n_fine + pulse_len)))
    pulse_spectrum = np.fft.rfft(probe.pulse(np.arange(pulse_len) / fs_fine), n_fft)

    raw = np.empty((frames, n_ev, n_el, nb_samples), dtype=np.float32)
    total = frames * n_ev
    row_base = (np.arange(n_el, dtype=np.int32) * n_fine)[:, None]
    scale = np.float32(fs_fine / probe.sound_speed)
    for f in range(frames):
        xs, zs, amp = phantom.scatterers(rng)
        for k, a in enumerate(angles):
            fine = np.zeros(n_el * n_fine)
            # scatterers in blocks, to bound the memory of the (element,
            # scatterer) arrays whatever the density of the phantom
            for s0 in range(0, len(xs), chunk):
                bx, bz = xs[s0:s0 + chunk], zs[s0:s0 + chunk]
                bamp = amp[s0:s0 + chunk].astype(np.float32)[None, :]
                rx = np.sqrt((bx[None, :] - xe[:, None]) ** 2 + bz[None, :] ** 2)
                tx = np.cos(a) * bz + np.sin(a) * bx
                # fine-grid index of every echo; the channel length is chosen
                # so that every echo falls inside the channel
                u = ((tx[None, :] + rx) * scale).astype(np.float32)
                u += np.float32(probe.transmit_offset(a) * fs_fine)
                if not (u.min() >= 0 and u.max() < n_fine - 1):
                    raise ValueError("echoes fall outside the %d samples of a channel"
                                     % nb_samples)
                i0 = u.astype(np.int32)
                w1 = (u - i0) * bamp
                w0 = bamp - w1
                idx = (i0 + row_base).ravel()
                fine += np.bincount(idx, w0.ravel(), minlength=n_el * n_fine)
                fine += np.bincount(idx + 1, w1.ravel(), minlength=n_el * n_fine)
            fine = fine.reshape(n_el, n_fine)
            sig = np.fft.irfft(np.fft.rfft(fine, n_fft, axis=1) * pulse_spectrum, n_fft, axis=1)
            raw[f, k] = sig[:, :n_fine:upsample]
            if progress is not None:
                progress(f * n_ev + k + 1, total)
        if phantom.noise > 0:
            level = phantom.noise * float(np.sqrt(np.mean(raw[f].astype(np.float64) ** 2)))
            raw[f] += (level * rng.standard_normal(raw[f].shape)).astype(np.float32)
    return raw


def analytic_signal(raw):
    """Analytic signal along the last axis (FFT method), complex64.

    Keeping the carrier (no mixing down to baseband) is what lets the
    beamformer sum complex samples without any phase rotation: delaying an
    analytic signal delays carrier and envelope together, so the delay-and-sum
    of the analytic channels is the analytic signal of the RF image.
    """
    n = raw.shape[-1]
    spectrum = np.fft.fft(raw, axis=-1)
    h = np.zeros(n)
    h[0] = 1.0
    if n % 2 == 0:
        h[n // 2] = 1.0
        h[1:n // 2] = 2.0
    else:
        h[1:(n + 1) // 2] = 2.0
    return np.ascontiguousarray(np.fft.ifft(spectrum * h, axis=-1).astype(np.complex64))


def das_numpy(raw, probe, angles, x, z, f_number, t0=0.0, chunk=8192):
    """Reference delay-and-sum in NumPy: plane-wave delays, linear interpolation,
    boxcar aperture of width z / f_number.  Returns [frame][x][z] (same dtype
    family as raw).  Float64 delays; samples outside the channel count as 0.
    """
    frames, n_ev, n_el, n_s = raw.shape
    xe = probe.element_x()
    c = probe.sound_speed
    gx, gz = np.meshgrid(np.asarray(x, float), np.asarray(z, float), indexing="ij")
    gx, gz = gx.ravel(), gz.ravel()
    out = np.zeros((frames, gx.size), dtype=np.result_type(raw.dtype, np.float32))
    chans = raw.reshape(frames, n_ev, n_el * n_s)
    for p0 in range(0, gx.size, chunk):
        px, pz = gx[p0:p0 + chunk, None], gz[p0:p0 + chunk, None]
        dx = px - xe[None, :]
        rx = np.sqrt(dx ** 2 + pz ** 2)
        inside = np.abs(dx) < pz / (2 * f_number)
        for k, a in enumerate(angles):
            tau = (np.cos(a) * pz + np.sin(a) * px + rx) / c + probe.offset(a)
            u = (tau - t0) * probe.fs
            b = np.floor(u)
            f = u - b
            b = b.astype(np.int64)
            ok = inside & (b >= 0) & (b < n_s - 1)
            b = np.where(ok, b, 0) + (np.arange(n_el) * n_s)[None, :]
            w0 = np.where(ok, 1 - f, 0.0)
            w1 = np.where(ok, f, 0.0)
            for fr in range(frames):
                ch = chans[fr, k]
                out[fr, p0:p0 + chunk] += (ch[b] * w0 + ch[b + 1] * w1).sum(axis=1)
    return out.reshape(frames, len(x), len(z))


def envelope_rf(rf):
    """Envelope of a real image along its last (depth) axis."""
    return np.abs(analytic_signal(rf))


def to_bmode(envelope, dynamic_range=60.0):
    """Normalised log-compressed image in dB, clipped to -dynamic_range."""
    env = np.asarray(envelope, dtype=np.float64)
    peak = env.max()
    if not peak > 0:
        raise ValueError("the image is all zeros: nothing to display")
    db = 20 * np.log10(np.maximum(env / peak, 1e-12))
    return np.maximum(db, -dynamic_range)


def fwhm(profile, step):
    """Full width at half maximum (-6 dB of the envelope) of a 1-D profile around
    its maximum, with linear interpolation of the two crossings; NaN if the
    profile does not fall below half its peak on both sides."""
    p = np.asarray(profile, dtype=np.float64)
    i = int(np.argmax(p))
    half = 0.5 * p[i]
    left = np.nonzero(p[:i] < half)[0]
    right = np.nonzero(p[i:] < half)[0]
    if len(left) == 0 or len(right) == 0:
        return float("nan")
    l1 = left[-1]
    r1 = i + right[0]
    xl = l1 + (half - p[l1]) / (p[l1 + 1] - p[l1])
    xr = r1 - 1 + (p[r1 - 1] - half) / (p[r1 - 1] - p[r1])
    return float((xr - xl) * step)


def cyst_figures(envelope, x, z, center, radius):
    """Contrast (dB, mean envelope inside over outside) and gCNR of a cyst.

    Inside: the disc of 0.8 radius; outside: the ring from 1.2 to 1.6 radius
    (inside the image).  gCNR = 1 - overlap of the two envelope histograms.
    """
    gx, gz = np.meshgrid(x, z, indexing="ij")
    r = np.hypot(gx - center[0], gz - center[1])
    inside = envelope[r < 0.8 * radius]
    outside = envelope[(r > 1.2 * radius) & (r < 1.6 * radius)]
    if inside.size == 0 or outside.size == 0:
        raise ValueError("the cyst is not inside the image grid")
    contrast = 20 * np.log10(inside.mean() / outside.mean())
    edges = np.linspace(0.0, max(inside.max(), outside.max()), 257)
    h_in, _ = np.histogram(inside, edges)
    h_out, _ = np.histogram(outside, edges)
    overlap = np.minimum(h_in / inside.size, h_out / outside.size).sum()
    return float(contrast), float(1.0 - overlap)


class Progress:
    """Console progress for steps that may take more than a second."""

    def __init__(self, label, quiet=False):
        self.label = label
        self.quiet = quiet
        self.start = time.perf_counter()
        self.last = 0.0

    def __call__(self, done, total):
        now = time.perf_counter() - self.start
        if self.quiet or now < 1.0:
            return
        if now - self.last >= 1.0 or done == total:
            self.last = now
            print("  %s: %d/%d (%.1f s)" % (self.label, done, total, now), flush=True)
