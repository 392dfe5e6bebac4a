/*
 * Checks the lexical path functions with tables of inputs and expected results; no file system is
 * involved. Clean gets the widest table because Join, Dir and Within build on it. The tables for
 * Within and IsSafeElement list refused inputs next to accepted ones that look much alike, so a
 * change that loosens or tightens a rule shows up as a named case.
 */
#include "platform/path/path.h"

#include <gtest/gtest.h>

#include <string>

namespace nuvaro::path {
namespace {

struct Pair {
  const char* in;
  const char* want;
};

TEST(Path, Clean) {
  // The longest climbing case, "abc/def/../../../ghi/jkl/../../../mno", shows the backtracking
  // limit at work. The first two ".." empty the output and the third is kept as "..". After
  // "../ghi/jkl" two more remove jkl and ghi, the last cannot remove the kept ".." and gives
  // "../..", and mno follows.
  const Pair cases[] = {
      // already clean
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // trailing slash dropped
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      // repeated slashes
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"//", "/"},
      // "." elements
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // ".." elements
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/a/../../b", "/b"},
      {"/..", "/"},
      {"/../..", "/"},
      {"/../a/./../b/", "/b"},
      // combinations
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      // names that only look like dots
      {"...", "..."},
      {"/a/.../b", "/a/.../b"},
      {"..a/b", "..a/b"},
      {".a/..b/", ".a/..b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << "Clean(\"" << c.in << "\")";
    // Cleaning is idempotent.
    EXPECT_EQ(Clean(Clean(c.in)), c.want) << "Clean twice (\"" << c.in << "\")";
  }
}

TEST(Path, Join) {
  EXPECT_EQ(Join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(Join("a", "", "c"), "a/c");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("", "a"), "a");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("/storage/", "users"), "/storage/users");
  EXPECT_EQ(Join("a/", "/b/"), "a/b");
  // Cleaning runs after joining, so a later element can climb out of an earlier one: "/root/../x"
  // becomes "/x". A leading slash does not restart the path: "/root//x" becomes "/root/x".
  EXPECT_EQ(Join("/root", "../x"), "/x");
  EXPECT_EQ(Join("/root", "/x"), "/root/x");
  EXPECT_EQ(Join(std::string("/s"), std::string_view("u"), "id"), "/s/u/id");
}

TEST(Path, BaseAndDir) {
  struct Case {
    const char* in;
    const char* base;
    const char* dir;
  };
  // Base ignores trailing slashes while Dir cuts at the last one, so "/a/b/" gives "b" and "/a/b",
  // and joining the two does not restore the input.
  const Case cases[] = {
      {"", ".", "."},        {".", ".", "."},        {"/", "/", "/"},         {"////", "/", "/"},
      {"a", "a", "."},       {"a/", "a", "a"},       {"a/b", "b", "a"},       {"/a", "a", "/"},
      {"/a/b", "b", "/a"},   {"/a/b/", "b", "/a/b"}, {"/a/b//", "b", "/a/b"}, {"x/../y/z", "z", "y"},
      {"//a//b", "b", "/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << "Base(\"" << c.in << "\")";
    EXPECT_EQ(Dir(c.in), c.dir) << "Dir(\"" << c.in << "\")";
  }
}

TEST(Path, Within) {
  struct Case {
    const char* root;
    const char* p;
    bool want;
  };
  // "/srv/data2" starts with "/srv/data", but its character at index 9 is "2" and not "/", so it
  // is outside. Root ".." with "x" is refused because the two climb one and zero levels.
  const Case cases[] = {
      {"/srv/data", "/srv/data", true},
      {"/srv/data", "/srv/data/", true},
      {"/srv/data/", "/srv/data", true},
      {"/srv/data", "/srv/data/a/b", true},
      {"/srv/data", "/srv/data/a/../b", true},
      {"/srv/data", "/srv/data/..", false},
      {"/srv/data", "/srv/data/../data2", false},
      {"/srv/data", "/srv/data2", false},
      {"/srv/data", "/srv/dat", false},
      {"/srv/data", "/srv", false},
      {"/srv/data", "/", false},
      {"/srv/data", "/srv/data/a/../../data/x", true},
      {"/srv/data", "//srv//data//x", true},
      {"/", "/", true},
      {"/", "/anything/at/all", true},
      {"/", "/../..", true},
      // relative and absolute never mix
      {"/srv/data", "srv/data/x", false},
      {"srv/data", "/srv/data/x", false},
      {"", "/x", false},
      // relative roots
      {"a", "a/b", true},
      {"a", "ab", false},
      {"a", "a/../b", false},
      {".", "x/y", true},
      {".", ".", true},
      {"", "x", true},
      {".", "..", false},
      {".", "../x", false},
      {"..", "../x", true},
      {"..", "../..", false},
      {"..", "x", false},
      {"../a", "../a/b", true},
      {"../a", "../b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Within(c.root, c.p), c.want) << "Within(\"" << c.root << "\", \"" << c.p << "\")";
  }
  // A NUL would end the name at a system call, naming another path.
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after the NUL; a const char* as in the table would end there.
  EXPECT_FALSE(Within("/srv/data", "/srv/data/a\0/b"sv));
  EXPECT_FALSE(Within("/srv/data", "/srv/data/\0"sv));
  EXPECT_FALSE(Within("/srv/data\0/x"sv, "/srv/data\0/x/y"sv));
}

TEST(Path, IsSafeElement) {
  struct Case {
    // A std::string, so that cases can hold a NUL by giving the length explicitly.
    std::string s;
    bool want;
  };
  // The accented name covers bytes from 0x80 up, which would be negative as signed chars and fall
  // under the 0x20 limit; the function compares them as unsigned.
  const Case cases[] = {
      {"alice", true},
      {"Alice.Smith_01", true},
      {"team share", true},
      {"ünïcødé", true},
      {"a-b", true},
      {"..a", true},
      {"a..", true},
      {"...", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"a/", false},
      {"-rf", false},
      {"-", false},
      {std::string("a\0b", 3), false},
      {std::string(1, '\0'), false},
      {"a\nb", false},
      {"a\tb", false},
      {"a\rb", false},
      {"\x1b[31m", false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSafeElement(c.s), c.want) << "IsSafeElement(\"" << c.s << "\")";
  }
}

}  // namespace
}  // namespace nuvaro::path
