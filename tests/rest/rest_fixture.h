#pragma once
// The REST test fixture: the real router (restapi::NewRouter) served by the
// real HTTP server on a loopback port, driven by real curl.
//
// Each test gets a server of its own with
//   - a scratch database behind the settings, modes, events and users
//     (Options.db; the test is skipped without a test database),
//   - a temporary folder tree: storage/ (with users/ and shared/), temp/,
//     html/ (an index.html and app.js) and log/ (the process log file),
//   - a Config pointing at them, the token secret set (jwt::Init), the REST
//     core's logger, and the recording process runner installed, so user
//     accounts, Samba and the directory service are never touched,
//   - the machine's accounts hidden from the server (Options.accounts are
//     the only ones it sees), so a test's users never meet an account of
//     the same name that the machine happens to have.
//
// Usage, in restapi/<pkg>/<pkg>_test.cpp (link nuvaro_resttest):
//
//   class UserRoutes : public resttest::RestTest {};
//
//   TEST_F(UserRoutes, GetOwnRecord) {
//     ASSERT_TRUE(S().AddUser("u1", "USER"));
//     auto r = S().Get("/v1/user/u1", S().Token("u1", "USER"));
//     EXPECT_EQ(r.status, 200);
//     EXPECT_EQ(r.json["user"]["id"], "u1");
//     EXPECT_TRUE(S().WaitLog("stat=done"));
//     EXPECT_EQ(S().Runner().CommandLines(), std::vector<std::string>{});  // accounts touched
//   }
//
//   S().Do({.method = "PUT", .path = "/v1/user/u2", .token = t, .body = R"({"pwd":"x"})"});
//
// Handlers are registered by restapi::NewRouter, so a route appears here as
// soon as its line is in router.cpp. The server's address is 127.0.0.1; a
// token for it carries ip "127.0.0.1".

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/db/db.h"
#include "common/logger/logger.h"
#include "config/config.h"
#include "platform/error/error.h"
#include "platform/http/server.h"
#include "platform/osuser/osuser.h"
#include "platform/proc/fake.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"

namespace nuvaro::resttest {

struct Options {
  bool db = true;    // a scratch database and the stores behind it
  bool html = true;  // a web folder (RestAPI.HtmlDir); false leaves HtmlDir empty
  std::chrono::nanoseconds access = std::chrono::minutes(30);  // token lifetimes
  std::chrono::nanoseconds refresh = std::chrono::hours(24);
  std::string fileKey;  // the decoded file key the file routes get (empty: none)
  // Peers whose forwarding headers count (RestAPI.TrustedProxies).
  std::vector<std::string> trustedProxies;
  // The address the server listens on (port 0: any free port).
  std::string host = "127.0.0.1";
  // Adds test-only routes after the real table, before serving.
  std::function<void(http::Router&)> routes;
  // The system accounts the server sees, name to uid; no other name has one.
  std::map<std::string, uid_t> accounts;
};

struct Request {
  std::string method = "GET";
  std::string path;                  // with the query, sent as written: "/v1/file/u1/a%20b?overwrite=true"
  std::string token;                 // sent as "Authorization: Bearer <token>" when not empty
  std::optional<std::string> body;   // sent with Content-Type application/json unless headers name one
  std::vector<std::string> headers;  // "Name: value"
  std::vector<std::string> args;     // more curl arguments (e.g. -F file=@x for a form)
};

struct Response {
  int status = 0;  // 0: curl failed (see err)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  nlohmann::json json;  // the body when it is JSON, else null
  std::string err;      // curl's standard error when it failed

