/*
 * Keeps one tree of path segments per method and walks it for each request to find the handler
 * chain to run. Registration goes from a group's Handle, which puts the group's middleware in
 * front, to addRoute, which grows the tree; ServeHTTP then only reads it through match. A request
 * that matches nothing is redirected or gets the global chain with the NoRoute handlers. The list
 * of trusted proxies, kept beside the trees, decides whether forwarding headers may name the
 * client.
 */
#include "platform/http/router.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "platform/http/util.h"
#include "platform/strings/strings.h"

namespace nuvaro::http {

namespace {

// One place in a pattern. The names of a parameter and of a catch-all sit on the parent, beside
// the child they lead to, so all routes through that place share them.
struct Node {
  std::string seg;  // the fixed segment of a static child
  std::vector<std::unique_ptr<Node>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Node> catchall;
  std::string catch_name;
  bool has_route = false;
  HandlersChain handlers;
  size_t middleware = 0;  // leading entries of handlers that are middleware
  std::string full_path;
};

// The segment that starts after the "/" at pos, and where the next one
// starts (npos at the end).
std::string_view segmentAt(std::string_view path, size_t pos, size_t* next) {
  // For "/v1/ver", pos 0 gives "v1" and next 3; pos 3 gives "ver" and next npos. A trailing "/"
  // gives a last, empty segment.
  size_t end = path.find('/', pos + 1);
  *next = end;
  return path.substr(pos + 1, end == std::string_view::npos ? std::string_view::npos : end - pos - 1);
}

// pos: the "/" that starts the next segment, npos at the end of the path.
const Node* match(const Node& n, std::string_view path, size_t pos, Params* ps) {
  // The path may end on a node that is only a step towards longer routes; has_route tells the two
  // apart.
  if (pos == std::string_view::npos) return n.has_route ? &n : nullptr;
  size_t next;
  std::string_view seg = segmentAt(path, pos, &next);
  for (const auto& s : n.statics)
    if (s->seg == seg)
      if (const Node* r = match(*s, path, next, ps)) return r;
  if (n.param && !seg.empty()) {
    // Remembers how many parameters were there before this branch, so that a failed try below can
    // be undone and leaves no stale values for the catch-all or for the caller's next branch.
    size_t mark = ps ? ps->size() : 0;
    if (ps) ps->push_back({n.param_name, std::string(seg)});
    if (const Node* r = match(*n.param, path, next, ps)) return r;
    if (ps) ps->resize(mark);
  }
  if (n.catchall && n.catchall->has_route) {
    if (ps) ps->push_back({n.catch_name, std::string(path.substr(pos))});
    return n.catchall.get();
  }
  return nullptr;
}

// An address and the number of leading bits that count. A single address counts in full, 32 or 128
// bits, so the same type serves for a network and for a peer.
struct Cidr {
  int family = 0;
  std::array<unsigned char, 16> addr{};
  int bits = 0;
};

std::optional<Cidr> parseIP(std::string_view s) {
  std::string str(s);
  Cidr c;
  if (inet_pton(AF_INET, str.c_str(), c.addr.data()) == 1) {
    c.family = AF_INET;
    c.bits = 32;
    return c;
  }
  if (inet_pton(AF_INET6, str.c_str(), c.addr.data()) == 1) {
    // An IPv4-mapped address counts as IPv4.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(c.addr.data(), mapped, 12) == 0) {
      // Moves the IPv4 part to the front, where contains starts comparing. The bytes behind it
      // keep old values, which does no harm as bits is then at most 32.
      memmove(c.addr.data(), c.addr.data() + 12, 4);
      c.family = AF_INET;
      c.bits = 32;
      return c;
    }
    c.family = AF_INET6;
    c.bits = 128;
    return c;
  }
  return std::nullopt;
}

bool contains(const Cidr& net, const Cidr& ip) {
  if (net.family != ip.family) return false;
  int full = net.bits / 8, rest = net.bits % 8;
  if (memcmp(net.addr.data(), ip.addr.data(), static_cast<size_t>(full)) != 0) return false;
  // Must return before the indexing below: a 128-bit prefix has full 16, one past the end of addr.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (net.addr[static_cast<size_t>(full)] & mask) == (ip.addr[static_cast<size_t>(full)] & mask);
}

}  // namespace

struct Router::Impl {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees;
  // Points into trees. Each node is held by its own unique_ptr, so these pointers stay valid while
  // the vectors around the nodes grow.
  std::vector<std::pair<std::string, const Node*>> routes;  // method, route node; as registered
  std::vector<Cidr> trusted;

