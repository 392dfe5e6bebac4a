/*
 * Sends requests for the three routes to a test server and compares the answers with the recorded
 * program calls, the resolver file, the settings and the log. A recording runner stands in for the
 * system's programs, so no real domain is needed. The fixture points the resolver and Samba paths
 * at the test's folder before it starts the directory package, and puts the old paths back at the
 * end. Resetting the runner between steps makes the first recorded net call the one of the current
 * step.
 */
#include "restapi/ad/ad.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dto/ad/ad.h"
#include "dto/props/props.h"
#include "dto/samba/samba.h"
#include "tests/rest/rest_fixture.h"
#include "tests/support/files.h"

namespace nuvaro::restapi::ad {
namespace {

namespace fs = std::filesystem;
namespace dto = ::nuvaro::ad;
using nlohmann::json;
using resttest::ExpectAnswer;
using resttest::Response;

// The resolver file before a join; a failed join must leave exactly this text.
const std::string kResolv = "nameserver 10.0.0.1\n";
const std::string kSmb = "[global]\n\tworkgroup = OLD\n\tsecurity = user\n";
// Quotes, blanks and shell characters: it must reach net as it is, and only there.
const std::string kPw = "Adm1n p@ss'\"$(id)";

// A complete join body. The validation cases remove or empty one field at a time, so that only
// this field can cause the refusal.
const json kJoin = {{"hostname", "nas01"}, {"server", "192.168.1.10"},   {"domain", "EXAMPLE.COM"},
                    {"workgroup", "WORK"}, {"adminID", "administrator"}, {"adminPW", kPw}};
const json kLeave = {{"server", "192.168.1.10"}, {"adminID", "administrator"}, {"adminPW", kPw}};

// The directory service over the recording runner, with the resolver file
// and the Samba configuration in the test's folder.
class ADRoutes : public resttest::RestTest {
 protected:
  // The base comes first because S() is used right after it, and both paths are set before Init.
  void SetUp() override {
    resttest::RestTest::SetUp();
    // A skip in the base's SetUp ends only that function, so this one has to stop by itself.
    if (IsSkipped()) return;
    resolv = S().Root() + "/etc/resolv.conf";
    smb = S().Root() + "/etc/samba/smb.conf";
    fs::create_directories(S().Root() + "/etc/samba");
    testsupport::PutFile(resolv, kResolv);
    testsupport::PutFile(smb, kSmb);
    // Kept for TearDown, since the paths belong to the packages and outlive this fixture.
    oldResolv = dto::ResolvConfPath();
    oldSmb = samba::SmbConfPath();
    dto::TEST_SetResolvConfPath(resolv);
    samba::TEST_SetSmbConfPath(smb);
    ASSERT_TRUE(dto::Init(logger::Log{}, S().DB()));
    admin = S().Token("root1", "ADMIN");
    user = S().Token("u1", "USER");
  }
  void TearDown() override {
    // Both are still empty when SetUp stopped early, and then there is nothing to put back.
    if (!oldSmb.empty() || !oldResolv.empty()) {
      dto::TEST_SetResolvConfPath(oldResolv);
      samba::TEST_SetSmbConfPath(oldSmb);
    }
    resttest::RestTest::TearDown();
  }
  Response Call(const std::string& method, const std::string& token, const json& body = nullptr) {
    resttest::Request r{.method = method, .path = "/v1/server/ad", .token = token};
    // With a null body the request's body stays unset, as the GET calls need.
    if (!body.is_null()) r.body = body.dump();
    return S().Do(r);
  }
  json Info() { return Call("GET", admin).json; }
  // The password reached net on standard input only, and no log line.
  void ExpectPasswordKept() {
    for (const auto& c : S().Runner().Calls()) {
      // "p@ss" holds no quote, blank or shell character, so it would be found even where the rest
      // of the password had been escaped.
      for (const auto& a : c.Args) EXPECT_EQ(a.find("p@ss"), std::string::npos) << c.Program;
    }
    // Waits for the answer lines first; otherwise the search could pass just because a line was
    // not written yet.
    EXPECT_TRUE(S().WaitAnswersLogged());
    EXPECT_EQ(S().LogText().find("p@ss"), std::string::npos);
  }
  std::string resolv, smb, oldResolv, oldSmb, admin, user;
};

// The whole answer of the info route, so that comparing it also catches a field too many.
json info(const std::string& host, const std::string& server, const std::string& domain, const std::string& wg,
          bool joined) {
  return {{"code", 0},
          {"msg", ""},
          {"ad", {{"hostname", host}, {"server", server}, {"domain", domain}, {"workgroup", wg}, {"joined", joined}}}};
}

TEST_F(ADRoutes, JoinInfoLeave) {
  EXPECT_EQ(Info(), info("", "", "", "", false));

  auto r = Call("PUT", admin, kJoin);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, json({{"code", 0}, {"msg", ""}}));
  auto nets = S().Runner().CallsOf("net");
  // Ends the test here rather than reading nets[0] of an empty list.
  ASSERT_FALSE(nets.empty());
  EXPECT_EQ(nets[0].Args, (std::vector<std::string>{"ads", "join", "-U", "administrator"}));
  EXPECT_EQ(nets[0].Stdin, std::optional<std::string>(kPw + "\n"));
  // The join names the domain's server as a name server in the resolver file.
  EXPECT_NE(testsupport::GetFile(resolv).find("nameserver 192.168.1.10"), std::string::npos);
  EXPECT_EQ(Info(), info("nas01", "192.168.1.10", "EXAMPLE.COM", "WORK", true));
  ASSERT_TRUE(props::Reload());  // stored, not only cached
  EXPECT_TRUE(props::Bool(props::key::ADJoined));

