#pragma once
// Straightforward double-precision model of the beamforming engine, written
// from the formulas, used as the yardstick of the engine tests. It shares no
// code with the library beyond the record layouts.

#include <cmath>
#include <complex>
#include <cstdlib>
#include <vector>

#include "lumox/delay_law/delay_law.h"
#include "lumox/interpolation/interpolation.h"
#include "lumox/window/window_functor.h"

namespace ref {

struct P3 {
    double x, y, z;
};

inline P3 p3(float3 v) { return P3{v.x, v.y, v.z}; }

// ---- delay laws ---------------------------------------------------------
inline double delay(const lumox::PlaneWave2D& d, P3 p, P3 e) {
    const double r = std::hypot(p.x - e.x, p.z - e.z);
    return double(d.i_sound_speed_) * (double(d.cos_angle_) * p.z + double(d.sin_angle_) * p.x + r) +
           double(d.offset_);
}
inline double delay(const lumox::PlaneWave3D& d, P3 p, P3 e) {
    const double cx = d.cos_angle_.x, cy = d.cos_angle_.y, sx = d.sin_angle_.x, sy = d.sin_angle_.y;
    const double t = cy * cx * p.z + p.y * cx * sy + p.x * sx * cy;
    const double r = std::sqrt((p.x - e.x) * (p.x - e.x) + (p.y - e.y) * (p.y - e.y) + (p.z - e.z) * (p.z - e.z));
    return double(d.i_sound_speed_) * (t + r) + double(d.offset_);
}
inline double delay(const lumox::DivergingWave& d, P3 p, P3 e) {
    const double dv = std::sqrt((p.x - d.vs_.x) * (p.x - d.vs_.x) + (p.y - d.vs_.y) * (p.y - d.vs_.y) +
                                (p.z - d.vs_.z) * (p.z - d.vs_.z));
    const double r = std::sqrt((p.x - e.x) * (p.x - e.x) + (p.y - e.y) * (p.y - e.y) + (p.z - e.z) * (p.z - e.z));
    return (dv + r) * double(d.i_sound_speed_) + double(d.offset_);
}

// ---- windows ------------------------------------------------------------
// `edge` is set when the point lies so close to a discontinuity of the
// window that single-precision rounding may put it on the other side.
inline void nearEdge(double a, double b, bool* edge) {
    if (std::fabs(a - b) <= 1e-5 * (std::fabs(b) + 1e-3)) *edge = true;
}
inline double sinc(double u) {
    const double pi = 3.14159265358979323846;
    return u == 0.0 ? 1.0 : std::sin(pi * u) / (pi * u);
}
inline double aperture(double z, double f_number) { return z != 0.0 ? z / f_number : double(FLT_EPSILON); }

inline double weight(const lumox::IdentityWindow&, P3, P3, bool*) { return 1.0; }
inline double weight(const lumox::Boxcar& w, P3 p, P3 e, bool* edge) {
    const double h = 0.5 * aperture(p.z, w.f_number_);
    nearEdge(std::fabs(p.x - e.x), h, edge);
    return std::fabs(p.x - e.x) < h ? 1.0 : 0.0;
}
inline double weight(const lumox::Hanning& w, P3 p, P3 e, bool* edge) {
    const double a = aperture(p.z, w.f_number_);
    nearEdge(std::fabs(p.x - e.x), 0.5 * a, edge);
    const double pi = 3.14159265358979323846;
    return std::fabs(p.x - e.x) < 0.5 * a ? 0.5 + 0.5 * std::cos(2 * pi * (p.x - e.x) / a) : 0.0;
}
inline double weight(const lumox::Hamming& w, P3 p, P3 e, bool* edge) {
    const double a = aperture(p.z, w.f_number_);
    nearEdge(std::fabs(p.x - e.x), 0.5 * a, edge);
    const double pi = 3.14159265358979323846;
    return std::fabs(p.x - e.x) < 0.5 * a ? 0.53836 + 0.46164 * std::cos(2 * pi * (p.x - e.x) / a) : 0.0;
}
inline double weight(const lumox::Tukey& w, P3 p, P3 e, bool* edge) {
    const double a = aperture(p.z, w.f_number_);
    const double h = 0.5 * a, alpha = w.alpha_, adx = std::fabs(p.x - e.x);
    const double pi = 3.14159265358979323846;
    nearEdge(adx, h, edge);
    nearEdge(adx, h * (1 - alpha), edge);
    if (adx < h * (1 - alpha)) return 1.0;
    if (adx < h) return 0.5 * (1 + std::cos(2 * pi / alpha * (adx / a - alpha / 2 - 0.5)));
    return 0.0;
}
inline double weight(const lumox::Selfridge2D& w, P3 p, P3 e, bool*) {
    const double dx = p.x - e.x, dz = p.z - e.z;
    const double r = std::hypot(dx, dz) + double(FLT_MIN);
    return sinc(double(w.factor_) * dx / r) * (p.z + double(FLT_MIN)) / r;
}
inline double weight(const lumox::Selfridge3D& w, P3 p, P3 e, bool*) {
    const double dx = p.x - e.x, dy = p.y - e.y, dz = p.z - e.z;
    const double rho = std::hypot(dx, dy) + double(FLT_MIN);
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz) + double(FLT_MIN);
    const double s = rho / r;
    return sinc(double(w.factor_x_) * s * dx / rho) * sinc(double(w.factor_y_) * s * dy / rho) * (p.z / r);
}

