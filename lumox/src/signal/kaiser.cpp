// Kaiser window and the Bessel function it is built on.

#include "lumox/signal/kaiser.h"

#include <cmath>
#include <new>

namespace lumox {

float bessel_i0(float x) {
    // Terms t_k = t_{k-1} * x^2 / (4 k^2); stop once the next term no longer
    // changes the single-precision sum. A NaN argument fails the first test.
    const float x2 = x * x;
    float sum = 0.0f;
    float term = 1.0f;
    for (int k = 1;; ++k) {
        sum += term;
        const float kf = static_cast<float>(k);
        const float next = term * x2 / ((4.0f * kf) * kf);
        if (!(next > sum * 1.1920929e-7f)) {
            break;
        }
        term = next;
    }
    return sum;
}

std::vector<float> kaiser_window(int n, float beta) {
    if (n < 0) {
        // A vector of negative size cannot be had.
        throw std::bad_alloc();
    }
    std::vector<float> w(static_cast<size_t>(n), 0.0f);
    const float a = 1.0f / bessel_i0(beta);
    const float r = 1.0f / static_cast<float>(n - 1);
    for (int j = 0; j < n; ++j) {
        const float u = static_cast<float>(2 * j) * r - 1.0f;
        const float v = 1.0f - u * u;
        w[static_cast<size_t>(j)] = bessel_i0(beta * std::sqrt(v)) * a;
    }
    return w;
}

}  // namespace lumox
