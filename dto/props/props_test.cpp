#include "dto/props/props.h"

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testdb.h"
#include "tests/support/db_fixture.h"

namespace nuvaro::props {
namespace {

class Props : public testsupport::ScratchDBTest {
 protected:
  // Starts the cache from the given rows.
  void Start(const std::map<std::string, std::string>& rows) {
    for (const auto& [k, v] : rows) {
      ASSERT_TRUE(db_->Exec("insert into tbl_props(f_name, f_value) values(?, ?)", {k, v}).has_value());
    }
    auto r = Init(db_);
    ASSERT_TRUE(r.has_value()) << r.error().msg;
  }

  // The table as it stands; a NULL value shows as "<null>".
  std::map<std::string, std::string> Table() {
    std::map<std::string, std::string> out;
    auto rows = db_->Query("select f_name, f_value from tbl_props");
    EXPECT_TRUE(rows.has_value());
    if (!rows) return out;
    for (const auto& r : *rows) out[r.Str("f_name")] = r.Get("f_value").value_or("<null>");
    return out;
  }
};

TEST_F(Props, RoundTripThroughFlushAndReload) {
  Start({{"keep", "k"}, {"gone", "g"}});
  Set("text", "hello world");
  SetInt64("neg", -7);
  SetInt("term", 3600);
  SetBool("flag", true);
  Set(key::ADDomain, "corp.example");
  Remove("gone");
  EXPECT_EQ(String("absent", "dflt"), "dflt");  // recorded, written by the Flush
  ASSERT_TRUE(Flush().has_value());

  const std::map<std::string, std::string> want = {
      {"keep", "k"},    {"text", "hello world"},       {"neg", "-7"},      {"term", "3600"},
      {"flag", "true"}, {"ad_domain", "corp.example"}, {"absent", "dflt"},
  };
  EXPECT_EQ(Table(), want);

  ASSERT_TRUE(Reload().has_value());
  EXPECT_EQ(String("text", ""), "hello world");
  EXPECT_EQ(Int64("neg", 0), -7);
  EXPECT_EQ(Int(key::TrashCheckTerm), 3600);  // unrelated key: its default
  EXPECT_EQ(Int("term", 0), 3600);
  EXPECT_TRUE(Bool("flag", false));
  EXPECT_FALSE(Exists("gone"));
  EXPECT_EQ(String(key::ADDomain), "corp.example");
}

TEST_F(Props, GetterDefaultsRecordedOnce) {
  Start({{"empty", ""}, {"bad", "12a"}, {"badbool", "yes"}});
  EXPECT_EQ(String("empty", "x"), "");  // empty text is a value for String
  EXPECT_EQ(Int64("n", 5), 5);
  EXPECT_EQ(Int64("n", 7), 5);  // the first default stays
  EXPECT_TRUE(Bool("b", true));
  EXPECT_TRUE(Bool("b", false));
  EXPECT_EQ(String(key::Hostname), "");
  EXPECT_EQ(Int64("bad", 9), 9);         // unparsable: default, text kept
  EXPECT_FALSE(Bool("badbool", false));  // likewise
  ASSERT_TRUE(Flush().has_value());
  EXPECT_EQ(Table(),
            (std::map<std::string, std::string>{
                {"empty", ""}, {"bad", "12a"}, {"badbool", "yes"}, {"n", "5"}, {"b", "true"}, {"hostname", ""}}));

  // Int64 on an empty text records the default as decimal text.
  EXPECT_EQ(Int64("empty", -3), -3);
  ASSERT_TRUE(Flush().has_value());
  EXPECT_EQ(Table().at("empty"), "-3");
}

TEST_F(Props, ParseRules) {
  Start({});
  struct IntCase {
    const char* text;
    int64_t want;
  };
  const IntCase ints[] = {
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 11},  // one above the range
      {"12a", 11},
      {" 1", 11},
      {"1 ", 11},
      {"+-1", 11},
      {"-", 11},
      {"+", 11},
      {"0x10", 11},
      {"1_000", 11},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.text);
    Set("i", c.text);
    EXPECT_EQ(Int64("i", 11), c.want);
    EXPECT_EQ(String("i", ""), c.text);  // never rewritten by the getter
  }
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    Set("b", t);
    EXPECT_TRUE(Bool("b", false)) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    Set("b", t);
    EXPECT_FALSE(Bool("b", true)) << t;
  }
  for (const char* t : {"tRUE", "yes", " true", "true ", "2"}) {
    Set("b", t);
    EXPECT_TRUE(Bool("b", true)) << t;
    EXPECT_FALSE(Bool("b", false)) << t;
  }
}