// ---- interpolation kernels ---------------------------------------------
inline int support(lumox::InterpScheme s) {
    switch (s) {
        case lumox::NEAREST: return 1;
        case lumox::LINEAR: return 2;
        case lumox::BSPLINE_4: return 5;
        case lumox::BSPLINE_5: return 6;
        default: return 4;
    }
}

// Centred B-spline of degree n, by the truncated-power formula.
inline double bspline(int n, double x) {
    double sum = 0.0, binom = 1.0, fact = 1.0;
    for (int i = 2; i <= n; ++i) fact *= i;
    for (int k = 0; k <= n + 1; ++k) {
        const double t = x + 0.5 * (n + 1) - k;
        if (t > 0) sum += ((k % 2) ? -1.0 : 1.0) * binom * std::pow(t, n);
        binom = binom * (n + 1 - k) / (k + 1);
    }
    return sum / fact;
}

// Kernel value at distance x of a tap from the interpolation point.
inline double kernel(lumox::InterpScheme s, double x) {
    const double a = std::fabs(x);
    switch (s) {
        case lumox::NEAREST: return a < 0.5 ? 1.0 : 0.0;
        case lumox::LINEAR: return a < 1 ? 1 - a : 0.0;
        case lumox::KEYS: {
            const double k = -0.5;
            if (a < 1) return (k + 2) * a * a * a - (k + 3) * a * a + 1;
            if (a < 2) return k * a * a * a - 5 * k * a * a + 8 * k * a - 4 * k;
            return 0.0;
        }
        case lumox::BSPLINE_3: return bspline(3, x);
        case lumox::BSPLINE_4: return bspline(4, x);
        case lumox::BSPLINE_5: return bspline(5, x);
        case lumox::OMOMS_3: {
            // cubic B-spline plus 1/42 of its second derivative
            const double d2 = a < 1 ? 3 * a - 2 : (a < 2 ? 2 - a : 0.0);
            return bspline(3, x) + d2 / 42.0;
        }
    }
    return 0.0;
}

// Whole-sample mirror of an index into [0, n).
inline int mirror(int m, int n) {
    if (n == 1) return 0;
    while (m < 0 || m >= n) m = m < 0 ? -m : 2 * (n - 1) - m;
    return m;
}

