/*
 * Drives the user routes through a test server and checks three things: the answer, the database
 * row and the traces left in the event log, the command runner or the text log. The fixture gives
 * each test two ordinary users and one administrator with a token for each, and the tests lean on
 * that exact set, for instance when they count administrators or rows. Most cases are tables, with
 * a loop that sends one request per row and compares the status, the code and whatever else the
 * row fixes.
 */
#include "restapi/user/user.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dto/user/user.h"
#include "tests/rest/checks.h"
#include "tests/rest/rest_fixture.h"

namespace nuvaro::restapi::user {
namespace {

using nlohmann::json;
using resttest::ClearEvents;
using resttest::EventLines;
using resttest::Request;
using resttest::Response;
using Lines = std::vector<std::string>;

// Holds the users and tokens that the tests share: nvt-ann is mostly the user acted upon, nvt-bob
// the stranger, and nvt-root the only administrator. Adding a second administrator here would
// break LastAdministratorStays, and one more user of any kind would change the total in
// ListPagesAndRefusals.
class UserRoutes : public resttest::RestTest {
 protected:
  void SetUp() override {
    RestTest::SetUp();
    // A return inside the base SetUp leaves only that function, so this one must stop by itself
    // when there is no server to talk to.
    if (!srv_) return;
    ASSERT_TRUE(S().AddUser("nvt-ann", "USER"));
    ASSERT_TRUE(S().AddUser("nvt-bob", "USER"));
    ASSERT_TRUE(S().AddUser("nvt-root", "ADMIN"));
    ann_ = S().Token("nvt-ann", "USER");
    bob_ = S().Token("nvt-bob", "USER");
    root_ = S().Token("nvt-root", "ADMIN");
  }
  Response Do(const std::string& method, const std::string& path, const std::string& token,
              std::optional<std::string> body = std::nullopt) {
    // The token is the caller's identity, while the user acted upon is in the path, so one test
    // can send the same request as different people. Without a body argument none is sent.
    return S().Do({.method = method, .path = path, .token = token, .body = std::move(body)});
  }
  // A column of a user's row; "no row" when there is none.
  std::string Column(const std::string& id, const std::string& col) {
    // A column name cannot be bound as a parameter, so it is joined into the statement and must be
    // a literal from a test; the id is bound.
    auto row = S().DB()->QueryRow("select " + col + " from tbl_user where f_id=?", {id});
    if (!row || !*row) return "no row";
    // An SQL NULL reads as "NULL", which keeps it apart from "no row" and from an empty text.
    return (*row)->Values()[0].value_or("NULL");
  }
  std::string ann_, bob_, root_;
};

// Every route against one user, for the owner, another user and an
// administrator: the answer, and the events it leaves.
TEST_F(UserRoutes, RouteByCaller) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* caller;  // owner, other, admin
    int status;
    int code;
    Lines events;
  };
  // The rows show two different refusals behind the same 403: the stranger fails the
  // owner-or-administrator rule, while the owner passes it and is stopped in Update for sending a
  // svcMode or an authority. The event text starts with the type and the category, then the id and
  // the address.
  const Case cases[] = {
      {"GET", "/v1/user/nvt-ann", nullptr, "owner", 200, 0, {}},
      {"GET", "/v1/user/nvt-ann", nullptr, "other", 403, 14001, {}},
      {"GET", "/v1/user/nvt-ann", nullptr, "admin", 200, 0, {}},
      {"PATCH", "/v1/user/nvt-ann", R"({"name":"Ann"})", "owner", 200, 0, {"USER_UPDATE USER nvt-ann 127.0.0.1"}},
      {"PATCH", "/v1/user/nvt-ann", R"({"name":"Ann"})", "other", 403, 12001, {}},
      {"PATCH", "/v1/user/nvt-ann", R"({"name":"Ann"})", "admin", 200, 0, {"USER_UPDATE USER nvt-ann 127.0.0.1"}},
      {"PATCH", "/v1/user/nvt-ann", R"({"svcMode":"read_only"})", "owner", 403, 12001, {}},
      {"PATCH", "/v1/user/nvt-ann", R"({"svcMode":"read_only"})", "other", 403, 12001, {}},
      {"PATCH",
       "/v1/user/nvt-ann",
       R"({"svcMode":"read_only"})",
       "admin",
       200,
       0,
       {"SVC_MODE_UPDATE USER nvt-ann 127.0.0.1 read_only"}},
      {"PATCH", "/v1/user/nvt-ann", R"({"authority":"ADMIN"})", "owner", 403, 12001, {}},
      {"PATCH", "/v1/user/nvt-ann", R"({"authority":"ADMIN"})", "other", 403, 12001, {}},
      {"PATCH",
       "/v1/user/nvt-ann",
       R"({"authority":"admin"})",
       "admin",
       200,
       0,
       {"USER_UPDATE ADMIN nvt-ann 127.0.0.1"}},
      {"DELETE", "/v1/user/nvt-ann", nullptr, "owner", 200, 0, {"USER_DELETE USER nvt-ann 127.0.0.1"}},
      {"DELETE", "/v1/user/nvt-ann", nullptr, "other", 403, 13001, {}},
      {"DELETE", "/v1/user/nvt-ann", nullptr, "admin", 200, 0, {"USER_DELETE USER nvt-ann 127.0.0.1"}},
      {"PUT", "/v1/user/nvt-new", R"({"pwd":"p1","authority":"user","svcMode":"edit"})", "owner", 403, 11001, {}},
      {"PUT", "/v1/user/nvt-new", R"({"pwd":"p1","authority":"user","svcMode":"edit"})", "other", 403, 11001, {}},
      {"PUT",
       "/v1/user/nvt-new",
       R"({"pwd":"p1","authority":"user","svcMode":"edit"})",
       "admin",
       200,
       0,
       {"USER_ADD USER nvt-new 127.0.0.1"}},
      {"PUT",
       "/v1/user/nvt-new",
       R"({"pwd":"p1","authority":"ADMIN","svcMode":"edit"})",
       "admin",
       200,
       0,
       {"USER_ADD ADMIN nvt-new 127.0.0.1"}},
      // The category follows the authority text as sent.
      {"PUT",
       "/v1/user/nvt-new",
       R"({"pwd":"p1","authority":"admin","svcMode":"edit"})",
       "admin",
       200,
       0,
       {"USER_ADD USER nvt-new 127.0.0.1"}},
      {"POST", "/v1/users", "{}", "owner", 403, 15001, {}},
      {"POST", "/v1/users", "{}", "other", 403, 15001, {}},
      {"POST", "/v1/users", "{}", "admin", 200, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} by {}", c.method, c.path, c.body ? c.body : "", c.caller));
    // Each row starts from the same users and an empty log.
    ASSERT_TRUE(S().DB()->Exec("delete from tbl_user where f_id in ('nvt-ann','nvt-new')").has_value());
    // Recreating nvt-ann undoes what the row before did, be it a delete, a new name or a promotion
    // to ADMIN. Her token from SetUp goes on working, because the new row has the same id.
    ASSERT_TRUE(S().AddUser("nvt-ann", "USER"));
    ClearEvents(S());
    std::string caller = c.caller;
    const std::string& token = caller == "owner" ? ann_ : caller == "other" ? bob_ : root_;
    auto res = Do(c.method, c.path, token, c.body ? std::optional<std::string>(c.body) : std::nullopt);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.json["code"], c.code) << res.body;
    // The text of a refusal is the same on all these routes; only the code tells them apart.
    if (c.status == 403) {
      EXPECT_EQ(res.json["msg"], "not allowed authority");
    }
    // Compared for refused rows too, where the empty list proves that a refusal leaves no event.
    EXPECT_EQ(EventLines(S()), c.events);
  }
}

