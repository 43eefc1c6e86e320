#pragma once
// Delay laws: the time of flight from the start of a transmit to an image
// point and back to a receiving element. One record describes one transmit
// (event); the records are plain values, copied into GPU kernel arguments.
//
// Every call operator takes (image point P, element position E).

#include <cmath>

#include "lumox/helper/math.h"
#include "lumox/helper/vector_types.h"

namespace lumox {

// 2-D plane wave steered in the x-z plane. y is ignored.
struct PlaneWave2D {
    float i_sound_speed_;  // 1 / speed of sound
    float cos_angle_;
    float sin_angle_;
    float offset_;  // time added to every delay

    LUMOX_HD PlaneWave2D() : i_sound_speed_(0.0f), cos_angle_(1.0f), sin_angle_(0.0f), offset_(0.0f) {}
    // (steering angle [rad], speed of sound, time offset)
    LUMOX_HD PlaneWave2D(float angle, float sound_speed, float offset)
        : i_sound_speed_(1.0f / sound_speed), cos_angle_(cosf(angle)), sin_angle_(sinf(angle)), offset_(offset) {}

    LUMOX_HD_INLINE float operator()(float3 p, float3 e) const {
        const float dx = p.x - e.x;
        const float dz = p.z - e.z;
        const float d = sqrtf(dx * dx + dz * dz);
        return i_sound_speed_ * ((cos_angle_ * p.z + sin_angle_ * p.x) + d) + offset_;
    }
};

// 3-D plane wave: the x components of the angle pairs hold the first steering
// angle, the y components the second.
struct PlaneWave3D {
    float i_sound_speed_;
    float2 cos_angle_;
    float2 sin_angle_;
    float offset_;

    LUMOX_HD PlaneWave3D() : i_sound_speed_(0.0f), cos_angle_{1.0f, 1.0f}, sin_angle_{0.0f, 0.0f}, offset_(0.0f) {}
    // (first angle [rad], second angle [rad], speed of sound, time offset)
    LUMOX_HD PlaneWave3D(float angle_x, float angle_y, float sound_speed, float offset)
        : i_sound_speed_(1.0f / sound_speed),
          cos_angle_{cosf(angle_x), cosf(angle_y)},
          sin_angle_{sinf(angle_x), sinf(angle_y)},
          offset_(offset) {}

    LUMOX_HD_INLINE float operator()(float3 p, float3 e) const {
        const float t = cos_angle_.y * (cos_angle_.x * p.z) +
                        ((p.y * cos_angle_.x) * sin_angle_.y + (p.x * sin_angle_.x) * cos_angle_.y);
        const float dx = p.x - e.x;
        const float dy = p.y - e.y;
        const float dz = p.z - e.z;
        const float d = sqrtf((dx * dx + dy * dy) + dz * dz);
        return i_sound_speed_ * (t + d) + offset_;
    }
};

// Diverging wave from a virtual source vs_.
struct DivergingWave {
    float i_sound_speed_;
    float3 vs_;
    float offset_;

    LUMOX_HD DivergingWave() : i_sound_speed_(0.0f), vs_{0.0f, 0.0f, 0.0f}, offset_(0.0f) {}
    // (speed of sound, virtual source position, time offset)
    LUMOX_HD DivergingWave(float sound_speed, float3 vs, float offset)
        : i_sound_speed_(1.0f / sound_speed), vs_(vs), offset_(offset) {}

    LUMOX_HD_INLINE float operator()(float3 p, float3 e) const {
        const float sx = p.x - vs_.x;
        const float sy = p.y - vs_.y;
        const float sz = p.z - vs_.z;
        const float dv = sqrtf((sx * sx + sy * sy) + sz * sz);
        const float dx = p.x - e.x;
        const float dy = p.y - e.y;
        const float dz = p.z - e.z;
        const float d = sqrtf((dx * dx + dy * dy) + dz * dz);
        return (dv + d) * i_sound_speed_ + offset_;
    }
};

}  // namespace lumox
