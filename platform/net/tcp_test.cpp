/*
 * Exercises the TCP listener and connection through real loopback sockets, checking addresses,
 * error kinds and exact error texts. Many cases start from Connected, which listens on a port the
 * kernel picks, dials it and accepts, leaving both ends in one thread. Calls that should block run
 * under a deadline or in a second thread, and those tests then check what ended them.
 * FillUntilFull prepares the cases that need a connection which takes no more bytes.
 */
#include "platform/net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nuvaro::net {
namespace {

using namespace std::chrono_literals;

// A client socket connected to host:port (blocking; the TCPConn makes it
// non-blocking).
std::shared_ptr<TCPConn> Dial(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len;
  if (host.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr);
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &in->sin_addr);
    in->sin_port = htons(port);
    len = sizeof *in;
  }
  // The kernel completes the handshake from the listen backlog, so this blocking connect returns
  // before anyone calls Accept. That lets one thread dial first and accept afterwards.
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ADD_FAILURE() << "connect " << host << ":" << port << ": " << strerror(errno);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  // From here the TCPConn owns the descriptor; the failure path above has to close it by hand.
  return std::make_shared<TCPConn>(fd);
}

// Both ends of one connection plus the listener it came from. The client is kept as the concrete
// type because a test needs its Fd() to set a socket option.
struct Pair {
  std::shared_ptr<Listener> ln;
  std::shared_ptr<Conn> server;
  std::shared_ptr<TCPConn> client;
};

// Uses EXPECT rather than ASSERT because a fatal gtest assertion returns without a value, which
// does not compile in a function that returns a Pair.
Pair Connected(const std::string& host = "127.0.0.1") {
  Pair p;
  auto ln = Listen("tcp", ":0");
  EXPECT_TRUE(ln) << ln.error().msg;
  p.ln = *ln;
  p.client = Dial(host, p.ln->Port());
  auto c = p.ln->Accept();
  EXPECT_TRUE(c) << c.error().msg;
  p.server = *c;
  return p;
}

// Fills the peer's receive buffer and our send buffer so the next write blocks.
size_t FillUntilFull(Conn& c) {
  std::vector<char> chunk(256 * 1024, 'x');
  size_t total = 0;
  for (;;) {
    auto n = c.TryWrite(chunk.data(), chunk.size());
    // A full socket shows as a successful write of 0 bytes, and an error ends the loop as well.
    // The peer must not read meanwhile, or room would keep appearing.
    if (!n || *n == 0) return total;
    total += *n;
  }
}