// Interpolates the channel values c[0..n) at fractional index u (base index
// outside the channel gives 0). `edge` is set where float rounding of u may
// change a discontinuous decision.
template <typename V>
V interpolate(lumox::InterpScheme s, const V* c, int n, double u, bool* edge) {
    const int sup = support(s);
    const bool round = (sup % 2) == 1;
    const double fb = round ? std::floor(u + 0.5) : std::floor(u);
    const double frac = u - std::floor(u);
    if (s == lumox::NEAREST && std::fabs(frac - 0.5) < 1e-3) *edge = true;
    if (std::fabs(u - (round ? n - 0.5 : n)) < 1e-3) *edge = true;
    if (fb < 0 || fb >= n) return V(0);
    const int b = int(fb), off = (sup - 1) / 2;
    V res(0);
    for (int k = 0; k < sup; ++k) {
        const int m = b - off + k;
        res += kernel(s, u - m) * c[mirror(m, n)];
    }
    return res;
}

// ---- spline coefficients ------------------------------------------------
// Boundary extensions of a channel of n values: index j of the extended
// signal is `sign` times value `idx`, or 0 when idx < 0.
inline void extend(char rule, int j, int n, int* idx, double* sign) {
    *sign = 1.0;
    for (;;) {
        if (rule == 'm') {
            if (n == 1) { *idx = 0; return; }
            if (j < 0) j = -j;
            else if (j >= n) j = 2 * (n - 1) - j;
            else break;
        } else if (rule == 'c') {
            if (j < 0) j = -1 - j;
            else if (j >= n) j = 2 * n - 1 - j;
            else break;
        } else {  // 'z': zeros at -1 and n, odd about them
            if (j == -1 || j == n) { *idx = -1; return; }
            if (j < -1) { j = -2 - j; *sign = -*sign; }
            else if (j > n) { j = 2 * n - j; *sign = -*sign; }
            else break;
        }
    }
    *idx = j;
}

// Coefficients c with sum_j c_ext(j) * beta(i - j) = samples(i), i in [0, n),
// for the extension of `rule`: the exact inverse of the sampled basis.
inline std::vector<double> splineCoefficients(lumox::InterpScheme s, const std::vector<double>& samples, char rule) {
    const int n = int(samples.size());
    std::vector<double> a(size_t(n) * n, 0.0), b = samples;
    for (int i = 0; i < n; ++i) {
        for (int j = i - 3; j <= i + 3; ++j) {
            int idx;
            double sign;
            extend(rule, j, n, &idx, &sign);
            if (idx >= 0) a[size_t(i) * n + idx] += sign * kernel(s, double(i - j));
        }
    }
    // Gaussian elimination with partial pivoting.
    for (int col = 0; col < n; ++col) {
        int piv = col;
        for (int r = col + 1; r < n; ++r)
            if (std::fabs(a[size_t(r) * n + col]) > std::fabs(a[size_t(piv) * n + col])) piv = r;
        for (int c = 0; c < n; ++c) std::swap(a[size_t(col) * n + c], a[size_t(piv) * n + c]);
        std::swap(b[col], b[piv]);
        for (int r = col + 1; r < n; ++r) {
            const double f = a[size_t(r) * n + col] / a[size_t(col) * n + col];
            if (f == 0.0) continue;
            for (int c = col; c < n; ++c) a[size_t(r) * n + c] -= f * a[size_t(col) * n + c];
            b[r] -= f * b[col];
        }
    }
    std::vector<double> x(n);
    for (int r = n - 1; r >= 0; --r) {
        double acc = b[r];
        for (int c = r + 1; c < n; ++c) acc -= a[size_t(r) * n + c] * x[c];
        x[r] = acc / a[size_t(r) * n + r];
    }
    return x;
}

inline bool needsCoefficients(lumox::InterpScheme s) {
    return s == lumox::BSPLINE_3 || s == lumox::BSPLINE_4 || s == lumox::BSPLINE_5 || s == lumox::OMOMS_3;
}

}  // namespace ref
