/*
 * Runs FolderMode against rows in a scratch database: known modes, an unknown text, paths without
 * a row, and finally a missing table. Init passes the fixture's handle to the package first, since
 * FolderMode reads through it.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "dto/svc/svc.h"
#include "tests/support/db_fixture.h"

namespace nuvaro::svc {
namespace {

using FolderModeDB = testsupport::ScratchDBTest;

TEST_F(FolderModeDB, StoredRows) {
  Init(db_);
  scratch_->Exec(
      "insert into tbl_folder(f_path, f_svc_mode) values "
      "('/storage/shared/docs', 'add_only'), ('/storage/shared/odd', 'whatever'), "
      "('/storage/shared/worm', 'WORM')");

  struct Case {
    const char* dir;
    bool ok;
    Mode want;
  };
  // Paths must match exactly, so a trailing "/" finds no row. The quoted path also finds none,
  // because it is bound as a parameter and not spliced into the query.
  const Case cases[] = {
      {"/storage/shared/docs", true, Mode::ADD_ONLY},
      {"/storage/shared/worm", true, Mode::WORM},
      {"/storage/shared/odd", true, Mode::NONE},  // not a mode name: NONE, no error
      {"/storage/shared/docs/", false, Mode::NONE},
      {"/storage/shared/none", false, Mode::NONE},
      {"/storage/shared/docs' or '1'='1", false, Mode::NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto m = FolderMode(c.dir);
    ASSERT_EQ(m.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*m, c.want);
    } else {
      EXPECT_TRUE(m.error().msg.starts_with(std::string("fail to get folder service mode, dir=") + c.dir + ", "))
          << m.error().msg;
      EXPECT_TRUE(m.error().Is(ErrKind::NotExist));
    }
  }

  // A database failure is the same error.
  scratch_->Exec("DROP TABLE tbl_folder");
  // This comes last because the table is gone; the same path gave ADD_ONLY above, so only the
  // failed query can explain the error.
  auto m = FolderMode("/storage/shared/docs");
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().msg.starts_with("fail to get folder service mode, dir=/storage/shared/docs, "));
  EXPECT_FALSE(m.error().Is(ErrKind::NotExist)) << "a failed query is no missing row";
}

}  // namespace
}  // namespace nuvaro::svc
