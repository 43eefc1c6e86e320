// Shared part of the B-mode converters: the block shape and the owned
// analytic-signal generator.

#include "lumox/signal/bmode.h"

namespace lumox {

Bmode::Bmode(Size3D size) : hilbert_(nullptr), size_image(size) {}

// Also runs when a derived constructor throws after creating the generator.
Bmode::~Bmode() { delete hilbert_; }

}  // namespace lumox
