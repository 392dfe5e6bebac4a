/*
 * Checks how errors are built, carried and wrapped: errno to kind and text, Result holding either
 * a value or an Error, and Wrap adding context in front of a cause. The tests compare whole
 * messages, so a change in wording or separators fails here.
 */
#include "platform/error/error.h"

#include <gtest/gtest.h>

namespace nuvaro {
namespace {

TEST(SysError, RendersOpPathAndLowerCaseText) {
  struct Case {
    int errnum;
    ErrKind kind;
    const char* text;
  };
  // The expected texts are the C library's own, lower-cased, so they depend on glibc's wording in
  // an untranslated locale. EIO has no case in kindOf and shows the fallback to Other.
  const Case cases[] = {
      {ENOENT, ErrKind::NotExist, "open /x: no such file or directory"},
      {EEXIST, ErrKind::Exist, "open /x: file exists"},
      {EACCES, ErrKind::Permission, "open /x: permission denied"},
      {EIO, ErrKind::Other, "open /x: input/output error"},
  };
  for (const auto& c : cases) {
    Error e = SysError("open", "/x", c.errnum);
    EXPECT_EQ(e.msg, c.text);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.sys, c.errnum);
  }
  EXPECT_EQ(SysError("statfs", ENOENT).msg, "statfs: no such file or directory");
  Error bare = ErrnoError(EEXIST);
  EXPECT_EQ(bare.msg, "file exists");
  EXPECT_EQ(bare.kind, ErrKind::Exist);
  EXPECT_EQ(bare.sys, EEXIST);
}

TEST(Result, CarriesValueOrError) {
  auto ok = []() -> Result<int> { return 7; }();
  // Errf without a kind leaves Other, and its std::unexpected converts to Result<int> on return.
  auto bad = []() -> Result<int> { return Errf("fail to get user, {}", "gone"); }();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "fail to get user, gone");
  EXPECT_EQ(bad.error().kind, ErrKind::Other);
}

TEST(Wrap, PrefixesContextAndKeepsKindAndErrno) {
  // The first two causes carry an errno; the last two have sys 0, which must survive wrapping as
  // well.
  const Error causes[] = {
      SysError("open", "/x", ENOENT),
      SysError("mkdir", "/y", EEXIST),
      Error(ErrKind::TokenExpired, "token is expired"),
      Error("plain"),
  };
  for (const auto& cause : causes) {
    SCOPED_TRACE(cause.msg);
    Error once = Wrap(cause, "fail to get user, {}").error();
    EXPECT_EQ(once.msg, "fail to get user, " + cause.msg);
    EXPECT_EQ(once.kind, cause.kind);
    EXPECT_EQ(once.sys, cause.sys);
    // Twice over, with arguments before the cause's text.
    Error twice = Wrap(once, "fail to add folder, dir={}, {}", "/srv/a").error();
    EXPECT_EQ(twice.msg, "fail to add folder, dir=/srv/a, fail to get user, " + cause.msg);
    EXPECT_EQ(twice.kind, cause.kind);
    EXPECT_EQ(twice.sys, cause.sys);
    // Arguments fill the placeholders from the left and the cause comes last: 7 takes the first,
    // cause.msg the second.
    Error chosen = Wrap(ErrKind::Invalid, cause, "bad {}: {}", 7).error();
    EXPECT_EQ(chosen.msg, "bad 7: " + cause.msg);
    EXPECT_EQ(chosen.kind, ErrKind::Invalid);
    EXPECT_EQ(chosen.sys, cause.sys);
  }
  Result<int> r = Wrap(SysError("stat", "/z", EACCES), "fail to stat, {}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrKind::Permission));
}

}  // namespace
}  // namespace nuvaro
