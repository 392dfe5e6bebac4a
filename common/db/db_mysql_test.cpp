// The database handle against the throwaway MariaDB server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "common/db/db.h"
#include "tests/support/db_fixture.h"
#include "tests/support/ports.h"

namespace nuvaro::db {
namespace {

using namespace std::chrono_literals;

// Opening contacts no server, so this succeeds even with wrong credentials; those show up at the
// first statement. On failure it marks the test as failed and returns null, which the caller has
// to check.
std::shared_ptr<DB> mustOpen(const config::DBCfg& cfg) {
  auto db = NewDB(DBTypeMySQL, &cfg);
  EXPECT_TRUE(db) << db.error().msg;
  return db ? *db : nullptr;
}

// The server's id of the session that ran this query. Comparing two results shows whether the pool
// reused a connection or opened a new one; -1 stands for a failed query.
int64_t connID(Querier& q) {
  auto r = q.QueryRow("SELECT CONNECTION_ID() AS id");
  EXPECT_TRUE(r && *r) << (r ? "" : r.error().msg);
  return r && *r ? (*r)->Int("id") : -1;
}

// Each test works in a scratch database of its own.
class MySQLTest : public testsupport::ScratchDBTest {
 protected:
  void SetUp() override {
    ScratchDBTest::SetUp();
    // Returning here leaves other_ null, which is why TearDown tests it before closing.
    if (!Ready()) return;
    cfg_ = scratch_->Cfg();
    other_ = mustOpen(cfg_);
    ASSERT_TRUE(other_);
  }
  void TearDown() override {
    // Closed first, so that this second session is gone when the base fixture cleans up.
    if (other_) other_->Close();
    ScratchDBTest::TearDown();
  }

  // ASSERT_TRUE returns only from this helper: the test is marked as failed but goes on with its
  // next line.
  void exec(std::string_view sql, std::initializer_list<Value> args = {}) {
    auto r = db_->Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  }
  // The result column is named after the expression, hence the lookup of "count(*)". The query
  // goes through db_, so it does not see uncommitted work of a transaction that the test holds
  // open.
  int64_t count(std::string_view table) {
    auto r = db_->QueryRow(fmt::format("SELECT count(*) FROM {}", table));
    EXPECT_TRUE(r && *r);
    return r && *r ? (*r)->Int("count(*)") : -1;
  }

  config::DBCfg cfg_;
  std::shared_ptr<DB> other_;  // a second handle: another session
};

TEST_F(MySQLTest, SessionSettings) {
  // Both conversions depend on the session's time zone. 1970-01-02 00:00:00 is 86400 only in UTC;
  // with a zone of +01:00 it would read 82800.
  auto r = db_->QueryRow(
      "SELECT @@character_set_client AS cs, @@character_set_results AS res, @@collation_connection AS coll, "
      "@@time_zone AS tz, FROM_UNIXTIME(0) AS epoch, UNIX_TIMESTAMP('1970-01-02 00:00:00') AS day");
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().msg);
  const Row& row = **r;
  EXPECT_EQ(row.Str("cs"), "utf8mb4");
  EXPECT_EQ(row.Str("res"), "utf8mb4");
  EXPECT_EQ(row.Str("coll"), "utf8mb4_general_ci");
  EXPECT_EQ(row.Str("tz"), "+00:00");
  EXPECT_EQ(row.Str("epoch"), "1970-01-01 00:00:00");
  EXPECT_EQ(row.Str("day"), "86400");
}

TEST_F(MySQLTest, FourByteUTF8RoundTrip) {
  exec("CREATE TABLE t (f_id VARCHAR(64) PRIMARY KEY, f_name VARCHAR(64)) CHARACTER SET utf8mb4");
  const std::string name = "gr\xF0\x9F\x98\x80n \xF0\x9D\x84\x9E";  // U+1F600, U+1D11E
  exec("INSERT INTO t (f_id, f_name) VALUES (?, ?)", {"a", name});
  // The name is sent as a parameter and read back both as text and as HEX. The HEX column shows
  // the bytes that the server stored, so two conversions that cancel each other out on the way in
  // and out would still be caught.
  auto r = db_->QueryRow("SELECT f_name, HEX(f_name) AS hex FROM t WHERE f_name=?", {name});
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().msg);
  EXPECT_EQ((*r)->Str("f_name"), name);
  // 6772 is "gr", F09F9880 the first four-byte character, 6E20 is "n" and a blank, and F09D849E
  // the second one.
  EXPECT_EQ((*r)->Str("hex"), "6772F09F98806E20F09D849E");
}

