#pragma once
// Inner loop of the CPU reconstructor: one tile = a run of up to kTileDepth
// consecutive z points of one image column (ix, iy), summed over all
// elements for one event and a run of frames, or with one frame for a run of
// events.
//
// The delay, tap location, tap weights and window weight of a (point,
// element, event) do not depend on the frame: they are evaluated once per
// tile and applied to every frame of the run. The window weight does not
// depend on the event either: with one frame it is evaluated once per tile
// and element for a run of events, each event summed into its own
// accumulators, which are added into the image in event order. The data are
// laid out with the frame index fastest ([event][element][sample][frame], complex values as
// two floats), so the frames of one tap are consecutive floats and the loop
// over them is a plain vector loop. With one frame this is the caller's own
// layout.
//
// Why the results equal the plain per-point loop
//   for each point: sum = 0; for e ascending: sum = sum + v(e) * w(e)
// bit for bit:
// - Each point and frame keeps its own accumulator in `acc[]` and receives
//   its element terms in ascending element order; only the order of work
//   *between* points and frames changes, and they do not interact.
// - Delay, window and tap location are evaluated by the very same functor
//   code, in single precision without contraction; the loops over the tile's
//   points or frames merely let the compiler use packed instructions (SSE2,
//   AVX2 or AVX-512, see beamformer_host_isa.h), whose +, -, *, /, sqrt and
//   conversions round exactly like their scalar forms. No math library
//   function is vectorised by the compiler (no fast math, so no SIMD libm).
//   The aperture width of the f-number windows depends on the depth only and
//   is computed once per point of the tile, by the same apertureWidth call.
// - One exception: the cosine of Hanning, Hamming and Tukey comes from a
//   vector cosine (aperture_weights.h), which may differ from cosf in the
//   last bit. Those weights are still a fixed function of (aperture width,
//   dx), the same for every tile position and instruction set, so the plain
//   loop with apertureWeights in place of the functor's weightAt gives the
//   same bits.
// - The interpolated value of each frame is formed as sampleAt forms it:
//   v = 0, then v = v + w[k] * tap k for k ascending, with the tap weights of
//   InterpFunctor::tapWeights. A complex value is two such sums, one per
//   part, with the same real weights: std::complex<float> adds and scales by
//   a real weight part by part.
// - A term is skipped only when it is exactly +0 or -0: the accumulator
//   starts at +0 and a sum of floats is -0 only when both addends are -0, so
//   it is never -0 and sum + (+-0) == sum (a NaN sum stays the same NaN).
//   * A sample that reads as zero (time outside the channel) times a finite
//     weight is +-0; with IdentityWindow it is the plain zero sample.
//   * A weight of exactly 0 times a finite sample is +-0. The samples are
//     finite when every value of the event's data (all frames) is at most
//     kSkipBound in magnitude (an interpolation weighs at most 6 values with
//     weights below 2), which the caller checks once per event.
// Not fixed, here as in any C++ build: which of two NaN operands an addition
// passes on (the compiler may commute it), so a pixel that is NaN may carry
// another NaN sign or payload.

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "beamformer_host_isa.h"
#include "aperture_weights.h"
#include "lumox/delay_law/delay_law.h"
#include "lumox/helper/vector_types.h"
#include "lumox/interpolation/interpolation.h"
#include "lumox/window/window_functor.h"

