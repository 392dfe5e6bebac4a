// Start-up of the gateway: service folders, the file key rules, the disk
// monitor, and the two helpers that make folders and give them owners.

#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "dto/props/props.h"
#include "fuse/core_fixture.h"

namespace nuvaro::fuse {
namespace {

using testing::StorageTest;

// Keeps the sticky and set-id bits beside the permissions, so a folder at 01777 does not pass for
// one at 0777. A link is asked about itself, not about its target.
mode_t modeOf(const std::string& p) { return testing::lstatOf(p).st_mode & 07777; }

// Sets the umask for a scope; ::umask returns the mask it replaces, which the destructor puts
// back. The mask belongs to the whole process, so threads running during that scope create files
// under it too.
struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

// Runs the tests from a folder of their own so relative settings land there.
struct Cwd {
  // The old folder is read before the change, and "/" stands in when getcwd fails, so the
  // destructor has somewhere to go. A failed chdir is reported but does not end the test.
  explicit Cwd(const std::string& dir) {
    char buf[4096];
    old = ::getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  // Runs when the test body ends, before the fixture is destroyed, so the process has left the
  // temporary folder before tmp_ goes.
  ~Cwd() { (void)::chdir(old.c_str()); }
  std::string old;
};

// The tests call initGateway or TEST_InitState themselves, which lets them change folder_ and lay
// out the disk before the start-up sees either.
class StartupTest : public StorageTest {};

TEST_F(StartupTest, RelativeFoldersBecomeAbsoluteAndGetTheirModesUnderAnyUmask) {
  // Under 077 a plain mkdir with 0755 or 0777 would give 0700. The 0755 and 0777 expected below
  // therefore show that the modes are set after the folders are made.
  Umask um(077);
  Cwd cwd(tmp_.Path());
  // The fields are storage, mount point and temp, in that order. The start-up rewrites them in
  // place: "./mnt/" becomes <tmp>/mnt/ and "data/../temp" becomes <tmp>/temp/, each ending in one
  // slash.
  folder_ = config::FolderCfg{"data/storage", "./mnt/", "data/../temp"};
  initGateway();
  EXPECT_EQ(folder_.Storage, tmp_.Sub("data/storage/"));
  EXPECT_EQ(folder_.Fuse, tmp_.Sub("mnt/"));
  EXPECT_EQ(folder_.Temp, tmp_.Sub("temp/"));
  EXPECT_EQ(&Folder(), &folder_);  // the section itself, not a copy
  EXPECT_EQ(SharedRoot(), tmp_.Sub("data/storage/shared"));
  struct Want {
    std::string path;
    mode_t mode;
  };
  for (const auto& w :
       {Want{tmp_.Sub("temp"), 0700}, Want{tmp_.Sub("data/storage"), 0700}, Want{tmp_.Sub("data/storage/users"), 0755},
        Want{tmp_.Sub("data/storage/shared"), 0777}, Want{tmp_.Sub("mnt"), 0755}}) {
    SCOPED_TRACE(w.path);
    EXPECT_TRUE(S_ISDIR(testing::lstatOf(w.path).st_mode));
    EXPECT_EQ(modeOf(w.path), w.mode);
  }
}

TEST_F(StartupTest, ExistingFoldersKeepTheirModesButStorageAndTempBecomePrivate) {
  ASSERT_EQ(::mkdir(folder_.Storage.c_str(), 0755), 0);
  // Group 1 may only read here (0755), so the folder is still accepted. The group has to differ
  // from 0 for the check of st_gid below to show that the start-up resets it.
  ASSERT_EQ(::chown(folder_.Storage.c_str(), 0, 1), 0);
  ASSERT_EQ(::mkdir((folder_.Storage + "/shared").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir(folder_.Temp.c_str(), 0750), 0);
  initGateway();
  EXPECT_EQ(modeOf(tmp_.Sub("storage")), 0700u);
  EXPECT_EQ(testing::lstatOf(tmp_.Sub("storage")).st_uid, 0u);
  EXPECT_EQ(testing::lstatOf(tmp_.Sub("storage")).st_gid, 0u);
  EXPECT_EQ(modeOf(folder_.Temp), 0700u);
  // An existing shared folder keeps 0750 instead of getting the 0777 of a new one, while users,
  // which was missing, is made with 0755.
  EXPECT_EQ(modeOf(tmp_.Sub("storage/shared")), 0750u);
  EXPECT_EQ(modeOf(tmp_.Sub("storage/users")), 0755u);
}

// An id that names neither an account nor a group here.
unsigned unusedId() {
  // Both lookups must come back empty because the tests use the number as an account and as a
  // group. The first id tried is 4242001, and each taken one moves the search up by one.
  for (unsigned id = 4242001;; ++id) {
    if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr) return id;
  }
}

// The temp, storage and mount folders are taken over (given to root with
// 0700, the mount point left as it is) only when they are the server's own:
// made by it, or a folder only root can write into, reached through folders
// where no other account can put something else in its place. Anything else
// stops the start-up with all three folders as they were.
TEST_F(StartupTest, FoldersAreTakenOverOnlyWhenTheServersOwn) {
  const unsigned other = unusedId();
  const std::string o = std::to_string(other);
  // Makes a folder with a file in it, by which the checks can tell later that the contents
  // survived. The mode is set last, by chmod, as the umask does not narrow it. A failed ASSERT
  // leaves only this lambda, not the test.
  const auto dir = [](const std::string& p, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    testing::writeFile(p + "/left-here", "x");
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  // lchown gives the link itself to uid and leaves its target alone, so a case can pair another
  // account's link with a folder of root's.
  const auto link = [](const std::string& target, const std::string& p, uid_t uid = 0) {
    ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p;
    ASSERT_EQ(::lchown(p.c_str(), uid, 0), 0);
  };
  // Gives the folder p an access ACL with one named entry (tag ACL_USER or
  // ACL_GROUP, id, permissions) and the mask; the mode's group bits become
  // the mask.
  const auto acl = [](const std::string& p, uint16_t tag, uint32_t id, uint16_t perm, uint16_t mask) {
    // The attribute is a 4-byte version followed by 8-byte entries: tag, permissions, id. One
    // named user makes five entries, so 4 + 5 * 8 = 44 bytes. The kernel wants the entries in the
    // order used here: owner, named users, owning group, named groups, mask, others.
    std::string blob;
    const auto le = [&](uint32_t v, int bytes) {
      // Lowest byte first, whatever the host's byte order: the value 2 in four bytes becomes 02 00
      // 00 00.
      for (int i = 0; i < bytes; ++i) blob.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    le(POSIX_ACL_XATTR_VERSION, 4);
    const auto entry = [&](uint16_t t, uint16_t pm, uint32_t i) { le(t, 2), le(pm, 2), le(i, 4); };
    // Entries without a name of their own carry this id; only the ACL_USER and ACL_GROUP ones hold
    // a real number.
    const uint32_t none = static_cast<uint32_t>(ACL_UNDEFINED_ID);
    entry(ACL_USER_OBJ, 7, none);
    if (tag == ACL_USER) entry(ACL_USER, perm, id);
    entry(ACL_GROUP_OBJ, 5, none);
    if (tag == ACL_GROUP) entry(ACL_GROUP, perm, id);
    // The mask caps named entries and the owning group: permissions 7 under mask 5 leave 5, so no
    // writing. It also shows as the group bits of the mode, which is why a folder made with 0750
    // is reported as 0770 after mask 7.
    entry(ACL_MASK, mask, none);
    // Others get nothing, whatever the mode was before: 0755 with mask 7 turns into 0770.
    entry(ACL_OTHER, 0, none);
    ASSERT_EQ(::setxattr(p.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0), 0) << p;
  };
  const auto file = [](const std::string& p) { testing::writeFile(p, "not a folder"); };
  struct Case {
    std::string name;
    // Makes what the folder setting at p (inside the folder d) meets; answers
    // the setting when it is not p.
    std::function<std::string(const std::string& d, const std::string& p)> arrange;
    // Holds the end of the expected message. {d} stands for the case's own folder and {p} for the
    // setting under test; both are filled in when the messages are compared.
    std::string why;  // empty: taken over
  };
  // The comma operator runs the steps in order and then yields the setting. An empty string keeps
  // the default path, so "missing" makes nothing and leaves p absent, while d + "/tmp/x" moves the
  // setting there.
  const Case cases[] = {
      {"missing", [](auto&, auto&) { return ""; }, ""},
      {"root's, 0700", [&](auto&, auto& p) { return dir(p, 0700), ""; }, ""},
      {"root's, 0755", [&](auto&, auto& p) { return dir(p, 0755), ""; }, ""},
      {"another group reads only", [&](auto&, auto& p) { return dir(p, 0750, 0, other), ""; }, ""},
      {"root's group writes", [&](auto&, auto& p) { return dir(p, 0770), ""; }, ""},
      {"root's, in a sticky folder",
       [&](auto& d, auto&) { return dir(d + "/tmp", 01777), dir(d + "/tmp/x", 0700), d + "/tmp/x"; }, ""},
      {"missing, in a sticky folder", [&](auto& d, auto&) { return dir(d + "/tmp", 01777), d + "/tmp/a/b"; }, ""},
      {"a link to root's folder", [&](auto& d, auto& p) { return dir(d + "/real", 0755), link("real", p), ""; }, ""},
      {"an ACL lets another account write, masked",
       [&](auto&, auto& p) { return dir(p, 0750), acl(p, ACL_USER, other, 7, 5), ""; }, ""},
      {"an ACL lets group root write", [&](auto&, auto& p) { return dir(p, 0750), acl(p, ACL_GROUP, 0, 7, 7), ""; },
       ""},
      {"a file", [&](auto&, auto& p) { return file(p), ""; }, "it is not a folder"},
      {"inside a file", [&](auto& d, auto&) { return file(d + "/f"), d + "/f/x/y"; }, "{d}/f is not a folder"},
      {"a link to a file", [&](auto& d, auto& p) { return file(d + "/f"), link(d + "/f", p), ""; },
       "{d}/f is not a folder"},
      {"an ACL lets another account write",
       [&](auto&, auto& p) { return dir(p, 0750), acl(p, ACL_USER, other, 7, 7), ""; },
       "other accounts can use it (uid=0 gid=0 mode=0770, ACL: user " + o + ")"},
      {"an ACL lets another group write",
       [&](auto&, auto& p) { return dir(p, 0700), acl(p, ACL_GROUP, other, 6, 6), ""; },
       "other accounts can use it (uid=0 gid=0 mode=0760, ACL: group " + o + ")"},
      {"inside a folder an ACL lets another account write",
       [&](auto& d, auto&) {
         // Permissions 3 are write and search, enough to rename entries in the folder without
         // being able to list it. The inner folder is root's own with 0700 and would pass by
         // itself; the refusal comes from the folder above it.
         return dir(d + "/acl", 0755), acl(d + "/acl", ACL_USER, other, 3, 7), dir(d + "/acl/x", 0700), d + "/acl/x";
       },
       "other accounts can replace it through {d}/acl (uid=0 gid=0 mode=0770, ACL: user " + o + ")"},
      {"every account writes", [&](auto&, auto& p) { return dir(p, 0777), ""; },
       "other accounts can use it (uid=0 gid=0 mode=0777)"},
      {"sticky", [&](auto&, auto& p) { return dir(p, 01777), ""; },
       "other accounts can use it (uid=0 gid=0 mode=1777)"},
      {"sticky, nobody else writes", [&](auto&, auto& p) { return dir(p, 01700), ""; },
       "other accounts can use it (uid=0 gid=0 mode=1700)"},
      {"another group writes", [&](auto&, auto& p) { return dir(p, 0770, 0, other), ""; },
       "other accounts can use it (uid=0 gid=" + o + " mode=0770)"},
      {"another account's", [&](auto&, auto& p) { return dir(p, 0700, other), ""; },
       "other accounts can use it (uid=" + o + " gid=0 mode=0700)"},
      {"a link to a sticky folder", [&](auto& d, auto& p) { return dir(d + "/tmp", 01777), link(d + "/tmp", p), ""; },
       "other accounts can use {d}/tmp (uid=0 gid=0 mode=1777)"},
      {"a link to the root folder", [&](auto&, auto& p) { return link("../../../../../../../../..", p), ""; },
       "it is the root folder"},
      {"a link to itself", [&](auto&, auto& p) { return link(p, p), ""; },
       "stat {p}: too many levels of symbolic links"},
      {"inside a folder every account writes into",
       [&](auto& d, auto&) { return dir(d + "/open", 0777), dir(d + "/open/x", 0700), d + "/open/x"; },
       "other accounts can replace it through {d}/open (uid=0 gid=0 mode=0777)"},
      {"missing, inside a folder every account writes into",
       [&](auto& d, auto&) { return dir(d + "/open", 0777), d + "/open/x"; },
       "other accounts can replace it through {d}/open (uid=0 gid=0 mode=0777)"},
      {"another account's folder in a sticky folder",
       [&](auto& d, auto&) { return dir(d + "/tmp", 01777), dir(d + "/tmp/x", 0700, other), d + "/tmp/x"; },
       "other accounts can replace it through {d}/tmp (uid=0 gid=0 mode=1777)"},
      {"another account's link in a sticky folder",
       [&](auto& d, auto&) {
         // The target is root's own, but in a sticky folder the owner of an entry may still rename
         // or delete it. The other account could thus point the link elsewhere, and the message
         // names the folder that holds the link.
         return dir(d + "/real", 0700), dir(d + "/tmp", 01777), link(d + "/real", d + "/tmp/x", other), d + "/tmp/x";
       },
       "other accounts can replace it through {d}/tmp (uid=0 gid=0 mode=1777)"},
      {"inside another account's folder",
       [&](auto& d, auto&) { return dir(d + "/home", 0755, other), dir(d + "/home/x", 0700), d + "/home/x"; },
       "other accounts can replace it through {d}/home (uid=" + o + " gid=0 mode=0755)"},
  };
  // Goes on after the inserted text, so a path that contained the placeholder would not be
  // expanded again. The text searched for must not be empty, or the loop would not end.
  const auto replace = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
    return s;
  };
  // One case links a setting to the real "/". Its owner and mode are recorded here and compared
  // after all the cases, since a start-up that followed the link would change the machine itself.
  const struct stat rootBefore = testing::lstatOf("/");
  // Counts on across the three keys, so no case meets the folders of an earlier one.
  int n = 0;
  // Each setting takes its turn as the one under test while the other two are acceptable. A
  // refusal must then leave those two alone as well, whichever setting caused it.
  for (const std::string key : {"temp", "storage", "fuse"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(key + ": " + c.name);
      const std::string d = tmp_.Sub(std::to_string(n++));
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
      // The other two: folders the server takes over, with a file in each.
      std::map<std::string, std::string> at{{"temp", d + "/temp"}, {"storage", d + "/storage"}, {"fuse", d + "/fuse"}};
      for (const auto& [k, p] : at) {
        if (k != key) dir(p, 0755);
      }
      if (std::string set = c.arrange(d, at[key]); !set.empty()) at[key] = set;
      std::map<std::string, struct stat> before;
      // Taken after the arranging and before both the check and the start-up, so a change by
      // either one shows. An inode number of 0 marks a missing entry in the comparisons below.
      for (const auto& [k, p] : at) before[k] = testing::lstatOf(p);
      folder_ = config::FolderCfg{at["storage"], at["fuse"], at["temp"]};

      const auto check = CheckSvcFolders(folder_);
      if (!c.why.empty()) {
        // Refused before the start-up could touch anything (the root folder included).
        ASSERT_FALSE(check);
        // For the temp setting and the case "a file" the whole text is "fail to take over
        // folder.temp, <d>/temp, it is not a folder".
        EXPECT_EQ(check.error().msg, "fail to take over folder." + key + ", " + at[key] + ", " +
                                         replace(replace(c.why, "{d}", d), "{p}", at[key]));
      } else {
        EXPECT_TRUE(check) << check.error().msg;
      }
      TEST_InitOptions opt;
      opt.startCleaner = false;
      // The start-up is run even after a refusal by the check: it has to refuse by itself too, and
      // leave the disk as it was. With encryption off the empty key is no error.
      auto r = TEST_InitState(logger::Log{}, nullptr, &folder_, false, "", opt);
      EXPECT_EQ(r.has_value(), c.why.empty());
      for (const auto& [k, p] : at) {
        SCOPED_TRACE(k);
        const struct stat now = testing::lstatOf(p);
        const struct stat& was = before[k];
        // The mount point is left out because an accepted one keeps its owner and mode; it goes
        // through the comparison with the earlier status instead.
        const bool taken = c.why.empty() && k != "fuse";
        EXPECT_EQ(now.st_ino != 0, was.st_ino != 0 || c.why.empty());  // made only when taken
        if (taken) {
          EXPECT_EQ(now.st_uid, 0u);
          EXPECT_EQ(now.st_gid, 0u);
          // The added "/." makes lstat resolve a link in p and report the folder behind it.
          // Without it, the case with a link to root's folder would read the mode of the link.
          EXPECT_EQ(testing::lstatOf(p + "/.").st_mode & 07777, 0700u);
        } else if (was.st_ino != 0) {
          EXPECT_EQ(now.st_uid, was.st_uid);
          EXPECT_EQ(now.st_gid, was.st_gid);
          EXPECT_EQ(now.st_mode, was.st_mode);
        }
        // Only entries that were folders themselves are looked into; a link or a plain file has no
        // left-here of its own.
        if (was.st_ino != 0 && S_ISDIR(was.st_mode)) {
          EXPECT_TRUE(testing::exists(p + "/left-here"));
        }
      }
      // The users folder is one the start-up makes inside the storage, so its absence shows that a
      // refused start-up stopped before making the service folders.
      EXPECT_FALSE(!c.why.empty() && testing::exists(at["storage"] + "/users"));
    }
  }
  const struct stat rootAfter = testing::lstatOf("/");
  EXPECT_EQ(rootAfter.st_mode, rootBefore.st_mode);
  EXPECT_EQ(rootAfter.st_uid, rootBefore.st_uid);
  EXPECT_EQ(rootAfter.st_gid, rootBefore.st_gid);
}

TEST_F(StartupTest, FolderSettingThatIsAFileStopsStartup) {
  testing::writeFile(tmp_.Sub("storage"), "not a folder");
  TEST_InitOptions opt;
  opt.startCleaner = false;
  auto r = TEST_InitState(logger::Log{}, nullptr, &folder_, false, "", opt);
  ASSERT_FALSE(r);
  // The start-up answers with this short text; the folder and the reason are in the error of
  // CheckSvcFolders, which the test above compares.
  EXPECT_EQ(r.error().msg, "fail to make dir");
}

TEST_F(StartupTest, FileKeyRules) {
  struct Case {
    bool use;
    std::string key;
    std::string err;  // empty: start-up goes on
    std::string bytes;
  };
  // Base64 is taken strictly when encryption is on: a stray "*" or a lost "=" (23 characters
  // instead of 24) stops the start-up. With it off the same "*" is no error, and the key keeps the
  // "123" decoded before it.
  const Case cases[] = {
      {true, "", "use file encrypt, but file key is nil", ""},
      {true, "====", "use file encrypt, but file key is not valid base64", ""},
      {true, "MTIz*NDU2", "use file encrypt, but file key is not valid base64", ""},
      {true, "MTIzNDU2Nzg5MDEyMzQ1Ng=", "use file encrypt, but file key is not valid base64", ""},
      {true, "MTIzNDU2Nzg5MDEyMzQ1Ng==", "", "1234567890123456"},
      {true, "YWJj", "", "abc"},  // short: warned about, filled by the cipher
      {false, "", "", ""},
      {false, "MTIz*NDU2", "", "123"},  // unused while encryption is off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A fresh folder for each case, since the check that "s" does not exist would fail on one made
    // by an earlier successful start-up.
    testsupport::TempDir dir;
    config::FolderCfg f{dir.Sub("s"), dir.Sub("m"), dir.Sub("t")};
    TEST_InitOptions opt;
    opt.startCleaner = false;
    auto r = TEST_InitState(logger::Log{}, nullptr, &f, c.use, c.key, opt);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(FileKey(), c.bytes);
      EXPECT_EQ(UseEncrypt(), c.use);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, c.err);
      EXPECT_FALSE(testing::exists(dir.Sub("s")));  // nothing made before the key is checked
    }
  }
}

TEST_F(StartupTest, ShortKeyIsWarnedAboutNeverShown) {
  config::LogCfg cfg{tmp_.Sub("log/gw.log"), "debug", {}};
  auto log = logger::NewLog(&cfg, false, 0, false);
  ASSERT_TRUE(log) << log.error().msg;
  TEST_InitOptions opt;
  opt.startCleaner = false;
  ASSERT_TRUE(TEST_InitState(*log, nullptr, &folder_, true, "czNjcjN0S2V5WA==", opt));  // "s3cr3tKeyX"
  // Brings the lines into the file before it is read back.
  log->Sync();
  const std::string all = testing::readFile(tmp_.Sub("log/gw.log"));
  EXPECT_NE(all.find("file key is 10 bytes long, not 16"), std::string::npos) << all;
  EXPECT_NE(all.find("storage=" + folder_.Storage + " fuse=" + folder_.Fuse + " temp=" + folder_.Temp),
            std::string::npos);
  // The padding is left out of the searched text, so the key would be found with or without its
  // "==". The next line looks for the decoded form as well.
  EXPECT_EQ(all.find("czNjcjN0S2V5WA"), std::string::npos);
  EXPECT_EQ(all.find("s3cr3tKeyX"), std::string::npos);
}

TEST_F(StartupTest, ChOwnModOwnerAndModes) {
  initGateway();
  // A umask of 022 would cut 0666 to 0644 and 0777 to 0755 at creation. The full modes wanted
  // below can come only from a chmod, which ignores the mask.
  Umask um(022);
  struct Case {
    bool dir;
    int64_t owner;
    uid_t wantUid;
    mode_t want;
  };
  // Owners 0 and -1 both mean that no owner is given: the entry stays with uid 0 and gets the open
  // mode. Only a positive owner brings the chown and the narrower mode.
  const Case cases[] = {
      {false, 1, 1, 0664}, {false, 0, 0, 0666}, {false, -1, 0, 0666},
      {true, 1, 1, 0755},  {true, 0, 0, 0777},  {true, -1, 0, 0777},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string p = S("e" + std::to_string(i++));
    if (c.dir) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    } else {
      testing::writeFile(p, "x");
      ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    }
    SCOPED_TRACE(p);
    auto r = c.dir ? chOwnMod(p, c.owner, 0755, 0777) : chOwnMod(p, c.owner, 0664, 0666);
    ASSERT_TRUE(r) << r.error().msg;
    auto st = testing::lstatOf(p);
    EXPECT_EQ(st.st_uid, c.wantUid);
    if (c.owner > 0) {
      EXPECT_EQ(st.st_gid, ::getgid());
    }
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }
}

TEST_F(StartupTest, ChOwnModNeverGoesThroughALink) {
  initGateway();
  std::string target = S("target"), link = S("link");
  testing::writeFile(target, "x");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // A positive owner makes the chown the first step, and that is where the link is refused. The
  // error names the link, and the target must keep both its owner and its 0600.
  auto r = chOwnMod(link, 1, 0664, 0666);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with("fail to chown 1 '" + link + "', ")) << r.error().msg;
  EXPECT_EQ(testing::lstatOf(target).st_uid, 0u);
  EXPECT_EQ(modeOf(target), 0600u);

