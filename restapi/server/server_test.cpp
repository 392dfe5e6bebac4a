/*
 * Sends real requests to a test server and checks what each leaves behind: the answer, the rows in
 * tbl_props, the events and log text, and the background tasks. The fixture supplies the server, a
 * small storage and the tokens for an administrator and a plain user. A restart of the disk
 * monitor shows as a changed pointer, and a restart of the cleaner as the removal of an old .tmp
 * file. Refused and failed requests are followed by checks that nothing was stored or restarted.
 */
#include "restapi/server/server.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/ip/ip.h"
#include "dto/disk/disk.h"
#include "dto/props/props.h"
#include "dto/tempfile/tempfile.h"
#include "dto/user/user.h"
#include "fuse/mount.h"
#include "tests/rest/rest_fixture.h"
#include "tests/support/files.h"

namespace nuvaro::restapi::server {
namespace {

namespace fs = std::filesystem;
namespace key = props::key;
using nlohmann::json;
using resttest::ExpectAnswer;
using resttest::Response;
using testsupport::MakeFile;

// Sets the change time of p to `ago` before now.
void Age(const std::string& p, std::chrono::seconds ago) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  timespec ts[2];
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= ago.count();
  ts[1] = ts[0];
  // With AT_SYMLINK_NOFOLLOW a link would be aged itself, not its target. A failed ASSERT leaves
  // this helper but not the test that called it.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// The temp-file cleaner over the test server's small storage tmpfs.
class ServerRoutes : public resttest::TmpfsStorageTest {
 protected:
  // The base class goes first because it sets mounted and brings up the server. Without the mount
  // the tokens stay empty and the cleaner is not initialised, which TearDown mirrors.
  void SetUp() override {
    TmpfsStorageTest::SetUp();
    if (!mounted) return;
    tempfile::Init(logger::Log{}, &S().Cfg());
    admin = S().Token("root1", "ADMIN");
    user = S().Token("u1", "USER");
  }
  void TearDown() override {
    if (mounted) {
      // No cleaner outlives the server's folders.
      props::SetBool(key::UseTempFileClean, false);
      // Comes after the flag is turned off, so that the cleaner is not started anew, and before
      // the base class takes the storage down.
      tempfile::GoClean();
    }
    TmpfsStorageTest::TearDown();
  }
  // An empty token plays a caller who has not signed in. Leaving out the body sends none, which
  // differs from sending {}.
  Response Call(const std::string& method, const std::string& path, const std::string& token,
                const std::optional<std::string>& body = std::nullopt) {
    return S().Do({.method = method, .path = path, .token = token, .body = body});
  }
  // A setting as stored in the database, "" when there is no row.
  std::string Stored(std::string_view name) {
    // A failed query also ends as "", so a check for "" shows no more than that no value could be
    // read.
    auto row = S().DB()->QueryRow("select f_value from tbl_props where f_name=?", {name});
    return row && *row ? (*row)->Str("f_value") : "";
  }
  std::string admin, user;
};

// Compared with parsed answers, where the order of the members does not count.
const json kOK = {{"code", 0}, {"msg", ""}};

// Reads the description on a fresh server, then after changes, and compares disk usage with a
// direct measurement.
TEST_F(ServerRoutes, DescriptionAndDiskUsage) {
  auto r = Call("GET", "/v1/server", "");
  ASSERT_EQ(r.status, 200) << r.body;
  // Collected with the same loop as the handler, since the addresses depend on the machine running
  // the test.
  json ips = json::array();
  for (const auto& n : ip::NetInterfaces()) {
    if (n.Loopback) continue;
    for (const auto& a : n.Addrs) ips.push_back(a);
  }
  // The whole text is compared, not the parsed json, so that the order of the members and the
  // closing newline are checked as well. The numbers are the defaults of a store with nothing set.
  const std::string want =
      R"({"code":0,"msg":"","ip":)" + ips.dump() + R"(,"name":")" + ip::SystemHostname() +
      R"(","hasAdmin":false,"useSambaBackup":false,"eventMaxDate":90,"ver":{"server":")" +
      std::string(config::AppVersion) +
      R"(","iOS":"1.0.0","android":"1.0.0"},"trash":{"use":true,"maxTerm":2592000,"checkTerm":3600},)"
      R"("diskMaxRatio":0,"diskCheckTerm":3600,"useTempFileClean":true,"tempFileCleanTerm":3600,"useMobile":false})"
      "\n";
  EXPECT_EQ(r.body, want);
  ASSERT_TRUE(S().AddUser("boss", "ADMIN"));
  // Set without Flush is enough here: the handler reads the store in memory, not the database.
  props::Set(key::Hostname, "nas-9");
  EXPECT_EQ(Call("GET", "/v1/server", "").json["hasAdmin"], true);
  EXPECT_EQ(Call("GET", "/v1/server", "").json["name"], "nas-9");

