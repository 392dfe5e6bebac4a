// Joining, leaving and the directory-user clean-up with the recording runner
// in place of every program (no directory server here), the throwaway
// MariaDB for the settings and users, and temporary system files.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger/logger.h"
#include "dto/ad/ad.h"
#include "dto/props/props.h"
#include "dto/samba/samba.h"
#include "dto/user/user.h"
#include "platform/proc/fake.h"
#include "tests/support/db_fixture.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

namespace nuvaro::ad {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Short names for the shared file helpers: put(path, text) writes a file and get(path) returns its
// text. The tests compare whole files with them.
constexpr auto put = &testsupport::PutFile;
constexpr auto get = &testsupport::GetFile;

// A join comments out the name server line here and leaves the search line alone. The tests expect
// exactly this text back after a leave or a rollback.
const std::string kResolv = "nameserver 10.0.0.1\nsearch example.com\n";
// The global section already holds workgroup and security, two keys the join overwrites, and
// [home] is a share that must come through joining and leaving untouched.
const std::string kSmb = "# site\n[global]\n\tworkgroup = OLD\n\tsecurity = user\n\n[home]\n\tpath = /h\n";
// Quotes, blanks and shell characters: it must reach net as it is.
const std::string kPw = "p@ss w'o\"rd;$(reboot)`id`";

// The programs of a full join in order. The edits of resolv.conf, the settings and smb.conf take
// place between the first and second entry without running a program, so a failure in one of them
// shows just the hostnamectl line before the rollback.
const Lines kJoinCmds = {
    "hostnamectl set-hostname nas01",
    "net ads join -U admin",
    "net ads testjoin",
    "authselect select winbind --force",
    "authselect enable-feature with-mkhomedir",
    "systemctl enable --now oddjobd.service",
    "systemctl restart oddjobd",
    "systemctl enable --now smb nmb winbind",
    "systemctl restart smb nmb winbind",
};
// The programs of a full leave in order. A rollback runs the same list after the part of the join
// that was reached. The restart of smb must stay last, because the tests look at back() to see
// that the leave ran to its end.
const Lines kLeaveCmds = {
    "net ads leave -U admin", "systemctl stop nmb winbind", "systemctl disable nmb winbind",
    "systemctl stop oddjobd", "systemctl disable oddjobd",  "systemctl restart smb",
};

// Joins the lists in the order given, so an expected run can be written as a piece of the join
// followed by the commands of the rollback.
Lines concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The first n entries. There is no bounds check, so n must not exceed l.size(): first(kJoinCmds,
// 9) is the whole join and 10 would run past the end.
Lines first(const Lines& l, size_t n) { return Lines(l.begin(), l.begin() + static_cast<ptrdiff_t>(n)); }

// Sets up the settings, the users, a log file and scripted programs for one test. The resolver
// path, the smb.conf path and the runner are process-wide, so they are replaced in SetUp and put
// back in TearDown. runner is declared before scoped, so it outlives the object that refers to it.
class Membership : public testsupport::ScratchDBTest {
 public:
  using ScratchDBTest::scratch_;  // the case table's set-up steps change the tables

  void SetUp() override {
    ScratchDBTest::SetUp();
    // Without a ready database nothing below is set up. TearDown asks the same question, otherwise
    // it would install the still empty oldResolv and oldSmb as paths.
    if (!Ready()) return;
    ASSERT_TRUE(props::Init(db_).has_value());
    storage = tmp.Sub("storage");
    // The user folders made by addADUser lie below this one, and the clean-up tests look there to
    // see which were deleted.
    fs::create_directories(storage + "/users");
    ASSERT_TRUE(user::Init(db_, storage).has_value());

    resolv = tmp.Sub("etc/resolv.conf");
    smb = tmp.Sub("etc/samba/smb.conf");
    fs::create_directories(tmp.Sub("etc/samba"));
    put(resolv, kResolv);
    put(smb, kSmb);
    // The old paths must be read before the two setters below replace them.
    oldResolv = ResolvConfPath();
    oldSmb = samba::SmbConfPath();
    TEST_SetResolvConfPath(resolv);
    samba::TEST_SetSmbConfPath(smb);

    logCfg = config::LogCfg{tmp.Sub("log/server.log"), "debug", {}};
    auto l = logger::NewLog(&logCfg, false, 0, false);
    ASSERT_TRUE(l.has_value()) << l.error().msg;
    log = *l;
    // From here on commands go to the recording runner. This must come before Init and the tests,
    // so that no join or leave can change the host they run on.
    scoped = std::make_unique<proc::TEST_ScopedRunner>(runner);
    // The settings hold no name server yet, so this first Init leaves resolv.conf as it is and
    // logs that it skipped the restore. StartUpRestoresTheNameServer relies on that message.
    ASSERT_TRUE(Init(log, db_).has_value());
  }

  void TearDown() override {
    if (Ready()) {
      // Takes the recording runner out of use while it still exists, before the paths go back and
      // the base class clears up.
      scoped.reset();
      TEST_SetResolvConfPath(oldResolv);
      samba::TEST_SetSmbConfPath(oldSmb);
    }
    ScratchDBTest::TearDown();
  }

  std::string logText() {
    // Sync comes first so that lines still held by the logger are in the file when it is read. The
    // text covers the whole test so far, with messages of earlier steps still in it.
    log.Sync();
    return get(logCfg.Path);
  }

  bool dnsSaved() {
    // Reloading first makes the answer come from the table rather than from values still held in
    // memory. It needs tbl_props to exist, or the expectation fails.
    EXPECT_TRUE(props::Reload().has_value());
    return props::Exists("dns_server");
  }

  // Makes a directory user as the clean-up sees it: a row of type AD and a folder named after the
  // id. The id goes into the statement as it is, so it must be plain text without quotes.
  void addADUser(const std::string& id) {
    scratch_->Exec("insert into tbl_user(f_id, f_acct_type, f_svc_mode) values ('" + id + "', 'AD', 'EDIT')");
    fs::create_directories(storage + "/users/" + id);
  }

  std::vector<std::string> adUsers() {
    // Sorted, so the tests can compare the whole list. A failed query gives an empty list as well.
    auto rows = db_->Query("select f_id from tbl_user where f_acct_type='AD' order by f_id");
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Str("f_id"));
    }
    return out;
  }

