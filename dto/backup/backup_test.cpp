/*
 * Runs copies and removals of backup sets on a small tmpfs and checks the files left behind, the
 * error texts and the state of the work table. Init points the process-wide state at a fresh root,
 * and a start call answers while its task may still be running. The checks therefore call Wait
 * before looking at the result, or hold the task with a Gate to look at work in progress. The
 * later fixture uses a filesystem small enough for a few pages to cross the usage limits.
 */
#include "dto/backup/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file/file_testing.h"
#include "dto/backup/backup_testing.h"
#include "tests/support/tempdir.h"

namespace nuvaro::backup {
namespace {

namespace fs = std::filesystem;
using file::testing::ReadFile;
using file::testing::WriteFile;
using ::testing::ElementsAre;
using testing::Gate;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::Tmpfs;

// Each test gets its own tmpfs with two user folders and one shared folder. The work table is
// process-wide, so Init has to empty it and set the new root before any backup call.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!store.Ok()) GTEST_SKIP() << store.Error();
    root = store.Path();
    for (const char* d : {"users/alice", "users/bob", "shared/docs"}) fs::create_directories(root + "/" + d);
    config::FolderCfg cfg;
    // The trailing slash is deliberate: the expected paths hold a single slash, so joining the
    // storage folder must not double it.
    cfg.Storage = root + "/";
    Init(logger::Log{}, cfg);
  }
  // Tasks write below the root, so they must have ended before the store member is destroyed.
  void TearDown() override { Wait(); }

  std::string alice() const { return root + "/users/alice"; }
  std::string bob() const { return root + "/users/bob"; }
  std::string docs() const { return root + "/shared/docs"; }

  Tmpfs store{"16m"};
  std::string root;
};

TEST_F(BackupTest, FirstBackupCopiesTheFolderWithoutFollowingLinks) {
  const std::string a = alice();
  fs::create_directories(a + "/docs/deep/Recovery");  // only the top-level Recovery is left out
  fs::create_directories(a + "/Trash");
  WriteFile(a + "/top.txt", "top");
  WriteFile(a + "/docs/deep/x.bin", std::string(5000, 'x'));
  WriteFile(a + "/docs/deep/Recovery/inner", "inner");
  WriteFile(a + "/Trash/old", "old");
  // What an administrator's folder holds: links to whole trees.
  ASSERT_EQ(::symlink((root + "/users").c_str(), (a + "/users").c_str()), 0);
  ASSERT_EQ(::symlink("top.txt", (a + "/rel").c_str()), 0);
  // Following this link would fail, so the copy can only succeed by reading the link's text.
  ASSERT_EQ(::symlink("/nowhere", (a + "/dangling").c_str()), 0);
  // A fifo is neither a folder nor a link and so reaches the plain file copy. A blocking open for
  // reading would wait there for a writer; the set is expected to hold a regular file in its
  // place.
  ASSERT_EQ(::mkfifo((a + "/fifo").c_str(), 0644), 0);

  auto name = BackupUser("alice");
  ASSERT_TRUE(name) << name.error().msg;
  // The name is the start time in Unix seconds, which has ten digits.
  EXPECT_EQ(name->size(), 10u);
  Wait();

  const std::string set = a + "/Recovery/" + *name;
  EXPECT_EQ(ReadFile(set + "/top.txt"), "top");
  EXPECT_EQ(ReadFile(set + "/docs/deep/x.bin"), std::string(5000, 'x'));
  EXPECT_EQ(ReadFile(set + "/docs/deep/Recovery/inner"), "inner");
  EXPECT_EQ(ReadFile(set + "/Trash/old"), "old");
  // The set lies inside the folder being copied, so taking in the top-level Recovery would make
  // the copy descend into its own output.
  EXPECT_FALSE(fs::exists(set + "/Recovery"));
  EXPECT_TRUE(fs::is_symlink(set + "/users"));
  EXPECT_EQ(fs::read_symlink(set + "/users"), root + "/users");
  EXPECT_EQ(fs::read_symlink(set + "/rel"), "top.txt");
  EXPECT_EQ(fs::read_symlink(set + "/dangling"), "/nowhere");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(set + "/fifo")));
  // Nothing behind the links was copied: the set holds just these entries.
  std::set<std::string> entries;
  // The iterator does not enter linked folders by default. Had the copy followed "users", it would
  // be a real folder in the set and its contents would show up here.
  for (const auto& e : fs::recursive_directory_iterator(set)) entries.insert(e.path().lexically_relative(set).string());
  EXPECT_EQ(entries,
            (std::set<std::string>{"Trash", "Trash/old", "dangling", "docs", "docs/deep", "docs/deep/Recovery",
                                   "docs/deep/Recovery/inner", "docs/deep/x.bin", "fifo", "rel", "top.txt", "users"}));

  auto sets = ListUser("alice");
  ASSERT_TRUE(sets);
  ASSERT_TRUE(sets->has_value());
  EXPECT_THAT(**sets, ElementsAre(*name));
  // The task drops its entry from the table when it ends, so after Wait there is no work to
  // report.
  EXPECT_FALSE(IsWorkingUser("alice", "/" + *name));
}

