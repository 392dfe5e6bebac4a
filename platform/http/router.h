#pragma once
// Routes requests to handler chains. Global middleware (Router::Use) runs
// first, then the middleware of the route's group, then the route's own
// handlers; each may stop the chain (Abort) or run the rest and go on after
// it (Next).
//
// Matching, per method, on the percent-decoded path:
// - a fixed segment wins over a ":param" at the same place, and when the
//   rest of the path fails below the fixed segment the parameter is tried
//   ("/file/list/:id" and "/file/:id/*path" live side by side);
// - "*name" takes the rest of the path with its leading "/" (also "/" alone);
// - a path that differs from a route only by a trailing "/" is redirected
//   to the route (301 for GET, 307 otherwise) before any middleware runs;
// - anything else, also a path known only under another method, runs the
//   global chain and then the NoRoute handlers with the status preset to
//   404 ("404 page not found" as text when they write nothing).
// A path with a malformed escape ("%zz") answers 400. An escaped NUL reaches
// the handlers, in the path and its parameters: whatever hands one to the
// system refuses it first.
//
// Routes are registered at start-up, before serving; a conflicting or
// duplicate route throws std::logic_error. Routes() lists what was
// registered, so a table of the routes can be checked against it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/context.h"

namespace nuvaro::http {

class RouterGroup {
 public:
  // Adds middleware to this group: it runs for routes registered on the
  // group (and groups made from it) afterwards.
  template <class... H>
  RouterGroup& Use(H&&... h) {
    (handlers_.emplace_back(std::forward<H>(h)), ...);
    return *this;
  }
  // A group below this one, relative path rel ("" for the same path), with
  // this group's middleware followed by h.
  template <class... H>
  RouterGroup Group(std::string_view rel, H&&... h) {
    RouterGroup g(router_, joinPath(rel), handlers_);
    (g.handlers_.emplace_back(std::forward<H>(h)), ...);
    return g;
  }

  template <class... H>
  void GET(std::string_view rel, H&&... h) {
    Handle("GET", rel, chain(std::forward<H>(h)...));
  }
  template <class... H>
  void POST(std::string_view rel, H&&... h) {
    Handle("POST", rel, chain(std::forward<H>(h)...));
  }
  template <class... H>
  void PUT(std::string_view rel, H&&... h) {
    Handle("PUT", rel, chain(std::forward<H>(h)...));
  }
  template <class... H>
  void PATCH(std::string_view rel, H&&... h) {
    Handle("PATCH", rel, chain(std::forward<H>(h)...));
  }
  template <class... H>
  void DELETE(std::string_view rel, H&&... h) {
    Handle("DELETE", rel, chain(std::forward<H>(h)...));
  }
  template <class... H>
  void HEAD(std::string_view rel, H&&... h) {
    Handle("HEAD", rel, chain(std::forward<H>(h)...));
  }
  template <class... H>
  void OPTIONS(std::string_view rel, H&&... h) {
    Handle("OPTIONS", rel, chain(std::forward<H>(h)...));
  }
  // GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE, CONNECT and TRACE.
  template <class... H>
  void Any(std::string_view rel, H&&... h) {
    HandlersChain c = chain(std::forward<H>(h)...);
    for (auto m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) Handle(m, rel, c);
  }
  // Registers the group's middleware followed by handlers for method and
  // the group's path joined with rel.
  void Handle(std::string_view method, std::string_view rel, HandlersChain handlers);

  const std::string& BasePath() const { return base_; }

 protected:
  RouterGroup(Router* r, std::string base, HandlersChain h)
      : router_(r), base_(std::move(base)), handlers_(std::move(h)) {}

  template <class... H>
  static HandlersChain chain(H&&... h) {
    HandlersChain c;
    c.reserve(sizeof...(H));
    (c.emplace_back(std::forward<H>(h)), ...);
    return c;
  }
  std::string joinPath(std::string_view rel) const;

  Router* router_;
  std::string base_;
  HandlersChain handlers_;
};

// One registered route: its method, its pattern and the chain it runs.
struct RouteInfo {
  std::string method;
  std::string path;  // the whole pattern: "/v1/user/:userID"
  // Global middleware, then the group's, then the route's own handlers.
  HandlersChain handlers;
  size_t middleware = 0;  // how many of handlers are middleware
};

class Router : public RouterGroup {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Global middleware: it runs for every request, routed or not, and for
  // routes registered afterwards.
  template <class... H>
  Router& Use(H&&... h) {
    RouterGroup::Use(std::forward<H>(h)...);
    all_no_route_ = combine(no_route_);
    return *this;
  }

  // Handlers for a request that no route takes (after the global chain).
  template <class... H>
  void NoRoute(H&&... h) {
    no_route_ = chain(std::forward<H>(h)...);
    all_no_route_ = combine(no_route_);
  }

  // Peers whose X-Forwarded-For / X-Real-IP headers are believed: IPs or
  // CIDR ranges ("10.0.0.0/8", "::1"). None by default.
  Result<void> SetTrustedProxies(const std::vector<std::string>& proxies);
  // Whether ip (no port) is one of them.
  bool IsTrustedProxy(std::string_view ip) const;

  // Routes one request: the server calls it with a fresh context.
  void ServeHTTP(Context& c) const;

  // The client IP for a request (see Context::ClientIP).
  std::string ClientIP(const Request& r) const;

  // Every route, in the order registered.
  std::vector<RouteInfo> Routes() const;
  // The global middleware (Use), in order: the start of every chain made
  // after it.
  const HandlersChain& Middleware() const { return handlers_; }

 private:
  friend class RouterGroup;
  struct Impl;
  void addRoute(std::string_view method, const std::string& path, HandlersChain handlers, size_t middleware);
  HandlersChain combine(const HandlersChain& h) const;

  std::unique_ptr<Impl> impl_;
  HandlersChain no_route_;
  HandlersChain all_no_route_;  // global middleware + no_route_
};

}  // namespace nuvaro::http