namespace lumox {
namespace host_detail {

// Points per tile: large enough to amortise the per-element set-up, small
// enough for the tile's scratch arrays to stay in L1.
constexpr uint32_t kTileDepth = 64;

// Most floats per point that one pass of a tile accumulates (frames x 1 for
// real, frames x 2 for complex samples); longer frame runs take several
// passes, each evaluating the geometry again.
constexpr uint32_t kMaxLanes = 64;

// Image columns per tile with several frames: the columns share the
// element loop, so a channel's samples are read once from memory for all of
// them.
constexpr uint32_t kTileColumns = 4;

// Tiles of `per_tile` along an extent of `extent` points: ceil(extent /
// per_tile), rounded in size_t so that an extent within a tile of 2^32
// does not wrap. (The image's point count fits 32 bits, so the result does.)
inline uint32_t tileCount(size_t extent, uint32_t per_tile) {
    return static_cast<uint32_t>((extent + per_tile - 1) / per_tile);
}

// Largest magnitude of a sample value for which interpolated samples are
// certainly finite.
constexpr float kSkipBound = 1e30f;

// Windows whose weight depends on the point only through the aperture width
// at its depth and on the lateral offset P.x - E.x (weightAt): the width is
// computed once per point of a tile instead of once per point and element.
template <typename Apod>
struct IsApertureWindow
    : std::integral_constant<bool, std::is_same<Apod, Boxcar>::value || std::is_same<Apod, Hanning>::value ||
                                       std::is_same<Apod, Hamming>::value || std::is_same<Apod, Tukey>::value> {};

// Window weights of a tile for element `el`: w[i] of the points (px, py,
// pz[i]); width[] holds apertureWidth of the points' depths for the aperture
// windows. They do not depend on the event. Returns whether some weight is
// not exactly 0.
template <HostIsa isa, typename Apod>
inline bool elementWeights(const Apod& window, float3 el, float px, float py, const float* pz, uint32_t count,
                           const float* width, float* w) {
    if constexpr (IsApertureWindow<Apod>::value) {
        (void)py;
        (void)pz;
        apertureWeights<isa>(window, width, px - el.x, count, w);
    } else {
        (void)width;
        for (uint32_t i = 0; i < count; ++i) {
            w[i] = window(float3{px, py, pz[i]}, el);
        }
    }
    int nonzero = 0;
    for (uint32_t i = 0; i < count; ++i) {
        nonzero |= !(w[i] == 0.0f);
    }
    return nonzero != 0;
}

// Delays of a tile for element `el` and one event: base sample base[i] (-1:
// the time samples as zero) and fraction frac[i] of the points (px, py,
// pz[i]).
template <HostIsa isa, typename Delay, typename Interp>
inline void elementDelays(const Delay& law, const Interp& interp, float3 el, float px, float py, const float* pz,
                          uint32_t count, int* base, float* frac) {
    float tau[kTileDepth];
    for (uint32_t i = 0; i < count; ++i) {
        tau[i] = law(float3{px, py, pz[i]}, el);
    }
    for (uint32_t i = 0; i < count; ++i) {
        base[i] = interp.locate(tau[i], &frac[i]);
    }
}

// Per-element geometry of a tile: window weights w[i] (unless
// IdentityWindow), base[i] and frac[i] as elementDelays. Returns false when
// the element adds nothing to the tile: all weights exactly 0 and
// `skip_zero_weights` set.
template <HostIsa isa, typename Delay, typename Interp, typename Apod>
inline bool elementGeometry(const Delay& law, const Interp& interp, const Apod& window, float3 el, float px,
                            float py, const float* pz, uint32_t count, const float* width, bool skip_zero_weights,
                            float* w, int* base, float* frac) {
    constexpr bool identity = std::is_same<Apod, IdentityWindow>::value;
    if constexpr (!identity) {
        // Weights first: a tile wholly outside the element's aperture
        // (all weights exactly 0) needs nothing else.
        if (!elementWeights<isa>(window, el, px, py, pz, count, width, w) && skip_zero_weights) {
            return false;
        }
    } else {
        (void)window;
        (void)width;
        (void)skip_zero_weights;
        (void)w;
    }
    elementDelays<isa>(law, interp, el, px, py, pz, count, base, frac);
    return true;
}

// Events that one pass of a one-frame tile sums together.
constexpr uint32_t kEventRun = 16;

// The terms of element e of one event for the points of a one-frame tile:
// s[i] = s[i] + v * w[i] (v alone with IdentityWindow), v the sample of
// channel e of `block` at base[i] + frac[i]. Each point reads its own taps
// with scalar loads: masked vector gathers of the taps gained little here
// (5-15 % with Boxcar on a CPU without the gather data sampling mitigation)
// and are several times slower with that mitigation. With LINEAR the
// arithmetic of four real or two complex points is packed (below);
// elsewhere the loop is scalar, and the empty asm hides the index from the
// vectoriser and costs nothing. Runs of several events call it out of line
// (addElementTermsOutOfLine: baseline code, like every out-of-line helper,
// and as fast for this work): inlined into that kernel body the loop ran
// short of registers and reloaded its pointers from the stack for every
// point. A single event inlines it.
template <bool identity, typename T, typename Interp>
inline void addElementTerms(const Interp& interp, const T* __restrict block, size_t e, const int* __restrict base,
                            const float* __restrict frac, const float* __restrict w, bool skip, uint32_t count,
                            T* __restrict s) {
    auto one_point = [&](uint32_t i) {
        int b = base[i];
#if defined(__GNUC__)
        asm("" : "+r"(b));
#endif
        if constexpr (identity) {
            (void)w;
            (void)skip;
            if (b >= 0) {
                s[i] = s[i] + interp.sampleAt(b, frac[i], block, e);
            }
        } else {
            if (b >= 0) {
                if (!(skip && w[i] == 0.0f)) {
                    s[i] = s[i] + interp.sampleAt(b, frac[i], block, e) * w[i];
                }
            } else if (!std::isfinite(w[i])) {
                s[i] = s[i] + T(0) * w[i];  // 0 * inf or 0 * NaN: NaN
            }
        }
    };
    uint32_t i = 0;
#if defined(__SSE2__)
    if constexpr (std::is_same<T, float>::value && InterpSchemeOf<Interp>::value == LINEAR) {
        // Real samples, LINEAR: four points at a time. The two taps of a
        // point are adjacent, so one 8-byte load fetches both; the loads stay
        // scalar, the arithmetic is packed (the same operations in the same
        // order as sampleAt, each rounding as its scalar form). Every point
        // takes the term (b >= 0 ? v : 0) * w, which equals the branches
        // above: with b < 0 it is 0 * w, which leaves the sum alone unless w
        // is not finite; a skipped term (w == 0 with bounded data, so v
        // finite) is +-0, and adding +-0 changes no sum, which is never -0.
        // Groups with a point on the last sample (its second tap mirrored)
        // go through one_point. A point with b < 0 loads the first two
        // samples and discards them: reconstruct refuses channels shorter
        // than LINEAR's two samples, so every load stays in its channel.
        const int n = static_cast<int>(interp.nb_samples_);
        const float* ch = block + e * interp.nb_samples_;
        const __m128i last_base = _mm_set1_epi32(n - 2);
        const __m128i minus_one = _mm_set1_epi32(-1);
        const __m128 one = _mm_set1_ps(1.0f);
        auto taps = [&](uint32_t k) {
            const int b = base[k];
            return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ch + (b < 0 ? 0 : b)));
        };
        for (; i + 4 <= count; i += 4) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
            if (_mm_movemask_epi8(_mm_cmpgt_epi32(b, last_base)) != 0) {
                for (uint32_t k = i; k < i + 4; ++k) {
                    one_point(k);
                }
                continue;
            }
            const __m128 p01 = _mm_castsi128_ps(_mm_unpacklo_epi64(taps(i), taps(i + 1)));
            const __m128 p23 = _mm_castsi128_ps(_mm_unpacklo_epi64(taps(i + 2), taps(i + 3)));
            const __m128 t0 = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 t1 = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1));
            const __m128 f = _mm_loadu_ps(frac + i);
            __m128 v = _mm_add_ps(_mm_setzero_ps(), _mm_mul_ps(_mm_sub_ps(one, f), t0));
            v = _mm_add_ps(v, _mm_mul_ps(f, t1));
            v = _mm_and_ps(v, _mm_castsi128_ps(_mm_cmpgt_epi32(b, minus_one)));
            if constexpr (!identity) {
                v = _mm_mul_ps(v, _mm_loadu_ps(w + i));
            }
            _mm_storeu_ps(s + i, _mm_add_ps(_mm_loadu_ps(s + i), v));
        }
    } else if constexpr (std::is_same<T, std::complex<float>>::value && InterpSchemeOf<Interp>::value == LINEAR) {
        // Complex samples, LINEAR: the same for two points at a time; the
        // two taps of a point are one 16-byte load, and each point's real
        // weights serve both parts (std::complex scales by a real part by
        // part).
        const int n = static_cast<int>(interp.nb_samples_);
        const float* ch = reinterpret_cast<const float*>(block + e * interp.nb_samples_);
        float* sf = reinterpret_cast<float*>(s);
        const __m128i last_base = _mm_set1_epi32(n - 2);
        const __m128i minus_one = _mm_set1_epi32(-1);
        const __m128 one = _mm_set1_ps(1.0f);
        // [x[k], x[k], x[k + 1], x[k + 1]]: a value per point for both parts.
        auto pair_of = [](const float* x) {
            const __m128 v = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x)));
            return _mm_unpacklo_ps(v, v);
        };
        auto taps = [&](uint32_t k) {
            const int b = base[k];
            return _mm_loadu_ps(ch + 2 * static_cast<size_t>(b < 0 ? 0 : b));
        };
        for (; i + 2 <= count; i += 2) {
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + i));
            if ((_mm_movemask_epi8(_mm_cmpgt_epi32(b, last_base)) & 0xff) != 0) {
                one_point(i);
                one_point(i + 1);
                continue;
            }
            const __m128 pa = taps(i);
            const __m128 pb = taps(i + 1);
            const __m128 t0 = _mm_movelh_ps(pa, pb);
            const __m128 t1 = _mm_movehl_ps(pb, pa);
            const __m128 f = pair_of(frac + i);
            __m128 v = _mm_add_ps(_mm_setzero_ps(), _mm_mul_ps(_mm_sub_ps(one, f), t0));
            v = _mm_add_ps(v, _mm_mul_ps(f, t1));
            const __m128i valid = _mm_cmpgt_epi32(b, minus_one);
            v = _mm_and_ps(v, _mm_castsi128_ps(_mm_unpacklo_epi32(valid, valid)));
            if constexpr (!identity) {
                v = _mm_mul_ps(v, pair_of(w + i));
            }
            _mm_storeu_ps(sf + 2 * i, _mm_add_ps(_mm_loadu_ps(sf + 2 * i), v));
        }
    }
