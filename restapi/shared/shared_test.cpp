// The shared-folder routes against the real server on loopback, driven by
// curl; the Samba configuration is a file of the test's own.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dto/samba/samba.h"
#include "dto/shared/shared.h"
#include "restapi/shared/codes.h"  // Answer
#include "tests/rest/rest_fixture.h"
#include "tests/support/files.h"

namespace nuvaro::restapi::shared {
namespace {

namespace fs = std::filesystem;
using resttest::Response;
using testsupport::GetFile;
using testsupport::PutFile;

// The answers these tests expect, as clients see them: one table for the
// shared-folder routes' families, written apart from the server's own.
namespace want {
// Written as literals, so a changed code or text in the server fails a test instead of moving the
// expectation along with it.
const Answer GetNotAllowed{403, 61001, "not allowed authority"};
const Answer GetInfo{500, 61001, "fail to get shared info"};
const Answer UpdateNotAllowed{403, 62001, "not allowed authority"};
const Answer UpdateNewExists{400, 62001, "new shared dir exists"};
const Answer UpdateLookup{500, 62001, "fail to update shared info"};
const Answer UpdateMode{400, 62002, "invalid service mode"};
// Same status and text as UpdateLookup; only the code tells a failed update from a failed lookup.
const Answer UpdateFail{500, 62002, "fail to update shared info"};
const Answer AddNoMode{400, 63001, "svcMode not set"};
const Answer AddNotAllowed{403, 63001, "not allowed authority"};
const Answer AddFail{500, 63001, "fail to add shared"};
const Answer AddExists{400, 63002, "shared folder exists"};
const Answer AddValidUsers{400, 63003, "invalid valid users format"};
const Answer DeleteNotAllowed{403, 64001, "not allowed authority"};
const Answer DeleteFail{500, 64001, "fail to delete shared"};
const Answer ListNotAllowed{403, 65001, "not allowed authority"};
const Answer FilesNotAllowed{403, 66001, "not allowed authority"};
const Answer FilesRead{500, 66001, "fail to get shared file/folder list"};
}  // namespace want

void ExpectAnswer(const Response& r, const Answer& a) {
  resttest::ExpectAnswer(r, a.status, a.code, std::string(a.msg));
}

void ExpectOk(const Response& r) {
  EXPECT_EQ(r.status, 200) << r.body << r.err;
  // The whole body is compared, newline included, so an additional member in a plain success would
  // fail too.
  EXPECT_EQ(r.body, "{\"code\":0,\"msg\":\"\"}\n");
}

// Points the registry and the Samba configuration at paths of the test server, then lets each test
// call the routes. FolderRow and Events read the database directly, so a change is checked without
// relying on the routes under test.
class SharedRoutes : public resttest::RestTest {
 protected:
  void SetUp() override {
    resttest::RestTest::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to stop by itself
    // before it uses the server.
    if (IsSkipped()) return;
    // No separator is added, so Storage() has to end with a slash.
    root_ = S().Storage() + "shared";
    // A second prefix for the same folders: rows and disk use root_/team, while the Samba
    // configuration must name mountShared_/team.
    mountShared_ = S().Root() + "/mnt/shared";
    ASSERT_TRUE(::nuvaro::shared::Init(S().DB(), root_, mountShared_));
    // Saved before it is replaced, so that TearDown can put it back for later tests.
    prevConf_ = samba::SmbConfPath();
    conf_ = S().Root() + "/smb.conf";
    // Starts with a [global] section alone, so a section such as [team] found later was written by
    // a route.
    PutFile(conf_, "[global]\n\tworkgroup = WORKGROUP\n");
    samba::TEST_SetSmbConfPath(conf_);
    admin_ = S().Token("root1", "ADMIN");
  }
  void TearDown() override {
    // Empty when SetUp returned before saving it, as after a skip; then there is nothing to put
    // back.
    if (!prevConf_.empty()) samba::TEST_SetSmbConfPath(prevConf_);
    resttest::RestTest::TearDown();
  }

  // An empty token stands for the administrator's, so this helper can't send a request without a
  // token.
  Response Call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
                const std::string& token = "") {
    return S().Do({.method = method, .path = path, .token = token.empty() ? admin_ : token, .body = std::move(body)});
  }

  // Two results in one: a query that fails is reported by the EXPECT, while nullopt means that no
  // row has this path. A failed query also returns nullopt, but by then the test has failed
  // already.
  std::optional<db::Row> FolderRow(const std::string& dir) {
    auto r = S().DB()->QueryRow("select f_svc_mode, f_json from tbl_folder where f_path=?", {dir});
    EXPECT_TRUE(r) << r.error().msg;
    return r ? *r : std::nullopt;
  }

