// CPU reconstruction throughput in G points/s, where
// points = pixels x elements x events x frames.
//
// Set-up (the peer benchmark's grid): 128 elements at 0.3 mm pitch, 1472
// samples per channel at 20.8 MHz, a 251 x 251 grid (x from -12.5 to 12.5 mm,
// z from 7.5 to 32.5 mm), plane waves in 2-D (events spread over -8..8
// degrees; --law PW3D: 3-D plane waves steered the same way, --law DW:
// diverging waves from virtual sources 10 mm behind the probe, spread over
// -8..8 mm), uniform random data; windows at f-number 1.5. Cases: RF and IQ;
// NEAREST, LINEAR, BSPLINE_3; Boxcar, Hanning, IdentityWindow; events, frames
// and thread counts from the lists below.
//
// Each figure is taken over `--rounds` rounds; a round calls reconstruct
// until `--seconds` have passed and keeps its fastest call. Printed: the
// fastest round and the median round, as G points/s.
//
// Side by side with other code, interleaved round by round:
//   --against PATH     PATH is this benchmark built against another build of
//                      the library (for example the previous commit, built
//                      into /tmp); each round runs PATH for the case (as a
//                      child process), then the case here.
//   --against-env V=X  each round runs the case here with the environment
//                      variable V set to X, then without it (LUMOX_HOST_ISA,
//                      LUMOX_HOST_SCHEDULE, LUMOX_HOST_COPY: see DEVELOPING.md).
// The ratio printed is other time / our time (above 1: ours is faster).
//
// A machine shared with other work: --busy N keeps N cores busy for the whole
// run with N spinning child processes (started before the first case and
// killed at the end), as other programs on a workstation would.
//
// Usage: bench_reconstruct_cpu [--seconds S] [--rounds R] [--threads 1,8]
//   [--frames 1,32] [--events 1,11] [--types RF,IQ]
//   [--schemes NEAREST,LINEAR,BSPLINE_3] [--windows Boxcar,Hanning,IdentityWindow]
//   [--law PW2D|PW3D|DW] [--busy N] [--against PATH | --against-env VAR=VALUE]
// Internal: --case TYPE SCHEME WINDOW EVENTS FRAMES THREADS prints the
// fastest call time in seconds of one round (used by --against).

#include <omp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "lumox/beamformer/beamformer_host.h"

using namespace lumox;

namespace {

constexpr int kElements = 128;
constexpr int kSamples = 1472;
constexpr int kNx = 251;
constexpr int kNz = 251;
constexpr float kSoundSpeed = 1540.0f;
constexpr float kFs = 20.8e6f;
constexpr float kPitch = 0.3e-3f;
constexpr float kFNumber = 1.5f;

struct Setup {
    std::vector<float> elements, t_axis, x, y, z;
    Setup() {
        for (int e = 0; e < kElements; ++e) {
            elements.insert(elements.end(), {(e - (kElements - 1) / 2.0f) * kPitch, 0.0f, 0.0f});
        }
        t_axis.resize(kSamples);
        for (int i = 0; i < kSamples; ++i) t_axis[i] = i / kFs;
        for (int i = 0; i < kNx; ++i) x.push_back(-12.5e-3f + 25e-3f * i / (kNx - 1));
        y.push_back(0.0f);
        for (int i = 0; i < kNz; ++i) z.push_back(7.5e-3f + 25e-3f * i / (kNz - 1));
    }
};

struct Case {
    std::string type, scheme, window;
    int events, frames, threads;
};

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Uniform values in [-1, 1), quickly (xorshift): the data for the largest
// case are shared by all cases.
const std::vector<float>& randomFloats(size_t n) {
    static std::vector<float> v;
    if (v.size() < n) {
        v.resize(n);
        uint64_t s = 88172645463325252ull;
        for (auto& x : v) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            x = static_cast<float>(static_cast<int32_t>(s >> 32)) * (1.0f / 2147483648.0f);
        }
    }
    return v;
}

// Delay law of the cases: PW2D (default), PW3D or DW (--law).
std::string g_law = "PW2D";

// Fastest call over `min_seconds` (at least one call) with the events' laws.
template <typename T, typename I, typename W, typename L>
double timeLaws(W window, const std::vector<L>& laws, int frames, double min_seconds) {
    static const Setup setup;
    BeamformerHost bf(setup.elements, setup.t_axis, setup.x, setup.y, setup.z);
    const int events = static_cast<int>(laws.size());
    const size_t values = size_t(frames) * events * kElements * kSamples;
    const T* raw = reinterpret_cast<const T*>(randomFloats(values * (sizeof(T) / sizeof(float))).data());
    std::vector<T> image(size_t(frames) * kNx * kNz, T(0));
    const I interp(0.0f, (kSamples - 1) / kFs, kSamples, kFs);
    double best = 1e30, total = 0;
    while (total < min_seconds || best == 1e30) {
        const auto t0 = std::chrono::steady_clock::now();
        bf.reconstruct<T>(raw, frames, laws, interp, window, image.data());
        const double dt = seconds(t0, std::chrono::steady_clock::now());
        best = std::min(best, dt);
        total += dt;
    }
    return best;
}

