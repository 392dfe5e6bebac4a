/*
 * Checks reading, validating and building of list queries without a database, by comparing texts
 * and bound values. The main test drives a table of JSON bodies through FromJSON, Validate and
 * Build, the order a caller uses, and each case says at which stage it should fail, if at all.
 * Further tests call Build without Validate, check which bodies FromJSON accepts, and check the
 * log form of values. Error messages are compared exactly, so a changed wording in the engine has
 * to be changed here too.
 */
#include "dto/list/list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvaro::list {
namespace {

using nlohmann::json;

// Puts a type mark before each value, so that the number 1 ("i:1") and the text 1 ("s:1") do not
// compare equal. A value bound with the wrong type then fails the test even when it prints the
// same.
std::vector<std::string> Vals(const std::vector<db::Value>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) {
    switch (v.kind()) {
      case db::Value::Kind::Int:
        out.push_back("i:" + std::to_string(v.Int()));
        break;
      case db::Value::Kind::Text:
        out.push_back("s:" + v.Text());
        break;
      case db::Value::Kind::Double:
        out.push_back("d:" + std::to_string(v.Double()));
        break;
      case db::Value::Kind::Null:
        out.push_back("null");
        break;
    }
  }
  return out;
}

// The range term as written for f_time_created, with the start included and the end excluded. Both
// schemas use the same column for the key timeCreated, so cases of both lists can share it.
constexpr const char* kRange = "(f_time_created >= FROM_UNIXTIME(?) and f_time_created < FROM_UNIXTIME(?))";

// One row of the table. At most one of the two error texts is set; where, vals and order matter
// only when both are empty, which is why the failing cases stop after their error.
struct Case {
  const char* name;
  const Schema* schema;
  const char* body;
  // A text here means Validate must refuse the query with exactly this message, and Build is not
  // called.
  std::string validateErr;  // empty: Validate passes
  // A text here means Validate must pass and Build must fail. This pins down which stage reports a
  // mistake.
  std::string buildErr;     // empty: Build passes
  std::string where;
  std::vector<std::string> vals;
  // The default lets most cases leave it out; an empty order is not compared at all, rather than
  // being expected to be empty.
  std::string order = "";  // when set, the ordered text after the base
};

