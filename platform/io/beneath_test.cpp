/*
 * Runs OpenBeneath on a real tree in a temporary folder, with links that stay inside, lead out or
 * loop. Paths without an absolute link are mostly settled by the kernel, while those through "abs"
 * or "top" need the walk, so several checks come in pairs that must agree. The fixture's open
 * helper supplies the root and the fixed name "/shown", which lets the tests compare error texts
 * exactly.
 */
#include "platform/io/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/files.h"
#include "tests/support/tempdir.h"

namespace nuvaro::io {
namespace {

// root/a/f ("x"), and links: a/in (relative, inside), abs (absolute, to
// root/a), top (absolute, to root itself), out (absolute, outside), up
// (relative, climbing out), loop (to itself).
class BeneathTest : public ::testing::Test {
 protected:
  // "secret" lies beside root and can be read, so a lookup that got out would succeed and be
  // noticed instead of failing on a missing file.
  void SetUp() override {
    ASSERT_EQ(::mkdir(d.Sub("root").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(d.Sub("root/a").c_str(), 0755), 0);
    testsupport::PutFile(d.Sub("root/a/f"), "x");
    testsupport::PutFile(d.Sub("secret"), "s");
    ASSERT_EQ(::symlink("../a/f", d.Sub("root/a/in").c_str()), 0);
    ASSERT_EQ(::symlink(d.Sub("root/a").c_str(), d.Sub("root/abs").c_str()), 0);
    ASSERT_EQ(::symlink(d.Sub("root").c_str(), d.Sub("root/top").c_str()), 0);
    ASSERT_EQ(::symlink(d.Path().c_str(), d.Sub("root/out").c_str()), 0);
    ASSERT_EQ(::symlink("..", d.Sub("root/up").c_str()), 0);
    ASSERT_EQ(::symlink("loop", d.Sub("root/loop").c_str()), 0);
    rootDir = d.Sub("root");
    rootFd.reset(::open(rootDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(rootFd);
  }

  Result<Fd> open(std::string_view rel, int flags, mode_t mode = 0, Last last = Last::Follow,
                  std::string* why = nullptr) {
    // Root only views rootDir, which the fixture keeps alive for the call.
    return OpenBeneath(Root{rootFd.get(), rootDir}, rel, "/shown", flags, mode, last, why);
  }

  // A read error becomes text in angle brackets, so a failed comparison shows it.
  static std::string content(const Fd& fd) {
    auto s = ReadToEnd(fd.get());
    return s ? *s : "<" + s.error().msg + ">";
  }

  // Members are destroyed in reverse order, so rootFd is closed before d goes.
  testsupport::TempDir d;
  std::string rootDir;
  Fd rootFd;
};

// The longest path, "top/abs/../a/./f", restarts at the root for top, enters a through abs, leaves
// it by "..", enters a again, skips "." and opens f.
TEST_F(BeneathTest, FollowsLinksThatStayInside) {
  // Links the kernel follows itself and absolute ones only the walk can.
  for (const char* rel : {"a/f", "a/in", "abs/f", "abs/in", "top/a/f", "top/abs/../a/./f", "a/../abs/f"}) {
    SCOPED_TRACE(rel);
    auto fd = open(rel, O_RDONLY);
    ASSERT_TRUE(fd) << fd.error().msg;
    EXPECT_EQ(content(*fd), "x");
  }
  // A walk that ends on a folder opens that folder.
  for (const char* rel : {".", "top", "abs", "abs/.."}) {
    SCOPED_TRACE(rel);
    // "abs/.." enters a and drops it again, so the names run out with no folder entered and the
    // root is opened through ".".
    auto fd = open(rel, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd) << fd.error().msg;
    struct stat st {};
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

// The refusal comes at the step that leaves the root, before "secret" is looked up.
// "a/../../secret" enters a, drops it, and fails on the second ".."; "top/.." fails because top
// leads back to the root, which has nothing above it.
TEST_F(BeneathTest, RefusesWhatLeadsOut) {
  struct Case {
    const char* rel;
    std::string why;
  };
  const Case cases[] = {
      {"out/secret", "link to '" + d.Path() + "'"}, {"abs/../out/secret", "link to '" + d.Path() + "'"},
      {"up/secret", "\"..\" above the root"},       {"../secret", "\"..\" above the root"},
      {"a/../../secret", "\"..\" above the root"},  {"top/..", "\"..\" above the root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    std::string why;
    auto fd = open(c.rel, O_RDONLY, 0, Last::Follow, &why);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().kind, ErrKind::Permission);
    EXPECT_EQ(fd.error().sys, EACCES);
    // The message names only what the caller passed as shown; the link's target appears in why
    // alone.
    EXPECT_EQ(fd.error().msg, "open /shown: permission denied");
    EXPECT_EQ(why, c.why);
  }
}

TEST_F(BeneathTest, LastElementAndErrors) {
  // Not followed as the last element: the link itself with O_PATH, ELOOP
  // otherwise, on the kernel's path and on the walk alike.
  for (const char* rel : {"abs", "top/abs"}) {
    SCOPED_TRACE(rel);
    // The kernel settles "abs" itself, while "top/abs" crosses an absolute link first and so ends
    // in the walk.
    auto link = open(rel, O_PATH, 0, Last::NoFollow);
    ASSERT_TRUE(link) << link.error().msg;
    struct stat st {};
    // With AT_EMPTY_PATH the empty name describes the descriptor itself, here the link.
    ASSERT_EQ(::fstatat(link->get(), "", &st, AT_EMPTY_PATH), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    auto refused = open(rel, O_RDONLY, 0, Last::NoFollow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sys, ELOOP);
  }

  struct Case {
    const char* rel;
    int flags;
    int err;
  };
  // "abs/f/x" fails because f is a file with a name still to come. "loop" gets ELOOP from the
  // kernel, "top/loop" from the walk's own count of links.
  const Case cases[] = {
      {"abs/none", O_RDONLY, ENOENT},         {"abs/f/x", O_RDONLY, ENOTDIR}, {"abs/f", O_PATH | O_DIRECTORY, ENOTDIR},
      {"a/f", O_PATH | O_DIRECTORY, ENOTDIR}, {"loop", O_RDONLY, ELOOP},      {"top/loop", O_RDONLY, ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto fd = open(c.rel, c.flags);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().sys, c.err) << fd.error().msg;
    EXPECT_TRUE(fd.error().msg.starts_with("open /shown: ")) << fd.error().msg;
  }
  // The explicit length keeps the bytes after the NUL; from a plain literal the view would be just
  // "a".
  auto nul = open(std::string_view("a\0f", 3), O_RDONLY);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().sys, EINVAL);
  // PATH_MAX bytes is the shortest length refused for want of room for the NUL.
  auto longName = open(std::string(PATH_MAX, 'n'), O_RDONLY);
  ASSERT_FALSE(longName);
  EXPECT_EQ(longName.error().sys, ENAMETOOLONG);
}

TEST_F(BeneathTest, CreatesAMissingLastElement) {
  // The kernel creates the first file; the second is created by the walk, after it has followed
  // abs into a.
  for (const char* rel : {"a/new1", "abs/new2"}) {
    SCOPED_TRACE(rel);
    auto fd = open(rel, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd) << fd.error().msg;
    ASSERT_TRUE(WriteAll(fd->get(), "new"));
    struct stat st {};
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    // 0600 has no group or other bits, so a usual umask leaves it unchanged.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(testsupport::GetFile(d.Sub("root/a/new2")), "new");
  // Never through a link as the last element, not even a dangling one inside.
  ASSERT_EQ(::symlink("a/made", d.Sub("root/dangling").c_str()), 0);
  // Going through top forces the walk, which finds the link itself and refuses it before any open
  // with O_CREAT.
  auto fd = open("top/dangling", O_WRONLY | O_CREAT, 0600, Last::NoFollow);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().sys, ELOOP);
}

}  // namespace
}  // namespace nuvaro::io