#endif
    for (; i < count; ++i) {
        one_point(i);
    }
}

template <bool identity, typename T, typename Interp>
__attribute__((noinline)) void addElementTermsOutOfLine(const Interp& interp, const T* block, size_t e,
                                                        const int* base, const float* frac, const float* w,
                                                        bool skip, uint32_t count, T* s) {
    addElementTerms<identity>(interp, block, e, base, frac, w, skip, count, s);
}

// One frame: adds into out[0 .. count) the delay-and-sum of the points
// (px, py, pz[i]) over all elements, for the events [0, nb_events) of a run
// (nb_events <= kEventRun): event k has delay law laws[k], its channel block
// (the caller's layout, T values) at blocks + k * event_values, and may skip
// zero weights when skip_zero_weights[k] is set, which is allowed only when
// no value of its data exceeds kSkipBound in magnitude. The window weights
// of an element serve all events of the run. Each event is summed into its
// own accumulators, which are added into out[] in event order. max_run is
// 1 (then nb_events is 1) or kEventRun.
template <HostIsa isa, uint32_t max_run, typename T, typename Delay, typename Interp, typename Apod>
inline void reconstructTileOneFrame(const Delay* laws, const Interp& interp, const Apod& window, const T* blocks,
                                    size_t event_values, uint32_t nb_events, const unsigned char* skip_zero_weights,
                                    const float3* elements, size_t nb_elements, float px, float py, const float* pz,
                                    uint32_t count, T* out) {
    constexpr bool identity = std::is_same<Apod, IdentityWindow>::value;
    static_assert(max_run <= kEventRun, "at most kEventRun events per run");
    if constexpr (max_run == 1) {
        nb_events = 1;  // a constant for the compiler
    }
    T sum[max_run][kTileDepth];
    float width[kTileDepth];
    float frac[kTileDepth];
    int base[kTileDepth];
    float w[kTileDepth];
    for (uint32_t k = 0; k < nb_events; ++k) {
        for (uint32_t i = 0; i < count; ++i) {
            sum[k][i] = T(0);
        }
    }
    if constexpr (IsApertureWindow<Apod>::value) {
        for (uint32_t i = 0; i < count; ++i) {
            width[i] = apertureWidth(pz[i], window.f_number_);
        }
    }
    for (size_t e = 0; e < nb_elements; ++e) {
        bool nonzero = true;
        if constexpr (!identity) {
            nonzero = elementWeights<isa>(window, elements[e], px, py, pz, count, width, w);
        }
        for (uint32_t k = 0; k < nb_events; ++k) {
            const bool skip = !identity && skip_zero_weights[k] != 0;
            if (skip && !nonzero) {
                continue;
            }
            elementDelays<isa>(laws[k], interp, elements[e], px, py, pz, count, base, frac);
            if constexpr (max_run == 1) {
                addElementTerms<identity>(interp, blocks, e, base, frac, w, skip, count, sum[0]);
            } else {
                addElementTermsOutOfLine<identity>(interp, blocks + k * event_values, e, base, frac, w, skip, count,
                                                   sum[k]);
            }
        }
    }
    for (uint32_t k = 0; k < nb_events; ++k) {
        for (uint32_t i = 0; i < count; ++i) {
            out[i] = sum[k][i] + out[i];
        }
    }
}

