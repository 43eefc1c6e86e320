#pragma once
// Batched direct (time-domain) 1-D convolution: common base of the CPU and
// GPU convolvers.
//
// A block is `rows` rows of `length` samples, row-major, rows back to back.
// Every convolver member takes
//   (input, input_size, nb_inputs, filter, filter_size, nb_filters, output)
// and writes B rows of L samples at `output`, B = max(nb_inputs, nb_filters):
//   - batching: nb_inputs == nb_filters (row r with row r), nb_inputs == 1 or
//     nb_filters == 1 (the single row is used for every output row); any
//     other pair prints kConvShapeMismatchMessage to std::cerr and computes
//     nothing (no exception);
//   - full:  x = input, h = filter, L = nx + nh - 1;
//   - same:  the longer row plays x (operands swapped as wholes when
//            input_size < filter_size), L = nx, output n = full[n + (nh-1)/2];
//   - valid: same swap, L = nx - nh + 1, output n = full[n + nh - 1].
// Counts and index arithmetic are 32-bit signed: each block of a call holds
// fewer than 2^31 samples. Nothing is validated beyond the batch rule.

namespace lumox {

constexpr const char* kConvShapeMismatchMessage =
    "Error: Shape mismatch, only NxN, 1xN and Nx1 batched convolutions are valid";

class ConvolutionDirect1D {
public:
    ConvolutionDirect1D() = default;
    ConvolutionDirect1D(const ConvolutionDirect1D&) = default;
    virtual ~ConvolutionDirect1D() {}
};

namespace conv_detail {

// Operands after the operand rule, with the output geometry.
struct ConvPlan {
    int nx, bx;  // row length and row count of x
    int nh, bh;  // row length and row count of h
    int rows;    // B
    int length;  // L
    bool swapped;
};

enum class ConvMode { Full, Same, Valid };

// The batch rule is symmetric in the two counts.
inline bool batchCompatible(int nb_a, int nb_b) { return nb_a == nb_b || nb_a == 1 || nb_b == 1; }

inline ConvPlan makePlan(ConvMode mode, int input_size, int nb_inputs, int filter_size, int nb_filters) {
    ConvPlan p{input_size, nb_inputs, filter_size, nb_filters, 0, 0, false};
    if (mode != ConvMode::Full && input_size < filter_size) {
        p = ConvPlan{filter_size, nb_filters, input_size, nb_inputs, 0, 0, true};
    }
    p.rows = p.bx > p.bh ? p.bx : p.bh;
    switch (mode) {
        case ConvMode::Full: p.length = p.nx + p.nh - 1; break;
        case ConvMode::Same: p.length = p.nx; break;
        case ConvMode::Valid: p.length = p.nx - p.nh + 1; break;
    }
    return p;
}

}  // namespace conv_detail

}  // namespace lumox
