/*
 * Exercises the request frame end to end: a test server runs with extra routes from testRoutes,
 * requests go out through the fixture, and the tests judge the answer bytes, the timing and the
 * server's log text. The routes are thin handlers over Serve, WriteRes and WriteErr, some behind
 * the access-token or refresh-token middleware. Two derived fixtures change the trusted proxies or
 * the network side to vary the client address. Log checks first wait for a line and then search
 * the whole text, because WriteRes and WriteErr log after the answer is written. The log helpers
 * are tested at the end without a server.
 */
#include "restapi/core/core.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ip/ip.h"
#include "common/jwt/jwt.h"
#include "config/config.h"
#include "platform/encoding/base64.h"
#include "platform/json/json.h"
#include "platform/proc/proc.h"
#include "restapi/router.h"
#include "tests/rest/rest_fixture.h"

namespace nuvaro::restapi::core {
namespace {

using resttest::Request;
using resttest::Response;

// ---- Test-only routes over the real middleware ----------------------------------

struct EchoParam {
  // Two of the five member names, pwd and key, are secret keys, which lets the log tests see
  // masking while the record itself receives the real values.
  std::string text;
  std::string pwd;
  std::string key;
  nlohmann::json nest;
  std::optional<std::string> opt;
  std::optional<CodeMsg> Validate() const {
    // A code of its own shows that a refusal from the record reaches the answer unchanged,
    // distinct from codes 1 and 2 of the body reader.
    if (text == "refuse") return CodeMsg{77001, "text refused"};
    return std::nullopt;
  }
};
NUVARO_PARAM_JSON(EchoParam, text, pwd, key, nest, opt)

struct IntParam {
  int64_t num = 0;
  std::optional<int32_t> small;
  std::optional<CodeMsg> Validate() const { return std::nullopt; }
};
NUVARO_PARAM_JSON(IntParam, num, small)

struct NameParam {
  std::string name;
  // The name comes from the path alone: the record lists no JSON members, so a request body could
  // not set it, and it logs as {}.
  void FromPath(const http::Context& c) { name = c.Param("name"); }
  std::optional<CodeMsg> Validate() const { return std::nullopt; }
};
NUVARO_PARAM_JSON(NameParam)

// The caller as the token check left it.
Answer whoami(RestAPI& api) {
  return Ok({{"userID", api.UserID}, {"authority", user::String(api.Authority)}, {"tokenType", api.TokenType}});
}

template <Rule R>
void ruleRoute(http::Context& c) {
  // AdminOnly leaves ids off and the owner rules turn it on, so both forms of the refusal line
  // appear in the log. The path parameter compared is the frame's default, userID.
  Serve<NameParam>(c, {.rule = R, .code = 78001, .op = "fail to test rule", .ids = R != Rule::AdminOnly},
                   [](RestAPI& api, NameParam&) { return whoami(api); });
}

void testRoutes(http::Router& r) {
  http::RouterGroup pub = r.Group("/v1");
  pub.POST("/test/echo", [](http::Context& c) {
    // With Rule::None the frame code 77000 is never answered, since Allowed lets every caller
    // through; an error code seen on this route comes from the body reader or from Validate.
    Serve<EchoParam>(c, {.code = 77000}, [](RestAPI&, EchoParam& p) -> Answer {
      return Ok({{"text", p.text}, {"opt", p.opt.value_or("absent")}, {"nest", p.nest}});
    });
  });
  pub.POST("/test/ints", [](http::Context& c) {
    Serve<IntParam>(c, {}, [](RestAPI&, IntParam& p) -> Answer {
      return Ok({{"num", p.num}, {"small", p.small.value_or(-1)}});
    });
  });
  pub.GET("/test/name/:name", [](http::Context& c) {
    Serve<NameParam>(c, {}, [](RestAPI&, NameParam& p) -> Answer { return Ok({{"name", p.name}}); });
  });
  pub.GET("/test/fail/:status", [](http::Context& c) {
    GetRestAPI(c).WriteErr(std::stoi(std::string(c.Param("status"))), {12345, "<b> & \"x\""});
  });
  pub.GET("/test/secret", [](http::Context& c) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "é";  // two bytes each
    GetRestAPI(c).WriteRes(Ok({{"access", "SECRET-ACCESS-" + std::string(100, 'A')},
                               {"refresh", "SECRET-REFRESH"},
                               {"qr", "SECRET-QR"},
                               {"nested", {{"pwd", "SECRET-PWD"}}},
                               {"text", text}}));
  });
  pub.GET("/test/utf8cut/:pad", [](http::Context& c) {
    // "stat=done " then the pretty JSON; the pad moves a 3-byte character
    // across byte 100.
    std::string pad(std::stoul(std::string(c.Param("pad"))), 'p');
    GetRestAPI(c).WriteRes(Ok({{"text", pad + "한한한한한한한한한한한한한한한한한한한한"}}));
  });
  pub.GET("/test/slow/*rest", [](http::Context& c) {
    // Long enough for a second request to be answered while this one is still in the session map;
    // Slow waits only 250 ms of the 600.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::string_view rest = c.Param("rest");
    GetRestAPI(c).WriteRes(Ok({{"restStart", std::string(rest.substr(0, 6))}}));
  });
  pub.GET("/test/throw", [](http::Context&) { throw std::runtime_error("handler fault"); });

