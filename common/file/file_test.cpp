/*
 * Checks the file helpers against real files in temporary folders, comparing content, mode bits,
 * owners and error texts. Small tmpfs mounts supply a full disk and a second filesystem; where one
 * cannot be set up, the rest of that test is skipped. The Copy tests share a fixture that holds a
 * folder, while other tests on files make their own. Some tests change state of the whole process,
 * the umask or the descriptor limit, and set it back afterwards.
 */
#include "common/file/file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file/file_testing.h"
#include "common/file/tree.h"
#include "tests/support/tempdir.h"

namespace nuvaro::file {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::WriteFile;
using testsupport::TempDir;
using testsupport::Tmpfs;

TEST(ReadAll, WholeContentAndErrors) {
  TempDir d;
  const std::string big(20000, 'x');  // longer than one read
  // 20005 bytes in all. The length 4 is needed because the literal starts with a zero byte, at
  // which a plain C string would end.
  const std::string content = big + '\n' + std::string("\0end", 4);
  WriteFile(d.Path() + "/big", content);
  auto r = ReadAll(d.Path() + "/big");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, content);
  auto missing = ReadAll(d.Path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "open " + d.Path() + "/none: no such file or directory");
  // A folder can be opened read-only, so the failure comes from the read and the text names that
  // step.
  auto dir = ReadAll(d.Path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().msg, "read " + d.Path() + ": is a directory");
}

