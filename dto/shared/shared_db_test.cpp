/*
 * Drives the shared-folder functions against a scratch database, a temporary storage tree, a
 * temporary smb.conf and a gateway started on that same storage. The fixture prepares these in a
 * fixed order and sends external commands to a fake runner that records them. A typical test makes
 * a change through NewShared, Update or Delete and then compares the places it should have
 * reached: the record, the folder, the row in tbl_folder, the text of smb.conf and the recorded
 * commands. The last tests look at the gateway's mode cache and at changes running in parallel.
 * The smb.conf path, the umask, the mode hook and the gateway's folder settings are process-wide,
 * so set-up and tear-down have to stay paired.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dto/samba/samba.h"
#include "dto/shared/shared.h"
#include "dto/svc/svc.h"
// Internal gateway headers: the gateway started on the test storage and its
// resolution, which the folder changes here must reach.
#include "fuse/gateway.h"
#include "fuse/mode.h"
#include "platform/proc/fake.h"
#include "tests/support/db_fixture.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

namespace nuvaro::shared {
namespace {

constexpr auto put = &testsupport::PutFile;
constexpr auto get = &testsupport::GetFile;

// Follows symbolic links, so a link whose target is missing counts as not existing.
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// Permission bits only, without the file type. The struct starts zeroed and the result of stat is
// not looked at, so a missing path gives 0.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The configuration a test starts from. Expectations are built as kConf plus sections and compared
// byte for byte, so its comment, blank line and foreign section must survive each rewrite
// unchanged.
const std::string kConf =
    "# site settings\n"
    "[global]\n"
    "\tworkgroup = WORK\n"
    "\n"
    "[other]\n"
    "\tpath = /srv/other\n";

// SetUp and TearDown both depend on Ready(): when it is false the preparation is skipped, and
// TearDown then has nothing of it to undo.
class SharedDB : public testsupport::ScratchDBTest {
 protected:
  void SetUp() override {
    ScratchDBTest::SetUp();
    if (!Ready()) return;
    storage = tmp.Sub("storage");
    // root and mountRoot name the same shared folder seen from two sides: folders are made and
    // looked up below root, while share sections must carry the path below mountRoot.
    root = storage + "/shared";
    mountRoot = tmp.Sub("mnt") + "/shared";
    ASSERT_EQ(::mkdir(storage.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root.c_str(), 0777), 0);
    conf = tmp.Sub("smb.conf");
    put(conf, kConf);
    // Remember the path in use before replacing it; TearDown puts it back, since the path outlives
    // this fixture object.
    oldConf = samba::SmbConfPath();
    samba::TEST_SetSmbConfPath(conf);
    // The root is passed with a trailing slash on purpose. Tests expect Dir() to be exactly root +
    // "/docs", so the slash must not end up in stored paths.
    ASSERT_TRUE(Init(db_, root + "/", mountRoot).has_value());
    svc::Init(db_);
    // The gateway resolves modes below this storage folder; its start
    // registers the hook every change here drops its cached modes through.
    shared::SetModeChangeHook(nullptr);
    // The settings object is the same for the whole test program, but the folders are new for each
    // test, so they have to be filled in before the gateway is started with its address.
    gateway().Storage = storage;
    gateway().Fuse = tmp.Sub("mnt");
    gateway().Temp = tmp.Sub("temp");
    fuse::TEST_InitOptions opt;
    opt.startCleaner = false;
    ASSERT_TRUE(fuse::TEST_InitState(logger::Log{}, db_, &gateway(), false, "", opt).has_value());
    // Made by the gateway's start; the tests see whether a change here makes it.
    ASSERT_EQ(::rmdir((storage + "/users").c_str()), 0);
    // The fake runner goes in after the start-up steps, so commands recorded by it come from the
    // test body alone.
    scoped = std::make_unique<proc::TEST_ScopedRunner>(runner);
    // A fixed mask makes the mode checks meaningful: mkdir with 0777 under 022 yields 0755, so a
    // folder found with 0777 must have had its mode set explicitly.
    oldMask = ::umask(022);
  }

  void TearDown() override {
    if (Ready()) {
      ::umask(oldMask);
      // Take the fake runner out again before the rest is torn down; the runner object itself
      // lives until the fixture is destroyed.
      scoped.reset();
      samba::TEST_SetSmbConfPath(oldConf);
      gateway().Storage.clear();
    }
    ScratchDBTest::TearDown();
  }

  // found separates a missing row from a row whose columns are empty.
  struct RowData {
    bool found = false;
    std::string path, mode, json;
  };
  RowData row(const std::string& dir) {
    // The result has two layers: an error when the query fails, which is reported as a test
    // failure, and an empty optional when no row matches, which is a normal answer with found left
    // false.
    auto r = db_->QueryRow("select f_path, f_svc_mode, f_json from tbl_folder where f_path=?", {dir});
    EXPECT_TRUE(r.has_value());
    if (!r || !*r) return {};
    return {true, (*r)->Str("f_path"), (*r)->Str("f_svc_mode"), (*r)->Str("f_json")};
  }
  int64_t rowCount() {
    auto r = db_->QueryRow("select count(*) as n from tbl_folder");
    // A failed query gives -1, which cannot be mistaken for an empty table by a test that expects
    // 0.
    return r && *r ? (*r)->Int("n") : -1;
  }

  // The section Samba gets for a folder, lines as written.
  std::string section(const std::string& name, const std::string& users) {
    std::string s = "[" + name + "]\n";
    // With no users the line is left out altogether. This is the form a section has after its list
    // was emptied, not the form of a folder that never had users: that one has no section.
    if (!users.empty()) s += "\tvalid users = " + users + "\n";
    s += "\tdirectory mask = 0777\n\tcreate mask = 0777\n\tguest ok = no\n\twritable = Yes\n\tbrowseable = Yes\n"
         "\tread only = no\n\tpath = " +
         mountRoot + "/" + name + "\n";
    return s;
  }

  // Holds each command line the fake runner saw, not just reloads, so comparing it with kOneReload
  // also shows that nothing else was run.
  std::vector<std::string> reloads() { return runner.CommandLines(); }

  // The gateway keeps a pointer to its folders after the test: one for all.
  static config::FolderCfg& gateway() {
    static config::FolderCfg f;
    return f;
  }

  testsupport::TempDir tmp;
  std::string storage, root, mountRoot, conf, oldConf;
  // Declared before scoped, so it is destroyed after it.
  proc::FakeRunner runner;
  std::unique_ptr<proc::TEST_ScopedRunner> scoped;
  mode_t oldMask = 022;
  const std::vector<std::string> kOneReload{"smbcontrol smbd reload-config"};
};

// Follows one new folder through all its traces: the returned record, the directory, the row, the
// share section and the reload, and then loads it back from the database.
TEST_F(SharedDB, AddWithValidUsers) {
  auto s = NewShared(root + "/docs", "read_only", "alice @staff");
  ASSERT_TRUE(s.has_value()) << s.error().msg;
  EXPECT_EQ(s->Dir(), root + "/docs");
  EXPECT_EQ(s->Name, "docs");
  EXPECT_EQ(s->SvcMode, "read_only");  // as the caller wrote it
  EXPECT_EQ(s->ValidUsers, "alice @staff");
  EXPECT_GT(s->TimeUpdated, 0);
  EXPECT_FALSE(s->IsRoot());

  EXPECT_EQ(modeOf(root + "/docs"), 0777u);  // not narrowed by the umask
  auto r = row(root + "/docs");
  ASSERT_TRUE(r.found);
  // The row stores the mode in capitals although the record just returned keeps the caller's
  // "read_only". Only a record loaded again, as below, shows the stored spelling.
  EXPECT_EQ(r.mode, "READ_ONLY");
  EXPECT_EQ(r.json, R"({"validUsers":"alice @staff"})");

  // The section lands at the end, its path below the mount, keys in reverse.
  EXPECT_EQ(get(conf), kConf + section("docs", "alice @staff"));
  EXPECT_EQ(reloads(), kOneReload);

  auto loaded = NewSharedWithDir(root + "/docs");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().msg;
  EXPECT_EQ(loaded->SvcMode, "READ_ONLY");
  EXPECT_EQ(loaded->ValidUsers, "alice @staff");
  EXPECT_GT(loaded->TimeUpdated, 0);
  // The time is taken from the record itself, since it cannot be known beforehand; everything else
  // in the JSON, including the order of the keys, is fixed.
  EXPECT_EQ(loaded->String(), R"({"name":"docs","svcMode":"READ_ONLY","validUsers":"alice @staff","timeUpdated":)" +
                                  std::to_string(loaded->TimeUpdated) + "}");
}

TEST_F(SharedDB, AddWithoutValidUsersLeavesSambaAlone) {
  ::unlink(conf.c_str());  // not even read: no warning for a missing file
  testing::internal::CaptureStdout();
  auto s = NewShared(root + "/open", "NONE", "");
  // Fetch the output before the first ASSERT: a failing ASSERT leaves the test function at once,
  // which would leave the capture running.
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.has_value()) << s.error().msg;
  // An empty list is stored as an object without the key, not as an empty validUsers string.
  EXPECT_EQ(row(root + "/open").json, "{}");
  EXPECT_FALSE(exists(conf));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(reloads().empty());
}

// The 0777 mode is for folders the call creates. Here 0750 passes the umask unchanged (0750
// without the bits of 022 is still 0750), so any other value afterwards would mean NewShared
// touched a folder it merely adopted.
TEST_F(SharedDB, AddForExistingFolderKeepsItsMode) {
  ASSERT_EQ(::mkdir((root + "/kept").c_str(), 0750), 0);
  put(root + "/kept/file", "x");
  auto s = NewShared(root + "/kept", "WORM", "");
  ASSERT_TRUE(s.has_value()) << s.error().msg;
  EXPECT_EQ(modeOf(root + "/kept"), 0750u);
  EXPECT_EQ(row(root + "/kept").mode, "WORM");
  EXPECT_EQ(get(root + "/kept/file"), "x");
}

TEST_F(SharedDB, AddFailures) {
  // A refused mode leaves the new folder and no row.
  auto s = NewShared(root + "/bad", "bogus", "");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().msg, "fail to add folder info, dir=" + root + "/bad, no such mode[bogus]");
  // The directory is made before the row is written, and it is not removed when the row is
  // refused.
  EXPECT_TRUE(exists(root + "/bad"));
  EXPECT_FALSE(row(root + "/bad").found);

  // A second row for the same folder.
  ASSERT_TRUE(NewShared(root + "/twice", "NONE", "").has_value());
  s = NewShared(root + "/twice", "NONE", "");
  ASSERT_FALSE(s.has_value());
  // Only the beginning is compared, as the rest is the database's own text. Callers are meant to
  // tell a duplicate by the error kind, not by the message.
  EXPECT_TRUE(s.error().msg.starts_with("fail to add folder info, dir=" + root + "/twice, ")) << s.error().msg;
  EXPECT_TRUE(s.error().Is(ErrKind::Exist)) << "a duplicate row reads as one to callers";

  // A folder that cannot be made.
  ASSERT_EQ(::symlink("/nonexistent/target", (root + "/dangling").c_str()), 0);
  // mkdir refuses a name taken by a symbolic link even when the link leads nowhere, hence "file
  // exists" for a path that exists() would call missing.
  s = NewShared(root + "/dangling", "NONE", "");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().msg, "fail to add folder, dir=" + root + "/dangling, mkdir " + root + "/dangling: file exists");
  EXPECT_TRUE(reloads().empty());
}

TEST_F(SharedDB, RefusedNamesAndPaths) {
  // Cases with an empty users field are refused for their path. Those with users have a good path
  // and fail on the list alone.
  struct Case {
    std::string dir;
    std::string users;
    std::string err;
  };
  const std::string base = "invalid shared base dir";
  const std::string name = "invalid shared folder name";
  // root + "X" guards against a plain prefix comparison, and root + "/../users" leaves the shared
  // root once cleaned. In the first list case, white space splits the text into alice, [evil],
  // path, = and /, and the error names the first field that is refused, [evil].
  const Case cases[] = {
      {root + "/../users", "", base},
      {root + "X", "", base},
      {root + "X/docs", "", base},
      {root + "/a/b", "", base},
      {"shared/docs", "", base},
      {"", "", base},
      {root + "/global", "", name},
      {root + "/GLOBAL", "", name},
      {root + "/Homes", "", name},
      {root + "/printers", "", name},
      {root + "/PRINT$", "", name},
      {root + "/IPC$", "", name},
      {root + "/ipc$", "", name},
      {root + "/global ", "", name},
      {root + "/ docs", "", name},
      {root + "/docs ", "", name},
      {root + "/ ", "", name},
      {root + "/-rf", "", name},
      {root + "/a\nb", "", name},
      {root + "/%U", "", name},
      {root + "/a%Hb", "", name},
      {root + "/docs", "alice\n[evil]\n\tpath = /", "invalid user or group '[evil]': invalid user name '[evil]'"},
      {root + "/docs", "alice bob;reboot", "invalid user or group 'bob;reboot': invalid user name 'bob;reboot'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " | " + c.users);
    auto s = NewShared(c.dir, "NONE", c.users);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().msg, c.err);
    EXPECT_EQ(s.error().kind, ErrKind::Invalid);
    // Loading applies the same path checks but takes no user list, so its result is compared only
    // for the cases refused because of their path.
    auto w = NewSharedWithDir(c.dir);
    if (c.users.empty()) {
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error().msg, c.err);
    }
  }
  // The refusals come before any side effect: no row, no folder, no edit of the configuration and
  // no command.
  EXPECT_EQ(rowCount(), 0);
  EXPECT_FALSE(exists(storage + "/users"));
  EXPECT_FALSE(exists(root + "/docs"));
  EXPECT_FALSE(exists(root + "/global"));
  EXPECT_EQ(get(conf), kConf);
  EXPECT_TRUE(reloads().empty());

  // A cleaned path is stored cleaned.
  auto s = NewShared(root + "//x/../docs/", "NONE", "");
  ASSERT_TRUE(s.has_value()) << s.error().msg;
  // The directory x never exists, so the ".." is resolved on the text of the path:
  // root//x/../docs/ becomes root/docs.
  EXPECT_EQ(s->Dir(), root + "/docs");
  EXPECT_TRUE(row(root + "/docs").found);
}

// Users reach their own folder as the share [home]: no shared folder takes
// that section over, in any letter case (Samba matches section names so).
TEST_F(SharedDB, TheUserShareStaysTheUsers) {
  // Put behind kConf, so sections added later follow it and any edit of [home] shows up as a
  // difference in the text.
  const std::string userShare = "[home]\n\tpath = /srv/nuvaro/fuse/users/%U\n\tvalid users = %U\n";
  put(conf, kConf + userShare);
  const std::string name = "invalid shared folder name";
  for (const std::string n : {"home", "HOME", "Home"}) {
    SCOPED_TRACE(n);
    auto s = NewShared(root + "/" + n, "EDIT", "alice");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().msg, name);
    EXPECT_EQ(s.error().kind, ErrKind::Invalid);
    EXPECT_FALSE(exists(root + "/" + n));
  }
  auto a = NewShared(root + "/a", "EDIT", "alice");
  ASSERT_TRUE(a.has_value());
  // The reference for the rest of the test: [home] is untouched and the new section comes after
  // it.
  const std::string withA = kConf + userShare + section("a", "alice");
  ASSERT_EQ(get(conf), withA);
  for (const std::string n : {"home", "hOmE"}) {
    SCOPED_TRACE(n);
    auto r = a->Update(n, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().msg, name);
    EXPECT_TRUE(exists(root + "/a"));
  }
  EXPECT_EQ(rowCount(), 1);

  // A folder of such a name stored earlier is still managed, but leaves the
  // section alone when its users change, when it is renamed and when it goes.
  scratch_->Exec("insert into tbl_folder(f_path, f_svc_mode, f_json) values ('" + root +
                 "/home', 'EDIT', '{\"validUsers\":\"bob\"}'), ('" + root + "/Home', 'EDIT', '{}')");
  // The two folders and their rows differ only in letter case and count as separate folders here,
  // while as share names both would mean [home].
  ASSERT_EQ(::mkdir((root + "/home").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((root + "/Home").c_str(), 0777), 0);
  // Forget the reload caused by adding a, so the count at the end covers the changes to the two
  // stored folders alone.
  runner.Reset();
  auto h = NewSharedWithDir(root + "/home");
  ASSERT_TRUE(h.has_value()) << h.error().msg;
  EXPECT_EQ(h->ValidUsers, "bob");
  // The list passes into the row, but the file must stay as it was: a section for these users
  // would be [home].
  ASSERT_TRUE(h->Update(std::nullopt, "bob carol").has_value());
  EXPECT_EQ(get(conf), withA);
  ASSERT_TRUE(h->Update("team", std::nullopt).has_value());
  EXPECT_TRUE(exists(root + "/team"));
  // The new name is free to have a section, so the rename creates one, with the list that until
  // now was held only in the row.
  EXPECT_EQ(get(conf), withA + section("team", "bob carol"));
  auto old = NewSharedWithDir(root + "/Home");
  ASSERT_TRUE(old.has_value()) << old.error().msg;
  ASSERT_TRUE(old->Delete().has_value());
  EXPECT_FALSE(exists(root + "/Home"));
  EXPECT_EQ(get(conf), withA + section("team", "bob carol"));
  // Three changes were made, but only the rename altered the configuration, hence a single reload.
  EXPECT_EQ(reloads(), kOneReload);
}

TEST_F(SharedDB, TheRoot) {
  for (const std::string& dir : {root, root + "/", root + "/."}) {
    SCOPED_TRACE(dir);
    // Neither the unknown mode nor the malformed list is refused, because the root is answered
    // with its fixed record and these arguments play no part.
    auto a = NewShared(dir, "bogus", "not valid!");
    ASSERT_TRUE(a.has_value()) << a.error().msg;
    auto b = NewSharedWithDir(dir);
    ASSERT_TRUE(b.has_value()) << b.error().msg;
    for (const auto* s : {&*a, &*b}) {
      EXPECT_TRUE(s->IsRoot());
      EXPECT_EQ(s->Name, "");
      EXPECT_EQ(s->SvcMode, "LIST_ONLY");
      EXPECT_EQ(s->ValidUsers, "");
      EXPECT_EQ(s->TimeUpdated, 0);
      EXPECT_EQ(s->Dir(), root);
    }
    b->SvcMode = "EDIT";
    ASSERT_TRUE(b->Update(std::string("renamed"), std::string("alice")).has_value());
    // Update reports success, yet the record is back at LIST_ONLY: the mode set by the caller does
    // not stick to the root.
    EXPECT_EQ(b->SvcMode, "LIST_ONLY");
    EXPECT_EQ(b->Name, "");
    auto del = b->Delete();
    ASSERT_FALSE(del.has_value());
    EXPECT_EQ(del.error().msg, "fail to delete root shared folder");
  }
  EXPECT_EQ(rowCount(), 0);
  EXPECT_TRUE(exists(root));
  // Renaming the root would have produced this sibling of it below the storage folder.
  EXPECT_FALSE(exists(storage + "/renamed"));
  EXPECT_EQ(get(conf), kConf);
  EXPECT_TRUE(reloads().empty());
}

TEST_F(SharedDB, LoadAndList) {
  auto missing = NewSharedWithDir(root + "/none");
  ASSERT_FALSE(missing.has_value());
  // A path that is well formed but has no row is an error, not an empty record.
  EXPECT_EQ(missing.error().msg, "fail to get folder info, dir=" + root + "/none, no rows in result set");

  // The first four rows do not lie directly below the root and must be left out of the list. Of
  // the others, j1 to j3 hold an empty text, a text that is not JSON and a number in place of the
  // list, and each reads as no valid users; j4 shows that an extra key does no harm. No
  // directories are made, so listing works from the rows alone.
  scratch_->Exec(
      "insert into tbl_folder(f_path, f_svc_mode, f_json) values "
      "('" +
      root +
      "', 'NONE', '{}'), "
      "('" +
      root +
      "X', 'NONE', '{}'), "
      "('" +
      root +
      "/a/b', 'NONE', '{}'), "
      "('" +
      storage +
      "/users/u', 'NONE', '{}'), "
      "('" +
      root +
      "/j1', 'EDIT', ''), "
      "('" +
      root +
      "/j2', 'WORM', 'not json'), "
      "('" +
      root +
      "/j3', 'HIDDEN', '{\"validUsers\":5}'), "
      "('" +
      root + "/j4', 'ADD_ONLY', '{\"validUsers\":\"bob\",\"x\":1}')");
  auto l = List();
  ASSERT_TRUE(l.has_value()) << l.error().msg;
  // Keyed by name, so the comparison does not depend on the order in which the database returns
  // the rows.
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& s : *l) {
    EXPECT_EQ(s.Dir(), root + "/" + s.Name);
    EXPECT_GT(s.TimeUpdated, 0);
    got[s.Name] = {s.SvcMode, s.ValidUsers};
  }
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"j1", {"EDIT", ""}}, {"j2", {"WORM", ""}}, {"j3", {"HIDDEN", ""}}, {"j4", {"ADD_ONLY", "bob"}}};
  EXPECT_EQ(got, want);

  // Without the table the queries themselves fail, which brings out the errors that wrap a
  // database message, as opposed to the missing row above.
  scratch_->Exec("DROP TABLE tbl_folder");
  auto bad = List();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().msg.starts_with("fail to get folder list, ")) << bad.error().msg;
  auto bad2 = NewSharedWithDir(root + "/j1");
  ASSERT_FALSE(bad2.has_value());
  EXPECT_TRUE(bad2.error().msg.starts_with("fail to get folder info, dir=" + root + "/j1, ")) << bad2.error().msg;
}

TEST_F(SharedDB, UpdateInPlace) {
  ASSERT_TRUE(NewShared(root + "/docs", "NONE", "alice").has_value());
  // Drop the reload recorded for the creation, so the count below belongs to Update.
  runner.Reset();

  auto s = NewSharedWithDir(root + "/docs");
  ASSERT_TRUE(s.has_value());
  // The mode is not an argument of Update: it is set on the record, and Update stores whatever it
  // finds there, even when both arguments are absent.
  s->SvcMode = "READ_ONLY";
  ASSERT_TRUE(s->Update(std::nullopt, std::string("bob @team")).has_value());
  EXPECT_EQ(s->ValidUsers, "bob @team");
  auto r = row(root + "/docs");
  EXPECT_EQ(r.mode, "READ_ONLY");
  EXPECT_EQ(r.json, R"({"validUsers":"bob @team"})");
  // Values change in place; nothing is appended.
  EXPECT_EQ(get(conf), kConf + section("docs", "bob @team"));
  EXPECT_EQ(reloads(), kOneReload);

  // Nothing changes in Samba's view: no reload, whether the list is sent
  // again or only the mode changes.
  runner.Reset();
  ASSERT_TRUE(s->Update(std::nullopt, std::string("bob @team")).has_value());
  s->SvcMode = "WORM";
  ASSERT_TRUE(s->Update(std::nullopt, std::nullopt).has_value());
  ASSERT_TRUE(s->Update(std::string(""), std::nullopt).has_value());      // an empty new name renames nothing
  ASSERT_TRUE(s->Update(std::string("docs"), std::nullopt).has_value());  // nor the same name
  EXPECT_EQ(row(root + "/docs").mode, "WORM");
  EXPECT_TRUE(exists(root + "/docs"));
  EXPECT_EQ(get(conf), kConf + section("docs", "bob @team"));
  EXPECT_TRUE(reloads().empty());

  // Emptying the list stores {} and drops the key from the section.
  ASSERT_TRUE(s->Update(std::nullopt, std::string("")).has_value());
  EXPECT_EQ(s->ValidUsers, "");
  EXPECT_EQ(row(root + "/docs").json, "{}");
  // The section itself stays, only without its valid users line; deleting or renaming the folder
  // is what removes it.
  EXPECT_EQ(get(conf), kConf + section("docs", ""));
  EXPECT_EQ(reloads(), kOneReload);
}

// Emptying a list that is already empty must not create a section, although a section that exists
// is kept when its list is emptied.
TEST_F(SharedDB, UpdateEmptyListOfFolderWithoutSection) {
  ASSERT_TRUE(NewShared(root + "/plain", "NONE", "").has_value());
  auto s = NewSharedWithDir(root + "/plain");
  ASSERT_TRUE(s->Update(std::nullopt, std::string("")).has_value());
  EXPECT_EQ(get(conf), kConf);
  EXPECT_TRUE(reloads().empty());
  // Given users later, it gets its section.
  ASSERT_TRUE(s->Update(std::nullopt, std::string("carol")).has_value());
  EXPECT_EQ(get(conf), kConf + section("plain", "carol"));
  EXPECT_EQ(reloads(), kOneReload);
}

TEST_F(SharedDB, UpdateWithRename) {
  ASSERT_TRUE(NewShared(root + "/old", "EDIT", "alice").has_value());
  put(root + "/old/f", "data");
  runner.Reset();

  auto s = NewSharedWithDir(root + "/old");
  ASSERT_TRUE(s.has_value());
  // No list is passed, so the stored one is kept: it appears again in the new row and in the new
  // section.
  ASSERT_TRUE(s->Update(std::string("new"), std::nullopt).has_value());
  EXPECT_EQ(s->Name, "new");
  EXPECT_EQ(s->Dir(), root + "/new");
  EXPECT_FALSE(exists(root + "/old"));
  EXPECT_EQ(get(root + "/new/f"), "data");
  EXPECT_FALSE(row(root + "/old").found);
  auto r = row(root + "/new");
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.mode, "EDIT");
  EXPECT_EQ(r.json, R"({"validUsers":"alice"})");
  // The old name no longer shares anything.
  EXPECT_EQ(get(conf), kConf + section("new", "alice"));
  // Removing the old section and adding the new one is a single write of the file, followed by one
  // reload.
  EXPECT_EQ(reloads(), kOneReload);

  // A folder without a section renames without touching Samba.
  ASSERT_TRUE(NewShared(root + "/quiet", "NONE", "").has_value());
  runner.Reset();
  auto q = NewSharedWithDir(root + "/quiet");
  ASSERT_TRUE(q->Update(std::string("still"), std::nullopt).has_value());
  EXPECT_TRUE(exists(root + "/still"));
  EXPECT_EQ(get(conf), kConf + section("new", "alice"));
  EXPECT_TRUE(reloads().empty());
}

TEST_F(SharedDB, UpdateRefusals) {
  ASSERT_TRUE(NewShared(root + "/a", "EDIT", "alice").has_value());
  ASSERT_TRUE(NewShared(root + "/b", "EDIT", "").has_value());
  put(root + "/b/keep", "b");
  runner.Reset();
  // Besides kConf this holds the section of a, but none for b, which has no users.
  const std::string confBefore = get(conf);

  struct Case {
    std::optional<std::string> newName, users;
    std::string err;
  };
  // The case with the new name c has a good name and a bad list: since folder a is still there at
  // the end, the list must be checked before the folder is renamed. The last case passes both
  // checks and fails in the rename itself.
  const Case cases[] = {
      {"x/y", std::nullopt, "invalid shared folder name"},
      {"..", std::nullopt, "invalid shared folder name"},
      {".", std::nullopt, "invalid shared folder name"},
      {"homes", std::nullopt, "invalid shared folder name"},
      {"%U", std::nullopt, "invalid shared folder name"},
      {"-x", std::nullopt, "invalid shared folder name"},
      {"a ", std::nullopt, "invalid shared folder name"},
      {"Global ", std::nullopt, "invalid shared folder name"},
      {"ipc$", std::nullopt, "invalid shared folder name"},
      {std::nullopt, "alice\n[x]", "invalid user or group '[x]': invalid user name '[x]'"},
      {"c", "a+b", "invalid user or group 'a+b': invalid user name 'a+b'"},
      // Never over an existing folder.
      {"b", std::nullopt,
       "fail to update folder name, " + root + "/a->" + root + "/b, rename " + root + "/a " + root + "/b: file exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newName.value_or("-") + " | " + c.users.value_or("-"));
    // Load afresh for each case, so no case starts from a record that an earlier refusal has
    // worked on.
    auto s = NewSharedWithDir(root + "/a");
    ASSERT_TRUE(s.has_value());
    // Makes a write visible: if a refused Update stored the row all the same, the mode read after
    // the loop would be WORM and not EDIT.
    s->SvcMode = "WORM";
    auto r = s->Update(c.newName, c.users);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().msg, c.err);
  }
  EXPECT_EQ(row(root + "/a").mode, "EDIT");
  EXPECT_EQ(get(root + "/b/keep"), "b");
  EXPECT_TRUE(exists(root + "/a"));
  EXPECT_EQ(get(conf), confBefore);
  EXPECT_TRUE(reloads().empty());
}

TEST_F(SharedDB, FailedRowUpdateRenamesBack) {
  ASSERT_TRUE(NewShared(root + "/a", "EDIT", "alice").has_value());
  put(root + "/a/f", "x");
  // A row already holds the new path, so the row update fails.
  scratch_->Exec("insert into tbl_folder(f_path, f_svc_mode) values ('" + root + "/b', 'NONE')");
  runner.Reset();
  // Only the row of b exists, not its folder, so renaming a to b on disk succeeds and the failure
  // comes one step later. Everything must then read as before: the folder, the row, the record's
  // Name and Dir, and the configuration, which is edited only once the row is written.
  auto s = NewSharedWithDir(root + "/a");
  auto r = s->Update(std::string("b"), std::string("bob"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().msg.starts_with("fail to update folder info, dir=" + root + "/a, ")) << r.error().msg;
  EXPECT_EQ(get(root + "/a/f"), "x");
  EXPECT_FALSE(exists(root + "/b"));
  EXPECT_EQ(row(root + "/a").json, R"({"validUsers":"alice"})");
  EXPECT_EQ(s->Name, "a");
  EXPECT_EQ(s->Dir(), root + "/a");
  EXPECT_EQ(get(conf), kConf + section("a", "alice"));
  EXPECT_TRUE(reloads().empty());
}

TEST_F(SharedDB, Delete) {
  ASSERT_TRUE(NewShared(root + "/gone", "EDIT", "alice").has_value());
  ASSERT_TRUE(NewShared(root + "/stays", "EDIT", "bob").has_value());
  ASSERT_EQ(::mkdir((root + "/gone/sub").c_str(), 0755), 0);
  put(root + "/gone/sub/f", "x");
  put(tmp.Sub("outside"), "keep");
  // The link leads out of the folder being deleted. Removal has to take away the link itself and
  // not follow it, which the content of the target shows below.
  ASSERT_EQ(::symlink(tmp.Sub("outside").c_str(), (root + "/gone/link").c_str()), 0);
  runner.Reset();

  auto s = NewSharedWithDir(root + "/gone");
  ASSERT_TRUE(s->Delete().has_value());
  EXPECT_FALSE(row(root + "/gone").found);
  EXPECT_FALSE(exists(root + "/gone"));
  EXPECT_EQ(get(tmp.Sub("outside")), "keep");
  EXPECT_EQ(get(conf), kConf + section("stays", "bob"));
  EXPECT_EQ(reloads(), kOneReload);

  // No section: Samba is left alone.
  ASSERT_TRUE(NewShared(root + "/plain", "EDIT", "").has_value());
  runner.Reset();
  ASSERT_TRUE(NewSharedWithDir(root + "/plain")->Delete().has_value());
  EXPECT_FALSE(exists(root + "/plain"));
  EXPECT_EQ(get(conf), kConf + section("stays", "bob"));
  EXPECT_TRUE(reloads().empty());

  // The row goes even when the folder is already gone.
  auto st = NewSharedWithDir(root + "/stays");
  ::rmdir((root + "/stays").c_str());
  // The folder was empty and has been removed by hand. Its absence must not make Delete fail, or
  // the row could never be got rid of.
  ASSERT_TRUE(st->Delete().has_value());
  EXPECT_EQ(rowCount(), 0);
}

TEST_F(SharedDB, SambaTroubleIsOnlyAWarning) {
  // The fake command ends with status 1 and this error text, both of which must appear in the
  // warning.
  runner.OnExit("smbcontrol", 1, "", "Can't find pid for destination 'smbd'");
  testing::internal::CaptureStdout();
  auto s = NewShared(root + "/docs", "EDIT", "alice");
  std::string out = testing::internal::GetCapturedStdout();
  // The warning is the only sign of trouble: the call still succeeds, and the section has been
  // written by then, as withDocs below relies on.
  ASSERT_TRUE(s.has_value()) << s.error().msg;
  EXPECT_EQ(out,
            "Warning: failed to reload SMB config: failed to reload SMB config: exit status 1, output: Can't find pid "
            "for destination 'smbd'\n");

  // A trailing backslash would make Samba read the next line into the value:
  // the section keeps what it had.
  const std::string withDocs = get(conf);
  runner.Reset();
  testing::internal::CaptureStdout();
  // The list ends in a single backslash, a character allowed in user names, so the list check
  // accepts it and the refusal comes from the code that writes smb.conf.
  ASSERT_TRUE(s->Update(std::nullopt, std::string("bob DOMAIN\\")).has_value());
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Warning: failed to update SMB config for share docs: failed to write SMB config file: invalid "
            "smb.conf value\n");
  EXPECT_EQ(get(conf), withDocs);
  // The file was not written, so there is nothing for Samba to load again.
  EXPECT_TRUE(reloads().empty());

  ::unlink(conf.c_str());
  runner.Reset();
  testing::internal::CaptureStdout();
  auto u = s->Update(std::nullopt, std::string("bob"));
  out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(u.has_value()) << u.error().msg;
  // The new list reaches the row even though the configuration cannot be read.
  EXPECT_EQ(row(root + "/docs").json, R"({"validUsers":"bob"})");
  EXPECT_EQ(out,
            "Warning: failed to update SMB config for share docs: failed to read SMB config file: failed to open "
            "smb.conf: open " +
                conf + ": no such file or directory\n");
  EXPECT_TRUE(reloads().empty());
}

TEST_F(SharedDB, ChangesReachTheGatewayModeCache) {
  const std::string file = root + "/docs/f";
  ASSERT_TRUE(NewShared(root + "/docs", "EDIT", "").has_value());
  // This first lookup also fills the cache that the following steps depend on.
  EXPECT_EQ(fuse::SvcModeWithPath(file, "open").mode, svc::Mode::EDIT);
  // Changed behind the registry's back, the cached answer stays.
  scratch_->Exec("update tbl_folder set f_svc_mode='WORM' where f_path='" + root + "/docs'");
  // The direct SQL statement bypasses the hook, so the old answer proves that lookups really come
  // from the cache. Without this, the checks below could pass with no cache at all.
  EXPECT_EQ(fuse::SvcModeWithPath(file, "open").mode, svc::Mode::EDIT);

  auto s = NewSharedWithDir(root + "/docs");
  s->SvcMode = "READ_ONLY";
  ASSERT_TRUE(s->Update(std::nullopt, std::nullopt).has_value());
  // The same lookup gives a new answer because the change was made through Update, which reports
  // the folder to the hook.
  EXPECT_EQ(fuse::SvcModeWithPath(file, "open").mode, svc::Mode::READ_ONLY);

  // A new folder under a name the cache saw before it existed.
  EXPECT_EQ(fuse::SvcModeWithPath(root + "/later/f", "open").mode, svc::Mode::READ_ONLY);
  // The lookup before found no row and got READ_ONLY, and that answer was cached too, so creating
  // a folder has to drop it just as a change of mode does.
  ASSERT_TRUE(NewShared(root + "/later", "EDIT", "").has_value());
  EXPECT_EQ(fuse::SvcModeWithPath(root + "/later/f", "open").mode, svc::Mode::EDIT);

  // Renamed: the new name resolves afresh, the old one no longer has a row.
  EXPECT_EQ(fuse::SvcModeWithPath(root + "/moved/f", "open").mode, svc::Mode::READ_ONLY);
  s->SvcMode = "ADD_ONLY";
  // Both names matter in a rename: an answer for the new path was cached just before, so dropping
  // the old path alone would leave READ_ONLY in force.
  ASSERT_TRUE(s->Update(std::string("moved"), std::nullopt).has_value());
  EXPECT_EQ(fuse::SvcModeWithPath(root + "/moved/f", "open").mode, svc::Mode::ADD_ONLY);

  auto l = NewSharedWithDir(root + "/later");
  ASSERT_TRUE(l->Delete().has_value());
  // With its row gone the path falls back to the answer for an unknown folder.
  EXPECT_EQ(fuse::SvcModeWithPath(root + "/later/f", "open").mode, svc::Mode::READ_ONLY);
}

TEST_F(SharedDB, LookupWhileTheRowIsWrittenDoesNotKeepTheOldMode) {
  // Another connection holds the row (or the gap a new row goes into), so the
  // change waits in its statement after it dropped the cached mode. A lookup
  // in that window reads and caches the old answer; the change must not
  // leave it there.
  ASSERT_TRUE(NewShared(root + "/docs", "EDIT", "").has_value());
  struct Case {
    const char* name;
    std::string dir;
    std::string stmt;  // how the change's statement shows in the process list
    std::function<Result<void>()> change;
    // The mode found until the change is through, and the one that must hold afterwards. For the
    // new folder, before is the READ_ONLY given to a path without a row.
    svc::Mode before, after;
  };
  const Case cases[] = {
      {"mode update", root + "/docs", "update tbl_folder%",
       [&]() -> Result<void> {
         auto s = NewSharedWithDir(root + "/docs");
         if (!s) return std::unexpected(s.error());
         s->SvcMode = "WORM";
         return s->Update(std::nullopt, std::nullopt);
       },
       svc::Mode::EDIT, svc::Mode::WORM},
      {"new folder", root + "/later", "insert into tbl_folder%",
       [&]() -> Result<void> {
         auto s = NewShared(root + "/later", "EDIT", "");
         if (!s) return std::unexpected(s.error());
         return {};
       },
       svc::Mode::READ_ONLY, svc::Mode::EDIT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = c.dir + "/f";
    fuse::SvcModeCacheRemove(c.dir);  // whatever other tests left for the name
    EXPECT_EQ(fuse::SvcModeWithPath(file, "open").mode, c.before);

    auto tx = db_->Begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().msg;
    // The lock belongs to the transaction, so it holds up the change until the rollback below.
    ASSERT_TRUE((*tx)->Query("select f_path from tbl_folder where f_path=? for update", {c.dir}).has_value());

    Result<void> changed;
    // changed is written by this thread and read here only after join, so it needs no lock of its
    // own.
    std::thread t([&] { changed = c.change(); });
    bool waiting = false;
    // Waits until the statement shows up in the server's process list, for up to 1000 rounds of 10
    // ms, about ten seconds. The polling query begins with "select", so it cannot match its own
    // pattern.
    for (int i = 0; i < 1000 && !waiting; i++) {
      auto n = db_->QueryRow("select count(*) as n from information_schema.processlist where info like ?", {c.stmt});
      waiting = n && *n && (*n)->Int("n") > 0;
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waiting);
    EXPECT_EQ(fuse::SvcModeWithPath(file, "open").mode, c.before);  // cached while the change waits
    // Ends the lock without altering a row; the waiting statement can now finish.
    ASSERT_TRUE((*tx)->Rollback().has_value());
    t.join();
    ASSERT_TRUE(changed.has_value()) << changed.error().msg;
    // Here the second call of the hook, after the row is written, is what counts: the first came
    // before the lookup above, which put the old mode back into the cache.
    EXPECT_EQ(fuse::SvcModeWithPath(file, "open").mode, c.after);
  }
}

// Twelve threads each add a folder and then change its list, so the file goes through 24 rounds of
// reading, editing and writing.
TEST_F(SharedDB, ConcurrentChangesKeepEverySection) {
  // Each change reads, edits and writes the whole file; none may undo another.
  constexpr int kFolders = 12;
  std::vector<std::thread> threads;
  for (int i = 0; i < kFolders; i++) {
    // i is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([this, i] {
      auto s = NewShared(root + "/f" + std::to_string(i), "EDIT", "u" + std::to_string(i));
      EXPECT_TRUE(s.has_value());
      if (s) {
        EXPECT_TRUE(s->Update(std::nullopt, std::string("v") + std::to_string(i)).has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  // The threads finish in no fixed order, so neither do the sections. The file is therefore parsed
  // and each section looked up by name instead of comparing the text.
  samba::Conf c;
  ASSERT_TRUE(c.Read(conf).has_value());
  for (int i = 0; i < kFolders; i++) {
    const std::string* v = c.Value("f" + std::to_string(i), "valid users");
    ASSERT_NE(v, nullptr) << i;
    // A missing section would mean an addition was overwritten, and a value still starting with u
    // that an update was.
    EXPECT_EQ(*v, "v" + std::to_string(i));
  }
}

}  // namespace
}  // namespace nuvaro::shared
