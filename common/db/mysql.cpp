// The MariaDB/MySQL driver on MariaDB Connector/C.
//
// Every statement is prepared with its ? placeholders and every result
// column is fetched as text, so numbers, dates and times all arrive in the
// server's own text form.

#include <poll.h>

#include <mariadb/errmsg.h>
#include <mariadb/mysql.h>
#include <mariadb/mysqld_error.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "common/db/driver.h"

namespace nuvaro::db::detail {
namespace {

constexpr unsigned kReadWriteTimeoutSecs = 60;
constexpr unsigned long kMaxPacket = 4194304;

// Errors that mean the connection itself is gone.
bool isDropped(unsigned code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_COMMANDS_OUT_OF_SYNC:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
      return true;
    default:
      return false;
  }
}

// The server's errors as "Error 1062: Duplicate entry ...", the client
// library's own as its text.
Error mysqlError(unsigned code, const char* text) {
  bool client = (code >= 2000 && code < 3000) || (code >= 5000 && code < 6000);
  std::string msg = client ? std::string(text) : fmt::format("Error {}: {}", code, text);
  ErrKind kind = ErrKind::Other;
  if (code == ER_DUP_ENTRY || code == ER_DUP_ENTRY_WITH_KEY_NAME) kind = ErrKind::Exist;
  return Error(kind, std::move(msg));
}

void libraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

struct ResCloser {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ResPtr = std::unique_ptr<MYSQL_RES, ResCloser>;

// Storage behind the bound parameters of one execution.
struct Params {
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<unsigned long> lengths;

  explicit Params(Args args) : binds(args.size()), ints(args.size()), doubles(args.size()), lengths(args.size()) {
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      const Value& v = args[i];
      switch (v.kind()) {
        case Value::Kind::Null:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case Value::Kind::Int:
          ints[i] = v.Int();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case Value::Kind::Double:
          doubles[i] = v.Double();
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case Value::Kind::Text:
          lengths[i] = v.Text().size();
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(v.Text().data());
          b.buffer_length = v.Text().size();
          b.length = &lengths[i];
          break;
      }
    }
  }
};

class MySQLConn : public DriverConn {
 public:
  explicit MySQLConn(MYSQL* m) : m_(m) {}
  ~MySQLConn() override { mysql_close(m_); }

  bool Alive() override {
    if (dropped_) return false;
    // An idle connection has nothing to read: anything readable is the
    // server's goodbye (a kill notice, or the socket closed).
    pollfd p{.fd = static_cast<int>(mysql_get_socket(m_)), .events = POLLIN, .revents = 0};
    int n = ::poll(&p, 1, 0);
    return n == 0 || (n < 0 && errno == EINTR);
  }

  Result<std::vector<Row>> Query(std::string_view sql, Args args) override {
    std::vector<Row> rows;
    auto st = run(sql, args);
    if (!st) return std::unexpected(std::move(st.error()));
    MYSQL_STMT* s = st->get();

    ResPtr meta(mysql_stmt_result_metadata(s));
    if (!meta) {
      if (mysql_stmt_errno(s) != 0) return stmtFail(s, true);
      return rows;  // the statement gives no rows
    }
    unsigned n = mysql_num_fields(meta.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    auto cols = std::make_shared<std::vector<std::string>>();
    cols->reserve(n);
    for (unsigned i = 0; i < n; ++i) cols->emplace_back(fields[i].name, fields[i].name_length);

    std::vector<MYSQL_BIND> binds(n);
    std::vector<std::string> bufs(n);
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n), errs(n);
    for (unsigned i = 0; i < n; ++i) {
      bufs[i].resize(std::clamp<unsigned long>(fields[i].length + 1, 32, 1024));
      MYSQL_BIND& b = binds[i];
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = bufs[i].data();
      b.buffer_length = bufs[i].size();
      b.length = &lengths[i];
      b.is_null = &nulls[i];
      b.error = &errs[i];
    }
    if (mysql_stmt_bind_result(s, binds.data())) return stmtFail(s, true);

    for (;;) {
      int rc = mysql_stmt_fetch(s);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return stmtFail(s, true);
      std::vector<std::optional<std::string>> vals(n);
      bool rebind = false;
      for (unsigned i = 0; i < n; ++i) {
        if (nulls[i]) continue;
        if (lengths[i] > binds[i].buffer_length) {
          // Longer than the buffer: grow it and fetch this column again.
          bufs[i].resize(lengths[i]);
          binds[i].buffer = bufs[i].data();
          binds[i].buffer_length = bufs[i].size();
          if (mysql_stmt_fetch_column(s, &binds[i], i, 0)) return stmtFail(s, true);
          rebind = true;
        }
        vals[i].emplace(bufs[i].data(), lengths[i]);
      }
      if (rebind && mysql_stmt_bind_result(s, binds.data())) return stmtFail(s, true);
      rows.emplace_back(cols, std::move(vals));
    }
    return rows;
  }

  Result<ExecResult> Exec(std::string_view sql, Args args) override {
    auto st = run(sql, args);
    if (!st) return std::unexpected(std::move(st.error()));
    MYSQL_STMT* s = st->get();
    if (mysql_stmt_field_count(s) > 0) {
      // Rows nobody reads: take them off the wire so the connection stays in step.
      if (mysql_stmt_store_result(s)) return stmtFail(s, true);
    }
    return ExecResult{.RowsAffected = static_cast<int64_t>(mysql_stmt_affected_rows(s)),
                      .LastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(s))};
  }

