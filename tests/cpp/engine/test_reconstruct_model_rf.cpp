/*
 * Instantiates the shared model check for real float samples, as one test.
 */
#include <gtest/gtest.h>

#include "reconstruct_model.h"

TEST(Reconstruct, EveryCombinationMatchesModelRF) { model_check::forEachCombination<float>(2024); }