  // This group and the next put a token middleware before the handler, so GetRestAPI in the
  // handler is expected to find a context whose identity fields are already filled. They share the
  // /v1 prefix with the open routes and differ only in that middleware.
  http::RouterGroup acc = r.Group("/v1", restapi::verifyAccessToken());
  acc.GET("/test/whoami", [](http::Context& c) { GetRestAPI(c).WriteRes(*whoami(GetRestAPI(c))); });
  acc.GET("/test/admin/:userID", ruleRoute<Rule::AdminOnly>);
  acc.GET("/test/owneradmin/:userID", ruleRoute<Rule::OwnerOrAdmin>);
  acc.GET("/test/owner/:userID", ruleRoute<Rule::OwnerOnly>);

  http::RouterGroup ref = r.Group("/v1", restapi::verifyRefreshToken());
  ref.GET("/test/refresh", [](http::Context& c) { GetRestAPI(c).WriteRes(*whoami(GetRestAPI(c))); });
}

class Core : public resttest::RestTestNoDB {
 protected:
  resttest::Options ServerOptions() const override { return {.db = false, .routes = testRoutes}; }
};

// ---- Version and sessions ---------------------------------------------------------

TEST_F(Core, VersionOnVerAndOnV1Itself) {
  const std::string greeting =
      "안녕, Hi, こんにちは, 你好, Chào, pershendetje, ሃይ, مرحبا, Ողջու՜յն, salam, kaixo, прывітанне, ওহে, zdravo, "
      "здравей, hola";
  ASSERT_EQ(greeting.size(), 171u);
  const std::string want = R"({"code":0,"msg":")" + greeting + R"(","version":")" + std::string(config::AppVersion) +
                           R"(","name":"nuvaro"})" + "\n";
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(m);
    auto r = S().Do({.method = m, .path = std::string(m) == "GET" ? "/v1/ver" : "/v1"});
    EXPECT_EQ(r.status, 200) << r.err;
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  auto get = S().Get("/v1");
  EXPECT_EQ(get.body, want);
  auto head = S().Do({.method = "HEAD", .path = "/v1"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// A request that stays in flight while the test looks at the session list.
class Slow {
 public:
  // The thread writes r_ and the caller reads it only after the join in Wait, so no lock is
  // needed. r_ is declared before t_ and therefore constructed before the thread can touch it.
  // Wait must run before the object goes away, because destroying a joinable std::thread ends the
  // program.
  Slow(resttest::Server& s, std::string path) : t_([&s, this, path] { r_ = s.Get(path); }) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  Response Wait() {
    t_.join();
    return r_;
  }

 private:
  Response r_;
  std::thread t_;
};

TEST_F(Core, SessionsListRequestsInFlightWithTheCodeMasked) {
  // The rest of the path imitates the verify route under another prefix, which works because the
  // mask looks only at the two segments before the code.
  Slow slow(S(), "/v1/test/slow/totp/verify/424242?x=1");
  auto r = S().Get("/v1/sessions");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["code"], 0);
  // The list itself and the slow request.
  ASSERT_EQ(r.json["total"], 2) << r.body;
  bool seen = false;
  for (const auto& s : r.json["sessions"]) {
    EXPECT_TRUE(s["client"].get<std::string>().starts_with("127.0.0.1:"));
    if (s["req"] == "GET /v1/test/slow/totp/verify/***?x=1") seen = true;
    EXPECT_EQ(s.size(), 3u);
    EXPECT_TRUE(s.contains("elapsed"));
  }
  EXPECT_TRUE(seen) << r.body;
  EXPECT_EQ(r.body.find("424242"), std::string::npos);
  auto done = slow.Wait();
  EXPECT_EQ(done.json["restStart"], "/totp/");  // a catch-all keeps its leading "/"

  // Once answered, a request leaves the map.
  r = S().Get("/v1/sessions");
  EXPECT_EQ(r.json["total"], 1);
  // The code never reaches the log: request line and access line.
  ASSERT_TRUE(S().WaitLog("[GET /v1/test/slow/totp/verify/***?x=1] elap="));
  EXPECT_NE(S().LogText().find("stat=req[GET /v1/test/slow/totp/verify/***?x=1] IP=127.0.0.1:"), std::string::npos);
  std::string log = S().LogText();
  size_t leak = log.find("424242");
  EXPECT_EQ(leak, std::string::npos) << log.substr(log.rfind('\n', leak) + 1, 300);
}

// A trusted proxy on loopback forwards its clients' addresses.
class CoreBehindProxy : public Core {
 protected:
  resttest::Options ServerOptions() const override {
    return {.db = false, .trustedProxies = {"127.0.0.1"}, .routes = testRoutes};
  }
};

TEST_F(CoreBehindProxy, ForwardedAddressIsTheClient) {
  const std::string fwd = "X-Forwarded-For: 192.0.2.7";
  // The first token names the forwarded address and is accepted; the second, without that
  // override, carries another ip and is refused with code 7, which shows that RemoteIP came from
  // the header.
  std::string forwarded = S().Token("u1", "USER", {{"ip", "192.0.2.7"}});
  EXPECT_EQ(S().Do({.path = "/v1/test/whoami", .token = forwarded, .headers = {fwd}}).status, 200);
  EXPECT_EQ(S().Do({.path = "/v1/test/whoami", .token = S().Token("u1", "USER"), .headers = {fwd}}).json["code"], 7);
}

// The session list's local exemption goes by the client address the request
// is known by: the peer's own, or the forwarded one when the peer is a
// trusted proxy. A proxy on this host must not make its clients local, and a
// forwarding header from a peer that is no trusted proxy counts for nothing.
TEST(CoreSessions, LocalCallerIsTheClientAddress) {
  const std::string remote = "198.51.100.7";
  // If this address belonged to the host, the expected 401 answers would be waived as local and
  // the table would prove nothing.
  ASSERT_FALSE(ip::IsLocal(remote)) << "the test's remote address is one of this host's";
  // A host address that is no loopback address (without one, that case sends
  // no header and stays a local caller).
  std::string hostAddr;
  for (const auto& n : ip::NetInterfaces()) {
    if (!n.Loopback && !n.Addrs.empty() && hostAddr.empty()) hostAddr = n.Addrs.front();
  }
  const std::vector<std::string> none, proxy{"127.0.0.1"}, elsewhere{"10.0.0.1"};
  enum Tok { NoToken, User, Admin, UserOfProxy };
  struct Case {
    std::string name;
    std::vector<std::string> trusted;
    std::string forwarded;  // X-Forwarded-For, "" for none
    Tok token;              // User and Admin are bound to the remote address
    int status, code;
    std::string msg;
  } cases[] = {
      {"no proxy, local peer", none, "", NoToken, 200, 0, ""},
      {"no proxy, local peer, forwarded remote address ignored", none, remote, NoToken, 200, 0, ""},
      {"another peer trusted, forwarded remote address ignored", elsewhere, remote, NoToken, 200, 0, ""},
      {"trusted proxy, remote client without token", proxy, remote, NoToken, 401, 1, "Authorization Header not exists"},
      {"trusted proxy, remote client that claims loopback first", proxy, "127.0.0.1, " + remote, NoToken, 401, 1,
       "Authorization Header not exists"},
      {"trusted proxy, remote user", proxy, remote, User, 401, 9, "not allowed authority"},
      {"trusted proxy, remote user with a token of the proxy's address", proxy, remote, UserOfProxy, 401, 7,
       "invalid JWT"},
      {"trusted proxy, remote administrator", proxy, remote, Admin, 200, 0, ""},
      {"trusted proxy, client on loopback", proxy, "127.0.0.1", NoToken, 200, 0, ""},
      {"trusted proxy, client on a host address", proxy, hostAddr, NoToken, 200, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case, as the trusted proxies are fixed in its options. No test routes are
    // needed because /v1/sessions is the package's own.
    resttest::Server srv({.db = false, .trustedProxies = c.trusted});
    std::string token;
    if (c.token == User) token = srv.Token("u1", "USER", {{"ip", remote}});
    if (c.token == Admin) token = srv.Token("u1", "ADMIN", {{"ip", remote}});
    // Issued without an ip override, so it does not match the remote client and ends in code 7
    // before Sessions looks at the authority.
    if (c.token == UserOfProxy) token = srv.Token("u1", "USER");
    std::vector<std::string> headers;
    if (!c.forwarded.empty()) headers.push_back("X-Forwarded-For: " + c.forwarded);
    auto r = srv.Do({.path = "/v1/sessions", .token = token, .headers = headers});
    EXPECT_EQ(r.status, c.status) << r.err << r.body;
    EXPECT_EQ(r.json["code"], c.code) << r.body;
    EXPECT_EQ(r.json["msg"], c.msg) << r.body;
    EXPECT_EQ(r.json.contains("sessions"), c.status == 200) << r.body;
  }
}

// Callers on another host: a network namespace of the test's own, joined to
// this one by a veth pair; the server listens on this side's address.
class CoreFromElsewhere : public Core {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    int net = static_cast<int>(::getpid() % 250) + 1;
    ns_ = "nuvaro-core-" + std::to_string(::getpid());
    // Linux allows 15 characters in an interface name. A 7-digit process id gives 3 + 7
    // characters, plus the p of the peer end, 11 in all.
    veth_ = "nvc" + std::to_string(::getpid());
    here_ = "10.213." + std::to_string(net) + ".1";
    there_ = "10.213." + std::to_string(net) + ".2";
    if (!ip({"netns", "add", ns_})) GTEST_SKIP() << "cannot make a network namespace";
    // Set as soon as the namespace exists, so that TearDown removes it even when one of the later
    // steps fails.
    made_ = true;
    // The order matters: the pair must exist before its peer end can move, and the peer must be
    // inside the namespace before the -n commands can address it and bring it up. The first
    // failure ends SetUp.
    for (const auto& a : std::vector<std::vector<std::string>>{
             {"link", "add", veth_, "type", "veth", "peer", "name", veth_ + "p"},
             {"link", "set", veth_ + "p", "netns", ns_},
             {"addr", "add", here_ + "/30", "dev", veth_},
             {"link", "set", veth_, "up"},
             {"-n", ns_, "addr", "add", there_ + "/30", "dev", veth_ + "p"},
             {"-n", ns_, "link", "set", veth_ + "p", "up"},
             {"-n", ns_, "link", "set", "lo", "up"},
         }) {
      ASSERT_TRUE(ip(a)) << a[0] << " " << a[1] << " " << a[2];
    }
    // Started last because ServerOptions takes here_ as the host, and the server can listen on
    // that address only once the interface holds it.
    Core::SetUp();
    S().SetCurlPrefix({"ip", "netns", "exec", ns_});
  }
  void TearDown() override {
    // The server goes first, while its address still exists. Deleting one end of a veth pair
    // removes the other as well, so only veth_ is named.
    Core::TearDown();
    if (made_) {
      ip({"link", "del", veth_});
      ip({"netns", "del", ns_});
    }
  }
  resttest::Options ServerOptions() const override { return {.db = false, .host = here_, .routes = testRoutes}; }
  static bool ip(std::vector<std::string> args) {
    auto r = proc::SpawnRunner().Run({"ip", std::move(args)});
    return r && r->Success();
  }
  std::string ns_, veth_, here_, there_;
  bool made_ = false;
};

TEST_F(CoreFromElsewhere, SessionsOnlyForAdministrators) {
  auto tok = [&](const std::string& auth, nlohmann::json extra = {}) {
    // Binds the token to the namespace side's address, the one the server sees; without it these
    // cases would stop at code 7.
    extra["ip"] = there_;
    return S().Token("u1", auth, extra);
  };
  struct Case {
    std::string name, token;
    int status, code;
    std::string msg;
  } cases[] = {
      {"no token", "", 401, 1, "Authorization Header not exists"},
      {"user", tok("USER"), 401, 9, "not allowed authority"},
      {"admin waiting for the second factor", tok("ADMIN", {{"needOTP", true}}), 401, 9, "not allowed authority"},
      {"admin refresh token", S().RefreshToken("u1", "ADMIN", {{"ip", there_}}), 401, 8, "invalid TokenType"},
      {"admin token of another address", S().Token("u1", "ADMIN"), 401, 7, "invalid JWT"},
      {"admin", tok("ADMIN"), 200, 0, ""},
      {"admin after the second factor", tok("ADMIN", {{"needOTP", true}, {"otpVerified", true}}), 200, 0, ""},
  };
  // No local exemption applies from this side, so the refusals show up as Sessions sets them: 8
  // for a token type other than ACCESS, 9 for a user or a pending second factor.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = S().Do({.path = "/v1/sessions", .token = c.token});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.json["code"], c.code);
    EXPECT_EQ(r.json["msg"], c.msg);
  }
  // A forwarded address from an untrusted peer changes nothing.
  auto r = S().Do({.path = "/v1/sessions", .token = tok("USER"), .headers = {"X-Forwarded-For: 127.0.0.1"}});
  EXPECT_EQ(r.status, 401);
}

