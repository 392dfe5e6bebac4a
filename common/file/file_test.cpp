#include "common/file/file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file/file_testing.h"

namespace nuvaro::file {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::Tmpfs;
using testing::WriteFile;

TEST(ReadAll, WholeContentAndErrors) {
  TempDir d;
  const std::string big(20000, 'x');  // longer than one read
  const std::string content = big + '\n' + std::string("\0end", 4);
  WriteFile(d.path() + "/big", content);
  auto r = ReadAll(d.path() + "/big");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, content);
  auto missing = ReadAll(d.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "open " + d.path() + "/none: no such file or directory");
  auto dir = ReadAll(d.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().msg, "read " + d.path() + ": is a directory");
}

TEST(UnitSize, Base1024) {
  struct Case {
    int64_t size;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // exact tie rounds to the even digit
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {-5, "-5 B"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B"},
      {1073741824, "1.0 GB"},
      {int64_t{1} << 50, "1.0 PB"},
      {std::numeric_limits<int64_t>::max(), "8.0 EB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnitSize(c.size), c.want) << c.size;
    EXPECT_EQ(UnitSize(c.size, true), c.want) << c.size;
    EXPECT_EQ(UnitSize(c.size, true, false), c.want) << c.size;  // later flags ignored
  }
}

TEST(UnitSize, Base1000WhenFirstFlagFalse) {
  struct Case {
    int64_t size;
    const char* want;
  } cases[] = {
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1500000, "1.5 MB"},
      {1024, "1.0 KB"},
      {std::numeric_limits<int64_t>::max(), "9.2 EB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnitSize(c.size, false), c.want) << c.size;
    EXPECT_EQ(UnitSize(c.size, false, true), c.want) << c.size;
  }
}

TEST(Exists, Answers) {
  TempDir d;
  WriteFile(d / "f", "x");
  ASSERT_EQ(::symlink((d / "nowhere").c_str(), (d / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink((d / "f").c_str(), (d / "good").c_str()), 0);

  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {d / "f", true},        {d.path(), true},        {d / "good", true},
      {d / "missing", false}, {d / "dangling", false},  // the link is followed
  };
  for (const auto& c : cases) {
    auto r = Exists(c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error().msg;
    EXPECT_EQ(*r, c.want) << c.path;
  }

  // A component that is a file is an error, not "does not exist".
  auto r = Exists(d / "f/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "stat " + (d / "f/x") + ": not a directory");
}

class CopyTest : public ::testing::Test {
 protected:
  TempDir d;
};

TEST_F(CopyTest, OverLongerFileLeavesExactlySource) {
  WriteFile(d / "src", "short");
  WriteFile(d / "dst", std::string(100000, 'L'));
  ASSERT_EQ(::chmod((d / "dst").c_str(), 0640), 0);
  ASSERT_TRUE(Copy(d / "src", d / "dst"));
  EXPECT_EQ(ReadFile(d / "dst"), "short");
  struct stat st;
  ASSERT_EQ(::stat((d / "dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // an existing destination keeps its bits
}

TEST_F(CopyTest, NewDestinationAndLargeStreamedFile) {
  std::string big;
  big.reserve(3 << 20);
  for (int64_t i = 0; big.size() < (3u << 20) + 17; ++i) big += std::to_string(i * 7919) + ",";
  WriteFile(d / "src", big);
  ASSERT_TRUE(Copy(d / "src", d / "dst"));
  EXPECT_EQ(ReadFile(d / "dst"), big);

  // Across filesystems (copy_file_range may refuse; the fallback must copy).
  Tmpfs fs("8m");
  if (!fs.ok()) GTEST_SKIP() << fs.error();
  ASSERT_TRUE(Copy(d / "src", fs / "dst"));
  EXPECT_EQ(ReadFile(fs / "dst"), big);
  ASSERT_TRUE(Copy(fs / "dst", d / "back"));
  EXPECT_EQ(ReadFile(d / "back"), big);
}

TEST_F(CopyTest, OntoItselfIsRefusedAndKeepsTheSource) {
  WriteFile(d / "src", "precious");
  ASSERT_EQ(::link((d / "src").c_str(), (d / "hard").c_str()), 0);
  for (const auto& dst : {d / "src", d / "./src", d / "hard"}) {
    auto r = Copy(d / "src", dst);
    ASSERT_FALSE(r) << dst;
    EXPECT_THAT(r.error().msg, StartsWith("fail to copy, "));
    EXPECT_THAT(r.error().msg, HasSubstr("same file"));
    EXPECT_EQ(ReadFile(d / "src"), "precious") << dst;
  }
}

TEST_F(CopyTest, OntoALinkIsRefused) {
  WriteFile(d / "src", "new");
  WriteFile(d / "victim", "untouched");
  ASSERT_EQ(::symlink((d / "victim").c_str(), (d / "link").c_str()), 0);
  ASSERT_EQ(::symlink((d / "created").c_str(), (d / "dangling").c_str()), 0);

  auto r = Copy(d / "src", d / "link");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "fail to create dst file, open " + (d / "link") + ": too many levels of symbolic links");
  EXPECT_EQ(ReadFile(d / "victim"), "untouched");

  r = Copy(d / "src", d / "dangling");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().msg, StartsWith("fail to create dst file, "));
  EXPECT_FALSE(std::filesystem::exists(d / "created"));
}

TEST_F(CopyTest, SourceLinkIsFollowed) {
  WriteFile(d / "target", "content");
  ASSERT_EQ(::symlink((d / "target").c_str(), (d / "link").c_str()), 0);
  ASSERT_TRUE(Copy(d / "link", d / "dst"));
  EXPECT_EQ(ReadFile(d / "dst"), "content");
  struct stat st;
  ASSERT_EQ(::lstat((d / "dst").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(CopyTest, Errors) {
  ASSERT_EQ(::mkdir((d / "dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((d / "dir").c_str(), (d / "dirlink").c_str()), 0);
  WriteFile(d / "src", "x");

  struct Case {
    std::string src, dst, want;
  } cases[] = {
      {d / "missing", d / "o1", "fail to open src file, open " + (d / "missing") + ": no such file or directory"},
      {d / "src", d / "nodir/o2", "fail to create dst file, open " + (d / "nodir/o2") + ": no such file or directory"},
      {d / "dir", d / "o3", "fail to copy, read " + (d / "dir") + ": is a directory"},
      {d / "dirlink", d / "o4", "fail to copy, read " + (d / "dirlink") + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto r = Copy(c.src, c.dst);
    ASSERT_FALSE(r) << c.src;
    EXPECT_EQ(r.error().msg, c.want);
  }
  // The destination was created before the copy failed and stays.
  EXPECT_EQ(ReadFile(d / "o4"), "");
}

TEST_F(CopyTest, PipeWithoutWriterDoesNotHang) {
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
  ASSERT_TRUE(Copy(d / "fifo", d / "dst"));
  EXPECT_EQ(ReadFile(d / "dst"), "");
}

TEST_F(CopyTest, IntoAFullFilesystem) {
  Tmpfs fs("64k");
  if (!fs.ok()) GTEST_SKIP() << fs.error();
  WriteFile(d / "src", std::string(1 << 20, 'z'));
  auto r = Copy(d / "src", fs / "dst");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().msg, StartsWith("fail to copy, "));
  EXPECT_THAT(r.error().msg, HasSubstr("no space left on device"));
  EXPECT_TRUE(std::filesystem::exists(fs / "dst"));  // the partial file stays
}

TEST_F(CopyTest, CopyAtNeverFollowsTheSource) {
  WriteFile(d / "secret", "s");
  ASSERT_EQ(::symlink((d / "secret").c_str(), (d / "link").c_str()), 0);
  Fd dir(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  auto r = CopyAt(dir.get(), "link", d / "link", dir.get(), "out", d / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "fail to open src file, open " + (d / "link") + ": too many levels of symbolic links");
  EXPECT_FALSE(std::filesystem::exists(d / "out"));

  ASSERT_TRUE(CopyAt(dir.get(), "secret", d / "secret", dir.get(), "out", d / "out"));
  EXPECT_EQ(ReadFile(d / "out"), "s");
}

TEST(DirUsage, Sums) {
  TempDir d;
  ASSERT_EQ(::mkdir((d / "empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d / "empty/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d / "tree").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d / "tree/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d / "tree/a/b").c_str(), 0755), 0);
  WriteFile(d / "tree/f1", std::string(10, 'x'));
  WriteFile(d / "tree/a/f2", std::string(200, 'x'));
  WriteFile(d / "tree/a/b/f3", std::string(3000, 'x'));
  WriteFile(d / "big", std::string(1 << 20, 'x'));
  ASSERT_EQ(::mkdir((d / "links").c_str(), 0755), 0);
  const std::string target = d / "big";
  ASSERT_EQ(::symlink(target.c_str(), (d / "links/tobig").c_str()), 0);
  ASSERT_EQ(::symlink((d / "tree").c_str(), (d / "links/totree").c_str()), 0);
  ASSERT_EQ(::symlink((d / "tree").c_str(), (d / "rootlink").c_str()), 0);

  struct Case {
    std::string path;
    int64_t want;
  } cases[] = {
      {d / "empty", 0},
      {d / "tree", 3210},
      {d / "big", 1 << 20},                                                      // the root itself a file
      {d / "links", static_cast<int64_t>(target.size() + (d / "tree").size())},  // links counted as themselves
      {d / "rootlink", static_cast<int64_t>((d / "tree").size())},               // the root is not followed either
  };
  for (const auto& c : cases) {
    auto r = DirUsage(c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error().msg;
    EXPECT_EQ(*r, c.want) << c.path;
  }

  int64_t partial = -1;
  auto r = DirUsage(d / "missing", &partial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "fail to read dir, lstat " + (d / "missing") + ": no such file or directory");
  EXPECT_EQ(partial, 0);
}

TEST(DirUsage, FailureMidWalkKeepsThePartialSum) {
  TempDir d;
  // Name order: "a" (a file) is counted, then the deep chain under "b" runs
  // out of descriptors.
  WriteFile(d / "a", std::string(777, 'x'));
  int maxFd = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    maxFd = std::max(maxFd, std::stoi(e.path().filename().string()));
  }
  // Deeper than the descriptors left under the limit set below.
  std::string p = d / "b";
  for (int i = 0; i < maxFd + 20; ++i) {
    ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
    p += "/d";
  }
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(maxFd + 10);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  int64_t partial = -1;
  auto r = DirUsage(d.path(), &partial);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().msg, StartsWith("fail to read dir, open " + (d / "b")));
  EXPECT_THAT(r.error().msg, HasSubstr("too many open files"));
  EXPECT_EQ(partial, 777);
}

TEST(DirUsage, VanishingChildrenAreSkipped) {
  TempDir d;
  WriteFile(d / "steady", std::string(42, 'x'));
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    const std::string sub = d / "churn";
    while (!stop.load()) {
      std::filesystem::create_directories(sub + "/x/y");
      for (int i = 0; i < 8; ++i) WriteFile(sub + "/x/y/f" + std::to_string(i), "1");
      std::filesystem::remove_all(sub);
    }
  });
  int errors = 0;
  std::string first;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  while (std::chrono::steady_clock::now() < until) {
    auto r = DirUsage(d.path());
    if (!r) {
      if (errors++ == 0) first = r.error().msg;
    } else {
      EXPECT_GE(*r, 42);
    }
  }
  stop = true;
  churn.join();
  EXPECT_EQ(errors, 0) << first;
}

}  // namespace
}  // namespace nuvaro::file
