/*
 * Runs list queries against a scratch database to show that the built statements are accepted by
 * the server and return the right rows. The fixture fills the user table, and the tests then go
 * through FromJSON or a plain Query, Validate and Run. They check totals, row order, error texts
 * and the debug lines of both lists.
 */
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dto/list/list.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"
#include "tests/support/db_fixture.h"

namespace nuvaro::list {
namespace {

using nlohmann::json;

class UserList : public testsupport::ScratchDBTest {
 protected:
  void SetUp() override {
    ScratchDBTest::SetUp();
    // Without a ready database the fixture stops here and leaves db_ alone.
    if (!Ready()) return;
    const int64_t t0 = 1750000000;
    struct U {
      const char* id;
      const char* name;
      const char* mode;
      const char* authority;
      int64_t created;
    };
    // The insert order matters: the default sort is f_seq descending, so an unsorted query expects
    // the last one, park, first. The creation times are 100 seconds apart to test range ends, and
    // park's empty name sorts before the others.
    const U users[] = {
        {"admin", "Administrator", "EDIT", "ADMIN", t0},
        {"kim", "Kim Lee", "READ_ONLY", "USER", t0 + 100},
        {"lee", "Lee Park", "EDIT", "USER", t0 + 200},
        {"park", "", "NONE", "USER", t0 + 300},
    };
    for (const auto& u : users) {
      auto r = db_->Exec(
          "insert into tbl_user(f_id, f_name, f_svc_mode, f_authority, f_time_created) values(?, ?, ?, ?, "
          "FROM_UNIXTIME(?))",
          {u.id, u.name, u.mode, u.authority, static_cast<long long>(u.created)});
      ASSERT_TRUE(r.has_value()) << r.error().msg;
    }
  }
};

TEST_F(UserList, StatementsRunOnTheServer) {
  struct Case {
    const char* name;
    std::string body;
    int64_t total;
    std::vector<std::string> ids;
  };
  // The range from t0+100 to t0+300 takes kim and lee but not park, as the end is excluded, and
  // EDIT then leaves lee. By name the order is park, admin, kim, lee, so skipping one and taking
  // two gives admin and kim. The timeBackup case finds nothing because the inserts leave that
  // column unset, and NULL is not greater than 0.
  const Case cases[] = {
      {"empty query", "{}", 4, {"park", "lee", "kim", "admin"}},
      {"name contains", R"({"items":[{"key":"name","value":"lee"}]})", 2, {"lee", "kim"}},
      {"name equals or id equals",
       R"({"or":true,"items":[{"key":"name","value":"Kim Lee","cond":"equals"},{"key":"id","value":"park","cond":"equals"}]})",
       2,
       {"park", "kim"}},
      {"list of ids",
       R"({"items":[{"key":"id","value":["kim","park"],"cond":"equals"}],"sort":"id","asc":true})",
       2,
       {"kim", "park"}},
      {"mode and creation range",
       R"({"items":[{"key":"svcMode","value":"EDIT","cond":"equals"},{"key":"timeCreated","value":[1750000100,1750000300]}]})",
       1,
       {"lee"}},
      {"sort by name, paged", R"({"sort":"name","asc":true,"size":2,"from":1})", 4, {"admin", "kim"}},
      {"sort by mode", R"({"sort":"svcMode","asc":false,"size":1})", 4, {"kim"}},
      {"number on a time column", R"({"items":[{"key":"timeBackup","value":0,"cond":"gt"}]})", 0, {}},
      {"injection through a value", R"({"items":[{"key":"id","value":"x' or '1'='1","cond":"equals"}]})", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = FromJSON(json::parse(c.body));
    ASSERT_TRUE(q.has_value());
    ASSERT_TRUE(Validate(Users, *q).has_value());
    auto p = list::Run(logger::Log{}, *db_, Users, *q);
    ASSERT_TRUE(p.has_value()) << p.error().msg;
    // The total ignores the page: sorting by mode with size 1 still counts 4 users but returns one
    // id.
    EXPECT_EQ(p->total, c.total);
    std::vector<std::string> ids;
    for (const auto& r : p->rows) {
      ids.push_back(r.Str("f_id"));
      EXPECT_TRUE(r.Has("timeCreated"));  // the select's own columns
    }
    EXPECT_EQ(ids, c.ids);
  }
  // The rows carry the Unix times the select converts.
  Query q;
  // Validate sets the page size to 10, so all four users fit and the last row is admin, created at
  // t0.
  ASSERT_TRUE(Validate(Users, q).has_value());
  auto p = list::Run(logger::Log{}, *db_, Users, q);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->rows.back().Int("timeCreated"), 1750000000);
  EXPECT_FALSE(p->rows.back().Get("timeBackup").has_value());
}

TEST_F(UserList, Failures) {
  Query q;
  ASSERT_TRUE(Validate(Users, q).has_value());
  // The count runs first, so with the table gone its error is the one returned.
  scratch_->Exec("DROP TABLE tbl_user");
  auto p = list::Run(logger::Log{}, *db_, Users, q);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().msg.starts_with("fail to get total count, ")) << p.error().msg;
  EXPECT_TRUE(p.error().msg.ends_with(", SELECT count(f_seq) FROM tbl_user")) << p.error().msg;

  // Term errors come back before any statement runs.
  q.Items = {json{{"key", "svcMode"}, {"value", json::array({1, 2})}}};
  // The table is still missing here, so getting the term's message instead of a database error
  // shows that Run stopped in Build.
  p = list::Run(logger::Log{}, *db_, Users, q);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().msg, "unsupported type for range operation: float64");
}

TEST_F(UserList, DebugLines) {
  testsupport::TempDir dir;
  // The level must be "debug", or the lines looked for below would not be written.
  config::LogCfg cfg{dir.Sub("server.log"), "debug", {}};
  auto log = logger::NewLog(&cfg, false, 0, false);
  ASSERT_TRUE(log.has_value()) << log.error().msg;

  auto q = FromJSON(json::parse(R"({"items":[{"key":"id","value":"kim","cond":"equals"}]})"));
  ASSERT_TRUE(q.has_value() && Validate(Users, *q).has_value());
  ASSERT_TRUE(list::Run(*log, *db_, Users, *q).has_value());
  // There is no comparison here, so the bound value shows up in the log as %kim%, unlike the user
  // query's plain kim.
  auto e = FromJSON(json::parse(R"({"items":[{"key":"userID","value":"kim"}],"size":5})"));
  ASSERT_TRUE(e.has_value() && Validate(Events, *e).has_value());
  ASSERT_TRUE(list::Run(*log, *db_, Events, *e).has_value());
  // Flushes the log before the file is read back.
  log->Sync();

  std::ifstream in(cfg.Path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // The user line shows the base only, without order or page; the event line below shows the
  // ordered text with its LIMIT.
  EXPECT_NE(text.find("SELECT * FROM tbl_user WHERE f_id = ? [kim]"), std::string::npos) << text;
  EXPECT_NE(text.find("SELECT f_userid, f_ip, f_category, f_event, f_desc, f_json, UNIX_TIMESTAMP(f_time_created) "
                      "as timeCreated FROM tbl_event_log WHERE f_userid like ? order by f_seq desc LIMIT 5 OFFSET 0 "
                      "[%kim%]"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace nuvaro::list
