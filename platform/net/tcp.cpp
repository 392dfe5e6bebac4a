/*
 * Runs TCP streams on non-blocking sockets with absolute deadlines. Listen parses the address,
 * binds a socket and hands it to a TCPListener, whose Accept wraps new connections in TCPConn.
 * Read and Write try the system call first and turn to wait, which polls, only when the socket
 * would block. The closed flag and the deadlines are atomics, so other threads may change them
 * during a call. Close sets the flag before shutdown, which lets a woken thread report
 * ErrKind::Closed instead of an end of stream or a system error.
 */
#include "platform/net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

namespace nuvaro::net {

namespace {

// Deadlines are stored as raw clock ticks so that they fit an atomic integer; 0 stands for no
// deadline.
int64_t toTicks(Time t) { return t == NoDeadline ? 0 : t.time_since_epoch().count(); }

}  // namespace

std::string FormatAddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // An IPv4-mapped address holds the IPv4 part in the last four of its sixteen bytes, so it
      // prints like a plain IPv4 peer.
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    std::string h(host);
    if (in6->sin6_scope_id != 0) {
      char ifname[IF_NAMESIZE] = {};
      h += '%';
      // The interface may have no name any more; its number is printed then.
      h += if_indextoname(in6->sin6_scope_id, ifname) ? std::string(ifname) : std::to_string(in6->sin6_scope_id);
    }
    return fmt::format("[{}]:{}", h, ntohs(in6->sin6_port));
  }
  // Other address families have no text form here.
  return "";
}

// ---------------------------------------------------------------- TCPConn

TCPConn::TCPConn(int fd) : fd_(fd) {
  // Read and Write depend on EAGAIN to reach wait. On a blocking descriptor recv would sit in the
  // kernel and ignore the deadline. Sockets from Accept are already non-blocking and skip the
  // second call.
  int fl = fcntl(fd_.get(), F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(fd_.get(), F_SETFL, fl | O_NONBLOCK);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    local_ = FormatAddr(reinterpret_cast<sockaddr*>(&ss));
  // getsockname has overwritten len with the size of the address it stored, so the full capacity
  // is set again.
  len = sizeof ss;
  if (getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    remote_ = FormatAddr(reinterpret_cast<sockaddr*>(&ss));
}

TCPConn::~TCPConn() = default;

// Passes errnum along beside the text, so that ToErrorCode can rebuild the system error code from
// it.
Error TCPConn::opError(const char* op, int errnum) const {
  return Error(ErrKind::Other, fmt::format("{} tcp {}->{}: {}", op, local_, remote_, ErrnoText(errnum)), errnum);
}

Error TCPConn::closedError(const char* op) const {
  return Error(ErrKind::Closed, fmt::format("{} tcp {}->{}: {}", op, local_, remote_, kClosedText));
}

Error TCPConn::timeoutError(const char* op) const {
  return Error(ErrKind::Timeout, fmt::format("{} tcp {}->{}: {}", op, local_, remote_, kTimeoutText));
}

// Waits until the socket is ready, the deadline passes or the connection is closed. The deadline
// is loaded again on each pass, so a change made during a poll counts from the next pass. Success
// means only that the caller should retry its system call: poll also returns for a hang-up or
// socket error, and the retry brings out the actual result.
Result<void> TCPConn::wait(const char* op, short events, const std::atomic<int64_t>& deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (int64_t dl = deadline.load(std::memory_order_relaxed); dl != 0) {
      auto left = Time(Clock::duration(dl)) - Clock::now();
      if (left <= Clock::duration::zero()) return std::unexpected(timeoutError(op));
      // Round up so an early wake-up never spins on a zero timeout.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // Caps far deadlines at what poll accepts; when that time runs out the loop computes the
      // rest and polls again. With 0.2 ms left, the rounded value is 1.
      timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd pfd{fd_.get(), events, 0};
    int r = ::poll(&pfd, 1, timeout_ms);
    // Comes before the check of r because the shutdown in Close makes poll report the socket as
    // ready.
    if (closed_.load(std::memory_order_acquire)) return std::unexpected(closedError(op));
    if (r > 0) return {};
    // A poll that timed out (r == 0) or was interrupted falls through to the next pass, where the
    // deadline check decides.
    if (r < 0 && errno != EINTR) return std::unexpected(opError(op, errno));
  }
}

Result<size_t> TCPConn::Read(void* p, size_t n) {
  // recv with a length of 0 may return 0, which would be taken for an end of stream below.
  if (n == 0) return size_t{0};
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return std::unexpected(closedError("read"));
    // Checked before recv, so a passed deadline fails the call even when data is already waiting.
    if (int64_t dl = read_deadline_.load(std::memory_order_relaxed);
        dl != 0 && Time(Clock::duration(dl)) <= Clock::now())
      return std::unexpected(timeoutError("read"));
    ssize_t r = ::recv(fd_.get(), p, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      // The shutdown in Close also makes recv return 0; the flag tells our own Close from the peer
      // ending its stream.
      if (closed_.load(std::memory_order_acquire)) return std::unexpected(closedError("read"));
      return std::unexpected(Error(ErrKind::EndOfStream, std::string(kEOF)));
    }
    // Saved at once, as later calls may change errno.
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (auto w = wait("read", POLLIN, read_deadline_); !w) return std::unexpected(w.error());
      continue;
    }
    if (closed_.load(std::memory_order_acquire)) return std::unexpected(closedError("read"));
    return std::unexpected(opError("read", e));
  }
}

