// The user store against the throwaway MariaDB, with the recording runner in
// place of useradd, smbpasswd and the other system programs.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger/logger.h"
#include "common/totp/totp.h"
#include "dto/user/user.h"
#include "platform/osuser/osuser.h"
#include "platform/proc/fake.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"
#include "tests/support/db_fixture.h"

namespace nuvaro::user {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The fake openssl answers with this hash. Tests check that it reaches chpasswd unchanged and that
// the password itself never shows up in an argument. Auth works from the row, so no password is
// ever checked against this value.
constexpr std::string_view kHash = "$6$saltsalt$c2lRyBSGUdYxAbBk2ch4d0AkBHBAMH8r/HfkP7X8U6ey";

// Fixture for the tests below. GoogleTest builds a new object for each test, so the fake's records
// and the temporary folders are not shared between tests. Expected command lines are built from
// users_ and shared_, so both must lie under the storage root handed to Init.
class UserDB : public testsupport::ScratchDBTest {
 protected:
  void SetUp() override {
    ScratchDBTest::SetUp();
    // When the base class could not prepare a database, nothing below is set up. The optionals
    // then stay empty, and TearDown may still reset them.
    if (!Ready()) return;
    storage_.emplace("nuvaro-user-");
    users_ = storage_->Sub("users");
    shared_ = storage_->Sub("shared");
    fs::create_directories(users_);
    fs::create_directories(shared_);
    // Init gets the storage root, not the users folder. The user code finds "users" and "shared"
    // beneath it, which is why both are created here under exactly those names.
    ASSERT_TRUE(Init(db_, storage_->Path()).has_value());
    // The answer ends in a newline, as a real program's output does. The stdin expected for
    // chpasswd has a single newline after the hash, so the user code has to strip this one first.
    fake_.OnExit("openssl", 0, std::string(kHash) + "\n");
    scoped_.emplace(fake_);
    // The recording runner makes no account, so the machine's own are hidden:
    // a test's users never meet an account of the same name that the machine
    // has. root and daemon stand for the accounts every machine has.
    accounts_.emplace(std::map<std::string, uid_t>{{"root", 0}, {"daemon", 1}},
                      osuser::TEST_ScopedAccounts::Others::None);
  }
  // Undoes SetUp in reverse order: the accounts and the runner are put back before the base class
  // lets go of the database. storage_ is left to the fixture's destructor, so the folders outlive
  // this call.
  void TearDown() override {
    accounts_.reset();
    scoped_.reset();
    ScratchDBTest::TearDown();
  }

  // Builds the record in memory through NewUser and writes nothing; a row exists only after Add.
  // The defaults describe the kind of user that needs system and Samba accounts.
  User Make(const std::string& id, const std::string& authority = "USER", const std::string& mode = "EDIT",
            const std::string& acctType = "SYSTEM") {
    auto u = NewUser(logger::SessLog{}, id, "", authority, mode, "", acctType, std::nullopt, 0, 0, 0);
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // good result. The test goes on after a failure, hence the empty User returned below.
    EXPECT_TRUE(u.has_value()) << u.error().msg;
    return u ? *u : User{};
  }

  // Adds a user with every program succeeding, then forgets what ran.
  User Added(const std::string& id, const std::string& authority, const std::string& mode, const std::string& acctType,
             const std::string& pwd = "pw-1") {
    // Reset forgets both the recorded calls and the exit codes set with OnExit. Clearing first
    // keeps a failure planted by an earlier case from spoiling this addition.
    fake_.Reset();
    User u = Make(id, authority, mode, acctType);
    auto r = u.Add(pwd);
    EXPECT_TRUE(r.has_value()) << r.error().msg;
    fake_.Reset();
    // The second Reset dropped the openssl answer from SetUp as well, so it is planted again for
    // an Update that follows. A test that wants openssl to fail has to set that after calling
    // Added.
    fake_.OnExit("openssl", 0, std::string(kHash) + "\n");
    return u;
  }

  // An absent row and a failed query both give nullopt, but the failed query also marks the test
  // as failed. Callers that write Row(id)->Str(...) without a check rely on the row being there.
  std::optional<db::Row> Row(const std::string& id) {
    auto r = db_->QueryRow("select * from tbl_user where f_id=?", {id});
    EXPECT_TRUE(r.has_value()) << r.error().msg;
    return r ? *r : std::nullopt;
  }

  std::string Dir(const std::string& id) const { return users_ + "/" + id; }

  // Fills in %ID%, %DIR% (the user's folder) and %USERS% (the users folder).
  std::string Expand(std::string s, const std::string& id) const {
    // With id "u1", "chown -h %ID% %DIR%" becomes "chown -h u1 " followed by users_ + "/u1".
    // "%ID_UPPER%" is left alone, because "%ID%" needs the percent sign right after the D.
    const std::pair<std::string, std::string> reps[] = {{"%DIR%", Dir(id)}, {"%USERS%", users_}, {"%ID%", id}};
    for (const auto& [from, to] : reps) {
      // Each search starts again from the front until the placeholder is gone. A replacement that
      // held its own placeholder would keep this loop running forever, so ids and folder paths
      // must not contain one.
      for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
    }
    return s;
  }
  Lines Expand(const Lines& ls, const std::string& id) const {
    Lines out;
    for (const auto& l : ls) out.push_back(Expand(l, id));
    return out;
  }

  // No recorded program saw the secret in its arguments.
  void ExpectNotInArgv(std::string_view secret) {
    // Looks for the secret as a substring, so it is also found inside a longer argument such as
    // "id:secret". Only calls since the last Reset are seen. The secret must not be empty: an
    // empty string is found at position 0 of every argument.
    for (const auto& c : fake_.Calls()) {
      for (const auto& a : c.Args) EXPECT_EQ(a.find(secret), std::string::npos) << c.Program << " " << a;
    }
  }

  // Gives nullopt in two cases: the program ran fewer than nth + 1 times, or it ran without any
  // stdin. A test expecting nullopt should therefore also check the command lines to know which
  // one it met.
  std::optional<std::string> StdinOf(const std::string& program, size_t nth = 0) {
    auto calls = fake_.CallsOf(program);
    if (nth >= calls.size()) return std::nullopt;
    return calls[nth].Stdin;
  }

