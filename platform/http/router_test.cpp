// The router through the real server on loopback: matching, parameters,
// redirects, middleware chains, the key-value store and the client IP.

#include "platform/http/router.h"

#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/http/http_test_util.h"

namespace nuvaro::http {
namespace {

using testing::Do;
using testing::Get;
using testing::TestServer;

// A handler that answers its name, the matched pattern and the parameters.
Handler Echo(std::string name) {
  // Captures name by value, since the handler outlives this call.
  return [name](Context& c) {
    std::string body = name + " " + c.FullPath();
    for (const auto& p : c.Params()) body += " " + p.Key + "=" + p.Value;
    c.String(200, body);
  };
}

// Builds a fresh router and server for each test, with overlapping patterns on purpose so that
// fixed, parameter and catch-all branches compete.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : r_(std::make_shared<Router>()) {
    // Registered before any group is made: a group copies the middleware it finds at that moment,
    // so groups made earlier would run without it.
    r_->Use([this](Context& c) {
      c.Header("X-Global", "1");
      c.Next();
      // What follows Next runs after the rest of the chain, when the status and size are known.
      // mu_ guards seen_, which the handler writes and the test body reads.
      std::lock_guard lk(mu_);
      seen_.push_back(std::string(c.Req().Method()) + " " + c.FullPath() + " " + std::to_string(c.Writer().Status()) +
                      " " + std::to_string(c.Writer().Size()));
    });
    auto v1 = r_->Group("/v1");
    v1.GET("/ver", Echo("ver"));
    // An empty group with an empty path still names "/v1". Any registers it for nine methods, so
    // each of them has a tree, and a DELETE for another path fails inside its tree.
    v1.Group("").Any("", Echo("v1"));
    v1.GET("/file/:userID", Echo("usage"));
    v1.GET("/file/:userID/*path", Echo("download"));
    v1.PUT("/file/:userID/*path", Echo("upload"));
    v1.GET("/file/list/:userID", Echo("list"));
    v1.GET("/file/list/:userID/*folder", Echo("listf"));
    v1.GET("/shared/list", Echo("sharedlist"));
    v1.GET("/shared/list/*folder", Echo("sharedlistf"));
    v1.GET("/shared/:name", Echo("shared"));
    v1.GET("/user/:userID", Echo("user"));
    v1.PATCH("/user/:userID", Echo("patchuser"));
    v1.POST("/trash/restore/user/:userID/*path", Echo("restore"));
    // The guard does not call Next: returning without Abort lets the chain go on, and Abort keeps
    // the route's handler from running.
    auto guarded = v1.Group("", [](Context& c) {
      if (c.Req().Header("Authorization").empty()) {
        c.String(401, "no token");
        c.Abort();
      }
    });
    guarded.GET("/secret/:id", Echo("secret"));
    r_->GET("/throw", [](Context&) -> void { throw std::runtime_error("boom"); });
    // Made from the router and not from v1, so its path is "/kv". The value is stored as a
    // std::string, the type the handler below asks for.
    auto kv = r_->Group("/kv", [](Context& c) { c.Set("who", std::string("alice")); });
    kv.GET("", [](Context& c) {
      auto* v = c.Value<std::string>("who");
      c.String(200, v ? *v : "none");
    });
    srv_ = std::make_unique<TestServer>(r_);
  }

