#pragma once
// Definition of BeamformerHost::reconstruct, included by the units that
// instantiate it (one per delay law and sample type, to keep builds parallel).

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "beamformer_host_tile.h"
#include "instance_list.h"
#include "lumox/beamformer/beamformer_host.h"
#include "lumox/interpolation/prefilter.h"
#include "beamformer_host_isa.h"
#include "team_barrier.h"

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

    const bool identity = std::is_same<Apod, IdentityWindow>::value;
    const uint32_t comps = static_cast<uint32_t>(sizeof(T) / sizeof(float));
    const size_t channel_values = nb_samples;
    const size_t nb_channels = nb_events * nb_elements;  // per frame
    const bool prefilter = interpNeedsPrefilter(scheme);

    // Working data, frame fastest: [event][element][sample][frame]. With one
    // frame that is the caller's layout, and without a prefilter the caller's
    // data are read as they are. Otherwise a working copy is made (the
    // prefilter works in place and the caller's data stay untouched; several
    // frames are interleaved so that a tile's frame loop reads consecutive
    // floats). Released on every exit. Left uninitialised: the pass over the
    // data writes every value, in parallel, so the pages are first touched
    // by the threads (zero-filling it first was a serial pass over the whole
    // copy, up to as long as the rest of a 32-frame call on 8 threads).
    const bool copy_data = frames > 1 || prefilter || host_detail::hostForceCopy();
    const size_t total_floats = frames * nb_channels * channel_values * comps;
    host_detail::WorkingCopy copy;
    if (copy_data) {
        copy = host_detail::allocateWorkingCopy(total_floats);
    }
    const size_t row = frames * comps;
    const size_t channel_floats = channel_values * row;
    const float* raw = reinterpret_cast<const float*>(raw_data);
    const float* data = copy_data ? copy.get() : raw;

    // Terms with a zero weight may be skipped only when every value of the
    // event's data is finite (see beamformer_host_tile.h): one flag per
    // event, cleared by the pass over the data.
    std::vector<unsigned char> skip_zero_weights(nb_events, identity ? 0 : 1);
    // With several frames and a prefilter, each thread filters the frames of
    // one channel into its scratch, which is then interleaved like the
    // caller's data.
    std::vector<float> scratch;
    const bool use_scratch = copy_data && prefilter && frames > 1;
    const int max_threads = omp_get_max_threads();
    const size_t scratch_floats = frames * channel_values * comps;
    if (use_scratch) {
        scratch.resize(static_cast<size_t>(max_threads) * scratch_floats);
    }
    // Work is split into tiles of up to kTileDepth consecutive z points of
    // one column (several columns with several frames), numbered (iy,
    // z block, column group) with the column group fastest: consecutive tiles
    // read nearly the same samples. A tile covers all frames, so the geometry
    // of a point is evaluated once per call and event, not once per frame.
    // Every point is still computed and written by exactly one thread per
    // event, so the split is invisible in the result. The tile count fits 32
    // bits because the point count does (the counts are rounded up in size_t:
    // an extent within a tile of 2^32 would wrap in 32 bits).
    const uint32_t nz32 = static_cast<uint32_t>(nz);
    const uint32_t nx32 = static_cast<uint32_t>(nx);
    const uint32_t ny32 = static_cast<uint32_t>(ny);
    const uint32_t z_blocks = host_detail::tileCount(nz, host_detail::kTileDepth);

    host_detail::TileJob<Delay, Interp, Apod> job{};
    job.laws = delay.data();
    job.events = static_cast<uint32_t>(nb_events);  // frames * events * elements fits in an int
    // With one frame and a cosine window a tile sums a run of events, each
    // into its own accumulators, with the window weights evaluated once for
    // the run. Other windows cost too little to repay reading the channels
    // of several events per tile (measured slower with NEAREST and
    // BSPLINE_3): one event per tile loop.
    job.event_run = (frames == 1 && host_detail::IsCosineWindow<Apod>::value) ? host_detail::kEventRun : 1;
    job.interp = interp;
    job.window = window;
    job.data = data;
    job.event_floats = nb_elements * channel_floats;
    job.channel_floats = channel_floats;
    job.row = row;
    job.comps = comps;
    job.frames = static_cast<uint32_t>(frames);  // frames * events * elements fits in an int
    {
        // Frames per pass: as many as kMaxLanes floats hold, the passes
        // balanced.
        const size_t passes = (row + host_detail::kMaxLanes - 1) / host_detail::kMaxLanes;
        job.chunk_frames = static_cast<uint32_t>((frames + passes - 1) / passes);
    }
    job.elements = element_positions_.data();
    job.nb_elements = nb_elements;
    job.x_axis = x_im_axis_.data();
    job.y_axis = y_im_axis_.data();
    job.z_axis = z_im_axis_.data();
    job.nx = nx32;
    job.nz = nz32;
    job.z_blocks = z_blocks;
    job.columns = frames > 1 ? host_detail::kTileColumns : 1;
    job.x_groups = host_detail::tileCount(nx, job.columns);
    job.image = reinterpret_cast<float*>(rf_image);
    job.frame_floats = pixels * comps;
    job.skip_zero_weights = skip_zero_weights.data();
    const uint32_t nb_tiles = ny32 * z_blocks * job.x_groups;

    host_detail::TileFn<Delay, Interp, Apod> run_tile = host_detail::isa_baseline::runTile<Delay, Interp, Apod>;
