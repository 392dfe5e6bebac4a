/*
 * Drives the TOTP routes through requests to a test server and checks the answers, the claims of
 * the re-signed tokens, the stored key and the log. The fixture adds two plain users and an
 * administrator; codes are computed from the key as an authenticator app would, so the server's
 * view of time and the test's must agree. The lifecycle test is one ordered chain: the key, tokens
 * and accepted codes of a step feed the later ones, so its steps cannot be moved freely. The
 * server keeps accepted steps and wrong-code counts per user in memory across tests, which is why
 * the guessing test has users of its own.
 */
#include "restapi/totp/totp.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/encoding/base64.h"
#include "platform/proc/proc.h"
#include "tests/rest/checks.h"
#include "tests/rest/rest_fixture.h"

namespace nuvaro::restapi::totp {
namespace {

using nlohmann::json;
using resttest::DecodeJWT;
using resttest::OathCode;
using resttest::Request;
using resttest::Response;

// Shared by the users the tests add, so Login needs only an id.
constexpr const char* kPwd = "pw-secret-1";

// Every route of the access group, with ids that exist in the test.
struct Route {
  const char* method;
  const char* path;
};
// The verify routes are left out on purpose: a token still waiting for its second factor has to
// reach them. A route the test server does not serve may stay in the list, since the loop over it
// skips those.
constexpr Route kAccessRoutes[] = {
    {"GET", "/v1/server/disk/usage"},
    {"PATCH", "/v1/server"},
    {"GET", "/v1/server/ad"},
    {"PUT", "/v1/server/ad"},
    {"DELETE", "/v1/server/ad"},
    {"POST", "/v1/events"},
    {"PUT", "/v1/event/mobile_backup"},
    {"GET", "/v1/file/nvt-ann"},
    {"GET", "/v1/file/nvt-ann/a.txt"},
    {"PUT", "/v1/file/nvt-ann/a.txt"},
    {"DELETE", "/v1/file/nvt-ann/a.txt"},
    {"GET", "/v1/file/list/nvt-ann"},
    {"GET", "/v1/file/list/nvt-ann/docs"},
    {"POST", "/v1/users"},
    {"GET", "/v1/user/nvt-ann"},
    {"DELETE", "/v1/user/nvt-ann"},
    {"PATCH", "/v1/user/nvt-ann"},
    {"PUT", "/v1/user/nvt-new"},
    {"GET", "/v1/shareds"},
    {"GET", "/v1/shared"},
    {"GET", "/v1/shared/s1"},
    {"PATCH", "/v1/shared/s1"},
    {"PUT", "/v1/shared/s1"},
    {"DELETE", "/v1/shared/s1"},
    {"GET", "/v1/shared/list"},
    {"GET", "/v1/shared/list/docs"},
    {"POST", "/v1/trash/restore/shared/s1/a.txt"},
    {"DELETE", "/v1/trash/shared/s1/a.txt"},
    {"POST", "/v1/trash/restore/user/nvt-ann/a.txt"},
    {"DELETE", "/v1/trash/user/nvt-ann/a.txt"},
    {"POST", "/v1/backup/user/list/nvt-ann"},
    {"PUT", "/v1/backup/user/nvt-ann"},
    {"DELETE", "/v1/backup/user/nvt-ann/b1"},
    {"POST", "/v1/backup/user/status/nvt-ann/b1"},
    {"POST", "/v1/backup/shared/list/s1"},
    {"PUT", "/v1/backup/shared/s1"},
    {"DELETE", "/v1/backup/shared/s1/b1"},
    {"POST", "/v1/backup/shared/status/s1/b1"},
    {"PUT", "/v1/totp/nvt-ann"},
    {"PATCH", "/v1/totp/nvt-ann"},
};

// A code of key that is wrong in every step the server accepts.
std::string WrongCode(const std::string& key) {
  // The server accepts three steps: the previous, the current and the next. The fourth code, 60
  // seconds ahead, covers the clock passing into the next step between this call and the server's
  // check.
  std::vector<std::string> near = {OathCode(key, -30), OathCode(key, 0), OathCode(key, 30), OathCode(key, 60)};
  // The candidates run 000000, 007919, 015838 and so on. At most four codes are excluded, so the
  // fifth candidate at the latest is returned.
  for (int i = 0; i < 1000000; i += 7919) {
    // Codes are compared as text, so leading zeros count: 7919 must become "007919".
    std::string c = fmt::format("{:06d}", i);
    bool used = false;
    for (const auto& n : near) used = used || n == c;
    if (!used) return c;
  }
  return "000000";
}

// Users are added afresh through the fixture, while Login and StoredKey give the two outside views
// of the factor's state: what a login answers and what the database holds.
class TOTPRoutes : public resttest::RestTest {
 protected:
  void SetUp() override {
    RestTest::SetUp();
    // The users are added on the server, so without one there is nothing to set up.
    if (!srv_) return;
    ASSERT_TRUE(S().AddUser("nvt-ann", "USER", "EDIT", "SYSTEM", kPwd));
    ASSERT_TRUE(S().AddUser("nvt-bob", "USER", "EDIT", "SYSTEM", kPwd));
    // The administrator is needed for the other branch of the OwnerOrAdmin rule, acting on a user
    // who is not the caller.
    ASSERT_TRUE(S().AddUser("nvt-root", "ADMIN", "EDIT", "SYSTEM", kPwd));
  }
  // Goes through the real login route, so needOTP in the answer follows from the user's stored
  // key. S().Token, by contrast, gives a token with claims the test picks, even for a user who
  // does not exist.
  Response Login(const std::string& id) {
    return S().Do({.method = "POST", .path = "/v1/auth", .body = json{{"id", id}, {"pwd", kPwd}}.dump()});
  }
  // The stored key, "NULL" when there is none.
  std::string StoredKey(const std::string& id) {
    auto row = S().DB()->QueryRow("select f_totp_key from tbl_user where f_id=?", {id});
    // A failed query or a missing user gives a text of its own, so it cannot pass for a user
    // without a key.
    if (!row || !*row) return "no row";
    return (*row)->Values()[0].value_or("NULL");
  }
};

// The text of the QR image, read by zbarimg; "" when it reads nothing.
std::string ReadQR(const std::string& png, const std::string& dir) {
  std::string file = dir + "/qr.png";
  // The temporary stream is closed at the end of this statement, so the image is fully written
  // before zbarimg opens it.
  std::ofstream(file, std::ios::binary) << png;
  // With --raw the output is the bare payload, without the symbol type in front, so callers can
  // test how the URI starts.
  auto r = proc::SpawnRunner().Run({"zbarimg", {"--quiet", "--raw", file}});
  if (!r || !r->Success()) return "";
  std::string s = r->Stdout;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The whole life of the second factor: enrol, log in, unlock, refresh, switch off.
TEST_F(TOTPRoutes, SecondFactorLifecycle) {
  auto first = Login("nvt-ann");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(first.json["needOTP"], false);
  const std::string a0 = first.json["access"];

  // A key and its image; nothing stored, and a second call gives another key.
  auto gen = S().Do({.method = "PUT", .path = "/v1/totp/nvt-ann", .token = a0});
  ASSERT_EQ(gen.status, 200) << gen.body;
  const std::string key = gen.json["key"];
  // 32 base32 characters of 5 bits each carry 160 bits, a 20-byte secret without padding.
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << key;
  auto png = base64::Decode(gen.json["qr"].get<std::string>());
  ASSERT_TRUE(png.has_value());
  // The signature takes 8 bytes and the IHDR length and type 8 more, so width is at 16 and height
  // at 20; reading the height needs bytes 20 to 23.
  ASSERT_GE(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // PNG integers are big-endian. The cast to uint8_t comes first because char may be signed, and a
  // byte above 127 would otherwise spread its sign over the higher bits.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t((*png)[at])) << 24) | (uint32_t(uint8_t((*png)[at + 1])) << 16) |
           (uint32_t(uint8_t((*png)[at + 2])) << 8) | uint32_t(uint8_t((*png)[at + 3]));
  };
  EXPECT_EQ(be32(16), 200u);
  EXPECT_EQ(be32(20), 200u);
  std::string uri = ReadQR(*png, S().Root());
  // The label is issuer, colon, account: the issuer the server is configured with and the id of
  // the user the key was made for.
  EXPECT_TRUE(uri.starts_with("otpauth://totp/nuvaro-test:nvt-ann?")) << uri;
  EXPECT_NE(uri.find("secret=" + key), std::string::npos) << uri;
  auto gen2 = S().Do({.method = "PUT", .path = "/v1/totp/nvt-ann", .token = a0});
  ASSERT_EQ(gen2.status, 200);
  EXPECT_NE(gen2.json["key"], key);
  EXPECT_EQ(StoredKey("nvt-ann"), "NULL");

  // The app's code checked against the key before it is stored.
  auto withKey = S().Do(
      {.method = "POST", .path = "/v1/totp/verify/" + OathCode(key), .token = a0, .body = json{{"key", key}}.dump()});
  EXPECT_EQ(withKey.status, 200) << withKey.body;
  // The whole body is compared to show that this route answers no token.
  EXPECT_EQ(withKey.body, "{\"code\":0,\"msg\":\"\"}\n");
  auto otherKey = S().Do({.method = "POST",
                          .path = "/v1/totp/verify/" + OathCode(key),
                          .token = a0,
                          .body = json{{"key", gen2.json["key"]}}.dump()});
  EXPECT_EQ(otherKey.status, 403);
  EXPECT_EQ(otherKey.json, (json{{"code", 53001}, {"msg", "TOTP code not match"}}));
  EXPECT_EQ(StoredKey("nvt-ann"), "NULL");

  // Stored: the caller's token comes back re-signed, expiry and uuid kept.
  auto on = S().Do({.method = "PATCH", .path = "/v1/totp/nvt-ann", .token = a0, .body = json{{"key", key}}.dump()});
  // The body has no "use", which Validate takes as true. The re-signed token has otpVerified set,
  // so the user who has just enrolled is not locked out of the running session.
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(StoredKey("nvt-ann"), key);
  auto t0 = DecodeJWT(a0);
  auto t1 = DecodeJWT(on.json["access"]);
  ASSERT_TRUE(t0 && t1);
  EXPECT_EQ((*t1)["needOTP"], true);
  EXPECT_EQ((*t1)["otpVerified"], true);
  // The claims are copied and only the two OTP ones changed, so switching the factor on does not
  // lengthen the session.
  EXPECT_EQ((*t1)["exp"], (*t0)["exp"]);
  EXPECT_EQ((*t1)["uuid"], (*t0)["uuid"]);

  // The next login waits for the second factor.
  auto second = Login("nvt-ann");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.json["needOTP"], true);
  const std::string pending = second.json["access"];
  int served = 0;
  for (const Route& r : kAccessRoutes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    auto res = S().Do({.method = r.method, .path = r.path, .token = pending, .body = "{}"});
    // Only this exact message marks a route that is not served; a 404 from a handler would mean
    // the pending token got through, and must fail below.
    if (res.status == 404 && res.json.value("message", "") == "Page not found") continue;  // not served here
    ++served;
    EXPECT_EQ(res.status, 401) << res.body;
    // The default of -1 makes a body without a code fail here instead of matching by accident.
    EXPECT_EQ(res.Header("Code"), std::to_string(res.json.value("code", -1)));
    EXPECT_EQ(res.json["code"], 9) << res.body;
  }
  // Without a floor the loop would pass even if it had skipped the whole list.
  EXPECT_GE(served, 9) << "the user, event and TOTP routes at least";
  // Checking a key the client holds does not unlock the token.
  auto probe = S().Do({.method = "POST",
                       .path = "/v1/totp/verify/" + OathCode(key),
                       .token = pending,
                       .body = json{{"key", key}}.dump()});
  // This route does not record the step as accepted, so the same code can still unlock the token
  // further down.
  EXPECT_EQ(probe.status, 200) << probe.body;
  EXPECT_FALSE(probe.json.contains("access"));
  EXPECT_EQ(S().Get("/v1/user/nvt-ann", pending).status, 401);
  // Nor does a refresh.
  auto early = S().Do({.method = "PATCH",
                       .path = "/v1/auth",
                       .token = second.json["refresh"],
                       .body = json{{"access", pending}}.dump()});
  EXPECT_EQ(early.status, 400);
  // The refusal rests on the access token sent along, which is not yet verified; the same refresh
  // token succeeds later with the unlocked one.
  EXPECT_EQ(early.json["code"], 3002);

  auto wrong = S().Get("/v1/totp/verify/" + WrongCode(key), pending);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.json, (json{{"code", 54001}, {"msg", "TOTP code not match"}}));

