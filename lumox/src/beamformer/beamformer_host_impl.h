#pragma once
// Definition of BeamformerHost::reconstruct, included by the units that
// instantiate it (one per delay law and sample type, to keep builds parallel).

#include <cmath>
#include <complex>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "beamformer_host_tile.h"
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
    const uint32_t nz32 = static_cast<uint32_t>(nz);
    const uint32_t nx32 = static_cast<uint32_t>(nx);
    const uint32_t ny32 = static_cast<uint32_t>(ny);

    // Work is split into tiles of up to kTileDepth consecutive z points of
    // one column, (iy, ix, z block) with the z block fastest: the image
    // layout order. Every point is still computed and written by exactly one
    // thread, so the split is invisible in the result. The tile count fits
    // 32 bits because the point count does.
    constexpr uint32_t depth = host_detail::kTileDepth;
    const uint32_t z_blocks = (nz32 + depth - 1) / depth;
    const uint32_t nb_tiles = ny32 * nx32 * z_blocks;

    constexpr bool identity = std::is_same<Apod, IdentityWindow>::value;
    const size_t block_floats = channel_block * (sizeof(T) / sizeof(float));

    for (size_t f = 0; f < frames; ++f) {
        T* image = rf_image + f * pixels;
        for (size_t k = 0; k < nb_events; ++k) {
            const Delay law = delay[k];
            const T* block = copy.data() + (f * nb_events + k) * channel_block;
            const float* block_values = reinterpret_cast<const float*>(block);
            size_t unbounded = 0;  // values of the block beyond kSkipBound (or NaN)
#pragma omp parallel
            {
                // Terms with a zero weight may be skipped only when every
                // sample of the block is finite (see beamformer_host_tile.h).
                if constexpr (!identity) {
#pragma omp for schedule(static) reduction(+ : unbounded)
                    for (size_t i = 0; i < block_floats; ++i) {
                        unbounded += !(std::fabs(block_values[i]) <= host_detail::kSkipBound);
                    }
                }
                const bool skip_zero_weights = !identity && unbounded == 0;
#pragma omp for schedule(static)
                for (uint32_t tile = 0; tile < nb_tiles; ++tile) {
                    const uint32_t zb = tile % z_blocks;
                    const uint32_t ixy = tile / z_blocks;
                    const uint32_t ix = ixy % nx32;
                    const uint32_t iy = ixy / nx32;
                    const uint32_t z0 = zb * depth;
                    const uint32_t count = (nz32 - z0 < depth) ? nz32 - z0 : depth;
                    T* out = image + (static_cast<size_t>(ixy) * nz32 + z0);
                    host_detail::reconstructTile(law, interp, window, block, elements, nb_elements, x_axis[ix],
                                                 y_axis[iy], z_axis + z0, count, skip_zero_weights, out);
                }
            }
        }
    }
}

}  // namespace lumox

#define LUMOX_INSTANTIATE_HOST_RECONSTRUCT(T, D, I, W) \
    template void ::lumox::BeamformerHost::reconstruct<T, D, I, W>(const T*, int, std::vector<D>, I, W, T*);