#if LUMOX_HOST_MULTI_ISA
    switch (host_detail::selectHostIsa()) {
        case host_detail::HostIsa::kAvx512:
            run_tile = host_detail::isa_avx512::runTile<Delay, Interp, Apod>;
            break;
        case host_detail::HostIsa::kAvx2:
            run_tile = host_detail::isa_avx2::runTile<Delay, Interp, Apod>;
            break;
        default:
            break;
    }
#endif
    const bool static_schedule = host_detail::hostStaticSchedule();

    // One parallel region per call. First the pass over the data (working
    // copy and prefilter, the finiteness flags), then the events in order,
    // one per tile loop (a run of kEventRun with one frame and a cosine
    // window, which a tile adds into its points in event order): each tile
    // loop ends with a barrier before the next starts, so every pixel of
    // every frame receives the events in order. Tiles are handed out
    // dynamically, and the barriers sleep after a short spin: on a machine
    // shared with other work a thread of the team may get no core for a
    // while, and the others then take over its tiles and leave it their
    // cores. The data pass keeps its static split: handing out channels
    // dynamically made calls of many frames and events up to 20 % slower on
    // an idle machine.
    const bool data_pass = copy_data || !identity;
    const int64_t nb_channels64 = static_cast<int64_t>(nb_channels);
    host_detail::TeamBarrier barrier;
    auto tiles = [&](uint32_t event) {
        if (static_schedule) {
#pragma omp for schedule(static) nowait
            for (uint32_t tile = 0; tile < nb_tiles; ++tile) {
                run_tile(job, event, tile);
            }
        } else {
#pragma omp for schedule(dynamic, 2) nowait
            for (uint32_t tile = 0; tile < nb_tiles; ++tile) {
                run_tile(job, event, tile);
            }
        }
    };
#pragma omp parallel
    {
        const uint32_t team = static_cast<uint32_t>(omp_get_num_threads());
        if (data_pass) {
            float* own_scratch =
                use_scratch ? scratch.data() + static_cast<size_t>(omp_get_thread_num()) * scratch_floats : nullptr;
#pragma omp for schedule(static) nowait
            for (int64_t ch = 0; ch < nb_channels64; ++ch) {
                const size_t c = static_cast<size_t>(ch);
                float* dst = copy_data ? copy.get() + c * channel_floats : nullptr;
                bool bounded = true;
                if (copy_data && frames > 1) {
                    // The frames of the channel (prefiltered first where the
                    // scheme needs it), interleaved in blocks; the finiteness
                    // check comes with the copy.
                    const float* src = raw + c * channel_values * comps;
                    size_t src_stride = nb_channels * channel_values * comps;
                    if constexpr (interpNeedsPrefilter(scheme)) {
                        for (size_t f = 0; f < frames; ++f) {
                            const float* in = src + f * src_stride;
                            float* out = own_scratch + f * channel_values * comps;
                            std::copy(in, in + channel_values * comps, out);
                            prefilterOneChannel<scheme, sizeof(T) / sizeof(float)>(out, static_cast<int>(nb_samples),
                                                                                   'm');
                        }
                        src = own_scratch;
                        src_stride = channel_values * comps;
                    }
                    bounded = host_detail::interleaveFrames(src, src_stride, frames, channel_values, comps, dst,
                                                            host_detail::kSkipBound);
                } else {
                    // One frame: the caller's layout, copied (and
                    // prefiltered) only when needed.
                    if (copy_data) {
                        const float* src = raw + c * channel_values * comps;
                        std::copy(src, src + channel_values * comps, dst);
                        if constexpr (interpNeedsPrefilter(scheme)) {
                            prefilterOneChannel<scheme, sizeof(T) / sizeof(float)>(dst, static_cast<int>(nb_samples),
                                                                                   'm');
                        }
                    }
                    if (!identity) {
                        const float* values = copy_data ? dst : raw + c * channel_floats;
                        int unbounded = 0;
                        for (size_t i = 0; i < channel_floats; ++i) {
                            unbounded |= !(std::fabs(values[i]) <= host_detail::kSkipBound);
                        }
                        bounded = unbounded == 0;
                    }
                }
                if (!identity && !bounded) {
                    const size_t event = c / nb_elements;
#pragma omp atomic write
                    skip_zero_weights[event] = 0;
                }
            }
        }
        for (size_t k = 0; k < nb_events; k += job.event_run) {
            if (data_pass || k > 0) {
                // The data pass, or the previous run of events, is complete.
                barrier.wait(team);
            }
            tiles(static_cast<uint32_t>(k));
        }
    }
}

}  // namespace lumox

#define LUMOX_INSTANTIATE_HOST_RECONSTRUCT(T, D, I, W) \
    template void ::lumox::BeamformerHost::reconstruct<T, D, I, W>(const T*, int, std::vector<D>, I, W, T*);
