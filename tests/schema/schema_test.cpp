// The schema against the statements the server runs, on the throwaway
// MariaDB, through the client library's prepared statements.
#include <mysql.h>

#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/testdb.h"

namespace nuvaro::testsupport {
namespace {

using Param = std::variant<std::nullptr_t, long long, std::string>;
using Row = std::vector<std::optional<std::string>>;

// The result of one statement: rows is filled when it yields a result set, affected when it does
// not.
struct Outcome {
  std::vector<Row> rows;
  unsigned long long affected = 0;
};

// One client connection that turns errors into exceptions. Run uses prepared statements and Query
// sends plain text, both over the same session, so a transaction opened by Query covers the Run
// calls that follow.
class Conn {
 public:
  explicit Conn(const config::DBCfg& cfg) : c_(mysql_init(nullptr)) {
    // The character set has to be chosen before connecting, since the connection is opened with
    // it.
    mysql_optionsv(c_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(c_, cfg.IP.c_str(), cfg.UserID.c_str(), cfg.UserPW.c_str(), cfg.DBName.c_str(),
                            static_cast<unsigned>(cfg.Port), nullptr, 0)) {
      throw std::runtime_error(mysql_error(c_));
    }
  }
  ~Conn() { mysql_close(c_); }

  // One statement with ? placeholders; every result column read as text.
  // Throws with the server's message.
  Outcome Run(const std::string& sql, std::vector<Param> params = {}) {
    MYSQL_STMT* st = mysql_stmt_init(c_);
    // Closes the statement on each way out, including a throw. fail() copies the error text first,
    // while the statement is still open.
    struct Close {
      MYSQL_STMT* s;
      ~Close() { mysql_stmt_close(s); }
    } closer{st};
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) fail(st, sql);
    EXPECT_EQ(mysql_stmt_param_count(st), params.size()) << sql;

    // The binds keep raw pointers into ints, lens and params. All are sized before the loop and
    // not resized afterwards, so the pointers hold until the statement has executed.
    std::vector<MYSQL_BIND> in(params.size());
    std::vector<long long> ints(params.size());
    std::vector<unsigned long> lens(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      in[i] = MYSQL_BIND{};
      // For NULL the type alone is enough; no buffer or length is read.
      if (std::holds_alternative<std::nullptr_t>(params[i])) {
        in[i].buffer_type = MYSQL_TYPE_NULL;
      } else if (auto* n = std::get_if<long long>(&params[i])) {
        ints[i] = *n;
        in[i].buffer_type = MYSQL_TYPE_LONGLONG;
        in[i].buffer = &ints[i];
      } else {
        auto& s = std::get<std::string>(params[i]);
        lens[i] = s.size();
        in[i].buffer_type = MYSQL_TYPE_STRING;
        in[i].buffer = s.data();
        in[i].buffer_length = s.size();
        // The explicit length lets a string carry trailing blanks unchanged, which the exact-match
        // tests rely on.
        in[i].length = &lens[i];
      }
    }
    if (!in.empty() && mysql_stmt_bind_param(st, in.data()) != 0) fail(st, sql);
    if (mysql_stmt_execute(st) != 0) fail(st, sql);

    Outcome out;
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    // After a successful execute, no metadata means the statement returns no result set, as with
    // insert, update and delete.
    if (meta == nullptr) {
      out.affected = mysql_stmt_affected_rows(st);
      return out;
    }
    const unsigned n = mysql_num_fields(meta);
    mysql_free_result(meta);
    std::vector<MYSQL_BIND> res(n);
    // Each column gets 64 KiB. Binding as a string makes the client library convert numbers to
    // text, so a count arrives as "1".
    std::vector<std::vector<char>> bufs(n, std::vector<char>(65536));
    std::vector<unsigned long> rlens(n);
    std::vector<my_bool> nulls(n);
    for (unsigned i = 0; i < n; ++i) {
      res[i] = MYSQL_BIND{};
      res[i].buffer_type = MYSQL_TYPE_STRING;
      res[i].buffer = bufs[i].data();
      res[i].buffer_length = bufs[i].size();
      res[i].length = &rlens[i];
      res[i].is_null = &nulls[i];
    }
    if (mysql_stmt_bind_result(st, res.data()) != 0) fail(st, sql);
    // Rows are not buffered by the client library, so the loop reads to MYSQL_NO_DATA before the
    // connection takes another statement.
    for (;;) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      // 1 is the error result. A truncated row has a code of its own and goes on to be stored, cut
      // to the buffer.
      if (rc == 1) fail(st, sql);
      Row row;
      for (unsigned i = 0; i < n; ++i) {
        // NULL becomes nullopt, which keeps it distinct from an empty string in the comparisons.
        if (nulls[i]) {
          row.push_back(std::nullopt);
        } else {
          // The reported length is that of the full value: 70000 bytes would give 70000 here, so
          // it is limited to the 65536 the buffer holds.
          row.push_back(std::string(bufs[i].data(), std::min<unsigned long>(rlens[i], bufs[i].size())));
        }
      }
      out.rows.push_back(std::move(row));
    }
    return out;
  }

