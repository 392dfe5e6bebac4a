// The server side of bench/http/http_bench.sh: the HTTP server on a plain
// and a TLS port with one router, serving GET /v1/ver and the files of a web
// folder.
//
//   http_bench_server --plain PORT --tls PORT --cert PEM --key PEM --root DIR
//                     [--log FILE] [--level LEVEL] [--simple] [--timeout MS]
//                     [--storage DIR --temp DIR [--file-key HEX] --token-for ID]
//                     [--db HOST:PORT:USER:PASSWORD:NAME [--db-idle N]]
//
// By default the router is the program's own (restapi::NewRouter: CORS,
// access and request logs, recovery, static files from DIR, the route
// table), logging to FILE. --simple uses a bare router with the same answer
// for /v1/ver and the static files, to tell the server from the middleware.
// With --storage the file routes work on that storage folder (and --temp on
// the same filesystem), encrypting with the file key when one is given, and
// the server prints "token=..." (an administrator's access token for ID)
// before "ready". With --db the stores open that database (its schema
// loaded), the user "bench-user" (password "bench-pass") is added, and the
// server prints "usertoken=..." (that user's access token) and one line
// "micro: ..." with the cost of the pieces a login and a user read are made
// of, measured in this process before serving. --timeout sets the server's
// header time-out (which also bounds each wait for body bytes). Runs until
// killed.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "openssl/cert.h"
#include "openssl/ctx.h"
#include "openssl/key.h"
#include "openssl/listener.h"
#include "platform/http/http.h"
#include "platform/net/net.h"

#include "common/jwt/jwt.h"
#include "common/logger/logger.h"
#include "common/db/db.h"
#include "config/config.h"
#include "dto/event/event.h"
#include "dto/user/user.h"
#include "restapi/core/core.h"
#include "restapi/router.h"