  // Disk usage of the storage's filesystem; the ratio only with a limit set.
  MakeFile(storage + "/users/u1/f", std::string(1024 * 1024, 'x'));
  // Measured after the file is written, so that the direct figures and those of the route describe
  // the same state.
  auto du = disk::Usage(storage);
  ASSERT_TRUE(du);
  r = Call("GET", "/v1/server/disk/usage", user);
  EXPECT_EQ(r.json, json({{"code", 0},
                          {"msg", ""},
                          {"total", du->Total},
                          {"usage", du->Total - du->Free},
                          {"diskMaxRatio", 0},
                          {"diskUsageRatio", 0}}));
  // With a limit of 0 the ratio above was 0 despite the used space; any limit above 0 switches the
  // calculation on.
  props::SetInt(key::DiskMaxRatio, 90);
  r = Call("GET", "/v1/server/disk/usage", user);
  EXPECT_EQ(r.json["diskMaxRatio"], 90);
  EXPECT_EQ(r.json["diskUsageRatio"], (du->Total - du->Free) * 100 / du->Total);
  // Keeps the comparison above from passing on a ratio of 0: the file written earlier must take up
  // a visible share of the small storage.
  EXPECT_GE(r.json["diskUsageRatio"], 25);
  EXPECT_EQ(Call("GET", "/v1/server/disk/usage", "").status, 401);
}

