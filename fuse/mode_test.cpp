// Path-to-mode resolution against the test database: the base-folder split,
// the mode and owner of every kind of folder, the cache and its invalidation,
// directory users seen for the first time, and the backup rule.

#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "dto/backup/backup.h"
#include "fuse/core_fixture.h"
#include "platform/proc/fake.h"

namespace nuvaro::fuse {
namespace {

using svc::Mode;
using testing::DBStorageTest;
using testing::FakeSteady;

// Accounts of this machine stand in for the users (their uids are fixed).
constexpr int64_t kDaemon = 1, kBin = 2, kGames = 5, kMan = 6;

class ModeTest : public DBStorageTest {
 protected:
  void SetUp() override {
    DBStorageTest::SetUp();
    NUVARO_REQUIRE_DB();
    addUserRow("daemon", "EDIT", "USER");
    addUserRow("bin", "READ_ONLY", "USER");
    addUserRow("lp", "EDIT", "ADMIN");  // administrators
    addUserRow("mail", "EDIT", "ADMIN");
    addUserRow("sys", "bogus", "USER");  // a mode text no one can read
    addUserRow("sync", "EDIT", "boss");  // an authority text no one can read
    initGateway(db_);
    initUsers();
    addFolderRow(S("shared/docs"), "WORM");
    addFolderRow(S("shared/open"), "EDIT");
    runner_.OnExit("wbinfo", 1);  // the directory knows nobody unless a test says so
  }