  // Reads no result, so it suits statements that return none, such as START TRANSACTION and
  // ROLLBACK.
  void Query(const std::string& sql) {
    if (mysql_query(c_, sql.c_str()) != 0) throw std::runtime_error(sql + ": " + mysql_error(c_));
  }

 private:
  [[noreturn]] static void fail(MYSQL_STMT* st, const std::string& sql) {
    throw std::runtime_error(fmt::format("{}: {}", sql, mysql_stmt_error(st)));
  }
  MYSQL* c_;
};

// Unix seconds of a DATETIME read through UNIX_TIMESTAMP are "now".
void expectNow(const std::optional<std::string>& v, const char* what) {
  // A failed ASSERT leaves this helper alone, before the empty value is dereferenced; the calling
  // test carries on.
  ASSERT_TRUE(v.has_value()) << what;
  long long t = std::stoll(*v);
  // Both sides are Unix seconds, so the session's time zone plays no part. Five seconds either way
  // allow for a slow run.
  long long now = static_cast<long long>(std::time(nullptr));
  EXPECT_LE(std::llabs(t - now), 5) << what << " = " << *v << ", now " << now;
}

// Gives each test a fresh scratch database and a connection to it. The optionals delay both until
// the database check has passed. conn_ is declared last, so it is destroyed first and the
// connection closes before the database goes.
class Schema : public ::testing::Test {
 protected:
  void SetUp() override {
    NUVARO_REQUIRE_DB();
    db_.emplace();
    conn_.emplace(db_->Cfg());
  }
  std::optional<ScratchDB> db_;
  std::optional<Conn> conn_;
};

TEST_F(Schema, AppliesAgainWithoutHarm) {
  // This row is the witness: applying the schema again must neither fail nor empty the table.
  conn_->Run("insert into tbl_props(f_name, f_value) values(?, ?)", {"hostname", "box"});
  // The whole file once more: every table exists and keeps its rows.
  ASSERT_NO_THROW(db_->Exec(SchemaSQL()));
  auto rows = conn_->Run("select f_name, f_value from tbl_props").rows;
  EXPECT_EQ(rows, (std::vector<Row>{{"hostname", "box"}}));
}

TEST_F(Schema, SettingsFlushIsOneTransaction) {
  auto& c = *conn_;
  c.Run("insert into tbl_props(f_name, f_value) values(?, ?)", {"use_trash", "true"});
  // A flush that fails half-way rolls back: the delete of use_trash is undone.
  c.Query("START TRANSACTION");
  c.Run("delete from tbl_props where f_name=?", {"use_trash"});
  c.Run("insert into tbl_props(f_name, f_value) values(?, ?)", {"use_trash", "false"});
  // There is no such row yet, and deleting nothing is not an error. Delete followed by insert
  // therefore works for new and existing names alike.
  c.Run("delete from tbl_props where f_name=?", {"disk_max_ratio"});
  c.Run("insert into tbl_props(f_name, f_value) values(?, ?)", {"disk_max_ratio", "90"});
  // The name was inserted with 90 just above, so the unique key refuses 95. That undoes the one
  // statement and leaves the transaction open, which is why an explicit ROLLBACK follows.
  EXPECT_THROW(c.Run("insert into tbl_props(f_name, f_value) values(?, ?)", {"disk_max_ratio", "95"}),
               std::runtime_error)
      << "one row per name";
  c.Query("ROLLBACK");
  auto rows = c.Run("select f_name, f_value from tbl_props").rows;
  ASSERT_EQ(rows.size(), 1u);
  // The old value "true" is back and disk_max_ratio is gone, so the table's engine must support
  // transactions.
  EXPECT_EQ(rows[0], (Row{"use_trash", "true"}));

  // Names are exact; a value may be empty or (in a damaged row) NULL.
  c.Run("insert into tbl_props(f_name, f_value) values(?, ?)", {"Use_Trash", ""});
  // The trailing blank makes this a third name. A collation that ignores trailing blanks would
  // refuse it as a duplicate of use_trash.
  c.Run("insert into tbl_props(f_name, f_value) values(?, ?)", {"use_trash ", nullptr});
  // The three rows are "use_trash", "Use_Trash" and "use_trash ".
  EXPECT_EQ(c.Run("select f_name, f_value from tbl_props").rows.size(), 3u);
}