  // Members are destroyed in reverse order, so the scoped runner goes before the fake it was
  // given, and the folder goes last. Keep fake_ declared ahead of scoped_.
  std::optional<testsupport::TempDir> storage_;
  std::string users_, shared_;
  proc::FakeRunner fake_;
  std::optional<proc::TEST_ScopedRunner> scoped_;
  std::optional<osuser::TEST_ScopedAccounts> accounts_;
};

TEST_F(UserDB, AuthMatchesExactlyThePassword) {
  User u = Make("alice", "USER", "NONE", "SYSTEM");
  ASSERT_TRUE(u.Add("open sesame").has_value());
  auto row = Row("alice");
  ASSERT_TRUE(row);
  const std::string salt = row->Str("f_pwd_salt");
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
  // characters.
  EXPECT_EQ(salt.size(), 44u);  // 32 bytes in base64
  EXPECT_EQ(row->Str("f_pwd_hash").size(), 44u);

  struct Case {
    std::string id, pwd;
    bool found, match;
  };
  // The near misses differ by one trailing blank or by the case of one letter, so any trimming or
  // case folding of the password would show up here.
  const Case cases[] = {
      {"alice", "open sesame", true, true},    {"alice", "open sesame ", true, false},
      {"alice", "Open sesame", true, false},   {"alice", "", true, false},
      {"nobody", "open sesame", false, false},
  };
  for (const auto& c : cases) {
    // An unknown id and a wrong password are both successful results. They differ in whether user
    // is set, and match is false for both. An error is left for a lookup that could not be carried
    // out.
    auto a = Auth(c.id, c.pwd);
    ASSERT_TRUE(a.has_value()) << a.error().msg;
    EXPECT_EQ(a->user.has_value(), c.found) << c.id << " [" << c.pwd << "]";
    EXPECT_EQ(a->match, c.match) << c.id << " [" << c.pwd << "]";
    if (a->user) {
      EXPECT_EQ(a->user->ID, "alice");
    }
  }

  // A new password keeps the salt; only the new password matches afterwards.
  ASSERT_TRUE(u.Update({.Pwd = "new pass"}).has_value());
  EXPECT_EQ(Row("alice")->Str("f_pwd_salt"), salt);
  EXPECT_TRUE(Auth("alice", "new pass")->match);
  EXPECT_FALSE(Auth("alice", "open sesame")->match);
  // An empty password given to Update keeps the old one.
  ASSERT_TRUE(u.Update({.Pwd = "", .Name = "Alice"}).has_value());
  EXPECT_TRUE(Auth("alice", "new pass")->match);
}

// Whether an empty password is refused depends on the account type, and the type is compared
// without regard to case: "system" and "System" are refused just like "SYSTEM".
TEST_F(UserDB, AddWithEmptyPassword) {
  int n = 0;
  for (std::string type : {"SYSTEM", "system", "System"}) {
    User u = Make("sys" + std::to_string(n++), "USER", "EDIT", type);
    auto r = u.Add("");
    ASSERT_FALSE(r.has_value()) << type;
    EXPECT_EQ(r.error().msg, "fail to add User, password is empty");
    // The refusal comes before the insert, so no row is left behind that would block a later
    // addition under the same id.
    EXPECT_FALSE(Row(u.ID)) << type;
  }
  // Directory users get a password nobody knows.
  User ad = Make("carol", "USER", "EDIT", "AD");
  ASSERT_TRUE(ad.Add("").has_value());
  EXPECT_TRUE(Row("carol"));
  // The row exists although the password given was empty, yet an empty password must not log the
  // user in.
  EXPECT_FALSE(Auth("carol", "")->match);
  EXPECT_TRUE(fake_.Calls().empty());
}

// Covers the users that need no accounts: SYSTEM in mode NONE, and AD or DB in whatever mode. For
// these Add writes the row, starts no program and makes no folder.
TEST_F(UserDB, AddWritesTheRowOnly) {
  struct Case {
    std::string id, authority, mode, acctType;
    std::string storedMode, storedAuthority;
  };
  // Mode and authority are stored in upper case, while the account type is stored as it was given.
  // The last case shows that "ad" is still recognised as a directory user, since mode EDIT would
  // otherwise have started useradd.
  const Case cases[] = {
      {"s-none", "user", "none", "SYSTEM", "NONE", "USER"},
      {"ad-edit", "User", "edit", "AD", "EDIT", "USER"},
      {"db-admin", "Admin", "read_only", "DB", "READ_ONLY", "ADMIN"},
      {"lower-ad", "USER", "EDIT", "ad", "EDIT", "USER"},
  };
  for (const auto& c : cases) {
    User u = Make(c.id, c.authority, c.mode, c.acctType);
    ASSERT_TRUE(u.Add("pw").has_value()) << c.id;
    auto row = Row(c.id);
    ASSERT_TRUE(row) << c.id;
    EXPECT_EQ(row->Str("f_svc_mode"), c.storedMode);
    EXPECT_EQ(row->Str("f_authority"), c.storedAuthority);
    EXPECT_EQ(row->Str("f_acct_type"), c.acctType);  // as given
    EXPECT_EQ(row->Str("f_json"), "{}");
    EXPECT_EQ(IsAdmin(c.id), c.storedAuthority == "ADMIN") << c.id;
    EXPECT_FALSE(fs::exists(Dir(c.id)));
    // The same record is added twice on purpose. Callers tell a taken id from other failures by
    // ErrKind::Exist, not by the message text.
    auto dup = u.Add("pw");
    ASSERT_FALSE(dup.has_value()) << c.id;
    EXPECT_TRUE(dup.error().Is(ErrKind::Exist)) << dup.error().msg;
  }
  // Checked once after the loop, so it covers all the additions, the refused duplicates included.
  EXPECT_EQ(fake_.CommandLines(), Lines{});
}

// The order of the programs matters. The account must exist before chown can name it as owner, and
// before smbpasswd can add a Samba entry for it.
TEST_F(UserDB, AddSystemUserMakesItsAccounts) {
  // Holds blanks, both kinds of quotes, "$" and "*", all of which a shell would change. The
  // password has to arrive byte for byte.
  const std::string pwd = R"(p a"s's $HOME *)";
  User u = Make("alice", "USER", "EDIT", "SYSTEM");
  ASSERT_TRUE(u.Add(pwd).has_value());
  EXPECT_EQ(fake_.CommandLines(), (Lines{
                                      "useradd -M -N -s /usr/sbin/nologin alice",
                                      "chown -h alice " + Dir("alice"),
                                      "smbpasswd -a alice -s",
                                  }));
  // With -s, smbpasswd reads the new password and its confirmation from stdin, so the same line is
  // sent twice.
  EXPECT_EQ(StdinOf("smbpasswd"), pwd + "\n" + pwd + "\n");
  // useradd did run, as the list above shows, so nullopt here means that it was given no stdin.
  EXPECT_EQ(StdinOf("useradd"), std::nullopt);
  ExpectNotInArgv(pwd);
  struct stat sb;
  // lstat looks at the entry itself. With stat, a symbolic link to a folder would pass for a real
  // folder.
  ASSERT_EQ(::lstat(Dir("alice").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 07777, 0755u & ~static_cast<unsigned>(::umask(::umask(0))));
  EXPECT_FALSE(IsAdmin("alice"));

  fake_.Reset();
  User a = Make("root2", "ADMIN", "EDIT", "SYSTEM");
  ASSERT_TRUE(a.Add("pw").has_value());
  // An administrator's folder is not handed over with chown. Instead it gets links to the users
  // and shared folders. As the last argument is an existing folder, ln puts each link inside it
  // under the target's own name, giving "users" and "shared".
  EXPECT_EQ(fake_.CommandLines(), (Lines{
                                      "useradd -M -N -s /usr/sbin/nologin root2",
                                      "ln -s -n " + users_ + " " + Dir("root2"),
                                      "ln -s -n " + shared_ + " " + Dir("root2"),
                                      "smbpasswd -a root2 -s",
                                  }));
  EXPECT_TRUE(IsAdmin("root2"));
}

// Add inserts the row first and makes the accounts afterwards, without taking the row back on
// failure. The messages are nested: the outer part names the stage, system or Samba, and the inner
// part names the step and the program's exit status.
TEST_F(UserDB, AddKeepsTheRowWhenAnAccountStepFails) {
  struct Case {
    std::string program;
    std::string want;
  };
  const Case cases[] = {
      {"useradd", "fail to add system user, fail to add system user, exit status 9"},
      {"chown", "fail to add system user, fail to change owner of dir[%DIR%], exit status 1"},
      {"ln", "fail to add system user, fail to make symbolic link, ln -s %USERS% %DIR%, exit status 1"},
      {"smbpasswd", "fail to add samba user, fail to add samba account, exit status 1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "fail" + std::to_string(n++);
    fake_.Reset();
    // The Reset above removed the exit code of the previous case, so exactly one program fails in
    // each round and the steps before it succeed.
    fake_.OnExit(c.program, c.program == "useradd" ? 9 : 1);
    // ln runs for administrators only.
    User u = Make(id, c.program == "chown" ? "USER" : "ADMIN", "EDIT", "SYSTEM");
    auto r = u.Add("pw");
    ASSERT_FALSE(r.has_value()) << c.program;
    EXPECT_EQ(r.error().msg, Expand(c.want, id));
    EXPECT_TRUE(Row(id)) << "the row stays";
    // The id joins the administrators only once every step has worked. The "chown" case uses a
    // plain USER, so this check carries weight in the three ADMIN cases.
    EXPECT_FALSE(IsAdmin(id)) << "no administrator without a complete addition";
    // A second addition fails on the insert and runs nothing.
    fake_.Reset();
    // The row left by the first attempt makes the insert fail, so calling Add again does not
    // repair a half-made user.
    auto again = u.Add("pw");
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().msg.starts_with("fail to add User, ")) << again.error().msg;
    EXPECT_TRUE(again.error().Is(ErrKind::Exist)) << "a duplicate row reads as one to callers";
    EXPECT_TRUE(fake_.Calls().empty());
  }
}

// Each case adds a user in fromMode, applies one Update and compares the programs run, the stored
// mode and the record in memory. Accounts are made or removed when a SYSTEM user's mode changes
// from or to NONE; a move between two other modes changes the row alone.
TEST_F(UserDB, UpdateFollowsModeAndPassword) {
  struct Case {
    std::string name;
    std::string acctType, fromMode;
    UpdateArgs args;
    Lines want;  // %ID% and %DIR% stand for the user's id and folder
    std::string storedMode;
  };
  // In "none-to-edit" smbpasswd runs twice: first when the accounts are made, then again in the
  // password step, which is the same three programs as in "password-only". For a SYSTEM user in
  // mode NONE, and for AD and DB users, a new password changes the row alone.
  const std::vector<Case> cases = {
      {"none-to-edit",
       "SYSTEM",
       "NONE",
       {.Pwd = "s3cret", .SvcMode = "edit"},
       {"useradd -M -N -s /usr/sbin/nologin %ID%", "chown -h %ID% %DIR%", "smbpasswd -a %ID% -s",
        "smbpasswd -a %ID% -s", "openssl passwd -6 -stdin", "chpasswd -e"},
       "EDIT"},
      {"edit-to-none",
       "SYSTEM",
       "EDIT",
       {.SvcMode = "NONE"},
       {"smbpasswd -x %ID%", "rm -rf -- %DIR%", "userdel %ID%"},
       "NONE"},
      {"same-mode", "SYSTEM", "EDIT", {.SvcMode = "EDIT"}, {}, "EDIT"},
      {"edit-to-read-only", "SYSTEM", "EDIT", {.SvcMode = "READ_ONLY"}, {}, "READ_ONLY"},
      {"password-only",
       "SYSTEM",
       "EDIT",
       {.Pwd = "s3cret"},
       {"smbpasswd -a %ID% -s", "openssl passwd -6 -stdin", "chpasswd -e"},
       "EDIT"},
      {"password-in-none", "SYSTEM", "NONE", {.Pwd = "s3cret"}, {}, "NONE"},
      {"ad-new-mode", "AD", "NONE", {.Pwd = "s3cret", .SvcMode = "EDIT"}, {}, "EDIT"},
      {"db-password", "DB", "EDIT", {.Pwd = "s3cret"}, {}, "EDIT"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "u" + std::to_string(n++);
    // Added clears the records afterwards, so the command lines compared below come from Update
    // alone.
    User u = Added(id, "USER", c.fromMode, c.acctType);
    auto r = u.Update(c.args);
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(fake_.CommandLines(), Expand(c.want, id));
    EXPECT_EQ(Row(id)->Str("f_svc_mode"), c.storedMode);
    EXPECT_EQ(u.SvcModeValue(), svc::NewMode(c.storedMode).value());
    // The mark follows from a mode being given, not from its being different: "same-mode" goes
    // from EDIT to EDIT and is still marked, while "password-only" is not.
    EXPECT_EQ(IsSvcModeUpdated(id), c.args.SvcMode.has_value());
    if (c.args.Pwd) {
      EXPECT_TRUE(Auth(id, *c.args.Pwd)->match);
      ExpectNotInArgv(*c.args.Pwd);
    }
    // The literals below hold because every case that reaches chpasswd uses "s3cret". chpasswd -e
    // expects "name:hash" with the password already hashed, which is why openssl has to run before
    // it.
    if (!fake_.CallsOf("chpasswd").empty()) {
      EXPECT_EQ(StdinOf("openssl"), "s3cret\n");
      EXPECT_EQ(StdinOf("chpasswd"), id + ":" + std::string(kHash) + "\n");
      EXPECT_EQ(StdinOf("smbpasswd"), "s3cret\ns3cret\n");
    }
  }
}

TEST_F(UserDB, UpdateToAModeNeedsAPassword) {
  User u = Added("bob", "USER", "NONE", "SYSTEM");
  // An absent password and an empty one are refused alike. Making the accounts needs the plain
  // password, so it has to come with the same Update that leaves NONE.
  for (std::optional<std::string> pwd : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto r = u.Update({.Pwd = pwd, .Name = "Bob", .SvcMode = "EDIT"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().msg, "fail to set service mode, password is empty");
  }
  EXPECT_EQ(Row("bob")->Str("f_svc_mode"), "NONE");
  // The name was part of the refused update and is not stored either: the check comes before the
  // row write, so an Update is not half applied here.
  EXPECT_EQ(Row("bob")->Str("f_name"), "");
  EXPECT_FALSE(IsSvcModeUpdated("bob"));
  EXPECT_TRUE(fake_.Calls().empty());

  // No password is given here, yet the complaint is about the mode. An unknown mode is therefore
  // reported ahead of a missing password.
  auto bad = u.Update({.SvcMode = "FULL"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().msg, "fail to set service mode, no such mode[FULL]");
  auto badAuth = u.Update({.Authority = "root"});
  ASSERT_FALSE(badAuth.has_value());
  EXPECT_EQ(badAuth.error().msg, "fail to set user authority, no such authority[root]");
}

TEST_F(UserDB, UpdateAccountStepFailures) {
  // Creating accounts: failures are logged, the update succeeds.
  User a = Added("acct-a", "USER", "NONE", "SYSTEM");
  fake_.OnExit("useradd", 9);
  fake_.OnExit("smbpasswd", 1);
  // A successful Update does not prove that the accounts exist. Here both useradd and smbpasswd
  // fail, the row still says EDIT, and the failures are found in the log alone.
  ASSERT_TRUE(a.Update({.Pwd = "pw", .SvcMode = "EDIT"}).has_value());
  EXPECT_EQ(Row("acct-a")->Str("f_svc_mode"), "EDIT");

  // Removing: a failed Samba removal is logged, a failed system removal returned.
  User b = Added("acct-b", "USER", "EDIT", "SYSTEM");
  fake_.OnExit("smbpasswd", 1);
  fake_.OnExit("pdbedit", 1);
  fake_.OnExit("userdel", 1);
  auto r = b.Update({.SvcMode = "NONE"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "fail to delete system account, exit status 1");
  // There is no rm in this list: when the Samba removal fails, the folder is kept, but userdel is
  // still tried. Del behaves differently and stops at the Samba failure.
  EXPECT_EQ(fake_.CommandLines(), (Lines{"smbpasswd -x acct-b", "pdbedit -L", "userdel acct-b"}));
  // The row is written before the accounts are touched, so both the new mode and its mark stay
  // even though Update returned an error.
  EXPECT_EQ(Row("acct-b")->Str("f_svc_mode"), "NONE");
  EXPECT_TRUE(IsSvcModeUpdated("acct-b"));

  // A password change whose system step fails still succeeds.
  User c = Added("acct-c", "USER", "EDIT", "SYSTEM");
  fake_.Reset();
  fake_.OnExit("openssl", 1);
  ASSERT_TRUE(c.Update({.Pwd = "pw2"}).has_value());
  // chpasswd is missing because openssl gave no hash to pass on. The new password still works with
  // Auth, which reads the row and not the system account.
  EXPECT_EQ(fake_.CommandLines(), (Lines{"smbpasswd -a acct-c -s", "openssl passwd -6 -stdin"}));
  EXPECT_TRUE(Auth("acct-c", "pw2")->match);

  // openssl answering without a hash never reaches chpasswd: that would clear
  // the account's password.
  fake_.Reset();
  // Status 0 with a blank line: success by the exit code alone, so the output itself has to be
  // checked as well.
  fake_.OnExit("openssl", 0, "\n");
  ASSERT_TRUE(c.Update({.Pwd = "pw3"}).has_value());
  EXPECT_TRUE(fake_.CallsOf("chpasswd").empty());
}

TEST_F(UserDB, UpdateAuthority) {
  User u = Added("dave", "USER", "EDIT", "SYSTEM");
  // Authority is accepted in any case and kept in upper case, both in the record and in the row.
  ASSERT_TRUE(u.Update({.Authority = "admin"}).has_value());
  EXPECT_TRUE(IsAdmin("dave"));
  EXPECT_EQ(u.Authority, "ADMIN");
  EXPECT_EQ(Row("dave")->Str("f_authority"), "ADMIN");
  EXPECT_TRUE(fake_.Calls().empty()) << "a promotion makes no links";
  EXPECT_FALSE(IsSvcModeUpdated("dave"));

  ASSERT_TRUE(u.Update({.Authority = "USER"}).has_value());
  EXPECT_FALSE(IsAdmin("dave"));
  EXPECT_EQ(Row("dave")->Str("f_authority"), "USER");
  EXPECT_TRUE(fake_.Calls().empty());

  // Name, more and the absent fields.
  ASSERT_TRUE(u.Update({.Name = "Dave", .More = nlohmann::json{{"needResetPwd", true}}}).has_value());
  auto row = Row("dave");
  EXPECT_EQ(row->Str("f_name"), "Dave");
  EXPECT_EQ(row->Str("f_json"), R"({"needResetPwd":true})");
  EXPECT_EQ(row->Str("f_authority"), "USER");
  // An empty name is a value and overwrites the old one, while a field left out keeps what is
  // stored, as "more" shows below. This differs from Pwd, where an empty string counts as not
  // given.
  ASSERT_TRUE(u.Update({.Name = ""}).has_value());
  EXPECT_EQ(Row("dave")->Str("f_name"), "");
  EXPECT_EQ(Row("dave")->Str("f_json"), R"({"needResetPwd":true})");

  // A demoted administrator loses the links into every user and shared
  // folder; what they pointed at stays, and so does a real folder of that name.
  User eve = Added("eve", "ADMIN", "EDIT", "SYSTEM");
  // The recording runner made no links, so the ones an administrator would have are laid out by
  // hand. "shared" is a real folder here, to show that the removal looks at the kind of entry and
  // not just at its name.
  fs::create_directories(Dir("eve"));
  fs::create_directory_symlink(users_, Dir("eve") + "/users");
  fs::create_directory(Dir("eve") + "/shared");
  fs::create_directories(Dir("frank"));
  ASSERT_TRUE(eve.Update({.Name = "Eve"}).has_value());
  EXPECT_TRUE(fs::is_symlink(Dir("eve") + "/users")) << "only a demotion removes the links";
  ASSERT_TRUE(eve.Update({.Authority = "USER"}).has_value());
  // symlink_status examines the link itself. A plain exists would follow it and answer for the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Dir("eve") + "/users")));
  EXPECT_TRUE(fs::is_directory(Dir("eve") + "/shared"));
  EXPECT_TRUE(fs::is_directory(Dir("frank")));
  EXPECT_TRUE(fs::is_directory(users_));

  // A row written by hand as "admin" is an administrator from Init on, and a
  // demotion takes the id out of the set again.
  ASSERT_TRUE(
      db_->Exec("insert into tbl_user(f_id, f_authority, f_acct_type) values('hand', 'admin', 'DB')").has_value());
  // Init runs a second time because the set of administrators is kept in memory and the row was
  // inserted behind its back.
  ASSERT_TRUE(Init(db_, storage_->Path()).has_value());
  ASSERT_TRUE(IsAdmin("hand"));
  auto hand = NewUserWithID(logger::SessLog{}, "hand");
  // Two layers have to be checked: the outer result says whether the lookup worked, the inner
  // optional whether there is such a user.
  ASSERT_TRUE(hand.has_value() && hand->has_value());
  ASSERT_TRUE((*hand)->Update({.Authority = "user"}).has_value());
  EXPECT_FALSE(IsAdmin("hand"));
}

// Records every call like the fake and, for one program, runs a hook and then
// the real program, with the user's id (which has no account here) replaced
// by an account that exists.
class HookRunner : public proc::Runner {
 public:
  HookRunner(proc::FakeRunner& fake, std::string program, std::string id, std::function<void()> hook)
      : fake_(fake), program_(std::move(program)), id_(std::move(id)), hook_(std::move(hook)) {}
  // For the chosen program the hook runs at the last moment before the real one starts, which is
  // the widest gap in which the folder can be swapped. Other programs are only recorded and get
  // the fake's answer.
  Result<proc::Output> Run(const proc::Cmd& c) override {
    auto recorded = fake_.Run(c);
    if (c.Program != program_) return recorded;
    hook_();
    proc::Cmd real = c;
    // Replaces whole arguments that equal the id, not parts of them. For "chown -h swapown
    // <folder>/swapown" the owner becomes daemon, while the path keeps its name and still points
    // at the swapped folder.
    std::replace(real.Args.begin(), real.Args.end(), id_, std::string("daemon"));
    return proc::SpawnRunner{}.Run(real);
  }

 private:
  // Held by reference, so the calls land in the fixture's fake. The fake must outlive this runner.
  proc::FakeRunner& fake_;
  std::string program_, id_;
  std::function<void()> hook_;
};

TEST_F(UserDB, FolderSwappedForALinkBeforeItsSteps) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown to another account needs root";
  ASSERT_NE(::getpwnam("daemon"), nullptr);
  // A folder elsewhere that the user's folder is swapped for just before the
  // owner or link step runs as root: it must stay as it was.
  const std::string target = storage_->Sub("target");
  struct Case {
    std::string id, authority, program;
  };
  const Case cases[] = {
      {"swapown", "USER", "chown"},
      {"swapln", "ADMIN", "ln"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    fs::create_directories(target);
    // The hook can run more than once per user, as ln is called twice for an administrator.
    // Without the symlink check a second run would rename the link itself.
    HookRunner runner(fake_, c.program, c.id, [&] {
      if (fs::is_symlink(Dir(c.id))) return;  // swapped already
      // The real folder is moved aside first, because a link cannot be created under a name that
      // is still taken.
      fs::rename(Dir(c.id), Dir(c.id) + ".moved");
      fs::create_directory_symlink(target, Dir(c.id));
    });
    // Takes the place of the fixture's runner for this round only. It is declared after runner and
    // so is destroyed before it.
    proc::TEST_ScopedRunner scoped(runner);
    User u = Make(c.id, c.authority, "EDIT", "SYSTEM");
    (void)u.Add("pw");
    // The result of Add is ignored on purpose: it may succeed or fail, as long as the target is
    // left untouched.
    struct stat sb;
    ASSERT_EQ(::lstat(target.c_str(), &sb), 0);
    // The test runs as root and made the target itself, so the owner starts as 0. A chown that
    // followed the link would have turned it into daemon's uid.
    EXPECT_EQ(sb.st_uid, 0u) << "the link's target keeps its owner";
    EXPECT_TRUE(fs::is_empty(target)) << "nothing is linked into the link's target";
    fs::remove_all(target);
  }
}

TEST_F(UserDB, FailedRowWriteGrantsNothing) {
  User u = Added("eve", "USER", "EDIT", "SYSTEM");
  // The trigger makes every UPDATE of the table fail inside the database, while reads and inserts
  // still work. That puts the failure exactly at the row write.
  scratch_->Exec(
      "CREATE TRIGGER no_update BEFORE UPDATE ON tbl_user FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'updates refused'");
  // Changes password, mode and authority at once, so each later effect has a chance to slip
  // through. The checks below show that the administrator set, the mode mark, the programs and the
  // record itself all wait for the row write.
  auto r = u.Update({.Pwd = "pw9", .SvcMode = "NONE", .Authority = "ADMIN"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().msg.starts_with("fail to update User, ")) << r.error().msg;
  EXPECT_NE(r.error().msg.find("updates refused"), std::string::npos);
  EXPECT_FALSE(IsAdmin("eve"));
  EXPECT_FALSE(IsSvcModeUpdated("eve"));
  EXPECT_TRUE(fake_.Calls().empty());
  EXPECT_EQ(u.Authority, "USER");
  EXPECT_EQ(u.SvcModeValue(), svc::Mode::EDIT);
}

TEST_F(UserDB, UpdateOfAVanishedUser) {
  User u = Added("gone", "USER", "EDIT", "DB");
  // Deletes the row while u still holds the record. An update that finds no row must be reported,
  // not taken for a success.
  ASSERT_TRUE(db_->Exec("delete from tbl_user where f_id='gone'").has_value());
  auto r = u.Update({.Name = "x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "no such user");
}

TEST_F(UserDB, DelRemovesAccountsAndFolders) {
  // A folder outside that links inside the user folders point at: it must
  // survive every removal.
  const std::string outside = storage_->Sub("outside");
  fs::create_directories(outside);
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the test goes on.
  std::ofstream(outside + "/keep.txt") << "keep";
  std::ofstream(shared_ + "/team.txt") << "team";
  std::ofstream(users_ + "/other.txt") << "other";

  // Gives each folder a nested file and a link leading outside. For administrators it adds the
  // links to users_ and shared_, so a removal that followed links would delete other users' files.
  auto prepare = [&](const std::string& id, bool adminLinks) {
    fs::create_directories(Dir(id) + "/docs");
    std::ofstream(Dir(id) + "/docs/a.txt") << "a";
    fs::create_directory_symlink(outside, Dir(id) + "/out");
    if (adminLinks) {
      fs::create_directory_symlink(users_, Dir(id) + "/users");
      fs::create_directory_symlink(shared_, Dir(id) + "/shared");
    }
  };

  struct Case {
    std::string id, authority, mode, acctType;
    bool adminLinks;
    Lines want;
    bool folderGone;  // rm runs through the recording runner and removes nothing here
  };
  // AD users and SYSTEM administrators lose their folder without an rm, so the process removes it
  // itself and it is really gone. "sys-user" hands that to rm, which is only recorded here. For
  // "sys-none" and "db-admin" the folder is left alone.
  const std::vector<Case> cases = {
      {"ad-user", "USER", "EDIT", "AD", false, {}, true},
      {"sys-none", "USER", "NONE", "SYSTEM", false, {}, false},
      {"sys-user",
       "USER",
       "EDIT",
       "SYSTEM",
       false,
       {"smbpasswd -x sys-user", "rm -rf -- %DIR%", "userdel sys-user"},
       false},
      {"sys-admin", "ADMIN", "EDIT", "SYSTEM", true, {"smbpasswd -x sys-admin", "userdel sys-admin"}, true},
      {"db-admin", "ADMIN", "NONE", "DB", false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    User u = Added(c.id, c.authority, c.mode, c.acctType);
    // The recording runner made no folder or links: make them as the real
    // programs would have.
    prepare(c.id, c.adminLinks);
    ASSERT_EQ(IsAdmin(c.id), c.authority == "ADMIN");
    auto r = u.Del();
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_FALSE(Row(c.id));
    EXPECT_FALSE(IsAdmin(c.id));
    EXPECT_EQ(fake_.CommandLines(), Expand(c.want, c.id));
    EXPECT_EQ(!fs::exists(fs::symlink_status(Dir(c.id))), c.folderGone);
    // These three files can be reached through the links laid out above. They are checked in every
    // round, so a removal that follows links is caught at the case that did it.
    EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
    EXPECT_TRUE(fs::exists(shared_ + "/team.txt"));
    EXPECT_TRUE(fs::exists(users_ + "/other.txt"));
  }
}

TEST_F(UserDB, ExistingSystemAccountsAreNeverTakenOver) {
  // Accounts the machine has already (root, service accounts) never become
  // a user's: no program runs for them and no row is left to act on later.
  for (std::string id : {"root", "daemon"}) {
    SCOPED_TRACE(id);
    User u = Make(id, "ADMIN", "EDIT", "SYSTEM");
    auto r = u.Add("pw");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().msg, "fail to add User, system account " + id + " already exists");
    EXPECT_TRUE(r.error().Is(ErrKind::Exist));
    EXPECT_FALSE(Row(id));
    EXPECT_FALSE(IsAdmin(id));

    // A row without accounts may exist; it never gets them.
    User none = Added(id, "USER", "NONE", "SYSTEM");
    auto up = none.Update({.Pwd = "pw", .SvcMode = "EDIT"});
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error().msg, "fail to set service mode, system account " + id + " already exists");
    // The refusal comes before the row write, so the row does not claim a mode for which there is
    // no account.
    EXPECT_EQ(Row(id)->Str("f_svc_mode"), "NONE");
    EXPECT_FALSE(IsSvcModeUpdated(id));
    EXPECT_TRUE(fake_.Calls().empty());
    // Other changes of that row go on as before.
    ASSERT_TRUE(none.Update({.Pwd = "pw2", .Name = "N"}).has_value());
    EXPECT_TRUE(fake_.Calls().empty());
  }
  // Directory and database users run no program: their ids are free.
  User ad = Make("daemon", "USER", "EDIT", "AD");
  // The loop left a row for "daemon" behind. Without this delete, Add would fail because of the
  // duplicate and say nothing about system accounts.
  ASSERT_TRUE(db_->Exec("delete from tbl_user where f_id='daemon'").has_value());
  ASSERT_TRUE(ad.Add("pw").has_value());
  EXPECT_TRUE(fake_.Calls().empty());
}

// An account already gone (removed by hand, or lost with a restored Samba
// database) is nothing left to remove: the removal goes on with the folder
// and the system account. smbpasswd fails alike for an account it lacks and
// for a database it cannot read, so only a Samba listing that succeeds and
// lacks the account counts as gone; any other failure is reported and stops
// the removal, the row staying deleted.
TEST_F(UserDB, DelOfAccountsAlreadyGoneAndFailures) {
  // One planted answer: the exit status and the output the program gives in that case. Programs
  // without a step succeed.
  struct Step {
    std::string program;
    int status;
    std::string out;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    Lines want;       // the programs run
    std::string err;  // empty: removed
  };
  const std::string samba = "fail to delete samba user, fail to delete samba account, exit status 1";
  // A Samba failure stops Del before rm and userdel, so the folder stays. A userdel failure comes
  // last, when the folder has already been handed to rm. userdel's status 6 counts as already
  // gone, while 1 and 8 are returned as errors.
  const Case cases[] = {
      {"every account there", {}, {"smbpasswd -x %ID%", "rm -rf -- %DIR%", "userdel %ID%"}, ""},
      {"Samba account gone",
       {{"smbpasswd", 1, ""}, {"pdbedit", 0, "someone:1001:Some One\nroot:0:root\n"}},
       {"smbpasswd -x %ID%", "pdbedit -L", "rm -rf -- %DIR%", "userdel %ID%"},
       ""},
      {"Samba's database empty",
       {{"smbpasswd", 1, ""}, {"pdbedit", 0, ""}},
       {"smbpasswd -x %ID%", "pdbedit -L", "rm -rf -- %DIR%", "userdel %ID%"},
       ""},
      {"system account gone", {{"userdel", 6, ""}}, {"smbpasswd -x %ID%", "rm -rf -- %DIR%", "userdel %ID%"}, ""},
      {"both gone",
       {{"smbpasswd", 1, ""}, {"pdbedit", 0, ""}, {"userdel", 6, ""}},
       {"smbpasswd -x %ID%", "pdbedit -L", "rm -rf -- %DIR%", "userdel %ID%"},
       ""},
      {"Samba's database unreadable",
       {{"smbpasswd", 1, ""}, {"pdbedit", 1, ""}},
       {"smbpasswd -x %ID%", "pdbedit -L"},
       samba},
      {"Samba account there, its removal failed",
       {{"smbpasswd", 1, ""}, {"pdbedit", 0, "someone:1001:\n%ID%:1002:\n"}},
       {"smbpasswd -x %ID%", "pdbedit -L"},
       samba},
      {"Samba account there in other case",
       {{"smbpasswd", 1, ""}, {"pdbedit", 0, "%ID_UPPER%:1002:\n"}},
       {"smbpasswd -x %ID%", "pdbedit -L"},
       samba},
      {"system account removal failed",
       {{"userdel", 1, ""}},
       {"smbpasswd -x %ID%", "rm -rf -- %DIR%", "userdel %ID%"},
       "fail to delete system user, fail to delete system account, exit status 1"},
      {"system account in use",
       {{"smbpasswd", 1, ""}, {"pdbedit", 0, ""}, {"userdel", 8, ""}},
       {"smbpasswd -x %ID%", "pdbedit -L", "rm -rf -- %DIR%", "userdel %ID%"},
       "fail to delete system user, fail to delete system account, exit status 8"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "del-x" + std::to_string(n++);
    User u = Added(id, "USER", "EDIT", "SYSTEM");
    std::string upper = id;
    // The cast to unsigned char is needed because toupper is undefined for negative values. The id
    // of the "other case" round is "del-x7", so its listing reads "DEL-X7:1002:" and must still
    // count as present.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
    for (const auto& st : c.steps) {
      std::string out = st.out;
      // 10 is the length of "%ID_UPPER%". It is replaced here because Expand does not know this
      // placeholder.
      if (const size_t at = out.find("%ID_UPPER%"); at != std::string::npos) out.replace(at, 10, upper);
      fake_.OnExit(st.program, st.status, Expand(out, id));
    }
    auto r = u.Del();
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().msg;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().msg, c.err);
    }
    // Holds for every case, including those that return an error: Del removes the row first and
    // does not restore it when an account step fails.
    EXPECT_FALSE(Row(id)) << "the row stays deleted";
    EXPECT_EQ(fake_.CommandLines(), Expand(c.want, id));
  }
}

TEST_F(UserDB, UnsafeIDsNeverReachProgramsOrFolders) {
  std::ofstream(users_ + "/other.txt") << "other";
  // Under the users folder "." is that folder itself, ".." the storage root and "../shared" the
  // shared folder. "-rf" would be read as options by a program, and a colon would split the
  // "name:hash" line for chpasswd.
  for (std::string bad : {".", "..", "../shared", "a:b", "-rf"}) {
    SCOPED_TRACE(bad);
    // A record changed after it was made is checked again before any step.
    User u = Make("okay", "USER", "EDIT", "SYSTEM");
    // Setting the field directly bypasses the check that NewUser makes, so Add and Del have to
    // check the id themselves.
    u.ID = bad;
    auto r = u.Add("pw");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().msg.starts_with("fail to add User, invalid")) << r.error().msg;
    EXPECT_FALSE(Row(bad));

    User ad = Make("okay", "USER", "EDIT", "AD");
    ad.ID = bad;
    auto d = ad.Del();
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().msg.starts_with("fail to delete AD user folder, invalid user id")) << d.error().msg;

    User sys = Make("okay", "USER", "EDIT", "SYSTEM");
    sys.ID = bad;
    EXPECT_FALSE(sys.Del().has_value());
  }
  // A removal that had accepted "." would have taken this file with it, and "../shared" the folder
  // checked next.
  EXPECT_TRUE(fs::exists(users_ + "/other.txt"));
  EXPECT_TRUE(fs::exists(shared_));
  EXPECT_EQ(fake_.CommandLines(), Lines{});
}

TEST_F(UserDB, PasswordsWithLineBreaksOrNUL) {
  // The length 7 is needed for the third entry: without it the string would end at the NUL and be
  // just "one". A line break matters because the programs read passwords line by line, so anything
  // after it would count as the next line.
  const std::string bad[] = {"one\ntwo", "one\rtwo", std::string("one\0two", 7), "trailing\n"};
  User ok = Added("frank", "USER", "EDIT", "SYSTEM");
  for (const auto& pwd : bad) {
    User u = Make("fresh", "USER", "EDIT", "SYSTEM");
    auto r = u.Add(pwd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().msg, "fail to add User, password holds CR, LF or NUL");
    EXPECT_FALSE(Row("fresh"));
    auto up = ok.Update({.Pwd = pwd});
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error().msg, "fail to update User, password holds CR, LF or NUL");
  }
  EXPECT_TRUE(fake_.Calls().empty());
  // "pw-1" is the default password in Added. It still matches, so none of the refused updates
  // changed the stored hash.
  EXPECT_TRUE(Auth("frank", "pw-1")->match);

  // Blanks, quotes, "$", "*" and tabs reach both programs unchanged.
  const std::string odd = " $1 'x' \"y\" * \t\\ ";
  ASSERT_TRUE(ok.Update({.Pwd = odd}).has_value());
  EXPECT_EQ(StdinOf("smbpasswd"), odd + "\n" + odd + "\n");
  EXPECT_EQ(StdinOf("openssl"), odd + "\n");
  ExpectNotInArgv(odd);
  EXPECT_TRUE(Auth("frank", odd)->match);
}

TEST_F(UserDB, TOTPKey) {
  User u = Added("gina", "USER", "NONE", "DB");
  // Without a key, validation returns an error and not false, so callers can tell "not set up"
  // from "wrong code".
  auto none = u.TOTPValidate("123456");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().msg, "TOTP not set");

  auto key = totp::GenKey("Quillstow", "gina");
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(u.TOTPKeyUpdate(key->Secret).has_value());
  EXPECT_TRUE(u.UseTOTP);
  auto back = NewUserWithID(logger::SessLog{}, "gina");
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->TOTPKey, key->Secret);
  EXPECT_TRUE((*back)->UseTOTP);
  // The text form of a user must not contain the key, since it can end up in logs or replies.
  EXPECT_EQ((*back)->String().find(key->Secret), std::string::npos);
  auto raw = totp::Base32Decode(key->Secret);
  // The counter is the number of whole 30-second steps since the epoch; time 1700000100 gives
  // 56666670. The code is worked out here from the raw key, independently of TOTPValidate.
  auto code = totp::HOTP(*raw, static_cast<uint64_t>(std::time(nullptr) / 30));
  EXPECT_EQ((*back)->TOTPValidate(code).value_or(false), true);

  // An empty key switches TOTP off, in the record and in the row.
  ASSERT_TRUE(u.TOTPKeyUpdate("").has_value());
  EXPECT_FALSE(u.UseTOTP);
  back = NewUserWithID(logger::SessLog{}, "gina");
  EXPECT_FALSE((*back)->UseTOTP);
  EXPECT_EQ(Row("gina")->Str("f_totp_key"), "");

  // A failed write leaves the user as it was.
  scratch_->Exec("DROP TABLE tbl_user");
  auto r = u.TOTPKeyUpdate(key->Secret);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().msg.starts_with("fail to update TOTP Key, ")) << r.error().msg;
  EXPECT_FALSE(u.UseTOTP);
}

TEST_F(UserDB, ReadBack) {
  // A user who does not exist is not an error: the result holds an empty optional. Callers have to
  // check both layers.
  auto missing = NewUserWithID(logger::SessLog{}, "nobody");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(db_->Exec("insert into tbl_user(f_id, f_name, f_svc_mode, f_authority, f_acct_type, f_json, "
                        "f_time_backup, f_time_created) values('hank', 'Hank', 'worm', 'admin', 'system', "
                        "'{\"k\":[1,2]}', FROM_UNIXTIME(1700000100), FROM_UNIXTIME(1700000000))")
                  .has_value());
  auto u = NewUserWithID(logger::SessLog{}, "hank");
  ASSERT_TRUE(u.has_value() && u->has_value()) << (u ? "" : u.error().msg);
  const User& h = **u;
  EXPECT_EQ(h.Name, "Hank");
  // The mode is kept as it was read, and SvcModeValue interprets it regardless of case. The
  // account type is treated differently and changed to upper case on reading.
  EXPECT_EQ(h.SvcMode, "worm");
  EXPECT_EQ(h.SvcModeValue(), svc::Mode::WORM);
  EXPECT_EQ(h.AuthorityValue(), Authority::ADMIN);
  EXPECT_EQ(h.AcctType, "SYSTEM");  // upper-cased on reading
  EXPECT_EQ(h.More, (nlohmann::json{{"k", {1, 2}}}));
  EXPECT_EQ(h.TimeBackup, 1700000100);
  EXPECT_EQ(h.TimeCreated, 1700000000);
  // The insert sets no update time, so the value comes from the table. It only has to be later
  // than the creation time given by hand.
  EXPECT_GT(h.TimeUpdated, 1700000000);
  EXPECT_FALSE(h.UseTOTP);

  struct Case {
    std::string id, json, mode;
    bool ok;
  };
  // A stored "more" nested past what the reader accepts, 20 KB deep.
  std::string deep;
  // Each level adds 5 characters in front and one brace at the end, so 4000 levels make 24001
  // characters. The JSON itself is well formed and is refused for its depth alone.
  for (int i = 0; i < 4000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(4000, '}');
  // "more" has to be an object or null: a list is refused although it is valid JSON. An unknown
  // mode also makes the whole row fail to convert.
  const Case cases[] = {
      {"deep-json", deep, "EDIT", false},  {"null-more", "null", "EDIT", true},    {"bad-json", "{oops", "EDIT", false},
      {"list-json", "[1]", "EDIT", false}, {"bad-mode", "{}", "SOMETIMES", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->Exec("insert into tbl_user(f_id, f_svc_mode, f_json) values(?, ?, ?)", {c.id, c.mode, c.json})
                    .has_value());
    auto r = NewUserWithID(logger::SessLog{}, c.id);
    EXPECT_EQ(r.has_value(), c.ok) << c.id;
    if (r) {
      // Only "null-more" gets here. Its row sets no backup time, which reads as 0.
      EXPECT_TRUE((*r)->More.is_null());
      EXPECT_NE((*r)->String().find(R"("more":null)"), std::string::npos);
      EXPECT_EQ((*r)->TimeBackup, 0);
    } else {
      EXPECT_TRUE(r.error().msg.starts_with("fail to convert user from db user, ")) << r.error().msg;
    }
  }

  // The list keeps rows that do not convert, as far as they were read.
  ListParam q;
  ASSERT_TRUE(q.Validate().has_value());
  auto page = List(logger::Log{}, q);
  ASSERT_TRUE(page.has_value()) << page.error().msg;
  // "hank" and the five cases above make 6. Four of them cannot be read one by one, yet they are
  // counted and listed, so a damaged row stays visible.
  EXPECT_EQ(page->Total, 6);
  ASSERT_EQ(page->Items.size(), 6u);
  EXPECT_EQ(page->Items[0].ID, "bad-mode");  // newest first
  EXPECT_EQ(page->Items[0].SvcMode, "SOMETIMES");
  EXPECT_EQ(page->Items[5].ID, "hank");
}

TEST_F(UserDB, ListAndCount) {
  for (int i = 0; i < 12; ++i) {
    // Ids are padded to two digits so that sorting them as text gives the numeric order. Every
    // third user is an administrator: l00, l03, l06 and l09.
    User u = Make(fmt::format("l{:02d}", i), i % 3 == 0 ? "ADMIN" : "USER", "NONE", "DB");
    u.Name = i % 2 == 0 ? "Even" : "Odd";
    ASSERT_TRUE(u.Add("pw").has_value());
  }
  auto count = Count();
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 12);

  struct Case {
    std::string body;
    int64_t total;
    std::vector<std::string> ids;
  };
  // Total counts every match, not just the page: the empty query finds 12 and returns 10. "from"
  // is an offset counted from 0, so 1 skips l00, and size -1 lifts the limit. Without "cond" the
  // value matches as part of the text: "Od" finds the 6 users named Odd, and with l00 joined by
  // "or" that makes 7.
  const Case cases[] = {
      {"{}", 12, {"l11", "l10", "l09", "l08", "l07", "l06", "l05", "l04", "l03", "l02"}},
      {R"({"size": 3, "from": 1, "sort": "id", "asc": true})", 12, {"l01", "l02", "l03"}},
      {R"({"items": [{"key": "authority", "value": "ADMIN", "cond": "equals"}], "size": -1, "asc": true})",
       4,
       {"l00", "l03", "l06", "l09"}},
      {R"({"items": [{"key": "name", "value": "Od"}, {"key": "id", "value": "l00", "cond": "equals"}],
           "or": true, "size": 2})",
       7,
       {"l11", "l09"}},
  };
  for (const auto& c : cases) {
    auto q = ListParam::FromJSON(nlohmann::json::parse(c.body));
    ASSERT_TRUE(q.has_value()) << c.body;
    ASSERT_TRUE(q->Validate().has_value()) << c.body;
    auto page = List(logger::Log{}, *q);
    ASSERT_TRUE(page.has_value()) << page.error().msg;
    EXPECT_EQ(page->Total, c.total) << c.body;
    std::vector<std::string> ids;
    for (const auto& u : page->Items) ids.push_back(u.ID);
    EXPECT_EQ(ids, c.ids) << c.body;
  }

  // FromJSON accepts a sort field it does not support and Validate refuses it, so Validate has to
  // be called before List.
  auto bad = ListParam::FromJSON(nlohmann::json::parse(R"({"sort": "timeBackup"})"));
  ASSERT_TRUE(bad.has_value());
  auto v = bad->Validate();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().msg, "invalid 'sort', timeBackup");
}