  proc::FakeRunner runner_;
  proc::TEST_ScopedRunner scoped_{runner_};
};

TEST_F(ModeTest, PathsResolveToTheirFolderModeAndOwner) {
  struct Case {
    std::string path;  // storage-relative unless it begins with "/" or "@" (the storage root itself)
    std::string base, userID, shared;
    bool adminInAdmin, reserved;
    Mode mode;
    int64_t uid;
  };
  const Case cases[] = {
      {"users/daemon/docs/a.txt", "users/daemon", "daemon", "", false, false, Mode::EDIT, kDaemon},
      {"/users/daemon/docs/a.txt", "users/daemon", "daemon", "", false, false, Mode::EDIT, kDaemon},
      {"users/daemon", "users/daemon", "daemon", "", false, false, Mode::EDIT, kDaemon},
      {"users/daemon/Trash/x", "users/daemon", "daemon", "", false, true, Mode::READ_ONLY, kDaemon},
      {"users/daemon/Recovery", "users/daemon", "daemon", "", false, true, Mode::READ_ONLY, kDaemon},
      {"users/daemon/trash/x", "users/daemon", "daemon", "", false, false, Mode::EDIT, kDaemon},
      {"users/bin/x", "users/bin", "bin", "", false, false, Mode::READ_ONLY, kBin},
      {"shared", "shared", "", "", false, false, Mode::LIST_ONLY, 0},
      {"shared/docs/x", "shared/docs", "", "docs", false, false, Mode::WORM, 0},
      {"/shared/open", "shared/open", "", "open", false, false, Mode::EDIT, 0},
      {"shared/open/Trash/y", "shared/open", "", "open", false, true, Mode::READ_ONLY, 0},
      {"shared/none/y", "shared/none", "", "none", false, false, Mode::READ_ONLY, 0},
      {"/", "", "", "", false, false, Mode::READ_ONLY, 0},
      {"users", "users", "", "", false, false, Mode::READ_ONLY, 0},
      {"/users", "users", "", "", false, false, Mode::READ_ONLY, 0},
      // An administrator's own folder: read-only and no owner change.
      {"users/lp", "users/lp", "lp", "", false, false, Mode::READ_ONLY, 0},
      // Administrators' folders inside administrators' folders.
      {"users/lp/users/mail", "users/lp/users/mail", "lp", "", true, false, Mode::HIDDEN, 0},
      {"users/lp/mail", "users/lp/mail", "lp", "", true, false, Mode::HIDDEN, 0},
      {"users/lp/users/mail/file", "users/lp", "lp", "", false, false, Mode::READ_ONLY, 0},
      {"users/lp/users/daemon", "users/lp", "lp", "", false, false, Mode::READ_ONLY, 0},
      {"users/daemon/users/lp", "users/daemon", "daemon", "", false, false, Mode::EDIT, kDaemon},
      // Unknown user, unreadable texts.
      {"users/nosuch/x", "users/nosuch", "nosuch", "", false, false, Mode::READ_ONLY, -1},
      {"users/--help/x", "users/--help", "--help", "", false, false, Mode::READ_ONLY, -1},
      {"users/sys/x", "users/sys", "sys", "", false, false, Mode::NONE, 3},
      {"users/sync/x", "users/sync", "sync", "", false, false, Mode::EDIT, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string p = c.path.starts_with("/") ? c.path : S(c.path);
    BaseSplit sp = baseFolder(p);
    EXPECT_EQ(sp.base, c.base);
    EXPECT_EQ(sp.userID, c.userID);
    EXPECT_EQ(sp.shared, c.shared);
    EXPECT_EQ(sp.adminInAdmin, c.adminInAdmin);
    EXPECT_EQ(sp.reserved, c.reserved);
    ModeOwner mo = SvcModeWithPath(p, "open");
    EXPECT_EQ(mo.mode, c.mode);
    EXPECT_EQ(mo.uid, c.uid);
  }
  // The storage root written without its "/" is an ordinary path.
  std::string bare = storage().substr(0, storage().size() - 1);
  EXPECT_EQ(SvcModeWithPath(bare, "getattr").mode, Mode::READ_ONLY);
  // Nobody's unknown name reached the directory lookup as an option.
  for (const auto& call : runner_.CallsOf("wbinfo")) {
    for (const auto& a : call.Args) EXPECT_NE(a, "--help");
  }
}

TEST_F(ModeTest, CacheHitNeedsNoDatabase) {
  const std::string p = S("users/daemon/a");
  uint64_t before = TEST_LookupCount();
  EXPECT_EQ(SvcModeWithPath(p, "path").mode, Mode::EDIT);
  EXPECT_EQ(TEST_LookupCount(), before + 1);
  for (const char* cmd : {"path", "open", "read", "path", "getattr", "write"}) SvcModeWithPath(p, cmd);
  EXPECT_EQ(TEST_LookupCount(), before + 1);
}

TEST_F(ModeTest, ChangedModeMarkCausesExactlyOneFreshRead) {
  const std::string p = S("users/daemon/a");
  EXPECT_EQ(SvcModeWithPath(p, "open").mode, Mode::EDIT);

  auto u = user::NewUserWithID(logger::SessLog{}, "daemon");
  ASSERT_TRUE(u && *u);
  user::UpdateArgs args;
  args.SvcMode = "WORM";
  ASSERT_TRUE((*u)->Update(args));
  ASSERT_TRUE(user::IsSvcModeUpdated("daemon"));

  uint64_t before = TEST_LookupCount();
  EXPECT_EQ(SvcModeWithPath(p, "open").mode, Mode::WORM);
  EXPECT_FALSE(user::IsSvcModeUpdated("daemon"));
  for (const char* cmd : {"path", "read", "open"}) EXPECT_EQ(SvcModeWithPath(p, cmd).mode, Mode::WORM);
  EXPECT_EQ(TEST_LookupCount(), before + 1);

  // A mark set while no entry is cached also costs one read, not two.
  SvcModeCacheRemove(S("users/daemon"));
  ASSERT_TRUE((*u)->Update(args));
  before = TEST_LookupCount();
  for (const char* cmd : {"path", "open", "path"}) EXPECT_EQ(SvcModeWithPath(p, cmd).mode, Mode::WORM);
  EXPECT_EQ(TEST_LookupCount(), before + 1);
}

// A change that lands while another resolution of the same folder is still
// reading the old answer: the late store of that old answer must not stay.
TEST_F(ModeTest, ChangeDuringALookupIsNotOverwrittenByTheOldAnswer) {
  static std::function<void()> during;
  TEST_SetLookupHook([] {
    if (auto f = std::exchange(during, nullptr)) f();
  });
  struct Case {
    std::string path;
    std::function<void()> change;
    Mode before, after;
  };
  const Case cases[] = {
      {S("users/daemon/a"),
       [&] {
         auto u = user::NewUserWithID(logger::SessLog{}, "daemon");
         ASSERT_TRUE(u && *u);
         user::UpdateArgs args;
         args.SvcMode = "READ_ONLY";
         ASSERT_TRUE((*u)->Update(args));
       },
       Mode::EDIT, Mode::READ_ONLY},
      {S("shared/open/a"),
       [&] {
         scratch_->Exec("UPDATE tbl_folder SET f_svc_mode='READ_ONLY' WHERE f_path='" + S("shared/open") + "'");
         SvcModeCacheRemove(S("shared/open"));
       },
       Mode::EDIT, Mode::READ_ONLY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The first resolution has read the old answer when the change lands and
    // another resolution sees it and stores the new one.
    during = [&] {
      c.change();
      EXPECT_EQ(SvcModeWithPath(c.path, "read").mode, c.after);
    };
    EXPECT_EQ(SvcModeWithPath(c.path, "open").mode, c.before);
    for (const char* cmd : {"path", "open", "write"}) EXPECT_EQ(SvcModeWithPath(c.path, cmd).mode, c.after) << cmd;
  }
  TEST_SetLookupHook(nullptr);
}

TEST_F(ModeTest, AnotherCommandRestartsTheEntrysExpiryTheSameDoesNot) {
  using namespace std::chrono_literals;
  const std::string p = S("shared/docs/x");
  uint64_t before = TEST_LookupCount();
  SvcModeWithPath(p, "open");
  FakeSteady::advance(23h);
  SvcModeWithPath(p, "read");  // restarts the 24 hours
  FakeSteady::advance(23h);
  SvcModeWithPath(p, "read");  // same command: no restart
  EXPECT_EQ(TEST_LookupCount(), before + 1);
  FakeSteady::advance(2h);
  SvcModeWithPath(p, "read");
  EXPECT_EQ(TEST_LookupCount(), before + 2);
}

TEST_F(ModeTest, FailedLookupIsRetriedAfterAMinute) {
  using namespace std::chrono_literals;
  const std::string p = S("users/games/x");
  ModeOwner mo = SvcModeWithPath(p, "open");
  EXPECT_EQ(mo.mode, Mode::READ_ONLY);
  EXPECT_EQ(mo.uid, -1);

  addUserRow("games", "EDIT", "USER");
  FakeSteady::advance(30s);
  // Still the cached failure; another command must not lengthen its life.
  EXPECT_EQ(SvcModeWithPath(p, "read").uid, -1);
  FakeSteady::advance(31s);
  mo = SvcModeWithPath(p, "open");
  EXPECT_EQ(mo.mode, Mode::EDIT);
  EXPECT_EQ(mo.uid, kGames);

  // A folder without a row is an answer, kept like any other.
  uint64_t before = TEST_LookupCount();
  SvcModeWithPath("/", "open");
  FakeSteady::advance(10min);
  SvcModeWithPath("/", "open");
  EXPECT_EQ(TEST_LookupCount(), before + 1);
}

TEST_F(ModeTest, DirectoryUserSeenFirstIsAddedOnce) {
  runner_.Reset();
  runner_.OnExit("wbinfo", 0, "man:*:6:6::/:/bin/false\n");
  const std::string p = S("users/man/f");
  ModeOwner mo = SvcModeWithPath(p, "open");
  EXPECT_EQ(mo.mode, Mode::EDIT);
  EXPECT_EQ(mo.uid, kMan);

  auto row = db_->QueryRow("select f_svc_mode, f_authority, f_acct_type from tbl_user where f_id=?", {"man"});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Str("f_svc_mode"), "EDIT");
  EXPECT_EQ((*row)->Str("f_authority"), "USER");
  EXPECT_EQ((*row)->Str("f_acct_type"), "AD");
  auto ev = db_->Query("select f_userid, f_ip, f_category, f_event, f_json from tbl_event_log");
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->size(), 1u);
  EXPECT_EQ((*ev)[0].Str("f_userid"), "man");
  EXPECT_EQ((*ev)[0].Str("f_ip"), "AD Server");
  EXPECT_EQ((*ev)[0].Str("f_category"), "USER");
  EXPECT_EQ((*ev)[0].Str("f_event"), "USER_ADD");
  EXPECT_NE((*ev)[0].Str("f_json").find("\"acctType\":\"AD\""), std::string::npos);

  // Once known, it is read like any other row: no second addition.
  SvcModeCacheRemove(S("users/man"));
  EXPECT_EQ(SvcModeWithPath(p, "open").mode, Mode::EDIT);
  auto n = db_->QueryRow("select count(*) as n from tbl_event_log");
  ASSERT_TRUE(n && *n);
  EXPECT_EQ((*n)->Int("n"), 1);
}

TEST_F(ModeTest, DirectoryUserSeenByManyThreadsAtOnce) {
  runner_.Reset();
  runner_.OnExit("wbinfo", 0);
  std::vector<std::jthread> ts;
  std::vector<ModeOwner> got(8);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] { got[i] = SvcModeWithPath(S("users/man/f"), "open"); });
  }
  ts.clear();
  for (const auto& mo : got) {
    EXPECT_EQ(mo.mode, Mode::EDIT);
    EXPECT_EQ(mo.uid, kMan);
  }
}