TEST_F(Schema, FolderModeLookupIsExact) {
  auto& c = *conn_;
  c.Run("insert into tbl_folder(f_path, f_svc_mode, f_json) values(?, ?, ?)",
        {"/srv/storage/shared/docs", "ADD_ONLY", "{}"});
  // One lookup path and the number of rows it should find.
  struct Case {
    std::string path;
    size_t rows;
  };
  // A single stored path is tried with near misses. The percent sign in the last one is an
  // ordinary character to "=", and would be a wildcard only under LIKE.
  const Case cases[] = {
      {"/srv/storage/shared/docs", 1},  {"/srv/storage/shared/docs ", 0},  // trailing blank
      {"/srv/storage/shared/Docs", 0},                                     // letter case
      {"/srv/storage/shared/docs/", 0}, {"/srv/storage/shared/do%", 0},
  };
  for (const auto& k : cases) {
    auto rows = c.Run("select f_svc_mode from tbl_folder where f_path=?", {k.path}).rows;
    EXPECT_EQ(rows.size(), k.rows) << "'" << k.path << "'";
  }
  auto rows = c.Run("select f_svc_mode from tbl_folder where f_path=?", {"/srv/storage/shared/docs"}).rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "ADD_ONLY");
}

TEST_F(Schema, UserStatements) {
  auto& c = *conn_;
  const std::string add =
      "insert into tbl_user(f_id, f_pwd_hash, f_pwd_salt, f_name, f_svc_mode, f_authority, f_acct_type, f_json) "
      "values(?, ?, ?, ?, ?, ?, ?, ?)";
  // The hash and salt are just stored and compared as text; nothing here computes them.
  const std::string hash = "n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=";
  const std::string salt = "c2FsdHNhbHRzYWx0c2FsdHNhbHRzYWx0c2FsdHNhbHQ=";
  c.Run(add, {"alice", hash, salt, "Alice", "EDIT", "ADMIN", "SYSTEM", "{}"});
  c.Run(add, {"bob", hash, salt, "", "NONE", "USER", "AD", R"({"dept":"ops"})"});
  c.Run(add, {"Alice", hash, salt, "", "NONE", "USER", "DB", "{}"});   // ids differ by case
  c.Run(add, {"alice ", hash, salt, "", "NONE", "USER", "DB", "{}"});  // and by a trailing blank
  EXPECT_THROW(c.Run(add, {"alice", hash, salt, "", "NONE", "USER", "SYSTEM", "{}"}), std::runtime_error)
      << "a second row for one id";

  // newDBUser
  auto rows = c.Run(
                   "SELECT *, UNIX_TIMESTAMP(f_time_backup) as timeBackup, UNIX_TIMESTAMP(f_time_created) as "
                   "timeCreated, UNIX_TIMESTAMP(f_time_updated) as timeUpdated from tbl_user WHERE f_id=?",
                   {"alice"})
                  .rows;
  ASSERT_EQ(rows.size(), 1u);
  const Row& r = rows[0];
  // The checks below go by position, so adding or moving a column in tbl_user shifts them. The
  // three aliased times follow the table's own columns, at 13 to 15.
  ASSERT_EQ(r.size(), 16u);  // 13 columns and 3 times
  EXPECT_EQ(r[1], "alice");
  EXPECT_EQ(r[2], "Alice");
  EXPECT_EQ(r[6], hash);
  EXPECT_EQ(r[7], salt);
  EXPECT_EQ(r[8], std::nullopt) << "no TOTP key yet";
  EXPECT_EQ(r[13], std::nullopt) << "never backed up";
  expectNow(r[14], "timeCreated");
  expectNow(r[15], "timeUpdated");

  // Init, HasAdmin, DelADUsers and the gateway's lookup.
  rows = c.Run("select f_id from tbl_user where f_authority='ADMIN'").rows;
  EXPECT_EQ(rows, (std::vector<Row>{{"alice"}}));
  // The ids "Alice" and "alice " belong to plain users, so one administrator remains.
  rows = c.Run("SELECT count(*) from tbl_user WHERE f_authority='ADMIN'").rows;
  EXPECT_EQ(rows, (std::vector<Row>{{"1"}}));
  rows = c.Run("select f_id from tbl_user where f_acct_type='AD'").rows;
  EXPECT_EQ(rows, (std::vector<Row>{{"bob"}}));
  rows = c.Run("SELECT f_id FROM tbl_user WHERE f_acct_type = 'AD'").rows;
  EXPECT_EQ(rows.size(), 1u);
  rows = c.Run("select f_authority, f_svc_mode from tbl_user where f_id=?", {"alice"}).rows;
  EXPECT_EQ(rows, (std::vector<Row>{{"ADMIN", "EDIT"}}));

  // Update, TOTPKeyUpdate and the mobile backup stamp.
  auto up = c.Run("update tbl_user set f_pwd_hash=?, f_name=?, f_authority=?, f_svc_mode=?, f_json=? where f_id=?",
                  {hash, "Bob B", "USER", "READ_ONLY", R"({"dept":"dev"})", "bob"});
  // The server counts changed rows, not matched ones, as the connection sets no flag for the
  // latter. The new values must differ from the stored ones to give 1.
  EXPECT_EQ(up.affected, 1u);
  up = c.Run("update tbl_user set f_totp_key=? where f_id=?", {"JBSWY3DPEHPK3PXP", "bob"});
  EXPECT_EQ(up.affected, 1u);
  up = c.Run("update tbl_user set f_time_backup=now() where f_id=?", {"bob"});
  EXPECT_EQ(up.affected, 1u);
  up = c.Run("update tbl_user set f_time_backup=now() where f_id=?", {"nobody"});
  // No matching row gives 0 and no error, which is how a caller can notice an unknown id.
  EXPECT_EQ(up.affected, 0u);
  rows = c.Run(
              "SELECT f_name, f_svc_mode, f_totp_key, f_json, UNIX_TIMESTAMP(f_time_backup) as timeBackup "
              "from tbl_user WHERE f_id=?",
              {"bob"})
             .rows;
  ASSERT_EQ(rows.size(), 1u);
  // Reading the row after all three updates shows that the later ones left the earlier columns
  // alone.
  EXPECT_EQ(rows[0][0], "Bob B");
  EXPECT_EQ(rows[0][1], "READ_ONLY");
  EXPECT_EQ(rows[0][2], "JBSWY3DPEHPK3PXP");
  EXPECT_EQ(rows[0][3], R"({"dept":"dev"})");
  expectNow(rows[0][4], "timeBackup");

  // Del and Count.
  EXPECT_EQ(c.Run("delete from tbl_user where f_id=?", {"alice "}).affected, 1u);
  // Four users were stored, as the second "alice" was refused; removing "alice " leaves 3.
  rows = c.Run("SELECT count(f_seq) FROM tbl_user").rows;
  EXPECT_EQ(rows, (std::vector<Row>{{"3"}}));
  rows = c.Run("select f_id from tbl_user where f_id=?", {"alice"}).rows;
  EXPECT_EQ(rows, (std::vector<Row>{{"alice"}})) << "deleting 'alice ' left 'alice' alone";
}

