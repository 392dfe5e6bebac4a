#include "platform/osuser/osuser.h"

#include <gtest/gtest.h>

namespace nuvaro::osuser {
namespace {

TEST(LookupUID, KnownAndUnknownAccounts) {
  auto root = LookupUID("root");
  ASSERT_TRUE(root.has_value()) << root.error().msg;
  ASSERT_TRUE(root->has_value());
  EXPECT_EQ(**root, 0u);

  for (const char* name : {"nuvaro-no-such-account", ""}) {
    auto none = LookupUID(name);
    ASSERT_TRUE(none.has_value()) << name << ": " << none.error().msg;
    EXPECT_FALSE(none->has_value()) << name;
  }
}

// A test's own accounts answer first; the machine's stay as they are, and
// the table is gone with its scope.
TEST(LookupUID, ScopedAccounts) {
  {
    TEST_ScopedAccounts accounts({{"nuvaro-test-u1", 4001}});
    auto u1 = LookupUID("nuvaro-test-u1");
    ASSERT_TRUE(u1 && u1->has_value());
    EXPECT_EQ(**u1, 4001u);
    auto root = LookupUID("root");
    ASSERT_TRUE(root && root->has_value());
    EXPECT_EQ(**root, 0u);
  }
  auto gone = LookupUID("nuvaro-test-u1");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

}  // namespace
}  // namespace nuvaro::osuser