// Goes from refused bodies through an id already taken to two competing calls, and ends with a
// server that has its administrator. The order matters, because the first success closes the route
// for the rest of the test.
TEST_F(ServerRoutes, InitOnceForANewAdministrator) {
  struct Case {
    std::string body;
    int code;
    std::string msg;
  };
  const Case invalid[] = {
      {R"({})", 4002, "adminID is empty"},
      {R"({"adminID":"admin","serverName":"nas"})", 4003, "adminPwd is empty"},
      {R"({"adminID":"admin","adminPwd":"Init-pw-1"})", 4004, "serverName is empty"},
  };
  // These stop in Validate with 400, before serverInit looks for an administrator, so the set-up
  // is still open afterwards.
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.body);
    ExpectAnswer(Call("PUT", "/v1/server/init", "", c.body), 400, c.code, c.msg);
  }

  // An id that names an existing user is refused: its password stays.
  ASSERT_TRUE(S().AddUser("u1", "USER"));
  ExpectAnswer(Call("PUT", "/v1/server/init", "", R"({"adminID":"u1","adminPwd":"Taken-pw-1","serverName":"nas"})"),
               403, 4001, "not allowed authority");
  // The password given by the fixture still matches, so the refused call did not replace it.
  auto auth = user::Auth("u1", "pw-secret-1");
  ASSERT_TRUE(auth);
  EXPECT_TRUE(auth->match);
  // The refusal comes before the host name is set, so no row was written.
  EXPECT_EQ(Stored("hostname"), "");

  // Two at once: one administrator.
  auto init = [&](const std::string& id) {
    return Call("PUT", "/v1/server/init", "",
                R"({"adminID":")" + id + R"(","adminPwd":"Init-pw-1","adminName":"Boss","serverName":"nas-)" + id +
                    R"("})")
        .status;
  };
  // std::launch::async forces a thread for each call. The default policy may defer the work until
  // get(), which would run the calls one after the other and test no race.
  auto a = std::async(std::launch::async, init, "a1");
  auto b = std::async(std::launch::async, init, "a2");
  const int sa = a.get(), sb = b.get();
  // Either call may win, so the results are counted: one 200 and one 403 in any order. Two
  // successes would mean that both found no administrator.
  EXPECT_EQ((sa == 200) + (sb == 200), 1) << sa << " " << sb;
  EXPECT_EQ((sa == 403) + (sb == 403), 1) << sa << " " << sb;
  const std::string winner = sa == 200 ? "a1" : "a2";
  auto u = user::NewUserWithID(logger::SessLog{}, winner);
  ASSERT_TRUE(u && *u);
  EXPECT_EQ((*u)->Authority, "ADMIN");
  EXPECT_EQ((*u)->Name, "Boss");
  EXPECT_EQ((*u)->AcctType, "DB");
  // The host name comes from the winner too, which shows that the losing call was turned away
  // before its own Set.
  EXPECT_EQ(Stored("hostname"), "nas-" + winner);
  auto ev = S().DB()->QueryRow("select f_userid, f_category, f_event, f_json from tbl_event_log");
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ((*ev)->Str("f_userid"), winner);
  EXPECT_EQ((*ev)->Str("f_category"), "ADMIN");
  EXPECT_EQ((*ev)->Str("f_event"), "USER_ADD");
  // The event carries the new user as json, so its id must be the winner's.
  EXPECT_EQ(json::parse((*ev)->Str("f_json")).value("id", ""), winner);

  // Once an administrator exists nothing changes.
  ExpectAnswer(Call("PUT", "/v1/server/init", "", R"({"adminID":"a3","adminPwd":"x","serverName":"other"})"), 403, 4001,
               "not allowed authority");
  EXPECT_EQ(Stored("hostname"), "nas-" + winner);
  // The outer result must hold a value for the dereference; the empty user inside it shows that a3
  // was not added.
  EXPECT_FALSE(*user::NewUserWithID(logger::SessLog{}, "a3"));
  // The log has to be complete before it is searched. Otherwise the two checks below could pass
  // just because a line with a password had not been written yet.
  EXPECT_TRUE(S().WaitAnswersLogged());
  EXPECT_EQ(S().LogText().find("Init-pw-1"), std::string::npos);
  EXPECT_EQ(S().LogText().find("Taken-pw-1"), std::string::npos);
}