TEST_F(Schema, ListQueries) {
  auto& c = *conn_;
  const std::string add =
      "insert into tbl_user(f_id, f_pwd_hash, f_pwd_salt, f_name, f_svc_mode, f_authority, f_acct_type, f_json) "
      "values(?, ?, ?, ?, ?, ?, ?, ?)";
  // Makes user00 to user11, the six even ones named "even name" and the six odd ones "Odd Name".
  for (int i = 0; i < 12; ++i) {
    c.Run(add,
          {fmt::format("user{:02}", i), "h", "s", i % 2 ? "Odd Name" : "even name", "EDIT", "USER", "SYSTEM", "{}"});
  }
  const long long now = static_cast<long long>(std::time(nullptr));
  // name like the text, or id equals it, within a creation-time range.
  const std::string base =
      "FROM tbl_user WHERE (f_name like ? or f_id = ?) and (f_time_created >= FROM_UNIXTIME(?) and "
      "f_time_created < FROM_UNIXTIME(?))";
  // An hour on either side of now takes in rows created a moment ago, with room for small clock
  // differences.
  const std::vector<Param> values = {"%odd%", "user00", now - 3600, now + 3600};
  auto count = c.Run("SELECT count(f_seq) " + base, values).rows;
  EXPECT_EQ(count, (std::vector<Row>{{"7"}})) << "6 odd names (any case) and user00";
  auto rows = c.Run(
                   "SELECT *, UNIX_TIMESTAMP(f_time_backup) as timeBackup, UNIX_TIMESTAMP(f_time_created) as "
                   "timeCreated, UNIX_TIMESTAMP(f_time_updated) as timeUpdated " +
                       base + " order by f_seq desc LIMIT 3 OFFSET 1",
                   values)
                  .rows;
  ASSERT_EQ(rows.size(), 3u);
  // Newest first, the matches are user11, 09, 07, 05, 03, 01 and 00. OFFSET 1 skips user11 and
  // LIMIT 3 takes the next three.
  EXPECT_EQ(rows[0][1], "user09");
  EXPECT_EQ(rows[1][1], "user07");
  EXPECT_EQ(rows[2][1], "user05");
  // A range outside the rows' times finds none.
  count = c.Run("SELECT count(f_seq) " + base, {"%odd%", "user00", now + 3600, now + 7200}).rows;
  // The brackets around the OR matter here: without them AND would bind first, and the six odd
  // names would match whatever their time.
  EXPECT_EQ(count, (std::vector<Row>{{"0"}}));

  // The event list: a time key compared with a bare number, sorted by sequence.
  const std::string addEvent =
      "insert into tbl_event_log(f_userid, f_ip, f_category, f_event, f_desc, f_json) values(?, ?, ?, ?, ?, ?)";
  c.Run(addEvent, {"alice", "10.0.0.1", "USER", "LOGIN", "login ok", "null"});
  c.Run(addEvent, {"bob", "10.0.0.2", "ADMIN", "USER_ADD", "", R"({"id":"carol"})"});
  auto ev = c.Run(
                 "SELECT f_userid, f_ip, f_category, f_event, f_desc, f_json, UNIX_TIMESTAMP(f_time_created) as "
                 "timeCreated FROM tbl_event_log WHERE f_desc like ? and f_time_created >= ? order by f_seq asc",
                 {"%LOGIN%", 0LL})
                .rows;
  // "%LOGIN%" finds "login ok", so descriptions compare without regard to case. The other event
  // has an empty description, and the time bound 0 excludes neither.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][0], "alice");
  // This is the four-letter text that was inserted; an SQL NULL would have come back as nullopt.
  EXPECT_EQ(ev[0][5], "null");
  expectNow(ev[0][6], "timeCreated");
  auto evCount = c.Run("SELECT count(f_seq) FROM tbl_event_log WHERE f_userid like ?", {"%ALICE%"}).rows;
  EXPECT_EQ(evCount, (std::vector<Row>{{"0"}})) << "user ids compare exactly, case included";
}