  // Sorted by f_seq, so that the tests can match events by position with the order of their calls.
  std::vector<db::Row> Events() {
    auto r = S().DB()->Query(
        "select f_userid, f_category, f_event, f_desc, f_json from tbl_event_log where f_event like 'SHARED_%' "
        "order by f_seq");
    EXPECT_TRUE(r) << r.error().msg;
    return r ? *r : std::vector<db::Row>{};
  }

  std::string root_, mountShared_, conf_, prevConf_, admin_;
};

// A folder's life: made, shown, renamed and re-moded, removed; each step seen
// on disk, in its row, in the Samba configuration and in the event log.
TEST_F(SharedRoutes, AddUpdateDelete) {
  // The mode is sent in lower case on purpose: the row must hold "EDIT", while the event keeps the
  // text as sent.
  ExpectOk(Call("PUT", "/v1/shared/team", R"({"svcMode":"edit","validUsers":"alice @staff"})"));
  EXPECT_TRUE(fs::is_directory(root_ + "/team"));
  auto row = FolderRow(root_ + "/team");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Str("f_svc_mode"), "EDIT");
  EXPECT_EQ(row->Str("f_json"), R"({"validUsers":"alice @staff"})");
  const std::string conf = GetFile(conf_);
  EXPECT_NE(conf.find("[team]"), std::string::npos) << conf;
  EXPECT_NE(conf.find("\tvalid users = alice @staff\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("\tpath = " + mountShared_ + "/team\n"), std::string::npos) << conf;
  // Comparing the complete list proves that the add ran one reload and no other command.
  EXPECT_EQ(S().Runner().CommandLines(), std::vector<std::string>{"smbcontrol smbd reload-config"});

  // Seven bytes, the usage expected below both for the single folder and in the list.
  PutFile(root_ + "/team/notes.txt", "1234567");
  const Response one = Call("GET", "/v1/shared/team");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json["shared"]["name"], "team");
  EXPECT_EQ(one.json["shared"]["usage"], 7);
  EXPECT_EQ(one.json["shared"]["svcMode"], "EDIT");
  EXPECT_EQ(one.json["shared"]["validUsers"], "alice @staff");
  EXPECT_GT(one.json["shared"]["timeUpdated"].get<int64_t>(), 0);
  // Looking members up by key says nothing about their order, so the raw text is searched as well.
  EXPECT_NE(
      one.body.find(R"("shared":{"name":"team","usage":7,"svcMode":"EDIT","validUsers":"alice @staff","timeUpdated":)"),
      std::string::npos)
      << one.body;

  const Response all = Call("GET", "/v1/shareds");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.json["total"], 1);
  EXPECT_EQ(all.json["items"][0]["name"], "team");
  EXPECT_EQ(all.json["items"][0]["usage"], 7);

  // Renames and changes the mode in one request, so both have to land in the one new row.
  ExpectOk(Call("PATCH", "/v1/shared/team", R"({"newName":"crew","svcMode":"read_only"})"));
  EXPECT_FALSE(fs::exists(root_ + "/team"));
  // The old content under the new name shows that the folder was moved, not made afresh.
  EXPECT_EQ(GetFile(root_ + "/crew/notes.txt"), "1234567");
  EXPECT_FALSE(FolderRow(root_ + "/team"));
  row = FolderRow(root_ + "/crew");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Str("f_svc_mode"), "READ_ONLY");
  EXPECT_NE(GetFile(conf_).find("[crew]"), std::string::npos);

  ExpectOk(Call("DELETE", "/v1/shared/crew"));
  EXPECT_FALSE(fs::exists(root_ + "/crew"));
  EXPECT_FALSE(FolderRow(root_ + "/crew"));
  EXPECT_EQ(GetFile(conf_).find("[crew]"), std::string::npos) << GetFile(conf_);

  const auto ev = Events();
  ASSERT_EQ(ev.size(), 3u);
  const std::vector<std::string> types{"SHARED_ADD", "SHARED_UPDATE", "SHARED_DELETE"};
  // The delete names crew, the folder's path after the rename; the update is recorded with an
  // empty description.
  const std::vector<std::string> descs{root_ + "/team", "", root_ + "/crew"};
  // The size was asserted to be 3 above, so the index stays within both tables.
  for (size_t i = 0; i < ev.size(); ++i) {
    SCOPED_TRACE(types[i]);
    EXPECT_EQ(ev[i].Str("f_event"), types[i]);
    EXPECT_EQ(ev[i].Str("f_category"), "ADMIN");
    EXPECT_EQ(ev[i].Str("f_userid"), "root1");
    EXPECT_EQ(ev[i].Str("f_desc"), descs[i]);
  }
  // The detail holds "edit" as sent, not the stored "EDIT", and no name. Parsing first makes the
  // comparison independent of member order.
  EXPECT_EQ(nlohmann::json::parse(ev[0].Str("f_json")),
            (nlohmann::json{{"svcMode", "edit"}, {"validUsers", "alice @staff"}}));
  // validUsers was not sent in the PATCH, so it must be missing here rather than null or empty.
  EXPECT_EQ(nlohmann::json::parse(ev[1].Str("f_json")),
            (nlohmann::json{{"svcMode", "read_only"}, {"newName", "crew"}}));
}

