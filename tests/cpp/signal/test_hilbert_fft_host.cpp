// Analytic signal by FFT on the CPU (FFTW) against a direct-DFT reference.

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <vector>

#include "lumox/signal/hilbert_fft.h"
#include "test_hilbert_reference.h"

namespace {

namespace ref = hilbert_reference;

using Method = void (lumox::HilbertFFTHost::*)(const float*, std::complex<float>*);

struct Variant {
    const char* name;
    Method method;
};

const Variant kVariants[] = {
    {"omp", &lumox::HilbertFFTHost::hilbert_fftw_omp_r2c},
    {"single", &lumox::HilbertFFTHost::hilbert_fftw_r2c},
};

// Output prefilled with NaN: bins the forward transform leaves unwritten
// must not leak into the result.
std::vector<std::complex<float>> run(const Variant& v, const std::vector<float>& x, int n, int batch) {
    lumox::HilbertFFTHost h(n, batch);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::complex<float>> out(static_cast<size_t>(n) * batch, {nan, nan});
    (h.*v.method)(x.data(), out.data());
    return out;
}

void expectMatches(const std::vector<std::complex<float>>& got, const std::vector<ref::cplx>& want,
                   const std::vector<float>& x, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i].real(), want[i].real(), tol) << "sample " << i;
        ASSERT_NEAR(got[i].imag(), want[i].imag(), tol) << "sample " << i;
        // The real part reproduces the input.
        ASSERT_NEAR(got[i].real(), x[i], tol) << "sample " << i;
    }
}

struct Shape {
    int n;
    int batch;
};

// Even and odd lengths, single and batched rows, lengths FFTW handles with
// different codelets (prime, power of two, composite).
const Shape kShapes[] = {{1, 1}, {2, 3}, {7, 1}, {8, 1}, {8, 4}, {64, 5}, {100, 3}, {127, 2}, {1000, 7}};

TEST(HilbertFFTHost, RandomRowsMatchReference) {
    for (const Variant& v : kVariants) {
        for (const Shape& s : kShapes) {
            SCOPED_TRACE(testing::Message() << v.name << " n=" << s.n << " batch=" << s.batch);
            const std::vector<float> x = ref::randomSignal(static_cast<size_t>(s.n) * s.batch, 17u + s.n);
            expectMatches(run(v, x, s.n, s.batch), ref::analytic(x, s.n, s.batch), x, 2e-5 * std::sqrt(s.n) + 1e-6);
        }
    }
}

// Known analytic signals: a constant has no Hilbert transform; the analytic
// signal of cos is cos + i sin, of sin is sin - i cos (frequency below
// Nyquist). For n = 8 the Nyquist bin of a cos at bin 4 stays real.
TEST(HilbertFFTHost, KnownSignals) {
    const double pi = 3.14159265358979323846;
    struct Case {
        const char* name;
        int n;
        double (*re)(double);  // of the phase 2*pi*k/n * f
        double (*im)(double);
        int f;
    };
    const Case cases[] = {
        {"constant", 8, [](double) { return 1.5; }, [](double) { return 0.0; }, 1},
        {"cos bin 1", 8, [](double p) { return std::cos(p); }, [](double p) { return std::sin(p); }, 1},
        {"sin bin 3", 8, [](double p) { return std::sin(p); }, [](double p) { return -std::cos(p); }, 3},
        {"cos Nyquist", 8, [](double p) { return std::cos(p); }, [](double) { return 0.0; }, 4},
        {"cos odd n", 7, [](double p) { return std::cos(p); }, [](double p) { return std::sin(p); }, 3},
    };
    for (const Variant& v : kVariants) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << v.name << " " << c.name);
            std::vector<float> x(c.n);
            for (int k = 0; k < c.n; ++k) x[k] = static_cast<float>(c.re(2.0 * pi * c.f * k / c.n));
            const std::vector<std::complex<float>> out = run(v, x, c.n, 1);
            for (int k = 0; k < c.n; ++k) {
                EXPECT_NEAR(out[k].real(), x[k], 1e-6) << "k=" << k;
                EXPECT_NEAR(out[k].imag(), c.im(2.0 * pi * c.f * k / c.n), 1e-6) << "k=" << k;
            }
        }
    }
}

// Rows are independent: each row of a batch equals that row transformed
// alone, and the input is left unchanged.
TEST(HilbertFFTHost, BatchRowsIndependentAndInputKept) {
    const int n = 48, batch = 5;
    const std::vector<float> x = ref::randomSignal(static_cast<size_t>(n) * batch, 3u);
    const std::vector<float> copy = x;
    std::unique_ptr<lumox::Hilbert> h(new lumox::HilbertFFTHost(n, batch));
    std::vector<std::complex<float>> out(x.size());
    h->analytic_signal(const_cast<float*>(x.data()), out.data());
    EXPECT_EQ(x, copy);
    for (int r = 0; r < batch; ++r) {
        const std::vector<float> row(x.begin() + r * n, x.begin() + (r + 1) * n);
        const std::vector<std::complex<float>> alone = run(kVariants[1], row, n, 1);
        for (int k = 0; k < n; ++k) {
            ASSERT_NEAR(out[r * n + k].real(), alone[k].real(), 1e-5) << "row " << r << " k " << k;
            ASSERT_NEAR(out[r * n + k].imag(), alone[k].imag(), 1e-5) << "row " << r << " k " << k;
        }
    }
}

// Every call resets FFTW's process-wide state: repeated calls, alternating
// variants, and other FFTW use between them keep working.
TEST(HilbertFFTHost, RepeatedCallsAndOtherFftwUse) {
    const int n = 32, batch = 3;
    const std::vector<float> x = ref::randomSignal(static_cast<size_t>(n) * batch, 5u);
    const std::vector<ref::cplx> want = ref::analytic(x, n, batch);
    lumox::HilbertFFTHost h(n, batch);
    for (int round = 0; round < 3; ++round) {
        for (const Variant& v : kVariants) {
            std::vector<std::complex<float>> out(x.size());
            (h.*v.method)(x.data(), out.data());
            expectMatches(out, want, x, 1e-5);
        }
        std::vector<std::complex<float>> buf(n, {1.0f, 0.0f});
        fftwf_complex* p = reinterpret_cast<fftwf_complex*>(buf.data());
        fftwf_plan plan = fftwf_plan_dft_1d(n, p, p, FFTW_FORWARD, FFTW_ESTIMATE);
        ASSERT_NE(plan, nullptr);
        fftwf_execute(plan);
        fftwf_destroy_plan(plan);
        EXPECT_NEAR(buf[0].real(), n, 1e-4);
    }
}

}  // namespace
