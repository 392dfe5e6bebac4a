// The database handle without a server: connection texts, rows, the SQLite
// driver, and the pool's rules driven by a scripted driver.

#include "common/db/db.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "common/db/driver.h"
#include "tests/support/tempdir.h"

namespace nuvaro::db {
namespace {

using namespace std::chrono_literals;

config::DBCfg sampleCfg() {
  return config::DBCfg{.IP = "10.0.0.5",
                       .Port = 3307,
                       .UserID = "quill",
                       .UserPW = "s3cr@t/pw?x",
                       .DBName = "quillstow",
                       .Timeout = 5900ms};
}

TEST(NewDB, ConnectionTextTable) {
  struct Case {
    int kind;
    const char* driver;  // of an opened handle
    const char* conn;    // of an opened handle
    const char* err;     // when the open fails
  };
  const Case cases[] = {
      {0, "mysql", "quill:s3cr@t/pw?x@tcp(10.0.0.5:3307)/quillstow?timeout=5s", nullptr},
      {1, "mysql", "quill:s3cr@t/pw?x@tcp(10.0.0.5:3307)/quillstow?timeout=5s", nullptr},
      {2, "sqlite3", "quillstow", nullptr},
      {3, nullptr, nullptr,
       "fail to open SQL, driver name=postgres, donn=user=quill password=*** host=10.0.0.5 port=3307 "
       "dbname=quillstow connect_timeout=5"},
      {4, nullptr, nullptr,
       "fail to open SQL, driver name=sqlserver, donn=sqlserver://quill:***@10.0.0.5:3307/"
       "quillstow?dial+timeout=5"},
      {7, nullptr, nullptr, "fail to open SQL, driver name=, donn="},
      {-1, nullptr, nullptr, "fail to open SQL, driver name=, donn="},
  };
  auto cfg = sampleCfg();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto db = NewDB(static_cast<DBType>(c.kind), &cfg);
    if (c.err) {
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().msg, c.err);
      EXPECT_EQ(db.error().msg.find(cfg.UserPW), std::string::npos);
      continue;
    }
    ASSERT_TRUE(db) << db.error().msg;
    EXPECT_EQ((*db)->Type, c.kind);
    EXPECT_EQ((*db)->DriverName, c.driver);
    EXPECT_EQ((*db)->Conn, c.conn);
    // Opening connects nothing.
    EXPECT_EQ((*db)->Stats().OpenConnections, 0);
    (*db)->Close();
  }
}

TEST(NewDB, MalformedMySQLAddressFailsMasked) {
  auto cfg = sampleCfg();
  cfg.Port = 70000;
  auto db = NewDB(DBTypeMySQL, &cfg);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().msg,
            "fail to open SQL, driver name=mysql, donn=quill:***@tcp(10.0.0.5:70000)/quillstow?timeout=5s");
}