// Every refusal with its code; none leaves an event.
TEST_F(SharedRoutes, Refusals) {
  // team is the folder the cases aim at; other is there to be the taken name in the rename case.
  ExpectOk(Call("PUT", "/v1/shared/team", R"({"svcMode":"EDIT"})"));
  ExpectOk(Call("PUT", "/v1/shared/other", R"({"svcMode":"EDIT"})"));
  // The two adds above have left events of their own, so the final check compares with this count
  // and not with zero.
  const size_t eventsBefore = Events().size();
  const std::string user = S().Token("u1", "USER");

  struct Case {
    std::string method, path;
    // In the table {} means no body at all, while "{}" is a body holding an empty JSON object.
    std::optional<std::string> body;
    Answer answer;
    // Empty for the administrator, as Call takes it.
    std::string token;
  };
  // The first six rows use a plain user's token, and their requests aim at real folders or carry a
  // valid body, so the access rule alone explains the 403. The others run as administrator. %2E is
  // an encoded dot, so %2E%2E stands for "..". The new names "a/b" and ".." are no single
  // elements: update() skips its existence check for them and the registry refuses them, which
  // gives UpdateFail and not UpdateNewExists.
  const std::vector<Case> cases = {
      {"GET", "/v1/shareds", {}, want::ListNotAllowed, user},
      {"GET", "/v1/shared/team", {}, want::GetNotAllowed, user},
      {"PUT", "/v1/shared/new", R"({"svcMode":"EDIT"})", want::AddNotAllowed, user},
      {"PATCH", "/v1/shared/team", "{}", want::UpdateNotAllowed, user},
      {"DELETE", "/v1/shared/team", {}, want::DeleteNotAllowed, user},
      {"GET", "/v1/shared/list", {}, want::FilesNotAllowed, user},
      {"PUT", "/v1/shared/team", R"({"svcMode":"EDIT"})", want::AddExists, ""},
      {"PUT", "/v1/shared/new", R"({"validUsers":"a"})", want::AddNoMode, ""},
      {"PUT", "/v1/shared/new", R"({"svcMode":"EDIT","validUsers":"a+b"})", want::AddValidUsers, ""},
      {"PUT", "/v1/shared/%2E%2E", R"({"svcMode":"EDIT"})", want::AddFail, ""},
      {"PATCH", "/v1/shared/team", R"({"newName":"other"})", want::UpdateNewExists, ""},
      {"PATCH", "/v1/shared/team", R"({"svcMode":"sometimes"})", want::UpdateMode, ""},
      {"PATCH", "/v1/shared/team", R"({"validUsers":"a+b"})",
       Answer{400, 62003,
              "invalid valid users format, validUsers=a+b, err=invalid user or group 'a+b': invalid user name 'a+b'"},
       ""},
      {"PATCH", "/v1/shared/team", R"({"newName":"a/b"})", want::UpdateFail, ""},
      {"PATCH", "/v1/shared/team", R"({"newName":".."})", want::UpdateFail, ""},
      {"PATCH", "/v1/shared/nothere", "{}", want::UpdateLookup, ""},
      {"PATCH", "/v1/shared/%2E%2E", "{}", want::UpdateLookup, ""},
      {"DELETE", "/v1/shared/%2E", {}, want::DeleteFail, ""},
      {"DELETE", "/v1/shared/%2E%2E", {}, want::DeleteFail, ""},
      {"DELETE", "/v1/shared/nothere", {}, want::DeleteFail, ""},
      {"GET", "/v1/shared/nothere", {}, want::GetInfo, ""},
      {"GET", "/v1/shared/%2E%2E", {}, want::GetInfo, ""},
      {"GET", "/v1/shared/list/%2E%2E", {}, want::FilesRead, ""},
      {"GET", "/v1/shared/list/team/%2E%2E/%2E%2E", {}, want::FilesRead, ""},
      {"GET", "/v1/shared/list/nothere", {}, want::FilesRead, ""},
  };
  for (const Case& c : cases) {
    // Names the row in a failure's output, since all rows share the one assertion below.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.value_or(""));
    ExpectAnswer(Call(c.method, c.path, c.body, c.token), c.answer);
  }
  // The refused deletes of "." and ".." must not have taken the folders below the root with them.
  EXPECT_TRUE(fs::is_directory(root_ + "/team"));
  EXPECT_TRUE(fs::is_directory(root_ + "/other"));
  // Still the mode from the add: the refused "sometimes" must not reach the row.
  EXPECT_EQ(FolderRow(root_ + "/team")->Str("f_svc_mode"), "EDIT");
  EXPECT_EQ(Events().size(), eventsBefore);
  // The client gets only "not allowed authority"; the log line adds the frame's op in front and
  // the caller's authority behind.
  EXPECT_TRUE(S().WaitLog("fail to update shared folder info, not allowed authority, authority=USER"));
  EXPECT_TRUE(S().WaitLog("fail to get shared file list, not allowed authority, authority=USER"));
}

