/*
 * Sends logins and refreshes to a test server and checks the answers, the claims inside the
 * tokens, the recorded events and the log. Tokens that a login would not hand out, such as expired
 * ones or ones signed with another secret, are minted by the tests themselves. Two users with one
 * password exist before each test, and some tests then change their rows by SQL. The order of such
 * a change and a login matters, because a token keeps the state of the moment it was made.
 */
#include "restapi/auth/auth.h"

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/rest/checks.h"
#include "tests/rest/rest_fixture.h"

namespace nuvaro::restapi::auth {
namespace {

using nlohmann::json;
using resttest::DecodeJWT;
using resttest::EventLines;
using resttest::MintJWT;
using resttest::Request;

// The quotes must survive the JSON encoding of the request, and the unusual tail makes the
// password easy to search for in the log.
constexpr const char* kPwd = "pw \"secret\" $1*";
// Used both ways: the server must refuse tokens signed with it, and it must not verify the
// server's own tokens.
constexpr const char* kOtherSecretB64 = "YW0prBrjkw1yTVIjMAYvnk51SEOnRA1eKEB9NSOhPA==";

// Whole seconds since the epoch, the unit of the "exp" claim.
int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

class AuthRoutes : public resttest::RestTest {
 protected:
  void SetUp() override {
    RestTest::SetUp();
    // Without a server there is no place to add the users.
    if (!srv_) return;
    ASSERT_TRUE(S().AddUser("nvt-ann", "USER", "EDIT", "SYSTEM", kPwd));
    ASSERT_TRUE(S().AddUser("nvt-root", "ADMIN", "EDIT", "SYSTEM", kPwd));
  }

