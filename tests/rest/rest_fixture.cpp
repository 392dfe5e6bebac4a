/*
 * Runs a complete REST server inside the test process and sends it requests through the curl
 * program. The constructor builds the folders, configuration, logger, shared REST state, fake
 * runner and optional database in that order, then serves the router on a thread of its own. A
 * request becomes curl arguments, and curl's raw output is parsed back into status, headers, body
 * and JSON. The REST state is process-wide and points at this object's configuration, so it must
 * not be used after the object is gone. The log waits poll the log file, because a line can land
 * after its answer.
 */
#include "tests/rest/rest_fixture.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <stdexcept>

#include <fmt/format.h>

#include "common/jwt/jwt.h"
#include "dto/event/event.h"
#include "dto/props/props.h"
#include "dto/svc/svc.h"
#include "dto/user/user.h"
#include "fuse/gateway.h"  // internal: TEST_InitState, to start the gateway on a test storage
#include "platform/net/net.h"
#include "platform/strings/strings.h"
#include "restapi/core/core.h"
#include "restapi/router.h"
#include "tests/support/files.h"

namespace nuvaro::resttest {

namespace {

// Makes one level only, so parents must be created first. An existing folder is accepted and keeps
// the mode it has.
void mkdirs(const std::string& p, mode_t mode = 0755) {
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) {
    throw std::runtime_error(fmt::format("mkdir {}: {}", p, ErrnoText(errno)));
  }
}

}  // namespace

// An absent header and one with an empty value both give "", so use HasHeader to tell them apart.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (strings::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

bool Response::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (strings::EqualFoldASCII(h.first, name)) return true;
  }
  return false;
}

Server::Server(Options o) {
  // The folder tree, laid out as the gateway's start-up leaves it.
  mkdirs(tmp_.Sub("storage"), 0700);
  mkdirs(tmp_.Sub("storage/users"), 0700);
  mkdirs(tmp_.Sub("storage/shared"), 0700);
  mkdirs(tmp_.Sub("temp"), 0700);
  mkdirs(tmp_.Sub("log"));
  cfg_.Folder = {tmp_.Sub("storage/"), tmp_.Sub("mnt/"), tmp_.Sub("temp/")};
  if (o.html) {
    mkdirs(tmp_.Sub("html"));
    testsupport::PutFile(tmp_.Sub("html/index.html"), "<html><body>nuvaro web</body></html>\n");
    testsupport::PutFile(tmp_.Sub("html/app.js"), "console.log('nuvaro');\n");
    cfg_.RestAPI.HtmlDir = tmp_.Sub("html");
  }
  cfg_.RestAPI.Plain = {true, 0};
  cfg_.RestAPI.TrustedProxies = o.trustedProxies;
  cfg_.Log = {tmp_.Sub("log/nuvaro.log"), "debug", std::chrono::hours(24)};
  cfg_.JWT.SecretB64 = kSecretB64;
  cfg_.JWT.Expire = config::ExpireCfg{o.access, o.refresh};
  cfg_.TOTP.Issuer = "nuvaro-test";
  cfg_.Ver = {"1.0.0", "1.0.0"};
  logPath_ = cfg_.Log.Path;

  auto lg = logger::NewLog(&cfg_.Log, false, 0, false);
  if (!lg) throw std::runtime_error(lg.error().msg);
  log_ = *lg;
  restapi::core::Init(log_);
  restapi::state().log = log_;
  restapi::state().cfg = &cfg_;
  restapi::state().fileKey = o.fileKey;
  jwt::Init(&cfg_.JWT);

  // Installed before the stores are initialised and before serving starts, so commands sent
  // through the installed runner are recorded from then on.
  scoped_ = std::make_unique<proc::TEST_ScopedRunner>(runner_);
  accounts_ =
      std::make_unique<osuser::TEST_ScopedAccounts>(std::move(o.accounts), osuser::TEST_ScopedAccounts::Others::None);
  if (o.db) {
    scratch_ = std::make_unique<testsupport::ScratchDB>();
    auto d = db::NewDB(db::DBTypeMySQL, &scratch_->Cfg());
    if (!d) throw std::runtime_error(d.error().msg);
    db_ = *d;
    if (auto r = props::Init(db_); !r) throw std::runtime_error(r.error().msg);
    svc::Init(db_);
    if (auto r = event::Init(db_); !r) throw std::runtime_error(r.error().msg);
    if (auto r = user::Init(db_, cfg_.Folder.Storage); !r) throw std::runtime_error(r.error().msg);
  }

  auto router = restapi::NewRouter(*cfg_.JWT.Expire);
  if (o.routes) o.routes(*router);
  srv_ = std::make_unique<http::Server>(router);
  host_ = o.host;
  // Port 0 lets the system choose a free port, which is read back from the listener. The socket
  // already listens before the thread starts, so a request made straight after construction can
  // connect.
  auto ln = net::Listen("tcp", host_ + ":0");
  if (!ln) throw std::runtime_error(ln.error().msg);
  port_ = (*ln)->Port();
  // The lambda keeps its own copy of the listener handle, because ln ends with the constructor.
  serving_ = std::thread([this, l = *ln] { (void)srv_->Serve(l); });
}

