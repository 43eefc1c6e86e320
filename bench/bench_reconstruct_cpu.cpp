// CPU reconstruction throughput in G points/s, where
// points = pixels x elements x events x frames.
//
// Set-up: 128 elements, 2048 samples per channel, a 256 x 256 grid (x, z),
// plane waves in 2-D; schemes NEAREST, LINEAR, BSPLINE_3; windows Boxcar,
// Hanning, IdentityWindow; RF and IQ; 1 and 16 events.
//
// Usage: bench_reconstruct_cpu [min seconds per figure, default 0.5] [largest event count, default 16]

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lumox/beamformer/beamformer_host.h"

using namespace lumox;

namespace {

constexpr int kElements = 128;
constexpr int kSamples = 2048;
constexpr int kNx = 256;
constexpr int kNz = 256;
constexpr float kSoundSpeed = 1540.0f;
constexpr float kFs = 40e6f;
constexpr float kPitch = 0.3e-3f;

struct Setup {
    std::vector<float> elements, t_axis, x, y, z;
    Setup() {
        for (int e = 0; e < kElements; ++e) {
            elements.insert(elements.end(), {(e - (kElements - 1) / 2.0f) * kPitch, 0.0f, 0.0f});
        }
        t_axis.resize(kSamples);
        for (int i = 0; i < kSamples; ++i) t_axis[i] = i / kFs;
        for (int i = 0; i < kNx; ++i) x.push_back(-19e-3f + 38e-3f * i / (kNx - 1));
        y.push_back(0.0f);
        for (int i = 0; i < kNz; ++i) z.push_back(2e-3f + 36e-3f * i / (kNz - 1));
    }
};

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

template <typename T>
std::vector<T> randomData(size_t n) {
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<T> v(n);
    for (auto& s : v) {
        if constexpr (std::is_same<T, float>::value) {
            s = g(rng);
        } else {
            s = T(g(rng), g(rng));
        }
    }
    return v;
}

template <typename T, typename I, typename W>
void run(const char* type, const char* scheme, const char* window_name, W window, int events, double min_seconds) {
    static const Setup setup;
    BeamformerHost bf(setup.elements, setup.t_axis, setup.x, setup.y, setup.z);
    std::vector<PlaneWave2D> laws;
    for (int k = 0; k < events; ++k) {
        const float angle = events == 1 ? 0.0f : (-8.0f + 16.0f * k / (events - 1)) * 3.14159265f / 180.0f;
        laws.push_back(PlaneWave2D(angle, kSoundSpeed, 0.0f));
    }
    const std::vector<T> raw = randomData<T>(size_t(events) * kElements * kSamples);
    std::vector<T> image(size_t(kNx) * kNz, T(0));
    const I interp(0.0f, (kSamples - 1) / kFs, kSamples, kFs);

    bf.reconstruct<T>(raw.data(), 1, laws, interp, window, image.data());  // warm-up
    double best = 1e30, total = 0;
    int runs = 0;
    while (total < min_seconds || runs < 3) {
        const auto t0 = std::chrono::steady_clock::now();
        bf.reconstruct<T>(raw.data(), 1, laws, interp, window, image.data());
        const double dt = seconds(t0, std::chrono::steady_clock::now());
        best = std::min(best, dt);
        total += dt;
        ++runs;
    }
    const double points = double(kNx) * kNz * kElements * events;
    std::printf("%-3s %-9s %-14s events %2d : %7.3f G points/s (best of %d, %.1f ms)\n", type, scheme, window_name,
                events, points / best * 1e-9, runs, best * 1e3);
    std::fflush(stdout);
}

template <typename T, typename I>
void windows(const char* type, const char* scheme, int events, double min_seconds) {
    run<T, I>(type, scheme, "Boxcar", Boxcar(1.5f), events, min_seconds);
    run<T, I>(type, scheme, "Hanning", Hanning(1.5f), events, min_seconds);
    run<T, I>(type, scheme, "IdentityWindow", IdentityWindow(), events, min_seconds);
}

template <typename T>
void schemes(const char* type, int events, double min_seconds) {
    windows<T, InterpFunctor<NEAREST>>(type, "NEAREST", events, min_seconds);
    windows<T, InterpFunctor<LINEAR>>(type, "LINEAR", events, min_seconds);
    windows<T, InterpFunctor<BSPLINE_3>>(type, "BSPLINE_3", events, min_seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const double min_seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
    const int max_events = argc > 2 ? std::atoi(argv[2]) : 16;
    std::printf("CPU reconstruct: %d elements, %d samples, %d x %d grid, PlaneWave2D, 1 frame\n", kElements, kSamples,
                kNx, kNz);
    std::printf("OpenMP threads: %d\n", omp_get_max_threads());
    for (int events : {1, 16}) {
        if (events > max_events) break;
        schemes<float>("RF", events, min_seconds);
        schemes<std::complex<float>>("IQ", events, min_seconds);
    }
    return 0;
}
