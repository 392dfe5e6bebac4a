#pragma once
// The HTTP/1.1 server: serves a Router over the connections of one or more
// listeners (plain TCP from net::Listen, TLS from openssl::Listen), one
// thread per connection, with keep-alive and pipelining.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/http/router.h"
#include "platform/net/net.h"

namespace nuvaro::http {

struct ServerOptions {
  // From connect to the end of the first request's header (a TLS handshake
  // included); a client slower than this is disconnected. Also the longest
  // wait for more bytes of a body, and what a body starts with before the
  // minimum rate below: what the head left of this time. A body that uses it
  // up fails the handler's read, and the connection ends. Zero: no limit.
  std::chrono::milliseconds ReadHeaderTimeout{std::chrono::seconds(30)};
  // Bytes per second a body must average over the time the server waits for
  // it, after its head start: after n bytes the waits for a body may add up
  // to the head start + n / MinBodyRate. A body trickled a byte at a time
  // ends within about the header time whatever length it declares; a slow
  // but steady one is read to its end. The same holds for the rest of a body
  // dropped after the answer. Zero: no minimum.
  uint64_t MinBodyRate = 4 * 1024;
  // From one answer to the end of the next request's header on a kept-alive
  // connection. Zero: ReadHeaderTimeout.
  std::chrono::milliseconds IdleTimeout{0};
  // The longest wait for the client to take more of an answer; a client that
  // takes nothing for this long is disconnected. Zero: ReadHeaderTimeout.
  std::chrono::milliseconds WriteTimeout{0};
  // Bytes per second a client must take an answer at, averaged over the
  // time the server waits for it: after n bytes of an answer the waits may
  // add up to WriteTimeout + n / MinWriteRate. Zero: no minimum.
  uint64_t MinWriteRate = 4 * 1024;
  // The request line and headers together; beyond it the answer is 431. The
  // same limit holds for a chunked body's trailer section.
  size_t MaxHeaderBytes = 64 * 1024;
  // Open connections per listener. When they are all open, the connection
  // idle longest between requests is closed to make room for a newcomer;
  // when none is idle, the newcomer is answered 503 and closed.
  int MaxConns = 1024;
  // Of those, at most this many from one peer address (an IPv6 /64 counts
  // as one address), so one client cannot take every slot; beyond it the
  // connection is answered 503 and closed too. The router's trusted proxies
  // are exempt: every client behind one comes from its address. Zero: no
  // share.
  int MaxConnsPerAddr = 256;
  // A body the handler left unread is read and dropped after the answer, up
  // to this much, so the connection can serve the next request; a longer
  // one (or a chunked one) ends the connection after the answer.
  uint64_t MaxUnreadBody = 256 * 1024;
  // Where faults of the server itself go (a handler that threw, a failed
  // accept); standard error when unset.
  std::function<void(std::string_view)> ErrorLog;
};

class Server {
 public:
  explicit Server(std::shared_ptr<const Router> router, ServerOptions opt = {});
  // Closes every listener and connection and waits for their threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves connections until the listener fails or Close; it
  // answers the listener's error (ErrKind::Closed after Close). Passing
  // failures (out of descriptors, a TLS connection that could not be set up)
  // are logged and accepting goes on.
  Result<void> Serve(std::shared_ptr<net::Listener> ln);
  // Closes the listeners and every connection, then waits until no
  // connection thread runs any more.
  void Close();

  // Connections open now, over all listeners.
  int TEST_ActiveConns() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace nuvaro::http