// Every column type the system's tables use arrives as the server's text.
TEST_F(MySQLTest, ValuesArriveAsText) {
  exec(
      "CREATE TABLE v (f_seq INT AUTO_INCREMENT PRIMARY KEY, f_big BIGINT UNSIGNED, f_neg BIGINT, f_tiny TINYINT, "
      "f_dec DECIMAL(10,2), f_dbl DOUBLE, f_dt DATETIME, f_dt6 DATETIME(6), f_ts TIMESTAMP NULL, f_date DATE, "
      "f_time TIME, f_json JSON, f_text MEDIUMTEXT, f_blob BLOB, f_null VARCHAR(8))");
  std::string longText(3000, 'x');
  longText += "\xF0\x9F\x98\x80";
  // The length is given because the text holds a NUL byte, at which the constructor without a
  // length would stop after "a".
  const std::string blob("a\0b\xff", 4);
  // 18446744073709551615 does not fit a signed 64-bit integer, so Value sends it as decimal text.
  // f_null is not listed and therefore stays NULL.
  exec(
      "INSERT INTO v (f_big, f_neg, f_tiny, f_dec, f_dbl, f_dt, f_dt6, f_ts, f_date, f_time, f_json, f_text, f_blob) "
      "VALUES (?, ?, ?, ?, ?, ?, '2024-02-29 23:59:58.123456', FROM_UNIXTIME(1700000000), "
      "'2024-02-29', '-838:59:59', ?, ?, ?)",
      {uint64_t{18446744073709551615ULL}, -9223372036854775807LL, -5, "12345678.91", 0.1, "2024-02-29 23:59:58",
       R"({"a": [1, "x"]})", longText, blob});

  // Twice: the second row reuses the grown buffers.
  exec("INSERT INTO v (f_text) VALUES (?)", {std::string(5000, 'y')});
  // Ordering by f_seq fixes which row is which: first the one with all columns and a text of 3004
  // bytes, then the one with 5000 bytes and mostly NULLs.
  auto rows = db_->Query(
      "SELECT *, UNIX_TIMESTAMP(f_dt) AS tsDt, UNIX_TIMESTAMP(f_dt6) AS tsDt6, count(*) OVER () AS n FROM v ORDER BY "
      "f_seq");
  ASSERT_TRUE(rows) << rows.error().msg;
  ASSERT_EQ(rows->size(), 2u);
  const Row& r = (*rows)[0];
  // The times hold because the session runs in UTC: 1700000000 is 2023-11-14 22:13:20.
  // UNIX_TIMESTAMP of the DATETIME(6) column keeps its six decimals, so tsDt6 arrives as a decimal
  // number and not as an integer.
  const std::pair<const char*, std::optional<std::string>> want[] = {
      {"f_seq", "1"},
      {"f_big", "18446744073709551615"},
      {"f_neg", "-9223372036854775807"},
      {"f_tiny", "-5"},
      {"f_dec", "12345678.91"},
      {"f_dbl", "0.1"},
      {"f_dt", "2024-02-29 23:59:58"},
      {"f_dt6", "2024-02-29 23:59:58.123456"},
      {"f_ts", "2023-11-14 22:13:20"},
      {"f_date", "2024-02-29"},
      {"f_time", "-838:59:59"},
      {"f_json", R"({"a": [1, "x"]})"},
      {"f_text", longText},
      {"f_blob", blob},
      {"f_null", std::nullopt},
      {"tsDt", "1709251198"},
      {"tsDt6", "1709251198.123456"},
      {"n", "2"},
  };
  for (const auto& [col, val] : want) {
    SCOPED_TRACE(col);
    // Has is true for f_null as well, although Get gives nothing for it: the column exists, only
    // its value is absent.
    EXPECT_TRUE(r.Has(col));
    EXPECT_EQ(r.Get(col), val);
  }
  // Longer than the 3004 bytes of the first row, so a buffer that had kept its earlier size would
  // cut this text short.
  EXPECT_EQ((*rows)[1].Get("f_text"), std::string(5000, 'y'));
  // The second row set no f_dt. The default of -1 tells the missing value apart from a real 0.
  EXPECT_EQ((*rows)[1].Int("tsDt", -1), -1);  // NULL
}