TEST_F(UserRoutes, RefusedAndAllowedIDs) {
  // Percent-encoded as they travel: a control character, a leading "-", a
  // colon, blanks around, "." and "..".
  const char* refused[] = {"-rf", "a:b", "a%01b", "%20nvt-ann", "nvt-ann%20", "."};
  struct Route {
    const char* method;
    const char* body;
    int code;
  };
  // The PUT body is complete and the caller is the administrator, so the id is the only thing left
  // to refuse.
  const Route routes[] = {
      {"GET", nullptr, 14001},
      {"PATCH", R"({"name":"x"})", 12001},
      {"DELETE", nullptr, 13001},
      {"PUT", R"({"pwd":"p1","authority":"user","svcMode":"edit"})", 11001},
  };
  for (const char* id : refused) {
    for (const Route& r : routes) {
      SCOPED_TRACE(fmt::format("{} {}", r.method, id));
      auto res = Do(r.method, std::string("/v1/user/") + id, root_,
                    r.body ? std::optional<std::string>(r.body) : std::nullopt);
      if (std::string(id) == "." && res.status == 404) continue;  // the router may resolve "." away
      EXPECT_EQ(res.status, 400) << res.body;
      // The whole answer is compared, so the code must be that of the route while the text stays
      // the same: "a:b" gives 14001 on GET and 11001 on PUT.
      EXPECT_EQ(res.json, (json{{"code", r.code}, {"msg", "invalid userID"}}));
    }
  }
  // Directory forms are ids like any other.
  for (const char* id : {"DOM%5Cnvt-ann", "nvt-ann@REALM"}) {
    SCOPED_TRACE(id);
    auto res = Do("GET", std::string("/v1/user/") + id, root_);
    // A 404 is the proof of acceptance: the id passed the check and reached the lookup, which
    // found nobody. The first one decodes to a backslash between domain and name.
    EXPECT_EQ(res.status, 404) << res.body;
    EXPECT_EQ(res.json, (json{{"code", 14001}, {"msg", "no such user"}}));
  }
  EXPECT_TRUE(EventLines(S()).empty());
  // A refused id must not reach a command line. This works only as long as no delete succeeds in
  // this test, because a successful one runs "rm -rf --" and would match the first search.
  for (const auto& line : S().Runner().CommandLines()) {
    EXPECT_EQ(line.find("-rf"), std::string::npos) << line;
    EXPECT_EQ(line.find("a:b"), std::string::npos) << line;
  }
}