  const Node* tree(std::string_view method) const {
    for (const auto& t : trees)
      if (t.first == method) return t.second.get();
    return nullptr;
  }

  bool isTrusted(const Cidr& ip) const {
    for (const auto& n : trusted)
      if (contains(n, ip)) return true;
    return false;
  }
};

// ------------------------------------------------------------ RouterGroup

std::string RouterGroup::joinPath(std::string_view rel) const {
  // An empty rel adds no "/": a group "/v1" then names "/v1" itself. Otherwise exactly one "/"
  // joins the two, so "/" and "v1" also give "/v1".
  if (rel.empty()) return base_;
  std::string out = base_;
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

void RouterGroup::Handle(std::string_view method, std::string_view rel, HandlersChain handlers) {
  HandlersChain all;
  all.reserve(handlers_.size() + handlers.size());
  all.insert(all.end(), handlers_.begin(), handlers_.end());
  all.insert(all.end(), handlers.begin(), handlers.end());
  // The route gets its own copy of the chain, so a later Use on the group does not change it. The
  // count marks where middleware ends and the route's own handlers begin.
  router_->addRoute(method, joinPath(rel), std::move(all), handlers_.size());
}

// ----------------------------------------------------------------- Router

Router::Router() : RouterGroup(this, "/", {}), impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs it to delete one.
Router::~Router() = default;

HandlersChain Router::combine(const HandlersChain& h) const {
  HandlersChain all = handlers_;
  all.insert(all.end(), h.begin(), h.end());
  return all;
}

void Router::addRoute(std::string_view method, const std::string& path, HandlersChain handlers, size_t middleware) {
  if (path.empty() || path.front() != '/') throw std::logic_error("route path must begin with '/': " + path);
  Node* root = nullptr;
  for (auto& t : impl_->trees)
    if (t.first == method) root = t.second.get();
  if (!root) {
    impl_->trees.emplace_back(std::string(method), std::make_unique<Node>());
    root = impl_->trees.back().second.get();
  }
  Node* n = root;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next;
    std::string_view seg = segmentAt(path, pos, &next);
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      if (name.empty()) throw std::logic_error("unnamed parameter in route " + path);
      // One place holds one parameter name, whatever follows it: after "/a/:id", "/a/:other/b" is
      // refused.
      if (n->param && n->param_name != name)
        throw std::logic_error("parameter :" + name + " conflicts with :" + n->param_name + " in route " + path);
      if (!n->param) n->param = std::make_unique<Node>();
      n->param_name = name;
      n = n->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      std::string name(seg.substr(1));
      if (name.empty()) throw std::logic_error("unnamed catch-all in route " + path);
      // match hands the whole rest of the path to a catch-all and looks no further, so nothing may
      // follow it.
      if (next != std::string::npos) throw std::logic_error("catch-all must end route " + path);
      if (n->catchall && n->catch_name != name)
        throw std::logic_error("catch-all *" + name + " conflicts with *" + n->catch_name + " in route " + path);
      if (!n->catchall) n->catchall = std::make_unique<Node>();
      n->catch_name = name;
      n = n->catchall.get();
    } else {
      // An empty segment is a fixed one too: "/" is stored as a child of the root with an empty
      // seg, and match finds it the same way.
      Node* child = nullptr;
      for (auto& s : n->statics)
        if (s->seg == seg) child = s.get();
      if (!child) {
        n->statics.push_back(std::make_unique<Node>());
        child = n->statics.back().get();
        child->seg = std::string(seg);
      }
      n = child;
    }
    pos = next;
  }
  if (n->has_route) throw std::logic_error("duplicate route " + std::string(method) + " " + path);
  n->has_route = true;
  n->handlers = std::move(handlers);
  n->middleware = middleware;
  n->full_path = path;
  impl_->routes.emplace_back(std::string(method), n);
}

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  out.reserve(impl_->routes.size());
  for (const auto& [method, n] : impl_->routes) out.push_back({method, n->full_path, n->handlers, n->middleware});
  return out;
}

