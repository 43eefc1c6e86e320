#pragma once
// Every template combination of the CPU reconstructor against an independent
// double-precision model (shared by the RF and the IQ test units, which
// compile in parallel).

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "lumox/beamformer/beamformer_host.h"
#include "reference.h"

using namespace lumox;
using cd = std::complex<double>;

namespace model_check {

// ------------------------------------------------------------ random records

inline float uni(std::mt19937& rng, float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }

template <typename D> D makeDelay(std::mt19937& rng);
template <> inline PlaneWave2D makeDelay(std::mt19937& rng) {
    return PlaneWave2D(uni(rng, -0.3f, 0.3f), uni(rng, 0.9f, 1.1f), uni(rng, -0.5f, 0.5f));
}
template <> inline PlaneWave3D makeDelay(std::mt19937& rng) {
    return PlaneWave3D(uni(rng, -0.3f, 0.3f), uni(rng, -0.3f, 0.3f), uni(rng, 0.9f, 1.1f), uni(rng, -0.5f, 0.5f));
}
template <> inline DivergingWave makeDelay(std::mt19937& rng) {
    return DivergingWave(uni(rng, 0.9f, 1.1f), float3{uni(rng, -1, 1), uni(rng, -1, 1), uni(rng, -8, -3)},
                         uni(rng, -0.5f, 0.5f));
}

template <typename W> W makeWindow(std::mt19937& rng);
template <> inline IdentityWindow makeWindow(std::mt19937&) { return IdentityWindow(); }
template <> inline Boxcar makeWindow(std::mt19937& rng) { return Boxcar(uni(rng, 0.6f, 1.5f)); }
template <> inline Hanning makeWindow(std::mt19937& rng) { return Hanning(uni(rng, 0.6f, 1.5f)); }
template <> inline Hamming makeWindow(std::mt19937& rng) { return Hamming(uni(rng, 0.6f, 1.5f)); }
template <> inline Tukey makeWindow(std::mt19937& rng) { return Tukey(uni(rng, 0.2f, 0.8f), uni(rng, 0.6f, 1.5f)); }
template <> inline Selfridge2D makeWindow(std::mt19937& rng) { return Selfridge2D(uni(rng, 0.3f, 0.6f), uni(rng, 0.2f, 0.5f)); }
template <> inline Selfridge3D makeWindow(std::mt19937& rng) {
    return Selfridge3D(uni(rng, 0.3f, 0.6f), uni(rng, 0.2f, 0.5f), uni(rng, 0.2f, 0.5f));
}


inline cd toC(float v) { return cd(v, 0); }
inline cd toC(std::complex<float> v) { return cd(v.real(), v.imag()); }

// ------------------------------------------------------------ the model

struct Geometry {
    std::vector<float> elements;  // x, y, z per element
    int nb_samples;
    std::vector<float> x, y, z;
    size_t nbElements() const { return elements.size() / 3; }
    size_t pixels() const { return x.size() * y.size() * z.size(); }
};

struct Sampling {
    float first, last, fs;
};

using DelayFn = std::function<double(ref::P3, ref::P3)>;
using WeightFn = std::function<double(ref::P3, ref::P3, bool*)>;

// Image expected after adding the reconstruction into `initial`, in double
// precision. `edge` marks the points where a decision (valid window, nearest
// sample, aperture edge) lies within rounding of its threshold; `scale` is the
// sum of the magnitudes of all terms of a point.
inline void modelReconstruct(const Geometry& g, const std::vector<cd>& raw, int frames, const std::vector<DelayFn>& delays,
                      InterpScheme scheme, Sampling s, const WeightFn& weight, const std::vector<cd>& initial,
                      std::vector<cd>* image, std::vector<char>* edge, std::vector<double>* scale) {
    const size_t ne = g.nbElements(), n = size_t(g.nb_samples), events = delays.size();
    const size_t nx = g.x.size(), ny = g.y.size(), nz = g.z.size();
    // spline coefficients of every channel, real and imaginary parts apart
    std::vector<cd> coef = raw;
    if (ref::needsCoefficients(scheme)) {
        for (size_t ch = 0; ch < size_t(frames) * events * ne; ++ch) {
            std::vector<double> re(n), im(n);
            for (size_t i = 0; i < n; ++i) {
                re[i] = raw[ch * n + i].real();
                im[i] = raw[ch * n + i].imag();
            }
            re = ref::splineCoefficients(scheme, re, 'm');
            im = ref::splineCoefficients(scheme, im, 'm');
            for (size_t i = 0; i < n; ++i) coef[ch * n + i] = cd(re[i], im[i]);
        }
    }
    *image = initial;
    edge->assign(initial.size(), 0);
    scale->assign(initial.size(), 0.0);
    for (int f = 0; f < frames; ++f) {
        for (size_t k = 0; k < events; ++k) {
            for (size_t iy = 0; iy < ny; ++iy) {
                for (size_t ix = 0; ix < nx; ++ix) {
                    for (size_t iz = 0; iz < nz; ++iz) {
                        const size_t p = ((f * ny + iy) * nx + ix) * nz + iz;
                        const ref::P3 pt{g.x[ix], g.y[iy], g.z[iz]};
                        cd sum = 0;
                        bool near = false;
                        for (size_t e = 0; e < ne; ++e) {
                            const ref::P3 el{g.elements[3 * e], g.elements[3 * e + 1], g.elements[3 * e + 2]};
                            const double tau = delays[k](pt, el);
                            const double u = (tau - s.first) * s.fs;
                            if (std::fabs(u) < 1e-3 || std::fabs(tau - s.last) * s.fs < 1e-3) near = true;
                            cd v = 0;
                            if (tau >= s.first && tau < s.last) {
                                const cd* ch = coef.data() + ((size_t(f) * events + k) * ne + e) * n;
                                v = ref::interpolate(scheme, ch, int(n), u, &near);
                            }
                            const double w = weight(pt, el, &near);
                            sum += v * w;
                            (*scale)[p] += std::abs(v) * std::fabs(w);
                        }
                        (*image)[p] += sum;
                        if (near) (*edge)[p] = 1;
                    }
                }
            }
        }
    }
}

// ------------------------------------------------------------ one combination

// Random geometry (nx != ny), two frames of two events, random data (complex;
// RF uses the real parts) and a random initial image.
struct RandomCase {
    Geometry g;
    Sampling s;
    int frames = 2, events = 2;
    std::vector<cd> raw, initial;
};

inline RandomCase makeCase(std::mt19937& rng) {
    RandomCase c;
    const int ne = 5;
    for (int e = 0; e < ne; ++e) {
        c.g.elements.insert(c.g.elements.end(),
                            {uni(rng, -2, 2), uni(rng, -1, 1), e == 0 ? 0.0f : uni(rng, -0.2f, 0.2f)});
    }
    c.g.nb_samples = 40;
    for (int i = 0; i < 3; ++i) c.g.x.push_back(uni(rng, -2, 2));
    for (int i = 0; i < 2; ++i) c.g.y.push_back(uni(rng, -1, 1));
    for (int i = 0; i < 4; ++i) c.g.z.push_back(uni(rng, 5, 14));
    // The window ends one sample before the end of the channel, so the last
    // taps are mirrored; the earliest delays (about 10) fall into the first
    // sample interval or before the window.
    c.s = Sampling{9.0f, 9.0f + 39.0f / 1.5f, 1.5f};
    c.raw.resize(size_t(c.frames) * c.events * ne * c.g.nb_samples);
    for (auto& v : c.raw) v = cd(uni(rng, -1, 1), uni(rng, -1, 1));
    c.initial.resize(c.frames * c.g.pixels());
    for (auto& v : c.initial) v = cd(uni(rng, -1, 1), uni(rng, -1, 1));
    return c;
}

// Compares the library's image with the model; the raw data must be unchanged
// and nothing may be written past the image (the guard values).
inline void compareWithModel(const std::string& name, bool complex, const RandomCase& c, const std::vector<DelayFn>& delays,
                      InterpScheme scheme, const WeightFn& weight, const std::vector<cd>& raw_after,
                      const std::vector<cd>& image, const std::vector<cd>& guard) {
    auto part = [complex](std::vector<cd> v) {
        if (!complex) {
            for (auto& x : v) x = cd(x.real(), 0.0);
        }
        return v;
    };
    const std::vector<cd> raw = part(c.raw), initial = part(c.initial);
    ASSERT_TRUE(raw_after == raw) << name << ": raw data modified";
    for (const cd& g : guard) ASSERT_EQ(g, cd(1234.5, 0.0)) << name << ": written past the image";
    std::vector<cd> want;
    std::vector<char> edge;
    std::vector<double> scale;
    modelReconstruct(c.g, raw, c.frames, delays, scheme, c.s, weight, initial, &want, &edge, &scale);
    size_t compared = 0;
    for (size_t p = 0; p < want.size(); ++p) {
        if (edge[p]) continue;
        ++compared;
        const double tol = 1e-4 * (scale[p] + std::abs(initial[p]) + 1e-2);
        ASSERT_LE(std::abs(image[p] - want[p]), tol) << name << ": point " << p << " got " << image[p] << " want "
                                                     << want[p];
    }
    EXPECT_GE(compared, want.size() * 3 / 4) << name;
}

template <typename T>
std::vector<T> fromC(const std::vector<cd>& v) {
    std::vector<T> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if constexpr (std::is_same<T, float>::value) {
            out[i] = float(v[i].real());
        } else {
            out[i] = T(float(v[i].real()), float(v[i].imag()));
        }
    }
    return out;
}

