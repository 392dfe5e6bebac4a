#pragma once
// What a database driver gives the pool: connections that run statements.
// Internal to package db (and its tests).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/db/db.h"

namespace nuvaro::db::detail {

// One connection to the database. Used by one thread at a time.
class DriverConn {
 public:
  virtual ~DriverConn() = default;

  virtual Result<std::vector<Row>> Query(std::string_view sql, Args args) = 0;
  virtual Result<ExecResult> Exec(std::string_view sql, Args args) = 0;
  virtual Result<void> Ping() = 0;
  virtual Result<void> Begin() = 0;
  virtual Result<void> Commit() = 0;
  virtual Result<void> Rollback() = 0;

  // Cheap check before an idle connection is handed out again: false when
  // it is known to be gone (dropped earlier, or the server closed it).
  virtual bool Alive() { return !dropped_; }

  // After a failed call: the connection is gone and must be discarded.
  bool Dropped() const { return dropped_; }
  // After a failed call: the statement is known not to have run, so running
  // it again elsewhere cannot apply it twice.
  bool NotRun() const { return not_run_; }

 protected:
  bool dropped_ = false;
  bool not_run_ = false;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual Result<std::unique_ptr<DriverConn>> Connect() = 0;
};

// The MariaDB/MySQL driver. Credentials travel as separate fields.
struct MySQLParams {
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string dbName;
  std::chrono::seconds connectTimeout{0};  // 0: the system's default
};
std::unique_ptr<Driver> NewMySQLDriver(MySQLParams p);

// The SQLite driver: the name is the database file.
std::unique_ptr<Driver> NewSQLiteDriver(std::string file);

// A DB over a pool of the driver's connections.
std::shared_ptr<DB> NewPoolDB(std::unique_ptr<Driver> drv);

// Text of the pool's errors.
inline constexpr std::string_view kErrClosed = "sql: database is closed";
inline constexpr std::string_view kErrTxDone = "sql: transaction has already been committed or rolled back";

}  // namespace nuvaro::db::detail
