/*
 * Builds the request chain and the route table that a listener serves. A matched request runs
 * through the middleware given to Use, then its group's token check if there is one, then the
 * handler; an unmatched one ends in noRoute. Middleware that returns without calling Next lets the
 * chain go on, so a refusal has to call Abort, while logAccess and recovery call Next themselves
 * in order to act after the rest. logRequest makes the per-request object that the token checks
 * fetch, and logAccess drops the session at the end. state() must be filled before NewRouter runs,
 * because configuration and file key are read during registration.
 */
#include "restapi/router.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "common/util/duration.h"
#include "platform/http/static.h"
#include "platform/json/json.h"
#include "platform/path/path.h"
#include "restapi/ad/ad.h"
#include "restapi/auth/auth.h"
#include "restapi/backup/backup.h"
#include "restapi/core/core.h"
#include "restapi/event/event.h"
#include "restapi/file/file.h"
#include "restapi/server/server.h"
#include "restapi/shared/shared.h"
#include "restapi/totp/totp.h"
#include "restapi/trash/trash.h"
#include "restapi/user/user.h"

namespace nuvaro::restapi {

namespace {

namespace core = restapi::core;

// Allocated once and never freed, so a serving thread still running at process exit cannot touch a
// destroyed object. state() is held the same way.
RouteObserver& observer() {
  static auto* o = new RouteObserver();
  return *o;
}

// The web interface's folder, when the configuration names an existing one.
std::shared_ptr<const http::FileSystem> htmlFS() {
  const config::Config* cfg = state().cfg;
  if (cfg == nullptr || cfg->RestAPI.HtmlDir.empty()) return nullptr;
  auto fs = http::FileSystem::Open(cfg->RestAPI.HtmlDir, true);
  if (!fs) {
    state().log.Errorf("fail to open html dir, {}", fs.error().msg);
    return nullptr;
  }
  return *fs;
}

// The test is a plain prefix match on the request URI, not on a path segment: "/v1x" also gets the
// JSON 404, while "/settings/page" goes on to the web interface.
void noRoute(http::Context& c, const std::shared_ptr<const http::FileSystem>& fs) {
  if (c.Req().RequestURI().starts_with("/v1")) {
    state().log.Infof("stat=fail 404 Page Not Found, IP={}", c.Req().RemoteAddr());
    c.Data(404, "application/json", R"({"code":404,"message":"Page not found"})");
    return;
  }
  // The web interface routes its own paths: every one gets its index page.
  if (!fs) {
    c.Data(404, "text/plain; charset=utf-8", "404 page not found");
    return;
  }
  c.Req().SetPath("/");
  // logRequest has already put application/json on this response, so the type is replaced before
  // the page goes out.
  c.Header("Content-Type", "text/html; charset=utf-8");
  c.Writer().WriteHeader(200);
  fs->Serve(c, "/");
}

// The refusal of a token check: 401, header Code, the envelope, after 30 ms.
void refuse(http::Context& c, core::RestAPI& api, const core::CodeMsg& m, std::string_view tokenType, bool withType) {
  // The sleep blocks the thread that runs this request's chain, and nothing has been sent yet at
  // this point.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::string body = json::DumpWeb(nlohmann::ordered_json(m));
  if (withType) {
    api.Errorf("stat=fail 401 Unauthorized {}, tokenType={}", body, tokenType);
  } else {
    api.Errorf("stat=fail 401 Unauthorized {}", body);
  }
  c.Header("Code", std::to_string(m.Code));
  c.Data(401, "application/json", body);
  // Without Abort the chain would go on to the route's handler after the 401 was written.
  c.Abort();
}

// Compares the matched pattern rather than the path, so "/v1/totp/verify/123456" passes with
// whatever code it carries. PUT "/v1/totp/verify" does not: it matches "/totp/:userID" with
// "verify" as the user.
bool isTOTPVerify(const http::Context& c) {
  auto m = c.Req().Method();
  return (m == "GET" || m == "POST") && c.FullPath() == "/v1/totp/verify/:code";
}

}  // namespace

State& state() {
  static auto* s = new State();
  return *s;
}

// Replaces the previous observer without a lock. An empty function turns the notification off,
// since logAccess tests it before the call.
void TEST_SetRouteObserver(RouteObserver obs) { observer() = std::move(obs); }

// ---- Middleware --------------------------------------------------------------

http::Handler corsMiddleware() {
  return [](http::Context& c) {
    c.Header("Access-Control-Allow-Headers", "Content-Type, Authorization, Origin");
    c.Header("Access-Control-Allow-Credentials", "true");
    c.Header("Access-Control-Allow-Origin", "*");
    c.Header("Access-Control-Allow-Methods", "GET, DELETE, POST, PATCH, PUT, HEAD");
    // Ends the chain before logAccess, which is why OPTIONS requests leave no access line and do
    // not reach a route's own handler.
    if (c.Req().Method() == "OPTIONS") c.AbortWithStatus(204);
  };
}

http::Handler logAccess() {
  return [](http::Context& c) {
    auto t0 = std::chrono::steady_clock::now();
    // Runs after the rest of the chain, when status and size are known. It serves both the normal
    // and the throwing exit, so the session is dropped either way.
    auto done = [&] {
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
      state().log.Infof("[{} {}] elap={} code={} \"{}\" size={} ({})", c.Req().Method(),
                        core::LogURI(c.Req().RequestURI()), util::FormatDuration(elapsed), c.Writer().Status(),
                        c.Req().Header("User-Agent"), c.Writer().Size(), c.Req().RemoteAddr());
      core::DeleteSession(c);
      if (observer()) observer()(c.Req().Method(), c.FullPath());
    };
    try {
      c.Next();
    } catch (...) {
      // A fault after the answer began: the server closes the connection.
      done();
      throw;
    }
    // Stands outside the try block: if done itself threw in there, the catch would run it a second
    // time.
    done();
  };
}

// Sits in the chain twice. The inner one turns a handler's exception into a 500 before it reaches
// the outer one, which covers static files, the second CORS step and logRequest. If the answer has
// already begun, both print a line and rethrow, and the exception passes through logAccess to the
// server.
http::Handler recovery() {
  return [](http::Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "panic recovered: %s %s: %s\n", std::string(c.Req().Method()).c_str(),
                   core::LogURI(c.Req().RequestURI()).c_str(), e.what());
      // Once output has begun the status can no longer become 500, so the fault is passed outwards
      // instead.
      if (c.Writer().Written()) throw;
      c.Abort();
      c.Writer().WriteHeader(500);
      c.Writer().WriteHeaderNow();
    } catch (...) {
      // Reached for thrown values not derived from std::exception, which have no what() to print;
      // the handling is otherwise the same.
      std::fprintf(stderr, "panic recovered: %s %s: unknown fault\n", std::string(c.Req().Method()).c_str(),
                   core::LogURI(c.Req().RequestURI()).c_str());
      if (c.Writer().Written()) throw;
      c.Abort();
      c.Writer().WriteHeader(500);
      c.Writer().WriteHeaderNow();
    }
  };
}