// Several frames: adds into acc[i * lanes + j] (i < count, j < lanes) the
// delay-and-sum of the points (px, py, pz[i]) over all elements, for one
// event: lane j of point i reads float j of each sample row of the data
// (frame j / comps, part j % comps). `block` points at the event's data,
// offset to the first lane; channel e starts channel_floats floats further
// per element and a sample row `row` floats further per sample.
// `skip_zero_weights` as for reconstructTileOneFrame.
template <HostIsa isa, typename Delay, typename Interp, typename Apod>
inline void reconstructTileFrames(const Delay& law, const Interp& interp, const Apod& window,
                                  const float* __restrict block, size_t row, size_t channel_floats, uint32_t lanes,
                                  const float3* elements, size_t nb_elements, const float* px, uint32_t columns,
                                  float py, const float* pz, uint32_t count, bool skip_zero_weights,
                                  float* __restrict acc) {
    constexpr bool identity = std::is_same<Apod, IdentityWindow>::value;
    constexpr int sup = interpSupport(InterpSchemeOf<Interp>::value);
    constexpr int interp_offset = (sup - 1) / 2;
    const int n = static_cast<int>(interp.nb_samples_);
    float width[kTileDepth];
    float frac[kTileDepth];
    int base[kTileDepth];
    float w[kTileDepth];
    if constexpr (IsApertureWindow<Apod>::value) {
        for (uint32_t i = 0; i < count; ++i) {
            width[i] = apertureWidth(pz[i], window.f_number_);
        }
    }
    for (size_t e = 0; e < nb_elements; ++e) {
        const float* __restrict channel = block + e * channel_floats;
        // The columns of the tile one after another for each element: they
        // read nearly the same samples of the channel, from cache.
        for (uint32_t col = 0; col < columns; ++col) {
        if (!elementGeometry<isa>(law, interp, window, elements[e], px[col], py, pz, count, width, skip_zero_weights,
                                  w, base, frac)) {
            continue;
        }
        float* __restrict col_acc = acc + static_cast<size_t>(col) * count * lanes;
        for (uint32_t i = 0; i < count; ++i) {
            float* __restrict a = col_acc + static_cast<size_t>(i) * lanes;
            float wi = 1.0f;
            if constexpr (!identity) {
                wi = w[i];
            }
            if (base[i] < 0) {
                if constexpr (!identity) {
                    if (!std::isfinite(wi)) {
                        for (uint32_t j = 0; j < lanes; ++j) {
                            a[j] = a[j] + 0.0f * wi;  // 0 * inf or 0 * NaN: NaN
                        }
                    }
                }
                continue;
            }
            if constexpr (!identity) {
                if (skip_zero_weights && wi == 0.0f) {
                    continue;
                }
            }
            float tw[sup];
            Interp::tapWeights(frac[i], tw);
            const float* tap[sup];
            const int first_tap = base[i] - interp_offset;
            if (first_tap >= 0 && first_tap + sup <= n) {
                for (int k = 0; k < sup; ++k) {
                    tap[k] = channel + static_cast<size_t>(first_tap + k) * row;
                }
            } else {
                int idx[sup];
                detail::interpTaps<sup>(base[i], n, idx);
                for (int k = 0; k < sup; ++k) {
                    tap[k] = channel + static_cast<size_t>(idx[k]) * row;
                }
            }
            for (uint32_t j = 0; j < lanes; ++j) {
                float v = 0.0f;
                for (int k = 0; k < sup; ++k) {
                    v = v + tw[k] * tap[k][j];
                }
                if constexpr (identity) {
                    a[j] = a[j] + v;
                } else {
                    a[j] = a[j] + v * wi;
                }
            }
        }
        }
    }
}

