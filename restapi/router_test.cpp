#include "restapi/router.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/http/static.h"
#include "restapi/core/core.h"
#include "tests/rest/rest_fixture.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

namespace nuvaro::restapi {
namespace {

// Records the route pattern each request matched.
class Routes : public resttest::RestTestNoDB {
 protected:
  void SetUp() override {
    RestTestNoDB::SetUp();
    TEST_SetRouteObserver([this](std::string_view method, std::string_view pattern) {
      std::lock_guard g(mu_);
      seen_.push_back(std::string(method) + " " + std::string(pattern));
    });
  }
  // The pattern of the last request ("" when none matched).
  std::string last() {
    std::lock_guard g(mu_);
    if (seen_.empty()) return "(none)";
    std::string s = seen_.back();
    return s.substr(s.find(' ') + 1);
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
};

enum Group { Public, Refresh, Access };

// The whole route table; a new route gets its row here.
struct Route {
  const char* method;
  const char* pattern;  // below "/v1"
  Group group;
};
const Route kTable[] = {
    {"GET", "/ver", Public},
    {"GET", "", Public},
    {"POST", "", Public},
    {"PUT", "", Public},
    {"PATCH", "", Public},
    {"DELETE", "", Public},
    {"HEAD", "", Public},
    {"OPTIONS", "", Public},  // CORS answers every OPTIONS request first
    {"PUT", "/server/init", Public},
    {"GET", "/server", Public},
    {"GET", "/server/tempfile/clean", Access},
    {"GET", "/sessions", Public},
    {"POST", "/auth", Public},
    {"PATCH", "/auth", Refresh},
    {"GET", "/totp/verify/:code", Access},
    {"POST", "/totp/verify/:code", Access},
    {"PUT", "/totp/:userID", Access},
    {"PATCH", "/totp/:userID", Access},
    {"GET", "/server/disk/usage", Access},
    {"PATCH", "/server", Access},
    {"GET", "/server/ad", Access},
    {"PUT", "/server/ad", Access},
    {"DELETE", "/server/ad", Access},
    {"POST", "/events", Access},
    {"PUT", "/event/:eventName", Access},
    {"GET", "/file/:userID", Access},
    {"GET", "/file/:userID/*path", Access},
    {"PUT", "/file/:userID/*path", Access},
    {"DELETE", "/file/:userID/*path", Access},
    {"GET", "/file/list/:userID", Access},
    {"GET", "/file/list/:userID/*folder", Access},
    {"POST", "/users", Access},
    {"GET", "/user/:userID", Access},
    {"DELETE", "/user/:userID", Access},
    {"PATCH", "/user/:userID", Access},
    {"PUT", "/user/:userID", Access},
    {"GET", "/shareds", Access},
    {"GET", "/shared", Access},
    {"GET", "/shared/:name", Access},
    {"PATCH", "/shared/:name", Access},
    {"PUT", "/shared/:name", Access},
    {"DELETE", "/shared/:name", Access},
    {"GET", "/shared/list", Access},
    {"GET", "/shared/list/*folder", Access},
    {"POST", "/trash/restore/shared/:name/*path", Access},
    {"DELETE", "/trash/shared/:name/*path", Access},
    {"POST", "/trash/restore/user/:userID/*path", Access},
    {"DELETE", "/trash/user/:userID/*path", Access},
    {"POST", "/backup/user/list/:userID", Access},
    {"PUT", "/backup/user/:userID", Access},
    {"DELETE", "/backup/user/:userID/*dir", Access},
    {"POST", "/backup/user/status/:userID/*dir", Access},
    {"POST", "/backup/shared/list/:name", Access},
    {"PUT", "/backup/shared/:name", Access},
    {"DELETE", "/backup/shared/:name/*dir", Access},
    {"POST", "/backup/shared/status/:name/*dir", Access},
};

// A request path for a pattern: parameters become "p1", catch-alls "/a/b".
std::string pathFor(std::string_view pattern) {
  std::string out = "/v1";
  size_t i = 0;
  while (i < pattern.size()) {
    size_t j = pattern.find('/', i + 1);
    std::string_view seg = pattern.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (seg.starts_with("/:")) {
      out += "/p1";
    } else if (seg.starts_with("/*")) {
      out += "/a/b";
    } else {
      out += seg;
    }
    if (j == std::string_view::npos) break;
    i = j;
  }
  return out;
}

const char* const kGroupName[] = {"public", "refresh", "access"};

// The group a registered route is in, by its chain: the global middleware,
// then nothing (public), the refresh token check or the access token check,
// then at least one handler of its own. None for any other chain.
std::optional<Group> groupOf(const http::RouteInfo& rt, const http::HandlersChain& global) {
  if (rt.middleware < global.size() || rt.handlers.size() <= rt.middleware) return std::nullopt;
  for (size_t i = 0; i < global.size(); ++i) {
    if (rt.handlers[i].target_type() != global[i].target_type()) return std::nullopt;
  }
  const size_t checks = rt.middleware - global.size();
  if (checks == 0) return Public;
  if (checks > 1) return std::nullopt;
  const std::type_info& check = rt.handlers[global.size()].target_type();
  if (check == verifyRefreshToken().target_type()) return Refresh;
  if (check == verifyAccessToken().target_type()) return Access;
  return std::nullopt;
}

// What the table and a router's routes disagree on, one line each.
std::vector<std::string> tableDiff(const http::Router& r) {
  std::vector<std::string> out;
  std::map<std::string, Group> rows;
  for (const auto& row : kTable) {
    std::string key = std::string(row.method) + " /v1" + row.pattern;
    if (!rows.emplace(key, row.group).second) out.push_back(key + ": two rows in the table");
  }
  std::set<std::string> seen;
  for (const auto& rt : r.Routes()) {
    std::string key = rt.method + " " + rt.path;
    seen.insert(key);
    auto group = groupOf(rt, r.Middleware());
    auto row = rows.find(key);
    if (!group) {
      out.push_back(key + ": registered with a chain of no known group");
    } else if (row == rows.end()) {
      out.push_back(key + ": registered (" + kGroupName[*group] + " group) but has no row in the table");
    } else if (row->second != *group) {
      out.push_back(key + ": registered in the " + kGroupName[*group] + " group, the table says " +
                    kGroupName[row->second]);
    }
  }
  for (const auto& [key, group] : rows) {
    if (!seen.contains(key)) out.push_back(key + ": in the table (" + kGroupName[group] + " group) but not registered");
  }
  return out;
}

// The table against what NewRouter registers, both ways.
TEST_F(Routes, TableListsEveryRegisteredRouteInItsGroup) {
  auto r = NewRouter(*S().Cfg().JWT.Expire);
  EXPECT_EQ(tableDiff(*r), std::vector<std::string>{});
  // Every chain starts with the global middleware in its order.
  const http::HandlersChain global = {corsMiddleware(), logAccess(),  recovery(), http::Static(nullptr),
                                      corsMiddleware(), logRequest(), recovery()};
  ASSERT_EQ(r->Middleware().size(), global.size());
  for (size_t i = 0; i < global.size(); ++i) {
    EXPECT_EQ(r->Middleware()[i].target_type(), global[i].target_type()) << "global middleware " << i;
  }
}

// The comparison itself finds each kind of disagreement, on a router made
// from the table with one change.
TEST(RouteTable, DiffReportsEachDisagreement) {
  struct Case {
    std::string row;    // the row registered otherwise: "METHOD pattern"
    int as;             // ... in this group, or -1 for not at all
    const char* extra;  // a route added besides: "public", "access" or "odd" (another check)
    const char* want;   // the one line reported ("" for none)
  } cases[] = {
      {"", 0, "", ""},
      {"", 0, "access", "GET /v1/new: registered (access group) but has no row in the table"},
      {"", 0, "public", "GET /v1/new: registered (public group) but has no row in the table"},
      {"", 0, "odd", "GET /v1/new: registered with a chain of no known group"},
      {"GET /server", -1, "", "GET /v1/server: in the table (public group) but not registered"},
      {"PATCH /auth", Access, "", "PATCH /v1/auth: registered in the access group, the table says refresh"},
      {"DELETE /user/:userID", Public, "",
       "DELETE /v1/user/:userID: registered in the public group, the table says access"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    http::Router r;
    r.Use(corsMiddleware());
    auto group = [&r](int g) {
      if (g == Public) return r.Group("/v1");
      return r.Group("/v1", g == Refresh ? verifyRefreshToken() : verifyAccessToken());
    };
    for (const auto& row : kTable) {
      int g = row.group;
      if (c.row == std::string(row.method) + " " + row.pattern) g = c.as;
      if (g >= 0) group(g).Handle(row.method, row.pattern, {core::Version});
    }
    if (std::string_view(c.extra) == "public") group(Public).GET("/new", core::Version);
    if (std::string_view(c.extra) == "access") group(Access).GET("/new", core::Version);
    if (std::string_view(c.extra) == "odd") r.Group("/v1", recovery()).GET("/new", core::Version);
    std::vector<std::string> want;
    if (*c.want) want.emplace_back(c.want);
    EXPECT_EQ(tableDiff(r), want);
  }
}

const std::string kNotFound = R"({"code":404,"message":"Page not found"})";

TEST_F(Routes, EveryRouteOfTheTableWithoutAToken) {
  for (const auto& r : kTable) {
    std::string path = pathFor(r.pattern);
    SCOPED_TRACE(std::string(r.method) + " " + path);
    auto res = S().Do({.method = r.method, .path = path});
    if (std::string_view(r.method) == "OPTIONS") {
      EXPECT_EQ(res.status, 204);
      continue;
    }
    EXPECT_EQ(last(), std::string("/v1") + r.pattern);
    if (r.group == Public) {
      EXPECT_NE(res.body, kNotFound);
    } else {
      // The group's token check answers before the handler.
      EXPECT_EQ(res.status, 401);
      EXPECT_EQ(res.Header("Code"), "1");
    }
    EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "*");
  }
}

TEST_F(Routes, MatchingRules) {
  struct Case {
    const char* method;
    const char* path;
    const char* pattern;  // "" when nothing matches
  } cases[] = {
      // A fixed segment wins over a parameter, and the parameter takes over
      // where the fixed branch has no route.
      {"GET", "/v1/file/list/x", "/v1/file/list/:userID"},
      {"GET", "/v1/file/list/x/a", "/v1/file/list/:userID/*folder"},
      {"GET", "/v1/file/list", "/v1/file/:userID"},
      {"GET", "/v1/file/x/list", "/v1/file/:userID/*path"},
      {"GET", "/v1/shared/list", "/v1/shared/list"},
      {"GET", "/v1/shared/listing", "/v1/shared/:name"},
      {"GET", "/v1/shared/list/", "/v1/shared/list/*folder"},
      {"GET", "/v1/shareds", "/v1/shareds"},
      {"POST", "/v1/totp/verify/123", "/v1/totp/verify/:code"},
      {"PUT", "/v1/totp/verify", "/v1/totp/:userID"},
      {"POST", "/v1/backup/user/list/u1", "/v1/backup/user/list/:userID"},
      {"POST", "/v1/backup/user/status/u1/d", "/v1/backup/user/status/:userID/*dir"},
      // No 405: a path known under another method answers like an unknown one.
      {"DELETE", "/v1/ver", ""},
      {"GET", "/v1/events", ""},
      {"PATCH", "/v1/sessions", ""},
      {"GET", "/v1/nothing", ""},
      {"GET", "/v1x", ""},
      {"GET", "/v1/ver/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto res = S().Do({.method = c.method, .path = c.path});
    EXPECT_EQ(last(), c.pattern);
    if (std::string_view(c.pattern).empty()) {
      EXPECT_EQ(res.status, 404);
      EXPECT_EQ(res.body, kNotFound);
      EXPECT_EQ(res.Header("Content-Type"), "application/json");
      EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "*");
    }
  }
  ASSERT_TRUE(S().WaitLog("stat=fail 404 Page Not Found, IP=127.0.0.1:"));
  EXPECT_NE(S().LogText().find("[GET /v1x] elap="), std::string::npos);
}

TEST_F(Routes, TrailingSlashRedirectsBeforeAnyMiddleware) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* location;
  } cases[] = {
      {"GET", "/v1/ver/", 301, "/v1/ver"},
      {"GET", "/v1/ver/?a=1&b=%2F", 301, "/v1/ver?a=1&b=%2F"},
      {"PUT", "/v1/shared/x/", 307, "/v1/shared/x"},
      {"GET", "/v1/sessions/", 301, "/v1/sessions"},
      {"PATCH", "/v1/shared/x/", 307, "/v1/shared/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto res = S().Do({.method = c.method, .path = c.path});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Location"), c.location);
    EXPECT_FALSE(res.HasHeader("Access-Control-Allow-Origin"));
  }
  // No middleware ran: no access line.
  EXPECT_EQ(S().LogText().find("[GET /v1/ver/]"), std::string::npos);
}