  // Building the body with json escapes the quotes in kPwd; pasting the strings together would
  // break it.
  resttest::Response Login(const std::string& id, const std::string& pwd) {
    return S().Do({.method = "POST", .path = "/v1/auth", .body = json{{"id", id}, {"pwd", pwd}}.dump()});
  }
  resttest::Response Refresh(const std::string& refresh, const json& body) {
    return S().Do({.method = "PATCH", .path = "/v1/auth", .token = refresh, .body = body.dump()});
  }
  // A failed ASSERT leaves only this helper, so the calling test goes on after recording the
  // failure.
  void Exec(const std::string& sql) { ASSERT_TRUE(S().DB()->Exec(sql).has_value()) << sql; }
};

TEST_F(AuthRoutes, LoginRefusals) {
  struct Case {
    const char* name;
    // No value sends no body at all, which is a different case from an empty one.
    std::optional<std::string> body;
    int code;
    std::string msg;  // the whole message, or its beginning when it ends in ", "
  };
  // A body that cannot be decoded answers code 1, and everything after that 2001. The id is
  // checked before the password, so a body with pwd alone answers "id is empty". The wrong
  // password is the right one plus a blank, which shows that it is not trimmed, and an unknown id
  // must get the same message as a wrong password.
  const Case cases[] = {
      {"no body", std::nullopt, 1, "fail to parse json request, "},
      {"empty body", "", 1, "fail to parse json request, "},
      {"not json", "id=nvt-ann", 1, "fail to parse json request, "},
      {"not an object", "[1,2]", 1, "fail to parse json request, "},
      {"id of the wrong type", R"({"id":5,"pwd":"x"})", 1, "fail to parse json request, "},
      {"only id", R"({"id":"nvt-ann"})", 2001, "pwd is empty"},
      {"only pwd", R"({"pwd":"x"})", 2001, "id is empty"},
      {"empty id", R"({"id":"","pwd":"x"})", 2001, "id is empty"},
      {"wrong password", json{{"id", "nvt-ann"}, {"pwd", std::string(kPwd) + " "}}.dump(), 2001,
       "user ID/PW not match"},
      {"unknown id", json{{"id", "nvt-nobody"}, {"pwd", kPwd}}.dump(), 2001, "user ID/PW not match"},
      {"id in another case", json{{"id", "NVT-ANN"}, {"pwd", kPwd}}.dump(), 2001, "user ID/PW not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r{.method = "POST", .path = "/v1/auth", .body = c.body};
    // Announces JSON although no body follows.
    if (!c.body) r.headers = {"Content-Type: application/json"};
    auto res = S().Do(r);
    EXPECT_EQ(res.status, 400) << res.err;
    EXPECT_EQ(res.json["code"], c.code) << res.body;
    std::string msg = res.json.value("msg", "");
    // The decoder's own text follows the prefix. Its wording is left open, but the size check
    // demands that there is some.
    if (c.msg.ends_with(", ")) {
      EXPECT_TRUE(msg.starts_with(c.msg) && msg.size() > c.msg.size()) << msg;
    } else {
      EXPECT_EQ(msg, c.msg);
    }
    EXPECT_FALSE(res.json.contains("access"));
  }
  EXPECT_TRUE(EventLines(S()).empty()) << "a refused login records nothing";
  ASSERT_TRUE(S().WaitLog("fail to authenticate user[nvt-nobody], ID/PW not match"));
  // The searches below expect to find nothing, so they mean something only once the answer lines
  // are in the log.
  EXPECT_TRUE(S().WaitAnswersLogged());
  std::string log = S().LogText();
  // Proves that the parameters were logged, so that the missing password is due to the mask.
  EXPECT_NE(log.find("\"pwd\": \"***\""), std::string::npos);
  // JSON writes the quote in the password as \", so this looks for the escaped form; the next
  // search takes the tail, which is the same escaped or not.
  EXPECT_EQ(log.find("secret\\\" $1*"), std::string::npos) << "the password reached the log";
  EXPECT_EQ(log.find("$1*"), std::string::npos) << "the password reached the log";
}

TEST_F(AuthRoutes, LoginTokensAnswerAndEvent) {
  // Only a JSON true asks for a new password: the administrator's row has one, while the text
  // "yes" in the other row must read as false.
  Exec(R"(update tbl_user set f_json='{"needResetPwd":true}' where f_id='nvt-root')");
  Exec(R"(update tbl_user set f_json='{"needResetPwd":"yes"}' where f_id='nvt-ann')");
  struct Case {
    std::string id;
    std::string authority;
    bool needResetPwd;
  };
  for (const Case& c : {Case{"nvt-ann", "USER", false}, Case{"nvt-root", "ADMIN", true}}) {
    SCOPED_TRACE(c.id);
    // Taken before the request, so "exp" may lie later than t0 plus the lifetime by the time the
    // login takes; the checks below allow two seconds.
    int64_t t0 = now();
    auto res = Login(c.id, kPwd);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json["code"], 0);
    EXPECT_EQ(res.json["msg"], "");
    EXPECT_EQ(res.json["needResetPwd"], c.needResetPwd);
    EXPECT_EQ(res.json["needOTP"], false);
    EXPECT_EQ(res.json["authority"], c.authority);
    // Compares the raw text, because the parsed json sorts its keys and no longer shows the order
    // sent.
    EXPECT_TRUE(res.body.starts_with(R"({"code":0,"msg":"","access":")")) << "the envelope comes first";

    auto access = DecodeJWT(res.json["access"]);
    auto refresh = DecodeJWT(res.json["refresh"]);
    ASSERT_TRUE(access && refresh) << "python3-jwt refuses the tokens";
    EXPECT_EQ((*access)["userID"], c.id);
    EXPECT_EQ((*access)["ip"], "127.0.0.1");
    EXPECT_EQ((*access)["authority"], c.authority);
    EXPECT_EQ((*access)["tokenType"], "ACCESS");
    EXPECT_EQ((*access)["needOTP"], false);
    // The login has checked no code, so it makes no statement about one. The refresh relies on
    // this: with needOTP true it refuses a token that lacks the claim.
    EXPECT_FALSE(access->contains("otpVerified"));
    EXPECT_NEAR((*access)["exp"].get<double>(), static_cast<double>(t0 + 1800), 2);
    EXPECT_EQ((*access)["uuid"].get<std::string>().size(), 36u);
    EXPECT_EQ((*refresh)["userID"], c.id);
    EXPECT_EQ((*refresh)["tokenType"], "REFRESH");
    EXPECT_EQ((*refresh)["authority"], c.authority);
    // The second factor's state travels in the access token alone, which is why a refresh needs
    // the previous one.
    EXPECT_FALSE(refresh->contains("needOTP"));
    EXPECT_NEAR((*refresh)["exp"].get<double>(), static_cast<double>(t0 + 86400), 2);
    // Each token has a uuid of its own, unlike "sid", which both share.
    EXPECT_NE((*access)["uuid"], (*refresh)["uuid"]);
    EXPECT_FALSE(DecodeJWT(res.json["access"], kOtherSecretB64)) << "signed with the configured secret only";

    // The access token opens the access group.
    auto me = S().Get("/v1/user/" + c.id, res.json["access"]);
    EXPECT_EQ(me.status, 200) << me.body;
  }
  // One event for each login, in the order of the loop, with the user's authority as its second
  // word.
  EXPECT_EQ(EventLines(S()),
            (std::vector<std::string>{"LOGIN USER nvt-ann 127.0.0.1", "LOGIN ADMIN nvt-root 127.0.0.1"}));
  ASSERT_TRUE(S().WaitLog("authed, userID=nvt-root authority=ADMIN ip=127.0.0.1 needResetPwd=true needOTP=false"));
  std::string log = S().LogText();
  EXPECT_NE(log.find("\"access\": \"***\""), std::string::npos) << "the answer line masks the tokens";
}

TEST_F(AuthRoutes, LoginWithTOTPKeyNeedsOTP) {
  // A stored key that is not empty is all it takes for the next login to set needOTP.
  Exec("update tbl_user set f_totp_key='JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP' where f_id='nvt-ann'");
  auto res = Login("nvt-ann", kPwd);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["needOTP"], true);
  auto access = DecodeJWT(res.json["access"]);
  ASSERT_TRUE(access);
  EXPECT_EQ((*access)["needOTP"], true);
  EXPECT_FALSE(access->contains("otpVerified"));
}

// The refresh's answers for the access token the client sends along.
TEST_F(AuthRoutes, RefreshTable) {
  auto login = Login("nvt-ann", kPwd);
  ASSERT_EQ(login.status, 200);
  // One refresh token serves all the cases, since a refresh neither replaces it nor uses it up.
  const std::string refresh = login.json["refresh"];
  auto rt = DecodeJWT(refresh);
  ASSERT_TRUE(rt && rt->contains("sid"));
  // The claims carry the "sid" of the real login, so a row is refused for the reason in its name
  // and not for belonging to another login.
  const json base = {{"userID", "nvt-ann"},
                     {"ip", "127.0.0.1"},
                     {"authority", "USER"},
                     {"tokenType", "ACCESS"},
                     {"sid", (*rt)["sid"]}};
  // update overwrites keys that exist already, so a row can also replace "userID" or "sid".
  auto with = [&](json extra) {
    json c = base;
    c.update(extra);
    return c;
  };

  struct Case {
    const char* name;
    std::string access;
    int status;
    int code;
    std::string msg;
    bool otpVerified = false;  // of the new token
    bool needOTP = false;
  };
  // An expired token is accepted if its signature holds, and refused with another secret, because
  // its claims are read only after the signature was verified. With needOTP false a missing
  // otpVerified counts as false; with needOTP true it is refused, so a pending second factor
  // cannot be refreshed. A token without needOTP is refused as well, as its state is unknown.
  const Case cases[] = {
      {"the login's own", login.json["access"], 200, 0, "", false, false},
      {"expired, well signed", MintJWT(with({{"exp", now() - 3600}, {"needOTP", false}})), 200, 0, ""},
      {"verified second factor", MintJWT(with({{"exp", now() + 60}, {"needOTP", true}, {"otpVerified", true}})), 200, 0,
       "", true, true},
      {"otpVerified without needOTP", MintJWT(with({{"exp", now() + 60}, {"needOTP", false}, {"otpVerified", true}})),
       200, 0, "", true, false},
      {"second factor pending", MintJWT(with({{"exp", now() + 60}, {"needOTP", true}})), 400, 3002,
       "invalid Access token"},
      {"no needOTP", MintJWT(with({{"exp", now() + 60}})), 400, 3002, "invalid Access token"},
      {"another secret", MintJWT(with({{"exp", now() + 60}, {"needOTP", false}}), kOtherSecretB64), 400, 3002,
       "invalid Access token"},
      {"expired, another secret", MintJWT(with({{"exp", now() - 60}, {"needOTP", false}}), kOtherSecretB64), 400, 3002,
       "invalid Access token"},
      {"another user's", MintJWT(with({{"userID", "nvt-root"}, {"needOTP", false}})), 400, 3002,
       "invalid Access token"},
      {"another login's", MintJWT(with({{"exp", now() + 60}, {"needOTP", false}, {"sid", "other"}})), 400, 3002,
       "invalid Access token"},
      {"no login claim",
       MintJWT(json{{"userID", "nvt-ann"},
                    {"ip", "127.0.0.1"},
                    {"authority", "USER"},
                    {"tokenType", "ACCESS"},
                    {"exp", now() + 60},
                    {"needOTP", false}}),
       400, 3002, "invalid Access token"},
      {"not a token", "not.a.token", 400, 3002, "invalid Access token"},
      {"empty", "", 400, 3002, "access is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty minted token would be answered with "access is empty" and look like a wrong
    // message; this names the real cause.
    ASSERT_FALSE(c.access.empty() && std::string(c.name) != "empty") << "python3-jwt made no token";
    int64_t t0 = now();
    auto res = Refresh(refresh, {{"access", c.access}});
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.json["code"], c.code) << res.body;
    EXPECT_EQ(res.json["msg"], c.msg);
    // A refused refresh returns no token to look into.
    if (c.status != 200) continue;
    EXPECT_EQ(res.json["refresh"], refresh) << "the refresh token comes back unchanged";
    auto t = DecodeJWT(res.json["access"]);
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)["userID"], "nvt-ann");
    EXPECT_EQ((*t)["authority"], "USER");
    EXPECT_EQ((*t)["ip"], "127.0.0.1");
    EXPECT_EQ((*t)["tokenType"], "ACCESS");
    EXPECT_EQ((*t)["needOTP"], c.needOTP);
    // Present after each successful refresh, even for the login's own token, which came without
    // it.
    EXPECT_EQ((*t)["otpVerified"], c.otpVerified);
    EXPECT_EQ((*t)["sid"], (*rt)["sid"]) << "the new token stays in the login";
    EXPECT_NEAR((*t)["exp"].get<double>(), static_cast<double>(t0 + 1800), 2);
    // The expired row gets here too, so DecodeJWT must also read a token whose "exp" has passed.
    auto old = DecodeJWT(c.access);
    ASSERT_TRUE(old);
    // The minted tokens may lack a uuid, and then the new one is compared with an empty text.
    EXPECT_NE((*t)["uuid"], old->value("uuid", "")) << "a new token";
  }
  EXPECT_TRUE(S().WaitAnswersLogged());
  std::string log = S().LogText();
  // The refresh token went in as the bearer and came back in the answers, so this covers both ways
  // into the log.
  EXPECT_EQ(log.find(refresh), std::string::npos) << "a token reached the log";
  EXPECT_EQ(log.find(login.json["access"].get<std::string>()), std::string::npos) << "a token reached the log";
}

