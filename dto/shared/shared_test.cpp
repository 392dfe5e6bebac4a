/*
 * Checks ValidateValidUsers against a table of texts, comparing the exact message and the error
 * kind for rejected ones, and checks that Init refuses a null database handle. Neither test needs
 * a database.
 */
#include "dto/shared/shared.h"

#include <string>

#include <gtest/gtest.h>

namespace nuvaro::shared {
namespace {

TEST(ValidateValidUsers, Lists) {
  // The explicit length keeps the NUL byte inside the string; built from the literal alone, it
  // would end after "ali".
  const std::string nul("ali\0ce", 6);
  struct Case {
    std::string list;
    std::string err;  // empty: valid
  };
  // The message names the first bad entry, not the whole list: "alice\n[evil]\npath=/" splits at
  // the newlines, "alice" passes, and '[evil]' is reported before 'path=/' is reached.
  const Case cases[] = {
      {"", ""},
      {"   \t ", ""},
      {"alice  @staff\tDOMAIN\\bob", ""},
      {"a.b_c-d \"quoted\" @Domain\\\\Users 007", ""},
      {"alice\xC2\xA0"
       "bob",
       ""},  // a no-break space separates too
      {"@", "invalid user or group '@': group name cannot be empty"},
      {"alice @", "invalid user or group '@': group name cannot be empty"},
      {"alice!", "invalid user or group 'alice!': invalid user name 'alice!'"},
      {"@staff+x", "invalid user or group '@staff+x': invalid group name 'staff+x'"},
      {"@@staff", "invalid user or group '@@staff': invalid group name '@staff'"},
      {"al@ice", "invalid user or group 'al@ice': invalid user name 'al@ice'"},
      {"jos\xC3\xA9", "invalid user or group 'jos\xC3\xA9': invalid user name 'jos\xC3\xA9'"},
      {"$admin", "invalid user or group '$admin': invalid user name '$admin'"},
      {"%U", "invalid user or group '%U': invalid user name '%U'"},
      {"a,b", "invalid user or group 'a,b': invalid user name 'a,b'"},
      // Texts that would add lines or keys to the share section.
      {"alice\n[evil]\npath=/", "invalid user or group '[evil]': invalid user name '[evil]'"},
      {"alice\npath=/", "invalid user or group 'path=/': invalid user name 'path=/'"},
      {nul, "invalid user or group '" + nul + "': invalid user name '" + nul + "'"},
      {"ok bad;rm", "invalid user or group 'bad;rm': invalid user name 'bad;rm'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto r = ValidateValidUsers(c.list);
    if (c.err.empty()) {
      // The streamed error is evaluated only when the expectation fails, so a valid result's error
      // is not touched.
      EXPECT_TRUE(r.has_value()) << r.error().msg;
    } else {
      // ASSERT leaves the test here, because the lines below may read the error only if there is
      // one.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().msg, c.err);
      EXPECT_EQ(r.error().kind, ErrKind::Invalid);
    }
  }
}

TEST(SharedInit, NeedsDatabase) {
  auto r = Init(nullptr, "/s/shared", "/m/shared");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "db is nil");
}

}  // namespace
}  // namespace nuvaro::shared
