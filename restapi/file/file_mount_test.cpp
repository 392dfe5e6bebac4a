// The file routes and the mount over one storage, encryption on: what one
// writes the other reads, byte for byte.

#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/fuse/mount_fixture.h"
#include "tests/rest/rest_fixture.h"
#include "tests/rest/storage_server.h"
#include "tests/support/files.h"

namespace nuvaro::restapi::file {
namespace {

namespace fs = std::filesystem;

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(FileRoutesAndMount, EncryptedBothWays) {
  if (auto why = fusetest::MountUnavailable()) GTEST_SKIP() << *why;
  NUVARO_REQUIRE_DB();
  fusetest::MountConfig mc;
  mc.encrypt = true;
  mc.logLevel = "info";
  fusetest::Mount m(mc);
  m.UserFolder("daemon", "EDIT");
  ASSERT_TRUE(m.Start());

  // The user is the machine's daemon account, which the mount chowns to as well.
  const struct passwd* daemon = ::getpwnam("daemon");
  ASSERT_NE(daemon, nullptr);
  resttest::Server base({.fileKey = resttest::MountFileKey(), .accounts = {{"daemon", daemon->pw_uid}}});
  const std::string temp = fs::path(m.StorageDir()).parent_path().string() + "/resttemp";
  ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
  resttest::StorageServer rest(base, m.StorageDir() + "/", temp + "/");
  const std::string auth = "Authorization: Bearer " + base.Token("daemon", "USER");

  for (size_t n : {0, 1, 16, 17, 4097, (1 << 20) + 5}) {
    SCOPED_TRACE(n);
    // Uploaded over REST, read through the mount.
    const std::string up = Pattern(n, static_cast<uint32_t>(n));
    const std::string src = base.Root() + fmt::format("/up{}", n);
    testsupport::PutFile(src, up);
    const std::string name = fmt::format("rest{}.bin", n);
    const auto r = rest.Do({"-X", "PUT", "-H", auth, "-F", "file=@" + src}, "/v1/file/daemon/" + name);
    ASSERT_EQ(r.status, 200) << r.body << r.err;
    EXPECT_EQ(fusetest::ReadFile(m.M("users/daemon/" + name)), up);
    EXPECT_EQ(fs::file_size(m.M("users/daemon/" + name)), n);

    // Written through the mount, downloaded over REST, also by a range.
    const std::string down = Pattern(n, static_cast<uint32_t>(n) + 100);
    const std::string mname = fmt::format("mount{}.bin", n);
    fusetest::WriteFile(m.M("users/daemon/" + mname), down);
    EXPECT_NE(fusetest::ReadFile(m.S("users/daemon/" + mname)), down);  // stored as a container
    const auto d = rest.Do({"-H", auth}, "/v1/file/daemon/" + mname);
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.body, down);
    if (n > 20) {
      const auto part = rest.Do({"-H", auth, "-H", "Range: bytes=3-19"}, "/v1/file/daemon/" + mname);
      EXPECT_EQ(part.status, 206);
      EXPECT_EQ(part.body, down.substr(3, 17));
    }
  }
  EXPECT_TRUE(fs::is_empty(temp));
}

}  // namespace
}  // namespace nuvaro::restapi::file