// The statements of the user store on the real schema: times read as Unix
// seconds in UTC, a missing time as absent.
TEST_F(MySQLTest, UserTableStatements) {
  auto add = db_->Exec(
      "insert into tbl_user(f_id, f_pwd_hash, f_pwd_salt, f_name, f_svc_mode, f_authority, f_acct_type, f_json) "
      "values(?, ?, ?, ?, ?, ?, ?, ?)",
      {"alice", "h", "s", "Alice \xF0\x9F\x98\x80", "ADD_ONLY", "ADMIN", "SYSTEM", "{}"});
  ASSERT_TRUE(add) << add.error().msg;
  // Taken from the client's clock after the insert, while the row is stamped by the server; the
  // tolerance of 5 seconds covers the delay and a small gap between the clocks.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const char* sel =
      "SELECT *, UNIX_TIMESTAMP(f_time_backup) as timeBackup, UNIX_TIMESTAMP(f_time_created) as timeCreated, "
      "UNIX_TIMESTAMP(f_time_updated) as timeUpdated from tbl_user WHERE f_id=?";
  auto r = db_->QueryRow(sel, {"alice"});
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().msg);
  EXPECT_EQ((*r)->Str("f_name"), "Alice \xF0\x9F\x98\x80");
  EXPECT_EQ((*r)->Str("f_authority"), "ADMIN");
  // Neither the key nor the backup time was given in the insert, so both must come back as absent
  // and not as empty text or zero.
  EXPECT_FALSE((*r)->Get("f_totp_key"));
  EXPECT_FALSE((*r)->Get("timeBackup"));
  EXPECT_NEAR((*r)->Int("timeCreated"), now, 5);

  auto stamp = db_->Exec("update tbl_user set f_time_backup=now() where f_id=?", {"alice"});
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->RowsAffected, 1);
  r = db_->QueryRow(sel, {"alice"});
  ASSERT_TRUE(r && *r);
  // The default of -1 is far from the current time, so a value that is still NULL fails the check.
  EXPECT_NEAR((*r)->Int("timeBackup", -1), now, 5);
  // Ids compare byte for byte: a trailing blank is another id.
  auto other = db_->QueryRow(sel, {"alice "});
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  auto n = db_->QueryRow("SELECT count(*) from tbl_user WHERE f_authority='ADMIN'");
  EXPECT_EQ((*n)->Int("count(*)"), 1);
}