  // The arguments are admin id, password, host name, server address, domain and workgroup. The
  // expected commands and file lines in these tests are built from these values.
  Result<void> join() { return ADJoin("admin", kPw, "nas01", "192.168.1.10", "EXAMPLE.COM", "WORK"); }

  testsupport::TempDir tmp;
  std::string storage, resolv, smb, oldResolv, oldSmb;
  config::LogCfg logCfg;
  logger::Log log;
  proc::FakeRunner runner;
  std::unique_ptr<proc::TEST_ScopedRunner> scoped;
};

// One scripted answer is enough for both net calls, since the last answer given for a program is
// repeated. The other programs have no answer of their own and count as successful.
TEST_F(Membership, JoinRunsEveryStepInOrder) {
  runner.OnExit("net", 0, "Joined 'NAS01' to dns domain 'example.com'\n");
  ASSERT_TRUE(join().has_value());
  EXPECT_EQ(runner.CommandLines(), kJoinCmds);

  // The password only on the join's standard input, unchanged.
  for (const auto& c : runner.Calls()) {
    // Args[0] is "ads", so the subcommand is in Args[1]. The test join must get no input at all,
    // as it needs no password.
    if (c.Program == "net" && c.Args[1] == "join") {
      EXPECT_EQ(c.Stdin, std::optional<std::string>(kPw + "\n"));
    } else {
      EXPECT_EQ(c.Stdin, std::nullopt) << c.Program;
    }
    // Arguments can be read by other users in the process list, so no part of the password may
    // appear there. "p@ss" is how kPw begins.
    for (const auto& a : c.Args) EXPECT_EQ(a.find("p@ss"), std::string::npos);
  }

  EXPECT_NE(get(resolv).find("# AD Join nameserver\nnameserver 192.168.1.10\n"), std::string::npos);
  // The copies hold the text from before the join; leaving and rolling back depend on them.
  EXPECT_EQ(get(resolv + ".bak"), kResolv);
  EXPECT_NE(get(smb).find("\trealm = EXAMPLE.COM\n"), std::string::npos);
  EXPECT_EQ(get(smb + ".bak"), kSmb);
  EXPECT_TRUE(dnsSaved());
  // The address is also kept in the settings, from where a later start writes it into resolv.conf
  // again.
  EXPECT_EQ(props::String(props::key::DNSServer), "192.168.1.10");

  const std::string text = logText();
  // One message for each stage, among them the text net itself printed, which shows that a
  // command's output reaches the log along with its command line.
  for (std::string_view want : {
           "Starting AD Join process for domain: EXAMPLE.COM, server: 192.168.1.10",
           "Setting hostname to: nas01",
           "Updating /etc/resolv.conf",
           "Saving DNS information to props",
           "Updating /etc/samba/smb.conf",
           "Joining AD domain",
           "join cmd: net ads join -U admin",
           "Joined 'NAS01' to dns domain 'example.com'",
           "testjoin cmd: net ads testjoin",
           "authselect cmd: authselect select winbind --force",
           "enable-feature cmd: authselect enable-feature with-mkhomedir",
           "enable cmd: systemctl enable --now oddjobd.service",
           "restart cmd: systemctl restart oddjobd",
           "enable cmd: systemctl enable --now smb nmb winbind",
           "restart cmd: systemctl restart smb nmb winbind",
           "AD Join completed successfully",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
  // The join command line is logged, so this also guards against the password being added to it.
  EXPECT_EQ(text.find("p@ss"), std::string::npos) << text;
}

TEST_F(Membership, JoinRefusesBadInputBeforeAnyCommand) {
  // A line break in the workgroup would start a section of its own in smb.conf.
  auto r = ADJoin("admin", kPw, "nas01", "192.168.1.10", "EXAMPLE.COM", "WORK\n[evil]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrKind::Invalid);
  // A host name that begins with a dash would be taken by hostnamectl as an option.
  r = ADJoin("admin", kPw, "--help", "192.168.1.10", "EXAMPLE.COM", "WORK");
  ASSERT_FALSE(r.has_value());
  // Validation comes before the first step, so a refusal leaves no command, no changed file and no
  // backup copy behind, and there is nothing to roll back.
  EXPECT_TRUE(runner.Calls().empty());
  EXPECT_EQ(get(resolv), kResolv);
  EXPECT_EQ(get(smb), kSmb);
  EXPECT_FALSE(fs::exists(resolv + ".bak"));
}

// Makes the join fail once at each of its twelve steps and checks what the rollback undoes. Only
// steps that were reached are undone, but the domain leave is tried in every case, even when the
// host name could not be set.
TEST_F(Membership, JoinFailureAtEachStepRollsBack) {
  // When the domain leave fails, the rollback runs none of the service commands that follow it in
  // kLeaveCmds.
  const Lines leaveFails = {"net ads leave -U admin"};
  struct Case {
    const char* name;
    std::function<void(Membership&)> arrange;
    std::string err;  // the error begins with this
    Lines cmds;
    bool resolvRestored, dnsRemoved, smbRestored;
    bool leaveRuns;  // the domain leave went through: services stopped
  };
  // net's calls: join, testjoin, then the rollback's leave.
  auto testjoinFails = [](Membership& m) {
    // The third answer is needed because the last one repeats: without it the failure would also
    // hit the rollback's leave, and the services would not be stopped.
    m.runner.OnExit("net", 0);
    m.runner.OnExit("net", 1, "", "Failed: NT_STATUS_LOGON_FAILURE");
    m.runner.OnExit("net", 0);
  };
  // Lets call number n of a program fail, counted from 0. With systemctl and n = 2, enabling and
  // restarting oddjobd succeed and enabling the Samba services fails. net succeeds throughout, so
  // the join gets that far and the rollback's leave goes through.
  auto failNth = [](std::string program, int n) {
    return [program, n](Membership& m) {
      m.runner.OnExit("net", 0);
      for (int i = 0; i <= n; i++) m.runner.OnExit(program, i == n ? 1 : 0, "", i == n ? "unit failed" : "");
      // The last answer repeats, so this success also covers the systemctl calls of the rollback.
      // Otherwise they would fail like the step under test.
      m.runner.OnExit(program, 0);
    };
  };
  // Before the domain join the rollback's leave fails: nothing to leave.
  auto notJoined = [](std::function<void(Membership&)> more) {
    return [more](Membership& m) {
      // No domain join is reached in these cases, so the first net call is the rollback's leave
      // and gets this answer.
      m.runner.OnExit("net", 1, "", "not joined");
      if (more) more(m);
    };
  };
  // The rows follow the order of the join. The number given to first() counts the failing command
  // too: "test join" fails at the third command, so three join commands and the six of the leave
  // are expected, nine in all. The three rows that fail between commands stop after hostnamectl
  // and count 1.
  const Case cases[] = {
      {"host name", notJoined([](Membership& m) { m.runner.OnExit("hostnamectl", 1, "", "denied"); }),
       "fail to set hostname, command failed: hostnamectl set-hostname nas01\nexit status 1\ndenied",
       concat({first(kJoinCmds, 1), leaveFails}), false, false, false, false},
      {"resolver file", notJoined([](Membership& m) { ::unlink(m.resolv.c_str()); }),
       "fail to update resolv.conf, fail to backup resolv.conf, confPath does not exist at ",
       concat({first(kJoinCmds, 1), leaveFails}), false, false, false, false},
      {"settings", notJoined([](Membership& m) { m.scratch_->Exec("DROP TABLE tbl_props"); }),
       "fail to save DNS information, ", concat({first(kJoinCmds, 1), leaveFails}), true, true, false, false},
      {"smb.conf", notJoined([](Membership& m) { ::unlink(m.smb.c_str()); }),
       "fail to update smb.conf, fail to backup smb.conf, confPath does not exist at ",
       concat({first(kJoinCmds, 1), leaveFails}), true, true, false, false},
      {"domain join", [](Membership& m) { m.runner.OnExit("net", 1, "", "Failed: NT_STATUS_LOGON_FAILURE"); },
       "fail to join AD domain, command failed: net ads join -U admin\nexit status 1\nFailed: NT_STATUS_LOGON_FAILURE",
       concat({first(kJoinCmds, 2), {"net ads leave -U admin"}}), true, true, true, false},
      {"test join", testjoinFails, "fail to test AD join, command failed: net ads testjoin\nexit status 1\n",
       concat({first(kJoinCmds, 3), kLeaveCmds}), true, true, true, true},
      {"authselect", failNth("authselect", 0), "fail to configure authselect, command failed: authselect select",
       concat({first(kJoinCmds, 4), kLeaveCmds}), true, true, true, true},
      {"mkhomedir", failNth("authselect", 1), "fail to enable mkhomedir, command failed: authselect enable-feature",
       concat({first(kJoinCmds, 5), kLeaveCmds}), true, true, true, true},
      {"oddjobd enable", failNth("systemctl", 0), "fail to enable oddjobd, command failed: systemctl enable --now",
       concat({first(kJoinCmds, 6), kLeaveCmds}), true, true, true, true},
      {"oddjobd restart", failNth("systemctl", 1), "fail to restart oddjobd, command failed: systemctl restart oddjobd",
       concat({first(kJoinCmds, 7), kLeaveCmds}), true, true, true, true},
      {"samba enable", failNth("systemctl", 2), "fail to enable Samba services, command failed: systemctl enable",
       concat({first(kJoinCmds, 8), kLeaveCmds}), true, true, true, true},
      {"samba restart", failNth("systemctl", 3),
       "fail to restart Samba services, command failed: systemctl restart smb",
       concat({first(kJoinCmds, 9), kLeaveCmds}), true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the recorded calls and the scripted answers, so that neither carries over into this
    // case.
    runner.Reset();
    put(resolv, kResolv);
    put(smb, kSmb);
    // The checks below take a backup copy as the sign that the join got as far as changing the
    // file, so copies left by the case before must go.
    fs::remove(resolv + ".bak");
    fs::remove(smb + ".bak");
    // The "settings" case drops this table, and the cases after it need it again.
    scratch_->Exec(
        "CREATE TABLE IF NOT EXISTS tbl_props (f_name VARCHAR(255) NOT NULL PRIMARY KEY, f_value TEXT NULL)");
    scratch_->Exec("DELETE FROM tbl_props");
    // The rows were deleted behind the back of the settings code, so it has to read the table
    // again.
    ASSERT_TRUE(props::Reload().has_value());
    scratch_->Exec("DELETE FROM tbl_user");
    addADUser("olduser");
    // Comes after the reset, because some cases delete a file or the table that was just put in
    // place.
    c.arrange(*this);

    auto r = join();
    ASSERT_FALSE(r.has_value());
    // Only the beginning is compared, since some messages go on with a temporary path or the
    // database's own text.
    EXPECT_TRUE(r.error().msg.starts_with(c.err)) << r.error().msg;
    EXPECT_EQ(r.error().msg.find("p@ss"), std::string::npos);
    EXPECT_EQ(runner.CommandLines(), c.cmds);
    for (const auto& call : runner.Calls()) {
      if (call.Program == "net" && (call.Args[1] == "join" || call.Args[1] == "leave")) {
        // The leave of the rollback needs the password just as the join does, and gets it the same
        // way.
        EXPECT_EQ(call.Stdin, std::optional<std::string>(kPw + "\n"));
      }
    }

    // The "resolver file" case has deleted the file itself, which leaves no text to compare.
    if (fs::exists(resolv)) {
      // Changed and put back, or never changed.
      EXPECT_EQ(get(resolv), kResolv);
      // A restore leaves the copy in place, so it exists exactly when the join had changed the
      // file. In the "settings" row resolv.conf has a copy while smb.conf, whose turn comes later,
      // has none.
      EXPECT_EQ(fs::exists(resolv + ".bak"), c.resolvRestored);
    }
    if (fs::exists(smb)) {
      EXPECT_EQ(get(smb), kSmb);
      EXPECT_EQ(fs::exists(smb + ".bak"), c.smbRestored);
    }
    // That case has dropped the table dnsSaved() reads.
    if (std::string(c.name) != "settings") {
      EXPECT_FALSE(dnsSaved());
    }
    // Undoing a join never deletes directory users or their folders.
    EXPECT_FALSE(adUsers().empty());
    if (c.leaveRuns) {
      // Reaching the restart of smb shows that the rollback's leave ran through its whole list.
      EXPECT_EQ(runner.CommandLines().back(), kLeaveCmds.back());
    }
  }
  EXPECT_EQ(logText().find("p@ss"), std::string::npos);
}

// The rollback goes by what this join has changed and not by whether a backup copy exists. The
// host name fails first, so neither file was touched, and both must keep their present text
// instead of the stale one.
TEST_F(Membership, FailedJoinLeavesFilesItDidNotChange) {
  // Copies from some earlier join lie about; this join must not put them back.
  put(resolv + ".bak", "nameserver 9.9.9.9\n");
  put(smb + ".bak", "[global]\n\tworkgroup = STALE\n");
  runner.OnExit("hostnamectl", 1, "", "denied");
  runner.OnExit("net", 1, "", "not joined");
  ASSERT_FALSE(join().has_value());
  EXPECT_EQ(get(resolv), kResolv);
  EXPECT_EQ(get(smb), kSmb);
  EXPECT_EQ(runner.CommandLines(), (Lines{"hostnamectl set-hostname nas01", "net ads leave -U admin"}));
}

// A copy is made only when there is none yet. If the second join made a new one, the copy would
// hold the already joined file and a leave could not bring back the original.
TEST_F(Membership, SecondJoinKeepsTheOriginalCopies) {
  ASSERT_TRUE(join().has_value());
  ASSERT_TRUE(join().has_value());
  EXPECT_EQ(get(resolv + ".bak"), kResolv);
  EXPECT_EQ(get(smb + ".bak"), kSmb);
  // And a start-up restore of the name server neither.
  ASSERT_TRUE(RestoreDNS().has_value());
  EXPECT_EQ(get(resolv + ".bak"), kResolv);
}

TEST_F(Membership, Leave) {
  ASSERT_TRUE(join().has_value());
  // A shared folder added while joined keeps its share.
  put(smb, get(smb) + "[docs]\n\tpath = /mnt/shared/docs\n");
  addADUser("alice");
  addADUser("bob");
  scratch_->Exec("insert into tbl_user(f_id, f_acct_type) values ('local', 'SYSTEM')");
  // Drops the commands of the join, so that the list compared below is the leave alone.
  runner.Reset();

  ASSERT_TRUE(ADLeave("admin", kPw).has_value());
  EXPECT_EQ(runner.CommandLines(), kLeaveCmds);
  // The leave command comes first in the list, so its input is in the first call.
  EXPECT_EQ(runner.Calls()[0].Stdin, std::optional<std::string>(kPw + "\n"));
  EXPECT_EQ(get(resolv), kResolv);
  // The file is not simply replaced by its copy: the global section goes back to the old text and
  // [docs], which the copy lacks, stays.
  EXPECT_EQ(get(smb), kSmb + "[docs]\n\tpath = /mnt/shared/docs\n");
  EXPECT_FALSE(dnsSaved());
  // Unlike a rolled back join, a leave deletes the directory users along with their folders. The
  // local account has another type and must remain.
  EXPECT_TRUE(adUsers().empty());
  EXPECT_FALSE(fs::exists(storage + "/users/alice"));
  auto local = db_->QueryRow("select f_id from tbl_user where f_id='local'");
  ASSERT_TRUE(local.has_value());
  // The outer value says that the query worked, the inner one that a row was found.
  EXPECT_TRUE(local->has_value());

  const std::string text = logText();
  for (std::string_view want :
       {"Starting AD Leave process", "Leaving AD domain", "Restoring /etc/resolv.conf",
        "Clearing DNS information from props", "Restoring /etc/samba/smb.conf", "Stopping and disabling Samba services",
        "Stopping and disabling oddjobd service", "Restarting Samba services", "AD Leave completed successfully",
        "\"sid\": \"ADLeave\""}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(text.find("p@ss"), std::string::npos);
}

TEST_F(Membership, LeaveFailures) {
  ASSERT_TRUE(join().has_value());
  // The joined text, to show that a refused leave does not touch the file.
  const std::string joinedResolv = get(resolv);
  addADUser("alice");

  // The domain leave fails: nothing else happens.
  runner.Reset();
  runner.OnExit("net", 1, "", "leave refused");
  auto r = ADLeave("admin", kPw);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg,
            "fail to leave AD domain, command failed: net ads leave -U admin\nexit status 1\nleave refused");
  EXPECT_EQ(runner.CommandLines(), Lines{"net ads leave -U admin"});
  EXPECT_EQ(get(resolv), joinedResolv);
  EXPECT_TRUE(dnsSaved());

  // Middle steps fail and are only logged; the final restart fails the leave
  // before any directory user is deleted.
  runner.Reset();
  // This answer repeats, so all five systemctl calls fail. net has no answer after the reset and
  // succeeds, which lets the leave go on past its first step.
  runner.OnExit("systemctl", 1, "", "stop failed");
  // Without the copy the name server file cannot be restored. This too is only logged, and the
  // restore of smb.conf further down still happens.
  fs::remove(resolv + ".bak");
  r = ADLeave("admin", kPw);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg,
            "fail to restart Samba services, command failed: systemctl restart smb\nexit status 1\nstop failed");
  EXPECT_EQ(runner.CommandLines(), kLeaveCmds);
  // Deleting users comes after the final restart, so a leave that fails there keeps them.
  EXPECT_EQ(adUsers(), Lines{"alice"});
  EXPECT_EQ(get(smb), kSmb);
  const std::string text = logText();
  for (std::string_view want :
       {"fail to restore resolv.conf, backup file does not exist at ",
        "fail to stop Samba services, command failed: systemctl stop nmb winbind", "fail to disable Samba services, ",
        "fail to stop oddjobd, ", "fail to disable oddjobd, "}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }

  // The id follows -U on net's command line, and one with a leading dash is refused as it is for a
  // join.
  EXPECT_EQ(ADLeave("-admin", kPw).error().kind, ErrKind::Invalid);
}

// wbinfo names alice, bob and frank. "Bob" is kept because names are compared without regard to
// case, carol and dave are deleted, and erin is an orphan whose row cannot be removed. That gives
// the count of 2 in the log.
TEST_F(Membership, CleanupOfOrphanedUsers) {
  addADUser("alice");
  addADUser("Bob");
  addADUser("carol");
  addADUser("dave");
  addADUser("erin");
  scratch_->Exec("insert into tbl_user(f_id, f_acct_type) values ('frank', 'SYSTEM')");
  // erin's row refuses to go.
  scratch_->Exec(
      "CREATE TRIGGER t_keep BEFORE DELETE ON tbl_user FOR EACH ROW "
      "BEGIN IF OLD.f_id = 'erin' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kept'; END IF; END");
  // Blanks around a name and empty lines are dropped. Frank is listed but is no AD user in the
  // table, so he plays no part in the clean-up.
  runner.OnExit("wbinfo", 0, "alice\n  bob  \n\nfrank\n", "warning: something");

  auto sl = log.NewSessLog("adUserCleanup", false);
  // One user that cannot be deleted is logged and does not fail the clean-up or stop it for the
  // others.
  ASSERT_TRUE(CleanupOrphanedADUsers(sl).has_value());
  // Capital letters sort before small ones here, which puts "Bob" ahead of "alice".
  EXPECT_EQ(adUsers(), (Lines{"Bob", "alice", "erin"}));
  EXPECT_FALSE(fs::exists(storage + "/users/carol"));
  EXPECT_TRUE(fs::exists(storage + "/users/alice"));
  EXPECT_EQ(runner.CommandLines(), Lines{"wbinfo -u"});
  const std::string text = logText();
  for (std::string_view want :
       {"deleted orphaned AD user: carol", "deleted orphaned AD user: dave",
        "fail to delete orphaned AD user erin: ", "cleanup completed: 2 orphaned AD users deleted"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
}

TEST_F(Membership, CleanupGuards) {
  auto sl = log.NewSessLog("adUserCleanup", false);
  addADUser("alice");

  // The directory answers nobody: nobody is deleted.
  runner.OnExit("wbinfo", 0, "\n");
  // An empty answer would make each directory user an orphan, so the clean-up does nothing and
  // logs why. This counts as success, not as an error.
  ASSERT_TRUE(CleanupOrphanedADUsers(sl).has_value());
  EXPECT_EQ(adUsers(), Lines{"alice"});
  EXPECT_NE(logText().find("directory lists no users while the database holds 1 AD users, cleanup skipped"),
            std::string::npos);

  runner.Reset();
  runner.OnExit("wbinfo", 1, "", "failed to connect to winbind");
  auto r = CleanupOrphanedADUsers(sl);
  // A failing wbinfo is an error, unlike an empty list, and it carries the program's own message.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg,
            "fail to get AD user list: command failed: wbinfo -u\nexit status 1\nfailed to connect to winbind");

  runner.Reset();
  runner.OnExit("wbinfo", 0, "bob\n");
  // The directory does name a user this time, so the guard for an empty list does not apply and
  // the missing table is what fails.
  scratch_->Exec("DROP TABLE tbl_user");
  r = CleanupOrphanedADUsers(sl);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().msg.starts_with("fail to query AD users from DB: ")) << r.error().msg;
}

TEST_F(Membership, UserList) {
  // Of the four lines two are empty and vanish. The carriage return after alice and the blanks
  // around bob are cut off, and the text on standard error does not become a user.
  runner.OnExit("wbinfo", 0, "alice\r\n bob \n\n", "note");
  auto l = GetADUserList();
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].ID, "alice");
  EXPECT_EQ((*l)[1].ID, "bob");
  // Fixes the JSON form of a list entry: one key, "id", in small letters.
  nlohmann::ordered_json j = (*l)[0];
  EXPECT_EQ(j.dump(), R"({"id":"alice"})");
}

TEST_F(Membership, StartUpRestoresTheNameServer) {
  // Nothing saved: nothing written.
  EXPECT_EQ(get(resolv), kResolv);
  // Written by the Init in SetUp, which ran with empty settings.
  EXPECT_NE(logText().find("No DNS configuration found in props, skipping DNS restoration"), std::string::npos);

  props::Set(props::key::DNSServer, "192.168.1.10");
  // Flush stores the value before Init looks for it, as it would be found after a restart.
  ASSERT_TRUE(props::Flush().has_value());
  ASSERT_TRUE(Init(log, db_).has_value());
  EXPECT_NE(get(resolv).find("# AD Join nameserver\nnameserver 192.168.1.10\n"), std::string::npos);
  EXPECT_NE(logText().find("Restoring DNS configuration with server: 192.168.1.10"), std::string::npos);
  EXPECT_NE(logText().find("DNS configuration restored successfully"), std::string::npos);

  // A stored value that is not one address writes nothing.
  const std::string before = get(resolv);
  // The first value would add search and options lines to resolv.conf if it were written as it
  // stands. The others are two addresses, a leading blank, a host name, a number above 255 and a
  // trailing line break; the value must be exactly one address.
  for (const char* bad : {"192.168.1.10\nsearch evil.example\noptions ndots:15", "10.0.0.1 10.0.0.2", " 10.0.0.1",
                          "dc.example.com", "10.0.0.256", "::1\n"}) {
    SCOPED_TRACE(bad);
    props::Set(props::key::DNSServer, bad);
    ASSERT_TRUE(props::Flush().has_value());
    // A bad stored value only skips the restore; the start itself succeeds.
    ASSERT_TRUE(Init(log, db_).has_value());
    EXPECT_EQ(get(resolv), before);
    EXPECT_NE(logText().find("Stored DNS server is not an IP address, skipping DNS restoration"), std::string::npos);
    // The message does not repeat the refused value, so its line breaks cannot forge log lines.
    EXPECT_EQ(logText().find("evil"), std::string::npos);
  }
  // IPv6 addresses are accepted as well.
  props::Set(props::key::DNSServer, "fd00::53");
  ASSERT_TRUE(props::Flush().has_value());
  ASSERT_TRUE(Init(log, db_).has_value());
  EXPECT_NE(get(resolv).find("nameserver fd00::53\n"), std::string::npos);

  ::unlink(resolv.c_str());
  props::Set(props::key::DNSServer, "192.168.1.10");
  ASSERT_TRUE(props::Flush().has_value());
  // With a valid address but no resolver file the restore is attempted and fails, and so does
  // Init. The prefix appears twice in the message because two layers each add it.
  auto r = Init(log, db_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg,
            "fail to restore DNS configuration, fail to restore DNS configuration, fail to backup "
            "resolv.conf, confPath does not exist at " +
                resolv);

  r = Init(log, nullptr);
  ASSERT_FALSE(r.has_value());
  // resolv.conf is still missing here, yet the error names the database, so the null check comes
  // before the restore.
  EXPECT_EQ(r.error().msg, "db is nil");
}

}  // namespace
}  // namespace nuvaro::ad