TEST(NewDB, TimeoutCutToWholeSeconds) {
  auto cfg = sampleCfg();
  for (auto [t, want] : {std::pair{999ms, "timeout=0s"}, std::pair{1000ms, "timeout=1s"},
                         std::pair{std::chrono::milliseconds(90'000), "timeout=90s"}}) {
    cfg.Timeout = t;
    auto db = NewDB(DBTypeMySQL, &cfg);
    ASSERT_TRUE(db);
    EXPECT_TRUE((*db)->Conn.ends_with(want)) << (*db)->Conn;
  }
}

TEST(NewDB, NoConfig) {
  auto db = NewDB(DBTypeMySQL, nullptr);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().msg, "cfg is nil");
}

TEST(Value, UnsignedBeyondSignedRangeTravelsAsText) {
  Value small(size_t{42});
  EXPECT_EQ(small.kind(), Value::Kind::Int);
  EXPECT_EQ(small.Int(), 42);
  Value edge(uint64_t{INT64_MAX});
  EXPECT_EQ(edge.kind(), Value::Kind::Int);
  EXPECT_EQ(edge.Int(), INT64_MAX);
  Value big(uint64_t{18446744073709551615ULL});
  EXPECT_EQ(big.kind(), Value::Kind::Text);
  EXPECT_EQ(big.Text(), "18446744073709551615");
}

// ---- rows ----

Row makeRow(std::vector<std::string> cols, std::vector<std::optional<std::string>> vals) {
  return Row(std::make_shared<const std::vector<std::string>>(std::move(cols)), std::move(vals));
}

TEST(Row, ReadsByName) {
  Row r = makeRow({"f_id", "f_json", "count(*)", "timeCreated", "f_flag", "f_rate"},
                  {"alice", std::nullopt, "42", "1700000000.250000", "1", "0.5"});
  EXPECT_TRUE(r.Has("f_json"));
  EXPECT_FALSE(r.Get("f_json"));  // NULL is absent
  EXPECT_EQ(r.Str("f_json", "dflt"), "dflt");
  EXPECT_FALSE(r.Has("nope"));
  EXPECT_EQ(r.Str("f_id"), "alice");
  EXPECT_EQ(r.Int("COUNT(*)"), 42);  // names compare without case
  EXPECT_EQ(r.Int("timeCreated"), 1700000000);
  EXPECT_TRUE(r.Bool("f_flag"));
  EXPECT_DOUBLE_EQ(r.Double("f_rate"), 0.5);
  EXPECT_EQ(Row().Columns().size(), 0u);
  EXPECT_FALSE(Row().Get("x"));
}

TEST(Row, NumberParsingTable) {
  struct Case {
    std::optional<std::string> text;
    int64_t i;
    double d;
    bool b;
  };
  // Defaults: Int -7, Double -0.5, Bool true.
  const Case cases[] = {
      {"0", 0, 0, false},
      {"-12", -12, -12, true},
      {"9223372036854775807", INT64_MAX, 9223372036854775807.0, true},
      {"9223372036854775808", -7, 9223372036854775808.0, true},  // overflow: Int default
      {"12.75", 12, 12.75, true},
      {"12.", 12, 12, true},
      {"12abc", -7, -0.5, true},
      {"", -7, -0.5, true},
      {"true", -7, -0.5, true},
      {"FALSE", -7, -0.5, false},
      {std::nullopt, -7, -0.5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<null>"));
    Row r = makeRow({"v"}, {c.text});
    EXPECT_EQ(r.Int("v", -7), c.i);
    EXPECT_DOUBLE_EQ(r.Double("v", -0.5), c.d);
    EXPECT_EQ(r.Bool("v", true), c.b);
  }
}

// ---- SQLite ----

class SQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.DBName = dir_.Sub("t.db");
    auto db = NewDB(DBTypeSQLite, &cfg_);
    ASSERT_TRUE(db) << db.error().msg;
    db_ = *db;
  }
  void TearDown() override {
    if (db_) db_->Close();
  }

  testsupport::TempDir dir_;
  config::DBCfg cfg_;
  std::shared_ptr<DB> db_;
};

TEST_F(SQLiteTest, RoundTrip) {
  // The file appears with the first statement, not with the open.
  EXPECT_FALSE(std::filesystem::exists(cfg_.DBName));
  ASSERT_TRUE(db_->Exec("create table t(id integer primary key, name text unique, n integer, r real, note text)"));
  EXPECT_TRUE(std::filesystem::exists(cfg_.DBName));

  auto ins =
      db_->Exec("insert into t(name, n, r, note) values(?, ?, ?, ?)", {"gr\xF0\x9F\x98\x80n", 1LL << 40, 2.5, nullptr});
  ASSERT_TRUE(ins) << ins.error().msg;
  EXPECT_EQ(ins->RowsAffected, 1);
  EXPECT_EQ(ins->LastInsertId, 1);
  ASSERT_TRUE(db_->Exec("insert into t(name, n) values(?, ?)", {"b", true}));

  auto row = db_->QueryRow("select id, name, n, r, note from t where name=?", {"gr\xF0\x9F\x98\x80n"});
  ASSERT_TRUE(row) << row.error().msg;
  ASSERT_TRUE(*row);
  EXPECT_EQ((*row)->Str("name"), "gr\xF0\x9F\x98\x80n");
  EXPECT_EQ((*row)->Get("n"), "1099511627776");
  EXPECT_EQ((*row)->Get("r"), "2.5");
  EXPECT_FALSE((*row)->Get("note"));
  EXPECT_EQ((*row)->Columns(), (std::vector<std::string>{"id", "name", "n", "r", "note"}));

  auto none = db_->QueryRow("select id from t where name=?", {"zzz"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto upd = db_->Exec("update t set n=n+1");
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->RowsAffected, 2);

  auto dup = db_->Exec("insert into t(name) values(?)", {"b"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().msg, "UNIQUE constraint failed: t.name");
  EXPECT_EQ(dup.error().kind, ErrKind::Exist);
}

TEST_F(SQLiteTest, StatementErrors) {
  ASSERT_TRUE(db_->Exec("create table t(a text)"));
  struct Case {
    const char* sql;
    std::vector<Value> args;
    const char* err;
  };
  const Case cases[] = {
      {"insert into t(a) values(?)", {}, "sql: expected 1 arguments, got 0"},
      {"insert into t(a) values(?)", {"x", "y"}, "sql: expected 1 arguments, got 2"},
      {"insert into t(a) values('x'); drop table t", {}, "sql: more than one statement"},
      {"select nope from t", {}, "no such column: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = db_->Exec(c.sql, Args(c.args));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.err);
  }
  // A trailing semicolon is not a second statement; nothing above ran.
  ASSERT_TRUE(db_->Exec("insert into t(a) values('z');  "));
  auto rows = db_->Query("select a from t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(SQLiteTest, Transactions) {
  ASSERT_TRUE(db_->Exec("create table t(a integer)"));
  auto count = [&] { return (*db_->QueryRow("select count(*) as n from t"))->Int("n"); };
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx) << tx.error().msg;
    ASSERT_TRUE((*tx)->Exec("insert into t values(1)"));
    ASSERT_TRUE((*tx)->Commit());
    EXPECT_FALSE((*tx)->Commit());  // already done
    EXPECT_EQ((*tx)->Exec("insert into t values(2)").error().msg,
              "sql: transaction has already been committed or rolled back");
  }
  EXPECT_EQ(count(), 1);
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("insert into t values(2)"));
    auto inside = (*tx)->QueryRow("select count(*) as n from t");
    EXPECT_EQ((*inside)->Int("n"), 2);
    ASSERT_TRUE((*tx)->Rollback());
  }
  EXPECT_EQ(count(), 1);
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("insert into t values(3)"));
  }  // dropped without Commit: rolled back
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(db_->Stats().InUse, 0);
}