TEST_F(BackupTest, SecondBackupReplacesTheOlderSets) {
  // One entry in Recovery is enough to turn the copy into an UPDATE. The plain file "stray" counts
  // like a set and goes with the rest, since the whole Recovery folder is removed.
  fs::create_directories(alice() + "/Recovery/1000000000/sub");
  WriteFile(alice() + "/Recovery/1000000000/sub/f", "old");
  WriteFile(alice() + "/Recovery/stray", "stray");
  WriteFile(alice() + "/now", "now");

  Gate gate;
  auto name = BackupUser("alice");
  ASSERT_TRUE(name) << name.error().msg;
  const std::string set = alice() + "/Recovery/" + *name;
  // The older sets are gone before the call answers.
  EXPECT_FALSE(fs::exists(alice() + "/Recovery/1000000000"));
  EXPECT_FALSE(fs::exists(alice() + "/Recovery/stray"));
  // No wait for the task is needed here: the entry is registered before the call answers. The name
  // may lack its leading slash, because setPath puts one in front.
  auto st = IsWorkingUser("alice", *name);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->WorkType, WorkType::UPDATE);
  EXPECT_EQ(String(st->WorkType), "UPDATE");
  gate.Open();
  Wait();
  auto sets = ListUser("alice");
  ASSERT_TRUE(sets && sets->has_value());
  EXPECT_THAT(**sets, ElementsAre(*name));
  EXPECT_EQ(ReadFile(set + "/now"), "now");
}

TEST_F(BackupTest, WorkStatesWhileACopyRuns) {
  WriteFile(alice() + "/f", std::string(3000, 'a'));
  WriteFile(docs() + "/d", "d");
  fs::create_directories(bob() + "/Recovery/1000000001");
  fs::create_directories(docs() + "/Recovery/1000000002");

  Gate gate;
  auto name = BackupUser("alice");
  ASSERT_TRUE(name) << name.error().msg;
  const std::string set = alice() + "/Recovery/" + *name;
  // The table entry exists already, but this waits until the task itself stands in the hook,
  // before it copies anything.
  gate.AwaitEntered(set);

  // The three spellings lead to one table key: with "/" put in front, the last becomes
  // "//../../NAME", which cleans to "/NAME" because ".." at the root goes nowhere.
  for (const std::string& dir : {*name, "/" + *name, "/../../" + *name}) {
    auto st = IsWorkingUser("alice", dir);
    ASSERT_TRUE(st) << dir;
    EXPECT_EQ(st->WorkType, WorkType::BACKUP);
    EXPECT_EQ(st->Total, 3000);
  }
  EXPECT_EQ(UserSetPath("alice", "/../" + *name), set);
  EXPECT_TRUE(IsCopyingUser("alice"));
  EXPECT_FALSE(IsCopyingUser("bob"));
  EXPECT_FALSE(IsCopyingShared("docs"));
  // A shared folder with a user's name is another folder: the running set lies below
  // users/alice/Recovery/, not shared/alice/Recovery/.
  EXPECT_FALSE(IsCopyingShared("alice"));

  // Left unset on purpose to no harm: each call below writes its element first. The calls run
  // while the initializer is built, so the gate must still be closed at that point.
  Refusal why[3];
  struct Refused {
    Result<std::string> got;
    std::string want;
  } refusals[] = {
      {BackupUser("alice", &why[0]), "working backup, dir=" + alice() + "/Recovery"},  // same folder, same second
      {BackupUser("bob", &why[1]), "working backup, dir=" + bob() + "/Recovery"},
      {BackupShared("docs", &why[2]), "working backup, dir=" + docs() + "/Recovery"},
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(refusals[i].got);
    EXPECT_EQ(refusals[i].got.error().msg, refusals[i].want);
    EXPECT_EQ(why[i], Refusal::WorkingBackup);
  }
  // A user's removal names the running work's set.
  auto del = DeleteUser("bob", "/1000000001");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().msg, "working backup, dir=" + set);
  EXPECT_TRUE(fs::exists(bob() + "/Recovery/1000000001"));

  // A shared folder's removal starts beside the copy.
  ASSERT_TRUE(DeleteShared("docs", "/1000000002"));
  // The closed gate holds the removal too, so its entry can be seen beside the one of alice's
  // copy.
  auto st = IsWorkingShared("docs", "1000000002");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->WorkType, WorkType::DELETE);
  EXPECT_FALSE(IsCopyingShared("docs"));  // a removal keeps the folder writable

  gate.Open();
  Wait();
  EXPECT_FALSE(IsWorkingUser("alice", *name));
  // With the last copy gone the counter is back at zero, and the answer comes without taking the
  // lock.
  EXPECT_FALSE(IsCopyingUser("alice"));
  EXPECT_FALSE(fs::exists(docs() + "/Recovery/1000000002"));
  EXPECT_EQ(ReadFile(set + "/f"), std::string(3000, 'a'));
}

