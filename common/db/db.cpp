/*
 * Turns a database configuration into a pooled handle and reads typed values out of result rows.
 * NewDB builds the connection text for the kind, picks a driver, wraps it in a pool and then fills
 * in the handle's descriptive fields; it runs no statement itself. The typed readers of Row all go
 * through Get, which finds the column through index, and they return the caller's default for a
 * missing or NULL value or for text that does not parse. QueryRow is built on the virtual Query,
 * so it works alike on the pool and on a transaction.
 */
#include "common/db/db.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "common/db/driver.h"
#include "platform/strings/strings.h"

namespace nuvaro::db {

namespace {

struct DriverAndText {
  std::string driver;
  std::string text;
};

// The driver name and connection text of a kind, with pw standing for the
// password (the real one, or *** for messages).
DriverAndText connectionText(DBType kind, const config::DBCfg& c, std::string_view pw) {
  // Whole seconds, cut toward zero: a timeout of 1500 ms becomes 1, and 900 ms becomes 0.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(c.Timeout).count();
  switch (kind) {
    case DBTypeDefault:
    case DBTypeMySQL:
      return {"mysql", fmt::format("{}:{}@tcp({}:{})/{}?timeout={}s", c.UserID, pw, c.IP, c.Port, c.DBName, secs)};
    case DBTypeSQLite:
      return {"sqlite3", c.DBName};
    case DBTypePostgres:
      return {"postgres", fmt::format("user={} password={} host={} port={} dbname={} connect_timeout={}", c.UserID, pw,
                                      c.IP, c.Port, c.DBName, secs)};
    case DBTypeSQLServer:
      return {"sqlserver",
              fmt::format("sqlserver://{}:{}@{}:{}/{}?dial+timeout={}", c.UserID, pw, c.IP, c.Port, c.DBName, secs)};
  }
  return {};
}

}  // namespace

// Two passes, so an exact match wins over one that differs in case even if the latter comes first.
// With duplicate names the leftmost column is taken; -1 means not found.
int Row::index(std::string_view col) const {
  if (!cols_) return -1;
  const auto& cs = *cols_;
  for (size_t i = 0; i < cs.size(); ++i) {
    if (cs[i] == col) return static_cast<int>(i);
  }
  // Column names are case-insensitive in SQL: count(*) is COUNT(*).
  for (size_t i = 0; i < cs.size(); ++i) {
    if (strings::EqualFoldASCII(cs[i], col)) return static_cast<int>(i);
  }
  return -1;
}

bool Row::Has(std::string_view col) const { return index(col) >= 0; }

// An unknown column, a row with fewer values than columns and SQL NULL all give nullopt. Has tells
// an unknown column from a NULL.
std::optional<std::string> Row::Get(std::string_view col) const {
  int i = index(col);
  if (i < 0 || static_cast<size_t>(i) >= vals_.size()) return std::nullopt;
  return vals_[i];
}

std::string Row::Str(std::string_view col, std::string def) const {
  auto v = Get(col);
  return v ? std::move(*v) : std::move(def);
}

// Accepts an integer with an optional fraction, which is cut off and not rounded:
// "1709251198.923456" gives 1709251198. Other trailing text, as in "12abc", and numbers outside 64
// bits give def.
int64_t Row::Int(std::string_view col, int64_t def) const {
  auto v = Get(col);
  if (!v) return def;
  const char* b = v->data();
  const char* e = b + v->size();
  int64_t n = 0;
  auto [p, ec] = std::from_chars(b, e, n);
  if (ec != std::errc() || p == b) return def;
  // Decimal results (UNIX_TIMESTAMP of a column with fractions) read as
  // their whole part.
  if (p != e && *p == '.') {
    for (++p; p != e && *p >= '0' && *p <= '9'; ++p) {}
  }
  return p == e ? n : def;
}

double Row::Double(std::string_view col, double def) const {
  auto v = Get(col);
  if (!v) return def;
  double d = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), d);
  if (ec != std::errc() || p != v->data() + v->size()) return def;
  return d;
}

// Takes true and false in any case, or a whole integer where non-zero is true: "2" is true, while
// "1.0" and "yes" give def.
bool Row::Bool(std::string_view col, bool def) const {
  auto v = Get(col);
  if (!v) return def;
  if (strings::EqualFoldASCII(*v, "true")) return true;
  if (strings::EqualFoldASCII(*v, "false")) return false;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return def;
  return n != 0;
}

const std::vector<std::string>& Row::Columns() const {
  // Gives a default-constructed Row something to return a reference to; being static, it outlives
  // the call.
  static const std::vector<std::string> none;
  return cols_ ? *cols_ : none;
}

Result<std::optional<Row>> Querier::QueryRow(std::string_view sql, Args args) {
  // The whole result is fetched and all but the first row dropped, so a query that may match many
  // rows should carry its own LIMIT.
  auto rows = Query(sql, args);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows->front()));
}

Result<std::shared_ptr<DB>> NewDB(DBType kind, const config::DBCfg* cfg) {
  if (cfg == nullptr) return Err("cfg is nil");
  auto [driver, text] = connectionText(kind, *cfg, cfg->UserPW);

  std::unique_ptr<detail::Driver> drv;
  if (driver == "mysql" && cfg->Port >= 0 && cfg->Port <= 65535) {  // else the address is malformed
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(cfg->Timeout);
    // The driver gets the credentials as separate fields, not the text built above, so characters
    // such as @ or / in a password need no escaping. A negative timeout is raised to 0.
    drv = detail::NewMySQLDriver(detail::MySQLParams{.host = cfg->IP,
                                                     .port = cfg->Port,
                                                     .user = cfg->UserID,
                                                     .password = cfg->UserPW,
                                                     .dbName = cfg->DBName,
                                                     .connectTimeout = std::max(secs, std::chrono::seconds(0))});
  } else if (driver == "sqlite3") {
    drv = detail::NewSQLiteDriver(cfg->DBName);
  }
  // PostgreSQL and SQL Server have their connection texts but no driver in
  // this program; unknown kinds have neither.
  if (!drv) {
    // The text is built a second time with *** so that the real password does not end up in the
    // error.
    return Errf("fail to open SQL, driver name={}, donn={}", driver, connectionText(kind, *cfg, "***").text);
  }

  auto db = detail::NewPoolDB(std::move(drv));
  db->Type = kind;
  db->DriverName = std::move(driver);
  db->Conn = std::move(text);
  return db;
}

}  // namespace nuvaro::db