  // Owner 0 skips the chown, so the missing entry is first noticed by the chmod. The mode stands
  // in the message in octal without a leading zero.
  r = chOwnMod(S("missing"), 0, 0664, 0666);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with("fail to chmod 666 '")) << r.error().msg;
}

TEST_F(StartupTest, MakeDirGivesOnlyTheDeepestFolderToTheOwner) {
  initGateway();
  Umask um(022);
  std::string deep = S("a/b/c");
  ASSERT_TRUE(makeDir(deep, 1));
  EXPECT_EQ(testing::lstatOf(deep).st_uid, 1u);
  EXPECT_EQ(modeOf(deep), 0755u);
  for (const char* parent : {"a", "a/b"}) {
    SCOPED_TRACE(parent);
    EXPECT_EQ(testing::lstatOf(S(parent)).st_uid, 0u);
    EXPECT_EQ(modeOf(S(parent)), 0755u);  // 0777 narrowed by the umask
  }

  // An existing folder is a success and stays as it is.
  std::string old = S("old");
  ASSERT_EQ(::mkdir(old.c_str(), 0700), 0);
  ASSERT_TRUE(makeDir(old, 1));
  EXPECT_EQ(testing::lstatOf(old).st_uid, 0u);
  EXPECT_EQ(modeOf(old), 0700u);

  std::string open = S("x/open");
  ASSERT_TRUE(makeDir(open, 0));
  // The umask of 022 would have left 0755, so the open mode is set after the folder is made.
  EXPECT_EQ(modeOf(open), 0777u);

  testing::writeFile(S("file"), "");
  // The parent is a plain file, so no folder can be made below it. The error names the path that
  // was asked for, not the parent in the way.
  auto r = makeDir(S("file/sub"), 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with("fail to mkdir '" + S("file/sub") + "', ")) << r.error().msg;
}