// The order matters: Close makes Serve return so that the join can finish, and the database is
// closed after the serving thread has ended. Clearing the route observer keeps it from reaching
// the next test.
Server::~Server() {
  srv_->Close();
  if (serving_.joinable()) serving_.join();
  srv_.reset();
  if (db_) db_->Close();
  restapi::TEST_SetRouteObserver(nullptr);
}

std::string Server::URL(std::string_view path) const { return fmt::format("http://{}:{}{}", host_, port_, path); }

Response Server::Curl(std::vector<std::string> args, std::optional<std::string> in) {
  // -i puts the status line and headers in front of the body on standard output, where the parser
  // below expects them. The time limit ends a hung request after 30 seconds.
  std::vector<std::string> argv{"-sS", "-i", "--http1.1", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  Response res;
  std::string program = "curl";
  if (!curlPrefix_.empty()) {
    // With the prefix {"ip", "netns", "exec", "ns"} the program becomes ip and its arguments start
    // with netns exec ns curl -sS.
    argv.insert(argv.begin(), "curl");
    argv.insert(argv.begin(), curlPrefix_.begin() + 1, curlPrefix_.end());
    program = curlPrefix_.front();
  }
  // Uses SpawnRunner directly, since the installed runner is the fake one and would not start
  // curl.
  auto r = proc::SpawnRunner().Run({program, argv, std::move(in)});
  if (!r) {
    res.err = r.error().msg;
    return res;
  }
  // An HTTP error such as 404 does not end up here, because curl is not told to fail on it. The
  // status stays 0 on this path.
  if (!r->Success()) {
    res.err = r->StatusText() + ": " + r->Stderr;
    return res;
  }
  std::string_view out = r->Stdout;
  // Skips interim answers (100 Continue) to the final one.
  while (out.starts_with("HTTP/")) {
    size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    std::string_view head = out.substr(0, end);
    out.remove_prefix(end + 4);
    size_t sp = head.find(' ');
    // In "HTTP/1.1 404 Not Found" the first blank is at 8, so the three characters from 9 give
    // 404.
    res.status = std::stoi(std::string(head.substr(sp + 1, 3)));
    res.headers.clear();
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos) {
      size_t next = head.find("\r\n", pos + 2);
      // pos stands on the line break before the header. The last header has no break after it, as
      // head stops before the blank line, so it runs to the end.
      std::string_view line =
          head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        res.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
      }
      pos = next;
    }
    // Stopping at the final answer keeps a body that itself begins with "HTTP/" from being parsed
    // as another head.
    if (res.status >= 200) break;
  }
  res.body = std::string(out);
  res.json = nlohmann::json::parse(res.body, nullptr, false);
  if (res.json.is_discarded()) res.json = nullptr;
  return res;
}