TEST_F(UserDB, InitAndHasAdmin) {
  // HasAdmin and AdminCount ask the table each time, while IsAdmin looks in the set in memory. The
  // two can disagree when rows are changed without going through a User.
  auto none = HasAdmin();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  ASSERT_TRUE(
      db_->Exec("insert into tbl_user(f_id, f_authority) values('root1', 'ADMIN'), ('plain', 'USER')").has_value());
  EXPECT_FALSE(IsAdmin("root1")) << "the set is loaded once, by Init";
  ASSERT_TRUE(Init(db_, storage_->Path()).has_value());
  EXPECT_TRUE(IsAdmin("root1"));
  EXPECT_FALSE(IsAdmin("plain"));
  auto some = HasAdmin();
  ASSERT_TRUE(some.has_value());
  EXPECT_TRUE(*some);
  ASSERT_TRUE(db_->Exec("insert into tbl_user(f_id, f_authority) values('root2', 'ADMIN')").has_value());
  auto count = AdminCount();
  ASSERT_TRUE(count.has_value());
  // "root2" was inserted after the last Init and is still counted, which shows that the number
  // comes from the table.
  EXPECT_EQ(*count, 2);

  auto nil = Init(nullptr, storage_->Path());
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().msg, "db is nil");

  scratch_->Exec("DROP TABLE tbl_user");
  auto broken = HasAdmin();
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().msg.starts_with("fail to check has admin, ")) << broken.error().msg;
  EXPECT_FALSE(Init(db_, storage_->Path()).has_value());
}

