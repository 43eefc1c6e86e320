#pragma once
// Apodization windows: the weight of an element's sample for an image point.
// Every call operator takes (image point P, element position E). The f-number
// windows open an aperture of width z / f_number centred on the point's
// lateral position; z is the point's depth.

#include <cmath>

#include "lumox/helper/math.h"
#include "lumox/helper/vector_types.h"

namespace lumox {

// Aperture width at depth z. At z == 0 the aperture collapses to FLT_EPSILON
// (tested before dividing, so an infinite f-number never yields 0/0 here).
LUMOX_HD_INLINE float apertureWidth(float z, float f_number) {
    return (z != 0.0f) ? z / f_number : kFltEpsilon;
}

// No apodization: the reconstructors add the sample without multiplying.
struct IdentityWindow {
    LUMOX_HD IdentityWindow() {}
    LUMOX_HD_INLINE float operator()(float3, float3) const { return 1.0f; }
};

struct Boxcar {
    float f_number_;

    LUMOX_HD Boxcar() : f_number_(1.0f) {}
    LUMOX_HD explicit Boxcar(float f_number) : f_number_(f_number) {}

    LUMOX_HD_INLINE float operator()(float3 p, float3 e) const {
        return weightAt(apertureWidth(p.z, f_number_), p.x - e.x);
    }
    // Weight for an aperture width a (apertureWidth of the point's depth) and
    // a lateral offset dx = P.x - E.x; lets a caller reuse a across elements.
    LUMOX_HD_INLINE float weightAt(float a, float dx) const {
        const float h = 0.5f * a;
        return (fabsf(dx) < h) ? 1.0f : 0.0f;
    }
};

struct Hanning {
    float f_number_;

    LUMOX_HD Hanning() : f_number_(1.0f) {}
    LUMOX_HD explicit Hanning(float f_number) : f_number_(f_number) {}

    LUMOX_HD_INLINE float operator()(float3 p, float3 e) const {
        return weightAt(apertureWidth(p.z, f_number_), p.x - e.x);
    }
    // See Boxcar::weightAt.
    LUMOX_HD_INLINE float weightAt(float a, float dx) const {
        const float h = 0.5f * a;
        return (fabsf(dx) < h) ? 0.5f + 0.5f * cosf((dx * kTwoPi) / a) : 0.0f;
    }
};

// Hamming does not reach 0 at the aperture edge: the weight jumps from about
// 0.0767 to 0 there.
struct Hamming {
    float f_number_;

    LUMOX_HD Hamming() : f_number_(1.0f) {}
    LUMOX_HD explicit Hamming(float f_number) : f_number_(f_number) {}

    LUMOX_HD_INLINE float operator()(float3 p, float3 e) const {
        return weightAt(apertureWidth(p.z, f_number_), p.x - e.x);
    }
    // See Boxcar::weightAt.
    LUMOX_HD_INLINE float weightAt(float a, float dx) const {
        const float h = 0.5f * a;
        return (fabsf(dx) < h) ? 0.53836f + 0.46164f * cosf((dx * kTwoPi) / a) : 0.0f;
    }
};

// Flat over the central (1 - alpha) of the aperture, cosine taper to 0 at its
// edges. The flat test comes first so that alpha == 0 is exactly Boxcar and
// never evaluates the taper's division by alpha.
struct Tukey {
    float alpha_;
    float f_number_;

    LUMOX_HD Tukey() : alpha_(0.5f), f_number_(1.0f) {}
    LUMOX_HD Tukey(float alpha, float f_number) : alpha_(alpha), f_number_(f_number) {}

    LUMOX_HD_INLINE float operator()(float3 p, float3 e) const {
        return weightAt(apertureWidth(p.z, f_number_), p.x - e.x);
    }
    // See Boxcar::weightAt.
    LUMOX_HD_INLINE float weightAt(float a, float dx) const {
        const float h = 0.5f * a;
        const float adx = fabsf(dx);
        if (adx < h * (1.0f - alpha_)) {
            return 1.0f;
        }
        if (adx < h) {
            return (cosf(((adx / a - 0.5f * alpha_) - 0.5f) * (kTwoPi / alpha_)) + 1.0f) * 0.5f;
        }
        return 0.0f;
    }
};

// Element directivity in the x-z plane: sinc(factor * sin(theta)) * cos(theta),
// with the cosine taken as the point's depth over the distance. FLT_MIN keeps
// the point straight on the element finite.
struct Selfridge2D {
    float wavelength_;
    float el_width_x_;
    float el_width_y_;
    float factor_;  // element width / wavelength

    LUMOX_HD Selfridge2D() : wavelength_(1.0f), el_width_x_(0.0f), el_width_y_(0.0f), factor_(0.0f) {}
    // (wavelength, element width along x)
    LUMOX_HD Selfridge2D(float wavelength, float el_width)
        : wavelength_(wavelength), el_width_x_(el_width), el_width_y_(0.0f), factor_(el_width / wavelength) {}

    LUMOX_HD_INLINE float operator()(float3 p, float3 e) const {
        const float dx = p.x - e.x;
        const float dz = p.z - e.z;
        const float r = sqrtf(dx * dx + dz * dz);
        const float q = 1.0f / (r + kFltMin);
        const float u = (factor_ * dx) * q;
        return q * (sinc(u) * (p.z + kFltMin));
    }
};

// Element directivity of a rectangular element in 3-D.
struct Selfridge3D {
    float wavelength_;
    float el_width_x_;
    float el_width_y_;
    float factor_x_;  // element width along x / wavelength
    float factor_y_;  // element width along y / wavelength

    LUMOX_HD Selfridge3D()
        : wavelength_(1.0f), el_width_x_(0.0f), el_width_y_(0.0f), factor_x_(0.0f), factor_y_(0.0f) {}
    // (wavelength, element width along x, element width along y)
    LUMOX_HD Selfridge3D(float wavelength, float el_width_x, float el_width_y)
        : wavelength_(wavelength),
          el_width_x_(el_width_x),
          el_width_y_(el_width_y),
          factor_x_(el_width_x / wavelength),
          factor_y_(el_width_y / wavelength) {}

    LUMOX_HD_INLINE float operator()(float3 p, float3 e) const {
        const float dx = p.x - e.x;
        const float dy = p.y - e.y;
        const float dz = p.z - e.z;
        const float rho2 = dx * dx + dy * dy;
        const float rho = sqrtf(rho2);
        const float r = sqrtf(rho2 + dz * dz);
        const float s = (rho + kFltMin) / (r + kFltMin);
        const float c_phi = dx / (rho + kFltMin);
        const float s_phi = dy / (rho + kFltMin);
        const float ux = factor_x_ * (s * c_phi);
        const float uy = factor_y_ * (s_phi * s);
        return (sinc(ux) * sinc(uy)) * (p.z / (r + kFltMin));
    }
};

}  // namespace lumox