TEST_F(BackupTest, WorkingDeleteRefusesStarts) {
  fs::create_directories(docs() + "/Recovery/1000000003/x");
  WriteFile(docs() + "/Recovery/1000000003/x/f", std::string(123, 'f'));
  fs::create_directories(bob() + "/Recovery/1000000004");

  Gate gate;
  const std::string set = docs() + "/Recovery/1000000003";
  ASSERT_TRUE(DeleteShared("docs", "1000000003"));
  gate.AwaitEntered(set);
  auto st = IsWorkingShared("docs", "/1000000003");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->WorkType, WorkType::DELETE);
  // For a removal the total is the size of the set, here the 123 bytes of its one file.
  EXPECT_EQ(st->Total, 123);

  Refusal why = Refusal::None;
  auto b = BackupUser("alice", &why);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().msg, "working delete, dir=" + alice() + "/Recovery");
  EXPECT_EQ(why, Refusal::WorkingDelete);
  auto d = DeleteUser("bob", "1000000004");
  ASSERT_FALSE(d);
  // A refused removal names the set being worked on, while the refused copy above names the
  // Recovery folder of the user who asked.
  EXPECT_EQ(d.error().msg, "working delete, dir=" + set);

  gate.Open();
  Wait();
  EXPECT_FALSE(fs::exists(set));
  EXPECT_TRUE(fs::exists(docs() + "/Recovery"));
  // The table is empty again, so a copy may start; TearDown waits for it.
  EXPECT_TRUE(BackupUser("alice"));
}

TEST_F(BackupTest, RemovalNames) {
  for (const char* s : {"1000000005", "1000000006"}) fs::create_directories(alice() + "/Recovery/" + s);
  // With or without the leading "/" and with ".." that cannot climb out.
  ASSERT_TRUE(DeleteUser("alice", "/../../../1000000005"));
  // A user's removal is refused while any work runs, so the next DeleteUser depends on this Wait.
  Wait();
  EXPECT_FALSE(fs::exists(alice() + "/Recovery/1000000005"));
  EXPECT_TRUE(fs::exists(alice() + "/Recovery/1000000006"));
  EXPECT_TRUE(fs::exists(alice()));

  // "/" and whatever cleans to it name the Recovery folder itself.
  ASSERT_TRUE(DeleteUser("alice", "/../.."));
  Wait();
  EXPECT_FALSE(fs::exists(alice() + "/Recovery"));
  EXPECT_TRUE(fs::exists(alice()));

  // Recovery itself is gone by now. The link check lets a missing element pass, and measuring the
  // set then reports it, so the call fails before anything is registered or started.
  auto r = DeleteUser("alice", "/1000000005");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "fail to get file usage, dir=" + alice() + "/Recovery/1000000005, fail to read dir, lstat " +
                               alice() + "/Recovery/1000000005: no such file or directory");
}

// The link sits inside the set, where the check of the parent folders does not look; the removal
// has to delete it without entering bob's folder.
TEST_F(BackupTest, RemovalOfASetWithLinksKeepsTheirTargets) {
  fs::create_directories(alice() + "/Recovery/1000000007");
  WriteFile(bob() + "/keep", "keep");
  ASSERT_EQ(::symlink(bob().c_str(), (alice() + "/Recovery/1000000007/users").c_str()), 0);
  ASSERT_TRUE(DeleteUser("alice", "1000000007"));
  Wait();
  EXPECT_FALSE(fs::exists(alice() + "/Recovery/1000000007"));
  EXPECT_EQ(ReadFile(bob() + "/keep"), "keep");
}

