#include "platform/error/error.h"

#include <gtest/gtest.h>

namespace nuvaro {
namespace {

TEST(SysError, RendersOpPathAndLowerCaseText) {
  struct Case { int errnum; ErrKind kind; const char* text; };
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
}

TEST(Result, CarriesValueOrError) {
  auto ok = []() -> Result<int> { return 7; }();
  auto bad = []() -> Result<int> { return Errf("fail to get user, {}", "gone"); }();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "fail to get user, gone");
  EXPECT_EQ(bad.error().kind, ErrKind::Other);
}

}  // namespace
}  // namespace nuvaro
