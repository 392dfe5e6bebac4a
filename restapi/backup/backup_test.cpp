/*
 * Sends requests for the backup routes to a test server on a small tmpfs and checks the answers,
 * the files left on disk and the server's log. A Gate holds the background copy or removal
 * halfway, so that status and refusals can be asked for while it runs; the checks after a Gate's
 * block rely on the work having ended by then. One test follows a set from start to removal for
 * both kinds of folder, one covers the disk limits and the monitor, and one runs a table of
 * refused requests.
 */
#include "restapi/backup/backup.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "dto/backup/backup.h"
#include "dto/backup/backup_testing.h"
#include "fuse/mount.h"
#include "tests/rest/rest_fixture.h"
#include "tests/support/files.h"

namespace nuvaro::restapi::backup {
namespace {

namespace fs = std::filesystem;
namespace dto = nuvaro::backup;
using dto::testing::Gate;
using nlohmann::json;
using resttest::ExpectAnswer;
using resttest::Response;
using testsupport::MakeFile;

// The routes of one kind of folder.
struct Kind {
  // Also decides in TokenFor which token is sent.
  std::string name;
  std::string folder;                    // below the storage folder
  std::string list, start, set, status;  // route prefixes, the folder's id included
  // The first code of each family; the tests add 1 or 2 for its further cases.
  int listCode, startCode, deleteCode, statusCode;
};
// The codes are written out and not computed from the routes' own constants, so a slip in that
// arithmetic, such as 84000 + 3001 = 87001, fails here.
const Kind kUser{"user",
                 "users/alice",
                 "/v1/backup/user/list/alice",
                 "/v1/backup/user/alice",
                 "/v1/backup/user/alice",
                 "/v1/backup/user/status/alice",
                 87001,
                 85001,
                 86001,
                 88001};
const Kind kShared{"shared",
                   "shared/docs",
                   "/v1/backup/shared/list/docs",
                   "/v1/backup/shared/docs",
                   "/v1/backup/shared/docs",
                   "/v1/backup/shared/status/docs",
                   83001,
                   81001,
                   82001,
                   84001};

// The backup service over the test server's small storage tmpfs.
class BackupRoutes : public resttest::TmpfsStorageTest {
 protected:
  void SetUp() override {
    TmpfsStorageTest::SetUp();
    // A return or skip in the base SetUp leaves only that function, so this one has to stop by
    // itself before it touches storage.
    if (!mounted) return;
    for (const char* d : {"users/alice", "users/bob", "shared/docs"}) fs::create_directories(storage + "/" + d);
    // The service is set up with the server's own folder settings, so the routes and the paths
    // checked here mean the same files.
    dto::Init(logger::Log{}, S().Cfg().Folder);
    alice = S().Token("alice", "USER");
    admin = S().Token("admin", "ADMIN");
  }
  void TearDown() override {
    // Background work must end before the base class takes the storage down, as a test may finish
    // with a copy just started.
    dto::Wait();
    TmpfsStorageTest::TearDown();
  }
  std::string TokenFor(const Kind& k) const { return k.name == "user" ? alice : admin; }
  Response Call(const std::string& method, const std::string& path, const std::string& token) {
    // The curl option keeps dot segments in the path as written, so it is the server that has to
    // deal with them.
    return S().Do({.method = method, .path = path, .token = token, .args = {"--path-as-is"}});
  }
  std::string alice, admin;
};

TEST_F(BackupRoutes, ListStartStatusDelete) {
  for (const Kind* kp : {&kUser, &kShared}) {
    const Kind& k = *kp;
    SCOPED_TRACE(k.name);
    const std::string t = TokenFor(k);
    const std::string folder = storage + "/" + k.folder;
    // These 3000 + 2000 bytes and the 1 byte of the stray file below make the total of 5001
    // expected from status.
    MakeFile(folder + "/a.txt", std::string(3000, 'a'));
    MakeFile(folder + "/sub/b.txt", std::string(2000, 'b'));

    // No Recovery folder: null; one with a file but no set: [].
    auto r = Call("POST", k.list, t);
    EXPECT_EQ(r.status, 200);
    // Compared as raw text, which also fixes the order of the keys and the final newline; a
    // comparison of parsed JSON would miss both.
    EXPECT_EQ(r.body, R"({"code":0,"msg":"","total":0,"items":null})"
                      "\n");
    MakeFile(folder + "/Recovery/stray", "x");
    EXPECT_EQ(Call("POST", k.list, t).body, R"({"code":0,"msg":"","total":0,"items":[]})"
                                            "\n");

    std::string name;
    {
      // Must exist before the request, or this small copy could finish before its status is asked.
      Gate gate;
      r = Call("PUT", k.start, t);
      ASSERT_EQ(r.status, 200) << r.body;
      name = r.json.value("Dir", "");
      ASSERT_FALSE(name.empty());
      EXPECT_EQ(r.json, json({{"code", 0}, {"msg", ""}, {"Dir", name}}));
      // Waits for the worker to arrive at the gate, so the requests below find the copy held and
      // not still about to begin.
      gate.AwaitAny();

      // While the copy runs (held before its first file; its set is there).
      fs::create_directories(folder + "/Recovery/" + name);
      r = Call("POST", k.status + "/" + name, t);
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.json["status"], "UPDATE");  // the Recovery folder was not empty
      EXPECT_EQ(r.json["total"], 5001);       // the folder as the start measured it, Recovery included
      EXPECT_EQ(r.json["done"], 0);
      ExpectAnswer(Call("PUT", k.start, t), 403, k.startCode + 1, "working backup, dir=" + folder + "/Recovery");
      // In the shared pass the running copy is of docs, yet alice's start is refused as well, and
      // the message names the folder she asked for.
      ExpectAnswer(Call("PUT", "/v1/backup/user/alice", alice), 403, 85002,
                   "working backup, dir=" + storage + "/users/alice/Recovery");
      // A user's set cannot go while any copy runs.
      fs::create_directories(storage + "/users/alice/Recovery/" + name);
      // Here the message names the running copy instead, so in the shared pass it shows the docs
      // path although alice's set was to be removed.
      ExpectAnswer(Call("DELETE", "/v1/backup/user/alice/" + name, alice), 500, 86001,
                   "working backup, dir=" + folder + "/Recovery/" + name);
    }
    EXPECT_EQ(testsupport::GetFile(folder + "/Recovery/" + name + "/sub/b.txt"), std::string(2000, 'b'));
    // The total of 1 counts the new set alone; the stray file is not listed.
    EXPECT_EQ(Call("POST", k.list, t).json, json({{"code", 0}, {"msg", ""}, {"total", 1}, {"items", {name}}}));
    // The set exists but nothing works on it, hence 404; the name 1 on the next line does not
    // exist, hence 400.
    ExpectAnswer(Call("POST", k.status + "/" + name, t), 404, k.statusCode, "not working");
    ExpectAnswer(Call("POST", k.status + "/1", t), 400, k.statusCode + 1, "dir not exists");

    // Summed from the files on disk, because a removal's total is the size of the set itself and
    // need not equal the 5001 measured at the start.
    int64_t setBytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder + "/Recovery/" + name)) {
      if (e.is_regular_file()) setBytes += static_cast<int64_t>(e.file_size());
    }
    {
      Gate gate;
      r = Call("DELETE", k.set + "/" + name, t);
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.json, json({{"code", 0}, {"msg", ""}}));
      // Holds the removal before the set is gone, so status can still find it and a new start
      // meets the other refusal, first code plus 2.
      gate.AwaitAny();
      r = Call("POST", k.status + "/" + name, t);
      EXPECT_EQ(r.json["status"], "DELETE");
      EXPECT_EQ(r.json["total"], setBytes);
      ExpectAnswer(Call("PUT", k.start, t), 403, k.startCode + 2, "working delete, dir=" + folder + "/Recovery");
    }
    EXPECT_FALSE(fs::exists(folder + "/Recovery/" + name));
    // Once the only set is removed the list is null again, not the [] seen with the stray file.
    EXPECT_EQ(Call("POST", k.list, t).json["items"], nullptr);
  }
  const std::string log = S().LogText();
  // The search stops before the set's name, which the server chose. The full path is in the log,
  // while the client was told just "not working".
  EXPECT_NE(log.find("not working, dir=" + storage + "/users/alice/Recovery/"), std::string::npos);
  EXPECT_NE(log.find("dir not exists, " + storage + "/shared/docs/Recovery/1"), std::string::npos);
  EXPECT_NE(log.find("working backup, dir="), std::string::npos);
}

