/*
 * A placeholder test that always passes, showing the test binary builds and runs.
 */
#include <gtest/gtest.h>
TEST(Skeleton, Runs) { EXPECT_EQ(1, 1); }