// A mark is set by an Update that names a mode, not by Add, and it stays until
// DeleteSvcModeUpdated clears it.
TEST_F(UserDB, SvcModeUpdatedSet) {
  User u = Added("ivy", "USER", "EDIT", "DB");
  EXPECT_FALSE(IsSvcModeUpdated("ivy"));
  ASSERT_TRUE(u.Update({.SvcMode = "READ_ONLY"}).has_value());
  EXPECT_TRUE(IsSvcModeUpdated("ivy"));
  DeleteSvcModeUpdated("ivy");
  EXPECT_FALSE(IsSvcModeUpdated("ivy"));
  DeleteSvcModeUpdated("ivy");  // absent: nothing happens
}

// Only AD users are removed, each with row and folder. For "ad2" the stored JSON is broken, so
// both its row and its folder stay, while "ad3" after it is still removed.
TEST_F(UserDB, DelADUsers) {
  for (const char* id : {"ad1", "ad2", "ad3"}) {
    Added(id, "USER", "EDIT", "AD");
    fs::create_directories(Dir(id));
    std::ofstream(Dir(id) + "/f.txt") << "x";
  }
  Added("local", "USER", "NONE", "SYSTEM");
  fs::create_directories(Dir("local"));
  // A row that does not convert is passed over; the loop goes on.
  ASSERT_TRUE(db_->Exec("update tbl_user set f_json='{broken' where f_id='ad2'").has_value());

  DelADUsers(logger::SessLog{});
  EXPECT_FALSE(Row("ad1"));
  EXPECT_TRUE(Row("ad2"));
  EXPECT_FALSE(Row("ad3"));
  EXPECT_TRUE(Row("local"));
  EXPECT_FALSE(fs::exists(Dir("ad1")));
  EXPECT_TRUE(fs::exists(Dir("ad2")));
  EXPECT_FALSE(fs::exists(Dir("ad3")));
  EXPECT_TRUE(fs::exists(Dir("local")));
  // AD users have no system or Samba accounts, so their folders are removed by the process itself
  // and no program runs.
  EXPECT_TRUE(fake_.Calls().empty());

  // A failed query deletes nothing and does not throw.
  scratch_->Exec("DROP TABLE tbl_user");
  DelADUsers(logger::SessLog{});
  // The folder of "ad2" is the only AD folder left. It must survive, because without the query
  // nothing says whose folders may go.
  EXPECT_TRUE(fs::exists(Dir("ad2")));
}