TEST_F(MySQLTest, NullIsAbsent) {
  exec("CREATE TABLE t (f_id INT PRIMARY KEY, f_json TEXT, f_empty TEXT)");
  // nullptr binds SQL NULL while "" binds a text of length zero; the checks below show that the
  // two stay distinct on the way back.
  exec("INSERT INTO t VALUES (?, ?, ?)", {1, nullptr, ""});
  auto r = db_->QueryRow("SELECT f_json, f_empty FROM t WHERE f_id=?", {1});
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->Has("f_json"));
  EXPECT_FALSE((*r)->Get("f_json"));
  EXPECT_EQ((*r)->Get("f_empty"), "");  // empty text is not NULL
  // A NULL bound value matches nothing with =.
  auto none = db_->QueryRow("SELECT f_id FROM t WHERE f_json=?", {Value()});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(MySQLTest, RowsAffectedAndInsertID) {
  exec("CREATE TABLE t (f_seq INT AUTO_INCREMENT PRIMARY KEY, f_mode VARCHAR(16))");
  // One statement creates rows 1, 2 and 3. The server reports the first id of a multi-row insert,
  // so LastInsertId is 1, and the single insert that follows gets 4.
  auto ins = db_->Exec("INSERT INTO t (f_mode) VALUES (?), (?), (?)", {"a", "b", "b"});
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->RowsAffected, 3);
  EXPECT_EQ(ins->LastInsertId, 1);  // the first of the statement
  auto one = db_->Exec("INSERT INTO t (f_mode) VALUES (?)", {"c"});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->LastInsertId, 4);

  struct Case {
    const char* sql;
    std::vector<Value> args;
    int64_t affected;
  };
  // The cases build on each other and must run in this order. The table starts as a, b, b, c; the
  // first update changes only the a, the second matches no row, the first delete then finds three
  // b rows and the last one none.
  const Case cases[] = {
      {"UPDATE t SET f_mode=? WHERE f_mode IN ('a', 'b')", {"b"}, 1},  // rows already "b" do not change
      {"UPDATE t SET f_mode=? WHERE f_seq=?", {"z", 999}, 0},
      {"DELETE FROM t WHERE f_mode=?", {"b"}, 3},
      {"DELETE FROM t WHERE f_mode=?", {"b"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = db_->Exec(c.sql, Args(c.args));
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->RowsAffected, c.affected);
  }
}

TEST_F(MySQLTest, ErrorTexts) {
  exec("CREATE TABLE t (f_id VARCHAR(8) PRIMARY KEY)");
  exec("INSERT INTO t VALUES (?)", {"x"});
  struct Case {
    const char* sql;
    std::vector<Value> args;
    const char* prefix;
    ErrKind kind;
  };
  // Each case gives the start of the message and the kind that callers can branch on: a duplicate
  // key is Exist, a wrong number of arguments is Invalid, and other server errors are Other.
  const Case cases[] = {
      {"INSERT INTO t VALUES (?)", {"x"}, "Error 1062: Duplicate entry 'x' for key 'PRIMARY'", ErrKind::Exist},
      {"INSERT INTO nope VALUES (?)", {"x"}, "Error 1146: Table '", ErrKind::Other},
      {"SELEC 1", {}, "Error 1064: You have an error in your SQL syntax", ErrKind::Other},
      {"INSERT INTO t VALUES (?)", {}, "sql: expected 1 arguments, got 0", ErrKind::Invalid},
      // One statement per call: nothing can be stacked behind a value.
      {"INSERT INTO t VALUES ('y'); DROP TABLE t", {}, "Error 1064: ", ErrKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = db_->Exec(c.sql, Args(c.args));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().msg.starts_with(c.prefix)) << r.error().msg;
    EXPECT_EQ(r.error().kind, c.kind);
  }
  // Still just the row from the start, so none of the failed statements had an effect. It also
  // shows that the table was not dropped.
  EXPECT_EQ(count("t"), 1);
  // Errors leave the connection usable.
  EXPECT_EQ(db_->Stats().OpenConnections, 1);
}

TEST_F(MySQLTest, WrongPasswordIsReportedWithoutIt) {
  auto cfg = cfg_;
  // The password holds characters that separate the parts of a connection text, so a piece of it
  // cut off by parsing would show up here as well.
  cfg.UserPW = "not-the-password-@/?";
  auto db = mustOpen(cfg);
  ASSERT_TRUE(db);
  // The first contact with the server, and so the first place where the wrong password can be
  // noticed.
  auto r = db->Ping();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with("Error 1045: Access denied for user")) << r.error().msg;
  EXPECT_EQ(r.error().msg.find(cfg.UserPW), std::string::npos);
  // A connection that failed to log in must not keep its place in the pool's count, or repeated
  // failures would use up a limited pool.
  EXPECT_EQ(db->Stats().OpenConnections, 0);
}

