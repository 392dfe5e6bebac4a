#pragma once
// Stream connections and listeners with absolute deadlines. The plain TCP
// port and our TLS connection both implement Conn, so one HTTP server serves
// them alike.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace nuvaro::net {

// An absolute point in time for a deadline. Time{} (the zero value) means no
// deadline; a deadline already in the past fails the next Read or Write at
// once with ErrKind::Timeout.
using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
inline constexpr Time NoDeadline{};

// Error texts of the kinds callers test for.
inline constexpr std::string_view kEOF = "EOF";
inline constexpr std::string_view kClosedText = "use of closed network connection";
inline constexpr std::string_view kTimeoutText = "i/o timeout";

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into p (up to n), or fails: ErrKind::EndOfStream
  // when the peer ended the stream, ErrKind::Timeout when the read deadline
  // passed, ErrKind::Closed after Close. n == 0 answers 0 at once.
  virtual Result<size_t> Read(void* p, size_t n) = 0;

  // Writes all n bytes and answers n, or fails (ErrKind::Timeout when the
  // write deadline passed, ErrKind::Closed after Close). On failure *done,
  // when given, holds how many bytes went out before it, so a later write
  // can go on after them. Every implementation keeps the default nullptr.
  virtual Result<size_t> Write(const void* p, size_t n, size_t* done = nullptr) = 0;

  // Writes what the connection takes without waiting (possibly 0 bytes).
  // A connection that cannot tell takes nothing.
  virtual Result<size_t> TryWrite(const void* p, size_t n) {
    (void)p;
    (void)n;
    return size_t{0};
  }

  // Ends the connection. Safe from any thread and while another thread is
  // blocked in Read or Write (that call then fails with ErrKind::Closed).
  virtual Result<void> Close() = 0;

  // "a.b.c.d:port" for IPv4 (also IPv4-mapped IPv6) and "[addr]:port" for IPv6.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  // Absolute deadlines; NoDeadline clears them. A new deadline applies to the
  // next wait; to end a blocked call at once use Close.
  virtual Result<void> SetDeadline(Time t) = 0;
  virtual Result<void> SetReadDeadline(Time t) = 0;
  virtual Result<void> SetWriteDeadline(Time t) = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection. After Close (also from another thread
  // while Accept waits) it fails with ErrKind::Closed.
  virtual Result<std::shared_ptr<Conn>> Accept() = 0;
  virtual Result<void> Close() = 0;
  // The bound address, e.g. "[::]:8443" or "127.0.0.1:8080".
  virtual std::string Addr() const = 0;
  // The bound port (useful after listening on port 0).
  virtual int Port() const = 0;
};

// Listens on a TCP address: network "tcp", "tcp4" or "tcp6"; address
// "host:port", ":port" or "[v6]:port". An empty host on "tcp" listens on every
// interface of both families. Errors read like
// "listen tcp :8080: bind: address already in use".
Result<std::shared_ptr<Listener>> Listen(std::string_view network, std::string_view address);

}  // namespace nuvaro::net
