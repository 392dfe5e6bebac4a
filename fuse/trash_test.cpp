// The trash: where deleted files go, which go nowhere, and the cleaner with
// a clock of the test's own.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "dto/props/props.h"
#include "fuse/core_fixture.h"

namespace nuvaro::fuse {
namespace {

using testing::exists;
using testing::lstatOf;
using testing::readFile;
using testing::StorageTest;
using testing::writeFile;

constexpr int64_t kNow = 1700000000;
int64_t fixedNow() { return kNow; }

void mkdirs(const std::string& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  ASSERT_FALSE(ec) << p << ": " << ec.message();
}

void setMtime(const std::string& p, int64_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class TrashTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    props::SetBool(props::key::UseTrash, true);
    initGateway();
    TEST_SetTrashClock(&fixedNow);
  }
  void TearDown() override {
    TEST_SetTrashClock(nullptr);
    props::SetBool(props::key::UseTrash, true);
  }
};

TEST(TrashNames, ExceptedNames) {
  struct Case {
    const char* name;
    bool excepted;
  };
  const Case cases[] = {
      {"report.TMP", true},           {".notes.swp", true},   {"edit.SWX", true},        {".swp", true},
      {".fuse_hidden0000a1b2", true}, {".fuse_hidden", true}, {"report.txt", false},     {"tmp", false},
      {"a.tmp.txt", false},           {".fuse_hidde", false}, {"x.fuse_hidden1", false}, {"dir.tmp/file", false},
      {"dir/file.tmp", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isExceptedInTrash(c.name), c.excepted) << c.name;
}

TEST_F(TrashTest, ReservedPathOfEveryKindOfPath) {
  struct Case {
    std::string rel;
    std::string want;  // empty: none, deleted outright
  };
  const Case cases[] = {
      {"users/alice/docs/a.txt", "users/alice/Trash/docs/a.txt"},
      {"users/alice/a.txt", "users/alice/Trash/a.txt"},
      {"shared/docs/x/y.txt", "shared/docs/Trash/x/y.txt"},
      {"users/alice/Trash/a.txt", ""},
      {"users/alice/Recovery/1700000000/a.txt", ""},
      {"users/alice/trash/a.txt", "users/alice/Trash/trash/a.txt"},
      {"users/alice", ""},  // a file where a user folder would be
      {"other/x/y", ""},
      {"a.txt", ""},
      {"users//x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    std::string got = newReservedPath("Trash", storage(), S(c.rel), 0);
    EXPECT_EQ(got, c.want.empty() ? "" : S(c.want));
  }
  EXPECT_EQ(newReservedPath("Trash", storage(), "/elsewhere/users/a/b", 0), "");
}

TEST_F(TrashTest, DeletedFileMovesIntoItsFoldersTrash) {
  ::umask(022);
  mkdirs(S("users/alice/docs"));
  writeFile(S("users/alice/docs/a.txt"), "new");
  setMtime(S("users/alice/docs/a.txt"), 1000);
  mkdirs(S("users/alice/Trash/docs"));
  writeFile(S("users/alice/Trash/docs/a.txt"), "old");

  auto r = ToTrash(S("users/alice/docs/a.txt"), 1);
  EXPECT_TRUE(r.moved);
  EXPECT_TRUE(r.result) << r.result.error().msg;
  EXPECT_FALSE(exists(S("users/alice/docs/a.txt")));
  EXPECT_EQ(readFile(S("users/alice/Trash/docs/a.txt")), "new");  // replaced the earlier one
  // Its age counts from the deletion.
  EXPECT_GE(lstatOf(S("users/alice/Trash/docs/a.txt")).st_mtim.tv_sec, ::time(nullptr) - 5);

  // A missing trash folder is made and given to the owner.
  mkdirs(S("users/bob/deep/er"));
  writeFile(S("users/bob/deep/er/f"), "f");
  r = ToTrash(S("users/bob/deep/er/f"), 1);
  EXPECT_TRUE(r.moved && r.result);
  auto st = lstatOf(S("users/bob/Trash/deep/er"));
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Shared folders: no owner, open folders.
  mkdirs(S("shared/docs/x"));
  writeFile(S("shared/docs/x/y.txt"), "y");
  r = ToTrash(S("shared/docs/x/y.txt"), 0);
  EXPECT_TRUE(r.moved && r.result);
  EXPECT_EQ(readFile(S("shared/docs/Trash/x/y.txt")), "y");
  EXPECT_EQ(lstatOf(S("shared/docs/Trash/x")).st_mode & 07777, 0777u);
}

TEST_F(TrashTest, FilesThatAreNeverMoved) {
  mkdirs(S("users/alice/Trash/sub"));
  mkdirs(S("users/alice/Recovery/1"));
  const char* rels[] = {"users/alice/report.TMP", "users/alice/.notes.swp", "users/alice/.fuse_hidden0000a1b2",
                        "users/alice/Trash/sub/z", "users/alice/Recovery/1/z"};
  for (const char* rel : rels) {
    SCOPED_TRACE(rel);
    writeFile(S(rel), "z");
    auto r = ToTrash(S(rel), 1);
    EXPECT_FALSE(r.moved);
    EXPECT_TRUE(r.result);
    EXPECT_TRUE(exists(S(rel)));  // the caller deletes it
  }

  writeFile(S("users/alice/keep.txt"), "k");
  props::SetBool(props::key::UseTrash, false);
  auto r = ToTrash(S("users/alice/keep.txt"), 1);
  EXPECT_FALSE(r.moved);
  EXPECT_TRUE(r.result);
  EXPECT_FALSE(exists(S("users/alice/Trash/keep.txt")));
}

TEST_F(TrashTest, FailedMoveIsReported) {
  mkdirs(S("users/alice"));
  writeFile(S("users/alice/a.txt"), "a");
  writeFile(S("users/alice/Trash"), "t");  // a file stands where the trash folder must be
  auto r = ToTrash(S("users/alice/a.txt"), 1);
  EXPECT_FALSE(r.moved);
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().msg.starts_with("fail to move to Trash, ")) << r.result.error().msg;
  EXPECT_EQ(readFile(S("users/alice/a.txt")), "a");
}

TEST_F(TrashTest, MovedBytesStayCountedByTheDiskMonitor) {
  auto* mon = DiskMonitor();
  ASSERT_NE(mon, nullptr);
  ASSERT_TRUE(mon->UpdateUsage());
  mkdirs(S("users/alice"));
  writeFile(S("users/alice/big"), std::string(5000, 'x'));
  int64_t before = mon->Get().Usage;
  auto r = ToTrash(S("users/alice/big"), 0);
  ASSERT_TRUE(r.moved && r.result);
  EXPECT_EQ(mon->Get().Usage, before + 5000);
}

TEST_F(TrashTest, CleanerRemovesOnlyWhatIsOlderThanTheTerm) {
  const int64_t term = 100;
  const std::string t = S("users/alice/Trash");
  mkdirs(t + "/keep");
  mkdirs(t + "/gone/deeper");
  mkdirs(t + "/empty");
  writeFile(t + "/exact", "e");
  setMtime(t + "/exact", kNow - term);  // exactly the term: stays
  writeFile(t + "/older", "o");
  setMtime(t + "/older", kNow - term - 1);
  writeFile(t + "/keep/new", "n");
  setMtime(t + "/keep/new", kNow);
  writeFile(t + "/gone/deeper/old", "o");
  setMtime(t + "/gone/deeper/old", 1);
  mkdirs(S("shared/docs/Trash"));
  writeFile(S("shared/docs/Trash/old"), "o");
  setMtime(S("shared/docs/Trash/old"), 1);
  mkdirs(S("users/emptytrash/Trash"));
  writeFile(S("users/alice/notrash"), "");  // entries of any kind in users

  CleanTrashDir(term);
  EXPECT_TRUE(exists(t + "/exact"));
  EXPECT_FALSE(exists(t + "/older"));
  EXPECT_TRUE(exists(t + "/keep/new"));
  EXPECT_FALSE(exists(t + "/gone"));   // emptied in this pass
  EXPECT_FALSE(exists(t + "/empty"));  // empty already
  EXPECT_FALSE(exists(S("shared/docs/Trash/old")));
  EXPECT_TRUE(exists(t));  // the trash folders themselves stay
  EXPECT_TRUE(exists(S("shared/docs/Trash")));
  EXPECT_TRUE(exists(S("users/emptytrash/Trash")));
}

TEST_F(TrashTest, CleanerNeverFollowsALink) {
  const std::string t = S("users/alice/Trash");
  mkdirs(t);
  // Outside the storage: a file and a folder of old files.
  const std::string out = tmp_.Sub("outside");
  mkdirs(out + "/dir");
  writeFile(out + "/file", "precious");
  setMtime(out + "/file", 1);
  writeFile(out + "/dir/old", "precious");
  setMtime(out + "/dir/old", 1);

  ASSERT_EQ(::symlink((out + "/file").c_str(), (t + "/old-link").c_str()), 0);
  setMtime(t + "/old-link", 1);
  ASSERT_EQ(::symlink((out + "/dir").c_str(), (t + "/dir-link").c_str()), 0);
  setMtime(t + "/dir-link", kNow);
  // A user folder that is a link, and a trash that is a link.
  ASSERT_EQ(::symlink(out.c_str(), S("users/evil").c_str()), 0);
  mkdirs(out + "/Trash");
  writeFile(out + "/Trash/old", "precious");
  setMtime(out + "/Trash/old", 1);
  mkdirs(S("users/bob"));
  ASSERT_EQ(::symlink(out.c_str(), S("users/bob/Trash").c_str()), 0);

  CleanTrashDir(100);
  EXPECT_FALSE(exists(t + "/old-link"));  // the old link itself goes
  EXPECT_TRUE(exists(t + "/dir-link"));   // a young link stays, and is not entered
  EXPECT_EQ(readFile(out + "/file"), "precious");
  EXPECT_EQ(readFile(out + "/dir/old"), "precious");
  EXPECT_EQ(readFile(out + "/Trash/old"), "precious");
}

TEST_F(TrashTest, CleanerStaysOnItsFilesystem) {
  const std::string t = S("users/alice/Trash");
  mkdirs(t + "/mnt");
  if (::mount("tmpfs", (t + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << ErrnoText(errno);
  }
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{t + "/mnt"};
  writeFile(t + "/mnt/old", "other filesystem");
  setMtime(t + "/mnt/old", 1);
  CleanTrashDir(100);
  EXPECT_EQ(readFile(t + "/mnt/old"), "other filesystem");
}

TEST_F(TrashTest, CleanerLoopUsesDefaultTermsAndStops) {
  const std::string t = S("users/alice/Trash");
  mkdirs(t);
  writeFile(t + "/month-old", "");
  setMtime(t + "/month-old", kNow - 2592000 - 1);
  writeFile(t + "/young", "");
  setMtime(t + "/young", kNow - 2592000 + 60);

  std::jthread cleaner([](std::stop_token st) { CleanTrash(0, 1, st); });  // 0: thirty days
  for (int i = 0; i < 100 && exists(t + "/month-old"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(exists(t + "/month-old"));
  EXPECT_TRUE(exists(t + "/young"));
  cleaner.request_stop();
  cleaner.join();  // wakes at once
}

TEST_F(TrashTest, CleanerLoopWithAnEndlessCheckTermWaitsAndStops) {
  const std::string t = S("users/alice/Trash");
  mkdirs(t);
  writeFile(t + "/month-old", "");
  setMtime(t + "/month-old", kNow - 2592000 - 1);

  for (int64_t term : {int64_t{9300000000}, INT64_MAX}) {
    SCOPED_TRACE(term);
    std::jthread cleaner([term](std::stop_token st) { CleanTrash(0, term, st); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(exists(t + "/month-old"));  // still waiting for its first pass
    cleaner.request_stop();
    cleaner.join();
  }
}

TEST(TrashTime, DefaultTimeText) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(defaultTimeText({1700000000, 0}), "2023-11-14 22:13:20 +0000 UTC");
  EXPECT_EQ(defaultTimeText({1700000000, 500000000}), "2023-11-14 22:13:20.5 +0000 UTC");
  ::setenv("TZ", "Asia/Seoul", 1);
  ::tzset();
  EXPECT_EQ(defaultTimeText({1700000000, 120}), "2023-11-15 07:13:20.00000012 +0900 KST");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace nuvaro::fuse
