#pragma once
// Test helpers: a server on a loopback port and raw clients for it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "platform/net/beast_stream.h"
#include "platform/net/tcp.h"
#include "platform/strings/strings.h"

namespace nuvaro::http::testing {

// A server for r on 127.0.0.1 with an ephemeral port.
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<Router> r, ServerOptions opt = {}) : srv_(std::move(r), std::move(opt)) {
    auto ln = net::Listen("tcp4", "127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().msg;
    ln_ = *ln;
    port_ = ln_->Port();
    th_ = std::thread([this] { result_ = srv_.Serve(ln_); });
  }
  // Serves a listener made by the caller (a TLS one).
  TestServer(std::shared_ptr<Router> r, std::shared_ptr<net::Listener> ln, ServerOptions opt = {})
      : srv_(std::move(r), std::move(opt)), ln_(std::move(ln)) {
    port_ = ln_->Port();
    th_ = std::thread([this] { result_ = srv_.Serve(ln_); });
  }
  ~TestServer() {
    srv_.Close();
    th_.join();
  }
  int Port() const { return port_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  Server& Srv() { return srv_; }

 private:
  Server srv_;
  std::shared_ptr<net::Listener> ln_;
  int port_ = 0;
  std::thread th_;
  Result<void> result_;
};

struct Resp {
  int status = 0;
  std::map<std::string, std::string> hdr;  // lower-case names
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = hdr.find(name);
    return it == hdr.end() ? "" : it->second;
  }
};

// A connection to 127.0.0.1:port, from the loopback address src when given
// (127.0.0.2 stands for another client), with a receive buffer of rcvbuf
// bytes when given (a client that takes little at a time); -1 on failure.
inline int DialFd(int port, const char* src = nullptr, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (src) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, src, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One client connection that sends raw bytes and reads parsed answers.
class Client {
 public:
  explicit Client(int port, const char* src = nullptr, int rcvbuf = 0)
      : conn_(std::make_shared<net::TCPConn>(DialFd(port, src, rcvbuf))), stream_(*conn_) {
    (void)conn_->SetDeadline(net::Clock::now() + std::chrono::seconds(30));
  }
  bool Send(std::string_view raw) { return conn_->Write(raw.data(), raw.size()).has_value(); }
  // Reads one answer; status 0 when the connection ended first.
  Resp Read(bool head = false) {
    namespace bh = boost::beast::http;
    bh::response_parser<bh::string_body> p;
    p.body_limit(UINT64_MAX);
    p.skip(head);
    boost::system::error_code ec;
    bh::read(stream_, buf_, p, ec);
    Resp r;
    if (ec) return r;
    auto& m = p.get();
    r.status = static_cast<int>(m.result_int());
    for (auto& f : m) {
      const std::string n(f.name_string());
      r.hdr[strings::ToLowerASCII(n)] = std::string(f.value());
    }
    r.body = std::move(m.body());
    return r;
  }
  // Raw bytes until the peer closes or time runs out.
  std::string ReadAll(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string out(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    (void)conn_->SetReadDeadline(net::Clock::now() + limit);
    char tmp[8192];
    for (;;) {
      auto n = conn_->Read(tmp, sizeof tmp);
      if (!n || *n == 0) break;
      out.append(tmp, *n);
    }
    return out;
  }
  // Whether the server closed the connection (EOF or reset) within limit.
  bool Closed(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (buf_.size() > 0) return false;
    (void)conn_->SetReadDeadline(net::Clock::now() + limit);
    char c;
    auto n = conn_->Read(&c, 1);
    return !n && !n.error().Is(ErrKind::Timeout);
  }
  net::TCPConn& Conn() { return *conn_; }

 private:
  std::shared_ptr<net::TCPConn> conn_;
  net::BeastStream stream_;
  boost::beast::flat_buffer buf_;
};

// One request on a fresh connection.
inline Resp Do(int port, const std::string& raw, bool head = false) {
  Client c(port);
  c.Send(raw);
  return c.Read(head);
}

inline std::string Get(const std::string& target, const std::string& method = "GET", const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// Runs a shell command; its standard output.
inline std::string Sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = pclose(f);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace nuvaro::http::testing
