// The SQLite driver: the database name is the file.
//
// SQLite lets one writer at a time at the file. Writers of this handle take
// turns at a gate of our own (a transaction holds it from Begin to its end,
// a write outside one for its statement), so they queue instead of polling
// in SQLite's busy handler; transactions also take the file's write lock
// when they begin, so none fails upgrading from reading to writing. Other
// processes at the same file are waited for up to the busy time-out.

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <string_view>

#include "common/db/driver.h"

namespace nuvaro::db::detail {
namespace {

constexpr int kBusyTimeoutMs = 5000;

Error sqliteError(sqlite3* db, int rc) {
  ErrKind kind = ErrKind::Other;
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) kind = ErrKind::Exist;
  if ((rc & 0xff) == SQLITE_BUSY) kind = ErrKind::Timeout;
  return Error(kind, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// A lock that any thread may release: a transaction can end on another
// thread than the one that began it.
class WriteGate {
 public:
  bool Enter() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::milliseconds(kBusyTimeoutMs), [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void Leave() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

std::unexpected<Error> lockedError() { return Err(ErrKind::Timeout, "database is locked"); }

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

bool blankTail(std::string_view rest) {
  for (char c : rest) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

class SQLiteConn : public DriverConn {
 public:
  SQLiteConn(sqlite3* db, std::shared_ptr<WriteGate> gate) : db_(db), gate_(std::move(gate)) {}
  ~SQLiteConn() override {
    if (inTx_) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      gate_->Leave();
    }
    sqlite3_close_v2(db_);
  }

  Result<std::vector<Row>> Query(std::string_view sql, Args args) override {
    auto st = prepare(sql, args);
    if (!st) return std::unexpected(std::move(st.error()));
    sqlite3_stmt* s = st->get();
    int n = sqlite3_column_count(s);
    auto cols = std::make_shared<std::vector<std::string>>();
    cols->reserve(n);
    for (int i = 0; i < n; ++i) cols->emplace_back(sqlite3_column_name(s, i));

    std::vector<Row> rows;
    for (;;) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(sqliteError(db_, rc));
      std::vector<std::optional<std::string>> vals(n);
      for (int i = 0; i < n; ++i) {
        if (sqlite3_column_type(s, i) == SQLITE_NULL) continue;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        int len = sqlite3_column_bytes(s, i);
        vals[i].emplace(text ? text : "", static_cast<size_t>(len));
      }
      rows.emplace_back(cols, std::move(vals));
    }
    return rows;
  }

  Result<ExecResult> Exec(std::string_view sql, Args args) override {
    if (inTx_) return exec(sql, args);
    if (!gate_->Enter()) return lockedError();
    auto r = exec(sql, args);
    gate_->Leave();
    return r;
  }

  Result<void> Ping() override { return {}; }

  Result<void> Begin() override {
    if (!gate_->Enter()) return lockedError();
    auto r = simple("BEGIN IMMEDIATE");
    if (!r) {
      gate_->Leave();
      return r;
    }
    inTx_ = true;
    return r;
  }
  Result<void> Commit() override { return end("COMMIT"); }
  Result<void> Rollback() override { return end("ROLLBACK"); }

 private:
  Result<ExecResult> exec(std::string_view sql, Args args) {
    auto st = prepare(sql, args);
    if (!st) return std::unexpected(std::move(st.error()));
    int rc;
    while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {}
    if (rc != SQLITE_DONE) return std::unexpected(sqliteError(db_, rc));
    return ExecResult{.RowsAffected = sqlite3_changes64(db_), .LastInsertId = sqlite3_last_insert_rowid(db_)};
  }

  // Ends the transaction. When COMMIT cannot finish (a reader of another
  // process outlasts the busy time-out) the work is rolled back, so the
  // connection goes back to the pool clean.
  Result<void> end(const char* sql) {
    auto r = simple(sql);
    if (!r && sqlite3_get_autocommit(db_) == 0) {
      if (!simple("ROLLBACK")) dropped_ = true;
    }
    if (sqlite3_get_autocommit(db_) != 0 || dropped_) {
      inTx_ = false;
      gate_->Leave();
    }
    return r;
  }

  Result<StmtPtr> prepare(std::string_view sql, Args args) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    StmtPtr st(raw);
    if (rc != SQLITE_OK) return std::unexpected(sqliteError(db_, rc));
    if (!st) return Err(ErrKind::Invalid, "sql: empty statement");
    // Like the MySQL side: one statement per call, nothing stacked after it.
    if (!blankTail(std::string_view(tail, sql.data() + sql.size() - tail)))
      return Err(ErrKind::Invalid, "sql: more than one statement");
    int want = sqlite3_bind_parameter_count(raw);
    if (static_cast<size_t>(want) != args.size()) {
      return Errf(ErrKind::Invalid, "sql: expected {} arguments, got {}", want, args.size());
    }
    for (int i = 0; i < want; ++i) {
      const Value& v = args[i];
      switch (v.kind()) {
        case Value::Kind::Null:
          rc = sqlite3_bind_null(raw, i + 1);
          break;
        case Value::Kind::Int:
          rc = sqlite3_bind_int64(raw, i + 1, v.Int());
          break;
        case Value::Kind::Double:
          rc = sqlite3_bind_double(raw, i + 1, v.Double());
          break;
        case Value::Kind::Text:
          // The arguments outlive the statement.
          rc = sqlite3_bind_text64(raw, i + 1, v.Text().data(), v.Text().size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
      }
      if (rc != SQLITE_OK) return std::unexpected(sqliteError(db_, rc));
    }
    return st;
  }

  Result<void> simple(const char* sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    sqlite3_free(msg);
    if (rc != SQLITE_OK) return std::unexpected(sqliteError(db_, rc));
    return {};
  }

  sqlite3* db_;
  std::shared_ptr<WriteGate> gate_;
  bool inTx_ = false;
};

class SQLiteDriver : public Driver {
 public:
  explicit SQLiteDriver(std::string file) : file_(std::move(file)) {}

  Result<std::unique_ptr<DriverConn>> Connect() override {
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      Error e = sqliteError(db, rc);
      sqlite3_close_v2(db);
      return std::unexpected(std::move(e));
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return std::unique_ptr<DriverConn>(new SQLiteConn(db, gate_));
  }

 private:
  std::string file_;
  std::shared_ptr<WriteGate> gate_ = std::make_shared<WriteGate>();
};

}  // namespace

std::unique_ptr<Driver> NewSQLiteDriver(std::string file) { return std::make_unique<SQLiteDriver>(std::move(file)); }

}  // namespace nuvaro::db::detail