// Validate, then Build: what a handler followed by List does.
TEST(ListQuery, ConditionsToStatement) {
  const std::string R = kRange;
  // The table fixes where each mistake is caught: [1,2,3] on timeCreated passes Validate and fails
  // in Build, while 1e19 inside a list already fails in Validate. In the "or" cases a range can
  // stand before or between the plain keys in the body, yet its values come last, as in x, x, 1,
  // 2. The same kind of value can differ by list: true on a user key fails in Build, false on an
  // event key in Validate.
  const Case cases[] = {
      {"empty query", &Users, "{}", "", "", "", {}, " order by f_seq desc LIMIT 10 OFFSET 0"},
      {"text without cond is contains",
       &Users,
       R"({"items":[{"key":"name","value":"bo"}]})",
       "",
       "",
       " WHERE f_name like ?",
       {"s:%bo%"}},
      {"text equals",
       &Users,
       R"({"items":[{"key":"id","value":"bo","cond":"equals"}]})",
       "",
       "",
       " WHERE f_id = ?",
       {"s:bo"}},
      {"or group then time range",
       &Users,
       R"({"or":true,"items":[{"key":"timeCreated","value":[1,2]},{"key":"name","value":"x","cond":"equals"},{"key":"id","value":"x","cond":"equals"}]})",
       "",
       "",
       " WHERE (f_name = ? or f_id = ?) and " + R,
       {"s:x", "s:x", "i:1", "i:2"}},
      {"and group",
       &Users,
       R"({"items":[{"key":"name","value":"x"},{"key":"authority","value":"ADMIN","cond":"equals"}]})",
       "",
       "",
       " WHERE f_name like ? and f_authority = ?",
       {"s:%x%", "s:ADMIN"}},
      {"time terms always joined with and",
       &Users,
       R"({"or":true,"items":[{"key":"timeCreated","value":[1,2]},{"key":"timeUpdated","value":5,"cond":"lt"}]})",
       "",
       "",
       " WHERE " + R + " and f_time_updated < ?",
       {"i:1", "i:2", "i:5"}},
      {"list of texts",
       &Users,
       R"({"items":[{"key":"id","value":["a","b"],"cond":"equals"}]})",
       "",
       "",
       " WHERE (f_id = ? or f_id = ?)",
       {"s:a", "s:b"}},
      {"list of texts contains",
       &Users,
       R"({"items":[{"key":"id","value":["a","b"]}]})",
       "",
       "",
       " WHERE (f_id like ? or f_id like ?)",
       {"s:%a%", "s:%b%"}},
      {"numbers on a plain key", &Users, R"({"items":[{"key":"svcMode","value":[1,2]}]})", "",
       "unsupported type for range operation: float64"},
      {"range needs two values", &Users, R"({"items":[{"key":"timeCreated","value":[1,2,3]}]})", "",
       "range operation requires exactly 2 values, got 3"},
      {"range end not a number", &Users, R"({"items":[{"key":"timeCreated","value":[1,"a"]}]})", "",
       "end value: unsupported numeric type: string"},
      {"text list with a number", &Users, R"({"items":[{"key":"id","value":["a",1]}]})", "",
       "element at index 1 is not string: float64"},
      {"empty list", &Users, R"({"items":[{"key":"id","value":[]}]})", "", "empty slice provided"},
      {"list of booleans", &Users, R"({"items":[{"key":"id","value":[true]}]})", "",
       "unsupported type for range operation: bool"},
      {"boolean value", &Users, R"({"items":[{"key":"id","value":true}]})", "", "unsupported type: bool"},
      {"null value", &Users, R"({"items":[{"key":"id","value":null}]})", "", "unsupported type: null"},
      {"fraction dropped",
       &Users,
       R"({"items":[{"key":"timeBackup","value":2.9}]})",
       "",
       "",
       " WHERE f_time_backup = ?",
       {"i:2"}},
      {"negative fraction dropped",
       &Users,
       R"({"items":[{"key":"timeBackup","value":-2.9,"cond":"gt"}]})",
       "",
       "",
       " WHERE f_time_backup > ?",
       {"i:-2"}},
      {"largest integer kept exactly",
       &Users,
       R"({"items":[{"key":"timeBackup","value":9223372036854775807,"cond":"lte"}]})",
       "",
       "",
       " WHERE f_time_backup <= ?",
       {"i:9223372036854775807"}},
      {"number above 64 bits", &Users, R"({"items":[{"key":"timeBackup","value":9223372036854775808}]})",
       "invalid 'value' in items, 9223372036854775808"},
      {"float above 64 bits", &Users, R"({"items":[{"key":"timeBackup","value":1e30}]})",
       "invalid 'value' in items, 1e+30"},
      {"range element above 64 bits", &Users, R"({"items":[{"key":"timeCreated","value":[1,1e19]}]})",
       "invalid 'value' in items, 1e+19"},
      {"text with numeric comparison", &Users, R"({"items":[{"key":"name","value":"a","cond":"gt"}]})",
       "invalid 'cond' in items, gt"},
      {"text with range", &Users, R"({"items":[{"key":"name","value":"a","cond":"range"}]})",
       "invalid 'cond' in items, range"},
      {"text list with numeric comparison", &Users, R"({"items":[{"key":"name","value":["a","b"],"cond":"lte"}]})",
       "invalid 'cond' in items, lte"},
      {"single number with range", &Users, R"({"items":[{"key":"timeCreated","value":5,"cond":"range"}]})",
       "invalid 'cond' in items, range"},
      {"range ignores comparison",
       &Users,
       R"({"items":[{"key":"timeCreated","value":[3,4],"cond":"range"}]})",
       "",
       "",
       " WHERE " + R,
       {"i:3", "i:4"}},
      {"missing key", &Users, R"({"items":[{"value":"a"}]})", "not found 'key' in items"},
      {"null item", &Users, R"({"items":[null]})", "not found 'key' in items"},
      {"key not a text", &Users, R"({"items":[{"key":5,"value":"a"}]})", "invalid 'key' in items, 5"},
      {"unknown key", &Users, R"({"items":[{"key":"pwd","value":"a"}]})", "invalid 'key' in items, pwd"},
      {"missing value", &Users, R"({"items":[{"key":"id"}]})", "not found 'value' in items"},
      {"unknown comparison", &Users, R"({"items":[{"key":"id","value":"a","cond":"between"}]})",
       "invalid 'cond' in items, between"},
      {"comparison not a text", &Users, R"({"items":[{"key":"id","value":"a","cond":1}]})",
       "invalid 'cond' in items, 1"},
      {"sort by mode",
       &Users,
       R"({"sort":"svcMode","asc":true})",
       "",
       "",
       "",
       {},
       " order by f_svc_mode asc LIMIT 10 OFFSET 0"},
      {"sort by backup time refused", &Users, R"({"sort":"timeBackup"})", "invalid 'sort', timeBackup"},
      {"no limit ignores from", &Users, R"({"size":-1,"from":5})", "", "", "", {}, " order by f_seq desc"},
      {"negative from becomes 0",
       &Users,
       R"({"size":20,"from":-5})",
       "",
       "",
       "",
       {},
       " order by f_seq desc LIMIT 20 OFFSET 0"},
      {"page",
       &Users,
       R"({"size":20,"from":40,"sort":"seq"})",
       "",
       "",
       "",
       {},
       " order by f_seq desc LIMIT 20 OFFSET 40"},
      // Attempted injections: identifiers only from the tables, values bound.
      {"injection through key", &Users, R"({"items":[{"key":"f_id=f_id or 1=1 --","value":"a"}]})",
       "invalid 'key' in items, f_id=f_id or 1=1 --"},
      {"injection through value",
       &Users,
       R"({"items":[{"key":"id","value":"x' or '1'='1","cond":"equals"}]})",
       "",
       "",
       " WHERE f_id = ?",
       {"s:x' or '1'='1"}},
      {"injection through sort", &Users, R"({"sort":"f_seq; drop table tbl_user"})",
       "invalid 'sort', f_seq; drop table tbl_user"},
      {"injection through comparison", &Users, R"({"items":[{"key":"id","value":"a","cond":"= 1 or 1=1"}]})",
       "invalid 'cond' in items, = 1 or 1=1"},
      // The event list.
      {"event text without cond",
       &Events,
       R"({"items":[{"key":"desc","value":"disk"}]})",
       "",
       "",
       " WHERE f_desc like ?",
       {"s:%disk%"}},
      {"event time gte",
       &Events,
       R"({"items":[{"key":"timeCreated","value":1700000000,"cond":"gte"}]})",
       "",
       "",
       " WHERE f_time_created >= ?",
       {"i:1700000000"}},
      {"event range of three", &Events, R"({"items":[{"key":"timeCreated","value":[1,2.5,"x"]}]})", "",
       "invalid range value, [1 2 0]"},
      {"event range of texts is 0 to 0",
       &Events,
       R"({"items":[{"key":"timeCreated","value":["a","b"]}]})",
       "",
       "",
       " WHERE " + R,
       {"i:0", "i:0"}},
      {"event range on a plain key", &Events, R"({"items":[{"key":"desc","value":[1,2]}]})", "",
       "invalid 'key' in items, desc"},
      {"event boolean refused", &Events, R"({"items":[{"key":"desc","value":false}]})", "unsupported type: bool"},
      {"event null refused", &Events, R"({"items":[{"key":"ip","value":null}]})", "unsupported type: null"},
      {"event object refused", &Events, R"({"items":[{"key":"detail","value":{"a":1}}]})", "unsupported type: object"},
      {"event user key refused", &Events, R"({"items":[{"key":"name","value":"a"}]})", "invalid 'key' in items, name"},
      {"event sort by type",
       &Events,
       R"({"sort":"event","asc":true,"size":5})",
       "",
       "",
       "",
       {},
       " order by f_event asc LIMIT 5 OFFSET 0"},
      {"event or group and range",
       &Events,
       R"({"or":true,"items":[{"key":"userID","value":"u","cond":"equals"},{"key":"timeCreated","value":[10,20]},{"key":"event","value":"LOGIN","cond":"equals"}]})",
       "",
       "",
       " WHERE (f_userid = ? or f_event = ?) and " + R,
       {"s:u", "s:LOGIN", "i:10", "i:20"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = FromJSON(json::parse(c.body));
    // A body that FromJSON refuses is a mistake in the table itself, since bad bodies have their
    // own test further down.
    ASSERT_TRUE(q.has_value()) << q.error().msg;
    // Also sets the default page, which is why the empty body expects LIMIT 10 and a from of -5
    // expects OFFSET 0.
    auto v = Validate(*c.schema, *q);
    if (!c.validateErr.empty()) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().msg, c.validateErr);
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().msg;
    // Works on the query as Validate left it; the same object carries the bound values checked
    // below.
    auto st = Build(*c.schema, *q);
    if (!c.buildErr.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().msg, c.buildErr);
      // A failed build must leave no values behind. The case ["a",1] covers this, as its first
      // text was accepted before the second element was refused.
      EXPECT_TRUE(q->values.empty());
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().msg;
    EXPECT_EQ(st->where, c.where);
    // Compares order as well as content, since the values are matched to the placeholders by
    // position.
    EXPECT_EQ(Vals(q->values), c.vals);
    // Put together from the table name and the expected where text, not from the result, so a
    // mistake in base cannot hide itself.
    std::string base = "FROM " + std::string(c.schema->table) + c.where;
    EXPECT_EQ(st->base, base);
    // The count carries neither order nor page; a LIMIT or an OFFSET there would disturb the
    // total.
    EXPECT_EQ(st->count, "SELECT count(f_seq) " + base);
    if (!c.order.empty()) {
      EXPECT_EQ(st->ordered, base + c.order);
    }
    // The select text is joined on directly, so this also holds the schema to its trailing space.
    EXPECT_EQ(st->list, std::string(c.schema->select) + st->ordered);
  }
}

// Build on its own (a caller that skipped Validate) still never puts request
// text into the statement.
TEST(ListQuery, BuildWithoutValidate) {
  Query q;
  // This sort text stays in the query through all the builds below. The last one succeeds, and
  // shows that an unknown sort gives f_seq instead of reaching the statement.
  q.Sort = "f_seq; drop table tbl_user";
  // A numeric comparison on a text, which Validate would normally catch; here textTerm has to
  // refuse it.
  q.Items.push_back(json{{"key", "name"}, {"value", "a"}, {"cond", "gt"}});
  auto st = Build(Users, q);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().msg, "invalid 'cond' in items, gt");

  // For events Validate refuses a boolean, so this reaches the second check, the one in sqlValue.
  q.Items = {json{{"key", "desc"}, {"value", true}}};
  st = Build(Events, q);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().msg, "unsupported type: bool");

  // The key holds a real column name inside other SQL. Only a whole match counts, so it is
  // refused, and the message repeats the key as it was sent.
  q.Items = {json{{"key", "1=1 or f_id"}, {"value", "a"}}};
  st = Build(Users, q);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().msg, "invalid 'key' in items, 1=1 or f_id");

  // With no conditions left, only the bad sort remains, and that does not make Build fail.
  q.Items.clear();
  st = Build(Users, q);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->ordered, "FROM tbl_user order by f_seq desc");  // size 0 unvalidated: no page
}

