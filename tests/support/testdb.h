#pragma once
// The throwaway test database (scripts/testdb.sh start, then export what it
// prints). Tests that need it call NUVARO_REQUIRE_DB() first and work in a
// ScratchDB of their own.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"

namespace nuvaro::testsupport {

// The server from NUVARO_TEST_DB_HOST, _PORT, _USER, _PASSWORD and _NAME;
// nullopt when they are not all set.
std::optional<config::DBCfg> TestDBCfg();

// NUVARO_TEST_DB_REQUIRED=1: a missing test database fails instead of skipping.
bool TestDBRequired();

// The text of schema/nuvaro.sql from the source tree.
std::string SchemaSQL();

// A fresh database nuvaro_t_<pid>_<random> holding schema/nuvaro.sql,
// dropped when the object goes. The constructor throws std::runtime_error
// when the server cannot be reached or the schema fails.
class ScratchDB {
 public:
  ScratchDB();
  ~ScratchDB();
  ScratchDB(const ScratchDB&) = delete;
  ScratchDB& operator=(const ScratchDB&) = delete;

  // Points at the scratch database, Timeout 5s.
  const config::DBCfg& Cfg() const { return cfg_; }
  const std::string& Name() const { return cfg_.DBName; }

  // Runs SQL text for test set-up (several statements allowed, e.g. a
  // trigger); throws std::runtime_error with the server's message on failure.
  void Exec(const std::string& sql);

 private:
  void* conn_ = nullptr;  // MYSQL*
  config::DBCfg cfg_;
};

}  // namespace nuvaro::testsupport

// Skips the test when no test database is configured, or fails it when
// NUVARO_TEST_DB_REQUIRED=1 (as in CI).
#define NUVARO_REQUIRE_DB()                                                                    \
  do {                                                                                         \
    if (!::nuvaro::testsupport::TestDBCfg()) {                                                 \
      if (::nuvaro::testsupport::TestDBRequired()) {                                           \
        FAIL() << "NUVARO_TEST_DB_REQUIRED=1 but NUVARO_TEST_DB_* are not set";                \
      }                                                                                        \
      GTEST_SKIP() << "no test database: run scripts/testdb.sh start and export its settings"; \
    }                                                                                          \
  } while (0)