TEST_F(ModeTest, SharedFolderChangeSeenAfterCacheRemove) {
  EXPECT_EQ(SvcModeWithPath(S("shared/docs/x"), "open").mode, Mode::WORM);
  scratch_->Exec("UPDATE tbl_folder SET f_svc_mode='EDIT' WHERE f_path='" + S("shared/docs") + "'");
  EXPECT_EQ(SvcModeWithPath(S("shared/docs/x"), "open").mode, Mode::WORM);
  SvcModeCacheRemove(S("shared/docs"));
  EXPECT_EQ(SvcModeWithPath(S("shared/docs/x"), "open").mode, Mode::EDIT);

  scratch_->Exec("UPDATE tbl_folder SET f_svc_mode='LIST_ONLY' WHERE f_path='" + S("shared/docs") + "'");
  SvcModeCacheRemove("/shared/docs");  // the mount form names the same entry
  EXPECT_EQ(SvcModeWithPath("/shared/docs/x", "open").mode, Mode::LIST_ONLY);
}

TEST_F(ModeTest, RunningBackupMakesTheFolderReadOnlyUntilItEnds) {
  backup::Init(logger::Log{}, folder_);
  for (const char* d : {"users/daemon", "shared/open"}) {
    ASSERT_EQ(::mkdir(S(d).c_str(), 0755), 0);
    testing::writeFile(S(std::string(d) + "/f.txt"), "data");
  }
  // Cached before the backup starts: the rule needs no invalidation.
  EXPECT_EQ(SvcModeWithPath(S("users/daemon/f.txt"), "open").mode, Mode::EDIT);
  EXPECT_EQ(SvcModeWithPath(S("shared/open/f.txt"), "open").mode, Mode::EDIT);

  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, release = false;
  } gate;
  backup::TEST_SetTaskStartHook([&](const std::string&) {
    std::unique_lock lk(gate.mu);
    gate.started = true;
    gate.cv.notify_all();
    gate.cv.wait(lk, [&] { return gate.release; });
  });
  auto runBackup = [&](auto start, const std::string& inside, const std::string& other) {
    {
      std::lock_guard lk(gate.mu);
      gate.started = gate.release = false;
    }
    auto set = start();
    ASSERT_TRUE(set) << set.error().msg;
    {
      std::unique_lock lk(gate.mu);
      gate.cv.wait(lk, [&] { return gate.started; });
    }
    EXPECT_EQ(SvcModeWithPath(S(inside), "write").mode, Mode::READ_ONLY);
    EXPECT_EQ(SvcModeWithPath(S(other), "write").mode, Mode::EDIT);
    {
      std::lock_guard lk(gate.mu);
      gate.release = true;
      gate.cv.notify_all();
    }
    backup::Wait();
    EXPECT_EQ(SvcModeWithPath(S(inside), "write").mode, Mode::EDIT);
  };
  runBackup([] { return backup::BackupUser("daemon"); }, "users/daemon/f.txt", "shared/open/f.txt");
  runBackup([] { return backup::BackupShared("open"); }, "shared/open/f.txt", "users/daemon/f.txt");
  backup::TEST_SetTaskStartHook(nullptr);
}

}  // namespace
}  // namespace nuvaro::fuse