  std::shared_ptr<Router> r_;
  std::unique_ptr<TestServer> srv_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(RouterTest, MatchesRoutesAndParameters) {
  using namespace std::string_literals;
  // One request and its expected answer. For 404 the body is the same fixed text each time and is
  // checked in the loop; for 400 only the status is checked.
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // for 200; Location for 301/307
  };
  const Case cases[] = {
      {"GET", "/v1/ver", 200, "ver /v1/ver"},
      {"GET", "/v1", 200, "v1 /v1"},
      {"POST", "/v1", 200, "v1 /v1"},
      {"DELETE", "/v1", 200, "v1 /v1"},
      {"GET", "/v1/file/u1", 200, "usage /v1/file/:userID userID=u1"},
      // A fixed segment wins over the parameter ...
      {"GET", "/v1/file/list/x", 200, "list /v1/file/list/:userID userID=x"},
      {"GET", "/v1/shared/list", 200, "sharedlist /v1/shared/list"},
      {"GET", "/v1/shared/s1", 200, "shared /v1/shared/:name name=s1"},
      // ... and the parameter takes over where the fixed branch fails.
      {"GET", "/v1/file/list", 200, "usage /v1/file/:userID userID=list"},
      {"PUT", "/v1/file/list/x", 200, "upload /v1/file/:userID/*path userID=list path=/x"},
      // Catch-alls keep their leading "/", also alone.
      {"GET", "/v1/file/u1/a/b.txt", 200, "download /v1/file/:userID/*path userID=u1 path=/a/b.txt"},
      {"GET", "/v1/file/u1/", 200, "download /v1/file/:userID/*path userID=u1 path=/"},
      {"GET", "/v1/file/list/x/y/z", 200, "listf /v1/file/list/:userID/*folder userID=x folder=/y/z"},
      {"GET", "/v1/shared/list/a", 200, "sharedlistf /v1/shared/list/*folder folder=/a"},
      {"POST", "/v1/trash/restore/user/u2/T/x", 200,
       "restore /v1/trash/restore/user/:userID/*path userID=u2 path=/T/x"},
      // Parameters arrive decoded; the query is no part of the path.
      {"GET", "/v1/file/a%20b/c%2Fd%3F?x=%2F", 200, "download /v1/file/:userID/*path userID=a b path=/c/d?"},
      {"GET", "/v1/user/%C3%A9", 200, "user /v1/user/:userID userID=\xC3\xA9"},
      // Absolute-form targets route by their path.
      {"GET", "http://example.com/v1/ver", 200, "ver /v1/ver"},
      // Trailing-slash redirects: 301 for GET, 307 otherwise, query kept.
      {"GET", "/v1/ver/", 301, "/v1/ver"},
      {"GET", "/v1/ver/?a=1&b=%20", 301, "/v1/ver?a=1&b=%20"},
      {"GET", "/v1/", 301, "/v1"},
      {"PATCH", "/v1/user/u1/", 307, "/v1/user/u1"},
      {"GET", "/v1/user/a%20b/", 301, "/v1/user/a%20b"},
      // No 405: another method is an unmatched path.
      {"DELETE", "/v1/ver", 404, ""},
      {"POST", "/v1/user/u1", 404, ""},
      {"GET", "/v1x", 404, ""},
      {"GET", "/v1/nothing/here", 404, ""},
      // Empty segments match no parameter, and never redirect to "//host".
      {"GET", "/v1/user/", 404, ""},
      {"GET", "//v1/ver/", 404, ""},
      {"GET", "/v1//ver", 404, ""},
      // Malformed escapes never reach a handler; an escaped NUL does, for
      // the route to refuse in its own answer.
      {"GET", "/v1/user/%zz", 400, ""},
      {"GET", "/v1/user/a%2", 400, ""},
      {"GET", "/v1/user/a%00b", 200, "user /v1/user/:userID userID=a\0b"s},
      {"GET", "/v1/file/u1/a%00/b", 200, "download /v1/file/:userID/*path userID=u1 path=/a\0/b"s},
  };
  // All cases share one server, so the trace names the request that failed.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto r = Do(srv_->Port(), Get(tc.target, tc.method));
    EXPECT_EQ(r.status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(r.body, tc.body);
    }
    if (tc.status == 301 || tc.status == 307) {
      EXPECT_EQ(r.Header("location"), tc.body);
      // Decided before any middleware.
      EXPECT_EQ(r.Header("x-global"), "");
    }
    // An unmatched path still runs the global middleware, unlike a redirect, so here the header
    // must be present.
    if (tc.status == 404) {
      EXPECT_EQ(r.body, "404 page not found");
      EXPECT_EQ(r.Header("x-global"), "1");
    }
  }
}

// The middleware reads the pattern, status and size after Next, once for a matched route, once for
// an unmatched path and once for a redirect.
TEST_F(RouterTest, MiddlewareSeesPatternStatusAndSize) {
  EXPECT_EQ(Do(srv_->Port(), Get("/v1/user/u7")).status, 200);
  EXPECT_EQ(Do(srv_->Port(), Get("/v1/none")).status, 404);
  EXPECT_EQ(Do(srv_->Port(), Get("/v1/ver/")).status, 301);
  // 31 is the length of "user /v1/user/:userID userID=u7". The two spaces in the 404 entry
  // surround an empty pattern, and -1 stands for nothing written yet.
  std::lock_guard lk(mu_);
  // The 404 text is written after the chain, so the chain saw nothing
  // written; the redirect ran no middleware at all.
  EXPECT_EQ(seen_, (std::vector<std::string>{"GET /v1/user/:userID 200 31", "GET  404 -1"}));
}