template <typename T>
std::vector<cd> toC(const std::vector<T>& v, size_t from, size_t to) {
    std::vector<cd> out;
    for (size_t i = from; i < to; ++i) out.push_back(toC(v[i]));
    return out;
}

template <typename T, typename D, typename I, typename W>
void checkCombination(std::mt19937& rng) {
    const RandomCase c = makeCase(rng);
    std::vector<D> delays;
    std::vector<DelayFn> delay_fns;
    for (int k = 0; k < c.events; ++k) {
        const D d = makeDelay<D>(rng);
        delays.push_back(d);
        delay_fns.push_back([d](ref::P3 p, ref::P3 e) { return ref::delay(d, p, e); });
    }
    const W window = makeWindow<W>(rng);
    std::vector<T> raw = fromC<T>(c.raw);
    std::vector<T> image = fromC<T>(c.initial);
    const size_t image_size = image.size();
    image.resize(image_size + 16, T(1234.5f));

    BeamformerHost bf(c.g.elements, std::vector<float>(c.g.nb_samples, 0.0f), c.g.x, c.g.y, c.g.z);
    bf.reconstruct<T, D, I, W>(raw.data(), c.frames, delays, I(c.s.first, c.s.last, size_t(c.g.nb_samples), c.s.fs),
                               window, image.data());
    EXPECT_EQ(bf.shape_raw_.frames, size_t(c.frames));
    EXPECT_EQ(bf.shape_raw_.x, size_t(c.events));
    EXPECT_EQ(bf.shape_image_.frames, size_t(c.frames));
    const std::string name = std::string(typeid(T).name()) + " " + typeid(D).name() + " scheme " +
                             std::to_string(I::getScheme()) + " " + typeid(W).name();
    compareWithModel(name, !std::is_same<T, float>::value, c, delay_fns, I::getScheme(),
                     [window](ref::P3 p, ref::P3 e, bool* near) { return ref::weight(window, p, e, near); },
                     toC(raw, 0, raw.size()), toC(image, 0, image_size), toC(image, image_size, image.size()));
}