namespace {

using namespace nuvaro;

std::string readFile(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

[[noreturn]] void die(const std::string& msg) {
  fmt::print(stderr, "http_bench_server: {}\n", msg);
  _exit(1);
}

std::shared_ptr<http::Router> simpleRouter(const std::string& root) {
  auto fs = http::FileSystem::Open(root, true);
  if (!fs) die(fs.error().msg);
  auto r = std::make_shared<http::Router>();
  r->Use([](http::Context& c) {
    c.Header("Access-Control-Allow-Headers", "Content-Type, Authorization, Origin");
    c.Header("Access-Control-Allow-Credentials", "true");
    c.Header("Access-Control-Allow-Origin", "*");
    c.Header("Access-Control-Allow-Methods", "GET, DELETE, POST, PATCH, PUT, HEAD");
  });
  r->Use(http::Static(*fs));
  static const std::string ver =
      "{\"code\":0,\"msg\":\"안녕, Hi, こんにちは, 你好, Chào, pershendetje, ሃይ, مرحبا, Ողջու՜յն, salam, kaixo, "
      "прывітанне, ওহে, zdravo, здравей, hola\",\"version\":\"1.0.0.184\",\"name\":\"nuvaro\"}\n";
  r->GET("/v1/ver", [](http::Context& c) { c.Data(200, "application/json", ver); });
  return r;
}

// Microseconds per call of f, over n calls.
template <class F>
double perCall(int n, F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
}

// Opens the database, adds the bench user and prints its token and what the
// pieces of a login and a user read cost one at a time.
void openStores(const std::string& spec, int idle, const config::Config& cfg, const logger::Log& log) {
  config::DBCfg d;
  size_t a = spec.find(':'), b = spec.find(':', a + 1), c = spec.find(':', b + 1), e = spec.find(':', c + 1);
  if (e == std::string::npos) die("--db wants HOST:PORT:USER:PASSWORD:NAME");
  d.IP = spec.substr(0, a);
  d.Port = std::stoll(spec.substr(a + 1, b - a - 1));
  d.UserID = spec.substr(b + 1, c - b - 1);
  d.UserPW = spec.substr(c + 1, e - c - 1);
  d.DBName = spec.substr(e + 1);
  d.Timeout = std::chrono::seconds(5);
  auto db = db::NewDB(db::DBTypeMySQL, &d);
  if (!db) die(db.error().msg);
  // The pool keeps 2 idle connections unless told otherwise.
  if (idle > 0) (*db)->SetMaxIdleConns(idle);
  if (auto r = event::Init(*db); !r) die(r.error().msg);
  std::string storage = cfg.Folder.Storage.empty() ? "/nonexistent-bench-storage" : cfg.Folder.Storage;
  if (auto r = user::Init(*db, storage); !r) die(r.error().msg);
  auto slog = log.NewSessLog("bench", false);
  if (auto u = user::NewUserWithID(slog, "bench-user"); !u || !*u) {
    auto nu = user::NewUser(slog, "bench-user", "", "USER", "EDIT", "", "DB", std::nullopt, 0, 0, 0);
    if (!nu) die(nu.error().msg);
    if (auto r = nu->Add("bench-pass"); !r) die(r.error().msg);
  }
  jwt::Claims claims{{"userID", "bench-user"},
                     {"ip", "127.0.0.1"},
                     {"authority", "USER"},
                     {"tokenType", "ACCESS"},
                     {"needOTP", false}};
  auto t = jwt::Build(cfg.JWT.Expire->Access, claims);
  if (!t) die(t.error().msg);
  fmt::print("usertoken={}\n", *t);

  const int n = 2000;
  double build = perCall(n, [&] { (void)jwt::Build(cfg.JWT.Expire->Access, claims); });
  double parse = perCall(n, [&] { (void)jwt::Parse(*t); });
  double read = perCall(n, [&] { (void)user::NewUserWithID(slog, "bench-user"); });
  double auth = perCall(n, [&] { (void)user::Auth("bench-user", "bench-pass"); });
  double ev = perCall(n / 4, [&] {
    auto e = event::NewEvent("bench-user", "127.0.0.1", "USER", "LOGIN", nullptr, "", 0);
    if (e) (void)e->Add();
  });
  double line =
      perCall(n * 10, [&] { slog.Infof("authed, userID={} authority={} ip={}", "bench-user", "USER", "127.0.0.1"); });
  fmt::print(
      "micro: jwt.Build={:.1f}us jwt.Parse={:.1f}us user.read={:.1f}us user.Auth={:.1f}us event.Add={:.1f}us "
      "logline={:.2f}us\n",
      build, parse, read, auth, ev, line);
  (void)(*db)->Exec("delete from tbl_event_log");
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string plain, tls, cert, key, root, logfile = "/dev/null", level = "info";
  bool simple = false;
  std::string storage, temp, fileKeyHex, tokenFor, dbSpec;
  int dbIdle = 0;
  int timeoutMs = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--plain")
      plain = next();
    else if (a == "--tls")
      tls = next();
    else if (a == "--cert")
      cert = next();
    else if (a == "--key")
      key = next();
    else if (a == "--root")
      root = next();
    else if (a == "--log")
      logfile = next();
    else if (a == "--level")
      level = next();
    else if (a == "--simple")
      simple = true;
    else if (a == "--storage")
      storage = next();
    else if (a == "--temp")
      temp = next();
    else if (a == "--file-key")
      fileKeyHex = next();
    else if (a == "--token-for")
      tokenFor = next();
    else if (a == "--db")
      dbSpec = next();
    else if (a == "--db-idle")
      dbIdle = std::stoi(next());
    else if (a == "--timeout")
      timeoutMs = std::stoi(next());
    else
      die("unknown argument " + a);
  }

  std::shared_ptr<http::Router> router;
  static config::Config cfg;
  if (!simple) {
    cfg.RestAPI.HtmlDir = root;
    cfg.Log = {logfile, level, std::chrono::hours(24)};
    cfg.JWT.SecretB64 = "YmVuY2gtc2VjcmV0LWJlbmNoLXNlY3JldC1iZW5jaC0=";
    cfg.JWT.Expire = config::ExpireCfg{std::chrono::minutes(30), std::chrono::hours(24)};
    cfg.Ver = {"1.0.0", "1.0.0"};
    auto lg = logger::NewLog(&cfg.Log, false, 0, false);
    if (!lg) die(lg.error().msg);
    restapi::core::Init(*lg);
    restapi::state().log = *lg;
    restapi::state().cfg = &cfg;
    jwt::Init(&cfg.JWT);
    if (!storage.empty()) {
      cfg.Folder.Storage = storage + "/";
      cfg.Folder.Temp = temp + "/";
      for (size_t i = 0; i + 1 < fileKeyHex.size(); i += 2)
        restapi::state().fileKey.push_back(static_cast<char>(std::stoi(fileKeyHex.substr(i, 2), nullptr, 16)));
      jwt::Claims claims{{"userID", tokenFor},
                         {"ip", "127.0.0.1"},
                         {"authority", "ADMIN"},
                         {"tokenType", "ACCESS"},
                         {"needOTP", false}};
      auto t = jwt::Build(cfg.JWT.Expire->Access, claims);
      if (!t) die(t.error().msg);
      fmt::print("token={}\n", *t);
    }
    if (!dbSpec.empty()) openStores(dbSpec, dbIdle, cfg, *lg);
    router = restapi::NewRouter(*cfg.JWT.Expire);
  }
  if (simple) router = simpleRouter(root);

  http::ServerOptions opt;
  if (timeoutMs > 0) opt.ReadHeaderTimeout = std::chrono::milliseconds(timeoutMs);
  static http::Server srv(router, opt);
  std::vector<std::thread> threads;
  if (!plain.empty()) {
    auto ln = net::Listen("tcp", "127.0.0.1:" + plain);
    if (!ln) die(ln.error().msg);
    threads.emplace_back([ln = *ln] {
      auto r = srv.Serve(ln);
      die("plain: " + r.error().msg);
    });
  }
  if (!tls.empty()) {
    auto ctx = openssl::NewCtxWithVersion(openssl::AnyVersion);
    if (!ctx) die(ctx.error().msg);
    (*ctx)->SetOptions(openssl::NoSSLv3 | openssl::NoTLSv1);
    auto c = openssl::LoadCertificateFromPEM(readFile(cert));
    if (!c) die(c.error().msg);
    auto k = openssl::LoadPrivateKeyFromPEM(readFile(key));
    if (!k) die(k.error().msg);
    if (auto r = (*ctx)->UseCertificate(*c); !r) die(r.error().msg);
    if (auto r = (*ctx)->UsePrivateKey(*k); !r) die(r.error().msg);
    auto ln = openssl::Listen("tcp", "127.0.0.1:" + tls, *ctx);
    if (!ln) die(ln.error().msg);
    threads.emplace_back([ln = *ln] {
      auto r = srv.Serve(ln);
      die("tls: " + r.error().msg);
    });
  }
  fmt::print("ready\n");
  fflush(stdout);
  for (auto& t : threads) t.join();
}