// Walks the count of administrators from one to two and back to one, and tries a removal or
// demotion at each stage.
TEST_F(UserRoutes, LastAdministratorStays) {
  // The caller is the owner and an administrator, so the rule lets him through and the refusal can
  // only come from the count.
  auto delSelf = Do("DELETE", "/v1/user/nvt-root", root_);
  EXPECT_EQ(delSelf.status, 403);
  EXPECT_EQ(delSelf.json, (json{{"code", 13001}, {"msg", "not allowed authority"}}));
  auto demote = Do("PATCH", "/v1/user/nvt-root", root_, R"({"authority":"user"})");
  EXPECT_EQ(demote.status, 403);
  EXPECT_EQ(demote.json, (json{{"code", 12001}, {"msg", "not allowed authority"}}));
  // Checked in the table as well, since the answer alone would not show that the refused change
  // was held back.
  EXPECT_EQ(Column("nvt-root", "f_authority"), "ADMIN");
  EXPECT_TRUE(::nuvaro::user::IsAdmin("nvt-root"));
  // Keeping the authority, or changing anything else, is no demotion.
  EXPECT_EQ(Do("PATCH", "/v1/user/nvt-root", root_, R"({"authority":"ADMIN","name":"Root"})").status, 200);
  // One line in the log: the two refused requests before it left nothing.
  EXPECT_TRUE(EventLines(S()) == Lines{"USER_UPDATE ADMIN nvt-root 127.0.0.1"});

  // With a second administrator either may go, but not both.
  ASSERT_TRUE(S().AddUser("nvt-root2", "ADMIN"));
  auto root2 = S().Token("nvt-root2", "ADMIN");
  // The count is two at this moment, so the demotion passes, and from here on nvt-root2 is the
  // only administrator.
  EXPECT_EQ(Do("PATCH", "/v1/user/nvt-root", root2, R"({"authority":"user"})").status, 200);
  EXPECT_EQ(Column("nvt-root", "f_authority"), "USER");
  EXPECT_FALSE(::nuvaro::user::IsAdmin("nvt-root"));
  auto last = Do("DELETE", "/v1/user/nvt-root2", root2);
  EXPECT_EQ(last.status, 403);
  EXPECT_EQ(last.json["code"], 13001);
  // The refusal must come before any part of the removal, so the row is still there.
  EXPECT_NE(Column("nvt-root2", "f_id"), "no row");
  // A deleted ordinary user never counts.
  EXPECT_EQ(Do("DELETE", "/v1/user/nvt-root", root2).status, 200);
}