// What the refresh-token check refuses never reaches the handler.
TEST_F(AuthRoutes, RefreshNeedsALiveRefreshToken) {
  auto login = Login("nvt-ann", kPwd);
  ASSERT_EQ(login.status, 200);
  // The access token is a good one, so only the bearer can be the reason for a refusal.
  const json body = {{"access", login.json["access"]}};
  struct Case {
    const char* name;
    std::string bearer;
    int code;
  };
  // These codes come from the check in front of the handler, so none of them is the handler's
  // 3002.
  const Case cases[] = {
      {"expired refresh token",
       MintJWT({{"userID", "nvt-ann"},
                {"ip", "127.0.0.1"},
                {"authority", "USER"},
                {"tokenType", "REFRESH"},
                {"exp", now() - 1}}),
       4},
      {"an access token", login.json["access"], 8},
      {"none", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Refresh(c.bearer, body);
    EXPECT_EQ(res.status, 401) << res.body;
    EXPECT_EQ(res.json["code"], c.code) << res.body;
    EXPECT_FALSE(res.json.contains("access"));
  }
}

// The refresh reads the user again: a deleted user gets nothing, a changed
// authority shows in the new token.
TEST_F(AuthRoutes, RefreshFollowsTheStoredUser) {
  // This administrator sends the demotion below, and also serves the lower-case case, for which
  // nvt-root is no longer of use once demoted.
  ASSERT_TRUE(S().AddUser("nvt-root2", "ADMIN", "EDIT", "SYSTEM", kPwd));
  // Both log in before the changes, so their tokens still carry the old state.
  auto root = Login("nvt-root", kPwd);
  auto ann = Login("nvt-ann", kPwd);
  ASSERT_EQ(root.status, 200);
  ASSERT_EQ(ann.status, 200);

  // Demoted by the other administrator.
  auto demote = S().Do({.method = "PATCH",
                        .path = "/v1/user/nvt-root",
                        .token = S().Token("nvt-root2", "ADMIN"),
                        .body = R"({"authority":"user"})"});
  ASSERT_EQ(demote.status, 200) << demote.body;
  // Both tokens sent here still say ADMIN; USER can only come from the stored row.
  auto res = Refresh(root.json["refresh"], {{"access", root.json["access"]}});
  ASSERT_EQ(res.status, 200) << res.body;
  auto t = DecodeJWT(res.json["access"]);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)["authority"], "USER");
  auto list = S().Do({.method = "POST", .path = "/v1/users", .token = res.json["access"]});
  EXPECT_EQ(list.status, 403) << "the new token no longer opens administrator routes";

  // A refresh token that names the authority in lower case gets the stored name.
  auto lower = S().RefreshToken("nvt-root2", "admin", {{"sid", "s-lower"}});
  // Needs the "sid" of the refresh token above and a needOTP claim, or it would be refused before
  // the user is read.
  auto lowerAccess = MintJWT({{"userID", "nvt-root2"},
                              {"ip", "127.0.0.1"},
                              {"authority", "admin"},
                              {"tokenType", "ACCESS"},
                              {"needOTP", false},
                              {"sid", "s-lower"},
                              {"exp", now() + 60}});
  auto res2 = Refresh(lower, {{"access", lowerAccess}});
  ASSERT_EQ(res2.status, 200) << res2.body;
  EXPECT_EQ((*DecodeJWT(res2.json["access"]))["authority"], "ADMIN");

  // Deleted.
  auto del = S().Do({.method = "DELETE", .path = "/v1/user/nvt-ann", .token = ann.json["access"]});
  ASSERT_EQ(del.status, 200) << del.body;
  // Both tokens are still well signed and of one login, so only the search for the user fails.
  // That answers 400 like an invalid token, not 500.
  auto gone = Refresh(ann.json["refresh"], {{"access", ann.json["access"]}});
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.json, (json{{"code", 3002}, {"msg", "invalid Access token"}}));
}

