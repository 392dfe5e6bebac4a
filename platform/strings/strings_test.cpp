#include "platform/strings/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvaro::strings {
namespace {

static_assert(EqualFoldASCII("READ_ONLY", "read_only"));
static_assert(Trim("\t a b \t", " \t") == "a b");

TEST(Fold, ASCIILettersOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"TLS13", "tls13", true},
      {"ab", "abc", false},
      {"a_", "A-", false},
      // '@' and '`' sit just before 'A' and 'a'; '[' and '{' just after 'Z' and 'z'.
      {"@[", "`{", false},
      // Latin-1 and UTF-8 letters are left alone: À/à, É/é, and the dotted
      // capital I, which must not match a plain "i".
      {"\xC0", "\xE0", false},
      {"\xC3\x89", "\xC3\xA9", false},
      {"\xC4\xB0", "i", false},
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " ~ " + c.b);
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal);
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.equal);
  }
}

TEST(Fold, ChangesCaseOfASCIILettersOnly) {
  const std::string in = "Tls13 \xC3\x89t\xC3\xA9 @[`{ z\xC4\xB0";
  EXPECT_EQ(ToLowerASCII(in), "tls13 \xC3\x89t\xC3\xA9 @[`{ z\xC4\xB0");
  EXPECT_EQ(ToUpperASCII(in), "TLS13 \xC3\x89T\xC3\xA9 @[`{ Z\xC4\xB0");
  EXPECT_EQ(ToLowerASCII(""), "");
}

TEST(Trim, Cutset) {
  struct Case {
    std::string in, cutset, out;
  };
  const Case cases[] = {
      {"", " \t", ""},
      {" \t ", " \t", ""},
      {" bytes=0-1\t", " \t", "bytes=0-1"},
      {"a \t b", " \t", "a \t b"},
      {"\na\n", " \t", "\na\n"},
      {"xxaxx", "x", "a"},
      {"abc", "", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Trim(c.in, c.cutset), c.out);
  }
}

TEST(Trim, UnicodeWhiteSpace) {
  // U+0085, U+2028, U+205F and U+1680 between letters.
  const std::string inner =
      "a\xC2\x85"
      "b\xE2\x80\xA8"
      "c\xE2\x81\x9F"
      "d\xE1\x9A\x80"
      "e";
  struct Case {
    std::string in;
    std::string trimmed;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"", "", {}},
      {" \t\n\v\f\r", "", {}},
      {"  a  b\tc ", "a  b\tc", {"a", "b", "c"}},
      {"\xC2\xA0"
       "a\xE2\x80\x83"
       "b\xE3\x80\x80",
       "a\xE2\x80\x83"
       "b",
       {"a", "b"}},
      {inner, inner, {"a", "b", "c", "d", "e"}},
      // Not white space: a zero-width space, an accented letter, a stray byte.
      {"a\xE2\x80\x8B"
       "b \xC3\xA9 \xA0",
       "a\xE2\x80\x8B"
       "b \xC3\xA9 \xA0",
       {"a\xE2\x80\x8B"
        "b",
        "\xC3\xA9", "\xA0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.trimmed);
    std::vector<std::string> got;
    for (auto f : Fields(c.in)) got.emplace_back(f);
    EXPECT_EQ(got, c.fields);
  }
}

}  // namespace
}  // namespace nuvaro::strings
