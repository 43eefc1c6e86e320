#include "lumox/beamformer/beamformer.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "instance_list.h"
#include "lumox/delay_law/delay_law.h"
#include "lumox/window/window_functor.h"

namespace lumox {

namespace {

const char* schemeName(InterpScheme scheme) {
    switch (scheme) {
        case NEAREST: return "NEAREST";
        case LINEAR: return "LINEAR";
        case KEYS: return "KEYS";
        case BSPLINE_3: return "BSPLINE_3";
        case BSPLINE_4: return "BSPLINE_4";
        case BSPLINE_5: return "BSPLINE_5";
        case OMOMS_3: return "OMOMS_3";
    }
    return "unknown scheme";
}

// a * b, or false when the product exceeds `limit`.
bool mulWithin(uint64_t a, uint64_t b, uint64_t limit, uint64_t* out) {
    if (a != 0 && b > limit / a) {
        return false;
    }
    *out = a * b;
    return *out <= limit;
}

}  // namespace

Beamformer::Beamformer(std::vector<float> element_positions, std::vector<float> t_axis, std::vector<float> x_im_axis,
                       std::vector<float> y_im_axis, std::vector<float> z_im_axis)
    : t_axis_(std::move(t_axis)),
      x_im_axis_(std::move(x_im_axis)),
      y_im_axis_(std::move(y_im_axis)),
      z_im_axis_(std::move(z_im_axis)) {
    const size_t nb_elements = element_positions.size() / 3;
    element_positions_.resize(nb_elements);
    for (size_t e = 0; e < nb_elements; ++e) {
        element_positions_[e] = float3{element_positions[3 * e], element_positions[3 * e + 1],
                                       element_positions[3 * e + 2]};
    }
    const size_t nx = x_im_axis_.size();
    const size_t ny = y_im_axis_.size();
    const size_t nz = z_im_axis_.size();
    size_image_ = Size3D{nx, ny, nz, nx * ny * nz};
    shape_raw_ = Shape4D{1, 1, nb_elements, t_axis_.size()};
    shape_image_ = Shape4D{1, nx, ny, nz};
}

Beamformer::~Beamformer() = default;

template <typename Delay, typename Interp, typename Apod>
void Beamformer::reconstruct(const float*, int, std::vector<Delay>, Interp, Apod, float*) {
    std::cerr << "Error: Not Implemented, this is a base class, use one of the derived class instead" << std::endl;
    std::cerr.flush();
    std::exit(EXIT_FAILURE);
}

void Beamformer::checkReconstructCall(int nb_frames, size_t nb_events, size_t interp_nb_samples,
                                      InterpScheme scheme, uint64_t max_pixels) const {
    if (nb_frames < 0) {
        throw std::invalid_argument("reconstruct: the number of frames must not be negative, got " +
                                    std::to_string(nb_frames));
    }
    const uint64_t nb_elements = element_positions_.size();
    const uint64_t nb_samples = t_axis_.size();
    const uint64_t frames = static_cast<uint64_t>(nb_frames);

    uint64_t frame_events = 0;
    uint64_t nb_channels = 0;
    if (!mulWithin(frames, nb_events, INT_MAX, &frame_events) ||
        !mulWithin(frame_events, nb_elements, INT_MAX, &nb_channels)) {
        if (nb_elements != 0 && frames != 0 && nb_events != 0) {
            throw std::length_error("reconstruct: frames * events * elements (" + std::to_string(frames) + " * " +
                                    std::to_string(nb_events) + " * " + std::to_string(nb_elements) +
                                    ") exceeds the 32-bit channel limit " + std::to_string(INT_MAX));
        }
    }
    // The interpolation forms tap indices in int (see kMaxInterpSamples); the
    // functor's count is what it uses, the geometry's must match it.
    const uint64_t longest = nb_samples > interp_nb_samples ? nb_samples : interp_nb_samples;
    if (longest > static_cast<uint64_t>(kMaxInterpSamples)) {
        throw std::length_error("reconstruct: " + std::to_string(longest) +
                                " samples per channel exceed the limit " + std::to_string(kMaxInterpSamples));
    }
    const uint64_t nx = x_im_axis_.size();
    const uint64_t ny = y_im_axis_.size();
    const uint64_t nz = z_im_axis_.size();
    uint64_t nxy = 0;
    uint64_t pixels = 0;
    if (!mulWithin(nx, ny, max_pixels, &nxy) || !mulWithin(nxy, nz, max_pixels, &pixels)) {
        if (nx != 0 && ny != 0 && nz != 0) {
            throw std::length_error("reconstruct: the image grid of " + std::to_string(nx) + " x " +
                                    std::to_string(ny) + " x " + std::to_string(nz) +
                                    " points exceeds the limit of " + std::to_string(max_pixels) + " points");
        }
        pixels = 0;
    }

    const bool work = frames != 0 && nb_events != 0 && nb_elements != 0 && pixels != 0;
    if (!work) {
        return;
    }
    if (interp_nb_samples != nb_samples) {
        throw std::invalid_argument("reconstruct: the interpolator's nb_samples_ (" +
                                    std::to_string(interp_nb_samples) +
                                    ") differs from the samples per channel of the geometry (" +
                                    std::to_string(nb_samples) + ")");
    }
    if (nb_samples < static_cast<uint64_t>(interpMinSamples(scheme))) {
        throw std::invalid_argument("reconstruct: " + std::to_string(nb_samples) +
                                    " samples per channel are fewer than the " +
                                    std::to_string(interpMinSamples(scheme)) + " that " + schemeName(scheme) +
                                    " interpolation needs");
    }
}

#define LUMOX_INSTANTIATE_BASE_RECONSTRUCT(T, D, I, W) \
    template void Beamformer::reconstruct<D, I, W>(const T*, int, std::vector<D>, I, W, T*);

LUMOX_FOR_EACH_COMBINATION(LUMOX_INSTANTIATE_BASE_RECONSTRUCT, float)

}  // namespace lumox