// An administrator's set holds the links "users" and "shared" to whole
// trees; a set name that runs through such a link must not reach them.
TEST_F(BackupTest, RemovalNeverPassesThroughALink) {
  fs::create_directories(alice() + "/Recovery/1000000008");
  fs::create_directories(root + "/elsewhere");
  WriteFile(bob() + "/keep", "keep");
  ASSERT_EQ(::symlink((root + "/users").c_str(), (alice() + "/Recovery/1000000008/users").c_str()), 0);
  // With this link, "/alice" below bob's Recovery would be the real folder of alice.
  ASSERT_EQ(::symlink((root + "/users").c_str(), (bob() + "/Recovery").c_str()), 0);
  WriteFile(root + "/elsewhere/keep", "keep");
  fs::create_directories(docs() + "/Recovery");
  ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (docs() + "/Recovery/1000000009").c_str()), 0);

  // In the first case the path below alice's folder is Recovery/1000000008/users/bob. The check
  // walks Recovery, 1000000008 and users, and stops at users because it is a link; the last
  // element, bob, is not looked at.
  struct Case {
    const char* what;
    std::function<Result<void>()> del;
    std::string link;  // the element that is a link
  } cases[] = {
      {"through a link in a set", [] { return DeleteUser("alice", "/1000000008/users/bob"); },
       alice() + "/Recovery/1000000008/users"},
      {"below the link's target", [] { return DeleteUser("alice", "1000000008/users/bob/keep"); },
       alice() + "/Recovery/1000000008/users"},
      {"Recovery itself a link", [] { return DeleteUser("bob", "/alice"); }, bob() + "/Recovery"},
      {"shared set a link", [] { return DeleteShared("docs", "/1000000009/keep"); }, docs() + "/Recovery/1000000009"},
  };
  for (const auto& c : cases) {
    auto r = c.del();
    // Should a removal start after all, it ends here, so the checks after the loop would notice
    // the missing files.
    Wait();
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().msg, StartsWith("fail to get file usage, dir=")) << c.what;
    EXPECT_THAT(r.error().msg, HasSubstr(c.link + ": too many levels of symbolic links")) << c.what;
  }
  EXPECT_EQ(ReadFile(bob() + "/keep"), "keep");
  EXPECT_TRUE(fs::exists(alice() + "/Recovery/1000000008"));
  EXPECT_EQ(ReadFile(root + "/elsewhere/keep"), "keep");

  // A link named as the set itself is removed as a link.
  ASSERT_TRUE(DeleteShared("docs", "/1000000009"));
  Wait();
  // is_symlink looks at the link itself; exists would follow it and say nothing about a link whose
  // target is gone.
  EXPECT_FALSE(fs::is_symlink(docs() + "/Recovery/1000000009"));
  EXPECT_EQ(ReadFile(root + "/elsewhere/keep"), "keep");
}

TEST_F(BackupTest, Lists) {
  // The cases build on each other in one folder, so their order matters: the file from the third
  // is still there in the fourth, which must leave out both it and the link. The sets are created
  // newest first to show that the order is not that of creation.
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {"no Recovery", [] {}, std::nullopt},
      {"empty Recovery", [&] { fs::create_directories(alice() + "/Recovery"); }, std::nullopt},
      {"only a file", [&] { WriteFile(alice() + "/Recovery/file", ""); }, std::vector<std::string>{}},
      {"sets in start order",
       [&] {
         fs::create_directories(alice() + "/Recovery/1700000002");
         fs::create_directories(alice() + "/Recovery/1700000001");
         ASSERT_EQ(::symlink(bob().c_str(), (alice() + "/Recovery/link").c_str()), 0);
       },
       std::vector<std::string>{"1700000001", "1700000002"}},
  };
  for (const auto& c : cases) {
    c.setup();
    auto got = ListUser("alice");
    ASSERT_TRUE(got) << c.what << ": " << got.error().msg;
    EXPECT_EQ(*got, c.want) << c.what;
  }
  auto shared = ListShared("docs");
  ASSERT_TRUE(shared);
  EXPECT_FALSE(shared->has_value());

  // The path exists, so this is not the "no Recovery" answer; opening it as a folder is what
  // fails.
  WriteFile(bob() + "/Recovery", "not a folder");
  auto bad = ListUser("bob");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "fail to read dir " + bob() + "/Recovery, open " + bob() + "/Recovery: not a directory");
}

