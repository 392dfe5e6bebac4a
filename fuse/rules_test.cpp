// The mode table as the gateway's queries and the native layer's access and
// status answers read it, for every mode, NONE included (the mount's own
// table test drives the operations of the modes a folder is usually given).

#include "fuse/rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string>

#include "fuse/callbacks.h"
#include "fuse/core_fixture.h"
#include "fuse/native.h"
#include "platform/strings/strings.h"

namespace nuvaro::fuse {
namespace {

using svc::Mode;
using testing::readFile;
using testing::writeFile;

constexpr Mode kAllModes[] = {Mode::NONE,     Mode::DISABLED,  Mode::EDIT,   Mode::READ_ONLY,
                              Mode::ADD_ONLY, Mode::LIST_ONLY, Mode::HIDDEN, Mode::WORM};
static_assert(std::size(kAllModes) == svc::kModeNames.size(), "a new mode needs its expectations here");

// shared/<mode in lower case> for every mode, its answer in the mode cache.
class ModeTableTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    initGateway();
    if (HasFatalFailure()) return;
    for (Mode m : kAllModes) {
      const std::string rel = dir(m);
      ASSERT_TRUE(makeDir(S(rel), 0)) << rel;
      svcModeInCache(rel, "path", "", m, 0);
    }
  }
  static std::string dir(Mode m) { return "shared/" + strings::ToLowerASCII(svc::String(m)); }
};

TEST_F(ModeTableTest, QueriesAndStatusByMode) {
  struct Case {
    Mode mode;
    int hidden;
    int readonlyExisting, readonlyNew;  // gwIsReadonlyMode of a file there, and of a name not taken
    int execute;                        // access(X_OK) of an executable file there
    mode_t bits;                        // the permission bits its status shows (stored: 0775)
  };
  const Case cases[] = {
      {Mode::NONE, 0, 0, 0, 0, 0775},
      {Mode::EDIT, 0, 0, 0, 0, 0775},
      {Mode::HIDDEN, 1, 0, 0, 0, 0775},
      {Mode::READ_ONLY, 0, 1, 1, -EPERM, 0444},
      {Mode::ADD_ONLY, 0, 1, 0, -EPERM, 0775},
      {Mode::LIST_ONLY, 0, 1, 1, -EPERM, 0444},
      {Mode::WORM, 0, 1, 0, -EPERM, 0775},
      // Not there at all: neither hidden nor read-only, and no status.
      {Mode::DISABLED, 0, 0, 0, -ENOENT, 0},
  };
  static_assert(std::size(cases) == std::size(kAllModes));
  for (const Case& c : cases) {
    SCOPED_TRACE(svc::String(c.mode));
    const std::string file = S(dir(c.mode) + "/run.sh");
    writeFile(file, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(file.c_str(), 0775), 0);
    const std::string mount = "/" + dir(c.mode) + "/run.sh";

    EXPECT_EQ(gwIsHidden(file, "readdir"), c.hidden);
    EXPECT_EQ(gwIsReadonlyMode(file, "getattr"), c.readonlyExisting);
    EXPECT_EQ(gwIsWritable(file, "access"), 1 - c.readonlyExisting);
    EXPECT_EQ(gwIsReadonlyMode(S(dir(c.mode) + "/new.sh"), "getattr"), c.readonlyNew);
    EXPECT_EQ(fuse_access(mount.c_str(), X_OK), c.execute);
    // Folders may always be entered.
    EXPECT_EQ(fuse_access(("/" + dir(c.mode)).c_str(), X_OK), c.mode == Mode::DISABLED ? -ENOENT : 0);
    struct stat st {};
    EXPECT_EQ(fuse_getattr(mount.c_str(), &st), c.mode == Mode::DISABLED ? -ENOENT : 0);
    EXPECT_EQ(st.st_mode & 07777, c.bits);
  }
}

// NONE is a mode a user is given as often as EDIT, and means the same to the
// gateway: nothing is refused or blanked.
TEST_F(ModeTableTest, NoneRestrictsNothing) {
  const std::string d = S(dir(Mode::NONE));
  uint64_t fh = 0;
  ASSERT_EQ(gwCreate(d + "/a.txt", 0644, &fh), 0);
  EXPECT_EQ(gwWrite(d + "/a.txt", "0123456789", 10, 0, fh), 10);
  EXPECT_EQ(gwClose(d + "/a.txt", fh), 0);
  ASSERT_EQ(gwOpen(d + "/a.txt", 0, 0, &fh), 0);
  EXPECT_EQ(gwWrite(d + "/a.txt", "X", 1, 0, fh), 1);
  char buf[16] = {};
  EXPECT_EQ(gwRead(d + "/a.txt", sizeof buf, 0, fh, buf), 10);
  EXPECT_EQ(std::string(buf, 10), "X123456789");
  EXPECT_EQ(gwClose(d + "/a.txt", fh), 0);
  EXPECT_EQ(gwTruncate(d + "/a.txt", 3), 0);
  EXPECT_EQ(readFile(d + "/a.txt"), "X12");
  EXPECT_EQ(gwRename(d + "/a.txt", d + "/b.txt"), 0);
  // Renamed onto an existing name: replaced.
  writeFile(d + "/c.txt", "old");
  EXPECT_EQ(gwRename(d + "/b.txt", d + "/c.txt"), 0);
  EXPECT_EQ(readFile(d + "/c.txt"), "X12");
  EXPECT_EQ(gwUnlink(d + "/c.txt"), 0);
  EXPECT_EQ(gwMkdir(d + "/sub", 0755), 0);
  EXPECT_EQ(gwRmdir(d + "/sub"), 0);
  EXPECT_EQ(::access((d + "/sub").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace nuvaro::fuse