  Result<void> Ping() override {
    not_run_ = false;
    if (mysql_ping(m_)) return connFail(true);
    return {};
  }
  Result<void> Begin() override { return simple("START TRANSACTION"); }
  Result<void> Commit() override {
    auto r = simple("COMMIT");
    // Never hand the connection back with the failed work still open.
    if (!r && !dropped_ && mysql_real_query(m_, "ROLLBACK", 8) != 0) dropped_ = true;
    return r;
  }
  Result<void> Rollback() override {
    auto r = simple("ROLLBACK");
    if (!r) dropped_ = true;  // whatever state it is in, it is not reused
    return r;
  }

 private:
  // Prepares and executes; the statement is ready for its results.
  Result<StmtPtr> run(std::string_view sql, Args args) {
    not_run_ = false;
    if (sql.size() + 5 > kMaxPacket) return tooLarge();
    StmtPtr st(mysql_stmt_init(m_));
    if (!st) return connFail(false);
    MYSQL_STMT* s = st.get();
    if (mysql_stmt_prepare(s, sql.data(), sql.size())) return stmtFail(s, false);
    unsigned long want = mysql_stmt_param_count(s);
    if (want != args.size()) {
      return Errf(ErrKind::Invalid, "sql: expected {} arguments, got {}", want, args.size());
    }
    Params p(args);
    if (want > 0 && mysql_stmt_bind_param(s, p.binds.data())) return stmtFail(s, false);
    if (auto r = sendLong(s, args); !r) return std::unexpected(std::move(r.error()));
    if (mysql_stmt_execute(s)) return stmtFail(s, true);
    return st;
  }

  // No packet we send is larger than kMaxPacket: long values go ahead of
  // the execution in pieces, as the protocol allows, and what still does
  // not fit is refused before anything is sent.
  Result<void> sendLong(MYSQL_STMT* s, Args args) {
    const size_t n = args.size();
    const size_t longFrom = kMaxPacket / (n + 1);
    const size_t piece = kMaxPacket - 4 - 1 - 4 - 2;  // header, command, statement id, parameter
    size_t packet = 4 + 1 + 4 + 1 + 4 + (n + 7) / 8 + 1 + 2 * n;
    for (size_t i = 0; i < n; ++i) {
      const Value& v = args[i];
      if (v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Double) packet += 8;
      if (v.kind() != Value::Kind::Text) continue;
      const std::string& t = v.Text();
      if (t.size() < longFrom) {
        packet += 9 + t.size();
        continue;
      }
      for (size_t off = 0; off < t.size(); off += piece) {
        size_t len = std::min(piece, t.size() - off);
        if (mysql_stmt_send_long_data(s, static_cast<unsigned>(i), t.data() + off, len)) return stmtFail(s, false);
      }
    }
    if (packet > kMaxPacket) return tooLarge();
    return {};
  }

  static std::unexpected<Error> tooLarge() {
    return Err(ErrKind::Invalid,
               "packet for query is too large. Try adjusting the 'max_allowed_packet' variable on the server");
  }

  Result<void> simple(std::string_view sql) {
    not_run_ = false;
    if (mysql_real_query(m_, sql.data(), sql.size())) return connFail(true);
    return {};
  }

  // sent: the statement may have reached the server for execution.
  std::unexpected<Error> fail(unsigned code, const char* text, bool sent) {
    if (isDropped(code)) {
      dropped_ = true;
      not_run_ = !sent;
    }
    return std::unexpected(mysqlError(code, text));
  }
  std::unexpected<Error> stmtFail(MYSQL_STMT* s, bool sent) {
    // Some failures (a network read) are recorded on the connection only.
    if (mysql_stmt_errno(s) == 0 && mysql_errno(m_) != 0) return connFail(sent);
    if (mysql_stmt_errno(s) == 0) {
      // Nothing says what went wrong: the connection cannot be trusted.
      dropped_ = true;
      not_run_ = false;
      return Err("unknown error from the database client");
    }
    return fail(mysql_stmt_errno(s), mysql_stmt_error(s), sent);
  }
  std::unexpected<Error> connFail(bool sent) { return fail(mysql_errno(m_), mysql_error(m_), sent); }

  MYSQL* m_;
};

class MySQLDriver : public Driver {
 public:
  explicit MySQLDriver(MySQLParams p) : p_(std::move(p)) { libraryInit(); }

  Result<std::unique_ptr<DriverConn>> Connect() override {
    MYSQL* m = mysql_init(nullptr);
    if (!m) return Err("mysql_init: out of memory");
    // The connection text says tcp: "localhost" must not turn into the socket.
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
    unsigned connectSecs = static_cast<unsigned>(p_.connectTimeout.count());
    if (connectSecs > 0) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectSecs);
    unsigned rw = kReadWriteTimeoutSecs;
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &rw);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &rw);
    // kMaxPacket bounds what we send (see sendLong); rows are read up to
    // the client library's own limit, so a long value written can be read.
    // The server must not get to read our files (LOAD DATA LOCAL).
    unsigned noInfile = 0;
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noInfile);
    my_bool noReconnect = 0;
    mysql_optionsv(m, MYSQL_OPT_RECONNECT, &noReconnect);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET NAMES utf8mb4 COLLATE utf8mb4_general_ci");
    mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET time_zone='+00:00'");

    const char* db = p_.dbName.empty() ? nullptr : p_.dbName.c_str();
    if (!mysql_real_connect(m, p_.host.c_str(), p_.user.c_str(), p_.password.c_str(), db,
                            static_cast<unsigned>(p_.port), nullptr, 0)) {
      Error e = mysqlError(mysql_errno(m), mysql_error(m));
      mysql_close(m);
      return std::unexpected(std::move(e));
    }
    return std::unique_ptr<DriverConn>(new MySQLConn(m));
  }

 private:
  MySQLParams p_;
};

}  // namespace

std::unique_ptr<Driver> NewMySQLDriver(MySQLParams p) { return std::make_unique<MySQLDriver>(std::move(p)); }

}  // namespace nuvaro::db::detail