// A user whose Samba account (or system account) is already gone is removed
// all the same; a Samba removal that really failed is reported.
TEST_F(UserRoutes, RemovalWhenAccountsAreAlreadyGone) {
  struct Case {
    const char* id;
    int pdbedit;  // pdbedit's status when smbpasswd -x fails
    // userdel exits with 6 when the account does not exist, which is the second row's case.
    int userdel;
    int status;
    json answer;
    Lines ran;
  };
  const json ok{{"code", 0}, {"msg", ""}};
  // In the first two rows pdbedit answers, its list lacks the user, and the removal goes on to
  // userdel. In the third pdbedit fails too, so nothing shows that the account is gone; the answer
  // is 500 with 13002 and userdel is not run.
  const Case cases[] = {
      {"nvt-gone1", 0, 0, 200, ok, {"smbpasswd -x nvt-gone1", "pdbedit -L", "userdel nvt-gone1"}},
      {"nvt-gone2", 0, 6, 200, ok, {"smbpasswd -x nvt-gone2", "pdbedit -L", "userdel nvt-gone2"}},
      {"nvt-gone3",
       1,
       0,
       500,
       json{{"code", 13002}, {"msg", "fail to delete samba user, fail to delete samba account, exit status 1"}},
       {"smbpasswd -x nvt-gone3", "pdbedit -L"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The first Reset keeps the failures set up for the row before away from AddUser. The second
    // drops the commands that AddUser ran, so the list compared below holds only those of the
    // removal.
    S().Runner().Reset();
    ASSERT_TRUE(S().AddUser(c.id, "USER"));
    S().Runner().Reset();
    S().Runner().OnExit("smbpasswd", 1, "", "Failed to find entry for user " + std::string(c.id) + ".\n");
    // The list names another user only, which is how the removal can tell a missing account from a
    // failed command.
    S().Runner().OnExit("pdbedit", c.pdbedit, "nvt-ann:1001:\n");
    S().Runner().OnExit("userdel", c.userdel);
    auto res = Do("DELETE", std::string("/v1/user/") + c.id, root_);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.json, c.answer);
    // This holds for the third row as well: the user's row is gone even though the request was
    // answered 500.
    EXPECT_EQ(Column(c.id, "f_id"), "no row");
    Lines want = c.ran;
    // The directory removal comes just before userdel, so it is inserted ahead of the last entry:
    // smbpasswd, pdbedit, rm, userdel. The failed row stops before both and has no such line.
    if (c.status == 200) want.insert(want.end() - 1, "rm -rf -- " + S().Storage() + "users/" + c.id);
    EXPECT_EQ(S().Runner().CommandLines(), want);
  }
}

// Follows one new user from the request through the record, the event, the first login and the
// Samba password, then goes through the requests that must not create anybody.
TEST_F(UserRoutes, AddRecordAndRefusals) {
  // Authority and mode are sent in mixed case and acctType is left out, so the record read back
  // shows both the upper-casing and the default.
  auto add =
      Do("PUT", "/v1/user/nvt-new", root_, R"({"pwd":"n3w secret","name":"New","authority":"User","svcMode":"Edit"})");
  ASSERT_EQ(add.status, 200) << add.body;
  // Compared as raw text, which also fixes the order of the members and the newline at the end.
  EXPECT_EQ(add.body, "{\"code\":0,\"msg\":\"\"}\n");
  auto get = Do("GET", "/v1/user/nvt-new", root_);
  ASSERT_EQ(get.status, 200) << get.body;
  EXPECT_EQ(get.json["code"], 0);
  EXPECT_EQ(get.json["id"], "nvt-new");
  EXPECT_EQ(get.json["name"], "New");
  EXPECT_EQ(get.json["acctType"], "SYSTEM");
  EXPECT_EQ(get.json["authority"], "USER");
  EXPECT_EQ(get.json["svcMode"], "EDIT");
  // No more was sent, so the flag set by the handler is the only key.
  EXPECT_EQ(get.json["more"], (json{{"needResetPwd", true}}));
  auto detail = resttest::LastEventDetail(S());
  EXPECT_EQ(detail["id"], "nvt-new");
  EXPECT_FALSE(detail.contains("pwd"));
  // The new user logs in with the password sent, and is asked for a new one.
  auto login = S().Do({.method = "POST", .path = "/v1/auth", .body = R"({"id":"nvt-new","pwd":"n3w secret"})"});
  EXPECT_EQ(login.status, 200);
  // The login reports the flag that Add stored, so the two routes must agree on the name of the
  // key.
  EXPECT_EQ(login.json["needResetPwd"], true);
  Lines smb;
  // The password travels on standard input and not as an argument. It is expected twice, each time
  // with a newline, as smbpasswd asks for a new password and its repetition.
  for (const auto& c : S().Runner().CallsOf("smbpasswd")) smb.push_back(c.Stdin.value_or(""));
  ASSERT_FALSE(smb.empty());
  EXPECT_EQ(smb.back(), "n3w secret\nn3w secret\n");

  struct Case {
    const char* name;
    const char* path;
    // Points at a token of the fixture, which outlives the table.
    const std::string* token;
    const char* body;
    int status;
    int code;
    std::string msg;  // "" when only the beginning is fixed by the code
  };
  // The rows follow the order of the checks. A body that cannot be parsed gives code 2, a missing
  // member gives its own code even to nvt-ann, and only a complete body from her meets the rule
  // and gets 403. Unknown values pass Validate and fail in NewUser, and the taken id fails last,
  // in the store.
  const Case cases[] = {
      {"no pwd", "/v1/user/nvt-x", &root_, R"({"authority":"user","svcMode":"edit"})", 400, 11002, "pwd is empty"},
      {"no authority", "/v1/user/nvt-x", &root_, R"({"pwd":"p","svcMode":"edit"})", 400, 11003, "authority is empty"},
      {"no mode, before the rule", "/v1/user/nvt-x", &ann_, R"({"pwd":"p","authority":"user"})", 400, 11004,
       "svcMode is empty"},
      {"unknown authority", "/v1/user/nvt-x", &root_, R"({"pwd":"p","authority":"boss","svcMode":"edit"})", 400, 11005,
       "invalid user param"},
      {"unknown mode", "/v1/user/nvt-x", &root_, R"({"pwd":"p","authority":"user","svcMode":"fast"})", 400, 11005,
       "invalid user param"},
      {"more not an object", "/v1/user/nvt-x", &root_, R"({"pwd":"p","authority":"user","svcMode":"edit","more":5})",
       400, 2, ""},
      {"body not json", "/v1/user/nvt-x", &root_, "{", 400, 2, ""},
      {"valid, not an administrator", "/v1/user/nvt-x", &ann_, R"({"pwd":"p","authority":"user","svcMode":"edit"})",
       403, 11001, "not allowed authority"},
      {"taken id", "/v1/user/nvt-new", &root_, R"({"pwd":"p","authority":"user","svcMode":"edit"})", 500, 11001, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Do("PUT", c.path, *c.token, std::string(c.body));
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.json["code"], c.code) << res.body;
    if (!c.msg.empty()) {
      EXPECT_EQ(res.json["msg"], c.msg);
    }
  }
  // Eight of the rows aim at this one id, so a single lookup shows that none of them stored a
  // user.
  EXPECT_EQ(Column("nvt-x", "f_id"), "no row");
  // The taken id is the row that is answered 500. Waiting for its line, and then for the answers,
  // matters for the search below: a password not found in a log still being written would prove
  // nothing.
  ASSERT_TRUE(S().WaitLog("stat=err[500]"));
  EXPECT_TRUE(S().WaitAnswersLogged());
  std::string log = S().LogText();
  EXPECT_EQ(log.find("n3w secret"), std::string::npos) << "a password reached the log";
  EXPECT_NE(log.find("fail to add user, not allowed authority, authority=USER"), std::string::npos);
}

// The steps build on each other: each one starts from the map that the one before left in f_json,
// so their order cannot be changed freely.
TEST_F(UserRoutes, UpdateFields) {
  // Sent with her own token, which shows that a user may change these members without being an
  // administrator.
  auto patch = [&](const std::string& body) { return Do("PATCH", "/v1/user/nvt-ann", ann_, body); };
  ASSERT_EQ(patch(R"({"needResetPwd":true})").status, 200);
  EXPECT_EQ(json::parse(Column("nvt-ann", "f_json")), (json{{"needResetPwd", true}}));
  ASSERT_EQ(patch(R"({"more":{"lang":"ko"}})").status, 200);
  EXPECT_EQ(json::parse(Column("nvt-ann", "f_json")), (json{{"lang", "ko"}})) << "more replaces the map";
  ASSERT_EQ(patch(R"({"needResetPwd":true})").status, 200);
  ASSERT_EQ(patch(R"({"needResetPwd":false})").status, 200);
  // Turning the flag on and off again leaves the other key as it was, and no needResetPwd false
  // behind.
  EXPECT_EQ(json::parse(Column("nvt-ann", "f_json")), (json{{"lang", "ko"}}));
  ASSERT_EQ(patch(R"({"needResetPwd":true,"more":{"a":1}})").status, 200);
  EXPECT_EQ(json::parse(Column("nvt-ann", "f_json")), (json{{"a", 1}})) << "a given more decides the flag";
  auto last = resttest::LastEventDetail(S());
  EXPECT_EQ(last["id"], "nvt-ann");
  // The event describes the user after the change, so it shows the new map and not the one
  // replaced.
  EXPECT_EQ(last["more"], (json{{"a", 1}}));

  // A new password works at the next login; the old one no longer does.
  ASSERT_EQ(patch(R"({"pwd":"changed-1"})").status, 200);
  auto login = [&](const char* pwd) {
    // Only the status is returned. The body is built by the JSON library, so a password with
    // quotes would be escaped properly.
    return S().Do({.method = "POST", .path = "/v1/auth", .body = json{{"id", "nvt-ann"}, {"pwd", pwd}}.dump()}).status;
  };
  EXPECT_EQ(login("changed-1"), 200);
  EXPECT_EQ(login("pw-secret-1"), 400);

  auto none = Do("PATCH", "/v1/user/nvt-none", root_, R"({"name":"x"})");
  // The administrator is needed here: nvt-ann would be refused with 403 before the lookup.
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json, (json{{"code", 12001}, {"msg", "no such user"}}));
  auto notObject = patch(R"({"more":[1]})");
  EXPECT_EQ(notObject.status, 400);
  EXPECT_EQ(notObject.json["code"], 2);
  // The body was rejected while being parsed, so the stored map is still the one from the last
  // successful change.
  EXPECT_EQ(json::parse(Column("nvt-ann", "f_json")), (json{{"a", 1}}));
  EXPECT_TRUE(S().WaitAnswersLogged());
  EXPECT_EQ(S().LogText().find("changed-1"), std::string::npos) << "a password reached the log";
}