// ---- Envelope -----------------------------------------------------------------------

TEST_F(Core, EnvelopeBytes) {
  struct Case {
    std::string name, path;
    int status;
    std::string body;
  } cases[] = {
      {"success: compact, escaped, line feed", "/v1/test/name/%3Ca%3E%26b", 200,
       R"({"code":0,"msg":"","name":"\u003ca\u003e\u0026b"})"
       "\n"},
      {"invalid UTF-8 becomes U+FFFD", "/v1/test/name/a%FFb", 200,
       "{\"code\":0,\"msg\":\"\",\"name\":\"a\xEF\xBF\xBD"
       "b\"}\n"},
      {"error: compact, escaped, no line feed", "/v1/test/fail/403", 403,
       R"({"code":12345,"msg":"\u003cb\u003e \u0026 \"x\""})"},
      {"error with another status", "/v1/test/fail/500", 500, R"({"code":12345,"msg":"\u003cb\u003e \u0026 \"x\""})"},
  };
  // Besides the bytes, success and error answers must carry the same content type and CORS header.
  // The line feed marks the difference between WriteRes, which appends it, and WriteErr, which
  // does not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = S().Get(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  }
  EXPECT_TRUE(S().WaitLog(R"(stat=err[403] {"code":12345,"msg":"\u003cb\u003e \u0026 \"x\""})"));
}

