#pragma once
// A second router over another storage folder (a real mount's), served on
// loopback beside a resttest::Server whose database, tokens and process
// runner it shares: for tests that drive one storage through the routes and
// through the mount.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/http/server.h"
#include "platform/net/net.h"
#include "restapi/router.h"
#include "tests/rest/rest_fixture.h"

namespace nuvaro::resttest {

// The file key of the mount's configuration (bytes 00..0f), as the REST
// set-up decodes it.
inline std::string MountFileKey() {
  std::string k;
  for (int i = 0; i < 16; ++i) k.push_back(static_cast<char>(i));
  return k;
}

class StorageServer {
 public:
  // storage and temp end in "/".
  StorageServer(Server& base, const std::string& storage, const std::string& temp) : base_(base) {
    cfg_ = base.Cfg();
    cfg_.Folder.Storage = storage;
    cfg_.Folder.Temp = temp;
    restapi::state().cfg = &cfg_;
    restapi::state().fileKey = MountFileKey();
    srv_ = std::make_unique<http::Server>(restapi::NewRouter(*cfg_.JWT.Expire));
    restapi::state().cfg = &base.Cfg();
    auto ln = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(ln);
    port_ = (*ln)->Port();
    th_ = std::thread([this, l = *ln] { (void)srv_->Serve(l); });
  }
  ~StorageServer() {
    srv_->Close();
    th_.join();
  }
  StorageServer(const StorageServer&) = delete;
  StorageServer& operator=(const StorageServer&) = delete;

  // Runs curl with args and this server's URL for path.
  Response Do(std::vector<std::string> args, const std::string& path) {
    args.push_back(fmt::format("http://127.0.0.1:{}{}", port_, path));
    return base_.Curl(std::move(args));
  }

 private:
  Server& base_;
  config::Config cfg_;
  std::unique_ptr<http::Server> srv_;
  std::thread th_;
  int port_ = 0;
};

}  // namespace nuvaro::resttest
