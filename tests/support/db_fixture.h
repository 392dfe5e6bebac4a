#pragma once
// A test over a fresh scratch database, opened through the program's own
// database handle. Without a test database the test is skipped (or fails when
// one is required); a derived SetUp goes on only when Ready().

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "common/db/db.h"
#include "tests/support/testdb.h"

namespace nuvaro::testsupport {

class ScratchDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NUVARO_REQUIRE_DB();
    scratch_.emplace();
    auto d = db::NewDB(db::DBTypeMySQL, &scratch_->Cfg());
    ASSERT_TRUE(d.has_value()) << d.error().msg;
    db_ = *d;
  }
  void TearDown() override {
    if (db_) db_->Close();
  }
  bool Ready() const { return db_ != nullptr; }

  std::optional<ScratchDB> scratch_;
  std::shared_ptr<db::DB> db_;
};

}  // namespace nuvaro::testsupport
