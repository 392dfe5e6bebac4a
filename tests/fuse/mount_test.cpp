#include <gtest/gtest.h>

#include "tests/fuse/mount_fixture.h"

namespace nuvaro::fusetest {
namespace {

TEST(MountSmoke, StartsAndStops) {
  if (auto why = MountUnavailable()) GTEST_SKIP() << *why;
  NUVARO_REQUIRE_DB();
  Mount m(MountConfig{});
  m.SharedFolder("edit", "EDIT");
  ASSERT_TRUE(m.Start());
  WriteFile(m.M("shared/edit/a.txt"), "hello");
  EXPECT_EQ(ReadFile(m.S("shared/edit/a.txt")), "hello");
  EXPECT_EQ(m.Unmount(), 0);
  std::cout << m.LogText();
}

}  // namespace
}  // namespace nuvaro::fusetest