// Must run before the token checks, which fetch the object made here through GetRestAPI. The JSON
// type is a default that later handlers may replace.
http::Handler logRequest() {
  return [](http::Context& c) {
    core::NewRestAPI(c);
    c.Header("Content-Type", "application/json");
  };
}

http::Handler verifyAccessToken() {
  return [](http::Context& c) {
    core::RestAPI& api = core::GetRestAPI(c);
    auto [refusal, passed] = api.VerifyJWT();
    if (passed) {
      // The type is tested before the second factor, so a refresh token gets code 8 whatever its
      // second-factor state. A pending access token gets code 9 on "/v1/user/u1" but goes on to
      // the handler on POST "/v1/totp/verify/123456".
      if (api.TokenType != "ACCESS") {
        refusal = core::CodeMsg{8, "Invalid TokenType"};
      } else if (api.PendingSecondFactor() && !isTOTPVerify(c)) {
        refusal = core::CodeMsg{9, "OTP verification required"};
      }
    }
    if (refusal) refuse(c, api, *refusal, api.TokenType, false);
  };
}

// Beyond VerifyJWT this checks the token type alone, and its refusals also log the type that was
// presented.
http::Handler verifyRefreshToken() {
  return [](http::Context& c) {
    core::RestAPI& api = core::GetRestAPI(c);
    auto [refusal, passed] = api.VerifyJWT();
    if (passed && api.TokenType != "REFRESH") refusal = core::CodeMsg{8, "Invalid TokenType"};
    if (refusal) refuse(c, api, *refusal, api.TokenType, true);
  };
}

// ---- The router ----------------------------------------------------------------