TEST_F(Core, ErrorAnswersWaitThirtyMillisecondsInParallel) {
  // Sixteen error answers at once: each waits, none waits for another.
  constexpr int n = 16;
  // One curl process runs all sixteen transfers and prints status and total time for each;
  // --parallel-immediate opens connections at once instead of waiting to share one.
  std::vector<std::string> args{"--parallel", "--parallel-immediate",         "--parallel-max", std::to_string(n),
                                "-w",         "%{http_code} %{time_total}\\n"};
  for (int i = 0; i < n; ++i) args.insert(args.end(), {"-o", "/dev/null", S().URL("/v1/test/fail/400")});
  auto r = proc::SpawnRunner().Run({"curl", [&] {
                                      std::vector<std::string> a{"-sS", "--http1.1"};
                                      a.insert(a.end(), args.begin(), args.end());
                                      return a;
                                    }()});
  ASSERT_TRUE(r && r->Success()) << (r ? r->Stderr : r.error().msg);
  int answers = 0;
  double first = 1e9, last = 0;
  std::istringstream in(r->Stdout);
  int code;
  double secs;
  while (in >> code >> secs) {
    ++answers;
    EXPECT_EQ(code, 400);
    EXPECT_GE(secs, 0.030);
    // The spread between fastest and slowest is what counts. Sixteen answers waiting in turn would
    // span about 15 * 0.030 = 0.45 s; the limit below is nine tenths of that, 0.405 s, which
    // leaves some room for jitter.
    first = std::min(first, secs);
    last = std::max(last, secs);
  }
  EXPECT_EQ(answers, n);
  // Answers that waited in turn would end at least 30 ms apart each.
  EXPECT_LT(last - first, (n - 1) * 0.030 * 0.9) << "error answers waited for each other\n" << r->Stdout;

  // A success answer does not wait: the quickest of eight, from request
  // sent to first byte back, stays below the delay even on a busy machine.
  std::vector<std::string> seq{"-sS", "--http1.1", "-w", "%{time_pretransfer} %{time_starttransfer}\\n"};
  for (int i = 0; i < 8; ++i) seq.insert(seq.end(), {"-o", "/dev/null", S().URL("/v1/ver")});
  auto ok = proc::SpawnRunner().Run({"curl", seq});
  ASSERT_TRUE(ok && ok->Success());
  std::istringstream times(ok->Stdout);
  // Subtracting time_pretransfer leaves connection set-up out of the figure. quickest starts at 1
  // s, well above the 0.030 it is compared with, so reading no line at all would fail the test.
  double pre, start, quickest = 1;
  while (times >> pre >> start) quickest = std::min(quickest, start - pre);
  EXPECT_LT(quickest, 0.030);
}

