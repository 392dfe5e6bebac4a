#pragma once
// The TCP implementation of Conn and Listener: non-blocking sockets, waits
// with poll bounded by the deadlines, writes without SIGPIPE.

#include <atomic>
#include <string>

#include "platform/io/io.h"
#include "platform/net/net.h"

struct sockaddr;

namespace nuvaro::net {

// Renders a socket address as "a.b.c.d:port" (IPv4 and IPv4-mapped IPv6) or
// "[addr]:port" (IPv6).
std::string FormatAddr(const sockaddr* sa);

class TCPConn final : public Conn {
 public:
  // Takes a connected socket; sets it non-blocking. The descriptor is closed
  // when the TCPConn is destroyed.
  explicit TCPConn(int fd);
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  Result<size_t> Read(void* p, size_t n) override;
  Result<size_t> Write(const void* p, size_t n, size_t* done = nullptr) override;
  Result<size_t> TryWrite(const void* p, size_t n) override;
  Result<void> Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(Time t) override;
  Result<void> SetReadDeadline(Time t) override;
  Result<void> SetWriteDeadline(Time t) override;

  int Fd() const { return fd_.get(); }

 private:
  Error opError(const char* op, int errnum) const;
  Error closedError(const char* op) const;
  Error timeoutError(const char* op) const;
  // Waits until the socket is ready for events or the deadline passes.
  Result<void> wait(const char* op, short events, const std::atomic<int64_t>& deadline);

  io::Fd fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> read_deadline_{0};  // Clock ticks since its epoch; 0: none
  std::atomic<int64_t> write_deadline_{0};
  std::string local_;
  std::string remote_;
};

class TCPListener final : public Listener {
 public:
  TCPListener(int fd, std::string addr, int port) : fd_(fd), addr_(std::move(addr)), port_(port) {}
  ~TCPListener() override;
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;

  Result<std::shared_ptr<Conn>> Accept() override;
  Result<void> Close() override;
  std::string Addr() const override { return addr_; }
  int Port() const override { return port_; }

 private:
  io::Fd fd_;
  std::atomic<bool> closed_{false};
  std::string addr_;
  int port_;
};

}  // namespace nuvaro::net