// The credentials reach the server as they are, whatever they hold.
TEST_F(MySQLTest, PasswordWithSeparatorCharacters) {
  std::random_device rd;
  // Users belong to the whole server and not to the scratch database, so a random name keeps
  // parallel runs apart. The number is padded to eight hex digits: 42 gives nvq0000002a.
  std::string user = fmt::format("nvq{:08x}", rd());
  // In the text user:password@tcp(host:port)/name each of these punctuation marks could be taken
  // for a separator. It has no single quote, which would end the literal in the CREATE USER
  // statement below.
  const std::string pw = "p@ss/w?rd:x)(";
  auto made = other_->Exec(fmt::format("CREATE USER '{}'@'%' IDENTIFIED BY '{}'", user, pw));
  if (!made) GTEST_SKIP() << "the test user cannot create users: " << made.error().msg;
  auto cfg = cfg_;
  cfg.UserID = user;
  cfg.UserPW = pw;
  cfg.DBName.clear();  // the new user has no rights on any database
  auto db = mustOpen(cfg);
  // The result is kept and checked only after the user has been dropped: a failing ASSERT leaves
  // the test at once and would leave the user on the server.
  auto r = db->QueryRow("SELECT CURRENT_USER() AS u");
  (void)other_->Exec(fmt::format("DROP USER '{}'@'%'", user));
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().msg);
  EXPECT_EQ((*r)->Str("u"), user + "@%");
}

// Values longer than one 4 MiB packet travel in pieces and read back whole;
// a statement text that cannot fit in one packet is refused unsent.
TEST_F(MySQLTest, LongValuesAndPacketLimit) {
  exec("CREATE TABLE t (f_id INT PRIMARY KEY, f_data LONGBLOB)");
  // One size below the limit of 4194304 bytes, one a single byte above it, and one of 9437184
  // bytes that needs more than two packets.
  for (size_t size : {size_t(3) << 20, (size_t(4) << 20) + 1, size_t(9) << 20}) {
    SCOPED_TRACE(size);
    std::string big(size, 'q');
    // The NUL in the middle catches code that treats the value as a C string, and the different
    // last byte catches a tail that was lost or put in the wrong place.
    big[size / 2] = '\0';
    big.back() = 'z';
    exec("DELETE FROM t");
    exec("INSERT INTO t VALUES (?, ?)", {1, big});
    auto r = db_->QueryRow("SELECT f_data, LENGTH(f_data) AS n FROM t WHERE f_id=?", {1});
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().msg);
    EXPECT_EQ((*r)->Int("n"), static_cast<int64_t>(size));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both values, megabytes each, on a
    // mismatch.
    EXPECT_TRUE((*r)->Str("f_data") == big);
  }
  // The literal alone fills 4194304 bytes and the SQL around it adds 14, so the statement is just
  // over the limit. Unlike a bound value, statement text cannot be sent in pieces.
  std::string sql = "SELECT '" + std::string(4 << 20, 'a') + "' AS a";
  auto tooBig = db_->Query(sql);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().msg,
            "packet for query is too large. Try adjusting the 'max_allowed_packet' variable on the server");
  // Since nothing was sent, the connection is still in step with the server and stays in the pool.
  EXPECT_EQ(db_->Stats().OpenConnections, 1);
  EXPECT_EQ(count("t"), 1);
}

TEST_F(MySQLTest, Transactions) {
  // The engine is named because rollback needs a transactional one; a server whose default is
  // another engine would keep the rows.
  exec("CREATE TABLE t (f_id INT PRIMARY KEY) ENGINE=InnoDB");
  {  // committed
    auto tx = db_->Begin();
    ASSERT_TRUE(tx) << tx.error().msg;
    ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES (?)", {1}));
    ASSERT_TRUE((*tx)->Commit());
  }
  {  // rolled back; meanwhile other connections do not see its work
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES (?)", {2}));
    auto inside = (*tx)->QueryRow("SELECT count(*) AS n FROM t");
    // The transaction sees its own uncommitted row next to the committed one. The count on the
    // next line runs on another connection and sees just the committed row.
    EXPECT_EQ((*inside)->Int("n"), 2);
    EXPECT_EQ(count("t"), 1);
    ASSERT_TRUE((*tx)->Rollback());
    // The first Rollback ended the transaction, so a second one has nothing to act on and must
    // report an error.
    EXPECT_FALSE((*tx)->Rollback());
  }
  {  // destroyed without Commit
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES (?)", {3}));
  }
  EXPECT_EQ(count("t"), 1);
  // The connections came back clean: a statement on them is not inside a transaction.
  auto st = db_->Stats();
  // None of the three endings, commit, rollback or destruction, may leave a connection marked as
  // in use.
  EXPECT_EQ(st.InUse, 0);
  auto r = db_->QueryRow("SELECT @@in_transaction AS t");
  // The default of -1 keeps a missing value from passing as 0, which is the expected answer.
  EXPECT_EQ((*r)->Int("t", -1), 0);
}

