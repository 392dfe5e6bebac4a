/*
 * Runs the tree helpers against real directories and compares their results, their error texts and
 * what is left on disk. The listing test passes the descriptor from OpenDirAt on to ReadDirNames,
 * which is how the two are meant to be combined. The removal tests share a fixture whose tree
 * holds links leading out of it, so they can check that the tree is gone and that the link targets
 * kept their contents.
 */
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
#include "tests/support/tempdir.h"

namespace nuvaro::file {
namespace {

using testing::ReadFile;
using testing::WriteFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

TEST(ReadDirNames, SortedWithoutDots) {
  TempDir d;
  // Byte order puts "." (0x2e) before "B" (0x42), "a" (0x61) and "~" (0x7e). The names are created
  // out of order and in mixed case so that neither creation order nor a case-blind sort gives the
  // expected list.
  for (const char* n : {"b", "a", ".hidden", "B", "~x"}) WriteFile(d.Sub(n), "");
  ASSERT_EQ(::mkdir(d.Sub("c").c_str(), 0755), 0);
  auto fd = OpenDirAt(AT_FDCWD, d.Path(), d.Path());
  ASSERT_TRUE(fd);
  auto names = ReadDirNames(fd->get(), d.Path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "B", "a", "b", "c", "~x"}));
}

TEST(OpenDirAt, RefusesLinksAndFiles) {
  TempDir d;
  ASSERT_EQ(::mkdir(d.Sub("dir").c_str(), 0755), 0);
  WriteFile(d.Sub("file"), "");
  // The link leads to a directory that opens under its own name below, so the refusal can only
  // come from the link itself.
  ASSERT_EQ(::symlink(d.Sub("dir").c_str(), d.Sub("link").c_str()), 0);
  struct Case {
    const char* name;
    const char* cause;
  } cases[] = {
      {"link", "not a directory"},
      {"file", "not a directory"},
      {"missing", "no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = OpenDirAt(AT_FDCWD, d.Sub(c.name), d.Sub(c.name));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().msg, "open " + d.Sub(c.name) + ": " + c.cause);
  }
  EXPECT_TRUE(OpenDirAt(AT_FDCWD, d.Sub("dir"), d.Sub("dir")));
}

// A tree holding links to a folder and a file outside it.
class RemoveAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(d.Sub("outside/inner"));
    WriteFile(d.Sub("outside/keep"), "keep");
    WriteFile(d.Sub("outside/inner/keep2"), "keep2");
    fs::create_directories(d.Sub("tree/a/b/c"));
    WriteFile(d.Sub("tree/f"), "1");
    WriteFile(d.Sub("tree/a/b/c/g"), "2");
    ASSERT_EQ(::symlink(d.Sub("outside").c_str(), d.Sub("tree/a/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink(d.Sub("outside/keep").c_str(), d.Sub("tree/a/b/filelink").c_str()), 0);
    // Opening a FIFO for reading blocks until a writer comes, so a removal that opened each entry
    // would hang here.
    ASSERT_EQ(::mkfifo(d.Sub("tree/fifo").c_str(), 0644), 0);
  }
  void ExpectOutsideIntact() {
    EXPECT_EQ(ReadFile(d.Sub("outside/keep")), "keep");
    EXPECT_EQ(ReadFile(d.Sub("outside/inner/keep2")), "keep2");
  }
  TempDir d;
};

TEST_F(RemoveAllTest, RemovesTreeButNeverLinkTargets) {
  ASSERT_TRUE(RemoveAll(d.Sub("tree")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.Sub("tree"))));
  ExpectOutsideIntact();
}

TEST_F(RemoveAllTest, RootLinkRemovesOnlyTheLink) {
  ASSERT_EQ(::symlink(d.Sub("outside").c_str(), d.Sub("rootlink").c_str()), 0);
  ASSERT_TRUE(RemoveAll(d.Sub("rootlink")));
  // symlink_status looks at the entry itself. A plain exists would follow the link and answer for
  // its target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.Sub("rootlink"))));
  ExpectOutsideIntact();
}

TEST_F(RemoveAllTest, AtAnOpenDirectory) {
  Fd dir(::open(d.Sub("tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  // "a" is looked up from the descriptor; its sibling f must survive this call.
  ASSERT_TRUE(RemoveAllAt(dir.get(), "a", d.Sub("tree/a")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.Sub("tree/a"))));
  EXPECT_TRUE(fs::exists(d.Sub("tree/f")));
  ASSERT_TRUE(RemoveAllAt(dir.get(), "f", d.Sub("tree/f")));
  EXPECT_FALSE(fs::exists(d.Sub("tree/f")));
  EXPECT_TRUE(RemoveAllAt(dir.get(), "missing", d.Sub("tree/missing")));
  ExpectOutsideIntact();
}

TEST_F(RemoveAllTest, MissingAndFileRoots) {
  EXPECT_TRUE(RemoveAll(d.Sub("missing")));
  EXPECT_TRUE(RemoveAll(d.Sub("tree/f")));
  EXPECT_FALSE(fs::exists(d.Sub("tree/f")));
  EXPECT_TRUE(fs::exists(d.Sub("tree/a")));
}

TEST_F(RemoveAllTest, FailureIsReported) {
  // A mount point cannot be removed: the error names it and the rest of the
  // walk up to it is gone.
  testsupport::Tmpfs mnt("1m");
  // Without a mount there is nothing busy to remove, so the test is skipped, not failed.
  if (!mnt.Ok()) GTEST_SKIP() << mnt.Error();
  auto r = RemoveAll(fs::path(mnt.Path()).parent_path().string() + "/" + fs::path(mnt.Path()).filename().string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "unlinkat " + mnt.Path() + ": device or resource busy");
}

}  // namespace
}  // namespace nuvaro::file
