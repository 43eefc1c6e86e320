/*
 * Instantiates the shared model check for complex float samples, as one test.
 */
#include <gtest/gtest.h>

#include "reconstruct_model.h"

TEST(Reconstruct, EveryCombinationMatchesModelIQ) { model_check::forEachCombination<std::complex<float>>(2025); }