TEST_F(BackupRoutes, DiskLimitsAndTheMonitor) {
  auto* mon = fuse::DiskMonitor();
  ASSERT_NE(mon, nullptr);
  // The last measured value, which the checks below compare with to tell whether a request made
  // the monitor measure again.
  const int64_t before = mon->Get().Usage;
  // A quarter of the disk and a bit: the folder is too large to copy.
  MakeFile(storage + "/users/alice/big", std::string(1100 * 1024, 'x'));
  auto r = Call("PUT", "/v1/backup/user/alice", alice);
  EXPECT_EQ(r.status, 403);
  // 1100 KiB shown as 26 percent means a disk of roughly 4 MiB, so this one file passes the 25
  // percent limit while the disk is still under half full.
  EXPECT_EQ(r.json["code"], 85005);
  EXPECT_TRUE(
      r.json["msg"].get<std::string>().starts_with("over file usage(25%), usage=26, dir=" + storage + "/users/alice"))
      << r.body;
  // More than half of the disk used.
  MakeFile(storage + "/shared/docs/big", std::string(1100 * 1024, 'x'));
  // The files now add up to 1100 + 1100 + 200 = 2400 KiB, between 55 and 59 percent of the disk,
  // which is why just the leading 5 is checked. The docs folder is over a quarter too, so code
  // 81004 instead of 81005 shows that the disk limit is judged first.
  MakeFile(storage + "/users/bob/fill", std::string(200 * 1024, 'x'));
  r = Call("PUT", "/v1/backup/shared/docs", admin);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json["code"], 81004);
  const std::string msg = r.json.value("msg", "");
  EXPECT_TRUE(msg.starts_with("over disk usage(50%), usage=5")) << msg;
  EXPECT_TRUE(msg.ends_with(", dir=" + storage + "/shared/docs")) << msg;

  // A small folder on a roomier disk starts, and the monitor is measured anew.
  fs::remove(storage + "/users/alice/big");
  fs::remove(storage + "/shared/docs/big");
  fs::remove(storage + "/users/bob/fill");
  // Alice's own folder is empty again and passes the limit; these 64 KiB are what a new
  // measurement has to find.
  MakeFile(storage + "/users/bob/small", std::string(64 * 1024, 'x'));
  const int64_t measured = mon->Get().Usage;
  // The refused starts and the changed files have left the value alone, so the growth checked at
  // the end must come from the next request.
  EXPECT_EQ(measured, before);  // nothing measured since the start
  Gate gate;
  r = Call("PUT", "/v1/backup/user/alice", alice);
  ASSERT_EQ(r.status, 200) << r.body;
  // At least this much, since the started backup may take some space as well.
  EXPECT_GE(mon->Get().Usage, before + 64 * 1024);
}