TEST_F(Routes, CORSWebInterfaceAndStaticFiles) {
  // OPTIONS anywhere: 204, the CORS headers, no log line.
  for (const char* p : {"/v1/user/u1", "/v1/ver", "/anything", "/app.js"}) {
    SCOPED_TRACE(p);
    auto res = S().Do({.method = "OPTIONS", .path = p});
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(res.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization, Origin");
    EXPECT_EQ(res.Header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res.Header("Access-Control-Allow-Methods"), "GET, DELETE, POST, PATCH, PUT, HEAD");
  }
  // A file of the web folder: served before the routes, with an access line
  // but no session entry or request line.
  auto js = S().Get("/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log('nuvaro');\n");
  EXPECT_EQ(js.Header("Access-Control-Allow-Origin"), "*");
  // Any other path outside /v1 gets the web interface's index page.
  for (const char* p : {"/settings/page", "/", "/index.html"}) {
    SCOPED_TRACE(p);
    auto res = S().Get(p);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "<html><body>nuvaro web</body></html>\n");
    EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
  }
  // Nothing below the web folder leaks out of it.
  for (const char* p : {"/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd"}) {
    SCOPED_TRACE(p);
    auto res = S().Do({.path = p, .args = {"--path-as-is"}});
    EXPECT_EQ(res.body.find("root:"), std::string::npos);
  }
  ASSERT_TRUE(S().WaitLog("[GET /app.js] elap="));
  std::string log = S().LogText();
  EXPECT_EQ(log.find("stat=req[GET /app.js]"), std::string::npos);
  EXPECT_EQ(log.find("OPTIONS"), std::string::npos);
  EXPECT_NE(log.find("[GET /settings/page] elap="), std::string::npos);
  EXPECT_NE(log.find("code=200 \"curl/"), std::string::npos);
}