// ---- Body, records and their log lines --------------------------------------------

TEST_F(Core, BodyParsingAndValidation) {
  auto nest = [](int depth) {
    // {"nest": [[...]]}: the object is one level, the arrays the rest.
    return R"({"nest":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // The wrapper around the text takes 11 bytes, 9 before it and 2 after. exact is therefore
  // kMaxJSONBody = 1048576 bytes, the largest body accepted, and big is 1048587 bytes, refused
  // with code 1.
  std::string big = R"({"text":")" + std::string(kMaxJSONBody, 'a') + R"("})";
  std::string exact = R"({"text":")" + std::string(kMaxJSONBody - 11, 'a') + R"("})";
  ASSERT_EQ(exact.size(), kMaxJSONBody);
  struct Case {
    std::string name;
    std::optional<std::string> body;
    int status, code;
    std::string msgPrefix;
  } cases[] = {
      {"no body", std::nullopt, 200, 0, ""},
      {"members, unknown keys ignored, nulls keep defaults", R"({"text":"t","other":1,"opt":null,"pwd":null})", 200, 0,
       ""},
      {"optional present", R"({"opt":"o"})", 200, 0, ""},
      {"not JSON", "{", 400, 2, "fail to parse json request, "},
      {"wrong type", R"({"text":5})", 400, 2, "fail to parse json request, "},
      {"not an object", "[1]", 400, 2, "fail to parse json request, "},
      {"64 levels", nest(64), 200, 0, ""},
      {"65 levels", nest(65), 400, 2, "fail to parse json request, "},
      {"100000 levels", nest(100000), 400, 2, "fail to parse json request, "},
      {"refused by the record", R"({"text":"refuse"})", 400, 77001, "text refused"},
      {"exactly 1 MiB", exact, 200, 0, ""},
      {"one byte more than 1 MiB", big, 400, 1, "fail to read json data, request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = S().Do({.method = "POST", .path = "/v1/test/echo", .body = c.body});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.json["code"], c.code) << r.body.substr(0, 200);
    EXPECT_TRUE(r.json["msg"].get<std::string>().starts_with(c.msgPrefix)) << r.json["msg"];
    if (c.code == 0) {
      EXPECT_TRUE(r.body.ends_with("}\n"));
    }
  }
  // Integer members take JSON integers their type holds, and nothing is cast.
  struct IntCase {
    std::string body;
    int status;
    int64_t num, small;
  } ints[] = {
      {R"({"num":50,"small":-7})", 200, 50, -7},
      {R"({"num":9223372036854775807,"small":2147483647})", 200, INT64_MAX, INT32_MAX},
      {R"({"num":-9223372036854775808,"small":-2147483648})", 200, INT64_MIN, INT32_MIN},
      {R"({"num":50.9})", 400, 0, 0},
      {R"({"num":50.0})", 400, 0, 0},
      {R"({"num":1e300})", 400, 0, 0},
      {R"({"num":-1e300})", 400, 0, 0},
      {R"({"num":9223372036854775808})", 400, 0, 0},
      {R"({"num":18446744073709551615})", 400, 0, 0},
      {R"({"small":2147483648})", 400, 0, 0},
      {R"({"small":-2147483649})", 400, 0, 0},
      {R"({"small":1.5})", 400, 0, 0},
      {R"({"num":"5"})", 400, 0, 0},
  };
  // 9223372036854775808 is INT64_MAX + 1: it parses as an unsigned number and fails std::in_range
  // for int64_t. 50.0 is refused although it is whole, because a JSON number with a fraction or
  // exponent is read as floating point. "5" is no number at all and fails in nlohmann's own
  // conversion.
  for (const auto& c : ints) {
    SCOPED_TRACE(c.body);
    auto r = S().Do({.method = "POST", .path = "/v1/test/ints", .body = c.body});
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.json["num"], c.num);
      EXPECT_EQ(r.json["small"], c.small);
    } else {
      EXPECT_EQ(r.json["code"], 2);
      EXPECT_TRUE(r.json["msg"].get<std::string>().starts_with("fail to parse json request, ")) << r.json["msg"];
    }
  }

  // The route writes "absent" for an empty optional, so a null body member is seen to leave opt
  // unset rather than set it to an empty string.
  auto opt = S().Do({.method = "POST", .path = "/v1/test/echo", .body = R"({"opt":"o"})"});
  EXPECT_EQ(opt.json["opt"], "o");
  auto absent = S().Do({.method = "POST", .path = "/v1/test/echo", .body = R"({"opt":null})"});
  EXPECT_EQ(absent.json["opt"], "absent");
}