TEST_F(MySQLTest, KilledConnectionRecovers) {
  exec("CREATE TABLE t (f_id INT PRIMARY KEY)");
  struct Case {
    const char* name;
    bool exec;
  };
  for (auto c : {Case{"read", false}, Case{"write", true}}) {
    SCOPED_TRACE(c.name);
    int64_t before = connID(*db_);
    // With exactly one idle connection, the next statement has to pick up the one that is about to
    // be killed.
    ASSERT_EQ(db_->Stats().Idle, 1);
    // Sent through the other handle, as a session that kills itself would get an error for its own
    // statement.
    ASSERT_TRUE(other_->Exec(fmt::format("KILL {}", before)));
    // In the write case the INSERT is the first to meet the dead connection. In the read case it
    // is the connID query below.
    if (c.exec) {
      auto r = db_->Exec("INSERT INTO t VALUES (?)", {static_cast<int>(before)});
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(r->RowsAffected, 1);
    }
    int64_t after = connID(*db_);
    // A new id proves that the connection was replaced, and the count of one that the dead one was
    // dropped from the pool.
    EXPECT_NE(after, before);
    EXPECT_EQ(db_->Stats().OpenConnections, 1);
  }
  // Only the write round inserts, so one row means that the recovered statement took effect
  // exactly once.
  EXPECT_EQ(count("t"), 1);
}

// Killed right after the liveness check would pass: the statement itself
// meets the dead connection.
TEST_F(MySQLTest, KilledWhileInUse) {
  // The transaction holds on to one connection, so the id read through it names the session that
  // its next statement will use.
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  int64_t id = connID(**tx);
  ASSERT_TRUE(other_->Exec(fmt::format("KILL {}", id)));
  // Inside the transaction nothing is retried: its work went with the connection.
  auto r = (*tx)->Exec("SELECT 1");
  ASSERT_FALSE(r);
  // Commit has to fail too: success would tell the caller that work was stored which the server
  // has discarded.
  EXPECT_FALSE((*tx)->Commit());
  EXPECT_EQ(db_->Stats().OpenConnections, 0);  // discarded
  // The pool is empty at this point, so the handle must open a new connection, and it works again
  // without being reopened.
  EXPECT_NE(connID(*db_), id);
}

TEST_F(MySQLTest, ConcurrentQueriesFromSixteenThreads) {
  exec("CREATE TABLE t (f_thread INT, f_n INT, PRIMARY KEY (f_thread, f_n))");
  constexpr int kThreads = 16, kRounds = 40;
  // Counted in the threads and checked once after the join, which gives one clear failure instead
  // of output from 16 threads at a time.
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The insert and the query after it may run on different connections of the pool. That
        // works because a statement outside a transaction is committed when it returns.
        auto ins = db_->Exec("INSERT INTO t VALUES (?, ?)", {t, i});
        auto r = db_->QueryRow("SELECT count(*) AS n, max(f_n) AS m FROM t WHERE f_thread=?", {t});
        // Each thread counts only rows with its own number, so the others cannot disturb the
        // result. In the third round i is 2: three rows are there and the largest f_n is 2.
        if (!ins || !r || !*r || (*r)->Int("n") != i + 1 || (*r)->Int("m") != i) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 16 threads with 40 rounds each make 640 rows; a lost or repeated insert would change the sum.
  EXPECT_EQ(count("t"), kThreads * kRounds);
  auto st = db_->Stats();
  EXPECT_EQ(st.InUse, 0);
  // Up to 16 connections may have been open at once, but by default the pool keeps two idle. The
  // next check shows that the surplus was closed and not merely left uncounted.
  EXPECT_LE(st.Idle, 2);
  EXPECT_EQ(st.OpenConnections, st.Idle);
}