// Many writers in transactions that read before they write: they must take
// turns rather than fail with a lock error.
TEST_F(SQLiteTest, ConcurrentTransactionsSerialise) {
  ASSERT_TRUE(db_->Exec("create table c(n integer)"));
  ASSERT_TRUE(db_->Exec("insert into c values(0)"));
  constexpr int kThreads = 8, kRounds = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto tx = db_->Begin();
        if (!tx) {
          ++failures;
          continue;
        }
        auto n = (*tx)->QueryRow("select n from c");
        if (!n || !(*tx)->Exec("update c set n=?", {(*n)->Int("n") + 1}) || !(*tx)->Commit()) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ((*db_->QueryRow("select n from c"))->Int("n"), kThreads * kRounds);
}

TEST_F(SQLiteTest, UnopenableFileFailsAtFirstStatement) {
  config::DBCfg cfg{.DBName = dir_.Sub("missing/dir/x.db")};
  auto db = NewDB(DBTypeSQLite, &cfg);
  ASSERT_TRUE(db);
  auto r = (*db)->Exec("create table t(a)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "unable to open database file");
  EXPECT_EQ((*db)->Stats().OpenConnections, 0);
}

// ---- the pool, with a scripted driver ----

// A failure the next statement on any connection suffers.
struct Injected {
  bool dropped;
  bool notRun;
};

struct FakeServer {
  std::mutex mu;
  int connects = 0;
  int closes = 0;
  std::deque<Injected> failures;
  std::vector<std::string> log;  // "<conn>:<sql>"
  // Connect blocks while this is set.
  bool holdConnect = false;
  std::condition_variable cv;
  std::atomic<bool> connectRefused{false};
};

class FakeConn : public detail::DriverConn {
 public:
  FakeConn(FakeServer* s, int id) : s_(s), id_(id) {}
  ~FakeConn() override {
    std::lock_guard lk(s_->mu);
    ++s_->closes;
  }

  bool Alive() override { return !dropped_ && !killed; }

  Result<std::vector<Row>> Query(std::string_view sql, Args) override {
    if (auto e = step(sql)) return std::unexpected(*e);
    return std::vector<Row>{
        Row(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"conn"}), {std::to_string(id_)})};
  }
  Result<ExecResult> Exec(std::string_view sql, Args) override {
    if (auto e = step(sql)) return std::unexpected(*e);
    return ExecResult{.RowsAffected = 1, .LastInsertId = id_};
  }
  Result<void> Ping() override { return okOr(step("PING")); }
  Result<void> Begin() override { return okOr(step("BEGIN")); }
  Result<void> Commit() override { return okOr(step("COMMIT")); }
  Result<void> Rollback() override { return okOr(step("ROLLBACK")); }

  bool killed = false;

 private:
  static Result<void> okOr(std::optional<Error> e) {
    if (e) return std::unexpected(*e);
    return {};
  }
  std::optional<Error> step(std::string_view sql) {
    std::lock_guard lk(s_->mu);
    not_run_ = false;
    if (dropped_) {
      not_run_ = true;
      return Error("Server has gone away");
    }
    if (!s_->failures.empty()) {
      auto f = s_->failures.front();
      s_->failures.pop_front();
      dropped_ = f.dropped;
      not_run_ = f.notRun;
      if (!f.notRun) s_->log.push_back(fmt::format("{}:{}", id_, sql));
      return Error("Lost connection to server during query");
    }
    s_->log.push_back(fmt::format("{}:{}", id_, sql));
    return std::nullopt;
  }
  FakeServer* s_;
  int id_;
};

