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

// A test's own accounts answer first; the machine's stay as they are unless
// the table hides them, and the table is gone with its scope.
TEST(LookupUID, ScopedAccounts) {
  using Others = TEST_ScopedAccounts::Others;
  struct Case {
    Others others;
    std::optional<uid_t> root;  // what the machine's root answers meanwhile
  };
  for (const Case& c : {Case{Others::Machine, 0u}, Case{Others::None, std::nullopt}}) {
    SCOPED_TRACE(static_cast<int>(c.others));
    {
      TEST_ScopedAccounts accounts({{"nuvaro-test-u1", 4001}, {"daemon", 4002}}, c.others);
      auto u1 = LookupUID("nuvaro-test-u1");
      ASSERT_TRUE(u1 && u1->has_value());
      EXPECT_EQ(**u1, 4001u);
      // The table's uid before the machine's.
      auto daemon = LookupUID("daemon");
      ASSERT_TRUE(daemon && daemon->has_value());
      EXPECT_EQ(**daemon, 4002u);
      auto root = LookupUID("root");
      ASSERT_TRUE(root.has_value()) << root.error().msg;
      EXPECT_EQ(*root, c.root);
    }
    auto gone = LookupUID("nuvaro-test-u1");
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->has_value());
    auto root = LookupUID("root");
    ASSERT_TRUE(root && root->has_value());
    EXPECT_EQ(**root, 0u);
  }
}

// A table made while another lives answers alone, and the other answers
// again once it ends (a test's server inside a test's fixture).
TEST(LookupUID, NestedScopedAccounts) {
  using Others = TEST_ScopedAccounts::Others;
  auto uid = [](const std::string& name) -> std::optional<uid_t> {
    auto r = LookupUID(name);
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error().msg;
    return r ? *r : std::nullopt;
  };
  TEST_ScopedAccounts outer({{"nuvaro-test-outer", 4001}}, Others::None);
  {
    TEST_ScopedAccounts inner({{"nuvaro-test-inner", 4002}}, Others::Machine);
    EXPECT_EQ(uid("nuvaro-test-inner"), 4002u);
    EXPECT_EQ(uid("nuvaro-test-outer"), std::nullopt);
    EXPECT_EQ(uid("root"), 0u);
  }
  EXPECT_EQ(uid("nuvaro-test-inner"), std::nullopt);
  EXPECT_EQ(uid("nuvaro-test-outer"), 4001u);
  EXPECT_EQ(uid("root"), std::nullopt);
}

}  // namespace
}  // namespace nuvaro::osuser