// A TCP relay to the test server that can be switched on later: the handle
// points at it while nothing listens.
class Relay {
 public:
  Relay() {
    // Nothing listens there until Start; outside the ephemeral range, so no
    // outgoing connection takes it meanwhile.
    port_ = testsupport::FreePort();
  }
  ~Relay() {
    // The serving loop polls for at most 50 ms at a time, so it sees the flag soon. If Start was
    // never called there is no thread to join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }

  // Binds and listens before the thread is started, so a client can connect as soon as this
  // returns; the kernel queues it until the loop accepts. Must be called at most once, as
  // assigning over a running thread ends the program.
  void Start(std::string host, int upstreamPort) {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(port_), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 8), 0);
    thread_ = std::thread([this, l, host, upstreamPort] { serve(l, host, upstreamPort); });
  }

 private:
  // One thread relays for all connections. The poll list is rebuilt on every pass, with the
  // listener at index 0 and pair i at 1+2i for the client side and 2+2i for the server side; pair
  // 1 is found at 3 and 4.
  void serve(int l, const std::string& host, int upstreamPort) {
    std::vector<std::pair<int, int>> pairs;
    while (!stop_) {
      std::vector<pollfd> fds{{l, POLLIN, 0}};
      for (auto [a, b] : pairs) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // host has to be an IPv4 address in dotted form, because inet_pton does not resolve names.
        sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(upstreamPort))};
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        if (c >= 0 && ::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pairs.emplace_back(c, u);
        } else {
          ::close(c);
          ::close(u);
        }
        // A pair may just have been added that fds has no entries for; going on to the loop below
        // would read past the end of fds. Data waiting on other pairs is picked up by the next
        // poll.
        continue;
      }
      for (size_t i = 0; i < pairs.size(); ++i) {
        auto [a, b] = pairs[i];
        for (auto [from, to, ev] :
             {std::tuple{a, b, fds[1 + 2 * i].revents}, std::tuple{b, a, fds[2 + 2 * i].revents}}) {
          // Any event counts, not only POLLIN: after a hang-up or an error the read returns 0 or
          // fails, and the pair is then shut down.
          if (!ev) continue;
          char buf[65536];
          ssize_t n = ::read(from, buf, sizeof buf);
          // End of input, an error or a short write ends both directions. The sockets are only
          // shut down here and closed after the loop, so a number still listed in pairs cannot be
          // reused for a new connection.
          if (n <= 0 || ::write(to, buf, n) != n) {
            ::shutdown(a, SHUT_RDWR);
            ::shutdown(b, SHUT_RDWR);
          }
        }
      }
    }
    for (auto [a, b] : pairs) {
      ::close(a);
      ::close(b);
    }
    ::close(l);
  }

  int port_ = 0;
  // Set by the destructor on the test's thread and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(MySQLTest, LazyOpenWhileServerUnreachable) {
  // Declared before the handle, so it is destroyed after it and the relay outlives the connections
  // that run through it.
  Relay relay;
  auto cfg = cfg_;
  cfg.Port = relay.Port();
  auto opened = NewDB(DBTypeMySQL, &cfg);
  ASSERT_TRUE(opened) << opened.error().msg;  // nothing is contacted yet
  auto db = *opened;
  EXPECT_EQ(db->Stats().OpenConnections, 0);

  auto r = db->QueryRow("SELECT 1 AS one");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with("Can't connect to server on '127.0.0.1'")) << r.error().msg;
  // The failed attempt leaves nothing behind in the pool's count.
  EXPECT_EQ(db->Stats().OpenConnections, 0);

  relay.Start(cfg_.IP, static_cast<int>(cfg_.Port));
  // The same handle is used again without reopening: each statement makes a new attempt to
  // connect, and the earlier failure is not remembered.
  r = db->QueryRow("SELECT 1 AS one");
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().msg);
  EXPECT_EQ((*r)->Int("one"), 1);
  EXPECT_TRUE(db->Ping());
  db->Close();
}

}  // namespace
}  // namespace nuvaro::db
