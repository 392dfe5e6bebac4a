#include "restapi/event/event.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http/http_test_util.h"
#include "tests/rest/checks.h"
#include "tests/rest/rest_fixture.h"

namespace nuvaro::restapi::event {
namespace {

using nlohmann::json;
using resttest::EventLines;
using resttest::Response;
using Lines = std::vector<std::string>;

class EventRoutes : public resttest::RestTest {
 protected:
  void SetUp() override {
    RestTest::SetUp();
    if (!srv_) return;
    ASSERT_TRUE(S().AddUser("nvt-ann", "USER"));
    ASSERT_TRUE(S().AddUser("nvt-root", "ADMIN"));
    ann_ = S().Token("nvt-ann", "USER");
    root_ = S().Token("nvt-root", "ADMIN");
  }
  Response Put(const std::string& name, std::optional<std::string> body, const std::string& token = "") {
    return S().Do(
        {.method = "PUT", .path = "/v1/event/" + name, .token = token.empty() ? ann_ : token, .body = std::move(body)});
  }
  Response List(const std::string& token, std::optional<std::string> body) {
    return S().Do({.method = "POST", .path = "/v1/events", .token = token, .body = std::move(body)});
  }
  std::string ann_, root_;
};

TEST_F(EventRoutes, AddNamesInAnyCaseUnderTheCallersID) {
  struct Case {
    const char* name;
    const char* body;
    std::string line;
  };
  const Case cases[] = {
      {"mobile_backup", R"({"category":"user","desc":"phone"})", "MOBILE_BACKUP USER nvt-ann 127.0.0.1 phone"},
      {"Login", R"({"category":"Admin"})", "LOGIN ADMIN nvt-ann 127.0.0.1"},
      {"SHARED_ADD", R"({"category":"SAMBA","detail":{"n":1}})", "SHARED_ADD SAMBA nvt-ann 127.0.0.1"},
      // A body that names someone else still records the caller.
      {"user_disable", R"({"category":"user","userID":"nvt-root","ip":"10.0.0.1"})",
       "USER_DISABLE USER nvt-ann 127.0.0.1"},
  };
  Lines want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Put(c.name, std::string(c.body));
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "{\"code\":0,\"msg\":\"\"}\n");
    want.push_back(c.line);
  }
  EXPECT_EQ(EventLines(S()), want);
  auto row = S().DB()->QueryRow("select f_json from tbl_event_log where f_event='SHARED_ADD'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(json::parse((*row)->Values()[0].value_or("")), (json{{"n", 1}}));
  // The mobile backup stamps the caller's backup time.
  auto stamp = S().DB()->QueryRow("select f_time_backup is not null from tbl_user where f_id='nvt-ann'");
  ASSERT_TRUE(stamp && *stamp);
  EXPECT_EQ((*stamp)->Values()[0].value_or(""), "1");
}

TEST_F(EventRoutes, AddRefusals) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
    int code;
    std::string msg;  // "" when only the code is fixed
  };
  const Case cases[] = {
      {"mobile_backup", std::nullopt, 31003, "category is empty"},
      {"mobile_backup", R"({"category":""})", 31003, "category is empty"},
      {"mobile_backup", R"({"category":"Guest"})", 31005, "no such event category, Guest"},
      {"Reboot", R"({"category":"user"})", 31005, "no such event type, Reboot"},
      {"mobile_backup", R"({"category":"user","detail":[1]})", 2, ""},
      {"mobile_backup", R"({"category":5})", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + c.body.value_or("(none)"));
    auto res = Put(c.name, c.body);
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(res.json["code"], c.code) << res.body;
    if (!c.msg.empty()) {
      EXPECT_EQ(res.json["msg"], c.msg);
    }
  }
  EXPECT_TRUE(EventLines(S()).empty());
}

TEST_F(EventRoutes, ListForAdministratorsOnly) {
  for (const char* n : {"login", "mobile_backup", "login"}) ASSERT_EQ(Put(n, R"({"category":"user"})").status, 200);

  // The rule comes first: the body is not read, so a malformed one is not
  // even noticed.
  for (const char* body : {"{", R"({"items":[{"key":"nope","value":1}]})", "{}"}) {
    SCOPED_TRACE(body);
    auto res = List(ann_, std::string(body));
    EXPECT_EQ(res.status, 403) << res.body;
    EXPECT_EQ(res.json, (json{{"code", 35001}, {"msg", "not allowed authority"}}));
  }
  ASSERT_TRUE(S().WaitLog("fail to get event list, not allowed authority, authority=USER"));
  EXPECT_TRUE(S().WaitAnswersLogged());
  EXPECT_EQ(S().LogText().find("\"nope\""), std::string::npos) << "a refused caller's body was read";

  // Nor is it waited for: a large body not yet sent does not hold the
  // refusal back.
  {
    http::testing::Client c(S().Port());
    auto t0 = std::chrono::steady_clock::now();
    c.Send("POST /v1/events HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + ann_ +
           "\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n");
    auto res = c.Read();
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(json::parse(res.body), (json{{"code", 35001}, {"msg", "not allowed authority"}}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(c.Closed());
  }

  auto bad = List(root_, "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["code"], 2);
  auto invalid = List(root_, R"({"items":[{"key":"nope","value":1}]})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.json, (json{{"code", 35001}, {"msg", "invalid param, invalid 'key' in items, nope"}}));

  auto all = List(root_, std::nullopt);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.json["total"], 3);
  ASSERT_EQ(all.json["items"].size(), 3u);
  const json& first = all.json["items"][0];
  EXPECT_EQ(first["userID"], "nvt-ann");
  EXPECT_EQ(first["ip"], "127.0.0.1");
  EXPECT_EQ(first["category"], "USER");
  EXPECT_TRUE(first.contains("timeCreated"));
  auto logins = List(root_, R"({"items":[{"key":"event","value":"LOGIN","cond":"equals"}],"size":1})");
  ASSERT_EQ(logins.status, 200) << logins.body;
  EXPECT_EQ(logins.json["total"], 2);
  EXPECT_EQ(logins.json["items"].size(), 1u);
}

}  // namespace
}  // namespace nuvaro::restapi::event