// Plane waves steered over -8..8 degrees (0 for one event); diverging waves
// from virtual sources 10 mm behind the probe, spread over -8..8 mm.
template <typename T, typename I, typename W>
double timeCase(W window, int events, int frames, double min_seconds) {
    auto spread = [&](int k, float half) { return events == 1 ? 0.0f : -half + 2.0f * half * k / (events - 1); };
    const float deg = 3.14159265f / 180.0f;
    if (g_law == "PW2D") {
        std::vector<PlaneWave2D> laws;
        for (int k = 0; k < events; ++k) laws.push_back(PlaneWave2D(spread(k, 8.0f) * deg, kSoundSpeed, 0.0f));
        return timeLaws<T, I>(window, laws, frames, min_seconds);
    }
    if (g_law == "PW3D") {
        std::vector<PlaneWave3D> laws;
        for (int k = 0; k < events; ++k) laws.push_back(PlaneWave3D(spread(k, 8.0f) * deg, 0.0f, kSoundSpeed, 0.0f));
        return timeLaws<T, I>(window, laws, frames, min_seconds);
    }
    if (g_law == "DW") {
        std::vector<DivergingWave> laws;
        for (int k = 0; k < events; ++k) {
            laws.push_back(DivergingWave(kSoundSpeed, float3{spread(k, 8e-3f), 0.0f, -10e-3f}, -10e-3f / kSoundSpeed));
        }
        return timeLaws<T, I>(window, laws, frames, min_seconds);
    }
    std::fprintf(stderr, "unknown law %s\n", g_law.c_str());
    std::exit(2);
}

template <typename T, typename I>
double timeWindow(const Case& c, double s) {
    if (c.window == "Boxcar") return timeCase<T, I>(Boxcar(kFNumber), c.events, c.frames, s);
    if (c.window == "Hanning") return timeCase<T, I>(Hanning(kFNumber), c.events, c.frames, s);
    if (c.window == "IdentityWindow") return timeCase<T, I>(IdentityWindow(), c.events, c.frames, s);
    std::fprintf(stderr, "unknown window %s\n", c.window.c_str());
    std::exit(2);
}

template <typename T>
double timeScheme(const Case& c, double s) {
    if (c.scheme == "NEAREST") return timeWindow<T, InterpFunctor<NEAREST>>(c, s);
    if (c.scheme == "LINEAR") return timeWindow<T, InterpFunctor<LINEAR>>(c, s);
    if (c.scheme == "BSPLINE_3") return timeWindow<T, InterpFunctor<BSPLINE_3>>(c, s);
    std::fprintf(stderr, "unknown scheme %s\n", c.scheme.c_str());
    std::exit(2);
}

double timeHere(const Case& c, double s) {
    omp_set_num_threads(c.threads);
    if (c.type == "RF") return timeScheme<float>(c, s);
    if (c.type == "IQ") return timeScheme<std::complex<float>>(c, s);
    std::fprintf(stderr, "unknown type %s\n", c.type.c_str());
    std::exit(2);
}

double timeOther(const std::string& path, const Case& c, double s) {
    std::ostringstream cmd;
    cmd << path << " --seconds " << s;
    if (g_law != "PW2D") cmd << " --law " << g_law;  // (older builds know only PW2D)
    cmd << " --case " << c.type << ' ' << c.scheme << ' ' << c.window << ' '
        << c.events << ' ' << c.frames << ' ' << c.threads;
    FILE* p = popen(cmd.str().c_str(), "r");
    double t = -1;
    if (p == nullptr || std::fscanf(p, "%lf", &t) != 1) t = -1;
    if (p != nullptr) pclose(p);
    if (t <= 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.str().c_str());
        std::exit(1);
    }
    return t;
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) out.push_back(item);
    return out;
}

std::vector<int> splitInts(const std::string& s) {
    std::vector<int> out;
    for (const auto& x : split(s)) out.push_back(std::atoi(x.c_str()));
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::string loadAverage() {
    FILE* f = std::fopen("/proc/loadavg", "r");
    char buf[128] = "?";
    if (f != nullptr) {
        if (std::fgets(buf, sizeof buf, f) == nullptr) std::strcpy(buf, "?");
        std::fclose(f);
    }
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n')) s.pop_back();
    return s;
}

// N child processes that spin until killed (or until this process ends).
struct BusyLoad {
    std::vector<pid_t> children;
    explicit BusyLoad(int n) {
        std::fflush(stdout);
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) children.push_back(pid);
        }
    }
    ~BusyLoad() {
        for (pid_t pid : children) kill(pid, SIGKILL);
        for (pid_t pid : children) waitpid(pid, nullptr, 0);
    }
};

}  // namespace

