// GPU reconstructor (emulated device) against the CPU reconstructor, and its
// failure paths.

#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <thrust/complex.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumox/beamformer/beamformer_device.h"
#include "lumox/beamformer/beamformer_host.h"
#include "standin_knob.h"

namespace {

using lumox::InterpFunctor;

// Raw device memory holding a copy of a host vector.
class DeviceCopy {
public:
    explicit DeviceCopy(const std::vector<float>& host) : n_(host.size()) {
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&ptr_), std::max<size_t>(n_, 1) * sizeof(float)), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(ptr_, host.data(), n_ * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~DeviceCopy() { cudaFree(ptr_); }
    DeviceCopy(const DeviceCopy&) = delete;
    DeviceCopy& operator=(const DeviceCopy&) = delete;
    std::vector<float> download() const {
        std::vector<float> host(n_);
        EXPECT_EQ(cudaMemcpy(host.data(), ptr_, n_ * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }
    // What the host sees in the memory without any runtime call (device
    // memory is host memory on the emulated device): work still queued has
    // not reached it.
    std::vector<float> peek() const {
        std::vector<float> host(n_);
        if (n_ != 0) std::memcpy(host.data(), ptr_, n_ * sizeof(float));
        return host;
    }
    template <typename T>
    T* as() const {
        return reinterpret_cast<T*>(ptr_);
    }

private:
    size_t n_;
    float* ptr_ = nullptr;
};

template <typename T>
struct HostSample {
    using type = T;
};
template <>
struct HostSample<thrust::complex<float>> {
    using type = std::complex<float>;
};

std::vector<float> randomSamples(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

// A buffer of values no reconstruction produces, NaN among them.
std::vector<float> garbage(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (i % 3 == 0) ? std::numeric_limits<float>::quiet_NaN() : 1.0e30f;
    return v;
}

struct Geometry {
    std::vector<float> elements, t_axis, x, y, z;
};

// A probe along x (with some y spread, so the 3-D laws and windows see it)
// in front of a grid of depths 2 .. 2 + 1.1 (nz - 1); unit speed of sound.
Geometry makeGeometry(int nb_elements, int nb_samples, int nx, int ny, int nz) {
    Geometry g;
    for (int e = 0; e < nb_elements; ++e) {
        g.elements.insert(g.elements.end(), {0.5f * (e - 0.5f * (nb_elements - 1)), 0.15f * (e % 3 - 1), 0.0f});
    }
    g.t_axis.assign(nb_samples, 0.0f);
    for (int i = 0; i < nx; ++i) g.x.push_back(nx > 1 ? -1.5f + 3.0f * i / (nx - 1) : 0.1f);
    for (int i = 0; i < ny; ++i) g.y.push_back(ny > 1 ? -0.3f + 0.7f * i / (ny - 1) : 0.05f);
    for (int i = 0; i < nz; ++i) g.z.push_back(2.0f + 1.1f * i);
    return g;
}

template <typename Interp>
Interp makeInterp(int nb_samples) {
    const float fs = 2.0f, first = 0.3f;
    return Interp(first, first + (nb_samples - 3) / fs, static_cast<size_t>(nb_samples), fs);
}

std::vector<lumox::PlaneWave2D> lawsOf(lumox::PlaneWave2D) {
    return {lumox::PlaneWave2D(-0.2f, 1.0f, 0.0f), lumox::PlaneWave2D(0.0f, 1.0f, -0.5f),
            lumox::PlaneWave2D(0.25f, 1.0f, 0.4f)};
}
std::vector<lumox::PlaneWave3D> lawsOf(lumox::PlaneWave3D) {
    return {lumox::PlaneWave3D(-0.1f, 0.15f, 1.0f, 0.0f), lumox::PlaneWave3D(0.0f, 0.0f, 1.0f, -0.5f),
            lumox::PlaneWave3D(0.2f, -0.1f, 1.0f, 0.3f)};
}
std::vector<lumox::DivergingWave> lawsOf(lumox::DivergingWave) {
    return {lumox::DivergingWave(1.0f, float3{0.0f, 0.0f, -3.0f}, 0.0f),
            lumox::DivergingWave(1.0f, float3{-0.5f, 0.2f, -4.0f}, -0.4f),
            lumox::DivergingWave(1.0f, float3{0.7f, -0.1f, -2.5f}, 0.2f)};
}

// Two frames of three events into a buffer of garbage: the GPU image equals
// the CPU image (into a zeroed buffer) within single-precision rounding, and
// the raw data are left as they were.
template <typename T, typename Delay, typename Interp, typename Apod>
void compareWithCpu(Apod window) {
    using H = typename HostSample<T>::type;
    constexpr int lanes = static_cast<int>(sizeof(T) / sizeof(float));
    const int frames = 2, nb_elements = 8, nb_samples = 64, nx = 5, ny = 2, nz = 7;
    const Geometry g = makeGeometry(nb_elements, nb_samples, nx, ny, nz);
    const std::vector<Delay> laws = lawsOf(Delay());
    const Interp interp = makeInterp<Interp>(nb_samples);
    const size_t image_size = static_cast<size_t>(frames) * nx * ny * nz * lanes;
    const std::vector<float> raw =
        randomSamples(static_cast<size_t>(frames) * laws.size() * nb_elements * nb_samples * lanes, 17);

    lumox::BeamformerHost cpu(g.elements, g.t_axis, g.x, g.y, g.z);
    std::vector<float> expected(image_size, 0.0f);
    cpu.reconstruct<H, Delay, Interp, Apod>(reinterpret_cast<const H*>(raw.data()), frames, laws, interp, window,
                                            reinterpret_cast<H*>(expected.data()));

    lumox::BeamformerDevice gpu(g.elements, g.t_axis, g.x, g.y, g.z);
    DeviceCopy d_raw(raw);
    DeviceCopy d_image(garbage(image_size));
    gpu.reconstruct<T, Delay, Interp, Apod>(d_raw.as<const T>(), frames, laws, interp, window, d_image.as<T>());
    const std::vector<float> image = d_image.peek();  // the call returns when the image is complete

    float scale = 0.0f;
    for (float v : expected) scale = std::max(scale, std::fabs(v));
    ASSERT_GT(scale, 0.1f) << "the case reconstructs nothing";
    for (size_t i = 0; i < image_size; ++i) {
        ASSERT_NEAR(image[i], expected[i], 1e-5f * scale) << "at value " << i;
    }
    EXPECT_EQ(d_raw.download(), raw);
    EXPECT_EQ(gpu.rawFrames(), static_cast<size_t>(frames));
    EXPECT_EQ(gpu.rawEvents(), laws.size());
}

template <typename T, typename Delay, typename Interp>
void allWindows() {
    const struct {
        const char* name;
        void (*run)();
    } windows[] = {
        {"IdentityWindow", [] { compareWithCpu<T, Delay, Interp>(lumox::IdentityWindow()); }},
        {"Boxcar", [] { compareWithCpu<T, Delay, Interp>(lumox::Boxcar(0.8f)); }},
        {"Hanning", [] { compareWithCpu<T, Delay, Interp>(lumox::Hanning(0.8f)); }},
        {"Hamming", [] { compareWithCpu<T, Delay, Interp>(lumox::Hamming(0.8f)); }},
        {"Tukey", [] { compareWithCpu<T, Delay, Interp>(lumox::Tukey(0.5f, 0.8f)); }},
        {"Selfridge2D", [] { compareWithCpu<T, Delay, Interp>(lumox::Selfridge2D(1.0f, 0.7f)); }},
        {"Selfridge3D", [] { compareWithCpu<T, Delay, Interp>(lumox::Selfridge3D(1.0f, 0.7f, 0.5f)); }},
    };
    for (const auto& w : windows) {
        SCOPED_TRACE(w.name);
        w.run();
    }
}

template <typename T, typename Delay>
void allSchemesAndWindows() {
    {
        SCOPED_TRACE("NEAREST");
        allWindows<T, Delay, InterpFunctor<lumox::NEAREST>>();
    }
    {
        SCOPED_TRACE("LINEAR");
        allWindows<T, Delay, InterpFunctor<lumox::LINEAR>>();
    }
    {
        SCOPED_TRACE("KEYS");
        allWindows<T, Delay, InterpFunctor<lumox::KEYS>>();
    }
    {
        SCOPED_TRACE("BSPLINE_3");
        allWindows<T, Delay, InterpFunctor<lumox::BSPLINE_3>>();
    }
    {
        SCOPED_TRACE("BSPLINE_4");
        allWindows<T, Delay, InterpFunctor<lumox::BSPLINE_4>>();
    }
    {
        SCOPED_TRACE("BSPLINE_5");
        allWindows<T, Delay, InterpFunctor<lumox::BSPLINE_5>>();
    }
    {
        SCOPED_TRACE("OMOMS_3");
        allWindows<T, Delay, InterpFunctor<lumox::OMOMS_3>>();
    }
}

using IQ = thrust::complex<float>;
TEST(ReconstructDevice, PlaneWave2DRfMatchesCpu) { allSchemesAndWindows<float, lumox::PlaneWave2D>(); }
TEST(ReconstructDevice, PlaneWave2DIqMatchesCpu) { allSchemesAndWindows<IQ, lumox::PlaneWave2D>(); }
TEST(ReconstructDevice, PlaneWave3DRfMatchesCpu) { allSchemesAndWindows<float, lumox::PlaneWave3D>(); }
TEST(ReconstructDevice, PlaneWave3DIqMatchesCpu) { allSchemesAndWindows<IQ, lumox::PlaneWave3D>(); }
TEST(ReconstructDevice, DivergingWaveRfMatchesCpu) { allSchemesAndWindows<float, lumox::DivergingWave>(); }
TEST(ReconstructDevice, DivergingWaveIqMatchesCpu) { allSchemesAndWindows<IQ, lumox::DivergingWave>(); }

const char kLaunchText[] =
    "CUDA error with code=9(cudaErrorInvalidConfiguration)\n 'cudaLaunchKernel( (void*)reconstruct_kernel<T, Delay, "
    "Interp, Apod>, grid_size, block_size, kernel_args, 0, stream[stream_idx] )'";
const char kPrefilterText[] =
    "CUDA error with code=9(cudaErrorInvalidConfiguration)\n 'cudaLaunchKernel( (void*)prefilteringKernel<float, "
    "scheme>, dimGrid, dimBlock, args )'";

// One frame of two events of an RF reconstruction with Boxcar; returns the
// exception's message, or "" when the call returned.
template <typename Interp>
std::string reconstructRf(lumox::BeamformerDevice& bf, const Geometry& g, int frames, DeviceCopy& raw,
                          DeviceCopy& image) {
    const int nb_samples = static_cast<int>(g.t_axis.size());
    try {
        bf.reconstruct<float, lumox::PlaneWave2D, Interp, lumox::Boxcar>(
            raw.as<const float>(), frames, lawsOf(lumox::PlaneWave2D()), makeInterp<Interp>(nb_samples),
            lumox::Boxcar(0.8f), image.as<float>());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Grids and element counts beyond the launch limits: code 9 with the text of
// the refused launch, everything of the call released, no error left
// pending, and another reconstructor keeps working.
TEST(ReconstructDevice, LaunchLimits) {
    struct Case {
        const char* name;
        int nx, ny, nz, nb_elements;
        bool spline;
        const char* message;  // "" when the reconstruction runs
    };
    const Case cases[] = {
        {"nx 70000", 70000, 1, 4, 4, false, kLaunchText},
        {"ny 70000", 2, 70000, 4, 4, true, kLaunchText},
        {"nz 0", 2, 1, 0, 4, false, kLaunchText},
        {"70000 elements BSPLINE_3", 2, 1, 4, 70000, true, kPrefilterText},
        {"no elements BSPLINE_3", 2, 1, 4, 0, true, kPrefilterText},
        {"70000 elements NEAREST", 2, 1, 4, 70000, false, ""},
    };
    const Geometry small = makeGeometry(4, 8, 3, 1, 5);
    lumox::BeamformerDevice other(small.elements, small.t_axis, small.x, small.y, small.z);
    const size_t nb_events = lawsOf(lumox::PlaneWave2D()).size();
    DeviceCopy other_raw(randomSamples(nb_events * 4 * 8, 3));
    DeviceCopy other_image(garbage(3 * 5));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Geometry g = makeGeometry(c.nb_elements, 8, c.nx, c.ny, c.nz);
        lumox::BeamformerDevice bf(g.elements, g.t_axis, g.x, g.y, g.z);
        DeviceCopy raw(randomSamples(nb_events * static_cast<size_t>(c.nb_elements) * 8, 5));
        DeviceCopy image(garbage(std::max<size_t>(1, static_cast<size_t>(c.nx) * c.ny * c.nz)));
        const size_t bytes = cuda_standin::device_bytes_in_use();
        const size_t streams = cuda_standin::live_streams();
        const size_t events = cuda_standin::live_events();
        const std::string message = c.spline
                                        ? reconstructRf<InterpFunctor<lumox::BSPLINE_3>>(bf, g, 1, raw, image)
                                        : reconstructRf<InterpFunctor<lumox::NEAREST>>(bf, g, 1, raw, image);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(cuda_standin::device_bytes_in_use(), bytes);
        EXPECT_EQ(cuda_standin::live_streams(), streams);
        EXPECT_EQ(cuda_standin::live_events(), events);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(reconstructRf<InterpFunctor<lumox::KEYS>>(other, small, 1, other_raw, other_image), "");
    }
}

// Depths of 1, 512 k + 1 and 1000 take one more block along z than 512 k:
// every depth row is reconstructed (the last one too), and the surplus
// threads write nothing, neither past a frame nor past the image (a guard
// zone follows it).
TEST(ReconstructDevice, DepthNotMultipleOfBlockStaysInFrame) {
    for (const int nz : {1, 513, 1000}) {
        SCOPED_TRACE(nz);
        const int frames = 2, nx = 2, ny = 1, nb_samples = 64, guard = 600;
        Geometry g = makeGeometry(4, nb_samples, nx, ny, nz);
        // Depths 2 .. 6, whose delays all fall within the channels.
        for (int i = 0; i < nz; ++i) g.z[i] = 2.0f + 4.0f * static_cast<float>(i) / static_cast<float>(nz);
        const size_t image_size = static_cast<size_t>(frames) * nx * ny * nz;
        const auto laws = lawsOf(lumox::PlaneWave2D());
        const std::vector<float> raw = randomSamples(frames * laws.size() * 4 * nb_samples, 9);
        lumox::BeamformerDevice gpu(g.elements, g.t_axis, g.x, g.y, g.z);
        lumox::BeamformerHost cpu(g.elements, g.t_axis, g.x, g.y, g.z);
        DeviceCopy d_raw(raw);
        DeviceCopy d_image(std::vector<float>(image_size + guard, -7.0f));
        const auto interp = makeInterp<InterpFunctor<lumox::LINEAR>>(nb_samples);
        gpu.reconstruct<float>(d_raw.as<const float>(), frames, laws, interp, lumox::IdentityWindow(),
                               d_image.as<float>());
        std::vector<float> expected(image_size, 0.0f);
        cpu.reconstruct<float>(raw.data(), frames, laws, interp, lumox::IdentityWindow(), expected.data());
        const std::vector<float> image = d_image.download();
        for (size_t i = 0; i < image_size; ++i) ASSERT_NEAR(image[i], expected[i], 1e-5f) << "at " << i;
        // The last depth row of each column holds a value.
        for (size_t column = 0; column < image_size / nz; ++column) {
            ASSERT_NE(image[column * nz + nz - 1], 0.0f) << "last depth row of column " << column;
        }
        for (size_t i = image_size; i < image.size(); ++i) ASSERT_EQ(image[i], -7.0f) << "guard zone written at " << i;
    }
}

// Calls with no frame or no event: nothing to add. No frame writes nothing;
// frames without events are cleared. Both return synchronised with the
// device: the clear, and work queued before the call (here a memset on the
// default stream), are done, seen without a synchronising call.
TEST(ReconstructDevice, NoFramesOrNoEvents) {
    const Geometry g = makeGeometry(4, 8, 3, 2, 5);
    lumox::BeamformerDevice gpu(g.elements, g.t_axis, g.x, g.y, g.z);
    DeviceCopy raw(randomSamples(2 * 4 * 8, 1));
    const size_t pixels = 3 * 2 * 5;
    const auto interp = makeInterp<InterpFunctor<lumox::BSPLINE_3>>(8);
    DeviceCopy earlier(std::vector<float>(16, 1.0f));

    DeviceCopy no_frames(garbage(pixels));
    ASSERT_EQ(cudaMemsetAsync(earlier.as<float>(), 0, 16 * sizeof(float), nullptr), cudaSuccess);
    gpu.reconstruct<float>(raw.as<const float>(), 0, lawsOf(lumox::PlaneWave2D()), interp, lumox::Hanning(0.8f),
                           no_frames.as<float>());
    EXPECT_EQ(earlier.peek(), std::vector<float>(16, 0.0f)) << "returned before the device finished";
    const std::vector<float> untouched = no_frames.peek();
    for (size_t i = 0; i < pixels; ++i) EXPECT_EQ(std::isnan(untouched[i]), i % 3 == 0);

    DeviceCopy no_events(garbage(2 * pixels * 2));
    gpu.reconstruct<IQ>(raw.as<const IQ>(), 2, std::vector<lumox::PlaneWave2D>(), interp, lumox::Hanning(0.8f),
                        no_events.as<IQ>());
    EXPECT_EQ(no_events.peek(), std::vector<float>(2 * pixels * 2, 0.0f)) << "returned before the clear ran";
    EXPECT_EQ(gpu.rawFrames(), 2u);
    EXPECT_EQ(gpu.rawEvents(), 0u);
}

// Calls the reconstruction cannot serve are refused before any GPU work: the
// image keeps its contents.
TEST(ReconstructDevice, InvalidCallsRefusedBeforeGpuWork) {
    const Geometry g = makeGeometry(4, 8, 3, 1, 5);
    lumox::BeamformerDevice gpu(g.elements, g.t_axis, g.x, g.y, g.z);
    const auto laws = lawsOf(lumox::PlaneWave2D());
    DeviceCopy raw(randomSamples(laws.size() * 4 * 8, 1));
    DeviceCopy image(garbage(15));
    const auto good = makeInterp<InterpFunctor<lumox::KEYS>>(8);
    const auto wrong_length = makeInterp<InterpFunctor<lumox::KEYS>>(9);
    EXPECT_THROW(gpu.reconstruct<float>(raw.as<const float>(), -1, laws, good, lumox::Boxcar(0.8f), image.as<float>()),
                 std::invalid_argument);
    EXPECT_THROW(
        gpu.reconstruct<float>(raw.as<const float>(), 1, laws, wrong_length, lumox::Boxcar(0.8f), image.as<float>()),
        std::invalid_argument);
    const std::vector<float> after = image.download();
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(std::isnan(after[i]), i % 3 == 0);
}

// Device memory running out: the constructor and the call throw a
// std::bad_alloc and leave nothing allocated behind.
TEST(ReconstructDevice, OutOfDeviceMemory) {
    struct LimitGuard {
        explicit LimitGuard(size_t limit) { setenv("LUMOX_STANDIN_MEMORY_LIMIT", std::to_string(limit).c_str(), 1); }
        ~LimitGuard() { unsetenv("LUMOX_STANDIN_MEMORY_LIMIT"); }
    };
    const Geometry g = makeGeometry(16, 64, 40, 1, 30);
    {
        const size_t bytes = cuda_standin::device_bytes_in_use();
        LimitGuard limit(bytes + 40 * sizeof(float) + 8);  // the x axis fits, the rest does not
        EXPECT_THROW(lumox::BeamformerDevice(g.elements, g.t_axis, g.x, g.y, g.z), std::bad_alloc);
        EXPECT_EQ(cuda_standin::device_bytes_in_use(), bytes);
    }
    lumox::BeamformerDevice gpu(g.elements, g.t_axis, g.x, g.y, g.z);
    DeviceCopy raw(randomSamples(3 * 16 * 64, 1));
    DeviceCopy image(garbage(40 * 30));
    const size_t bytes = cuda_standin::device_bytes_in_use();
    const size_t streams = cuda_standin::live_streams();
    const size_t events = cuda_standin::live_events();
    {
        LimitGuard limit(bytes + 16 * 64 * sizeof(float) + 8);  // one scratch buffer fits, not two
        EXPECT_THROW(gpu.reconstruct<float>(raw.as<const float>(), 1, lawsOf(lumox::PlaneWave2D()),
                                            makeInterp<InterpFunctor<lumox::OMOMS_3>>(64), lumox::Tukey(0.5f, 0.8f),
                                            image.as<float>()),
                     std::bad_alloc);
    }
    EXPECT_EQ(cuda_standin::device_bytes_in_use(), bytes);
    EXPECT_EQ(cuda_standin::live_streams(), streams);
    EXPECT_EQ(cuda_standin::live_events(), events);
}

using lumox_test::Knob;

const char* const kStreamOrders[] = {"fifo", "reverse", "shuffle"};

// The stand-in runs the two streams' work in any order the events allow:
// two frames of three events still equal the CPU image, with the prefilter
// of a spline scheme on each event's scratch buffer.
TEST(ReconstructDevice, MatchesCpuInEveryStreamOrder) {
    for (const char* order : kStreamOrders) {
        SCOPED_TRACE(order);
        Knob knob("LUMOX_STANDIN_STREAM_ORDER", order);
        for (int repeat = 0; repeat < 3; ++repeat) {
            compareWithCpu<float, lumox::PlaneWave2D, InterpFunctor<lumox::BSPLINE_3>>(lumox::Hanning(0.8f));
            compareWithCpu<IQ, lumox::DivergingWave, InterpFunctor<lumox::OMOMS_3>>(
                lumox::Selfridge3D(1.0f, 0.7f, 0.5f));
        }
    }
}

// Events of a frame add into the image in event order, bit for bit, whatever
// order the stand-in picks among the streams. The contributions (1e8, 1,
// -1e8, 1 per pixel: every sample of an event holds its value, one element,
// NEAREST, no window) give 1 in event order and another value in most
// others, so an event whose kernel does not wait for its predecessor's shows.
TEST(ReconstructDevice, EventsAddInEventOrderInEveryStreamOrder) {
    const int frames = 2, nb_samples = 64, nx = 3, ny = 1, nz = 4;
    const Geometry g = makeGeometry(1, nb_samples, nx, ny, nz);
    const auto interp = makeInterp<InterpFunctor<lumox::NEAREST>>(nb_samples);
    const std::vector<lumox::PlaneWave2D> laws = {
        lumox::PlaneWave2D(-0.2f, 1.0f, 0.0f), lumox::PlaneWave2D(0.0f, 1.0f, -0.5f),
        lumox::PlaneWave2D(0.25f, 1.0f, 0.4f), lumox::PlaneWave2D(0.1f, 1.0f, 0.2f)};
    const float contribution[] = {1.0e8f, 1.0f, -1.0e8f, 1.0f};
    std::vector<float> raw;
    for (int j = 0; j < frames; ++j) {
        for (float c : contribution) raw.insert(raw.end(), nb_samples, c * static_cast<float>(j + 1));
    }
    lumox::BeamformerDevice gpu(g.elements, g.t_axis, g.x, g.y, g.z);
    DeviceCopy d_raw(raw);
    const size_t pixels = static_cast<size_t>(nx) * ny * nz;
    for (const char* order : kStreamOrders) {
        Knob knob("LUMOX_STANDIN_STREAM_ORDER", order);
        for (int repeat = 0; repeat < 4; ++repeat) {
            DeviceCopy d_image(garbage(frames * pixels));
            gpu.reconstruct<float>(d_raw.as<const float>(), frames, laws, interp, lumox::IdentityWindow(),
                                   d_image.as<float>());
            const std::vector<float> image = d_image.peek();
            for (int j = 0; j < frames; ++j) {
                volatile float expected = 0.0f;  // event after event, in single precision
                for (float c : contribution) expected = expected + c * static_cast<float>(j + 1);
                for (size_t i = 0; i < pixels; ++i) {
                    ASSERT_EQ(image[j * pixels + i], expected) << order << ", frame " << j << ", pixel " << i;
                }
            }
        }
    }
}

// A stream that cannot be created ends the call with the failed creation's
// status before anything is queued on it; nothing of the call is left
// behind and the next call works.
TEST(ReconstructDevice, StreamCreationFailure) {
    const Geometry g = makeGeometry(4, 8, 3, 1, 5);
    lumox::BeamformerDevice gpu(g.elements, g.t_axis, g.x, g.y, g.z);
    const size_t nb_events = lawsOf(lumox::PlaneWave2D()).size();
    DeviceCopy raw(randomSamples(nb_events * 4 * 8, 2));
    DeviceCopy image(garbage(15));
    const size_t bytes = cuda_standin::device_bytes_in_use();
    const size_t streams = cuda_standin::live_streams();
    const size_t events = cuda_standin::live_events();
    const struct {
        size_t room;  // streams that can still be created
        const char* message;
    } cases[] = {
        {0, "CUDA error with code=2(cudaErrorMemoryAllocation)\n 'cudaStreamCreate(&stream[0])'"},
        {1, "CUDA error with code=2(cudaErrorMemoryAllocation)\n 'cudaStreamCreate(&stream[1])'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        {
            Knob limit("LUMOX_STANDIN_STREAM_LIMIT", std::to_string(streams + c.room).c_str());
            EXPECT_EQ(reconstructRf<InterpFunctor<lumox::BSPLINE_3>>(gpu, g, 1, raw, image), c.message);
        }
        EXPECT_EQ(cuda_standin::device_bytes_in_use(), bytes);
        EXPECT_EQ(cuda_standin::live_streams(), streams);
        EXPECT_EQ(cuda_standin::live_events(), events);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(reconstructRf<InterpFunctor<lumox::BSPLINE_3>>(gpu, g, 1, raw, image), "");
        EXPECT_EQ(cuda_standin::live_events(), events);
    }
}

// A kernel that faults while it runs is reported by the call's closing
// synchronisation, for the first or the last of the call's kernels; the
// call releases what it holds and leaves nothing pending, also when it fails
// for another reason.
TEST(ReconstructDevice, KernelFaultReportedByTheCall) {
    const Geometry g = makeGeometry(4, 8, 3, 1, 5);
    lumox::BeamformerDevice gpu(g.elements, g.t_axis, g.x, g.y, g.z);
    const size_t nb_events = lawsOf(lumox::PlaneWave2D()).size();
    DeviceCopy raw(randomSamples(2 * nb_events * 4 * 8, 7));
    DeviceCopy image(garbage(2 * 15));
    const size_t bytes = cuda_standin::device_bytes_in_use();
    const size_t streams = cuda_standin::live_streams();
    const size_t events = cuda_standin::live_events();
    for (const char* grid : {"1", "6"}) {  // NEAREST: one grid per event, 2 frames of 3 events
        SCOPED_TRACE(grid);
        {
            Knob fault("LUMOX_STANDIN_KERNEL_FAULT", grid);
            EXPECT_EQ(reconstructRf<InterpFunctor<lumox::NEAREST>>(gpu, g, 2, raw, image),
                      "CUDA error with code=719(cudaErrorLaunchFailure)\n 'cudaDeviceSynchronize()'");
        }
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(cuda_standin::device_bytes_in_use(), bytes);
        EXPECT_EQ(cuda_standin::live_streams(), streams);
        EXPECT_EQ(cuda_standin::live_events(), events);
        EXPECT_EQ(reconstructRf<InterpFunctor<lumox::NEAREST>>(gpu, g, 2, raw, image), "");
    }
    // A call that fails with the first event's prefilter faulting in its
    // queue: the refused launch is the call's report, the fault found while
    // its streams drain is not left for the next call.
    const Geometry wide = makeGeometry(4, 8, 70000, 1, 4);
    lumox::BeamformerDevice bf(wide.elements, wide.t_axis, wide.x, wide.y, wide.z);
    DeviceCopy wide_image(garbage(70000 * 4));
    {
        Knob fault("LUMOX_STANDIN_KERNEL_FAULT", "1");
        EXPECT_EQ(reconstructRf<InterpFunctor<lumox::BSPLINE_3>>(bf, wide, 1, raw, wide_image), kLaunchText);
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(reconstructRf<InterpFunctor<lumox::BSPLINE_3>>(gpu, g, 2, raw, image), "");
}

__global__ void noopKernel() {}

// An error left pending by earlier GPU work (here a refused launch) surfaces
// in the next call, through its check of the launch's pending error; the
// call releases what it holds, leaves nothing pending, and the next call
// works.
TEST(ReconstructDevice, PendingErrorReported) {
    const Geometry g = makeGeometry(4, 8, 3, 1, 5);
    lumox::BeamformerDevice gpu(g.elements, g.t_axis, g.x, g.y, g.z);
    const size_t nb_events = lawsOf(lumox::PlaneWave2D()).size();
    DeviceCopy raw(randomSamples(nb_events * 4 * 8, 3));
    DeviceCopy image(garbage(15));
    const size_t bytes = cuda_standin::device_bytes_in_use();
    const size_t streams = cuda_standin::live_streams();
    const size_t events = cuda_standin::live_events();
    for (bool spline : {false, true}) {
        SCOPED_TRACE(spline ? "BSPLINE_3" : "NEAREST");
        const dim3 empty(0, 1, 1), block(1, 1, 1);
        void* args[] = {nullptr};
        ASSERT_EQ(cudaLaunchKernel(noopKernel, empty, block, args, 0, 0), cudaErrorInvalidConfiguration);
        const std::string message = spline ? reconstructRf<InterpFunctor<lumox::BSPLINE_3>>(gpu, g, 1, raw, image)
                                           : reconstructRf<InterpFunctor<lumox::NEAREST>>(gpu, g, 1, raw, image);
        EXPECT_EQ(message, "CUDA error with code=9(cudaErrorInvalidConfiguration)\n 'cudaGetLastError()'");
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(cuda_standin::device_bytes_in_use(), bytes);
        EXPECT_EQ(cuda_standin::live_streams(), streams);
        EXPECT_EQ(cuda_standin::live_events(), events);
        EXPECT_EQ(reconstructRf<InterpFunctor<lumox::NEAREST>>(gpu, g, 1, raw, image), "");
    }
}

// Releases that fail (as after a fault that leaves the context unusable) do
// not end the process: neither the scratch buffers released while a failed
// call's exception leaves it, nor the destructor. Nothing is left pending,
// and the device keeps serving other objects once releases work again.
TEST(ReconstructDevice, FailingReleasesAreDropped) {
    const Geometry wide = makeGeometry(4, 8, 70000, 1, 4);
    const Geometry small = makeGeometry(4, 8, 3, 1, 5);
    const size_t nb_events = lawsOf(lumox::PlaneWave2D()).size();
    lumox::BeamformerDevice bf(wide.elements, wide.t_axis, wide.x, wide.y, wide.z);
    lumox::BeamformerDevice other(small.elements, small.t_axis, small.x, small.y, small.z);
    DeviceCopy raw(randomSamples(nb_events * 4 * 8, 4));
    DeviceCopy image(garbage(70000 * 4));
    DeviceCopy small_image(garbage(15));
    {
        Knob fails("LUMOX_STANDIN_FREE_FAILS", "1");
        EXPECT_EQ(reconstructRf<InterpFunctor<lumox::NEAREST>>(bf, wide, 1, raw, image), kLaunchText);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        {
            lumox::BeamformerDevice doomed(small.elements, small.t_axis, small.x, small.y, small.z);
        }
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    EXPECT_EQ(reconstructRf<InterpFunctor<lumox::KEYS>>(other, small, 1, raw, small_image), "");
}

// The call clears the whole image first: reconstructing again into the
// result gives the same image, RF and IQ, several frames.
TEST(ReconstructDevice, SecondCallIntoTheSameBufferGivesTheSameImage) {
    const int frames = 2, nb_samples = 32, nx = 4, ny = 2, nz = 9;
    const Geometry g = makeGeometry(6, nb_samples, nx, ny, nz);
    const auto laws = lawsOf(lumox::PlaneWave3D());
    const auto interp = makeInterp<InterpFunctor<lumox::BSPLINE_4>>(nb_samples);
    lumox::BeamformerDevice gpu(g.elements, g.t_axis, g.x, g.y, g.z);
    for (int lanes : {1, 2}) {
        SCOPED_TRACE(lanes == 1 ? "RF" : "IQ");
        DeviceCopy raw(randomSamples(static_cast<size_t>(frames) * laws.size() * 6 * nb_samples * lanes, 8));
        DeviceCopy image(garbage(static_cast<size_t>(frames) * nx * ny * nz * lanes));
        std::vector<float> first, second;
        for (std::vector<float>* result : {&first, &second}) {
            if (lanes == 1) {
                gpu.reconstruct<float>(raw.as<const float>(), frames, laws, interp, lumox::Tukey(0.5f, 0.8f),
                                       image.as<float>());
            } else {
                gpu.reconstruct<IQ>(raw.as<const IQ>(), frames, laws, interp, lumox::Tukey(0.5f, 0.8f), image.as<IQ>());
            }
            *result = image.peek();
        }
        EXPECT_EQ(first, second);
        EXPECT_NE(first, std::vector<float>(first.size(), 0.0f));
    }
}

// The 2-D laws and windows never read the y axis: other y values of the
// same length give the same image, bit for bit.
TEST(ReconstructDevice, YAxisValuesIgnoredByTwoDimensionalLaws) {
    const int frames = 1, nb_samples = 32, ny = 3;
    Geometry g = makeGeometry(5, nb_samples, 4, ny, 6);
    const auto laws = lawsOf(lumox::PlaneWave2D());
    const auto interp = makeInterp<InterpFunctor<lumox::LINEAR>>(nb_samples);
    DeviceCopy raw(randomSamples(laws.size() * 5 * nb_samples, 6));
    std::vector<std::vector<float>> images;
    for (float shift : {0.0f, 7.5f}) {
        for (float& y : g.y) y += shift;
        lumox::BeamformerDevice gpu(g.elements, g.t_axis, g.x, g.y, g.z);
        DeviceCopy image(garbage(4 * ny * 6));
        gpu.reconstruct<float>(raw.as<const float>(), frames, laws, interp, lumox::Hanning(0.8f), image.as<float>());
        images.push_back(image.peek());
    }
    EXPECT_EQ(images[0], images[1]);
}

}  // namespace