// The shared root as a folder of its own, empty and full listings.
TEST_F(SharedRoutes, RootAndListings) {
  // With no folder made, items must be an empty array and not null, which is why list() starts
  // from ordered_json::array().
  EXPECT_EQ(Call("GET", "/v1/shareds").body, "{\"code\":0,\"msg\":\"\",\"total\":0,\"items\":[]}\n");

  ExpectOk(Call("PUT", "/v1/shared/team", R"({"svcMode":"list_only"})"));
  EXPECT_EQ(FolderRow(root_ + "/team")->Str("f_svc_mode"), "LIST_ONLY");
  // Left empty, so it adds no bytes to the usage and serves below as the folder without children.
  fs::create_directories(root_ + "/team/Trash");
  PutFile(root_ + "/team/a.txt", "abc");
  // Lies directly in the root and belongs to no shared folder, but counts for the root's usage.
  PutFile(root_ + "/loose.txt", "12");

  const Response r = Call("GET", "/v1/shared");
  ASSERT_EQ(r.status, 200) << r.body;
  // The root answers like a folder, with an empty name. Its usage is 5: 3 bytes of a.txt in team
  // plus 2 of loose.txt.
  EXPECT_EQ(
      r.json["shared"],
      (nlohmann::json{{"name", ""}, {"usage", 5}, {"svcMode", "LIST_ONLY"}, {"validUsers", ""}, {"timeUpdated", 0}}));

  const Response top = Call("GET", "/v1/shared/list");
  ASSERT_EQ(top.status, 200) << top.body;
  ASSERT_EQ(top.json["list"].size(), 2u);
  // Folders don't come first: the file loose.txt stands before the folder team.
  EXPECT_EQ(top.json["list"][0]["name"], "loose.txt");
  EXPECT_EQ(top.json["list"][0]["size"], 2);
  EXPECT_EQ(top.json["list"][1]["name"], "team");
  // A folder shows -1 in place of a size, so a client can't take it for an empty file.
  EXPECT_EQ(top.json["list"][1]["size"], -1);
  EXPECT_EQ(top.json["list"][1]["hasChild"], true);

  const Response in = Call("GET", "/v1/shared/list/team");
  ASSERT_EQ(in.status, 200) << in.body;
  ASSERT_EQ(in.json["list"].size(), 2u);
  // The capital T sorts before the small a, so Trash precedes a.txt.
  EXPECT_EQ(in.json["list"][0]["name"], "Trash");
  EXPECT_EQ(in.json["list"][0]["hasChild"], false);
  EXPECT_EQ(in.json["list"][1]["name"], "a.txt");
  // An empty folder is a success with an empty array, unlike a missing one, which answers
  // FilesRead.
  EXPECT_EQ(Call("GET", "/v1/shared/list/team/Trash").body, "{\"code\":0,\"msg\":\"\",\"list\":[]}\n");

  // Clearing the valid users keeps the name; "." is the root and changes nothing.
  ExpectOk(Call("PATCH", "/v1/shared/team", R"({"newName":"","validUsers":""})"));
  EXPECT_TRUE(fs::is_directory(root_ + "/team"));
  // A cleared list leaves the member out of the stored JSON instead of keeping an empty string.
  EXPECT_EQ(FolderRow(root_ + "/team")->Str("f_json"), "{}");
  ExpectOk(Call("PATCH", "/v1/shared/%2E", R"({"svcMode":"EDIT"})"));
}

}  // namespace
}  // namespace nuvaro::restapi::shared