TEST_F(StartupTest, DiskMonitorFollowsTheSettings) {
  // The settings outlive a single test, so a ratio left by an earlier one is removed before the
  // default of 0 is checked.
  props::Remove(props::key::DiskMaxRatio.name);
  initGateway();
  EXPECT_EQ(MaxDiskRatio(), 0);
  ASSERT_NE(DiskMonitor(), nullptr);

  props::SetInt(props::key::DiskMaxRatio, 80);
  auto* old = DiskMonitor();
  NewDiskMon();
  EXPECT_EQ(MaxDiskRatio(), 80);
  ASSERT_NE(DiskMonitor(), nullptr);
  // The old monitor must still exist for this to hold reliably: had it been freed, the new one
  // could have landed at the same address.
  EXPECT_NE(DiskMonitor(), old);
  EXPECT_EQ(DiskMonitor()->MaxRatio(), 80);
  EXPECT_EQ(old->Dir(), folder_.Storage);  // the replaced one stays readable

  // Terms beyond an int keep a refresh task, and non-positive ones have none.
  for (auto [term, want] : {std::pair<int64_t, int>{4294967296, INT_MAX},
                            {4294967295, INT_MAX},
                            {INT64_MAX, INT_MAX},
                            {60, 60},
                            {-4294967296, INT_MIN}}) {
    SCOPED_TRACE(term);
    // A plain cast to int would keep the low 32 bits only: 4294967296 would become 0 and
    // 4294967295 would become -1, both meaning no refresh. The monitor has to hold the nearest int
    // instead, INT_MAX or INT_MIN.
    props::SetInt(props::key::DiskCheckTerm, term);
    NewDiskMon();
    ASSERT_NE(DiskMonitor(), nullptr);
    EXPECT_EQ(DiskMonitor()->CheckTerm(), want);
  }
  props::Remove(props::key::DiskCheckTerm.name);
  NewDiskMon();

  // A storage folder that went away leaves the gateway without a monitor.
  ASSERT_TRUE(testsupport::RemoveAll(tmp_.Sub("storage")));
  // The earlier monitor must not stay in use here: the pointer becomes null, so callers of
  // DiskMonitor have to be ready for that.
  NewDiskMon();
  EXPECT_EQ(DiskMonitor(), nullptr);
  props::Remove(props::key::DiskMaxRatio.name);
}

}  // namespace
}  // namespace nuvaro::fuse
