/*
 * Runs the event log against a scratch database: events go in through Add or plain SQL, come back
 * through List and leave through Cleaner. The fixture passes its database to Init before a test
 * body runs, since all three methods work on that shared handle. Plain SQL is used where a test
 * needs a chosen creation time, which Add leaves to the database, or a row that NewEvent would
 * refuse. Dropping the table provokes the database errors whose wording is checked.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dto/event/event.h"
#include "tests/support/testdb.h"
#include "tests/support/db_fixture.h"

namespace nuvaro::event {
namespace {

using nlohmann::json;

class EventLog : public testsupport::ScratchDBTest {
 protected:
  void SetUp() override {
    ScratchDBTest::SetUp();
    if (!Ready()) return;
    // Replaces the process-wide handle, so the test works on its own database and not on one left
    // by an earlier test.
    ASSERT_TRUE(Init(db_).has_value());
  }

  // A row with a chosen creation time (Unix seconds).
  void Insert(const std::string& user, const std::string& type, const std::string& desc, int64_t at) {
    // Sets f_time_created, which Add's insert omits. The fixed address and detail are read back at
    // the end of ListFiltersSortsAndPages.
    auto r = db_->Exec(
        "insert into tbl_event_log(f_userid, f_ip, f_category, f_event, f_desc, f_json, f_time_created) "
        "values(?, '10.0.0.1', 'USER', ?, ?, '{\"n\":1}', FROM_UNIXTIME(?))",
        {user, type, desc, static_cast<long long>(at)});
    ASSERT_TRUE(r.has_value()) << r.error().msg;
  }

  // Takes a request body through the full sequence of FromJSON, Validate and List. ASSERT macros
  // need a void function, so failures are recorded with EXPECT and an empty page is returned.
  Page MustList(const char* body) {
    auto q = ListParam::FromJSON(json::parse(body));
    EXPECT_TRUE(q.has_value());
    if (!q) return {};
    auto v = q->Validate();
    EXPECT_TRUE(v.has_value()) << v.error().msg;
    auto p = List(logger::Log{}, *q);
    EXPECT_TRUE(p.has_value()) << p.error().msg;
    return p ? *p : Page{};
  }

  // The description serves as a row's label, so comparing these lists checks both which rows came
  // back and in what order.
  static std::vector<std::string> Descs(const Page& p) {
    std::vector<std::string> out;
    for (const auto& e : p.Items) out.push_back(e.Desc);
    return out;
  }
};

TEST_F(EventLog, AddAndReadBack) {
  auto e = NewEvent("u1", "192.0.2.7", "admin", "user_add", nullptr, "", 0);
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(e->Add().has_value());
  auto row = db_->QueryRow("select f_json from tbl_event_log");
  ASSERT_TRUE(row.has_value() && row->has_value());
  // The column holds the JSON text null, not an SQL NULL, which readRow would refuse.
  EXPECT_EQ((*row)->Str("f_json"), "null");

  e = NewEvent("u2", "192.0.2.8", "USER", "DISK_FULL", json{{"total", 100}, {"free", 1}}, "full", 0);
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(e->Add().has_value());

  auto p = MustList("{}");
  EXPECT_EQ(p.Total, 2);
  ASSERT_EQ(p.Items.size(), 2u);
  EXPECT_EQ(p.Items[0].UserID, "u2");  // newest first
  EXPECT_EQ(p.Items[0].Detail, (json{{"total", 100}, {"free", 1}}));
  EXPECT_EQ(p.Items[0].Category, "USER");
  EXPECT_GT(p.Items[0].Time, 1700000000);  // stamped by the database
  EXPECT_TRUE(p.Items[1].Detail.is_null());
  EXPECT_EQ(p.Items[1].Event, "USER_ADD");
}

TEST_F(EventLog, MobileBackupStampsUser) {
  // The second user is the control: its backup time must stay NULL.
  ASSERT_TRUE(db_->Exec("insert into tbl_user(f_id) values('u1'), ('u2')").has_value());
  auto e = NewEvent("u1", "ip", "user", "mobile_backup", nullptr, "", 0);
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(e->Add().has_value());
  // Both times come from the server's clock in one query, so the client's clock and time zone
  // cannot disturb the comparison.
  auto rows = db_->Query(
      "select f_id, UNIX_TIMESTAMP(f_time_backup) as b, UNIX_TIMESTAMP(now()) as n from tbl_user order by f_id");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  ASSERT_TRUE((*rows)[0].Get("b").has_value());
  EXPECT_LE((*rows)[0].Int("n") - (*rows)[0].Int("b"), 5);
  EXPECT_FALSE((*rows)[1].Get("b").has_value());  // other users untouched

  // A user without a row: the event stays, nothing else changes.
  e = NewEvent("nobody", "ip", "user", "MOBILE_BACKUP", nullptr, "", 0);
  ASSERT_TRUE(e->Add().has_value());
  // Both backup events are counted, although only u1 has a row in tbl_user.
  EXPECT_EQ(MustList("{}").Total, 2);
}

TEST_F(EventLog, AddFailureNamesTheEvent) {
  // Without the table the insert itself fails, which exercises the error path of Add.
  scratch_->Exec("DROP TABLE tbl_event_log");
  auto e = NewEvent("u1", "ip", "admin", "login", nullptr, "", 3);
  ASSERT_TRUE(e.has_value());
  auto r = e->Add();
  ASSERT_FALSE(r.has_value());
  // Only the start is compared, because the rest of the message comes from the database.
  EXPECT_TRUE(r.error().msg.starts_with("fail to write event log, " + e->String() + ", ")) << r.error().msg;
}

TEST_F(EventLog, ListFiltersSortsAndPages) {
  // Rows lie 100 seconds apart. A label joins the user's initial to the row's place in time, so a4
  // is alice's and the newest.
  const int64_t t0 = 1750000000;
  Insert("alice", "LOGIN", "a0", t0);
  Insert("bob", "LOGIN", "b1", t0 + 100);
  Insert("alice", "USER_ADD", "a2", t0 + 200);
  Insert("carol", "DISK_FULL", "c3", t0 + 300);
  Insert("alice", "LOGIN", "a4", t0 + 400);

  struct Case {
    const char* name;
    std::string body;
    // Counts all matches, not just those on the page: the "page" case expects 5 here but lists two
    // rows.
    int64_t total;
    std::vector<std::string> descs;
  };
  // "from" skips rows, not pages: size 2 from 1 passes over a4 and gives c3 and a2. Size -1
  // ignores "from" altogether. A time range includes its start but not its end, so t0+100 to
  // t0+300 keeps b1 and drops c3. It also binds an "or" group as a whole: a0 matches by
  // description but lies before the range, which leaves b1. Items without "cond" match a part of
  // the text.
  const Case cases[] = {
      {"empty query", "{}", 5, {"a4", "c3", "a2", "b1", "a0"}},
      {"page", R"({"size":2,"from":1})", 5, {"c3", "a2"}},
      {"no limit", R"({"size":-1,"from":3})", 5, {"a4", "c3", "a2", "b1", "a0"}},
      {"ascending", R"({"asc":true,"size":2})", 5, {"a0", "b1"}},
      {"sort by user", R"({"sort":"userID","asc":true,"size":-1})", 5, {"a0", "a2", "a4", "b1", "c3"}},
      {"user equals", R"({"items":[{"key":"userID","value":"alice","cond":"equals"}]})", 3, {"a4", "a2", "a0"}},
      {"or group",
       R"({"or":true,"items":[{"key":"userID","value":"bob","cond":"equals"},{"key":"event","value":"DISK_FULL","cond":"equals"}]})",
       2,
       {"c3", "b1"}},
      {"and group",
       R"({"items":[{"key":"userID","value":"alice","cond":"equals"},{"key":"event","value":"LOGIN","cond":"equals"}]})",
       2,
       {"a4", "a0"}},
      {"time range is half open",
       R"({"items":[{"key":"timeCreated","value":[)" + std::to_string(t0 + 100) + "," + std::to_string(t0 + 300) +
           "]}]}",
       2,
       {"a2", "b1"}},
      {"or group with time range",
       R"({"or":true,"items":[{"key":"timeCreated","value":[)" + std::to_string(t0 + 100) + "," +
           std::to_string(t0 + 500) +
           R"(]},{"key":"userID","value":"bob","cond":"equals"},{"key":"desc","value":"a0","cond":"equals"}]})",
       1,
       {"b1"}},
      {"contains", R"({"items":[{"key":"desc","value":"2"}]})", 1, {"a2"}},
      {"injection through a value", R"({"items":[{"key":"userID","value":"x' or '1'='1","cond":"equals"}]})", 0, {}},
      {"wildcards in a value are the user's", R"({"items":[{"key":"userID","value":"a%e"}]})", 3, {"a4", "a2", "a0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MustList(c.body.c_str());
    EXPECT_EQ(p.Total, c.total);
    EXPECT_EQ(Descs(p), c.descs);
  }
  // The loop compares totals and labels only; this reads the other fields of one row, including
  // the time's round trip through the database.
  auto p = MustList(R"({"items":[{"key":"desc","value":"a0","cond":"equals"}]})");
  ASSERT_EQ(p.Items.size(), 1u);
  EXPECT_EQ(p.Items[0].Time, t0);
  EXPECT_EQ(p.Items[0].IP, "10.0.0.1");
  EXPECT_EQ(p.Items[0].Detail, (json{{"n", 1}}));
}

// These rows are written with SQL because NewEvent would refuse the unknown type, and because Add
// could not store text that is not JSON.
TEST_F(EventLog, ListRefusesBadRows) {
  struct Case {
    const char* name;
    const char* category;
    const char* type;
    std::string json;
    const char* err;
  };
  // Builds 4000 nested objects with every brace closed. The syntax is valid, so only the depth can
  // cause the refusal.
  std::string deep;
  for (int i = 0; i < 4000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(4000, '}');
  const Case cases[] = {
      {"detail nested too deep", "USER", "LOGIN", deep, "fail to convert event from db event, "},
      {"unknown type", "USER", "REBOOT", "null", "fail to convert event from db event, no such event type, REBOOT"},
      {"detail not JSON", "USER", "LOGIN", "{oops", "fail to convert event from db event, "},
      {"detail not an object", "USER", "LOGIN", "[1]", "fail to convert event from db event, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves the next bad row alone in the table, so the error cannot stem from an earlier case.
    ASSERT_TRUE(db_->Exec("delete from tbl_event_log").has_value());
    // User and address are left to the table's defaults. The expected prefix is toEvent's, so
    // readRow must have accepted the row.
    ASSERT_TRUE(db_->Exec("insert into tbl_event_log(f_category, f_event, f_desc, f_json) values(?, ?, '', ?)",
                          {c.category, c.type, c.json})
                    .has_value());
    ListParam q;
    auto p = List(logger::Log{}, q);
    ASSERT_FALSE(p.has_value());
    // Compares the start only, since the text after the prefix differs with the kind of bad
    // detail.
    EXPECT_TRUE(p.error().msg.starts_with(c.err)) << p.error().msg;
  }
}

TEST_F(EventLog, CleanerDeletesUpToTheCutOff) {
  const std::time_t now = 1755608400;  // some afternoon
  // Placing the rows relative to the computed cut-off makes the test independent of the machine's
  // time zone.
  const std::time_t cut = CleanBefore(90, now);
  Insert("u", "LOGIN", "old", cut - 86400);
  Insert("u", "LOGIN", "at", cut);
  Insert("u", "LOGIN", "after", cut + 1);
  Insert("u", "LOGIN", "new", now);
  auto n = Cleaner(90, now);
  ASSERT_TRUE(n.has_value()) << n.error().msg;
  // "old" and "at" go, the latter because the comparison includes the cut-off itself; "after"
  // survives by one second.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Descs(MustList("{}")), (std::vector<std::string>{"new", "after"}));

  // 0 days: everything up to the last local midnight.
  n = Cleaner(0, now);
  ASSERT_TRUE(n.has_value());
  // With 0 days the cut-off moves up to today's midnight. That removes "after", while "new" from
  // the afternoon stays.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Descs(MustList("{}")), (std::vector<std::string>{"new"}));

  scratch_->Exec("DROP TABLE tbl_event_log");
  n = Cleaner(1, now);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().msg.starts_with("fail to clean event log, ")) << n.error().msg;
}

}  // namespace
}  // namespace nuvaro::event
