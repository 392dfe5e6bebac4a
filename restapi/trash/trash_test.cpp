#include "restapi/trash/trash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/rest/rest_fixture.h"
#include "tests/support/files.h"

namespace nuvaro::restapi::trash {
namespace {

namespace fs = std::filesystem;
using testsupport::GetFile;

using resttest::ExpectAnswer;
using testsupport::MakeFile;

// The two kinds of folder with their routes and codes.
struct Kind {
  std::string name;
  std::string folder;   // below the storage folder
  std::string restore;  // route prefix, the folder's id appended
  std::string empty;
  int restoreFirst, restoreSecond, emptyFirst, emptySecond;
};
const Kind kKinds[] = {
    {"shared", "shared/docs", "/v1/trash/restore/shared/docs", "/v1/trash/shared/docs", 71001, 71002, 72001, 72002},
    {"user", "users/alice", "/v1/trash/restore/user/alice", "/v1/trash/user/alice", 73001, 73002, 74001, 74002},
};

class TrashRoutes : public resttest::RestTest {
 protected:
  void SetUp() override {
    resttest::RestTest::SetUp();
    if (IsSkipped()) return;
    admin = S().Token("root1", "ADMIN");
    for (const auto& k : kKinds) fs::create_directories(At(k, "Trash"));
  }
  std::string At(const Kind& k, const std::string& rel) { return S().Storage() + k.folder + "/" + rel; }
  resttest::Response Post(const std::string& path, const std::string& token = "") {
    return S().Do({.method = "POST", .path = path, .token = token.empty() ? admin : token, .args = {"--path-as-is"}});
  }
  resttest::Response Delete(const std::string& path, const std::string& token = "") {
    return S().Do({.method = "DELETE", .path = path, .token = token.empty() ? admin : token, .args = {"--path-as-is"}});
  }
  std::string admin;
};

TEST_F(TrashRoutes, RestoreCases) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    // A file whose parent chain is gone: the chain is made, the parent opened up.
    MakeFile(At(k, "Trash/a/b/f.txt"), "restored");
    ::chmod(At(k, "Trash/a/b/f.txt").c_str(), 0640);
    ExpectAnswer(Post(k.restore + "/a/b/f.txt"), 200, 0, "");
    EXPECT_EQ(GetFile(At(k, "a/b/f.txt")), "restored");
    EXPECT_FALSE(fs::exists(At(k, "Trash/a/b/f.txt")));
    struct stat st;
    ASSERT_EQ(::stat(At(k, "a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    ASSERT_EQ(::stat(At(k, "a/b/f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // keeps its own mode

    // Over an existing file: replaced.
    MakeFile(At(k, "g.txt"), "current");
    MakeFile(At(k, "Trash/g.txt"), "older");
    ExpectAnswer(Post(k.restore + "/g.txt"), 200, 0, "");
    EXPECT_EQ(GetFile(At(k, "g.txt")), "older");

    // A folder over an empty folder: replaced; over a non-empty one: refused, both kept.
    fs::create_directories(At(k, "d1"));
    MakeFile(At(k, "Trash/d1/x"), "x");
    ExpectAnswer(Post(k.restore + "/d1"), 200, 0, "");
    EXPECT_EQ(GetFile(At(k, "d1/x")), "x");
    MakeFile(At(k, "d2/keep"), "keep");
    MakeFile(At(k, "Trash/d2/y"), "y");
    ExpectAnswer(Post(k.restore + "/d2"), 500, k.restoreFirst, "fail to restore trash file");
    EXPECT_EQ(GetFile(At(k, "d2/keep")), "keep");
    EXPECT_EQ(GetFile(At(k, "Trash/d2/y")), "y");

    // Types differ: the empty folder in the way goes, the file takes its place.
    fs::create_directories(At(k, "h"));
    MakeFile(At(k, "Trash/h"), "file now");
    ExpectAnswer(Post(k.restore + "/h"), 200, 0, "");
    EXPECT_EQ(GetFile(At(k, "h")), "file now");

    // Not in the trash while the origin exists: the origin is left alone.
    MakeFile(At(k, "only.txt"), "mine");
    ExpectAnswer(Post(k.restore + "/only.txt"), 500, k.restoreSecond, "fail to restore trash file");
    EXPECT_EQ(GetFile(At(k, "only.txt")), "mine");

    // A folder whose origin lost its parent: the rename fails.
    MakeFile(At(k, "Trash/gone/sub/z"), "z");
    ExpectAnswer(Post(k.restore + "/gone/sub"), 500, k.restoreFirst, "fail to restore trash file");
    EXPECT_TRUE(fs::exists(At(k, "Trash/gone/sub/z")));
  }
  const std::string log = S().LogText();
  EXPECT_NE(log.find("fail to get stat of " + S().Storage() + "shared/docs/Trash/only.txt, stat "), std::string::npos);
  EXPECT_NE(log.find("fail to restore trash file, stat " + S().Storage() + "users/alice/Trash/only.txt"),
            std::string::npos);
  EXPECT_NE(log.find("fail to restore trash file, rename "), std::string::npos);
}

TEST_F(TrashRoutes, EmptyCases) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    MakeFile(At(k, "Trash/one.txt"), "1");
    MakeFile(At(k, "Trash/two.txt"), "2");
    MakeFile(At(k, "Trash/dir/a/b"), "b");
    ExpectAnswer(Delete(k.empty + "/one.txt"), 200, 0, "");
    EXPECT_FALSE(fs::exists(At(k, "Trash/one.txt")));
    EXPECT_TRUE(fs::exists(At(k, "Trash/two.txt")));
    ExpectAnswer(Delete(k.empty + "/dir"), 200, 0, "");
    EXPECT_FALSE(fs::exists(At(k, "Trash/dir")));
    ExpectAnswer(Delete(k.empty + "/missing"), 500, k.emptyFirst, "path not exists");
    // The whole trash.
    ExpectAnswer(Delete(k.empty + "/"), 200, 0, "");
    EXPECT_FALSE(fs::exists(At(k, "Trash")));
    EXPECT_TRUE(fs::exists(S().Storage() + k.folder));
  }
  EXPECT_NE(S().LogText().find("path not exists, stat " + S().Storage() + "shared/docs/Trash/missing"),
            std::string::npos);
}

// Requests that would reach something outside the folder's trash (or, for a
// restore, outside the folder) touch nothing.
TEST_F(TrashRoutes, ConfinementFailures) {
  const std::string outside = S().Root() + "/outside";
  MakeFile(outside + "/victim", "victim");
  MakeFile(S().Storage() + "users/bob/secret", "bob's");
  MakeFile(S().Storage() + "users/bob/Trash/t", "bob's trash");
  MakeFile(S().Storage() + "shared/docs/Trash/in", "in");
  // A Trash entry that is a link out of the folder, and a folder link in the
  // way of an origin.
  fs::create_directories(S().Storage() + "users/alice/Trash");
  ASSERT_EQ(::symlink(outside.c_str(), (S().Storage() + "users/alice/Trash/out").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (S().Storage() + "shared/docs/lnk").c_str()), 0);
  MakeFile(S().Storage() + "shared/docs/Trash/lnk/planted", "planted");

  struct Case {
    std::string name;
    std::string method;
    std::string path;
    int code;
    std::string msg;
  };
  const std::string restoreFailed = "fail to restore trash file";
  const Case cases[] = {
      {"restore climbs to another user", "POST", "/v1/trash/restore/user/alice/../../bob/secret", 73002, restoreFailed},
      {"restore climbs out of the trash", "POST", "/v1/trash/restore/user/alice/%2e%2e/%2e%2e/bob/Trash/t", 73002,
       restoreFailed},
      {"restore of the folder itself", "POST", "/v1/trash/restore/user/alice/", 73002, restoreFailed},
      {"restore with a dot-dot user", "POST", "/v1/trash/restore/user/%2e%2e/users/bob/secret", 73002, restoreFailed},
      {"restore with a dot-dot name", "POST", "/v1/trash/restore/shared/%2e%2e/users/bob/secret", 71002, restoreFailed},
      {"restore through a link out of the trash", "POST", "/v1/trash/restore/user/alice/out/victim", 73002,
       restoreFailed},
      // The parent cannot be opened below the folder: its mode change fails.
      {"restore into a link out of the folder", "POST", "/v1/trash/restore/shared/docs/lnk/planted", 71003,
       restoreFailed},
      {"empty climbs to another user", "DELETE", "/v1/trash/user/alice/%2e%2e/%2e%2e/bob/secret", 74001,
       "path not exists"},
      {"empty with a dot-dot name", "DELETE", "/v1/trash/shared/%2e%2e/users/bob/Trash", 72001, "path not exists"},
      {"empty through a link out of the trash", "DELETE", "/v1/trash/user/alice/out/victim", 74001, "path not exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = S().Do({.method = c.method, .path = c.path, .token = admin, .args = {"--path-as-is"}});
    ExpectAnswer(r, 500, c.code, c.msg);
  }
  EXPECT_EQ(GetFile(outside + "/victim"), "victim");
  EXPECT_FALSE(fs::exists(outside + "/planted"));
  EXPECT_EQ(GetFile(S().Storage() + "shared/docs/Trash/lnk/planted"), "planted");
  EXPECT_EQ(GetFile(S().Storage() + "users/bob/secret"), "bob's");
  EXPECT_EQ(GetFile(S().Storage() + "users/bob/Trash/t"), "bob's trash");
  EXPECT_EQ(GetFile(S().Storage() + "shared/docs/Trash/in"), "in");
}

// An administrator reaches every user folder and shared folder through the
// links "users" and "shared" in their own folder; what they delete there goes
// to their own Trash under that path, and a restore puts it back through the
// same link.
TEST_F(TrashRoutes, RestoreThroughAdministratorLinks) {
  const std::string adminFolder = S().Storage() + "users/root1";
  fs::create_directories(adminFolder + "/Trash");
  ASSERT_EQ(::symlink((S().Storage() + "users").c_str(), (adminFolder + "/users").c_str()), 0);
  ASSERT_EQ(::symlink((S().Storage() + "shared").c_str(), (adminFolder + "/shared").c_str()), 0);
  fs::create_directories(S().Storage() + "users/bob");
  MakeFile(S().Storage() + "shared/docs/keep", "keep");

  struct Case {
    std::string name;
    std::string entry;  // below the administrator's Trash, and the place below the storage folder
    std::string file;   // the file written below the entry ("" for the entry itself)
  };
  const Case cases[] = {
      {"a user's file", "users/bob/x.txt", ""},
      {"a user's file whose folders are gone", "users/bob/new/deep/y.txt", ""},
      {"a shared folder's file", "shared/docs/z.txt", ""},
      {"a user's folder", "users/bob/album", "/p.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFile(adminFolder + "/Trash/" + c.entry + c.file, c.name);
    ExpectAnswer(Post("/v1/trash/restore/user/root1/" + c.entry), 200, 0, "");
    EXPECT_EQ(GetFile(S().Storage() + c.entry + c.file), c.name);
    EXPECT_FALSE(fs::exists(adminFolder + "/Trash/" + c.entry));
  }
  // The links themselves are untouched.
  EXPECT_TRUE(fs::is_symlink(adminFolder + "/users"));
  EXPECT_TRUE(fs::is_symlink(adminFolder + "/shared"));
  EXPECT_EQ(GetFile(S().Storage() + "shared/docs/keep"), "keep");
}

TEST_F(TrashRoutes, AdministratorsOnly) {
  MakeFile(S().Storage() + "users/alice/Trash/f", "f");
  const std::string own = S().Token("alice", "USER");
  struct Case {
    std::string method, path;
    int code;
    std::string line;
  };
  const Case cases[] = {
      {"POST", "/v1/trash/restore/user/alice/f", 73001, "fail to restore trash, not allowed authority, authority=USER"},
      {"DELETE", "/v1/trash/user/alice/f", 74001, "fail to empty trash, not allowed authority, authority=USER"},
      {"POST", "/v1/trash/restore/shared/docs/f", 71001, "fail to restore trash, not allowed authority"},
      {"DELETE", "/v1/trash/shared/docs/f", 72001, "fail to empty trash, not allowed authority"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = S().Do({.method = c.method, .path = c.path, .token = own});
    ExpectAnswer(r, 403, c.code, "not allowed authority");
    EXPECT_TRUE(S().WaitLog(c.line));
    // Without a token the group refuses before the handler.
    EXPECT_EQ(S().Do({.method = c.method, .path = c.path}).status, 401);
  }
  EXPECT_EQ(GetFile(S().Storage() + "users/alice/Trash/f"), "f");
}

}  // namespace
}  // namespace nuvaro::restapi::trash