TEST_F(Core, OversizedBodyClosesTheConnectionAfterTheAnswer) {
  // Well beyond the limit, so unread bytes remain on the connection when the refusal is sent and
  // it cannot be reused.
  std::string big = R"({"text":")" + std::string(2 * kMaxJSONBody, 'a') + R"("})";
  // Two requests on one connection: the second needs a new one.
  auto r = S().Curl(
      {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@-", "-w", "\\n%{num_connects}",
       S().URL("/v1/test/echo"), "--next", "-sS", "-i", "--http1.1", "-w", "\\n%{num_connects}", S().URL("/v1/ver")},
      big);
  // Status and headers are those of the first answer; the second answer follows in the same
  // output. %{num_connects} prints how many connections a transfer opened, so the final 1 means
  // the second request made a new one, where reuse would print 0.
  ASSERT_EQ(r.status, 400) << r.err;
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_NE(r.body.find(R"({"code":1,"msg":"fail to read json data, request body too large"})"), std::string::npos);
  // The second transfer had to connect again.
  EXPECT_TRUE(r.body.ends_with("\n1")) << r.body.substr(r.body.size() - 40);
}

// Whether s ends on a character boundary (its last sequence is complete).
bool wholeUTF8(std::string_view s) {
  // Counts the continuation bytes at the end and compares them with what the lead byte calls for:
  // 0 for ASCII, 1, 2 or 3 for the longer forms. "한" is ED 95 9C, so its lead asks for 2; cut
  // after 95, only 1 is there and the result is false. An empty text is whole.
  size_t i = s.size();
  size_t cont = 0;
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i, ++cont;
  if (i == 0) return cont == 0;
  auto lead = static_cast<unsigned char>(s[i - 1]);
  size_t want = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  return cont == want;
}

TEST_F(Core, LogLinesMaskSecretsAndCutOnCharacters) {
  auto r = S().Do({.method = "POST", .path = "/v1/test/echo", .body = R"({"text":"t","pwd":"hunter2","key":"k3y"})"});
  ASSERT_EQ(r.status, 200);
  auto s = S().Get("/v1/test/secret");
  ASSERT_EQ(s.status, 200);
  // The answer itself is complete and unmasked.
  EXPECT_EQ(s.json["refresh"], "SECRET-REFRESH");
  ASSERT_TRUE(S().WaitLog("stat=done"));
  std::string log = S().LogText();
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(log.find("k3y"), std::string::npos);
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << "a secret before the 100-byte cut was logged";
  // ParseReq logs the record pretty-printed and Validate logs it again in compact form, so both
  // lines are checked. The line feeds of the pretty form appear escaped, as the logger writes
  // them.
  EXPECT_NE(log.find(R"(ReqParam={\n  "text": "t",\n  "pwd": "***",\n  "key": "***")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"({"text":"t","pwd":"***","key":"***","nest":null,"opt":null})"), std::string::npos);
  EXPECT_NE(log.find(R"(stat=done {\n  "code": 0,\n  "msg": "",\n  "access": "***",)"), std::string::npos);

  // The cut falls on a character: whatever byte 100 is, the line holds only
  // whole characters, and at most 100 bytes of the JSON.
  for (int pad = 0; pad < 3; ++pad) {
    // The JSON has 39 bytes before the text, so a cut at 100 leaves 61, 60 or 59 bytes after a pad
    // of 0, 1 or 2. Divided by 3 these leave 1, 0 and 2, so each position within a 3-byte
    // character is met. With pad 2, 19 characters fill 57 of the 59 bytes and the line ends at
    // byte 98.
    ASSERT_EQ(S().Get("/v1/test/utf8cut/" + std::to_string(pad)).status, 200);
  }
  const std::string head = "stat=done {\\n  \"code\": 0,\\n  \"msg\": \"\",\\n  \"text\": \"";
  ASSERT_TRUE(S().WaitLog(head + "pp"));
  log = S().LogText();
  int lines = 0;
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    // The byte after the opening quote tells the lines apart: p for pads 1 and 2, and 0xED, the
    // first byte of 한, for pad 0. The echo answer earlier in this test has the same head but goes
    // on with t.
    char next = log[at + head.size()];
    if (next != 'p' && next != '\xED') continue;  // another answer's line
    ++lines;
    size_t end = log.find('\t', at);
    std::string msg = log.substr(at + 10, end - at - 10);
    // The logger writes the JSON's line feeds as \n: undo that to count bytes.
    std::string raw;
    for (size_t i = 0; i < msg.size(); ++i) {
      if (msg[i] == '\\' && i + 1 < msg.size() && msg[i + 1] == 'n') {
        raw.push_back('\n');
        ++i;
      } else {
        raw.push_back(msg[i]);
      }
    }
    EXPECT_LE(raw.size(), 100u);
    EXPECT_GE(raw.size(), 98u);
    EXPECT_TRUE(wholeUTF8(raw)) << "cut inside a character: " << raw;
  }
  EXPECT_EQ(lines, 3);
}

// ---- The token check ------------------------------------------------------------------

std::string signedWith(const std::string& header, const nlohmann::json& claims) {
  // A token the package would never make, signed with the real secret.
  auto key = base64::Decode(resttest::Server::kSecretB64);
  // The header is the caller's choice while the signature below is always HMAC-SHA256 over header
  // and claims. A token whose header says none thus carries a correct HMAC, and only a check of
  // alg can refuse it.
  std::string in = base64::EncodeURL(header) + "." + base64::EncodeURL(claims.dump());
  unsigned char out[64];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), reinterpret_cast<const unsigned char*>(in.data()),
       in.size(), out, &n);
  return in + "." + base64::EncodeURL(std::string(reinterpret_cast<char*>(out), n));
}

