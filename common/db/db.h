#pragma once
// The database handle: a connection pool behind one interface, with a
// MariaDB/MySQL driver and a SQLite driver. Statements use ? placeholders.
// Opening connects nothing; the first statement does.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/error/error.h"

namespace nuvaro::db {

enum DBType : int {
  DBTypeDefault = 0,
  DBTypeMySQL = 1,
  DBTypeSQLite = 2,
  DBTypePostgres = 3,
  DBTypeSQLServer = 4,
};

// A value bound to a ? placeholder.
class Value {
 public:
  enum class Kind { Null, Int, Double, Text };
  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::Int), i_(b ? 1 : 0) {}
  Value(int v) : kind_(Kind::Int), i_(v) {}
  Value(long v) : kind_(Kind::Int), i_(v) {}
  Value(long long v) : kind_(Kind::Int), i_(v) {}
  Value(unsigned v) : kind_(Kind::Int), i_(v) {}
  // Above the signed range the number travels as its decimal text.
  Value(unsigned long v) : Value(static_cast<unsigned long long>(v)) {}
  Value(unsigned long long v)
      : kind_(v <= static_cast<unsigned long long>(INT64_MAX) ? Kind::Int : Kind::Text),
        i_(kind_ == Kind::Int ? static_cast<int64_t>(v) : 0),
        s_(kind_ == Kind::Text ? std::to_string(v) : std::string()) {}
  Value(double v) : kind_(Kind::Double), d_(v) {}
  Value(const char* s) : kind_(Kind::Text), s_(s) {}
  Value(std::string s) : kind_(Kind::Text), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::Text), s_(s) {}

  Kind kind() const { return kind_; }
  int64_t Int() const { return i_; }
  double Double() const { return d_; }
  const std::string& Text() const { return s_; }

 private:
  Kind kind_ = Kind::Null;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
};

using Args = std::span<const Value>;

// One result row; columns are read by name, every value arrives as text and
// NULL as absent.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> cols, std::vector<std::optional<std::string>> vals)
      : cols_(std::move(cols)), vals_(std::move(vals)) {}

  bool Has(std::string_view col) const;                        // the column exists in the result
  std::optional<std::string> Get(std::string_view col) const;  // absent for NULL or unknown
  std::string Str(std::string_view col, std::string def = "") const;
  int64_t Int(std::string_view col, int64_t def = 0) const;
  double Double(std::string_view col, double def = 0) const;
  bool Bool(std::string_view col, bool def = false) const;

  const std::vector<std::string>& Columns() const;
  const std::vector<std::optional<std::string>>& Values() const { return vals_; }

 private:
  int index(std::string_view col) const;
  std::shared_ptr<const std::vector<std::string>> cols_;
  std::vector<std::optional<std::string>> vals_;
};

struct ExecResult {
  int64_t RowsAffected = 0;
  int64_t LastInsertId = 0;
};

// What statements run on: the pool, or one transaction.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual Result<std::vector<Row>> Query(std::string_view sql, Args args) = 0;
  virtual Result<ExecResult> Exec(std::string_view sql, Args args) = 0;

  Result<std::vector<Row>> Query(std::string_view sql, std::initializer_list<Value> args = {}) {
    return Query(sql, Args(args.begin(), args.size()));
  }
  Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Value> args = {}) {
    return Exec(sql, Args(args.begin(), args.size()));
  }
  // The first row, or nullopt when there is none.
  Result<std::optional<Row>> QueryRow(std::string_view sql, Args args);
  Result<std::optional<Row>> QueryRow(std::string_view sql, std::initializer_list<Value> args = {}) {
    return QueryRow(sql, Args(args.begin(), args.size()));
  }
};

// One transaction on one connection of the pool. Destroying it without
// Commit rolls back.
class Tx : public Querier {
 public:
  using Querier::Exec;
  using Querier::Query;
  virtual Result<void> Commit() = 0;
  virtual Result<void> Rollback() = 0;
};

// A snapshot of the pool.
struct DBStats {
  int MaxOpenConnections = 0;  // 0: no limit
  int OpenConnections = 0;     // in use, idle and being opened
  int InUse = 0;
  int Idle = 0;
};

class DB : public Querier {
 public:
  using Querier::Exec;
  using Querier::Query;
  DBType Type = DBTypeDefault;
  std::string DriverName;
  std::string Conn;  // holds the password: never log it

  virtual Result<std::unique_ptr<Tx>> Begin() = 0;
  virtual Result<void> Ping() = 0;
  virtual void Close() = 0;

  // Pool limits: at most n connections at once (0 or less: no limit, the
  // default) and at most n kept idle (default 2; 0 or less keeps none).
  virtual void SetMaxOpenConns(int /*n*/) {}
  virtual void SetMaxIdleConns(int /*n*/) {}
  virtual DBStats Stats() const { return {}; }
};

// Errors: "cfg is nil"; "fail to open SQL, driver name=%s, donn=%s" (password as ***).
Result<std::shared_ptr<DB>> NewDB(DBType kind, const config::DBCfg* cfg);

}  // namespace nuvaro::db