TEST_F(Schema, EventCleanerDeletesUpToTheCutOff) {
  auto& c = *conn_;
  const std::string addEvent =
      "insert into tbl_event_log(f_userid, f_ip, f_category, f_event, f_desc, f_json) values(?, ?, ?, ?, ?, ?)";
  c.Run(addEvent, {"a", "ip", "USER", "LOGIN", "", "null"});
  c.Run(addEvent, {"b", "ip", "USER", "LOGIN", "", "null"});
  // Age one row: it was created at the cut-off exactly.
  c.Run("update tbl_event_log set f_time_created=FROM_UNIXTIME(?) where f_userid=?", {1000000000LL, "a"});
  auto del = c.Run("delete from tbl_event_log where f_time_created <= FROM_UNIXTIME(?)", {1000000000LL});
  // Row a sits exactly on the cut-off and goes because the comparison is <=; with < the count
  // would be 0. Row b was created just now and stays.
  EXPECT_EQ(del.affected, 1u);
  auto rows = c.Run("select f_userid from tbl_event_log").rows;
  EXPECT_EQ(rows, (std::vector<Row>{{"b"}}));
}

TEST_F(Schema, SharedFolderStatements) {
  auto& c = *conn_;
  c.Run("insert into tbl_folder(f_path, f_svc_mode, f_json) values(?, ?, ?)",
        {"/s/shared/team", "EDIT", R"({"validUsers":"alice @staff"})"});
  c.Run("insert into tbl_folder(f_path, f_svc_mode, f_json) values(?, ?, ?)", {"/s/shared/x", "WORM", "{}"});
  // The path alone is the key, so a different mode does not make the second row acceptable.
  EXPECT_THROW(
      c.Run("insert into tbl_folder(f_path, f_svc_mode, f_json) values(?, ?, ?)", {"/s/shared/x", "EDIT", "{}"}),
      std::runtime_error);
  // The creation time comes from the column default.
  auto one = c.Run("select f_svc_mode, f_json, UNIX_TIMESTAMP(f_time_updated) from tbl_folder where f_path=?",
                   {"/s/shared/team"})
                 .rows;
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0][0], "EDIT");
  EXPECT_EQ(one[0][1], R"({"validUsers":"alice @staff"})");
  expectNow(one[0][2], "timeUpdated");

  // A rename changes the key in place: the first parameter is the new path and the last one the
  // old path that finds the row.
  EXPECT_EQ(c.Run("update tbl_folder set f_path=?, f_svc_mode=?, f_json=?, f_time_updated=now() where f_path=?",
                  {"/s/shared/team2", "READ_ONLY", "{}", "/s/shared/team"})
                .affected,
            1u);
  // The same update without a rename, where the path serves just to find the row.
  EXPECT_EQ(c.Run("update tbl_folder set f_svc_mode=?, f_json=?, f_time_updated=now() where f_path=?",
                  {"LIST_ONLY", R"({"validUsers":"bob"})", "/s/shared/x"})
                .affected,
            1u);
  auto all =
      c.Run("select f_path, f_svc_mode, f_json, UNIX_TIMESTAMP(f_time_updated) from tbl_folder order by f_path").rows;
  ASSERT_EQ(all.size(), 2u);
  // Sorted by path, team2 comes before x. Two rows in total also show that the rename left no row
  // under the old path.
  EXPECT_EQ(all[0][0], "/s/shared/team2");
  EXPECT_EQ(all[0][1], "READ_ONLY");
  EXPECT_EQ(all[1][1], "LIST_ONLY");
  EXPECT_EQ(c.Run("delete from tbl_folder where f_path=?", {"/s/shared/team2"}).affected, 1u);
  // Deleting the same path again affects nothing and does not throw.
  EXPECT_EQ(c.Run("delete from tbl_folder where f_path=?", {"/s/shared/team2"}).affected, 0u);
}

