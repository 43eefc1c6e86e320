#include "lumox/beamformer/beamformer_host.h"

#include <utility>

namespace lumox {

BeamformerHost::BeamformerHost(std::vector<float> element_positions, std::vector<float> t_axis,
                               std::vector<float> x_im_axis, std::vector<float> y_im_axis,
                               std::vector<float> z_im_axis)
    : Beamformer(std::move(element_positions), std::move(t_axis), std::move(x_im_axis), std::move(y_im_axis),
                 std::move(z_im_axis)) {}

BeamformerHost::~BeamformerHost() = default;

}  // namespace lumox
