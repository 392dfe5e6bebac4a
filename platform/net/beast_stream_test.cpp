/*
 * Tests the Beast adapter in two ways. A recording connection checks how buffers are grouped into
 * writes and how connection errors become Boost codes. Real loopback sockets then run Beast's HTTP
 * reader and writer through the adapter, once with curl as the client and once with a client that
 * stalls until the read deadline passes.
 */
#include "platform/net/beast_stream.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "platform/net/tcp.h"

namespace nuvaro::net {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Records the size of every write; reads answer a scripted error.
class RecordingConn final : public Conn {
 public:
  std::vector<size_t> writes;
  std::string written;
  // Must be set before any Read, which dereferences it unchecked.
  std::optional<Error> read_err;
  Result<size_t> Read(void*, size_t) override { return std::unexpected(*read_err); }
  Result<size_t> Write(const void* p, size_t n, size_t* = nullptr) override {
    writes.push_back(n);
    written.append(static_cast<const char*>(p), n);
    return n;
  }
  Result<void> Close() override { return {}; }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
  Result<void> SetDeadline(Time) override { return {}; }
  Result<void> SetReadDeadline(Time) override { return {}; }
  Result<void> SetWriteDeadline(Time) override { return {}; }
};

TEST(BeastStream, WritesGatherSmallBuffers) {
  struct Case {
    const char* name;
    std::vector<size_t> buffers;
    // In the third row the first write takes 200 + 65336 = 65536 bytes. The 983240 bytes left are
    // above kDirectMin, so they go out in one direct write that the gather cap does not limit.
    std::vector<size_t> writes;  // what one write_some call sends, repeated until all is out
  } cases[] = {
      {"header and small body in one write", {120, 8192}, {8312}},
      {"big first buffer goes out alone", {100 * 1024, 50}, {100 * 1024, 50}},
      {"small then big: gathered up to the cap", {200, 1 << 20}, {65536, (1 << 20) - 65336}},
      {"many tiny pieces", std::vector<size_t>(1000, 100), {65536, 100000 - 65536}},
      {"empty buffers are skipped", {0, 0, 10, 0, 20}, {30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> storage;
    char fill = 'a';
    // Neighbouring buffers get different letters, so bytes sent in the wrong order would show up
    // in the comparison with expected.
    for (size_t n : c.buffers) storage.emplace_back(n, fill++);
    std::vector<boost::asio::const_buffer> seq;
    std::string expected;
    for (auto& s : storage) {
      seq.emplace_back(s.data(), s.size());
      expected += s;
    }
    RecordingConn rc;
    BeastStream bs(rc);
    // Drive it as Beast does: call write_some until the sequence is consumed.
    size_t total = 0;
    while (total < expected.size()) {
      std::vector<boost::asio::const_buffer> rest;
      // Turns the count already sent into a position in seq. With buffers of 200 and 1 << 20 bytes
      // and total at 65536, the first is dropped whole and the second starts at offset 65336.
      size_t skip = total;
      for (auto& b : seq) {
        if (skip >= b.size()) {
          skip -= b.size();
          continue;
        }
        rest.emplace_back(static_cast<const char*>(b.data()) + skip, b.size() - skip);
        skip = 0;
      }
      boost::system::error_code ec;
      size_t n = bs.write_some(rest, ec);
      ASSERT_FALSE(ec);
      // A write of 0 bytes without an error would keep this loop running forever.
      ASSERT_GT(n, 0u);
      total += n;
    }
    EXPECT_EQ(rc.writes, c.writes);
    EXPECT_EQ(rc.written, expected);
  }
}

TEST(BeastStream, ErrorCodes) {
  struct Case {
    Error err;
    boost::system::error_code want;
  } cases[] = {
      {Error(ErrKind::EndOfStream, "EOF"), boost::asio::error::eof},
      {Error(ErrKind::Timeout, "read tcp a->b: i/o timeout"), boost::asio::error::timed_out},
      {Error(ErrKind::Closed, "use of closed network connection"), boost::asio::error::connection_aborted},
      {Error(ErrKind::Other, "read tcp a->b: connection reset by peer", ECONNRESET),
       {ECONNRESET, boost::system::system_category()}},
      {Error("ssl errors: SSL routines::bad record mac"), {1, net_category()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.msg);
    RecordingConn rc;
    rc.read_err = c.err;
    BeastStream bs(rc);
    char buf[8];
    boost::system::error_code ec;
    EXPECT_EQ(bs.read_some(boost::asio::buffer(buf), ec), 0u);
    EXPECT_EQ(ec, c.want);
    ASSERT_TRUE(bs.LastError());
    EXPECT_EQ(bs.LastError()->msg, c.err.msg);
  }
}

// A minimal keep-alive HTTP server over the adapter: echoes the request body,
// or answers GET /size/N with N bytes.
void ServeHTTP(Conn& conn) {
  BeastStream stream(conn);
  // Lives outside the loop because http::read may take in bytes beyond the current request; the
  // next pass parses those first.
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(stream, buf, req, ec);
    // A client that hangs up between requests also ends here, so an error is the usual way out of
    // the loop.
    if (ec) return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    if (req.target().starts_with("/size/"))
      res.body().assign(std::stoul(std::string(req.target().substr(6))), 'd');
    else
      res.body() = req.body();
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, which lets the client find the end of the response while
    // the connection stays open.
    res.prepare_payload();
    http::write(stream, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
  // Waits for the command to exit; its status is not looked at, so callers judge by the output
  // alone.
  pclose(f);
  return out;
}

TEST(BeastStream, CurlKeepAliveOverTCP) {
  auto ln = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  // Written by the server thread and read by the test only after join, so it needs no lock.
  int accepted = 0;
  std::thread server([&] {
    for (;;) {
      auto c = (*ln)->Accept();
      // Reached once the listener is closed below.
      if (!c) return;
      ++accepted;
      ServeHTTP(**c);
      EXPECT_TRUE((*c)->Close());
    }
  });
  int port = (*ln)->Port();
  // --next gives each transfer its own options: the first prints the echoed body, the second
  // discards its body and prints only the size, hence "hello" followed by "300000".
  std::string out = RunCommand(fmt::format(
      "curl -s --data-binary hello http://127.0.0.1:{0}/echo --next -s -o /dev/null -w '%{{size_download}}' "
      "http://127.0.0.1:{0}/size/300000",
      port));
  EXPECT_EQ(out, "hello300000");
  // Has to come before join, since the server thread would otherwise stay blocked in Accept.
  EXPECT_TRUE((*ln)->Close());
  server.join();
  EXPECT_EQ(accepted, 1) << "curl should have reused its connection";
}

TEST(BeastStream, IdleClientEndedByReadDeadline) {
  auto ln = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons((*ln)->Port());
  // Succeeds before Accept is called, because the kernel completes the handshake for a listening
  // socket.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  TCPConn client(fd);
  ASSERT_TRUE(client.Write("GET / HTTP/1.1\r\nHo", 18));  // a request that never completes
  auto c = (*ln)->Accept();
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->SetReadDeadline(Clock::now() + 100ms));
  BeastStream stream(**c);
  boost::beast::flat_buffer buf;
  http::request<http::string_body> req;
  boost::system::error_code ec;
  // The first read returns the 18 bytes, the parser asks for more, and the next read waits until
  // the deadline. The client stays open meanwhile, so the result is a timeout and not an end of
  // stream.
  http::read(stream, buf, req, ec);
  EXPECT_EQ(ec, boost::asio::error::timed_out);
}

}  // namespace
}  // namespace nuvaro::net