TEST_F(Core, TokenCheckTable) {
  auto& s = S();
  auto claims = [](nlohmann::json extra) {
    nlohmann::json c{{"userID", "u1"},        {"ip", "127.0.0.1"}, {"authority", "USER"},
                     {"tokenType", "ACCESS"}, {"needOTP", false},  {"exp", std::time(nullptr) + 600}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (it.value().is_null()) {
        c.erase(it.key());
      } else {
        c[it.key()] = it.value();
      }
    }
    return c;
  };
  auto token = [&](nlohmann::json extra) { return *jwt::Update(claims(std::move(extra))); };
  std::string good = s.Token("u1", "USER");
  std::string damaged = good;
  damaged.back() = damaged.back() == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string path;
    int status, code;
    std::string msg;
  } cases[] = {
      {"no header", {}, "/v1/test/whoami", 401, 1, "Authorization Header not exists"},
      {"empty header", {"Authorization;"}, "/v1/test/whoami", 401, 1, "Authorization Header not exists"},
      {"not bearer", {"Authorization: Basic dTE6cHc="}, "/v1/test/whoami", 401, 2, "Bearer not exists"},
      {"bearer alone", {"Authorization: Bearer"}, "/v1/test/whoami", 401, 2, "Bearer not exists"},
      // HTTP drops the blanks at the end of a header value, so "Bearer" and
      // blanks arrives as "Bearer".
      {"bearer and blanks", {"Authorization: Bearer    "}, "/v1/test/whoami", 401, 2, "Bearer not exists"},
      {"bad signature", {"Authorization: Bearer " + damaged}, "/v1/test/whoami", 401, 4, "invalid JWT"},
      {"alg none",
       {"Authorization: Bearer " + base64::EncodeURL(R"({"alg":"none"})") + "." + base64::EncodeURL(claims({}).dump()) +
        "."},
       "/v1/test/whoami",
       401,
       4,
       "invalid JWT"},
      {"alg none with an HMAC",
       {"Authorization: Bearer " + signedWith(R"({"alg":"none"})", claims({}))},
       "/v1/test/whoami",
       401,
       4,
       "invalid JWT"},
      {"expired",
       {"Authorization: Bearer " + token({{"exp", std::time(nullptr) - 5}})},
       "/v1/test/whoami",
       401,
       4,
       "invalid JWT"},
      {"no authority",
       {"Authorization: Bearer " + token({{"authority", nullptr}})},
       "/v1/test/whoami",
       401,
       5,
       "invalid JWT"},
      {"unknown authority",
       {"Authorization: Bearer " + token({{"authority", "ROOT"}})},
       "/v1/test/whoami",
       401,
       5,
       "invalid JWT"},
      {"no userID",
       {"Authorization: Bearer " + token({{"userID", nullptr}})},
       "/v1/test/whoami",
       401,
       6,
       "invalid JWT"},
      {"no ip", {"Authorization: Bearer " + token({{"ip", nullptr}})}, "/v1/test/whoami", 401, 7, "invalid JWT"},
      {"other ip", {"Authorization: Bearer " + token({{"ip", "10.9.8.7"}})}, "/v1/test/whoami", 401, 7, "invalid JWT"},
      {"no tokenType",
       {"Authorization: Bearer " + token({{"tokenType", nullptr}})},
       "/v1/test/whoami",
       401,
       8,
       "Invalid TokenType"},
      {"refresh token on an access route",
       {"Authorization: Bearer " + s.RefreshToken("u1", "USER")},
       "/v1/test/whoami",
       401,
       8,
       "Invalid TokenType"},
      {"access token on the refresh route",
       {"Authorization: Bearer " + good},
       "/v1/test/refresh",
       401,
       8,
       "Invalid TokenType"},
      {"refresh token on the refresh route",
       {"Authorization: Bearer " + s.RefreshToken("u1", "USER")},
       "/v1/test/refresh",
       200,
       0,
       ""},
      {"second factor pending",
       {"Authorization: Bearer " + token({{"needOTP", true}})},
       "/v1/test/whoami",
       401,
       9,
       "OTP verification required"},
      {"second factor pending, verified false",
       {"Authorization: Bearer " + token({{"needOTP", true}, {"otpVerified", false}})},
       "/v1/test/whoami",
       401,
       9,
       "OTP verification required"},
      {"second factor done",
       {"Authorization: Bearer " + token({{"needOTP", true}, {"otpVerified", true}})},
       "/v1/test/whoami",
       200,
       0,
       ""},
      {"any letter case of bearer", {"Authorization: bEaReR " + good}, "/v1/test/whoami", 200, 0, ""},
      {"forwarded address from an untrusted peer",
       {"Authorization: Bearer " + good, "X-Forwarded-For: 10.9.8.7"},
       "/v1/test/whoami",
       200,
       0,
       ""},
  };
  // The Code header marks refusals from the token middleware, so it must be there on 401 and
  // absent on success. The refusal's body is the compact envelope with no line feed, and the time
  // taken has to include the delay of error answers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    auto r = s.Do({.path = c.path, .headers = c.headers});
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json["code"], c.code) << r.body;
    EXPECT_EQ(r.json["msg"], c.msg);
    if (c.status == 401) {
      EXPECT_EQ(r.Header("Code"), std::to_string(c.code));
      EXPECT_EQ(r.body, json::DumpWeb(nlohmann::ordered_json{{"code", c.code}, {"msg", c.msg}}));
      EXPECT_GE(took, std::chrono::milliseconds(30));
    } else {
      EXPECT_FALSE(r.HasHeader("Code"));
    }
  }
  // The second factor's own routes accept a token that waits for it (their
  // handler answers, not the token check).
  for (const char* m : {"GET", "POST"}) {
    // A missing Code header shows that the middleware let the token through; the status is left
    // unchecked, since what the handler answers is not the subject here.
    auto r = s.Do({.method = m, .path = "/v1/totp/verify/123456", .token = token({{"needOTP", true}})});
    EXPECT_FALSE(r.HasHeader("Code")) << m << " " << r.body;
  }
  // Refusals are logged, tokens never.
  ASSERT_TRUE(s.WaitLog(R"(stat=fail 401 Unauthorized {"code":8,"msg":"Invalid TokenType"}, tokenType=ACCESS)"));
  std::string log = s.LogText();
  EXPECT_NE(log.find(R"(stat=fail 401 Unauthorized {"code":1,"msg":"Authorization Header not exists"})"),
            std::string::npos);
  EXPECT_NE(log.find("fail to parse JWT, signature is invalid, token=***"), std::string::npos);
  EXPECT_NE(log.find("Bearer not exists, ***"), std::string::npos);
  // good.rfind('.') finds the start of the token's last part, the signature, so the log is
  // searched for the piece without which the token is useless. The Basic header's value must be
  // missing too, as code 2 logs "***" in its place.
  EXPECT_EQ(log.find(good.substr(good.rfind('.'))), std::string::npos);
  EXPECT_EQ(log.find("dTE6cHc="), std::string::npos);
}

