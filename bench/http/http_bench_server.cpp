// The server side of bench/http/http_bench.sh: the HTTP server on a plain
// and a TLS port with one router, serving GET /v1/ver and the files of a web
// folder.
//
//   http_bench_server --plain PORT --tls PORT --cert PEM --key PEM --root DIR
//                     [--log FILE] [--level LEVEL] [--simple]
//                     [--storage DIR --temp DIR [--file-key HEX] --token-for ID]
//
// By default the router is the program's own (restapi::NewRouter: CORS,
// access and request logs, recovery, static files from DIR, the route
// table), logging to FILE. --simple uses a bare router with the same answer
// for /v1/ver and the static files, to tell the server from the middleware.
// With --storage the file routes work on that storage folder (and --temp on
// the same filesystem), encrypting with the file key when one is given, and
// the server prints "token=..." (an administrator's access token for ID)
// before "ready". Runs until killed.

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

#ifdef NUVARO_BENCH_REST
#include "common/jwt/jwt.h"
#include "common/logger/logger.h"
#include "config/config.h"
#include "restapi/core/core.h"
#include "restapi/router.h"
#endif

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

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string plain, tls, cert, key, root, logfile = "/dev/null", level = "info";
  bool simple = false;
  std::string storage, temp, fileKeyHex, tokenFor;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--plain") plain = next();
    else if (a == "--tls") tls = next();
    else if (a == "--cert") cert = next();
    else if (a == "--key") key = next();
    else if (a == "--root") root = next();
    else if (a == "--log") logfile = next();
    else if (a == "--level") level = next();
    else if (a == "--simple") simple = true;
    else if (a == "--storage") storage = next();
    else if (a == "--temp") temp = next();
    else if (a == "--file-key") fileKeyHex = next();
    else if (a == "--token-for") tokenFor = next();
    else die("unknown argument " + a);
  }

  std::shared_ptr<http::Router> router;
#ifdef NUVARO_BENCH_REST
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
      jwt::Claims claims{{"userID", tokenFor}, {"ip", "127.0.0.1"}, {"authority", "ADMIN"},
                         {"tokenType", "ACCESS"}, {"needOTP", false}};
      auto t = jwt::Build(cfg.JWT.Expire->Access, claims);
      if (!t) die(t.error().msg);
      fmt::print("token={}\n", *t);
    }
    router = restapi::NewRouter(*cfg.JWT.Expire);
  }
#else
  if (!simple) fmt::print(stderr, "http_bench_server: built without the REST router; using --simple\n");
  simple = true;
#endif
  if (simple) router = simpleRouter(root);

  static http::Server srv(router);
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