// Without the header the guard answers and aborts, so the body is its own text and not the one
// from Echo; with it the same route answers as usual.
TEST_F(RouterTest, GroupMiddlewareStopsTheChain) {
  auto r = Do(srv_->Port(), Get("/v1/secret/1"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "no token");
  r = Do(srv_->Port(), Get("/v1/secret/1", "GET", "Authorization: x\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "secret /v1/secret/:id id=1");
}

TEST_F(RouterTest, KeyValueStoreLivesForOneRequest) {
  EXPECT_EQ(Do(srv_->Port(), Get("/kv")).body, "alice");
  // Two requests on one connection: the second starts with an empty store.
  testing::Client c(srv_->Port());
  // Both requests go out in one write, and the answers must come back in the same order.
  c.Send(Get("/kv") + Get("/v1/ver"));
  EXPECT_EQ(c.Read().body, "alice");
  EXPECT_EQ(c.Read().body, "ver /v1/ver");
}

// An exception from a handler becomes an empty 500 and closes that connection only; a new
// connection is still served.
TEST_F(RouterTest, HandlerFaultAnswers500AndServerGoesOn) {
  testing::Client c(srv_->Port());
  c.Send(Get("/throw"));
  auto r = c.Read();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(Do(srv_->Port(), Get("/v1/ver")).status, 200);
}

TEST(RouterNoRoute, RunsGlobalChainThenNoRouteHandlers) {
  auto r = std::make_shared<Router>();
  // Use and NoRoute both rebuild the chain for unmatched requests, so the global handler is in it
  // whichever of the two is called first.
  r->Use([](Context& c) { c.Header("X-G", "g"); });
  r->NoRoute([](Context& c) {
    // RequestURI still holds the query, as in "/v1x?q", so only its start is compared.
    if (c.Req().RequestURI().starts_with("/v1")) {
      c.Data(404, "application/json", R"({"code":404,"message":"Page not found"})");
      return;
    }
    // Changes what later reads of the path return; the request is not routed again. The 200 below
    // replaces the preset 404.
    c.Req().SetPath("/");
    c.String(200, "index for " + c.Req().Path());
  });
  TestServer s(r);
  auto a = Do(s.Port(), Get("/v1x?q"));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, R"({"code":404,"message":"Page not found"})");
  EXPECT_EQ(a.Header("x-g"), "g");
  auto b = Do(s.Port(), Get("/settings/page"));
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "index for /");
}

// A registration that cannot be kept apart from an earlier one, or that breaks the pattern rules,
// throws at once.
TEST(RouterRegistration, ConflictsThrow) {
  Router r;
  r.GET("/a/:id", Echo("x"));
  // The same method and pattern twice.
  EXPECT_THROW(r.GET("/a/:id", Echo("y")), std::logic_error);
  // A longer pattern, but its parameter stands at the place already named "id".
  EXPECT_THROW(r.GET("/a/:other/b", Echo("y")), std::logic_error);
  // A catch-all must be the last segment.
  EXPECT_THROW(r.GET("/b/*rest/more", Echo("y")), std::logic_error);
  EXPECT_NO_THROW(r.POST("/a/:id", Echo("y")));  // another method, another tree
}

// Handlers told apart by their address, for the listing.
void g1(Context&) {}
void g2(Context&) {}
void grp(Context&) {}
void in1(Context&) {}
void in2(Context&) {}
void own(Context&) {}
void own2(Context&) {}

// The names of a chain's handlers: "g1 grp own".
std::string Names(const HandlersChain& chain) {
  // Maps each function's address to its name; a handler not listed here shows as "?".
  static const std::pair<void (*)(Context&), const char*> kNames[] = {
      {g1, "g1"}, {g2, "g2"}, {grp, "grp"}, {in1, "in1"}, {in2, "in2"}, {own, "own"}, {own2, "own2"}};
  std::string out;
  for (const auto& h : chain) {
    // A plain function is stored as a pointer, so that is the type to ask for. target gives null
    // for a handler holding anything else, such as a lambda, hence the test of f before it is
    // read.
    auto* f = h.target<void (*)(Context&)>();
    std::string name = "?";
    for (const auto& [fn, n] : kNames)
      if (f && *f == fn) name = n;
    out += (out.empty() ? "" : " ") + name;
  }
  return out;
}

// The listing must show each route with the chain fixed when its group was made, whatever
// middleware was added to the router later.
TEST(RouterRegistration, ListsRoutesWithTheirChains) {
  Router r;
  r.Use(g1);
  // Copies g1 now, so routes of v1 never get g2, not even those registered after it.
  auto v1 = r.Group("/v1", grp);
  v1.GET("/a/:id", own);
  r.Use(g2);  // only for what is registered from now on
  // Made after g2 was added, so its chain starts with both global handlers; with in1 and in2 that
  // makes four middleware entries.
  auto inner = r.Group("/v1/in", in1, in2);
  inner.POST("", own, own2);
  inner.Any("/any", own);
  v1.Group("/old").PATCH("/x", own);  // a group made from one made before
  // Registered on the router itself, so only the global handlers come before own.
  r.DELETE("/top/*rest", own);

  struct Want {
    std::string method, path, chain;
    size_t middleware;
  };
  std::vector<Want> want = {{"GET", "/v1/a/:id", "g1 grp own", 2}, {"POST", "/v1/in", "g1 g2 in1 in2 own own2", 4}};
  // The same order as in Any, because Routes lists in the order registered.
  for (auto m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"})
    want.push_back({m, "/v1/in/any", "g1 g2 in1 in2 own", 4});
  want.push_back({"PATCH", "/v1/old/x", "g1 grp own", 2});
  want.push_back({"DELETE", "/top/*rest", "g1 g2 own", 2});

  auto got = r.Routes();
  // Stops the test on a wrong count, so the loop below cannot index past the end of got.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].method + " " + want[i].path);
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_EQ(Names(got[i].handlers), want[i].chain);
    EXPECT_EQ(got[i].middleware, want[i].middleware);
  }
  EXPECT_EQ(Names(r.Middleware()), "g1 g2");
  EXPECT_TRUE(Router().Routes().empty());
}

TEST(RouterClientIP, ForwardedHeadersCountOnlyFromTrustedProxies) {
  struct Case {
    std::vector<std::string> trusted;
    std::string headers;
    std::string want;
  };
  const Case cases[] = {
      {{}, "X-Forwarded-For: 1.2.3.4\r\n", "127.0.0.1"},
      {{}, "X-Real-IP: 1.2.3.4\r\n", "127.0.0.1"},
      {{"10.0.0.0/8"}, "X-Forwarded-For: 1.2.3.4\r\n", "127.0.0.1"},
      {{"127.0.0.1"}, "X-Forwarded-For: 1.2.3.4\r\n", "1.2.3.4"},
      {{"127.0.0.0/8"}, "X-Forwarded-For: 9.9.9.9, 1.2.3.4, 127.0.0.5\r\n", "1.2.3.4"},
      {{"127.0.0.0/8"}, "X-Forwarded-For: 127.0.0.9, 127.0.0.5\r\n", "127.0.0.9"},
      {{"127.0.0.1"}, "X-Forwarded-For: bogus, 1.2.3.4\r\n", "1.2.3.4"},
      {{"127.0.0.1"}, "X-Forwarded-For: 1.2.3.4, bogus\r\nX-Real-IP: 5.6.7.8\r\n", "5.6.7.8"},
      {{"127.0.0.1"}, "X-Forwarded-For: bogus\r\n", "127.0.0.1"},
      {{"::ffff:127.0.0.1"}, "X-Real-IP: 2001:db8::1\r\n", "2001:db8::1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.headers);
    // The trusted list belongs to the router, so each case gets its own router and server.
    auto r = std::make_shared<Router>();
    ASSERT_TRUE(r->SetTrustedProxies(tc.trusted));
    r->GET("/ip", [](Context& c) { c.String(200, c.ClientIP() + " " + c.RemoteIP()); });
    TestServer s(r);
    EXPECT_EQ(Do(s.Port(), Get("/ip", "GET", tc.headers)).body, tc.want + " 127.0.0.1");
  }
  Router r;
  EXPECT_FALSE(r.SetTrustedProxies({"nonsense"}));
  // Well formed, but 33 is more bits than an IPv4 address has.
  EXPECT_FALSE(r.SetTrustedProxies({"10.0.0.0/33"}));
}

TEST(RouterQuery, DecodesValues) {
  auto r = std::make_shared<Router>();
  r->GET("/q", [](Context& c) {
    auto& q = c.Req();
    std::string out = q.Query("a") + "|" + q.Query("b") + "|" + (q.GetQuery("c") ? "c" : "-") + "|" +
                      (q.GetQuery("d") ? "d" : "-") + "|" + q.Query("e");
    c.String(200, out);
  });
  TestServer s(r);
  // "+" turns into a space and "%21" into "!". c has no value but counts as present, d is absent,
  // and the malformed first e is passed over for the second.
  EXPECT_EQ(Do(s.Port(), Get("/q?a=1&b=x+y%21&c&e=%zz&e=ok")).body, "1|x y!|c|-|ok");
}

}  // namespace
}  // namespace nuvaro::http