Result<size_t> TCPConn::Write(const void* p, size_t n, size_t* done) {
  const char* b = static_cast<const char*>(p);
  size_t sent = 0;
  // Each failure leaves through here, so *done is set on all error paths. If send took 65536 of
  // 100000 bytes and the wait then timed out, *done is 65536.
  auto fail = [&](Error e) -> Result<size_t> {
    if (done) *done = sent;
    return std::unexpected(std::move(e));
  };
  if (closed_.load(std::memory_order_acquire)) return fail(closedError("write"));
  // The deadline is tested once up front and after that only in wait, so a write that never blocks
  // runs to its end even if the deadline passes meanwhile.
  if (int64_t dl = write_deadline_.load(std::memory_order_relaxed);
      dl != 0 && Time(Clock::duration(dl)) <= Clock::now())
    return fail(timeoutError("write"));
  while (sent < n) {
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error; without it SIGPIPE
    // could end the process.
    ssize_t r = ::send(fd_.get(), b + sent, n - sent, MSG_NOSIGNAL);
    if (r >= 0) {
      // send may take only part of the data, so the next pass goes on from b + sent.
      sent += static_cast<size_t>(r);
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (auto w = wait("write", POLLOUT, write_deadline_); !w) return fail(w.error());
      continue;
    }
    if (closed_.load(std::memory_order_acquire)) return fail(closedError("write"));
    return fail(opError("write", e));
  }
  if (done) *done = sent;
  return sent;
}

// Makes one attempt and never polls or looks at the write deadline. The result may be less than n,
// and a full send buffer gives 0 rather than an error, so the caller must keep the unsent rest.
Result<size_t> TCPConn::TryWrite(const void* p, size_t n) {
  if (closed_.load(std::memory_order_acquire)) return std::unexpected(closedError("write"));
  if (n == 0) return size_t{0};
  for (;;) {
    ssize_t r = ::send(fd_.get(), p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return std::unexpected(opError("write", errno));
  }
}

Result<void> TCPConn::Close() {
  // The exchange lets exactly one caller through to shutdown; later calls fail with
  // ErrKind::Closed.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return std::unexpected(closedError("close"));
  // shutdown wakes every thread blocked in poll on this socket; the
  // descriptor itself stays valid until the destructor, so no other thread
  // can ever act on a reused descriptor number.
  ::shutdown(fd_.get(), SHUT_RDWR);
  return {};
}

Result<void> TCPConn::SetDeadline(Time t) {
  // Two separate stores, so another thread may briefly see the new read deadline with the old
  // write deadline.
  read_deadline_.store(toTicks(t), std::memory_order_relaxed);
  write_deadline_.store(toTicks(t), std::memory_order_relaxed);
  return {};
}

Result<void> TCPConn::SetReadDeadline(Time t) {
  read_deadline_.store(toTicks(t), std::memory_order_relaxed);
  return {};
}

Result<void> TCPConn::SetWriteDeadline(Time t) {
  write_deadline_.store(toTicks(t), std::memory_order_relaxed);
  return {};
}

// ------------------------------------------------------------ TCPListener

TCPListener::~TCPListener() = default;

// Blocks inside accept4, since Listen creates the socket without SOCK_NONBLOCK. No deadline
// applies here; Close is what ends the wait.
Result<std::shared_ptr<Conn>> TCPListener::Accept() {
  for (;;) {
    if (closed_.load(std::memory_order_acquire))
      return std::unexpected(Error(ErrKind::Closed, fmt::format("accept tcp {}: {}", addr_, kClosedText)));
    // Setting both flags in the call itself leaves no gap in which another thread's fork and exec
    // could inherit the descriptor.
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      int one = 1;
      // Turns off Nagle's algorithm, so a small write is not held back until earlier data is
      // acknowledged.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Find peers that vanished without a word, as the server sets no time-outs.
      int idle = 15;
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      // Probing starts after 15 idle seconds and repeats every 15 seconds while no answer comes;
      // the number of probes stays at the system's setting.
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
      return std::make_shared<TCPConn>(fd);
    }
    int e = errno;
    // A connection reset before we took it is not the listener's failure.
    if (e == EINTR || e == ECONNABORTED) continue;
    // After Close, accept4 fails with an ordinary errno, so the flag decides which error the
    // caller sees.
    if (closed_.load(std::memory_order_acquire))
      return std::unexpected(Error(ErrKind::Closed, fmt::format("accept tcp {}: {}", addr_, kClosedText)));
    return std::unexpected(Error(ErrKind::Other, fmt::format("accept tcp {}: {}", addr_, ErrnoText(e)), e));
  }
}

