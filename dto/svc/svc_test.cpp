/*
 * Checks the conversion between modes and names in both directions, without a database.
 */
#include "dto/svc/svc.h"

#include <gtest/gtest.h>

namespace nuvaro::svc {
namespace {

TEST(Mode, NamesRoundTrip) {
  // Covers the values 0 to 7, the whole of kModeNames; a new mode needs a higher bound here.
  for (int i = 0; i < 8; ++i) {
    auto m = static_cast<Mode>(i);
    auto back = NewMode(String(m));
    ASSERT_TRUE(back.has_value()) << String(m);
    EXPECT_EQ(*back, m);
  }
  // Fixed names are needed as well: two swapped entries in the table would still survive the round
  // trip.
  EXPECT_EQ(String(Mode::READ_ONLY), "READ_ONLY");
  EXPECT_EQ(String(Mode::WORM), "WORM");
  EXPECT_EQ(fmt::format("mode={}", Mode::LIST_ONLY), "mode=LIST_ONLY");
}

TEST(Mode, NewMode) {
  struct Case {
    std::string_view in;
    bool ok;
    Mode want;
  };
  // Only letter case is forgiven: a hyphen, a space at either end or extra letters make the name
  // unknown.
  const Case cases[] = {
      {"read_only", true, Mode::READ_ONLY}, {"READ_ONLY", true, Mode::READ_ONLY},
      {"Read_Only", true, Mode::READ_ONLY}, {"WORM", true, Mode::WORM},
      {"hidden", true, Mode::HIDDEN},       {"none", true, Mode::NONE},
      {"read-only", false, Mode::NONE},     {" read_only", false, Mode::NONE},
      {"read_only ", false, Mode::NONE},    {"", false, Mode::NONE},
      {"wormy", false, Mode::NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = NewMode(c.in);
    ASSERT_EQ(m.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*m, c.want);
    } else {
      EXPECT_EQ(m.error().msg, fmt::format("no such mode[{}]", c.in));
    }
  }
}

}  // namespace
}  // namespace nuvaro::svc