  // Drops the join's calls, so that nets[0] below is the leave.
  S().Runner().Reset();
  r = Call("DELETE", admin, kLeave);
  EXPECT_EQ(r.status, 200) << r.body;
  nets = S().Runner().CallsOf("net");
  ASSERT_FALSE(nets.empty());
  EXPECT_EQ(nets[0].Args, (std::vector<std::string>{"ads", "leave", "-U", "administrator"}));
  EXPECT_EQ(nets[0].Stdin, std::optional<std::string>(kPw + "\n"));
  // The four texts of the last join stay.
  EXPECT_EQ(Info(), info("nas01", "192.168.1.10", "EXAMPLE.COM", "WORK", false));
  ExpectPasswordKept();
  // The parameter log writes the password masked.
  EXPECT_NE(S().LogText().find(R"("adminPW": "***")"), std::string::npos);
}

TEST_F(ADRoutes, FailuresChangeNoSetting) {
  // net ends with exit code 1 and this error text, which must show up in the log but not in the
  // answer.
  S().Runner().OnExit("net", 1, "", "Failed to join domain: bad credentials");
  auto r = Call("PUT", admin, kJoin);
  ExpectAnswer(r, 500, 46001, "fail to join AD");
  EXPECT_EQ(Info(), info("", "", "", "", false));
  EXPECT_EQ(testsupport::GetFile(resolv), kResolv);  // rolled back
  EXPECT_TRUE(S().WaitLog("fail to join AD, "));
  EXPECT_NE(S().LogText().find("bad credentials"), std::string::npos);

  // A join the directory package refuses before any program runs.
  S().Runner().Reset();
  json bad = kJoin;
  // The line break would put a second nameserver line into the resolver file.
  bad["server"] = "192.168.1.10\nnameserver 6.6.6.6";
  ExpectAnswer(Call("PUT", admin, bad), 500, 46001, "fail to join AD");
  EXPECT_TRUE(S().Runner().Calls().empty());

  S().Runner().Reset();
  S().Runner().OnExit("net", 1, "", "not joined");
  ExpectAnswer(Call("DELETE", admin, kLeave), 500, 47001, "fail to leave AD");
  EXPECT_TRUE(S().WaitLog("fail to leave AD, "));
  EXPECT_EQ(Info(), info("", "", "", "", false));
  ExpectPasswordKept();
}

TEST_F(ADRoutes, ValidationAndRule) {
  struct Case {
    std::string name, method;
    json body;
    std::string token;
    int status, code;
    std::string msg;
  };
  // Both helpers take the body by value and leave the shared one as it is. A missing field and an
  // empty one must be answered alike.
  auto without = [](json j, const char* k) {
    j.erase(k);
    return j;
  };
  auto emptied = [](json j, const char* k) {
    j[k] = "";
    return j;
  };
  // The fields are checked before the rule: a user's incomplete join gets 400 with 46006, and only
  // the complete one gets 403 with the family's first code.
  const Case cases[] = {
      {"join without hostname, others missing too", "PUT", json{{"adminPW", "x"}}, admin, 400, 46001,
       "hostname is required"},
      {"join without server", "PUT", without(kJoin, "server"), admin, 400, 46002, "server is required"},
      {"join with an empty domain", "PUT", emptied(kJoin, "domain"), admin, 400, 46003, "domain is required"},
      {"join without workgroup", "PUT", without(kJoin, "workgroup"), admin, 400, 46004, "workgroup is required"},
      {"join without adminID", "PUT", without(kJoin, "adminID"), admin, 400, 46005, "adminID is required"},
      {"join without adminPW", "PUT", without(kJoin, "adminPW"), admin, 400, 46006, "adminPW is required"},
      {"join by a user, incomplete", "PUT", without(kJoin, "adminPW"), user, 400, 46006, "adminPW is required"},
      {"join by a user", "PUT", kJoin, user, 403, 46001, "not allowed authority"},
      {"leave without server", "DELETE", without(kLeave, "server"), admin, 400, 47001, "server is required"},
      {"leave without adminID", "DELETE", without(kLeave, "adminID"), admin, 400, 47002, "adminID is required"},
      {"leave with an empty adminPW", "DELETE", emptied(kLeave, "adminPW"), admin, 400, 47003, "adminPW is required"},
      {"leave by a user", "DELETE", kLeave, user, 403, 47001, "not allowed authority"},
      {"info by a user", "GET", nullptr, user, 403, 45001, "not allowed authority"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.method, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json["code"], c.code) << r.body;
    EXPECT_EQ(r.json["msg"], c.msg);
  }
  // Holds for all cases at once: neither a bad field nor a refused user gets as far as a program.
  EXPECT_TRUE(S().Runner().Calls().empty());
  // Each line starts with the op text of its handler, so the leave route logs "unjoin" here while
  // its failure answer says "leave".
  for (const char* line : {"fail to join AD, not allowed authority, authority=USER",
                           "fail to unjoin AD, not allowed authority, authority=USER",
                           "fail to get AD info, not allowed authority, authority=USER"}) {
    EXPECT_TRUE(S().WaitLog(line)) << line;
  }
  EXPECT_EQ(Info(), info("", "", "", "", false));
  ExpectPasswordKept();
}

}  // namespace
}  // namespace nuvaro::restapi::ad
