#pragma once
// Shared set-up of the gateway core's tests: a storage tree in a temporary
// folder and, for the tests that need it, a scratch database with the
// packages the gateway asks wired to it.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/db/db.h"
#include "dto/event/event.h"
#include "dto/props/props.h"
#include "dto/svc/svc.h"
#include "dto/user/user.h"
#include "fuse/gateway.h"
#include "fuse/handles.h"
#include "fuse/mode.h"
#include "fuse/trash.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"

namespace nuvaro::svc {
// Modes by name in test failures.
inline void PrintTo(Mode m, std::ostream* os) { *os << String(m); }
}  // namespace nuvaro::svc

namespace nuvaro::fuse::testing {

inline void writeFile(const std::string& p, const std::string& content) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

inline std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline struct stat lstatOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) st.st_ino = 0;
  return st;
}

inline bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A settable steady clock for the mode cache.
struct FakeSteady {
  static inline std::atomic<int64_t> ns{0};
  static cache::Clock::time_point now() { return cache::Clock::time_point(std::chrono::nanoseconds(ns.load())); }
  static void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// A storage tree below a temporary folder; the gateway's state points at it.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = config::FolderCfg{tmp_.Sub("storage"), tmp_.Sub("mnt"), tmp_.Sub("temp")}; }

  // Runs the start-up against db (may be null) without the trash cleaner.
  void initGateway(std::shared_ptr<db::DB> db = nullptr, bool encrypt = false,
                   const std::string& key = "MTIzNDU2Nzg5MDEyMzQ1Ng==") {
    TEST_InitOptions opt;
    opt.startCleaner = false;
    opt.cacheNow = &FakeSteady::now;
    auto r = TEST_InitState(logger::Log{}, std::move(db), &folder_, encrypt, key, opt);
    ASSERT_TRUE(r) << r.error().msg;
  }

  const std::string& storage() const { return folder_.Storage; }  // ends in "/"
  std::string S(const std::string& rel) const { return folder_.Storage + rel; }

  testsupport::TempDir tmp_;
  config::FolderCfg folder_;
};

// StorageTest with a scratch database behind the settings, modes, events
// and users.
class DBStorageTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    if (!testsupport::TestDBCfg()) return;
    scratch_ = std::make_unique<testsupport::ScratchDB>();
    auto d = db::NewDB(db::DBTypeMySQL, &scratch_->Cfg());
    ASSERT_TRUE(d) << d.error().msg;
    db_ = *d;
    ASSERT_TRUE(props::Init(db_));
    svc::Init(db_);
    ASSERT_TRUE(event::Init(db_));
  }

  // Loads the users (and so the administrator set) after the rows are in.
  void initUsers() {
    auto r = user::Init(db_, storage());
    ASSERT_TRUE(r) << r.error().msg;
  }

  void addUserRow(const std::string& id, const std::string& mode, const std::string& authority,
                  const std::string& acct = "DB") {
    scratch_->Exec("INSERT INTO tbl_user (f_id, f_svc_mode, f_authority, f_acct_type) VALUES ('" + id + "', '" + mode +
                   "', '" + authority + "', '" + acct + "')");
  }
  void addFolderRow(const std::string& absPath, const std::string& mode) {
    scratch_->Exec("INSERT INTO tbl_folder (f_path, f_svc_mode) VALUES ('" + absPath + "', '" + mode + "')");
  }

  std::unique_ptr<testsupport::ScratchDB> scratch_;
  std::shared_ptr<db::DB> db_;
};

}  // namespace nuvaro::fuse::testing