TEST(TCPListen, AddressesOfBothFamilies) {
  auto ln = Listen("tcp", ":0");
  ASSERT_TRUE(ln) << ln.error().msg;
  int port = (*ln)->Port();
  ASSERT_GT(port, 0);
  EXPECT_EQ((*ln)->Addr(), fmt::format("[::]:{}", port));

  struct Case {
    std::string dial;
    std::string remote_prefix;
    std::string local;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:", fmt::format("127.0.0.1:{}", port)},  // IPv4-mapped on the v6 socket
      {"::1", "[::1]:", fmt::format("[::1]:{}", port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dial);
    auto client = Dial(c.dial, port);
    ASSERT_TRUE(client);
    auto sc = (*ln)->Accept();
    ASSERT_TRUE(sc) << sc.error().msg;
    // rfind with position 0 is a starts-with test. The client's port is chosen by the kernel, so
    // the table can give just the prefix; the next line compares the full address with the
    // client's own view.
    EXPECT_EQ((*sc)->RemoteAddr().rfind(c.remote_prefix, 0), 0u) << (*sc)->RemoteAddr();
    EXPECT_EQ((*sc)->RemoteAddr(), client->LocalAddr());
    EXPECT_EQ((*sc)->LocalAddr(), c.local);
  }
}

TEST(TCPListen, ExplicitHosts) {
  struct Case {
    std::string network, address, addr_prefix;
  } cases[] = {
      {"tcp", "127.0.0.1:0", "127.0.0.1:"},
      {"tcp4", ":0", "0.0.0.0:"},
      {"tcp6", "[::1]:0", "[::1]:"},
      {"tcp", "localhost:0", "127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto ln = Listen(c.network, c.address);
    ASSERT_TRUE(ln) << ln.error().msg;
    EXPECT_EQ((*ln)->Addr(), c.addr_prefix + std::to_string((*ln)->Port()));
  }
}

TEST(TCPListen, Errors) {
  // Held until the test ends, so that its port stays taken for the first case.
  auto busy = Listen("tcp", ":0");
  ASSERT_TRUE(busy);
  int port = (*busy)->Port();
  // Each message is "listen", the network, the address as given, a colon and the cause. For the
  // address ":" this reads "listen tcp :: address :: invalid port", where the first colon of each
  // pair is the address and the second the separator.
  struct Case {
    std::string network, address, msg;
  } cases[] = {
      {"tcp", fmt::format(":{}", port), fmt::format("listen tcp :{}: bind: address already in use", port)},
      {"udp", ":0", "listen udp :0: unknown network udp"},
      {"tcp", "8080", "listen tcp 8080: address 8080: missing port in address"},
      {"tcp", ":99999", "listen tcp :99999: address :99999: invalid port"},
      {"tcp", ":", "listen tcp :: address :: invalid port"},
      {"tcp", "::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto ln = Listen(c.network, c.address);
    ASSERT_FALSE(ln) << c.address;
    EXPECT_EQ(ln.error().msg, c.msg);
  }
}

TEST(TCPListen, CloseWakesAcceptAndFreesThePort) {
  auto ln = Listen("tcp", ":0");
  ASSERT_TRUE(ln);
  int port = (*ln)->Port();
  auto accepting = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  // Gives the other thread time to enter Accept, so that Close meets a waiting call.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*ln)->Close());
  ASSERT_EQ(accepting.wait_for(5s), std::future_status::ready);
  auto r = accepting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrKind::Closed);
  EXPECT_EQ(r.error().msg, fmt::format("accept tcp [::]:{}: use of closed network connection", port));
  auto again = (*ln)->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrKind::Closed);
  // The listener object still lives, yet its port can be bound again.
  auto ln2 = Listen("tcp", fmt::format(":{}", port));
  EXPECT_TRUE(ln2) << ln2.error().msg;
}

TEST(TCPConn, DescriptorsAreCloseOnExec) {
  auto p = Connected();
  auto* tc = dynamic_cast<TCPConn*>(p.server.get());
  ASSERT_NE(tc, nullptr);
  // Close-on-exec is a descriptor flag and non-blocking a file status flag, hence the two
  // different fcntl queries.
  EXPECT_TRUE(fcntl(tc->Fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(tc->Fd(), F_GETFL) & O_NONBLOCK);
}

TEST(TCPConn, ReadWriteAndEndOfStream) {
  auto p = Connected();
  char buf[64];
  // Nothing has been sent yet, so a read of zero bytes must answer 0 without waiting. It must also
  // not pass for the end of the stream, which recv reports as 0 too.
  auto zero = p.server->Read(buf, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);

  ASSERT_TRUE(p.client->Write("hello", 5));
  auto n = p.server->Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().msg;
  EXPECT_EQ(std::string(buf, *n), "hello");

  ASSERT_TRUE(p.server->Write("world", 5));
  n = p.client->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "world");

  ASSERT_TRUE(p.client->Close());
  n = p.server->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ErrKind::EndOfStream);
  EXPECT_EQ(n.error().msg, "EOF");
}

TEST(TCPConn, ReadDeadline) {
  auto p = Connected();
  char buf[16];
  auto start = Clock::now();
  ASSERT_TRUE(p.server->SetReadDeadline(Clock::now() + 150ms));
  auto n = p.server->Read(buf, sizeof buf);
  auto took = Clock::now() - start;
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ErrKind::Timeout);
  EXPECT_EQ(n.error().msg, fmt::format("read tcp {}->{}: i/o timeout", p.server->LocalAddr(), p.server->RemoteAddr()));
  // The lower bound leaves 10 ms of slack under the 150 ms deadline, the upper one leaves room for
  // a loaded machine.
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 2s);

  // A deadline in the past fails at once even with bytes waiting.
  ASSERT_TRUE(p.client->Write("x", 1));
  std::this_thread::sleep_for(20ms);
  // A deadline is a point in time, not a span per call: the one set above has passed and still
  // applies here. The failed read must leave the "x" queued for the read further down.
  n = p.server->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ErrKind::Timeout);

  // The connection stays usable once the deadline is lifted.
  ASSERT_TRUE(p.server->SetReadDeadline(NoDeadline));
  n = p.server->Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().msg;
  EXPECT_EQ(std::string(buf, *n), "x");
}