  // Kept in a variable because the replay below needs this very code; computing it again could
  // give the next step's. The log search at the end uses it too.
  const std::string code = OathCode(key);
  auto ok = S().Get("/v1/totp/verify/" + code, pending);
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string unlocked = ok.json["access"];
  auto tp = DecodeJWT(pending);
  auto tu = DecodeJWT(unlocked);
  ASSERT_TRUE(tp && tu);
  EXPECT_EQ((*tu)["needOTP"], true);
  EXPECT_EQ((*tu)["otpVerified"], true);
  EXPECT_EQ((*tu)["exp"], (*tp)["exp"]);
  EXPECT_EQ((*tu)["uuid"], (*tp)["uuid"]);
  // The same request got 401 with the pending token, so the difference lies in the new claims
  // alone.
  EXPECT_EQ(S().Get("/v1/user/nvt-ann", unlocked).status, 200);

  // A code is good once: the same one again, or an older one after a newer.
  auto again = S().Get("/v1/totp/verify/" + code, pending);
  // If the code belongs to step n, Accept has stored n and refuses n again. The answer is that of
  // a wrong code, so it does not tell the caller that the code was right.
  EXPECT_EQ(again.status, 403) << "a code was accepted twice";
  EXPECT_EQ(again.json["code"], 54001);
  auto next = S().Get("/v1/totp/verify/" + OathCode(key, 30), pending);
  // Step n+1 is newer than n, so it is accepted and becomes the last one. The pending token may be
  // used again: what is spent is the step, not the token.
  EXPECT_EQ(next.status, 200) << "the next step's code is still new";
  auto older = S().Get("/v1/totp/verify/" + OathCode(key, -30), pending);
  // Step n-1 is within the accepted window but behind the stored n+1. The wrong codes in this test
  // never add up to a pause, as each accepted code sets the count back to zero.
  EXPECT_EQ(older.status, 403) << "an older code after a newer one";