class FakeDriver : public detail::Driver {
 public:
  explicit FakeDriver(FakeServer* s) : s_(s) {}
  Result<std::unique_ptr<detail::DriverConn>> Connect() override {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return !s_->holdConnect; });
    if (s_->connectRefused) return Err("Can't connect to server on '127.0.0.1' (111)");
    return std::unique_ptr<detail::DriverConn>(new FakeConn(s_, ++s_->connects));
  }

 private:
  FakeServer* s_;
};

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = detail::NewPoolDB(std::make_unique<FakeDriver>(&srv_)); }
  void TearDown() override { db_->Close(); }
  int connects() {
    std::lock_guard lk(srv_.mu);
    return srv_.connects;
  }
  std::vector<std::string> log() {
    std::lock_guard lk(srv_.mu);
    return srv_.log;
  }
  void inject(Injected f) {
    std::lock_guard lk(srv_.mu);
    srv_.failures.push_back(f);
  }
  FakeServer srv_;
  std::shared_ptr<DB> db_;
};

TEST_F(PoolTest, LazyAndReusesIdleConnections) {
  EXPECT_EQ(connects(), 0);
  for (int i = 0; i < 3; ++i) {
    auto r = db_->QueryRow("select 1");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->Str("conn"), "1");
  }
  EXPECT_EQ(connects(), 1);
  auto st = db_->Stats();
  EXPECT_EQ(st.OpenConnections, 1);
  EXPECT_EQ(st.Idle, 1);
  EXPECT_EQ(st.InUse, 0);
}