void Router::ServeHTTP(Context& c) const {
  c.reset();
  c.router_ = this;
  Request& req = c.Req();
  const std::string& path = req.Path();
  // A method with no routes has no tree and goes straight to the NoRoute chain, without a look for
  // a redirect.
  if (const Node* root = impl_->tree(req.Method())) {
    if (const Node* n = match(*root, path, 0, &c.params_)) {
      c.handlers_ = &n->handlers;
      c.full_path_ = n->full_path;
      c.Next();
      return;
    }
    c.params_.clear();
    // The same path with or without a trailing "/" names a route: send the
    // client there before any middleware runs.
    if (path.size() > 1 && req.MethodVerb() != Verb::connect) {
      std::string other;
      if (path.back() == '/')
        other = path.substr(0, path.size() - 1);
      else
        other = path + "/";
      // Only asks whether a route exists, so no parameters are collected.
      if (match(*root, other, 0, nullptr)) {
        // Rebuilt from the decoded path, so it can only name a path on this
        // server ("//host" would read as another host).
        size_t lead = other.find_first_not_of('/');
        std::string loc = "/" + util::PathEscape(lead == std::string::npos ? "" : other.substr(lead));
        if (!req.RawQuery().empty()) {
          loc.push_back('?');
          loc.append(req.RawQuery());
        }
        ResponseWriter& w = c.Writer();
        // 307 makes the client repeat the method and body; a 301 may turn a POST into a GET.
        int code = req.MethodVerb() == Verb::get ? 301 : 307;
        w.Header().set(boost::beast::http::field::location, loc);
        w.WriteHeader(code);
        if (req.MethodVerb() == Verb::get || req.MethodVerb() == Verb::head) {
          w.Header().set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
          std::string body = "<a href=\"" + util::HTMLEscape(loc) + "\">" +
                             (code == 301 ? "Moved Permanently" : "Temporary Redirect") + "</a>.\n\n";
          (void)w.Write(body);
        } else {
          w.WriteHeaderNow();
        }
        return;
      }
    }
  }
  c.handlers_ = &all_no_route_;
  c.Writer().WriteHeader(404);
  c.Next();
  // Handlers that wrote a body or chose another status keep their answer; the text is only for a
  // 404 left untouched.
  if (!c.Writer().Written() && c.Writer().Status() == 404) {
    c.Writer().Header().set(boost::beast::http::field::content_type, "text/plain");
    (void)c.Writer().Write("404 page not found");
  }
}

Result<void> Router::SetTrustedProxies(const std::vector<std::string>& proxies) {
  // Collected aside first, so one bad entry returns an error and leaves the former list in force.
  std::vector<Cidr> out;
  for (const auto& p : proxies) {
    std::string_view s = p;
    size_t slash = s.find('/');
    auto ip = parseIP(s.substr(0, slash));
    if (!ip) return Errf(ErrKind::Invalid, "invalid trusted proxy {}", p);
    if (slash != std::string_view::npos) {
      std::string_view bits = s.substr(slash + 1);
      int b = 0;
      // At most three digits keep b at 999 or less, so it cannot overflow before the check against
      // the address width.
      if (bits.empty() || bits.size() > 3) return Errf(ErrKind::Invalid, "invalid trusted proxy {}", p);
      for (char ch : bits) {
        if (ch < '0' || ch > '9') return Errf(ErrKind::Invalid, "invalid trusted proxy {}", p);
        b = b * 10 + (ch - '0');
      }
      if (b > ip->bits) return Errf(ErrKind::Invalid, "invalid trusted proxy {}", p);
      ip->bits = b;
    }
    out.push_back(*ip);
  }
  impl_->trusted = std::move(out);
  return {};
}

bool Router::IsTrustedProxy(std::string_view ip) const {
  if (impl_->trusted.empty()) return false;
  auto peer = parseIP(ip);
  return peer && impl_->isTrusted(*peer);
}

std::string Router::ClientIP(const Request& r) const {
  std::string_view remote = util::HostOf(r.RemoteAddr());
  if (impl_->trusted.empty()) return std::string(remote);
  auto peer = parseIP(remote);
  // The headers are read only when the direct peer is a trusted proxy; otherwise the peer's own
  // address is the answer.
  if (!peer || !impl_->isTrusted(*peer)) return std::string(remote);
  for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
    std::string_view h = r.Header(name);
    if (h.empty()) continue;
    // From the right: the first address that is no trusted proxy is the
    // client; an entry that is no address makes the header count as absent.
    std::string_view rest = h;
    for (;;) {
      size_t comma = rest.rfind(',');
      std::string_view item = strings::Trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1), " \t");
      auto ip = parseIP(item);
      if (!ip) break;
      // The leftmost entry is returned even if trusted, as no other is left to try.
      if (comma == std::string_view::npos || !impl_->isTrusted(*ip)) return std::string(item);
      rest = rest.substr(0, comma);
    }
  }
  return std::string(remote);
}

}  // namespace nuvaro::http