  // The first value of a header, letter case of the name ignored; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class Server {
 public:
  explicit Server(Options o = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs curl for one request and answers what came back.
  Response Do(const Request& r);
  Response Get(const std::string& path, const std::string& token = "") { return Do({.path = path, .token = token}); }

  // Runs curl with these arguments (the URL included, see URL) and stdin.
  Response Curl(std::vector<std::string> args, std::optional<std::string> in = std::nullopt);

  std::string URL(std::string_view path) const;
  // Runs curl through this command from now on, e.g. {"ip", "netns", "exec",
  // ns} to call from a network namespace of the test's own.
  void SetCurlPrefix(std::vector<std::string> prefix) { curlPrefix_ = std::move(prefix); }
  int Port() const { return port_; }

  // An access token for id as the login makes it (ip 127.0.0.1, tokenType
  // ACCESS, needOTP false); extra claims replace or add. A refresh token
  // likewise.
  std::string Token(const std::string& id, const std::string& authority, const nlohmann::json& extra = {});
  std::string RefreshToken(const std::string& id, const std::string& authority, const nlohmann::json& extra = {});

  // Adds a user through the user store (accounts through the fake runner).
  Result<void> AddUser(const std::string& id, const std::string& authority = "USER",
                       const std::string& svcMode = "EDIT", const std::string& acctType = "SYSTEM",
                       const std::string& pwd = "pw-secret-1");

  // The process log so far; WaitLog waits until it holds text.
  std::string LogText() const;
  bool WaitLog(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until every request line ("stat=req[") has its closing line
  // ("stat=done", "stat=err[", "stat=fail"): a handler writes it after its
  // answer has gone out, so a client can hold the answer before the line is
  // written. For routes that answer through the handler frame.
  bool WaitAnswersLogged(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  config::Config& Cfg() { return cfg_; }
  const std::string& Storage() const { return cfg_.Folder.Storage; }  // ends in "/"
  const std::string& Temp() const { return cfg_.Folder.Temp; }        // ends in "/"
  const std::string& HtmlDir() const { return cfg_.RestAPI.HtmlDir; }
  std::string Root() const { return tmp_.Path(); }
  proc::FakeRunner& Runner() { return runner_; }
  std::shared_ptr<db::DB> DB() const { return db_; }
  const logger::Log& Log() const { return log_; }  // writes the process log file
  testsupport::ScratchDB* Scratch() { return scratch_.get(); }
  http::Server& HTTP() { return *srv_; }

  // The secret the tokens are signed with, standard base64.
  static constexpr const char* kSecretB64 = "cmVzdC10ZXN0LXRva2VuLXNlY3JldC0zMi1ieXRlcyE=";

 private:
  testsupport::TempDir tmp_{"nuvaro-rest-"};
  config::Config cfg_;
  std::string logPath_;
  logger::Log log_;
  std::unique_ptr<testsupport::ScratchDB> scratch_;
  std::shared_ptr<db::DB> db_;
  proc::FakeRunner runner_;
  std::unique_ptr<proc::TEST_ScopedRunner> scoped_;
  std::unique_ptr<osuser::TEST_ScopedAccounts> accounts_;
  std::unique_ptr<http::Server> srv_;
  std::thread serving_;
  int port_ = 0;
  std::string host_;
  std::vector<std::string> curlPrefix_;
};

// A test with its own server over a scratch database; skipped without a
// test database. S() is the server.
class RestTest : public ::testing::Test {
 protected:
  virtual Options ServerOptions() const { return {}; }
  void SetUp() override {
    NUVARO_REQUIRE_DB();
    srv_ = std::make_unique<Server>(ServerOptions());
  }
  void TearDown() override { srv_.reset(); }
  Server& S() { return *srv_; }
  std::unique_ptr<Server> srv_;
};

// A RestTest whose storage folder is a small tmpfs of its own (4 MiB), so a
// test can fill the disk the usage checks see without touching the machine's
// own, with the gateway's state (and its disk monitor) over it.
class TmpfsStorageTest : public RestTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string storage;  // S().Storage() without its trailing "/"
  bool mounted = false;
};

// Expects the answer envelope {"code": code, "msg": msg} with this status.
void ExpectAnswer(const Response& r, int status, int code, const std::string& msg);

// The same without a database, for routes that need none.
class RestTestNoDB : public ::testing::Test {
 protected:
  virtual Options ServerOptions() const { return {.db = false}; }
  void SetUp() override { srv_ = std::make_unique<Server>(ServerOptions()); }
  void TearDown() override { srv_.reset(); }
  Server& S() { return *srv_; }
  std::unique_ptr<Server> srv_;
};

}  // namespace nuvaro::resttest
