#pragma once
// Straightforward double-precision convolution used as the reference by the
// convolver tests: the full convolution of every output row, then the window
// of it that the mode keeps.

#include <algorithm>
#include <complex>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace conv_test {

enum class Mode { Full, Same, Valid };

inline const char* modeName(Mode m) { return m == Mode::Full ? "full" : (m == Mode::Same ? "same" : "valid"); }

struct Shape {
    int input_size, nb_inputs, filter_size, nb_filters;
};

// Output rows and row length the convolver writes for a valid batch.
inline int outputRows(const Shape& s) { return std::max(s.nb_inputs, s.nb_filters); }
inline int outputLength(Mode m, const Shape& s) {
    switch (m) {
        case Mode::Full: return s.input_size + s.filter_size - 1;
        case Mode::Same: return std::max(s.input_size, s.filter_size);
        default: return std::abs(s.input_size - s.filter_size) + 1;
    }
}

template <typename T>
using Wide = typename std::conditional<std::is_same<T, float>::value, double, std::complex<double>>::type;

// Row r of a block with `rows` rows of `len` samples (a single row serves
// every r).
template <typename T>
std::vector<Wide<T>> row(const std::vector<T>& block, int rows, int len, int r) {
    const int first = rows == 1 ? 0 : r * len;
    std::vector<Wide<T>> out;
    for (int k = 0; k < len; ++k) out.push_back(Wide<T>(block[first + k]));
    return out;
}

template <typename T>
std::vector<Wide<T>> reference(Mode mode, const std::vector<T>& input, const std::vector<T>& filter, const Shape& s) {
    const int rows = outputRows(s);
    const int length = outputLength(mode, s);
    std::vector<Wide<T>> out;
    for (int r = 0; r < rows; ++r) {
        auto x = row(input, s.nb_inputs, s.input_size, r);
        auto h = row(filter, s.nb_filters, s.filter_size, r);
        if (mode != Mode::Full && x.size() < h.size()) std::swap(x, h);
        const int nx = static_cast<int>(x.size());
        const int nh = static_cast<int>(h.size());
        std::vector<Wide<T>> full(std::max(nx + nh - 1, 0));
        for (int i = 0; i < nx; ++i)
            for (int j = 0; j < nh; ++j) full[i + j] += x[i] * h[j];
        const int offset = mode == Mode::Full ? 0 : (mode == Mode::Same ? (nh - 1) / 2 : nh - 1);
        for (int n = 0; n < length; ++n) {
            const int m = n + offset;
            out.push_back(m >= 0 && m < static_cast<int>(full.size()) ? full[m] : Wide<T>(0));
        }
    }
    return out;
}

template <typename T>
T randomSample(std::mt19937& gen);
template <>
inline float randomSample<float>(std::mt19937& gen) {
    return std::uniform_real_distribution<float>(-1.0f, 1.0f)(gen);
}
template <>
inline std::complex<float> randomSample<std::complex<float>>(std::mt19937& gen) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const float re = d(gen);
    return {re, d(gen)};
}

template <typename T>
std::vector<T> randomBlock(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<T> v(n);
    for (T& x : v) x = randomSample<T>(gen);
    return v;
}

// Shapes that cover the batch rules (N x N, 1 x N, N x 1, 1 x 1), the swap
// of same/valid (shorter input, equal lengths), one-tap filters, even and
// odd lengths and rows longer than one GPU block (512 threads).
inline std::vector<Shape> shapeTable() {
    return {
        {4, 1, 3, 1},   {3, 1, 5, 1},   {5, 1, 5, 1},   {1, 1, 1, 1},     {7, 3, 1, 1},
        {10, 3, 4, 1},  {10, 1, 4, 3},  {9, 4, 6, 4},   {4, 2, 9, 2},     {6, 1, 2, 5},
        {2, 5, 6, 1},   {8, 3, 8, 3},   {600, 2, 31, 2}, {17, 1, 700, 1}, {513, 1, 1, 1},
    };
}

}  // namespace conv_test