int main(int argc, char** argv) {
    double min_seconds = 0.3;
    int rounds = 3;
    std::vector<int> threads{1, omp_get_max_threads()}, frames{1, 32}, events{1, 11};
    std::vector<std::string> types{"RF", "IQ"}, schemes{"NEAREST", "LINEAR", "BSPLINE_3"},
        windows{"Boxcar", "Hanning", "IdentityWindow"};
    std::string against, against_env;
    int busy = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--seconds") min_seconds = std::atof(next().c_str());
        else if (a == "--rounds") rounds = std::atoi(next().c_str());
        else if (a == "--threads") threads = splitInts(next());
        else if (a == "--frames") frames = splitInts(next());
        else if (a == "--events") events = splitInts(next());
        else if (a == "--types") types = split(next());
        else if (a == "--schemes") schemes = split(next());
        else if (a == "--windows") windows = split(next());
        else if (a == "--law") g_law = next();
        else if (a == "--busy") busy = std::atoi(next().c_str());
        else if (a == "--against") against = next();
        else if (a == "--against-env") against_env = next();
        else if (a == "--case") {
            if (i + 6 >= argc) return 2;
            Case c{argv[i + 1], argv[i + 2], argv[i + 3], std::atoi(argv[i + 4]), std::atoi(argv[i + 5]),
                   std::atoi(argv[i + 6])};
            std::printf("%.9g\n", timeHere(c, min_seconds));
            return 0;
        } else {
            std::fprintf(stderr, "unknown option %s (see the head of bench_reconstruct_cpu.cpp)\n", a.c_str());
            return 2;
        }
    }
    std::string env_name, env_value;
    if (!against_env.empty()) {
        const size_t eq = against_env.find('=');
        env_name = against_env.substr(0, eq);
        env_value = eq == std::string::npos ? "" : against_env.substr(eq + 1);
    }
    const bool compare = !against.empty() || !env_name.empty();
    std::printf("CPU reconstruct: %d elements, %d samples, %d x %d grid, %s, f-number %.1f\n", kElements, kSamples,
                kNx, kNz, g_law.c_str(), kFNumber);
    std::printf("cores online: %d, load average at start: %s\n", omp_get_num_procs(), loadAverage().c_str());
    if (busy > 0) std::printf("cores kept busy by other processes: %d\n", busy);
    const BusyLoad load(busy);
    if (compare) {
        std::printf("other: %s; %d interleaved rounds of >= %.2f s; G points/s best / median round\n",
                    !against.empty() ? against.c_str() : ("this binary with " + against_env).c_str(), rounds,
                    min_seconds);
        std::printf("%-3s %-9s %-14s %3s %3s %3s : %17s   %17s   %s\n", "", "scheme", "window", "ev", "fr", "th",
                    "other", "this", "other time / this time");
    } else {
        std::printf("%d rounds of >= %.2f s; G points/s best / median round\n", rounds, min_seconds);
    }
    for (int th : threads)
        for (int fr : frames)
            for (int ev : events)
                for (const auto& ty : types)
                    for (const auto& sc : schemes)
                        for (const auto& wi : windows) {
                            const Case c{ty, sc, wi, ev, fr, th};
                            std::vector<double> ours, other;
                            for (int r = 0; r < rounds; ++r) {
                                if (!against.empty()) {
                                    other.push_back(timeOther(against, c, min_seconds));
                                } else if (!env_name.empty()) {
                                    setenv(env_name.c_str(), env_value.c_str(), 1);
                                    other.push_back(timeHere(c, min_seconds));
                                    unsetenv(env_name.c_str());
                                }
                                ours.push_back(timeHere(c, min_seconds));
                            }
                            const double points = double(kNx) * kNz * kElements * ev * fr * 1e-9;
                            const double ob = *std::min_element(ours.begin(), ours.end()), om = median(ours);
                            if (compare) {
                                const double tb = *std::min_element(other.begin(), other.end()), tm = median(other);
                                std::printf("%-3s %-9s %-14s %3d %3d %3d : %7.3f / %7.3f   %7.3f / %7.3f   %5.2f / %5.2f\n",
                                            ty.c_str(), sc.c_str(), wi.c_str(), ev, fr, th, points / tb, points / tm,
                                            points / ob, points / om, tb / ob, tm / om);
                            } else {
                                std::printf("%-3s %-9s %-14s %3d %3d %3d : %7.3f / %7.3f\n", ty.c_str(), sc.c_str(),
                                            wi.c_str(), ev, fr, th, points / ob, points / om);
                            }
                            std::fflush(stdout);
                        }
    std::printf("load average at end: %s\n", loadAverage().c_str());
    return 0;
}
