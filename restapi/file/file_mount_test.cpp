// The file routes and the mount over one storage, encryption on: what one
// writes the other reads, byte for byte.

#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/http/server.h"
#include "platform/net/net.h"
#include "restapi/router.h"
#include "tests/fuse/mount_fixture.h"
#include "tests/rest/rest_fixture.h"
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

// The key of the mount's configuration, as the REST set-up decodes it.
std::string Key() {
  std::string k;
  for (int i = 0; i < 16; ++i) k.push_back(static_cast<char>(i));
  return k;
}

// A second router over the mount's storage, served beside the fixture's
// (whose database, tokens and process runner it shares).
class StorageServer {
 public:
  StorageServer(resttest::Server& base, const std::string& storage, const std::string& temp) : base_(base) {
    cfg_ = base.Cfg();
    cfg_.Folder.Storage = storage;
    cfg_.Folder.Temp = temp;
    state().cfg = &cfg_;
    state().fileKey = Key();
    srv_ = std::make_unique<http::Server>(NewRouter(*cfg_.JWT.Expire));
    state().cfg = &base.Cfg();
    auto ln = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(ln);
    port_ = (*ln)->Port();
    th_ = std::thread([this, l = *ln] { (void)srv_->Serve(l); });
  }
  ~StorageServer() {
    srv_->Close();
    th_.join();
  }
  resttest::Response Do(std::vector<std::string> args, const std::string& path) {
    args.push_back(fmt::format("http://127.0.0.1:{}{}", port_, path));
    return base_.Curl(std::move(args));
  }

 private:
  resttest::Server& base_;
  config::Config cfg_;
  std::unique_ptr<http::Server> srv_;
  std::thread th_;
  int port_ = 0;
};

TEST(FileRoutesAndMount, EncryptedBothWays) {
  if (auto why = fusetest::MountUnavailable()) GTEST_SKIP() << *why;
  NUVARO_REQUIRE_DB();
  fusetest::MountConfig mc;
  mc.encrypt = true;
  mc.logLevel = "info";
  fusetest::Mount m(mc);
  m.UserFolder("daemon", "EDIT");
  ASSERT_TRUE(m.Start());

  resttest::Server base({.fileKey = Key()});
  const std::string temp = fs::path(m.StorageDir()).parent_path().string() + "/resttemp";
  ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
  StorageServer rest(base, m.StorageDir() + "/", temp + "/");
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