TEST(TCPConn, WriteDeadlineReportsWhatWentOut) {
  auto p = Connected();
  std::vector<char> big(64 << 20, 'y');  // more than the socket buffers hold
  ASSERT_TRUE(p.server->SetDeadline(Clock::now() + 200ms));
  size_t done = 12345;
  // A failed call carries an error instead of a count, so the number of bytes already sent comes
  // back through done.
  auto n = p.server->Write(big.data(), big.size(), &done);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ErrKind::Timeout);
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, big.size());

  // The peer receives exactly `done` bytes, then the rest after a new write.
  ASSERT_TRUE(p.server->SetDeadline(NoDeadline));
  // The rest does not fit the socket buffers, so it must be drained while the write below runs.
  // The reader counts from the start of the stream: if done were 3 MiB, the second write would
  // send 61 MiB and the total would be 64 MiB.
  std::thread reader([&] {
    std::vector<char> buf(1 << 20);
    size_t got = 0;
    while (got < big.size()) {
      auto r = p.client->Read(buf.data(), buf.size());
      if (!r) break;
      got += *r;
    }
    EXPECT_EQ(got, big.size());
  });
  auto rest = p.server->Write(big.data() + done, big.size() - done);
  // Not an ASSERT: returning before the join would destroy a joinable std::thread, which
  // terminates the process.
  EXPECT_TRUE(rest) << rest.error().msg;
  reader.join();
}

TEST(TCPConn, CloseFromAnotherThreadEndsBlockedCalls) {
  struct Case {
    const char* name;
    bool write;
  } cases[] = {{"read", false}, {"write", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Connected();
    // Without this the 1 MiB write might fit the buffers and return at once. The read case needs
    // no preparation, since the client sends nothing.
    if (c.write) FillUntilFull(*p.server);
    auto blocked = std::async(std::launch::async, [&]() -> Result<size_t> {
      std::vector<char> buf(1 << 20, 'z');
      return c.write ? p.server->Write(buf.data(), buf.size()) : p.server->Read(buf.data(), buf.size());
    });
    std::this_thread::sleep_for(100ms);
    // A zero wait that times out shows the call is still in progress, so the Closed error below
    // comes from interrupting it.
    ASSERT_EQ(blocked.wait_for(0ms), std::future_status::timeout) << "call did not block";
    ASSERT_TRUE(p.server->Close());
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    auto r = blocked.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrKind::Closed);
    EXPECT_NE(r.error().msg.find("use of closed network connection"), std::string::npos) << r.error().msg;

    char b[4];
    EXPECT_EQ(p.server->Read(b, 4).error().kind, ErrKind::Closed);
    EXPECT_EQ(p.server->Write("a", 1).error().kind, ErrKind::Closed);
    EXPECT_EQ(p.server->Close().error().kind, ErrKind::Closed);
  }
}

// The server has no unread input when it closes, so the close is orderly: the peer gets the queued
// bytes first and the end of the stream on the next read.
TEST(TCPConn, CloseSendsEndOfStreamAfterQueuedBytes) {
  auto p = Connected();
  ASSERT_TRUE(p.server->Write("bye", 3));
  ASSERT_TRUE(p.server->Close());
  char buf[8];
  auto n = p.client->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "bye");
  EXPECT_EQ(p.client->Read(buf, sizeof buf).error().kind, ErrKind::EndOfStream);
}

TEST(TCPConn, WriteToResetPeerFailsWithoutSignal) {
  // SIGPIPE at its default would end the test process.
  auto old = std::signal(SIGPIPE, SIG_DFL);
  auto p = Connected();
  linger lg{1, 0};  // close with RST
  setsockopt(p.client->Fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // This drops the sole reference, so the destructor closes the socket and the linger setting
  // turns that into a reset.
  p.client.reset();
  std::this_thread::sleep_for(20ms);
  Result<size_t> r;
  // A write can still succeed until the reset has been processed, so up to ten are tried, 5 ms
  // apart, stopping at the first failure.
  for (int i = 0; i < 10 && (r = p.server->Write("data", 4)); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().sys, 0);
  EXPECT_EQ(r.error().msg.rfind("write tcp ", 0), 0u) << r.error().msg;
  std::signal(SIGPIPE, old);
}

TEST(TCPConn, TryWriteNeverBlocks) {
  auto p = Connected();
  auto start = Clock::now();
  size_t total = FillUntilFull(*p.server);
  EXPECT_GT(total, 0u);
  EXPECT_LT(Clock::now() - start, 5s);
  // On a full socket even one byte is refused, reported as success with a count of 0 rather than
  // as an error.
  auto n = p.server->TryWrite("a", 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace nuvaro::net