// The names in folder d, sorted.
std::vector<std::string> namesIn(const std::string& d) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(d)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Needs the right to change owners: chown to foreign ids fails for an ordinary user, and the
// helper repeats that chown on its temporary file.
TEST(WriteFileAtomic, KeepsModeOwnerAndLinks) {
  TempDir d;

  // A new file: the mode given, whatever the umask.
  mode_t old = ::umask(0077);
  // Under umask 0077 a plain create would turn 0644 into 0600; the check below shows that the mode
  // is set explicitly.
  ASSERT_TRUE(WriteFileAtomic(d.Sub("new.conf"), "a"));
  ASSERT_TRUE(WriteFileAtomic(d.Sub("secret"), "s", 0600));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(d.Sub("new.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(d.Sub("secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An existing file keeps its mode and owner.
  WriteFile(d.Sub("old.conf"), "x");
  ASSERT_EQ(::chmod(d.Sub("old.conf").c_str(), 0640), 0);
  ASSERT_EQ(::chown(d.Sub("old.conf").c_str(), 4321, 4322), 0);
  // The 0600 passed here must lose to the file's own 0640.
  ASSERT_TRUE(WriteFileAtomic(d.Sub("old.conf"), "[global]\n", 0600));
  ASSERT_EQ(::stat(d.Sub("old.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(ReadFile(d.Sub("old.conf")), "[global]\n");

  // A link stays a link; its target gets the text.
  ASSERT_EQ(::symlink("old.conf", d.Sub("link.conf").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(d.Sub("link.conf"), "b"));
  struct stat lst;
  ASSERT_EQ(::lstat(d.Sub("link.conf").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_EQ(ReadFile(d.Sub("old.conf")), "b");

  // No temporary file stays behind.
  EXPECT_EQ(namesIn(d.Path()), (std::vector<std::string>{"link.conf", "new.conf", "old.conf", "secret"}));
}

// Covers two failure points: no temporary can be made at all, and the disk fills up while the
// temporary is being written.
TEST(WriteFileAtomic, FailureKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir d;
  auto r = WriteFileAtomic(d.Sub("nofolder/smb.conf"), "x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().msg, StartsWith("open " + d.Sub("nofolder/.smb.conf.tmp")));
  EXPECT_THAT(r.error().msg, HasSubstr(": no such file or directory"));
  EXPECT_EQ(r.error().sys, ENOENT);

  Tmpfs fs("64k");
  if (!fs.Ok()) GTEST_SKIP() << fs.Error();
  WriteFile(fs.Sub("resolv.conf"), "nameserver 127.0.0.1\n");
  // 1 MiB cannot fit into the 64k mount, so the write ends in ENOSPC before the rename and the old
  // text survives.
  auto full = WriteFileAtomic(fs.Sub("resolv.conf"), std::string(1 << 20, 'z'));
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error().msg, StartsWith("write " + fs.Sub(".resolv.conf.tmp")));
  EXPECT_EQ(full.error().sys, ENOSPC);
  EXPECT_EQ(ReadFile(fs.Sub("resolv.conf")), "nameserver 127.0.0.1\n");
  EXPECT_EQ(namesIn(fs.Path()), (std::vector<std::string>{"resolv.conf"}));
}

// 1048575 is one byte short of the M range: it stays in K, where 1023.999 rounds to 1024.0.
// Negative sizes, down to the minimum, are printed as bytes without division. The maximum, 2^63 -
// 1, is divided by 2^60 and reaches the last prefix.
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
    // Two flags select the template overload, which passes on just the first.
    EXPECT_EQ(UnitSize(c.size, true, false), c.want) << c.size;  // later flags ignored
  }
}

// 1024 / 1000 is 1.024 and prints as 1.0; the maximum gives 9.2 here against 8.0 in base 1024.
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
  WriteFile(d.Sub("f"), "x");
  ASSERT_EQ(::symlink(d.Sub("nowhere").c_str(), d.Sub("dangling").c_str()), 0);
  ASSERT_EQ(::symlink(d.Sub("f").c_str(), d.Sub("good").c_str()), 0);

  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {d.Sub("f"), true},        {d.Path(), true},           {d.Sub("good"), true},
      {d.Sub("missing"), false}, {d.Sub("dangling"), false},  // the link is followed
  };
  for (const auto& c : cases) {
    auto r = Exists(c.path);
    // Absence is an answer, so even the false cases must come back without an error.
    ASSERT_TRUE(r) << c.path << ": " << r.error().msg;
    EXPECT_EQ(*r, c.want) << c.path;
  }

  // A component that is a file is an error, not "does not exist".
  auto r = Exists(d.Sub("f/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "stat " + d.Sub("f/x") + ": not a directory");
}

// googletest builds a new fixture object for each test, so each gets a folder of its own.
class CopyTest : public ::testing::Test {
 protected:
  TempDir d;
};

// The old 100000 bytes must be cut to 5; writing over the start without truncating would leave
// 99995 bytes of the old content behind.
TEST_F(CopyTest, OverLongerFileLeavesExactlySource) {
  WriteFile(d.Sub("src"), "short");
  WriteFile(d.Sub("dst"), std::string(100000, 'L'));
  ASSERT_EQ(::chmod(d.Sub("dst").c_str(), 0640), 0);
  ASSERT_TRUE(Copy(d.Sub("src"), d.Sub("dst")));
  EXPECT_EQ(ReadFile(d.Sub("dst")), "short");
  struct stat st;
  ASSERT_EQ(::stat(d.Sub("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // an existing destination keeps its bits
}

TEST_F(CopyTest, NewDestinationAndLargeStreamedFile) {
  std::string big;
  big.reserve(3 << 20);
  // Growing multiples make a text that does not simply repeat, so a chunk lost or put in the wrong
  // place shows. At over 3 MiB it also exceeds the 128 KiB buffer of the read and write loop many
  // times.
  for (int64_t i = 0; big.size() < (3u << 20) + 17; ++i) big += std::to_string(i * 7919) + ",";
  WriteFile(d.Sub("src"), big);
  ASSERT_TRUE(Copy(d.Sub("src"), d.Sub("dst")));
  EXPECT_EQ(ReadFile(d.Sub("dst")), big);

  // Across filesystems (copy_file_range may refuse; the fallback must copy).
  Tmpfs fs("8m");
  if (!fs.Ok()) GTEST_SKIP() << fs.Error();
  ASSERT_TRUE(Copy(d.Sub("src"), fs.Sub("dst")));
  EXPECT_EQ(ReadFile(fs.Sub("dst")), big);
  ASSERT_TRUE(Copy(fs.Sub("dst"), d.Sub("back")));
  EXPECT_EQ(ReadFile(d.Sub("back")), big);
}

// Tries the same path, a detour through ./ and a hard link; comparing path strings would catch
// just the first. The content check after each shows that the refusal came before the truncation.
TEST_F(CopyTest, OntoItselfIsRefusedAndKeepsTheSource) {
  WriteFile(d.Sub("src"), "precious");
  ASSERT_EQ(::link(d.Sub("src").c_str(), d.Sub("hard").c_str()), 0);
  for (const auto& dst : {d.Sub("src"), d.Sub("./src"), d.Sub("hard")}) {
    auto r = Copy(d.Sub("src"), dst);
    ASSERT_FALSE(r) << dst;
    EXPECT_THAT(r.error().msg, StartsWith("fail to copy, "));
    EXPECT_THAT(r.error().msg, HasSubstr("same file"));
    EXPECT_EQ(ReadFile(d.Sub("src")), "precious") << dst;
  }
}

TEST_F(CopyTest, OntoALinkIsRefused) {
  WriteFile(d.Sub("src"), "new");
  WriteFile(d.Sub("victim"), "untouched");
  ASSERT_EQ(::symlink(d.Sub("victim").c_str(), d.Sub("link").c_str()), 0);
  // The dangling link matters because O_CREAT without O_NOFOLLOW would create the file it points
  // to.
  ASSERT_EQ(::symlink(d.Sub("created").c_str(), d.Sub("dangling").c_str()), 0);

  auto r = Copy(d.Sub("src"), d.Sub("link"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "fail to create dst file, open " + d.Sub("link") + ": too many levels of symbolic links");
  EXPECT_EQ(ReadFile(d.Sub("victim")), "untouched");

  r = Copy(d.Sub("src"), d.Sub("dangling"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().msg, StartsWith("fail to create dst file, "));
  EXPECT_FALSE(std::filesystem::exists(d.Sub("created")));
}

TEST_F(CopyTest, SourceLinkIsFollowed) {
  WriteFile(d.Sub("target"), "content");
  ASSERT_EQ(::symlink(d.Sub("target").c_str(), d.Sub("link").c_str()), 0);
  ASSERT_TRUE(Copy(d.Sub("link"), d.Sub("dst")));
  EXPECT_EQ(ReadFile(d.Sub("dst")), "content");
  struct stat st;
  ASSERT_EQ(::lstat(d.Sub("dst").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A folder opens for reading, so the last two cases fail only at the first read, after the
// destination has been made. Not being a regular file, a folder goes straight to the read loop,
// hence read and not copy_file_range in the text.
TEST_F(CopyTest, Errors) {
  ASSERT_EQ(::mkdir(d.Sub("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(d.Sub("dir").c_str(), d.Sub("dirlink").c_str()), 0);
  WriteFile(d.Sub("src"), "x");

  struct Case {
    std::string src, dst, want;
  } cases[] = {
      {d.Sub("missing"), d.Sub("o1"),
       "fail to open src file, open " + d.Sub("missing") + ": no such file or directory"},
      {d.Sub("src"), d.Sub("nodir/o2"),
       "fail to create dst file, open " + d.Sub("nodir/o2") + ": no such file or directory"},
      {d.Sub("dir"), d.Sub("o3"), "fail to copy, read " + d.Sub("dir") + ": is a directory"},
      {d.Sub("dirlink"), d.Sub("o4"), "fail to copy, read " + d.Sub("dirlink") + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto r = Copy(c.src, c.dst);
    ASSERT_FALSE(r) << c.src;
    EXPECT_EQ(r.error().msg, c.want);
  }
  // The destination was created before the copy failed and stays.
  EXPECT_EQ(ReadFile(d.Sub("o4")), "");
}

// The nonblocking open returns at once, and a read from a pipe with no writer reports the end of
// the data, so the copy succeeds with an empty file.
TEST_F(CopyTest, PipeWithoutWriterDoesNotHang) {
  ASSERT_EQ(::mkfifo(d.Sub("fifo").c_str(), 0644), 0);
  ASSERT_TRUE(Copy(d.Sub("fifo"), d.Sub("dst")));
  EXPECT_EQ(ReadFile(d.Sub("dst")), "");
}

// Whether copy_file_range or write hits the limit is up to the system, so only the start and the
// cause of the text are checked.
TEST_F(CopyTest, IntoAFullFilesystem) {
  Tmpfs fs("64k");
  if (!fs.Ok()) GTEST_SKIP() << fs.Error();
  WriteFile(d.Sub("src"), std::string(1 << 20, 'z'));
  auto r = Copy(d.Sub("src"), fs.Sub("dst"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().msg, StartsWith("fail to copy, "));
  EXPECT_THAT(r.error().msg, HasSubstr("no space left on device"));
  EXPECT_TRUE(std::filesystem::exists(fs.Sub("dst")));  // the partial file stays
}

// Copy would follow the same link. As the source is opened first, the refused call must not have
// created out; the same call on a plain file then works.
TEST_F(CopyTest, CopyAtNeverFollowsTheSource) {
  WriteFile(d.Sub("secret"), "s");
  ASSERT_EQ(::symlink(d.Sub("secret").c_str(), d.Sub("link").c_str()), 0);
  Fd dir(::open(d.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  auto r = CopyAt(dir.get(), "link", d.Sub("link"), dir.get(), "out", d.Sub("out"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "fail to open src file, open " + d.Sub("link") + ": too many levels of symbolic links");
  EXPECT_FALSE(std::filesystem::exists(d.Sub("out")));

  ASSERT_TRUE(CopyAt(dir.get(), "secret", d.Sub("secret"), dir.get(), "out", d.Sub("out")));
  EXPECT_EQ(ReadFile(d.Sub("out")), "s");
}

// tree holds 10 + 200 + 3000 = 3210 bytes; its folders add nothing. A link counts with its own
// size, the length of its target path, so the 1 MiB of big does not enter the sum for links.
TEST(DirUsage, Sums) {
  TempDir d;
  ASSERT_EQ(::mkdir(d.Sub("empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(d.Sub("empty/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(d.Sub("tree").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(d.Sub("tree/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(d.Sub("tree/a/b").c_str(), 0755), 0);
  WriteFile(d.Sub("tree/f1"), std::string(10, 'x'));
  WriteFile(d.Sub("tree/a/f2"), std::string(200, 'x'));
  WriteFile(d.Sub("tree/a/b/f3"), std::string(3000, 'x'));
  WriteFile(d.Sub("big"), std::string(1 << 20, 'x'));
  ASSERT_EQ(::mkdir(d.Sub("links").c_str(), 0755), 0);
  const std::string target = d.Sub("big");
  ASSERT_EQ(::symlink(target.c_str(), d.Sub("links/tobig").c_str()), 0);
  ASSERT_EQ(::symlink(d.Sub("tree").c_str(), d.Sub("links/totree").c_str()), 0);
  ASSERT_EQ(::symlink(d.Sub("tree").c_str(), d.Sub("rootlink").c_str()), 0);

  struct Case {
    std::string path;
    int64_t want;
  } cases[] = {
      {d.Sub("empty"), 0},
      {d.Sub("tree"), 3210},
      {d.Sub("big"), 1 << 20},                                                       // the root itself a file
      {d.Sub("links"), static_cast<int64_t>(target.size() + d.Sub("tree").size())},  // links counted as themselves
      {d.Sub("rootlink"), static_cast<int64_t>(d.Sub("tree").size())},               // the root is not followed either
  };
  for (const auto& c : cases) {
    auto r = DirUsage(c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error().msg;
    EXPECT_EQ(*r, c.want) << c.path;
  }

  // Starts at -1 so that the 0 seen afterwards must have been stored by the call.
  int64_t partial = -1;
  auto r = DirUsage(d.Sub("missing"), &partial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "fail to read dir, lstat " + d.Sub("missing") + ": no such file or directory");
  EXPECT_EQ(partial, 0);
}

// The walk keeps one descriptor open per level. The limit permits numbers below maxFd + 10, while
// the chain is maxFd + 20 deep, so they would run out even if all were free.
TEST(DirUsage, FailureMidWalkKeepsThePartialSum) {
  TempDir d;
  // Name order: "a" (a file) is counted, then the deep chain under "b" runs
  // out of descriptors.
  WriteFile(d.Sub("a"), std::string(777, 'x'));
  int maxFd = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    maxFd = std::max(maxFd, std::stoi(e.path().filename().string()));
  }
  // Deeper than the descriptors left under the limit set below.
  std::string p = d.Sub("b");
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
  auto r = DirUsage(d.Path(), &partial);
  // Restored before the checks, since a failing ASSERT returns at once and would leave the low
  // limit to the tests that follow.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().msg, StartsWith("fail to read dir, open " + d.Sub("b")));
  EXPECT_THAT(r.error().msg, HasSubstr("too many open files"));
  EXPECT_EQ(partial, 777);
}

// A thread builds and deletes a subtree while the walk runs, to hit the gaps between listing, stat
// and open. The outcome depends on timing: a pass shows only that no gap hit within the 700 ms
// gave an error.
TEST(DirUsage, VanishingChildrenAreSkipped) {
  TempDir d;
  WriteFile(d.Sub("steady"), std::string(42, 'x'));
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    const std::string sub = d.Sub("churn");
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
    auto r = DirUsage(d.Path());
    if (!r) {
      if (errors++ == 0) first = r.error().msg;
    } else {
      // What the churn adds varies, but steady must be counted each time. An ASSERT that returned
      // from here would destroy a joinable thread and end the process.
      EXPECT_GE(*r, 42);
    }
  }
  stop = true;
  churn.join();
  EXPECT_EQ(errors, 0) << first;
}

}  // namespace
}  // namespace nuvaro::file