  // The refresh keeps the state.
  auto ref = S().Do({.method = "PATCH",
                     .path = "/v1/auth",
                     .token = second.json["refresh"],
                     .body = json{{"access", unlocked}}.dump()});
  ASSERT_EQ(ref.status, 200) << ref.body;
  auto tr = DecodeJWT(ref.json["access"]);
  ASSERT_TRUE(tr);
  EXPECT_EQ((*tr)["needOTP"], true);
  EXPECT_EQ((*tr)["otpVerified"], true);
  EXPECT_EQ(S().Get("/v1/user/nvt-ann", ref.json["access"]).status, 200);

  // Switched off: the key is cleared and the next login needs no code.
  auto off = S().Do({.method = "PATCH", .path = "/v1/totp/nvt-ann", .token = unlocked, .body = R"({"use":false})"});
  ASSERT_EQ(off.status, 200) << off.body;
  auto toff = DecodeJWT(off.json["access"]);
  ASSERT_TRUE(toff);
  EXPECT_EQ((*toff)["needOTP"], false);
  EXPECT_EQ((*toff)["otpVerified"], false);
  // A cleared key may be stored as an empty string or as NULL; both count as switched off.
  EXPECT_TRUE(StoredKey("nvt-ann") == "" || StoredKey("nvt-ann") == "NULL") << StoredKey("nvt-ann");
  EXPECT_EQ(Login("nvt-ann").json["needOTP"], false);