TEST_F(UserRoutes, GetNeverShowsTheTOTPKey) {
  // The key is written straight into the table, so the test does not depend on the route that
  // would normally set one.
  ASSERT_TRUE(S().DB()
                  ->Exec("update tbl_user set f_totp_key='JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP' where f_id='nvt-ann'")
                  .has_value());
  // Both ways of reading a user are tried, the single record and the list, since each builds its
  // own answer.
  for (const auto& res : {Do("GET", "/v1/user/nvt-ann", ann_), Do("POST", "/v1/users", root_, "{}")}) {
    ASSERT_EQ(res.status, 200) << res.body;
    // Only the beginning of the key is searched for, so a shortened key in the answer would be
    // caught too.
    EXPECT_EQ(res.body.find("JBSWY3DP"), std::string::npos) << res.body;
  }
  // Shows that the server does see the key: without this, the searches above would also pass if
  // the update had changed nothing.
  EXPECT_EQ(Do("GET", "/v1/user/nvt-ann", ann_).json["useTOTP"], true);
  auto none = Do("GET", "/v1/user/nvt-none", root_);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json, (json{{"code", 14001}, {"msg", "no such user"}}));
  auto gone = Do("DELETE", "/v1/user/nvt-none", root_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json, (json{{"code", 13001}, {"msg", "no such user"}}));
}