TEST_F(Core, AccessRules) {
  auto& s = S();
  // One user and one administrator cover the rules: OwnerOnly refuses the administrator on u2 but
  // accepts a1 on its own id, and u1 is refused on U1 because ids are compared with exact letter
  // case.
  std::string user = s.Token("u1", "USER");
  std::string admin = s.Token("a1", "ADMIN");
  struct Case {
    std::string path, token;
    int status;
  } cases[] = {
      {"/v1/test/admin/u1", user, 403},      {"/v1/test/admin/u1", admin, 200},
      {"/v1/test/owneradmin/u1", user, 200}, {"/v1/test/owneradmin/u2", user, 403},
      {"/v1/test/owneradmin/U1", user, 403}, {"/v1/test/owneradmin/u2", admin, 200},
      {"/v1/test/owner/u1", user, 200},      {"/v1/test/owner/u2", admin, 403},
      {"/v1/test/owner/a1", admin, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = s.Get(c.path, c.token);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"code":78001,"msg":"not allowed authority"})");
    }
  }
  ASSERT_TRUE(s.WaitLog("fail to test rule, not allowed authority, authority=USER"));
  EXPECT_NE(s.LogText().find("fail to test rule, not allowed authority, loginID=u1 requestUserID=u2 authority=USER"),
            std::string::npos);
}

TEST_F(Core, FaultInAHandler) {
  auto r = S().Get("/v1/test/throw");
  EXPECT_EQ(r.status, 500);
  // An exception that leaves the handler yields a bare 500 without the JSON envelope, yet the
  // access line is still written with its status.
  EXPECT_EQ(r.body, "");
  ASSERT_TRUE(S().WaitLog("[GET /v1/test/throw] elap="));
  EXPECT_NE(S().LogText().find("code=500"), std::string::npos);
  // The server goes on.
  EXPECT_EQ(S().Get("/v1/ver").status, 200);
}

// ---- Helpers on their own ----------------------------------------------------------------

TEST(CoreHelpers, LogURIAndCut) {
  struct Case {
    std::string in, want;
  } uris[] = {
      {"/v1/totp/verify/123456", "/v1/totp/verify/***"},
      {"/v1/totp/verify/123456?a=b", "/v1/totp/verify/***?a=b"},
      {"/v1/totp/%76erify/123456", "/v1/totp/%76erify/***"},
      {"/v1/totp/verify/", "/v1/totp/verify/"},
      {"/v1/totp/u1", "/v1/totp/u1"},
      {"/v1/ver?code=1", "/v1/ver?code=1"},
  };
  // A trailing slash with nothing after it has no code to mask. The third case keeps %76 in the
  // output although it was decoded for the comparison, and the query is copied unexamined.
  for (const auto& c : uris) EXPECT_EQ(LogURI(c.in), c.want) << c.in;
  EXPECT_EQ(CutUTF8("abc", 100), "abc");
  EXPECT_EQ(CutUTF8("ab한", 3), "ab");
  // Index 4 is the last of the three bytes that make up 한 and index 3 the middle one, so both cuts
  // step back to 2. At 5 the text fits and comes back whole.
  EXPECT_EQ(CutUTF8("ab한", 4), "ab");
  EXPECT_EQ(CutUTF8("ab한", 5), "ab한");
  EXPECT_EQ(MaskSecrets({{"a", {{"qr", "x"}, {"list", {{{"refresh", 1}}}}}}, {"adminPW", "y"}}).dump(),
            R"({"a":{"qr":"***","list":[{"refresh":"***"}]},"adminPW":"***"})");
}

}  // namespace
}  // namespace nuvaro::restapi::core