TEST_F(BackupTest, StartFailures) {
  fs::create_directories(root + "/elsewhere");
  ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (bob() + "/Recovery").c_str()), 0);

  // The calls run one after another while the array is built; none gets as far as starting a task.
  struct Case {
    Result<std::string> got;
    std::string want;
  } cases[] = {
      {BackupUser("nobody"),
       "fail to backup " + root + "/users/nobody, stat " + root + "/users/nobody: no such file or directory"},
      {BackupUser("bob"), "fail to backup " + bob() + ", " + bob() + "/Recovery is not a directory"},
      {BackupUser(".."), "invalid path, userID"},
      {BackupUser(""), "invalid path, userID"},
      {BackupShared("a/b"), "invalid path, name"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().msg, c.want);
  }
  // A copy through bob's linked Recovery would have left its set here.
  EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));
  EXPECT_FALSE(IsWorkingUser("..", "x"));
  EXPECT_FALSE(IsCopyingUser(".."));
  // Joined as it stands, ".." would make the storage root the shared folder, so the name is
  // refused before a path is built.
  EXPECT_FALSE(DeleteShared("..", "/"));
  EXPECT_TRUE(fs::exists(root + "/shared"));
}

// A filesystem of 256 pages; the folder alice and the filler bob move the
// disk ratio and the folder's share across their limits.
class BackupLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!store.Ok()) GTEST_SKIP() << store.Error();
    root = store.Path();
    fs::create_directories(root + "/users/alice");
    fs::create_directories(root + "/users/bob");
    config::FolderCfg cfg;
    cfg.Storage = root;
    Init(logger::Log{}, cfg);
  }
  void TearDown() override { Wait(); }
  void Fill(const std::string& rel, int64_t bytes) { WriteFile(root + "/" + rel, std::string(bytes, 'x')); }

  Tmpfs store{"1m"};
  std::string root;
};

// The filler lies in bob's folder, so alice's own share stays at zero and only the disk ratio
// decides.
TEST_F(BackupLimitsTest, DiskRatio) {
  const std::string a = root + "/users/alice";
  Fill("users/bob/fill", 128 * 4096);  // exactly 50 %
  auto ok = BackupUser("alice");
  ASSERT_TRUE(ok) << ok.error().msg;
  Wait();
  fs::remove_all(a + "/Recovery");
  // The ratio is cut to a whole percent before it is compared with 50. Two more pages would give
  // 130 of 256, 50.78 %, which cuts to 50 and passes; the third gives 131 and cuts to 51.
  Fill("users/bob/more", 3 * 4096);  // 51.17 %
  Refusal why = Refusal::None;
  auto r = BackupUser("alice", &why);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "over disk usage(50%), usage=51, dir=" + a);
  EXPECT_EQ(why, Refusal::OverDiskUsage);
}

TEST_F(BackupLimitsTest, FolderShare) {
  const std::string a = root + "/users/alice";
  // The share counts the file's bytes, not its pages: 271000 of 1048576 bytes cuts to 25, while
  // the 67 pages it fills would be 26 % of 256 and be refused.
  Fill("users/alice/f", 271000);  // 25.8 % of the disk cuts to 25
  auto ok = BackupUser("alice");
  ASSERT_TRUE(ok) << ok.error().msg;
  Wait();
  // The first set must go: with its copy the disk would hold 134 of 256 pages, 52 %, and the disk
  // limit would refuse the next start before the folder's share is measured.
  fs::remove_all(a + "/Recovery");
  Fill("users/alice/g", 2000);  // 26.03 %
  Refusal why = Refusal::None;
  auto r = BackupUser("alice", &why);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "over file usage(25%), usage=26, dir=" + a);
  EXPECT_EQ(why, Refusal::OverFileUsage);
}

// The total is the divisor of both ratios, so zero has to be turned away before either is worked
// out. No task starts, so there is nothing to wait for.
TEST(BackupNoSize, ZeroTotalIsRefused) {
  Tmpfs store("0");  // tmpfs without a size limit reports no blocks
  if (!store.Ok()) GTEST_SKIP() << store.Error();
  fs::create_directories(store.Path() + "/users/alice");
  config::FolderCfg cfg;
  cfg.Storage = store.Path();
  Init(logger::Log{}, cfg);
  // Starts with a wrong value to show that the call resets it to None.
  Refusal why = Refusal::WorkingBackup;
  auto r = BackupUser("alice", &why);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "fail to get disk usage, dir=" + store.Path() + "/users/alice, total size is 0");
  EXPECT_EQ(why, Refusal::None);  // another failure
}

}  // namespace
}  // namespace nuvaro::backup