TEST_F(UserRoutes, ListPagesAndRefusals) {
  // Two digits make the text order equal the number order, nvt-l00 to nvt-l11. The rows are
  // inserted directly, which avoids running the account commands twelve times.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(S().DB()
                    ->Exec("insert into tbl_user(f_id, f_acct_type) values(?, 'DB')", {fmt::format("nvt-l{:02d}", i)})
                    .has_value());
  }
  auto all = Do("POST", "/v1/users", root_);
  ASSERT_EQ(all.status, 200) << all.body;
  // Twelve inserted rows and the three users of the fixture. The request has no body, so the page
  // of 10 below comes from the default size.
  EXPECT_EQ(all.json["total"], 15);
  EXPECT_EQ(all.json["items"].size(), 10u);
  // Compared as text because the order counts: code, msg and total come before the items, and an
  // item starts with its id.
  EXPECT_TRUE(all.body.starts_with(R"({"code":0,"msg":"","total":15,"items":[{"id":")")) << all.body.substr(0, 80);

  auto some = Do("POST", "/v1/users", root_,
                 R"({"items":[{"key":"id","value":"nvt-l0","cond":"contains"}],"sort":"id","asc":true,"size":3})");
  ASSERT_EQ(some.status, 200) << some.body;
  // "nvt-l0" is contained in nvt-l00 to nvt-l09, but not in nvt-l10 and nvt-l11, so ten match
  // while the page holds three.
  EXPECT_EQ(some.json["total"], 10);
  ASSERT_EQ(some.json["items"].size(), 3u);
  EXPECT_EQ(some.json["items"][0]["id"], "nvt-l00");

  struct Case {
    const char* name;
    const std::string* token;
    const char* body;
    int status;
    int code;
  };
  // As with Add, the query is validated before the rule: nvt-ann gets 400 for a bad key and 403
  // only for a valid query. A body of the wrong shape is a parsing failure with code 2.
  const Case cases[] = {
      {"invalid key, before the rule", &ann_, R"({"items":[{"key":"pwd","value":"x"}]})", 400, 15001},
      {"invalid cond", &root_, R"({"items":[{"key":"id","value":"x","cond":"like"}]})", 400, 15001},
      {"invalid sort", &root_, R"({"sort":"f_pwd_hash"})", 400, 15001},
      {"malformed", &root_, R"({"items":5})", 400, 2},
      {"valid, not an administrator", &ann_, "{}", 403, 15001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Do("POST", "/v1/users", *c.token, std::string(c.body));
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.json["code"], c.code) << res.body;
    // The refused caller shares code 15001, so the status is needed to pick out the rows whose
    // text starts this way.
    if (c.status == 400 && c.code == 15001) {
      EXPECT_TRUE(res.json["msg"].get<std::string>().starts_with("invalid param, ")) << res.body;
    }
  }
}

}  // namespace
}  // namespace nuvaro::restapi::user