std::shared_ptr<http::Router> NewRouter(const config::ExpireCfg& expire) {
  auto r = std::make_shared<http::Router>();
  // No peer's forwarding headers count unless the configuration names it; a
  // list with an entry that is no address or range trusts nobody.
  if (state().cfg && !state().cfg->RestAPI.TrustedProxies.empty()) {
    // A rejected list is logged and the router is still built.
    if (auto t = r->SetTrustedProxies(state().cfg->RestAPI.TrustedProxies); !t) {
      state().log.Errorf("fail to set trusted proxies, {}", t.error().msg);
    }
  }
  // The folder is opened once per router, so one created later is not noticed. The static
  // middleware and the noRoute lambda share ownership of it.
  auto fs = htmlFS();
  r->Use(corsMiddleware(), logAccess(), recovery());
  // Placed ahead of logRequest, so a served file gets an access line but no session or request
  // line.
  if (fs) r->Use(http::Static(fs));
  r->Use(corsMiddleware(), logRequest(), recovery());
  r->NoRoute([fs](http::Context& c) { noRoute(c, fs); });

  // Static because env holds a reference to it, and handler constructors receive that reference
  // when no configuration is set.
  static const config::Config kNoConfig;
  RouteEnv env{expire, state().cfg ? *state().cfg : kNoConfig, state().fileKey};
  http::RouterGroup v1 = r->Group("/v1");
  newRouteHealth(v1, env);
  newRouteServerInfo(v1, env);
  newRouteSessions(v1, env);
  newRouteAuth(v1, env);
  routeRouteAuthRefreshToken(v1, env);
  newRouteTOTPWithJWT(v1, env);
  newRouteServerInfoWithJWT(v1, env);
  newRouteEventWithJWT(v1, env);
  newRouteFileWithJWT(v1, env);
  newRouteUserWithJWT(v1, env);
  newRouteSharedWithJWT(v1, env);
  newRouteTrashWithJWT(v1, env);
  newRouteBackupWithJWT(v1, env);
  return r;
}

// ---- The route table (paths below "/v1") -----------------------------------------
// Public groups have no token check, the refresh group verifyRefreshToken,
// every other group verifyAccessToken.

void newRouteHealth(http::RouterGroup& v1, const RouteEnv&) {
  http::RouterGroup g = v1.Group("");
  (void)g;
}

void newRouteServerInfo(http::RouterGroup& v1, const RouteEnv& env) {
  http::RouterGroup g = v1.Group("");
  g.GET("/ver", core::Version);
  // The empty pattern is "/v1" itself, which answers like "/ver".
  for (auto m : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}) g.Handle(m, "", {core::Version});
  g.PUT("/server/init", server::ServerInit(env.cfg));
  g.GET("/server", server::ServerInfo(env.cfg.Ver));
}

void newRouteSessions(http::RouterGroup& v1, const RouteEnv&) {
  http::RouterGroup g = v1.Group("");
  g.GET("/sessions", core::Sessions);
}

void newRouteAuth(http::RouterGroup& v1, const RouteEnv& env) {
  http::RouterGroup g = v1.Group("");
  g.POST("/auth", auth::Auth(env.expire));
}

// Shares the path "/auth" with the public login but needs a group of its own, because the token
// check belongs to the group and not to the route.
void routeRouteAuthRefreshToken(http::RouterGroup& v1, const RouteEnv& env) {
  http::RouterGroup g = v1.Group("", verifyRefreshToken());
  g.PATCH("/auth", auth::AuthRefresh(env.expire));
}

void newRouteTOTPWithJWT(http::RouterGroup& v1, const RouteEnv& env) {
  http::RouterGroup g = v1.Group("", verifyAccessToken());
  // isTOTPVerify repeats this pattern as a literal. If the route is renamed here alone, tokens
  // waiting for their second factor are refused on it with code 9.
  g.GET("/totp/verify/:code", totp::Verify);
  g.POST("/totp/verify/:code", totp::VerifyWithKey);
  g.PUT("/totp/:userID", totp::Gen(env.cfg.TOTP.Issuer));
  g.PATCH("/totp/:userID", totp::Update);
}

void newRouteServerInfoWithJWT(http::RouterGroup& v1, const RouteEnv& env) {
  http::RouterGroup g = v1.Group("", verifyAccessToken());
  const std::string& storage = env.cfg.Folder.Storage;
  g.GET("/server/disk/usage", server::DiskUsage(storage));
  g.PATCH("/server", server::ServerInfoUpdate(env.cfg));
  // Administrators only: it walks the whole storage and deletes files.
  g.GET("/server/tempfile/clean", server::CleanTempFiles(storage));
  g.GET("/server/ad", ad::ADInfo);
  g.PUT("/server/ad", ad::ADJoin);
  g.DELETE("/server/ad", ad::ADLeave);
}