TEST_F(Props, RemoveDeletesRowsItNeverSaw) {
  Start({});
  // A row written behind the cache's back after the load.
  ASSERT_TRUE(db_->Exec("insert into tbl_props(f_name, f_value) values('dns_server', '10.0.0.53')").has_value());
  Remove(key::DNSServer.name);
  ASSERT_TRUE(Flush().has_value());
  EXPECT_TRUE(Table().empty());
}

TEST_F(Props, FlushRewritesUntilReload) {
  Start({});
  Set("a", "1");
  ASSERT_TRUE(Flush().has_value());
  ASSERT_TRUE(db_->Exec("delete from tbl_props").has_value());
  ASSERT_TRUE(Flush().has_value());  // still changed: written again
  EXPECT_EQ(Table(), (std::map<std::string, std::string>{{"a", "1"}}));

  ASSERT_TRUE(Reload().has_value());
  ASSERT_TRUE(db_->Exec("delete from tbl_props").has_value());
  ASSERT_TRUE(Flush().has_value());  // nothing changed since the reload
  EXPECT_TRUE(Table().empty());
}

TEST_F(Props, FailedFlushRollsBack) {
  struct Case {
    const char* name;
    const char* trigger;
    bool removeBoom;  // Remove("boom") rather than Set
  };
  const Case cases[] = {
      {"insert refused",
       "CREATE TRIGGER t_refuse BEFORE INSERT ON tbl_props FOR EACH ROW "
       "IF NEW.f_name = 'boom' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'insert refused'; END IF",
       false},
      {"delete refused",
       "CREATE TRIGGER t_refuse BEFORE DELETE ON tbl_props FOR EACH ROW "
       "IF OLD.f_name = 'boom' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'delete refused'; END IF",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->Exec("delete from tbl_props").has_value());
    Start({{"a", "old"}, {"b", "old"}, {"boom", "old"}});
    scratch_->Exec(c.trigger);
    Set("a", "new");
    Remove("b");
    if (c.removeBoom) {
      Remove("boom");  // a delete alone: nothing later would fail in its place
    } else {
      Set("boom", "new");
    }
    auto r = Flush();
    scratch_->Exec("DROP TRIGGER t_refuse");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().msg.find("refused"), std::string::npos) << r.error().msg;
    // Nothing of the flush reached the table, whatever order it ran in.
    EXPECT_EQ(Table(), (std::map<std::string, std::string>{{"a", "old"}, {"b", "old"}, {"boom", "old"}}));
    // The cache keeps the unsaved changes until a Reload drops them.
    EXPECT_EQ(String("a", ""), "new");
    ASSERT_TRUE(Reload().has_value());
    EXPECT_EQ(String("a", ""), "old");
    EXPECT_TRUE(Exists("b"));
  }
}

TEST_F(Props, ReloadFailures) {
  Start({{"a", "1"}});
  Set("pending", "x");
  // An unreadable row stops the load after the rows before it; the
  // changed set is already emptied.
  ASSERT_TRUE(db_->Exec("insert into tbl_props(f_name, f_value) values('b', NULL), ('c', '3')").has_value());
  EXPECT_FALSE(Reload().has_value());
  EXPECT_TRUE(Exists("a"));
  EXPECT_FALSE(Exists("c"));
  EXPECT_FALSE(Exists("pending"));
  ASSERT_TRUE(db_->Exec("delete from tbl_props where f_name in ('b', 'c')").has_value());
  ASSERT_TRUE(Reload().has_value());

  // A failed query changes nothing.
  Set("pending", "x");
  scratch_->Exec("DROP TABLE tbl_props");
  EXPECT_FALSE(Reload().has_value());
  EXPECT_EQ(String("pending", ""), "x");
  EXPECT_EQ(String("a", ""), "1");
}

TEST_F(Props, ConcurrentReadersAndWriters) {
  Start({});
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        SetInt64("n" + std::to_string(t), i);
        (void)Int64(key::TrashMaxTerm);
        (void)Bool(key::UseTrash);
        if (i % 10 == 0) {
          EXPECT_TRUE(Flush().has_value());
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  ASSERT_TRUE(Flush().has_value());
  auto table = Table();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(table.at("n" + std::to_string(t)), "49");
  EXPECT_EQ(table.at("trash_max_term"), "2592000");
  EXPECT_EQ(table.at("use_trash"), "true");
}

}  // namespace
}  // namespace nuvaro::props
