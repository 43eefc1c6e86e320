#pragma once
// Definition of BeamformerHost::reconstruct, included by the units that
// instantiate it (one per delay law and sample type, to keep builds parallel).

#include <complex>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "instance_list.h"
#include "lumox/beamformer/beamformer_host.h"
#include "lumox/interpolation/prefilter.h"

namespace lumox {

template <typename T, typename Delay, typename Interp, typename Apod>
void BeamformerHost::reconstruct(const T* raw_data, int nb_frames, std::vector<Delay> delay, Interp interp,
                                 Apod window, T* rf_image) {
    constexpr InterpScheme scheme = InterpSchemeOf<Interp>::value;
    const size_t nb_events = delay.size();
    checkReconstructCall(nb_frames, nb_events, interp.nb_samples_, scheme, UINT32_MAX);

    shape_raw_.frames = static_cast<size_t>(static_cast<int64_t>(nb_frames));
    shape_image_.frames = shape_raw_.frames;
    shape_raw_.x = nb_events;

    const size_t frames = shape_raw_.frames;
    const size_t nb_elements = shape_raw_.y;
    const size_t nb_samples = shape_raw_.z;
    const size_t nx = shape_image_.x;
    const size_t ny = shape_image_.y;
    const size_t nz = shape_image_.z;
    const size_t pixels = nx * ny * nz;
    if (frames == 0 || nb_events == 0 || pixels == 0) {
        return;  // nothing is added to the image
    }

    // Working copy: the prefilter works in place and the caller's data stays
    // untouched. Released on every exit with the vector.
    const size_t channel_block = nb_elements * nb_samples;
    const size_t total = frames * nb_events * channel_block;
    std::vector<T> copy(raw_data, raw_data + total);
    prefilterChannelHost<scheme>(copy.data(), static_cast<int>(frames * nb_events * nb_elements),
                                 static_cast<int>(nb_samples), 'm');

    const float3* elements = element_positions_.data();
    const float* x_axis = x_im_axis_.data();
    const float* y_axis = y_im_axis_.data();
    const float* z_axis = z_im_axis_.data();
    const uint32_t nb_points = static_cast<uint32_t>(pixels);
    const uint32_t nz32 = static_cast<uint32_t>(nz);
    const uint32_t nx32 = static_cast<uint32_t>(nx);

    for (size_t f = 0; f < frames; ++f) {
        T* image = rf_image + f * pixels;
        for (size_t k = 0; k < nb_events; ++k) {
            const Delay law = delay[k];
            const T* block = copy.data() + (f * nb_events + k) * channel_block;
#pragma omp parallel for schedule(static)
            for (uint32_t p = 0; p < nb_points; ++p) {
                const uint32_t iz = p % nz32;
                const uint32_t ixy = p / nz32;
                const uint32_t ix = ixy % nx32;
                const uint32_t iy = ixy / nx32;
                const float3 point{x_axis[ix], y_axis[iy], z_axis[iz]};
                T sum = T(0);
                for (size_t e = 0; e < nb_elements; ++e) {
                    const float3 el = elements[e];
                    const float tau = law(point, el);
                    const T v = interp(tau, block, e);
                    if constexpr (std::is_same<Apod, IdentityWindow>::value) {
                        sum = sum + v;
                    } else {
                        const float w = window(point, el);
                        sum = sum + v * w;
                    }
                }
                image[p] = sum + image[p];
            }
        }
    }
}

}  // namespace lumox

#define LUMOX_INSTANTIATE_HOST_RECONSTRUCT(T, D, I, W) \
    template void ::lumox::BeamformerHost::reconstruct<T, D, I, W>(const T*, int, std::vector<D>, I, W, T*);
