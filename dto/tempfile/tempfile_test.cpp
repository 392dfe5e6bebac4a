#include "dto/tempfile/tempfile.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file/file_testing.h"
#include "tests/support/tempdir.h"
#include "dto/props/props.h"

namespace nuvaro::tempfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using file::testing::ReadFile;
using file::testing::WriteFile;
using ::testing::HasSubstr;
using testsupport::TempDir;
using SysClock = std::chrono::system_clock;

// A fixed "now" for the cut-off; counts how often a cut-off was taken (once
// per folder walked).
struct FixedClock {
  static inline std::atomic<int> calls{0};
  static inline SysClock::time_point at = SysClock::time_point(std::chrono::seconds(1'800'000'000));
  FixedClock() {
    calls = 0;
    TEST_SetClock([] {
      ++calls;
      return at;
    });
  }
  ~FixedClock() { TEST_SetClock(nullptr); }
};

// Sets a modification time without following a link.
void touch(const std::string& p, SysClock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(IsTempFile, Rule) {
  struct Case {
    const char* p;
    bool want;
  } cases[] = {
      {"report.tmp", true},  {"report.TMP", true},
      {"a/b/x.Tmp", true},   {"report.tmp.txt", false},
      {".profile", true},    {"dir/.hidden", true},
      {"~report.doc", true}, {"notes.txt~", true},
      {"notes.txt", false},  {"tmp", false},
      {"x.tmpl", false},     {".tmp", true},
      {"a.b/c", false},      {"", false},
      {"dir/", false},       {".dir/plain", false},
      {"~/plain", false},    {"a.tmp/plain", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTempFile(c.p), c.want) << c.p;
}

class CleanDirTest : public ::testing::Test {
 protected:
  // A file with content named by its path, changed at the given age.
  void Make(const std::string& rel, std::chrono::nanoseconds age) {
    fs::create_directories(fs::path(d.Sub(rel)).parent_path());
    WriteFile(d.Sub(rel), rel);
    touch(d.Sub(rel), FixedClock::at - age);
  }
  TempDir d;
  FixedClock clock;
};

TEST_F(CleanDirTest, RemovesOnlyTempFilesOlderThanAnHour) {
  struct Case {
    std::string rel;
    std::chrono::nanoseconds age;
    bool removed;
  } cases[] = {
      {"report.TMP", 2h, true},
      {"fresh.tmp", 10min, false},
      {"exactly.tmp", 1h, false},  // not before the cut-off
      {"just.tmp", 1h + 1ns, true},
      {"future.tmp", -5min, false},
      {".profile", 3h, true},
      {"~report.doc", 3h, true},
      {"notes.txt~", 3h, true},
      {"report.tmp.txt", 3h, false},
      {"plain.doc", 300h, false},
      {".cache/old.tmp", 5h, true},  // its folder is walked
      {".cache/old.bin", 5h, false},
      {".cache/deep/~x", 5h, true},
      {"Trash/a.tmp", 2h, true},
      {"Recovery/1700000000/b.tmp", 2h, true},
      {"Recovery/1700000000/keep.txt", 2h, false},
      // libfuse's names for files removed while open: the mount delivers
      // them to the trash, at their last close or at its next start.
      {".fuse_hidden0000000a00000001", 3h, false},
      {"docs/.fuse_hidden00000002000000ff", 300h, false},
      {".fuse_hidden0000000a0000001", 3h, true},  // not libfuse's form
      {".fuse_hidden0000000a0000000g", 3h, true},
  };
  for (const auto& c : cases) Make(c.rel, c.age);
  // Folders are kept whatever their names and ages.
  fs::create_directories(d.Sub("old.tmp"));
  touch(d.Sub("old.tmp"), FixedClock::at - 100h);
  touch(d.Sub(".cache"), FixedClock::at - 100h);

  ASSERT_TRUE(CleanDir(d.Path()));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(d.Sub(c.rel)), !c.removed) << c.rel;
  EXPECT_TRUE(fs::is_directory(d.Sub("old.tmp")));
  EXPECT_TRUE(fs::is_directory(d.Sub(".cache/deep")));
  // One cut-off per folder: root, .cache, .cache/deep, Recovery, its set, Trash, docs, old.tmp.
  EXPECT_EQ(FixedClock::calls.load(), 8);
}

TEST_F(CleanDirTest, LinksAreJudgedAsThemselvesAndNeverFollowed) {
  TempDir outside;
  fs::create_directories(outside.Sub("folder"));
  WriteFile(outside.Sub("folder/victim.tmp"), "v");
  touch(outside.Sub("folder/victim.tmp"), FixedClock::at - 100h);
  WriteFile(outside.Sub("target.tmp"), "t");
  touch(outside.Sub("target.tmp"), FixedClock::at - 100h);

  struct Case {
    std::string rel, target;
    std::chrono::nanoseconds age;
    bool removed;
  } cases[] = {
      {"old-link.tmp", outside.Sub("target.tmp"), 2h, true},     // the link goes, its target stays
      {"new-link.tmp", outside.Sub("target.tmp"), 1min, false},  // the link's own time counts
      {".dirlink", outside.Sub("folder"), 2h, true},             // a link to a folder is no folder
      {"docs", outside.Sub("folder"), 2h, false},                // not walked
      {"dangling~", "/nowhere", 2h, true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::symlink(c.target.c_str(), d.Sub(c.rel).c_str()), 0);
    touch(d.Sub(c.rel), FixedClock::at - c.age);
  }
  ASSERT_TRUE(CleanDir(d.Path()));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(d.Sub(c.rel))), !c.removed) << c.rel;
  EXPECT_EQ(ReadFile(outside.Sub("folder/victim.tmp")), "v");
  EXPECT_EQ(ReadFile(outside.Sub("target.tmp")), "t");
}

TEST_F(CleanDirTest, RootReachedThroughALink) {
  TempDir real;
  WriteFile(real.Sub("x.tmp"), "x");
  touch(real.Sub("x.tmp"), FixedClock::at - 2h);
  ASSERT_EQ(::symlink(real.Path().c_str(), d.Sub("storage").c_str()), 0);
  ASSERT_TRUE(CleanDir(d.Sub("storage")));
  EXPECT_FALSE(fs::exists(real.Sub("x.tmp")));
}

TEST_F(CleanDirTest, FileGoneBeforeItsTurnIsNoError) {
  Make("a.tmp", 2h);
  Make("b.tmp", 2h);
  Make("sub/c.tmp", 2h);
  // The cut-off is taken right after the listing: remove entries there, as a
  // concurrent clean would.
  TEST_SetClock([this] {
    std::error_code ec;
    fs::remove(d.Sub("b.tmp"), ec);
    fs::remove_all(d.Sub("sub"), ec);
    return FixedClock::at;
  });
  ASSERT_TRUE(CleanDir(d.Path()));
  EXPECT_TRUE(fs::is_empty(d.Path()));
}

TEST_F(CleanDirTest, Failures) {
  auto r = CleanDir(d.Sub("missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "open " + d.Sub("missing") + ": no such file or directory");

  // A file with something mounted on it cannot be removed: the clean stops
  // there, keeping what it removed before.
  Make("a.tmp", 2h);
  Make("b.tmp", 2h);
  Make("c.tmp", 2h);
  WriteFile(d.Sub("src"), "");
  touch(d.Sub("src"), FixedClock::at - 2h);  // what b.tmp shows once mounted over
  if (::mount(d.Sub("src").c_str(), d.Sub("b.tmp").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mount: " << std::strerror(errno);
  }
  r = CleanDir(d.Path());
  ::umount2(d.Sub("b.tmp").c_str(), MNT_DETACH);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg,
            "fail to clean temp file[" + d.Sub("b.tmp") + "], remove " + d.Sub("b.tmp") + ": device or resource busy");
  EXPECT_FALSE(fs::exists(d.Sub("a.tmp")));
  EXPECT_TRUE(fs::exists(d.Sub("c.tmp")));
}

TEST_F(CleanDirTest, LogLines) {
  TempDir logs;
  config::LogCfg cfg;
  cfg.Path = logs.Sub("nuvaro.log");
  cfg.Level = "debug";
  auto log = logger::NewLog(&cfg, false, 0, false);
  ASSERT_TRUE(log) << log.error().msg;
  Init(*log, nullptr);

  fs::create_directories(d.Sub("empty"));
  Make("old.tmp", 2h);
  WriteFile(d.Sub("new.tmp"), "");
  struct timespec ts[2] = {{1'800'000'000 - 60, 500'000'000}, {1'800'000'000 - 60, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, d.Sub("new.tmp").c_str(), ts, 0), 0);
  ASSERT_TRUE(CleanDir(d.Path()));
  log->Sync();
  Init(logger::Log{}, nullptr);

  std::string text = ReadFile(cfg.Path);
  EXPECT_THAT(text, HasSubstr("dir=" + d.Path() + ", file count: 3"));
  EXPECT_THAT(text, HasSubstr("dir=" + d.Sub("empty") + ", file count: 0"));
  EXPECT_THAT(text, HasSubstr("temp file[" + d.Sub("old.tmp") + "] is removed"));
  // Local time with its fraction, zone offset and abbreviation.
  time_t t = 1'800'000'000 - 60;
  struct tm tm;
  localtime_r(&t, &tm);
  char want[64], zone[16], abbr[16];
  std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S.5", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  std::strftime(abbr, sizeof abbr, "%Z", &tm);
  EXPECT_THAT(
      text, HasSubstr("temp file[" + d.Sub("new.tmp") + "] is not removed, modTime=" + want + " " + zone + " " + abbr));
}

class CleanerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.Folder.Storage = d.Path();
    Init(logger::Log{}, &cfg);
  }
  void TearDown() override {
    props::SetBool(props::key::UseTempFileClean, false);
    GoClean();  // stops whatever runs
    Init(logger::Log{}, nullptr);
  }
  // Waits until the clock has been read n times in all (one per clean of
  // the flat folder).
  bool AwaitCleans(int n, std::chrono::milliseconds limit = 3s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (FixedClock::calls.load() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  TempDir d;
  config::Config cfg;
  FixedClock clock;
};

TEST_F(CleanerTest, CleansAtOnceThenEveryPeriod) {
  WriteFile(d.Sub("a.tmp"), "");
  touch(d.Sub("a.tmp"), FixedClock::at - 2h);
  auto c = NewCleaner(logger::Log{}, d.Path(), 300ms);
  c->Start();
  ASSERT_TRUE(AwaitCleans(1));
  // The clock is read as a pass begins: once the second pass has begun, the
  // first one has ended.
  ASSERT_TRUE(AwaitCleans(2));
  EXPECT_FALSE(fs::exists(d.Sub("a.tmp")));
  ASSERT_TRUE(AwaitCleans(3));
  auto t0 = std::chrono::steady_clock::now();
  c->Stop();
  while (!c->Done()) std::this_thread::sleep_for(1ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
}

TEST_F(CleanerTest, PeriodBelowOneTickCleansOnce) {
  for (auto term : {config::Duration(0), config::Duration(99ms), config::Duration(-5s)}) {
    FixedClock::calls = 0;
    auto c = NewCleaner(logger::Log{}, d.Path(), term);
    c->Start();
    ASSERT_TRUE(AwaitCleans(1));
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(FixedClock::calls.load(), 1) << term.count();
    c->Stop();
  }
}

// A replaced cleaner ends within one entry of its clean, not at its end.
TEST_F(CleanerTest, StopEndsACleanUnderWay) {
  for (const char* sub : {"a", "b", "c"}) {
    fs::create_directories(d.Sub(sub));
    WriteFile(d.Sub((std::string(sub) + "/x.tmp")), "");
    touch(d.Sub((std::string(sub) + "/x.tmp")), FixedClock::at - 2h);
  }
  std::shared_ptr<Cleaner> c;
  std::atomic<bool> stopped{false};
  TEST_SetClock([&] {
    if (++FixedClock::calls == 2) {  // folder "a" listed
      c->Stop();
      stopped = true;
    }
    return FixedClock::at;
  });
  c = NewCleaner(logger::Log{}, d.Path(), 1h);
  c->Start();
  while (!c->Done()) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(FixedClock::calls.load(), 2);
  EXPECT_TRUE(fs::exists(d.Sub("b/x.tmp")));
  EXPECT_TRUE(fs::exists(d.Sub("c/x.tmp")));
}

TEST_F(CleanerTest, GoCleanFollowsTheSettings) {
  props::SetBool(props::key::UseTempFileClean, true);
  props::SetInt64(props::key::TempFileCleanTerm, 3600);
  GoClean();
  ASSERT_TRUE(AwaitCleans(1));

  // Restarting cleans at once with the new cleaner; the old one is stopped.
  props::SetInt64(props::key::TempFileCleanTerm, 0);
  GoClean();
  ASSERT_TRUE(AwaitCleans(2));

  // Switched off: the running cleaner stops and none starts.
  props::SetBool(props::key::UseTempFileClean, false);
  GoClean();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(FixedClock::calls.load(), 2);

  // A term too large for a duration is no crash and no second clean.
  props::SetBool(props::key::UseTempFileClean, true);
  props::SetInt64(props::key::TempFileCleanTerm, std::numeric_limits<int64_t>::max());
  GoClean();
  ASSERT_TRUE(AwaitCleans(3));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(FixedClock::calls.load(), 3);
}

}  // namespace
}  // namespace nuvaro::tempfile