  // The checks below look for absence, so they would pass too easily on a log that is still being
  // written.
  EXPECT_TRUE(S().WaitAnswersLogged());
  std::string log = S().LogText();
  EXPECT_EQ(log.find(key), std::string::npos) << "the key reached the log";
  // The search includes the path in front of the code, since six digits alone could turn up
  // elsewhere in the log by chance.
  EXPECT_EQ(log.find("/verify/" + code), std::string::npos) << "a code reached the log";
}

TEST_F(TOTPRoutes, Answers) {
  const std::string ann = S().Token("nvt-ann", "USER");
  const std::string root = S().Token("nvt-root", "ADMIN");
  // This user is never added, so the token is accepted but the handlers find no stored user, as
  // after a deletion.
  const std::string ghost = S().Token("nvt-ghost", "USER");
  struct Case {
    const char* name;
    Request req;
    int status;
    int code;
    // Empty when the text is not compared, as for the malformed body.
    std::string msg;
  };
  // Each case is refused, so none changes the stored users for the ones after it. The verify cases
  // here also end before a wrong code is counted.
  const std::vector<Case> cases = {
      {"generate for another user",
       {.method = "PUT", .path = "/v1/totp/nvt-bob", .token = ann},
       403,
       51001,
       "not allowed authority"},
      {"generate for no user",
       {.method = "PUT", .path = "/v1/totp/nvt-none", .token = root},
       404,
       51001,
       "no such user"},
      {"generate for a refused id",
       {.method = "PUT", .path = "/v1/totp/-rf", .token = root},
       400,
       51001,
       "invalid userID"},
      {"generate for an id with a colon",
       {.method = "PUT", .path = "/v1/totp/a:b", .token = root},
       400,
       51001,
       "invalid userID"},
      {"switch on without a key",
       {.method = "PATCH", .path = "/v1/totp/nvt-ann", .token = ann, .body = "{}"},
       400,
       52002,
       "key is empty"},
      {"switch for another user",
       {.method = "PATCH", .path = "/v1/totp/nvt-bob", .token = ann, .body = R"({"use":false})"},
       403,
       52001,
       "not allowed authority"},
      {"switch for no user",
       {.method = "PATCH", .path = "/v1/totp/nvt-none", .token = root, .body = R"({"use":false})"},
       404,
       52001,
       "no such user"},
      {"switch with a malformed body",
       {.method = "PATCH", .path = "/v1/totp/nvt-ann", .token = ann, .body = "{"},
       400,
       2,
       ""},
      {"verify without a stored key",
       {.method = "GET", .path = "/v1/totp/verify/123456", .token = ann},
       500,
       54002,
       "fail to validate user otp"},
      {"verify for a deleted caller",
       {.method = "GET", .path = "/v1/totp/verify/123456", .token = ghost},
       404,
       54001,
       "no such user"},
      {"verify with key, no key",
       {.method = "POST", .path = "/v1/totp/verify/123456", .token = ann, .body = "{}"},
       400,
       53002,
       "key is empty"},
      {"verify with key, deleted caller",
       {.method = "POST", .path = "/v1/totp/verify/123456", .token = ghost, .body = R"({"key":"JBSWY3DPEHPK3PXP"})"},
       404,
       53001,
       "no such user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = S().Do(c.req);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.json["code"], c.code) << res.body;
    if (!c.msg.empty()) {
      EXPECT_EQ(res.json["msg"], c.msg);
    }
  }
  // An administrator makes a key for another user, labelled with that user.
  auto gen = S().Do({.method = "PUT", .path = "/v1/totp/nvt-bob", .token = root});
  ASSERT_EQ(gen.status, 200) << gen.body;
  auto png = base64::Decode(gen.json["qr"].get<std::string>());
  ASSERT_TRUE(png.has_value());
  // The administrator's token made the request, yet the label has to name the user whose app will
  // hold the key.
  EXPECT_TRUE(ReadQR(*png, S().Root()).starts_with("otpauth://totp/nuvaro-test:nvt-bob?"));
  // An administrator switches another user's factor; his own token is re-signed.
  auto sw = S().Do(
      {.method = "PATCH", .path = "/v1/totp/nvt-bob", .token = root, .body = json{{"key", gen.json["key"]}}.dump()});
  ASSERT_EQ(sw.status, 200) << sw.body;
  EXPECT_EQ(StoredKey("nvt-bob"), gen.json["key"]);
  // Re-signing starts from the caller's claims, so the administrator does not receive a token for
  // the other user.
  EXPECT_EQ((*DecodeJWT(sw.json["access"]))["userID"], "nvt-root");
  // A stored key answers a wrong code with 403.
  auto bob = S().Token("nvt-bob", "USER", {{"needOTP", true}});
  // The same route answered 500 for a user without a key; with one stored, a mismatch is the
  // caller's error and gives 403.
  auto wrong = S().Get("/v1/totp/verify/" + WrongCode(gen.json["key"]), bob);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.json, (json{{"code", 54001}, {"msg", "TOTP code not match"}}));
}

// Six digits are few: after a run of wrong codes the caller's codes are not
// checked for a while, so guessing through a pending token does not pay.
TEST_F(TOTPRoutes, WrongCodesInARowStopTheGuessing) {
  // Users of this test alone: what the server remembers of codes outlives a test.
  ASSERT_TRUE(S().AddUser("nvt-guess1", "USER", "EDIT", "SYSTEM", kPwd));
  ASSERT_TRUE(S().AddUser("nvt-guess2", "USER", "EDIT", "SYSTEM", kPwd));
  const std::string key = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  // Written straight to the database to skip enrolment. Both users get the same key, so the last
  // check shows that the pause goes by user and not by key.
  ASSERT_TRUE(S().DB()->Exec("update tbl_user set f_totp_key='" + key + "' where f_id in ('nvt-guess1','nvt-guess2')"));
  auto ann = Login("nvt-guess1");
  auto bob = Login("nvt-guess2");
  ASSERT_EQ(ann.json["needOTP"], true);
  const std::string pending = ann.json["access"];

  // Five is kMaxWrong. The pause check sees counts 0 to 4 for these requests, so each code is
  // still compared; the fifth brings the count to 5.
  for (int i = 0; i < 5; ++i) {
    auto r = S().Get("/v1/totp/verify/" + WrongCode(key), pending);
    EXPECT_EQ(r.status, 403) << r.body;
  }
  // This code is correct, but with the count at 5 the handler answers before comparing it. The
  // body equals that of a wrong code, so only the log line shows that the pause was the cause.
  auto right = S().Get("/v1/totp/verify/" + OathCode(key), pending);
  EXPECT_EQ(right.status, 403) << "a guess after a run of wrong codes was checked";
  EXPECT_EQ(right.json, (json{{"code", 54001}, {"msg", "TOTP code not match"}}));
  EXPECT_FALSE(right.json.contains("access"));
  EXPECT_TRUE(S().WaitLog("fail to validate TOTP, too many wrong codes"));

  // Another user's codes are still checked.
  auto other = S().Get("/v1/totp/verify/" + OathCode(key), bob.json["access"]);
  // No wrong code was counted for this user, and the refused request above did not record its
  // step.
  EXPECT_EQ(other.status, 200) << other.body;
}

}  // namespace
}  // namespace nuvaro::restapi::totp