TEST_F(Routes, AccessLine) {
  auto res = S().Do({.path = "/v1/ver", .headers = {"User-Agent: agent\twith\ttabs"}});
  ASSERT_EQ(res.status, 200);
  ASSERT_TRUE(S().WaitLog("[GET /v1/ver] elap="));
  std::string log = S().LogText();
  size_t at = log.find("[GET /v1/ver] elap=");
  std::string line = log.substr(at, log.find('\n', at) - at);
  // Size is the body's bytes; the agent's tabs are escaped (HTTP lets no
  // other control character into a header).
  EXPECT_NE(line.find("code=200 \"agent\\twith\\ttabs\" size=" + std::to_string(res.body.size()) + " (127.0.0.1:"),
            std::string::npos)
      << line;
}

// A body cut short inside a secret is refused without the secret: the
// decoder's error names what is wrong and where, never the bytes it read,
// in the answer and in the log alike.
TEST_F(Routes, CutBodiesKeepTheirSecretsOutOfAnswersAndLog) {
  const std::string secret = "LeakMe-Secret-99";
  const std::string user = S().Token("nvt-ann", "USER");
  struct Case {
    const char* method;
    const char* path;
    std::string token;
    std::string body;
    int code;
  };
  const Case cases[] = {
      {"POST", "/v1/auth", "", R"({"id":"x","pwd":")" + secret, 1},
      {"PATCH", "/v1/auth", S().RefreshToken("nvt-ann", "USER"), R"({"access":")" + secret, 2},
      {"PATCH", "/v1/user/nvt-ann", user, R"({"pwd":")" + secret, 2},
      {"POST", "/v1/totp/verify/123456", user, R"({"key":")" + secret, 2},
      {"PUT", "/v1/event/mobile_backup", user, R"({"category":"USER","desc":)" + secret + "}", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto res = S().Do({.method = c.method, .path = c.path, .token = c.token, .body = c.body});
    EXPECT_EQ(res.status, 400) << res.err;
    EXPECT_EQ(res.json["code"], c.code) << res.body;
    std::string msg = res.json.value("msg", "");
    EXPECT_TRUE(msg.starts_with("fail to parse json request, parse error at line 1, column ")) << msg;
    EXPECT_EQ(res.body.find("LeakMe"), std::string::npos) << res.body;
  }
  ASSERT_TRUE(S().WaitLog("stat=err[400]"));
  std::string log = S().LogText();
  EXPECT_EQ(log.find("LeakMe"), std::string::npos) << log;
}

// The client address the request context settles on.
void clientIPRoute(http::Router& r) {
  r.Group("/v1").GET("/test/ip", [](http::Context& c) {
    core::RestAPI& api = core::GetRestAPI(c);
    api.WriteRes(core::Ok({{"ip", api.RemoteIP}}));
  });
}

// Whose forwarding headers count is the operator's choice, named in the
// configuration (restapi.trustedProxies or RESTAPI_TRUSTED_PROXIES); without
// one a forwarded address changes nothing.
TEST(RouterTrustedProxies, NamedByTheConfiguration) {
  const std::string fwd = "X-Forwarded-For: 192.0.2.7";
  const struct {
    std::string name, yaml;
    std::optional<std::string> env;  // RESTAPI_TRUSTED_PROXIES
    std::string header, want, log;
  } cases[] = {
      {"no key: nobody", "restapi:\n  timeout: 30s\n", std::nullopt, fwd, "127.0.0.1", ""},
      {"empty list: nobody", "restapi:\n  trustedProxies: []\n", std::nullopt, fwd, "127.0.0.1", ""},
      {"the peer listed", "restapi:\n  trustedProxies: [127.0.0.1]\n", std::nullopt, fwd, "192.0.2.7", ""},
      {"the peer's range, X-Real-IP", "restapi:\n  trustedProxies: 10.0.0.0/8, 127.0.0.0/8\n", std::nullopt,
       "X-Real-IP: 192.0.2.7", "192.0.2.7", ""},
      {"another peer listed", "restapi:\n  trustedProxies: [10.0.0.1]\n", std::nullopt, fwd, "127.0.0.1", ""},
      {"the peer named in the environment", "", "127.0.0.1", fwd, "192.0.2.7", ""},
      {"an entry that is no address: nobody", "restapi:\n  trustedProxies: [127.0.0.1, proxy.example]\n", std::nullopt,
       fwd, "127.0.0.1", "fail to set trusted proxies, invalid trusted proxy proxy.example"},
  };
  testsupport::TempDir dir("nuvaro-proxies-");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("RESTAPI_TRUSTEDPROXIES");
    if (c.env) {
      ::setenv("RESTAPI_TRUSTED_PROXIES", c.env->c_str(), 1);
    } else {
      ::unsetenv("RESTAPI_TRUSTED_PROXIES");
    }
    testsupport::PutFile(dir.Sub("config.yaml"), c.yaml);
    config::Config cfg;
    auto loaded = config::detail::LoadInto(cfg, dir.Sub("config.yaml"), dir.Path());
    ::unsetenv("RESTAPI_TRUSTED_PROXIES");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().msg;

    resttest::Server srv({.db = false, .trustedProxies = cfg.RestAPI.TrustedProxies, .routes = clientIPRoute});
    auto res = srv.Do({.path = "/v1/test/ip", .headers = {c.header}});
    EXPECT_EQ(res.status, 200) << res.err;
    EXPECT_EQ(res.json["ip"], c.want) << res.body;
    if (!c.log.empty()) {
      EXPECT_TRUE(srv.WaitLog(c.log)) << srv.LogText();
    }
  }
}

