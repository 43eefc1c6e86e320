#pragma once
// Geometry shared by the reconstructors: element positions, channel length and
// the image grid.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumox/helper/vector_types.h"
#include "lumox/interpolation/interpolation.h"

namespace lumox {

// Three extents and their product.
struct Size3D {
    size_t x;
    size_t y;
    size_t z;
    size_t len;
};

// Four counts. For an image: frames, x, y, z. For raw data the same four
// slots hold frames, events, elements, samples per channel (see
// Beamformer::shape_raw_ and the accessors below).
struct Shape4D {
    size_t frames;
    size_t x;
    size_t y;
    size_t z;

    LUMOX_HD size_t pixels_xyz() const { return x * y * z; }
};

class Beamformer {
public:
    Beamformer(std::vector<float> element_positions, std::vector<float> t_axis, std::vector<float> x_im_axis,
               std::vector<float> y_im_axis, std::vector<float> z_im_axis);
    virtual ~Beamformer();

    // The base class reconstructs nothing: it reports that a derived class
    // must be used and ends the process. Derived classes hide it with their
    // own `reconstruct`.
    template <typename Delay, typename Interp, typename Apod>
    void reconstruct(const float* raw_data, int nb_frames, std::vector<Delay> delay, Interp interp, Apod window,
                     float* rf_image);

    // Raw data counts kept in shape_raw_.
    size_t rawFrames() const { return shape_raw_.frames; }
    size_t rawEvents() const { return shape_raw_.x; }
    size_t nbElements() const { return shape_raw_.y; }
    size_t nbSamples() const { return shape_raw_.z; }

protected:
    // Checks the limits a reconstruction relies on, before anything is
    // allocated or written, for a call with `nb_frames` frames, `nb_events`
    // events and an interpolation functor of `scheme` whose channel length is
    // `interp_nb_samples`. `max_pixels` is the largest image (nx*ny*nz) the
    // caller's pixel index can address. Throws std::invalid_argument for a
    // negative frame count or a functor that does not match the geometry, and
    // std::length_error for counts beyond the 32-bit limits or channels
    // longer than kMaxInterpSamples (the geometry's or the functor's).
    void checkReconstructCall(int nb_frames, size_t nb_events, size_t interp_nb_samples, InterpScheme scheme,
                              uint64_t max_pixels) const;

public:
    Size3D size_image_;           // nx, ny, nz, nx*ny*nz
    Shape4D shape_raw_;           // frames, events, elements, samples per channel
    Shape4D shape_image_;         // frames, nx, ny, nz
    std::vector<float3> element_positions_;
    std::vector<float> t_axis_;   // only its length is used
    std::vector<float> x_im_axis_;
    std::vector<float> y_im_axis_;
    std::vector<float> z_im_axis_;
};

}  // namespace lumox
