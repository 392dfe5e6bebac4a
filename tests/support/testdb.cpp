/*
 * Gives a test its own MySQL database for the lifetime of a ScratchDB. TestDBCfg reads the
 * server's settings from the environment; the constructor connects with them, creates a uniquely
 * named database, selects it and loads the schema through execAll. The same connection then serves
 * Exec and, in the destructor, the drop.
 */
#include "tests/support/testdb.h"

#include <mysql.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace nuvaro::testsupport {

namespace {

// An empty variable counts as unset, so an empty password also makes TestDBCfg return nullopt.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

MYSQL* handle(void* p) { return static_cast<MYSQL*>(p); }

// Runs every statement of the text and drains their results; the first
// failure is thrown with the server's message.
void execAll(MYSQL* c, const std::string& sql, const std::string& what) {
  // This reports only a failure of the first statement; errors in later ones surface through
  // mysql_next_result below.
  if (mysql_real_query(c, sql.data(), sql.size()) != 0) {
    throw std::runtime_error(fmt::format("{}: {}", what, mysql_error(c)));
  }
  // mysql_next_result gives 0 when another result follows, -1 when there are no more and a
  // positive value on error. Each result must be fetched before the connection accepts another
  // command, so the loop runs to the end even though the rows are thrown away.
  for (;;) {
    if (MYSQL_RES* r = mysql_store_result(c)) mysql_free_result(r);
    int more = mysql_next_result(c);
    if (more > 0) throw std::runtime_error(fmt::format("{}: {}", what, mysql_error(c)));
    if (more < 0) break;
  }
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

std::optional<config::DBCfg> TestDBCfg() {
  const char* host = env("NUVARO_TEST_DB_HOST");
  const char* port = env("NUVARO_TEST_DB_PORT");
  const char* user = env("NUVARO_TEST_DB_USER");
  const char* pw = env("NUVARO_TEST_DB_PASSWORD");
  const char* name = env("NUVARO_TEST_DB_NAME");
  if (!host || !port || !user || !pw || !name) return std::nullopt;
  config::DBCfg cfg;
  cfg.IP = host;
  cfg.Port = std::strtoll(port, nullptr, 10);
  cfg.UserID = user;
  cfg.UserPW = pw;
  cfg.DBName = name;
  cfg.Timeout = std::chrono::seconds(5);
  return cfg;
}

std::string SchemaSQL() { return readFile(std::string(NUVARO_SOURCE_DIR) + "/schema/nuvaro.sql"); }

bool TestDBRequired() {
  const char* v = env("NUVARO_TEST_DB_REQUIRED");
  return v != nullptr && std::string(v) == "1";
}

ScratchDB::ScratchDB() {
  auto base = TestDBCfg();
  if (!base) throw std::runtime_error("no test database configured (NUVARO_TEST_DB_*)");
  // Only the server and login are kept from the base settings: the configured database name must
  // be set, but is replaced below.
  cfg_ = *base;
  std::random_device rd;
  // For example nuvaro_t_4242_0000beef: the process id keeps parallel test programs apart, the
  // random part several databases within one process.
  cfg_.DBName = fmt::format("nuvaro_t_{}_{:08x}", ::getpid(), rd());
  cfg_.Timeout = std::chrono::seconds(5);

  MYSQL* c = mysql_init(nullptr);
  if (c == nullptr) throw std::runtime_error("mysql_init failed");
  unsigned timeout = 5;
  // Options take effect only when set between mysql_init and mysql_real_connect.
  mysql_optionsv(c, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(c, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // No database is named because the scratch one does not exist yet. CLIENT_MULTI_STATEMENTS lets
  // execAll send the whole schema file as one query.
  if (mysql_real_connect(c, cfg_.IP.c_str(), cfg_.UserID.c_str(), cfg_.UserPW.c_str(), nullptr,
                         static_cast<unsigned>(cfg_.Port), nullptr, CLIENT_MULTI_STATEMENTS) == nullptr) {
    // The message is built first because mysql_close frees the handle that holds the error text.
    std::string msg = fmt::format("connect to test database {}:{}: {}", cfg_.IP, cfg_.Port, mysql_error(c));
    mysql_close(c);
    throw std::runtime_error(msg);
  }
  conn_ = c;
  try {
    execAll(c, fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci", cfg_.DBName),
            "create " + cfg_.DBName);
    // Makes the new database the connection's default, so statements that name no database, in the
    // schema and in later Exec calls, work on it.
    if (mysql_select_db(c, cfg_.DBName.c_str()) != 0) {
      throw std::runtime_error(fmt::format("use {}: {}", cfg_.DBName, mysql_error(c)));
    }
    execAll(c, SchemaSQL(), "apply schema/nuvaro.sql");
  } catch (...) {
    // The destructor does not run for a throwing constructor.
    mysql_query(c, fmt::format("DROP DATABASE IF EXISTS `{}`", cfg_.DBName).c_str());
    mysql_close(c);
    conn_ = nullptr;
    throw;
  }
}

ScratchDB::~ScratchDB() {
  if (conn_ == nullptr) return;
  MYSQL* c = handle(conn_);
  const std::string drop = fmt::format("DROP DATABASE IF EXISTS `{}`", cfg_.DBName);
  if (mysql_query(c, drop.c_str()) != 0) {
    // The connection may have timed out during a long test: once more anew.
    mysql_close(c);
    // The new connection sends a single statement, so it needs no multi-statement flag.
    c = mysql_init(nullptr);
    if (c && mysql_real_connect(c, cfg_.IP.c_str(), cfg_.UserID.c_str(), cfg_.UserPW.c_str(), nullptr,
                                static_cast<unsigned>(cfg_.Port), nullptr, 0) != nullptr) {
      mysql_query(c, drop.c_str());
    }
  }
  // c is null only when the second mysql_init failed; a handle whose connect failed must still be
  // closed.
  if (c) mysql_close(c);
}

void ScratchDB::Exec(const std::string& sql) { execAll(handle(conn_), sql, "exec"); }

}  // namespace nuvaro::testsupport
