/*
 * Checks the removal and mount helpers against the real filesystem. Objects live in inner scopes
 * and their paths are copied out, so that the checks after the scope see what the destructors left
 * behind. The tmpfs test needs the right to mount and fails without it.
 */
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace nuvaro::testsupport {
namespace {

// lstat, so that a link counts as existing even when its target does not.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(TempDir, RemovesItsTreeButNeverFollowsLinks) {
  // Declared outside the inner scope, so the link targets outlive t and can be checked after its
  // removal.
  TempDir outside;
  std::ofstream(outside.Sub("keep.txt")) << "keep";
  ASSERT_EQ(::mkdir(outside.Sub("keepdir").c_str(), 0755), 0);
  std::ofstream(outside.Sub("keepdir/inner.txt")) << "inner";

  std::string path;
  {
    TempDir t;
    path = t.Path();
    ASSERT_TRUE(exists(path));
    ASSERT_EQ(::mkdir(t.Sub("a").c_str(), 0755), 0);
    // Removing an empty folder takes write permission on its parent, not on the folder itself.
    ASSERT_EQ(::mkdir(t.Sub("a/b").c_str(), 0500), 0);  // read-only folder
    std::ofstream(t.Sub("a/f.txt")) << "x";
    ASSERT_EQ(::symlink(outside.Sub("keepdir").c_str(), t.Sub("a/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink(outside.Sub("keep.txt").c_str(), t.Sub("filelink").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent", t.Sub("dangling").c_str()), 0);
  }
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(exists(outside.Sub("keep.txt")));
  EXPECT_TRUE(exists(outside.Sub("keepdir/inner.txt")));
}

TEST(TempDir, RemoveAllCases) {
  TempDir t;
  EXPECT_TRUE(RemoveAll(t.Sub("missing")));
  std::ofstream(t.Sub("file")) << "x";
  EXPECT_TRUE(RemoveAll(t.Sub("file")));
  EXPECT_FALSE(exists(t.Sub("file")));
  ASSERT_EQ(::symlink(t.Path().c_str(), t.Sub("self").c_str()), 0);
  EXPECT_TRUE(RemoveAll(t.Sub("self")));  // the link only, not its target
  EXPECT_TRUE(exists(t.Path()));
}

TEST(Tmpfs, HoldsNoMoreThanItsSizeAndGoesAway) {
  std::string path;
  {
    Tmpfs t("64k");
    ASSERT_TRUE(t.Ok()) << t.Error();
    path = t.Path();
    struct statfs sf;
    ASSERT_EQ(::statfs(path.c_str(), &sf), 0);
    EXPECT_EQ(sf.f_type, 0x01021994);  // TMPFS_MAGIC
    int fd = ::open(t.Sub("f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'x');
    int err = 0;
    // 64 chunks of 4096 bytes are 256 KiB, four times the mount's size, so a write must fail
    // before the loop runs out.
    for (int i = 0; i < 64 && err == 0; i++) {
      if (::write(fd, chunk.data(), chunk.size()) < 0) err = errno;
    }
    ::close(fd);
    EXPECT_EQ(err, ENOSPC);
  }
  // A folder that is still a mount point cannot be removed, so this also shows that the unmount
  // came first.
  EXPECT_FALSE(exists(path));
}

}  // namespace
}  // namespace nuvaro::testsupport