Response Server::Do(const Request& r) {
  std::vector<std::string> args;
  // curl's -I expects no body, whereas -X HEAD would change just the word sent and leave curl
  // waiting for one.
  if (r.method == "HEAD") {
    args.push_back("-I");
  } else {
    args.insert(args.end(), {"-X", r.method});
  }
  if (!r.token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + r.token});
  bool typed = false;
  for (const auto& h : r.headers) {
    args.insert(args.end(), {"-H", h});
    // "content-type:" is 13 characters long, and a shorter header simply compares unequal.
    typed = typed || strings::EqualFoldASCII(std::string_view(h).substr(0, 13), "content-type:");
  }
  if (r.body) {
    if (!typed) args.insert(args.end(), {"-H", "Content-Type: application/json"});
    // The body travels over standard input, and --data-binary keeps its line breaks. An empty but
    // present body is sent too.
    args.insert(args.end(), {"--data-binary", "@-"});
  }
  args.insert(args.end(), r.args.begin(), r.args.end());
  args.push_back(URL(r.path));
  return Curl(std::move(args), r.body);
}

// Extra claims are written last, so {"needOTP": true} replaces the default false. An extra that is
// not an object, such as the default, adds nothing.
std::string Server::Token(const std::string& id, const std::string& authority, const nlohmann::json& extra) {
  jwt::Claims c{
      {"userID", id}, {"ip", "127.0.0.1"}, {"authority", authority}, {"tokenType", "ACCESS"}, {"needOTP", false}};
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
  }
  auto t = jwt::Build(cfg_.JWT.Expire->Access, c);
  if (!t) throw std::runtime_error(t.error().msg);
  return *t;
}

std::string Server::RefreshToken(const std::string& id, const std::string& authority, const nlohmann::json& extra) {
  jwt::Claims c{{"userID", id}, {"ip", "127.0.0.1"}, {"authority", authority}, {"tokenType", "REFRESH"}};
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
  }
  auto t = jwt::Build(cfg_.JWT.Expire->Refresh, c);
  if (!t) throw std::runtime_error(t.error().msg);
  return *t;
}

Result<void> Server::AddUser(const std::string& id, const std::string& authority, const std::string& svcMode,
                             const std::string& acctType, const std::string& pwd) {
  if (!db_) return Err("the test server has no database");
  auto u =
      user::NewUser(log_.NewSessLog("test", false), id, "", authority, svcMode, "", acctType, std::nullopt, 0, 0, 0);
  if (!u) return Err(u.error());
  return u->Add(pwd);
}

void TmpfsStorageTest::SetUp() {
  RestTest::SetUp();
  // A skip or fatal failure in the base set-up returns from that method alone, and S() may then
  // have no server behind it.
  if (IsSkipped() || HasFatalFailure()) return;
  storage = S().Storage().substr(0, S().Storage().size() - 1);
  // Mounting needs the privilege to do so. The tmpfs covers the users and shared folders that the
  // constructor made underneath.
  ASSERT_EQ(::mount("tmpfs", storage.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0) << ErrnoText(errno);
  mounted = true;
  fuse::TEST_InitOptions opt;
  opt.startCleaner = false;
  ASSERT_TRUE(fuse::TEST_InitState(logger::Log{}, S().DB(), &S().Cfg().Folder, false, "", opt));
}

// Unmounts before the base class destroys the server and its folder tree, as a mount point cannot
// be removed. MNT_DETACH works even while files are still open.
void TmpfsStorageTest::TearDown() {
  if (mounted) ::umount2(storage.c_str(), MNT_DETACH);
  RestTest::TearDown();
}

// Compares the whole object, so an additional key in the answer fails the check as well.
void ExpectAnswer(const Response& r, int status, int code, const std::string& msg) {
  EXPECT_EQ(r.status, status) << r.body << r.err;
  EXPECT_EQ(r.json, nlohmann::json({{"code", code}, {"msg", msg}})) << r.body;
}

std::string Server::LogText() const { return testsupport::GetFile(logPath_); }

// Searches the log from its beginning, so a matching line from an earlier request also counts. The
// text is checked before the deadline, which gives at least one look even with a zero timeout.
bool Server::WaitLog(std::string_view text, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    log_.Sync();
    if (LogText().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Server::WaitAnswersLogged(std::chrono::milliseconds timeout) const {
  auto count = [](std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  };
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    log_.Sync();
    // One snapshot serves all the counts, so lines written meanwhile cannot skew them.
    const std::string text = LogText();
    const size_t closed = count(text, "stat=done") + count(text, "stat=err[") + count(text, "stat=fail");
    // Two "stat=done" and one "stat=err[" close three requests. A log without request lines passes
    // at once.
    if (closed >= count(text, "stat=req[")) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace nuvaro::resttest