// An escaped NUL in a path reaches the routes, and each refuses it in its
// own envelope: no bare answer of the HTTP layer, no command run, nothing
// changed in the storage. The administrator passes every rule, so what
// refuses is the route's own check. Where the name cut at the NUL exists (a
// file, a trash entry and a backup set "a"), nothing reaches it.
class RoutesWithStores : public resttest::RestTest {};

TEST_F(RoutesWithStores, EveryRouteRefusesANulInItsPath) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(S().AddUser("nvt-root", "ADMIN"));
  const std::string admin = S().Token("nvt-root", "ADMIN");
  const std::string home = S().Storage() + "users/nvt-root/";
  for (const char* d : {"a", "Trash/a", "Recovery/a"}) {
    fs::create_directories(home + d);
    std::ofstream(home + d + "/b") << "kept";
  }
  S().Runner().Reset();
  auto tree = [&] {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(S().Storage())) out += e.path().string() + "\n";
    return out;
  };
  const std::string before = tree();
  int requests = 0;
  for (const auto& r : kTable) {
    std::string_view pattern = r.pattern;
    // Each parameter in turn holds the NUL, the others plain values.
    size_t params = std::count(pattern.begin(), pattern.end(), ':') + std::count(pattern.begin(), pattern.end(), '*');
    for (size_t k = 0; k < params; ++k) {
      std::string path = "/v1";
      size_t i = 0, n = 0;
      while (i < pattern.size()) {
        size_t j = pattern.find('/', i + 1);
        std::string_view seg = pattern.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        bool param = seg.starts_with("/:") || seg.starts_with("/*");
        bool nul = param && n++ == k;
        if (seg.starts_with("/:")) {
          path += nul ? "/nvt-root%00x" : "/nvt-root";
        } else if (seg.starts_with("/*")) {
          path += nul ? "/a%00/b" : "/a/b";
        } else {
          path += seg;
        }
        if (j == std::string_view::npos) break;
        i = j;
      }
      SCOPED_TRACE(std::string(r.method) + " " + path);
      ++requests;
      auto res = S().Do({.method = r.method,
                         .path = path,
                         .token = admin,
                         .body = R"({"pwd":"pw-1","authority":"USER","svcMode":"EDIT","category":"USER"})"});
      EXPECT_GE(res.status, 400) << res.body;
      ASSERT_TRUE(res.json.is_object()) << res.status << " " << res.body;
      EXPECT_TRUE(res.json["code"].is_number_integer() && res.json["code"] != 0) << res.body;
      EXPECT_TRUE(res.json["msg"].is_string()) << res.body;
    }
  }
  EXPECT_GT(requests, 40);
  EXPECT_EQ(S().Runner().CommandLines(), std::vector<std::string>{});
  // (A backup removal runs after its answer, but only after a success.)
  EXPECT_EQ(tree(), before);
}

// A web interface is served only from an existing folder.
class RoutesWithoutWeb : public Routes {
 protected:
  resttest::Options ServerOptions() const override { return {.db = false, .html = false}; }
};

TEST_F(RoutesWithoutWeb, PathsOutsideV1AnswerNotFound) {
  for (const char* p : {"/", "/settings/page", "/app.js"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(S().Get(p).status, 404);
  }
  EXPECT_EQ(S().Get("/v1/ver").status, 200);
}

}  // namespace
}  // namespace nuvaro::restapi