void newRouteEventWithJWT(http::RouterGroup& v1, const RouteEnv&) {
  http::RouterGroup g = v1.Group("", verifyAccessToken());
  g.POST("/events", event::List);
  g.PUT("/event/:eventName", event::Add);
}

void newRouteFileWithJWT(http::RouterGroup& v1, const RouteEnv& env) {
  http::RouterGroup g = v1.Group("", verifyAccessToken());
  const std::string users = path::Join(env.cfg.Folder.Storage, "users");
  std::optional<aes::Bytes> key;
  // An empty file key becomes an absent optional, so handlers see "no key" instead of a key of
  // zero bytes. The bytes are copied now; a later change of the state would not reach this router.
  if (!env.fileKey.empty()) key.emplace(env.fileKey.begin(), env.fileKey.end());
  const file::Folders folders{users, env.cfg.Folder.Temp, key};
  g.GET("/file/:userID", file::Usage(users));
  // The fixed segment "list" wins over ":userID": GET "/v1/file/list/x" lists for user x,
  // "/v1/file/list" alone is Usage for a user "list", and "/v1/file/x/list" is a download.
  g.GET("/file/list/:userID", file::List(users, key));
  g.GET("/file/list/:userID/*folder", file::List(users, key));
  g.GET("/file/:userID/*path", file::Download(folders));
  g.PUT("/file/:userID/*path", file::Upload(folders));
  g.DELETE("/file/:userID/*path", file::Delete(users));
}

void newRouteUserWithJWT(http::RouterGroup& v1, const RouteEnv&) {
  http::RouterGroup g = v1.Group("", verifyAccessToken());
  g.POST("/users", user::List);
  g.GET("/user/:userID", user::Get);
  g.DELETE("/user/:userID", user::Del);
  g.PATCH("/user/:userID", user::Update);
  g.PUT("/user/:userID", user::Add);
}

void newRouteSharedWithJWT(http::RouterGroup& v1, const RouteEnv& env) {
  http::RouterGroup g = v1.Group("", verifyAccessToken());
  const std::string root = path::Join(env.cfg.Folder.Storage, "shared");
  g.GET("/shareds", shared::List());
  g.GET("/shared", shared::Get(root));
  g.GET("/shared/:name", shared::Get(root));
  g.PATCH("/shared/:name", shared::Update(root));
  g.PUT("/shared/:name", shared::Add(root));
  g.DELETE("/shared/:name", shared::Delete(root));
  // Listing is told whether a file key exists but not the key itself, unlike file::List. As with
  // files, "list" wins over ":name", while "/v1/shared/listing" still reads as a name.
  g.GET("/shared/list", shared::ListFile(root, !env.fileKey.empty()));
  g.GET("/shared/list/*folder", shared::ListFile(root, !env.fileKey.empty()));
}

void newRouteTrashWithJWT(http::RouterGroup& v1, const RouteEnv& env) {
  http::RouterGroup g = v1.Group("", verifyAccessToken());
  // These handlers take the storage root, not the "users" or "shared" folder below it that the
  // file and shared routes join on.
  const std::string& storage = env.cfg.Folder.Storage;
  g.POST("/trash/restore/shared/:name/*path", trash::RestoreShared(storage));
  g.DELETE("/trash/shared/:name/*path", trash::EmptyShared(storage));
  g.POST("/trash/restore/user/:userID/*path", trash::RestoreUser(storage));
  g.DELETE("/trash/user/:userID/*path", trash::EmptyUser(storage));
}

void newRouteBackupWithJWT(http::RouterGroup& v1, const RouteEnv& env) {
  http::RouterGroup g = v1.Group("", verifyAccessToken());
  const std::string& storage = env.cfg.Folder.Storage;
  g.POST("/backup/user/list/:userID", backup::ListUser);
  g.PUT("/backup/user/:userID", backup::BackupUser);
  g.DELETE("/backup/user/:userID/*dir", backup::DeleteUser);
  // The two status handlers are built with the storage root; the other backup handlers are plain
  // functions. "*dir" spans several segments, so "/status/u1/a/b" has user u1 and the rest as its
  // directory.
  g.POST("/backup/user/status/:userID/*dir", backup::StatusUser(storage));
  g.POST("/backup/shared/list/:name", backup::ListShared);
  g.PUT("/backup/shared/:name", backup::BackupShared);
  g.DELETE("/backup/shared/:name/*dir", backup::DeleteShared);
  g.POST("/backup/shared/status/:name/*dir", backup::StatusShared(storage));
}

}  // namespace nuvaro::restapi
