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

}  // namespace
}  // namespace nuvaro::osuser
