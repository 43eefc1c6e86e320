#pragma once
// CPU delay-and-sum reconstructor (OpenMP).

#include <vector>

#include "lumox/beamformer/beamformer.h"
#include "lumox/delay_law/delay_law.h"
#include "lumox/interpolation/interpolation.h"
#include "lumox/window/window_functor.h"

namespace lumox {

class BeamformerHost : public Beamformer {
public:
    BeamformerHost(std::vector<float> element_positions, std::vector<float> t_axis, std::vector<float> x_im_axis,
                   std::vector<float> y_im_axis, std::vector<float> z_im_axis);
    ~BeamformerHost() override;

    // Reconstructs nb_frames frames of raw data [frame][event][element][sample]
    // (events = delay.size()) and adds them into rf_image [frame][y][x][z].
    // T is float (RF) or std::complex<float> (IQ). The events of a frame are
    // compounded in order. raw_data is not modified.
    //
    // Throws std::invalid_argument when nb_frames is negative or when, with
    // work to do, interp.nb_samples_ differs from the samples per channel of
    // the geometry or is below what the scheme can sample; std::length_error
    // when frames*events*elements exceeds INT_MAX, the samples per channel
    // (of the geometry or of interp) exceed kMaxInterpSamples (2^30) or
    // nx*ny*nz exceeds 2^32 - 1. Nothing is allocated or written before these
    // checks.
    template <typename T, typename Delay, typename Interp, typename Apod>
    void reconstruct(const T* raw_data, int nb_frames, std::vector<Delay> delay, Interp interp, Apod window,
                     T* rf_image);
};

}  // namespace lumox