template <typename T, typename D, typename I>
void forEachWindow(std::mt19937& rng) {
    checkCombination<T, D, I, IdentityWindow>(rng);
    checkCombination<T, D, I, Boxcar>(rng);
    checkCombination<T, D, I, Hanning>(rng);
    checkCombination<T, D, I, Hamming>(rng);
    checkCombination<T, D, I, Tukey>(rng);
    checkCombination<T, D, I, Selfridge2D>(rng);
    checkCombination<T, D, I, Selfridge3D>(rng);
}

template <typename T, typename D>
void forEachSchemeAndWindow(std::mt19937& rng) {
    forEachWindow<T, D, InterpFunctor<NEAREST>>(rng);
    forEachWindow<T, D, InterpFunctor<LINEAR>>(rng);
    forEachWindow<T, D, InterpFunctor<KEYS>>(rng);
    forEachWindow<T, D, InterpFunctor<BSPLINE_3>>(rng);
    forEachWindow<T, D, InterpFunctor<BSPLINE_4>>(rng);
    forEachWindow<T, D, InterpFunctor<BSPLINE_5>>(rng);
    forEachWindow<T, D, InterpFunctor<OMOMS_3>>(rng);
}

template <typename T>
void forEachCombination(unsigned seed) {
    std::mt19937 rng(seed);
    forEachSchemeAndWindow<T, PlaneWave2D>(rng);
    forEachSchemeAndWindow<T, PlaneWave3D>(rng);
    forEachSchemeAndWindow<T, DivergingWave>(rng);
}

}  // namespace model_check
