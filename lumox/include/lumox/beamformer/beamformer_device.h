#pragma once
// GPU delay-and-sum reconstructor.

#include <thrust/complex.h>

#include <vector>

#include "lumox/beamformer/beamformer.h"
#include "lumox/delay_law/delay_law.h"
#include "lumox/helper/device_vector.h"
#include "lumox/helper/vector_types.h"
#include "lumox/interpolation/interpolation.h"
#include "lumox/window/window_functor.h"

namespace lumox {

class BeamformerDevice : public Beamformer {
public:
    // Builds the geometry and copies the element positions and the image axes
    // to GPU memory (thrust's bad_alloc when that memory cannot be had).
    BeamformerDevice(std::vector<float> element_positions, std::vector<float> t_axis, std::vector<float> x_im_axis,
                     std::vector<float> y_im_axis, std::vector<float> z_im_axis);
    // Never throws: a failed release of GPU memory is dropped.
    ~BeamformerDevice() override;

    // Reconstructs nb_frames frames of raw data [frame][event][element][sample]
    // (events = delay.size()) held in GPU memory into rf_image [frame][y][x][z]
    // (GPU memory). The whole image is cleared first, then the events of each
    // frame are added in event order. T is float (RF) or
    // thrust::complex<float> (IQ). raw_data is not modified. Returns once the
    // device has finished.
    //
    // Throws, before any GPU work, std::invalid_argument when nb_frames is
    // negative or, with work to do, interp.nb_samples_ differs from the samples
    // per channel of the geometry or is below what the scheme can sample;
    // std::length_error when frames*events*elements exceeds INT_MAX, the
    // samples per channel (of the geometry or of interp) exceed
    // kMaxInterpSamples (2^30) or nx*ny*nz exceeds INT_MAX. CUDA
    // failures (such as a grid beyond the device's limits) throw
    // std::runtime_error with the failing call; the call's streams and scratch
    // memory are released on every exit.
    template <typename T, typename Delay, typename Interp, typename Apod>
    void reconstruct(const T* raw_data, int nb_frames, std::vector<Delay> delay, Interp interp, Apod window,
                     T* rf_image);

    DeviceVector<float3> d_element_positions_;
    DeviceVector<float> d_x_im_axis_;
    DeviceVector<float> d_y_im_axis_;
    DeviceVector<float> d_z_im_axis_;
};

}  // namespace lumox
