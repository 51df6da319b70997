/*
 * Checks that degree 1 in octave 0 is note 59.
 */
#include "tune/tune.h"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) {
  EXPECT_EQ(N(1, 0), 59);
}
