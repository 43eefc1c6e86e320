#pragma once
// Kaiser window, used to design the FIR analytic-signal filters.

#include <vector>

namespace lumox {

// Modified Bessel function of the first kind, order 0 (power series, summed
// until the next term falls below the sum times 2^-23). NaN gives 1.
float bessel_i0(float x);

// n values I0(beta * sqrt(1 - (2j/(n-1) - 1)^2)) / I0(beta), j = 0 .. n-1.
// n = 0: empty; n = 1: the single value 1/I0(beta); n < 0: std::bad_alloc.
std::vector<float> kaiser_window(int n, float beta);

}  // namespace lumox