TEST(ListQuery, FromJSON) {
  struct Case {
    const char* body;
    bool ok;
  };
  // Null and unknown members are accepted, wrong types are not. The value 1.5 is refused rather
  // than cut to 1, unlike a number inside a condition, and 9223372036854775808 is one more than a
  // signed 64-bit integer can hold.
  const Case cases[] = {
      {"null", true},
      {R"({"items":null,"sort":null})", true},
      {R"({"unknown":1})", true},
      {R"({"from":"1"})", false},
      {R"({"from":1.5})", false},
      {R"({"size":9223372036854775808})", false},
      {R"({"items":{}})", false},
      {R"({"items":[1]})", false},
      {R"({"or":1})", false},
      {R"({"sort":5})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Only success or failure is compared here, not the message.
    EXPECT_EQ(FromJSON(json::parse(c.body)).has_value(), c.ok);
  }
  auto q = FromJSON(
      json::parse(R"({"items":[{"key":"id","value":"a"}],"or":true,"from":3,"size":4,"sort":"id","asc":true})"));
  ASSERT_TRUE(q.has_value());
  // The text must come back the same to the letter, so this also checks the order of the members,
  // in the query and inside the item.
  EXPECT_EQ(String(*q), R"({"items":[{"key":"id","value":"a"}],"or":true,"from":3,"size":4,"sort":"id","asc":true})");
  // An empty query writes its items as null, not [], and shows size 0, because the default of 10
  // is set by Validate and not by reading or writing.
  EXPECT_EQ(String(Query{}), R"({"items":null,"or":false,"from":0,"size":0,"sort":"","asc":false})");
}

TEST(ListQuery, FormatValues) {
  // A text with a space, an integer and a default-made value, which counts as NULL.
  std::vector<db::Value> vs{db::Value("a b"), db::Value(3LL), db::Value()};
  // The space inside "a b" looks just like the one between values, and NULL is written as <nil>.
  EXPECT_EQ(FormatValues(vs), "[a b 3 <nil>]");
  // No values still give the brackets, so a log line for a query without conditions ends in "[]".
  EXPECT_EQ(FormatValues({}), "[]");
}

}  // namespace
}  // namespace nuvaro::list