// Checks the scratch database itself, so it builds one by hand instead of using the fixture. The
// name is kept outside the inner block, because it is needed after the object has gone.
TEST(ScratchDB, IsDroppedWithItsObject) {
  NUVARO_REQUIRE_DB();
  std::string name;
  {
    ScratchDB db;
    name = db.Name();
    EXPECT_TRUE(name.starts_with("nuvaro_t_")) << name;
    // The trigger goes through Exec and is proved by its effect: "abc" is inserted and "ABC" is
    // read back.
    db.Exec("CREATE TRIGGER trg_t BEFORE INSERT ON tbl_props FOR EACH ROW SET NEW.f_value = UPPER(NEW.f_value)");
    Conn c(db.Cfg());
    c.Run("insert into tbl_props(f_name, f_value) values(?, ?)", {"k", "abc"});
    EXPECT_EQ(c.Run("select f_value from tbl_props").rows, (std::vector<Row>{{"ABC"}}));
    // Exec must report a failing statement by throwing, or a broken schema could pass unnoticed.
    EXPECT_THROW(db.Exec("SELECT * FROM no_such_table"), std::runtime_error);
  }
  // Connects with the base test configuration, since the scratch one names a database that should
  // no longer exist. The connection in the block closed before the database was dropped, being
  // declared after it.
  auto cfg = *TestDBCfg();
  Conn c(cfg);
  auto rows = c.Run("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME=?", {name}).rows;
  EXPECT_TRUE(rows.empty()) << name << " still exists";
}

}  // namespace
}  // namespace nuvaro::testsupport