Result<void> TCPListener::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel))
    return std::unexpected(Error(ErrKind::Closed, fmt::format("close tcp {}: {}", addr_, kClosedText)));
  // Wakes a blocked accept and releases the port; the descriptor is closed by
  // the destructor, when no thread can be inside accept on it.
  ::shutdown(fd_.get(), SHUT_RDWR);
  return {};
}

// ----------------------------------------------------------------- Listen

namespace {

// Builds the error for each failing step of Listen. With errnum 0 the text is what alone;
// otherwise the system's message follows it. A "tcp" address "x" without a colon gives "listen tcp
// x: address x: missing port in address".
struct ListenErr {
  std::string network, address;
  std::unexpected<Error> operator()(std::string_view what, int errnum = 0) const {
    std::string text = errnum ? fmt::format("{}: {}", what, ErrnoText(errnum)) : std::string(what);
    return std::unexpected(Error(ErrKind::Other, fmt::format("listen {} {}: {}", network, address, text), errnum));
  }
};

}  // namespace

Result<std::shared_ptr<Listener>> Listen(std::string_view network, std::string_view address) {
  ListenErr fail{std::string(network), std::string(address)};
  int family;
  if (network == "tcp")
    family = AF_UNSPEC;
  else if (network == "tcp4")
    family = AF_INET;
  else if (network == "tcp6")
    family = AF_INET6;
  else
    return fail(fmt::format("unknown network {}", network));

  // The last colon separates the port, so the colons inside a bracketed IPv6 host do no harm.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("address {}: missing port in address", address));
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  // Brackets are stripped for the lookup. A host that has colons but no brackets is refused,
  // because its last group could not be told from a port.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos)
    return fail(fmt::format("address {}: too many colons in address", address));
  int port = -1;
  auto [pend, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number: "80x" stops early at the x and fails, as does an empty port.
  // Port 0 is accepted and lets the system choose one.
  if (port_text.empty() || perr != std::errc() || pend != port_text.data() + port_text.size() || port < 0 ||
      port > 65535)
    return fail(fmt::format("address {}: invalid port", address));

  sockaddr_storage ss{};
  socklen_t sslen = 0;
  bool dual = false;
  if (host.empty()) {
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_ANY);
      sslen = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_any;
      sslen = sizeof *in6;
      // Only plain "tcp" with an empty host asks for both families, served by a single IPv6
      // socket.
      dual = family == AF_UNSPEC;
    }
  } else {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    // No service is passed, so the addresses come back without a port; it is filled in below.
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
    // Prefer an IPv4 address for a name that has both, as "localhost" does.
    const addrinfo* pick = res;
    for (const addrinfo* a = res; a; a = a->ai_next)
      if (a->ai_family == AF_INET) {
        pick = a;
        break;
      }
    // The address must be copied before freeaddrinfo, because pick points into that list.
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    sslen = pick->ai_addrlen;
    freeaddrinfo(res);
    if (ss.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
    else
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
  }
  if (host.empty()) {
    if (ss.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
    else
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
  }

  io::Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Only the dual case may fall back; an explicit "tcp6" reports the error instead.
  if (!fd && dual && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 on this machine: every IPv4 interface instead.
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    // Clears the IPv6 address from the same storage that in points to before the IPv4 fields are
    // written.
    ss = {};
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(port);
    sslen = sizeof *in;
    dual = false;
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  if (!fd) return fail("socket", errno);
  int one = 1, zero = 0;
  // Allows a restarted server to bind its port again while old connections linger in TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set explicitly both ways because the default is a system setting: 0 lets the socket take IPv4
  // clients too, 1 restricts it to IPv6.
  if (ss.ss_family == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, dual ? &zero : &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), sslen) != 0) return fail("bind", errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  // Reads the address back because the system picks the port when 0 was asked for.
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &blen);
  int bound_port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                              : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  // release gives up the descriptor here, and the listener takes it over.
  return std::make_shared<TCPListener>(fd.release(), FormatAddr(reinterpret_cast<sockaddr*>(&bound)), bound_port);
}

}  // namespace nuvaro::net
