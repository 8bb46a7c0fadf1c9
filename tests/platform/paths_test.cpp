/*
 * Checks that absolute paths gain the root without a doubled slash, relative ones stay unchanged,
 * and "/" means no root.
 */
#include <gtest/gtest.h>

#include "platform/paths.h"

TEST(Paths, AbsolutePathsResolveUnderTheRoot) {
  platform::set_root("/tmp/r/");
  EXPECT_EQ(platform::system_path("/var/run/x"), "/tmp/r/var/run/x");
  EXPECT_EQ(platform::system_path("relative/x"), "relative/x");
  platform::set_root("/");
  EXPECT_EQ(platform::system_path("/var/run/x"), "/var/run/x");
  EXPECT_EQ(platform::root(), "");
}