// What the tiles of one call share. The data are floats: `comps` (1 or 2)
// floats per sample value.
template <typename Delay, typename Interp, typename Apod>
struct TileJob {
    const Delay* laws;                        // one record per event
    uint32_t events;                          // events of the call
    uint32_t event_run;                       // events per tile (kEventRun with one frame, else 1)
    Interp interp;
    Apod window;
    const float* data;                        // working data, frame fastest
    size_t event_floats;                      // floats per event
    size_t channel_floats;                    // floats per channel
    size_t row;                               // floats per sample row (frames x comps)
    uint32_t comps;                           // floats per sample value
    uint32_t frames;                          // frames of the call
    uint32_t chunk_frames;                    // frames per pass of a tile
    const float3* elements;
    size_t nb_elements;
    const float* x_axis;
    const float* y_axis;
    const float* z_axis;
    uint32_t nx, nz, z_blocks;
    uint32_t columns;                         // image columns per tile (1 or kTileColumns)
    uint32_t x_groups;                        // column groups per row: ceil(nx / columns)
    float* image;                             // the caller's image, as floats
    size_t frame_floats;                      // floats per image frame
    const unsigned char* skip_zero_weights;   // one flag per event
};

// Tile `tile` of the events [event, event + job.event_run) (fewer at the
// end), all frames: adds each frame's event sums into the image in event
// order (one addition per point, frame and event). Tiles are numbered (iy,
// z block, column group) with the column group fastest, so that consecutive
// tiles read nearly the same samples.
template <HostIsa isa, typename Delay, typename Interp, typename Apod>
inline void runTileImpl(const TileJob<Delay, Interp, Apod>& job, uint32_t event, uint32_t tile) {
    const uint32_t group = tile % job.x_groups;
    const uint32_t rest = tile / job.x_groups;
    const uint32_t zb = rest % job.z_blocks;
    const uint32_t iy = rest / job.z_blocks;
    const uint32_t ix0 = group * job.columns;
    const uint32_t columns = (job.nx - ix0 < job.columns) ? job.nx - ix0 : job.columns;
    const uint32_t z0 = zb * kTileDepth;
    const uint32_t count = (job.nz - z0 < kTileDepth) ? job.nz - z0 : kTileDepth;
    const uint32_t comps = job.comps;
    const float* event_data = job.data + event * job.event_floats;
    const float* px = job.x_axis + ix0;
    const float py = job.y_axis[iy];
    const float* pz = job.z_axis + z0;
    // First image point of column ix0 + col.
    auto first_point = [&](uint32_t col) {
        return (static_cast<size_t>(iy) * job.nx + ix0 + col) * job.nz + z0;
    };
    if (job.frames == 1) {
        // The caller's layout (or a prefiltered copy of it).
        const uint32_t run = (job.events - event < job.event_run) ? job.events - event : job.event_run;
        const unsigned char* skip = job.skip_zero_weights + event;
        auto one_frame = [&](auto max_run) {
            for (uint32_t col = 0; col < columns; ++col) {
                if (comps == 1) {
                    reconstructTileOneFrame<isa, decltype(max_run)::value>(
                        job.laws + event, job.interp, job.window, event_data, job.event_floats, run, skip,
                        job.elements, job.nb_elements, px[col], py, pz, count, job.image + first_point(col));
                } else {
                    using C = std::complex<float>;
                    reconstructTileOneFrame<isa, decltype(max_run)::value>(
                        job.laws + event, job.interp, job.window, reinterpret_cast<const C*>(event_data),
                        job.event_floats / 2, run, skip, job.elements, job.nb_elements, px[col], py, pz, count,
                        reinterpret_cast<C*>(job.image) + first_point(col));
                }
            }
        };
        if (run == 1) {
            one_frame(std::integral_constant<uint32_t, 1>());
        } else {
            one_frame(std::integral_constant<uint32_t, kEventRun>());
        }
        return;
    }
    const bool skip = job.skip_zero_weights[event] != 0;
    const Delay law = job.laws[event];
    alignas(64) float acc[kTileColumns * kTileDepth * kMaxLanes];
    for (uint32_t f0 = 0; f0 < job.frames; f0 += job.chunk_frames) {
        const uint32_t fc = (job.frames - f0 < job.chunk_frames) ? job.frames - f0 : job.chunk_frames;
        const uint32_t lanes = fc * comps;
        for (uint32_t j = 0; j < columns * count * lanes; ++j) {
            acc[j] = 0.0f;
        }
        reconstructTileFrames<isa>(law, job.interp, job.window, event_data + static_cast<size_t>(f0) * comps, job.row,
                                   job.channel_floats, lanes, job.elements, job.nb_elements, px, columns, py, pz,
                                   count, skip, acc);
        for (uint32_t col = 0; col < columns; ++col) {
            const float* col_acc = acc + static_cast<size_t>(col) * count * lanes;
            for (uint32_t f = 0; f < fc; ++f) {
                float* out = job.image + (f0 + f) * job.frame_floats + first_point(col) * comps;
                for (uint32_t i = 0; i < count; ++i) {
                    for (uint32_t c = 0; c < comps; ++c) {
                        out[i * comps + c] = col_acc[i * lanes + f * comps + c] + out[i * comps + c];
                    }
                }
            }
        }
    }
}

// The three compiled forms of runTileImpl (see beamformer_host_isa.h),
// defined in beamformer_host_tiles_impl.h. They serve real and complex
// samples alike (TileJob::comps), so each is compiled once per delay law,
// scheme and window, in the unit of its delay law and instruction set.
template <typename Delay, typename Interp, typename Apod>
using TileFn = void (*)(const TileJob<Delay, Interp, Apod>&, uint32_t, uint32_t);

namespace isa_baseline {
template <typename Delay, typename Interp, typename Apod>
void runTile(const TileJob<Delay, Interp, Apod>& job, uint32_t event, uint32_t tile);
}  // namespace isa_baseline

namespace isa_avx2 {
template <typename Delay, typename Interp, typename Apod>
LUMOX_TARGET_AVX2 void runTile(const TileJob<Delay, Interp, Apod>& job, uint32_t event, uint32_t tile);
}  // namespace isa_avx2

namespace isa_avx512 {
template <typename Delay, typename Interp, typename Apod>
LUMOX_TARGET_AVX512 void runTile(const TileJob<Delay, Interp, Apod>& job, uint32_t event, uint32_t tile);
}  // namespace isa_avx512

}  // namespace host_detail
}  // namespace lumox