TEST_F(UserDB, LogsStepsButNeverThePassword) {
  config::LogCfg cfg{storage_->Sub("log/server.log"), "debug", {}};
  auto log = logger::NewLog(&cfg, false, 0, false);
  ASSERT_TRUE(log.has_value()) << log.error().msg;
  const std::string pwd = "Tr0ub4dor&3 horse";
  // Calls NewUser directly because Make passes an empty session log, which would leave nothing in
  // the file to check.
  auto u = NewUser(log->NewSessLog("10.0.0.9:5000", false), "logu", "", "ADMIN", "EDIT", "", "SYSTEM", std::nullopt, 0,
                   0, 0);
  ASSERT_TRUE(u.has_value());
  ASSERT_TRUE(u->Add(pwd).has_value());
  fake_.Reset();
  fake_.OnExit("smbpasswd", 3);  // logged at warn, with the status only
  // The second password is the first one plus "2", so one search for their common beginning covers
  // both.
  ASSERT_TRUE(u->Update({.Pwd = pwd + "2"}).has_value());
  // Clears the planted smbpasswd failure; otherwise the removal below would not log the Samba user
  // as deleted.
  fake_.Reset();
  ASSERT_TRUE(u->Update({.SvcMode = "NONE"}).has_value());
  ASSERT_TRUE(u->Del().has_value());
  // Flushes the log before the file is read, so that the last lines are not missed.
  log->Sync();

  std::ifstream f(cfg.Path);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (std::string_view want : {
           "db user added, id=logu",
           "system user added as ADMIN, id=logu, ln -s ",
           "samba user added, id=logu",
           "fail to update samba account password, exit status 3",
           "db user updated, id=logu",
           "samba user deleted as ADMIN, id=logu",
           "system user deleted, id=logu",
           "db user deleted, id=logu",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // Searches for a piece of the password and not the whole, so a shortened or quoted copy would be
  // found too.
  EXPECT_EQ(text.find("Tr0ub4dor"), std::string::npos) << text;
}

}  // namespace
}  // namespace nuvaro::user