TEST_F(BackupRoutes, RulesAndValidation) {
  const std::string bob = S().Token("bob", "USER");
  struct Case {
    std::string name, method, path, token;
    int status, code;
    // The field line is text to wait for in the server's log; an empty one skips that check.
    std::string msg, line;
  };
  const std::string na = "not allowed authority";
  // A refusal by the rule or by the folder id gives the family's first code, whichever comes
  // first. The last case passes both and fails on the set, so it has the second code, 84002.
  const Case cases[] = {
      // Owner only: an administrator is no owner of another user's folder.
      {"admin on a user's start", "PUT", "/v1/backup/user/alice", admin, 403, 85001, na,
       "fail to backup, not allowed authority"},
      {"other user's list", "POST", "/v1/backup/user/list/alice", bob, 403, 87001, na,
       "fail to get backup list, not allowed authority"},
      {"other user's delete", "DELETE", "/v1/backup/user/alice/1", bob, 403, 86001, na,
       "fail to delete backup, not allowed authority"},
      {"other user's status", "POST", "/v1/backup/user/status/alice/1", admin, 403, 88001, na,
       "fail to backup, not allowed authority, authority=ADMIN"},
      // Admin only.
      {"user on a shared start", "PUT", "/v1/backup/shared/docs", alice, 403, 81001, na,
       "fail to backup, not allowed authority, authority=USER"},
      {"user on a shared list", "POST", "/v1/backup/shared/list/docs", alice, 403, 83001, na, ""},
      {"user on a shared delete", "DELETE", "/v1/backup/shared/docs/1", alice, 403, 82001, na, ""},
      {"user on a shared status", "POST", "/v1/backup/shared/status/docs/1", alice, 403, 84001, na, ""},
      // Dot-dot names are refused before the rule.
      {"dot-dot shared start", "PUT", "/v1/backup/shared/%2e%2e", alice, 400, 81001, "invalid path", ""},
      {"dot-dot shared list", "POST", "/v1/backup/shared/list/%2e%2e", admin, 400, 83001, "invalid path", ""},
      {"dot-dot shared delete", "DELETE", "/v1/backup/shared/%2e%2e/x", admin, 400, 82001, "invalid path", ""},
      {"dot shared status", "POST", "/v1/backup/shared/status/%2e/x", admin, 400, 84001, "invalid path", ""},
      {"dot-dot user list", "POST", "/v1/backup/user/list/%2e%2e", alice, 400, 87001, "invalid path", ""},
      // A set name cannot leave the Recovery folder.
      {"set name climbing out", "POST", "/v1/backup/shared/status/docs/%2e%2e/%2e%2e/users", admin, 400, 84002,
       "dir not exists", ""},
  };
  // Gives the refused removal of alice's set 1 something to lose; the file must still be there
  // after the loop.
  MakeFile(storage + "/users/alice/Recovery/1/f", "f");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectAnswer(Call(c.method, c.path, c.token), c.status, c.code, c.msg);
    if (!c.line.empty()) {
      EXPECT_TRUE(S().WaitLog(c.line));
    }
  }
  EXPECT_TRUE(fs::exists(storage + "/users/alice/Recovery/1/f"));
  EXPECT_FALSE(fs::exists(storage + "/users/alice/Recovery/" + std::to_string(std::time(nullptr))));
}

}  // namespace
}  // namespace nuvaro::restapi::backup
