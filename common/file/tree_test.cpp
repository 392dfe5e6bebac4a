#include "common/file/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file/file_testing.h"

namespace nuvaro::file {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

TEST(ReadDirNames, SortedWithoutDots) {
  TempDir d;
  for (const char* n : {"b", "a", ".hidden", "B", "~x"}) WriteFile(d / n, "");
  ASSERT_EQ(::mkdir((d / "c").c_str(), 0755), 0);
  auto fd = OpenDirAt(AT_FDCWD, d.path(), d.path());
  ASSERT_TRUE(fd);
  auto names = ReadDirNames(fd->get(), d.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "B", "a", "b", "c", "~x"}));
}

TEST(OpenDirAt, RefusesLinksAndFiles) {
  TempDir d;
  ASSERT_EQ(::mkdir((d / "dir").c_str(), 0755), 0);
  WriteFile(d / "file", "");
  ASSERT_EQ(::symlink((d / "dir").c_str(), (d / "link").c_str()), 0);
  struct Case {
    const char* name;
    const char* cause;
  } cases[] = {
      {"link", "not a directory"},
      {"file", "not a directory"},
      {"missing", "no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = OpenDirAt(AT_FDCWD, d / c.name, d / c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().msg, "open " + (d / c.name) + ": " + c.cause);
  }
  EXPECT_TRUE(OpenDirAt(AT_FDCWD, d / "dir", d / "dir"));
}

// A tree holding links to a folder and a file outside it.
class RemoveAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(d / "outside/inner");
    WriteFile(d / "outside/keep", "keep");
    WriteFile(d / "outside/inner/keep2", "keep2");
    fs::create_directories(d / "tree/a/b/c");
    WriteFile(d / "tree/f", "1");
    WriteFile(d / "tree/a/b/c/g", "2");
    ASSERT_EQ(::symlink((d / "outside").c_str(), (d / "tree/a/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((d / "outside/keep").c_str(), (d / "tree/a/b/filelink").c_str()), 0);
    ASSERT_EQ(::mkfifo((d / "tree/fifo").c_str(), 0644), 0);
  }
  void ExpectOutsideIntact() {
    EXPECT_EQ(ReadFile(d / "outside/keep"), "keep");
    EXPECT_EQ(ReadFile(d / "outside/inner/keep2"), "keep2");
  }
  TempDir d;
};

TEST_F(RemoveAllTest, RemovesTreeButNeverLinkTargets) {
  ASSERT_TRUE(RemoveAll(d / "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "tree")));
  ExpectOutsideIntact();
}

TEST_F(RemoveAllTest, RootLinkRemovesOnlyTheLink) {
  ASSERT_EQ(::symlink((d / "outside").c_str(), (d / "rootlink").c_str()), 0);
  ASSERT_TRUE(RemoveAll(d / "rootlink"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "rootlink")));
  ExpectOutsideIntact();
}

TEST_F(RemoveAllTest, AtAnOpenDirectory) {
  Fd dir(::open((d / "tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  ASSERT_TRUE(RemoveAllAt(dir.get(), "a", d / "tree/a"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "tree/a")));
  EXPECT_TRUE(fs::exists(d / "tree/f"));
  ASSERT_TRUE(RemoveAllAt(dir.get(), "f", d / "tree/f"));
  EXPECT_FALSE(fs::exists(d / "tree/f"));
  EXPECT_TRUE(RemoveAllAt(dir.get(), "missing", d / "tree/missing"));
  ExpectOutsideIntact();
}

TEST_F(RemoveAllTest, MissingAndFileRoots) {
  EXPECT_TRUE(RemoveAll(d / "missing"));
  EXPECT_TRUE(RemoveAll(d / "tree/f"));
  EXPECT_FALSE(fs::exists(d / "tree/f"));
  EXPECT_TRUE(fs::exists(d / "tree/a"));
}

TEST_F(RemoveAllTest, FailureIsReported) {
  // A mount point cannot be removed: the error names it and the rest of the
  // walk up to it is gone.
  testing::Tmpfs mnt("1m");
  if (!mnt.ok()) GTEST_SKIP() << mnt.error();
  auto r = RemoveAll(fs::path(mnt.path()).parent_path().string() + "/" + fs::path(mnt.path()).filename().string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "unlinkat " + mnt.path() + ": device or resource busy");
}

}  // namespace
}  // namespace nuvaro::file
