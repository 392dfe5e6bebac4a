#pragma once
// The HTTP router both listeners serve: the web interface's static files at
// the root, two global middleware chains (CORS, access log, recovery, static
// files; then CORS, request log, recovery), the answer for unmatched paths,
// the token checks of the protected groups and the route table below "/v1".
//
// Every request passes, in this order: CORS, access log, recovery, static
// files, CORS again, request log, recovery again, the group's token check (if
// any) and the handler, or the unmatched-path answer.
//
// Handlers are added in the registration function of their group in
// router.cpp, one line per route, e.g. in newRouteUserWithJWT:
//
//   g.GET("/user/:userID", user::Get);
//
// where g is the group (below "/v1", with its token check) and env carries
// what handler constructors take from the configuration.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger/logger.h"
#include "config/config.h"
#include "platform/http/router.h"

namespace nuvaro::restapi {

// The package's state: written by Init during start-up (or by a test
// fixture) before any router is made, read-only afterwards.
struct State {
  logger::Log log;                // the process logger
  config::Config* cfg = nullptr;  // the configuration (RestAPI.TrustedProxies: peers whose forwarding headers count)
  std::string fileKey;            // the decoded file key (empty when none)
};
State& state();

// What the registration functions hand to handler constructors.
struct RouteEnv {
  config::ExpireCfg expire;    // token lifetimes (login, refresh)
  const config::Config& cfg;   // the whole configuration
  const std::string& fileKey;  // the decoded file key (download, upload)
};

// A router with the whole route table, for one listener.
std::shared_ptr<http::Router> NewRouter(const config::ExpireCfg& expire);

// The middleware, each as the handler the chains use.
http::Handler corsMiddleware();
http::Handler logAccess();
http::Handler logRequest();
http::Handler recovery();
// The token checks of the access groups and the refresh group. A refusal is
// 401 with the header Code and {"code":N,"msg":...} after 30 ms. An access
// token still waiting for its second factor is refused with
// {9, "OTP verification required"} except on GET and POST
// /v1/totp/verify/:code.
http::Handler verifyAccessToken();
http::Handler verifyRefreshToken();

// The registration functions, called by NewRouter in this order.
void newRouteHealth(http::RouterGroup& v1, const RouteEnv& env);
void newRouteServerInfo(http::RouterGroup& v1, const RouteEnv& env);
void newRouteSessions(http::RouterGroup& v1, const RouteEnv& env);
void newRouteAuth(http::RouterGroup& v1, const RouteEnv& env);
void routeRouteAuthRefreshToken(http::RouterGroup& v1, const RouteEnv& env);
void newRouteTOTPWithJWT(http::RouterGroup& v1, const RouteEnv& env);
void newRouteServerInfoWithJWT(http::RouterGroup& v1, const RouteEnv& env);
void newRouteEventWithJWT(http::RouterGroup& v1, const RouteEnv& env);
void newRouteFileWithJWT(http::RouterGroup& v1, const RouteEnv& env);
void newRouteUserWithJWT(http::RouterGroup& v1, const RouteEnv& env);
void newRouteSharedWithJWT(http::RouterGroup& v1, const RouteEnv& env);
void newRouteTrashWithJWT(http::RouterGroup& v1, const RouteEnv& env);
void newRouteBackupWithJWT(http::RouterGroup& v1, const RouteEnv& env);

// Tests: called after each request's chain with the method and the matched
// route pattern ("" when none matched). Set before serving.
using RouteObserver = std::function<void(std::string_view method, std::string_view pattern)>;
void TEST_SetRouteObserver(RouteObserver obs);

}  // namespace nuvaro::restapi