// A refresh token only renews the access tokens of its own login: a fresh
// password login cannot be paired with an access token of an earlier one to
// skip the second factor that the user has switched on since.
TEST_F(AuthRoutes, RefreshKeepsToItsOwnLogin) {
  auto before = Login("nvt-ann", kPwd);  // no second factor yet
  ASSERT_EQ(before.status, 200);
  // Set between the two logins, so the first access token says needOTP false and the second true.
  Exec("update tbl_user set f_totp_key='JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP' where f_id='nvt-ann'");
  auto now2 = Login("nvt-ann", kPwd);  // the password alone: second factor pending
  ASSERT_EQ(now2.status, 200);
  ASSERT_EQ(now2.json["needOTP"], true);

  struct Case {
    const char* name;
    std::string refresh;
    std::string access;
    int status;
  };
  // In the first row the earlier token's needOTP false would carry over into the new token, and
  // only the differing "sid" stops it. The second row is refused by the same comparison. The third
  // passes, since the refresh takes needOTP from the access token and not from the user's row.
  const Case cases[] = {
      {"new refresh, access of the earlier login", now2.json["refresh"], before.json["access"], 400},
      {"earlier refresh, access of the new login", before.json["refresh"], now2.json["access"], 400},
      {"earlier refresh, its own access", before.json["refresh"], before.json["access"], 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Refresh(c.refresh, {{"access", c.access}});
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status != 200) {
      EXPECT_EQ(res.json, (json{{"code", 3002}, {"msg", "invalid Access token"}}));
      continue;
    }
    // The renewed token must also be accepted by a route, not only be handed out.
    auto me = S().Get("/v1/user/nvt-ann", res.json["access"]);
    EXPECT_EQ(me.status, 200) << me.body;
  }
}

}  // namespace
}  // namespace nuvaro::restapi::auth
