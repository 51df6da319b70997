#include <gtest/gtest.h>
#include "tune/tune.h"
TEST(Placeholder, Builds) { EXPECT_EQ(N(1, 0), 59); }