// Sends refused bodies first and accepted ones after, on the same server, so the absence of rows
// can be checked before anything is stored.
TEST_F(ServerRoutes, SettingsUpdate) {
  // Kept as the identity of the running monitor: an unchanged pointer later means that it was not
  // replaced.
  auto* monBefore = fuse::DiskMonitor();
  ASSERT_NE(monBefore, nullptr);

  struct Refusal {
    std::string body;
    int code;
    std::string msg;
  };
  // The first body leaves out maxTerm, which then counts as 0. The values 101 and -1 lie one step
  // outside the allowed 0 to 100.
  const Refusal refusals[] = {
      {R"({"trash":{"use":true,"checkTerm":5}})", 41001, "invalid trash max term"},
      {R"({"trash":{"maxTerm":5,"checkTerm":0}})", 41002, "invalid trash check term"},
      {R"({"diskMaxRatio":101})", 41003, "invalid disk max ratio"},
      {R"({"diskMaxRatio":-1})", 41003, "invalid disk max ratio"},
      {R"({"diskCheckTerm":0})", 41004, "invalid disk usage check term"},
      {R"({"useTempFileClean":false,"tempFileCleanTerm":0})", 41005, "invalid temp file clean term"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body);
    ExpectAnswer(Call("PATCH", "/v1/server", admin, c.body), 400, c.code, c.msg);
  }
  // A refused rule answers with the route's general code, the same number as a bad max term, but
  // with status 403 instead of 400.
  ExpectAnswer(Call("PATCH", "/v1/server", user, R"({"serverName":"x"})"), 403, 41001, "not allowed authority");
  // Code 2 marks a body that could not be read. It is shared by the malformed bodies below, unlike
  // the codes in the 41000 range that name one member.
  EXPECT_EQ(Call("PATCH", "/v1/server", admin, R"({"diskMaxRatio":"ten"})").json["code"], 2);
  // A member of the wrong type is a malformed body, whatever the member.
  for (const char* body :
       {R"({"trash":5})", R"({"trash":"on"})", R"({"trash":[60,10]})", R"({"trash":true})", R"({"useSambaBackup":1})",
        R"({"serverName":{"a":1}})",
        // integers: no fraction, nothing out of range, nothing cast
        R"({"diskMaxRatio":50.9})", R"({"eventMaxDate":1e300})", R"({"diskMaxRatio":18446744073709551615})",
        R"({"diskCheckTerm":9223372036854775808})", R"({"trash":{"use":true,"maxTerm":60.5,"checkTerm":60}})"}) {
    SCOPED_TRACE(body);
    auto r = Call("PATCH", "/v1/server", admin, body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json["code"], 2) << r.body;
    EXPECT_TRUE(r.json["msg"].get<std::string>().starts_with("fail to parse json request, ")) << r.body;
  }
  // No refused body may have left a trace: these settings still have no row, and the monitor is
  // the one from the start.
  EXPECT_EQ(Stored("use_trash"), "");
  EXPECT_EQ(Stored("hostname"), "");
  EXPECT_EQ(Stored("disk_max_ratio"), "");
  EXPECT_EQ(Stored("event_max_date"), "");
  EXPECT_EQ(fuse::DiskMonitor(), monBefore);

  // Members that are present are stored; only their tasks restart.
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> stored;
    bool diskMon;
  };
  // The rows build on one another, as the server is not reset between them. {} is accepted and
  // stores nothing, and a trash without "use" is stored as false.
  const Case cases[] = {
      {R"({})", {}, false},
      {R"({"serverName":"nas-2"})", {{"hostname", "nas-2"}}, false},
      {R"({"useSambaBackup":true,"eventMaxDate":30})", {{"use_samba_backup", "true"}, {"event_max_date", "30"}}, false},
      {R"({"trash":{"maxTerm":60,"checkTerm":10}})",
       {{"use_trash", "false"}, {"trash_max_term", "60"}, {"trash_check_term", "10"}},
       false},
      {R"({"diskMaxRatio":100})", {{"disk_max_ratio", "100"}}, true},
      {R"({"diskMaxRatio":0,"diskCheckTerm":60})", {{"disk_max_ratio", "0"}, {"disk_check_term", "60"}}, true},
      {R"({"tempFileCleanTerm":0})", {{"temp_file_clean_term", "0"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Taken anew for each case, since an earlier one may have replaced the monitor.
    auto before = fuse::DiskMonitor();
    auto r = Call("PATCH", "/v1/server", admin, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json, kOK);
    for (const auto& [name, value] : c.stored) EXPECT_EQ(Stored(name), value) << name;
    // Checks both directions: a disk setting must bring a new monitor, and any other body must
    // leave the old one in place.
    EXPECT_EQ(fuse::DiskMonitor() != before, c.diskMon);
  }
  // The last disk case stored 0 after 100, so the running monitor must have been built from the
  // newer value.
  EXPECT_EQ(fuse::DiskMonitor()->MaxRatio(), 0);

  // The cleaner restarts with a stored setting: a fresh one cleans at once.
  const std::string old = storage + "/users/u1/old.tmp";
  // An aged .tmp file serves as the probe: its removal is the visible sign that a cleaner has
  // started.
  MakeFile(old, "stale");
  Age(old, std::chrono::hours(2));
  EXPECT_EQ(Call("PATCH", "/v1/server", admin, R"({"useTempFileClean":true,"tempFileCleanTerm":3600})").status, 200);
  // The cleaner works in the background, so this polls for up to 200 times 10 ms, about two
  // seconds, and stops as soon as the file is gone.
  for (int i = 0; i < 200 && fs::exists(old); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(old));
}

// Forces the save to fail and checks that neither the monitor nor the cleaner picks up the values.
TEST_F(ServerRoutes, FailedSaveRestartsNothing) {
  // The trigger makes the database reject each insert into tbl_props, so Flush fails while reads
  // go on working. SQLSTATE 45000 is the general state for errors raised by a statement of one's
  // own.
  ASSERT_TRUE(
      S().DB()->Exec("create trigger props_refused before insert on tbl_props for each row "
                     "signal sqlstate '45000' set message_text = 'props are read-only'"));
  auto* mon = fuse::DiskMonitor();
  const std::string old = storage + "/users/u1/old.tmp";
  MakeFile(old, "stale");
  Age(old, std::chrono::hours(2));

  // One body touches a plain setting, the monitor and the cleaner, so a single failed save covers
  // both restarts.
  auto r = Call("PATCH", "/v1/server", admin,
                R"({"serverName":"lost","diskMaxRatio":50,"useTempFileClean":true,"tempFileCleanTerm":60})");
  ExpectAnswer(r, 500, 41001, "fail to save server config");
  EXPECT_TRUE(S().WaitLog("fail to save server config, "));
  // The database's own reason reaches the log, while the client gets just the general message.
  EXPECT_NE(S().LogText().find("props are read-only"), std::string::npos);
  EXPECT_EQ(fuse::DiskMonitor(), mon);
  // The unsaved values are dropped from the store too.
  EXPECT_EQ(props::Int(key::DiskMaxRatio), 0);
  EXPECT_NE(props::String(key::Hostname), "lost");
  // Something that should not happen cannot be polled for, so the test waits a fixed time. A
  // cleaner started by mistake would clean at once and remove the file within it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(fs::exists(old));  // no cleaner was started
  // Lifts the block so that settings can be written to this database again.
  ASSERT_TRUE(S().DB()->Exec("drop trigger props_refused"));
}

TEST_F(ServerRoutes, TempFileCleanForAdministrators) {
  // The three files separate the two conditions of a clean: an old .tmp goes, a .tmp just written
  // stays for its age, and an old .txt stays for its name.
  const std::string old = storage + "/users/u1/a.tmp", fresh = storage + "/shared/docs/b.tmp",
                    plain = storage + "/users/u1/keep.txt";
  for (const auto& p : {old, fresh, plain}) MakeFile(p, "x");
  Age(old, std::chrono::hours(2));
  Age(plain, std::chrono::hours(2));
  props::SetBool(key::UseTempFileClean, false);  // the on-demand clean ignores it

  ExpectAnswer(Call("GET", "/v1/server/tempfile/clean", user), 403, 43001, "not allowed authority");
  EXPECT_TRUE(S().WaitLog("fail to clean temp files, not allowed authority, authority=USER"));
  EXPECT_EQ(Call("GET", "/v1/server/tempfile/clean", "").status, 401);
  // Neither the plain user's call nor the one without a token may have started a clean.
  EXPECT_TRUE(fs::exists(old));

  auto r = Call("GET", "/v1/server/tempfile/clean", admin);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, kOK);
  // The answer is sent after the clean has ended, so the files can be checked straight away
  // without polling.
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(plain));
}

}  // namespace
}  // namespace nuvaro::restapi::server