TEST_F(PoolTest, ConnectFailureSurfacesAndLeavesNothingOpen) {
  srv_.connectRefused = true;
  auto r = db_->Exec("insert x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "Can't connect to server on '127.0.0.1' (111)");
  EXPECT_EQ(db_->Stats().OpenConnections, 0);
  srv_.connectRefused = false;
  EXPECT_TRUE(db_->Exec("insert x"));
}

TEST_F(PoolTest, DroppedConnectionRetryRules) {
  struct Case {
    const char* name;
    bool query;
    std::vector<Injected> failures;
    bool ok;
    std::vector<std::string> log;  // statements that reached a server
    int connects;
  };
  const Case cases[] = {
      {"read on dropped connection runs again on a fresh one", true, {{true, false}}, true, {"1:Q", "2:Q"}, 2},
      {"write that never ran runs again", false, {{true, true}}, true, {"2:W"}, 2},
      {"write that may have run is not repeated", false, {{true, false}}, false, {"1:W"}, 1},
      {"only one retry", true, {{true, true}, {true, true}}, false, {}, 2},
      {"a statement error keeps the connection and is not retried", false, {{false, false}}, false, {"1:W"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv;
    auto db = detail::NewPoolDB(std::make_unique<FakeDriver>(&srv));
    ASSERT_TRUE(db->Exec("warm-up"));  // one idle connection, number 1
    {
      std::lock_guard lk(srv.mu);
      srv.log.clear();
      srv.failures.assign(c.failures.begin(), c.failures.end());
    }
    bool ok = c.query ? db->Query("Q").has_value() : db->Exec("W").has_value();
    EXPECT_EQ(ok, c.ok);
    std::lock_guard lk(srv.mu);
    EXPECT_EQ(srv.log, c.log);
    EXPECT_EQ(srv.connects, c.connects);
    auto st = db->Stats();
    EXPECT_EQ(st.InUse, 0);
    EXPECT_EQ(st.OpenConnections, st.Idle);
  }
}

TEST_F(PoolTest, RetryUsesFreshConnectionNotAnotherIdleOne) {
  // Two idle connections; the first one handed out drops.
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db_->Exec("other"));  // needs a second connection
  ASSERT_TRUE((*tx)->Commit());
  ASSERT_EQ(db_->Stats().Idle, 2);
  inject({true, false});
  ASSERT_TRUE(db_->Query("Q"));
  EXPECT_EQ(connects(), 3);
}

TEST_F(PoolTest, NoRetryInsideTransaction) {
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  inject({true, true});
  EXPECT_FALSE((*tx)->Query("Q"));
  EXPECT_FALSE((*tx)->Commit());  // the connection went with the transaction's work
  EXPECT_EQ(log(), (std::vector<std::string>{"1:BEGIN"}));
  EXPECT_EQ(db_->Stats().OpenConnections, 0);  // discarded, not pooled
}

TEST_F(PoolTest, BeginRetriesOnDroppedConnection) {
  ASSERT_TRUE(db_->Exec("warm-up"));
  inject({true, false});
  auto tx = db_->Begin();
  ASSERT_TRUE(tx) << tx.error().msg;
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(log(), (std::vector<std::string>{"1:warm-up", "1:BEGIN", "2:BEGIN", "2:COMMIT"}));
}

TEST_F(PoolTest, TransactionRollsBackWhenDestroyed) {
  { auto tx = db_->Begin(); }
  EXPECT_EQ(log(), (std::vector<std::string>{"1:BEGIN", "1:ROLLBACK"}));
  EXPECT_EQ(db_->Stats().Idle, 1);
}

TEST_F(PoolTest, ConnectsOutsideThePoolLock) {
  ASSERT_TRUE(db_->Exec("warm-up"));  // connection 1 idle
  auto tx = db_->Begin();             // holds connection 1
  ASSERT_TRUE(tx);
  {
    std::lock_guard lk(srv_.mu);
    srv_.holdConnect = true;
  }
  auto slow = std::async(std::launch::async, [&] { return db_->Exec("slow"); });
  // Wait until the second connection is being opened.
  for (int i = 0; i < 500 && db_->Stats().OpenConnections < 2; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(db_->Stats().OpenConnections, 2);
  // While it connects, the pool still serves: hand connection 1 back and use it.
  ASSERT_TRUE((*tx)->Commit());
  auto fast = std::async(std::launch::async, [&] { return db_->QueryRow("fast"); });
  ASSERT_EQ(fast.wait_for(5s), std::future_status::ready);
  EXPECT_EQ((*fast.get())->Str("conn"), "1");
  {
    std::lock_guard lk(srv_.mu);
    srv_.holdConnect = false;
  }
  srv_.cv.notify_all();
  ASSERT_TRUE(slow.get());
}

TEST_F(PoolTest, MaxOpenMakesCallersWait) {
  db_->SetMaxOpenConns(1);
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  auto waiting = std::async(std::launch::async, [&] { return db_->Exec("after"); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE((*tx)->Commit());
  ASSERT_TRUE(waiting.get());
  EXPECT_EQ(connects(), 1);
  EXPECT_EQ(db_->Stats().MaxOpenConnections, 1);
}

TEST_F(PoolTest, IdleLimitAndDeadIdleConnections) {
  std::vector<std::unique_ptr<Tx>> txs;
  for (int i = 0; i < 5; ++i) txs.push_back(std::move(*db_->Begin()));
  EXPECT_EQ(db_->Stats().OpenConnections, 5);
  for (auto& t : txs) ASSERT_TRUE(t->Commit());
  txs.clear();
  auto st = db_->Stats();
  EXPECT_EQ(st.Idle, 2);  // the default
  EXPECT_EQ(st.OpenConnections, 2);
  db_->SetMaxIdleConns(1);
  EXPECT_EQ(db_->Stats().OpenConnections, 1);
}

TEST_F(PoolTest, ServerClosedIdleConnectionIsReplacedSilently) {
  // A connection whose liveness check fails is never handed out.
  class DyingDriver : public detail::Driver {
   public:
    explicit DyingDriver(FakeServer* s) : inner_(s) {}
    Result<std::unique_ptr<detail::DriverConn>> Connect() override {
      auto c = inner_.Connect();
      if (c) last = static_cast<FakeConn*>(c->get());
      return c;
    }
    FakeDriver inner_;
    FakeConn* last = nullptr;
  };
  auto drv = std::make_unique<DyingDriver>(&srv_);
  auto* d = drv.get();
  auto db = detail::NewPoolDB(std::move(drv));
  ASSERT_TRUE(db->Exec("one"));
  d->last->killed = true;
  auto r = db->QueryRow("two");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Str("conn"), "2");
  EXPECT_EQ(log(), (std::vector<std::string>{"1:one", "2:two"}));
}

TEST_F(PoolTest, CloseRefusesNewWorkAndClosesConnections) {
  ASSERT_TRUE(db_->Exec("one"));
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db_->Exec("two"));  // a second connection, now idle
  db_->Close();
  auto r = db_->Exec("three");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "sql: database is closed");
  EXPECT_EQ(r.error().kind, ErrKind::Closed);
  EXPECT_FALSE(db_->Begin());
  // A transaction under way still finishes; its connection then closes.
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(db_->Stats().OpenConnections, 0);
  std::lock_guard lk(srv_.mu);
  EXPECT_EQ(srv_.closes, 2);
}

}  // namespace
}  // namespace nuvaro::db
