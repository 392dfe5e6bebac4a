// The same server over our TLS listener, against curl: keep-alive, HEAD,
// uploads, file bodies (which take the buffered path, not sendfile) and a
// client that leaves mid-download.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "openssl/cert.h"
#include "openssl/ctx.h"
#include "openssl/key.h"
#include "openssl/listener.h"
#include "openssl/tls_test_util.h"
#include "platform/http/http_test_util.h"
#include "platform/io/io.h"
#include "tests/support/tempdir.h"

namespace nuvaro::http {
namespace {

using testing::Sh;

std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TLSTest : public ::testing::Test {
 protected:
  TLSTest() {
    int st = 0;
    Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + tmp_.Sub("key.pem") + " -out " + tmp_.Sub("cert.pem") +
           " -days 1 -subj /CN=127.0.0.1 2>/dev/null",
       &st);
    EXPECT_EQ(st, 0);
    auto ctx = openssl::NewCtxWithVersion(openssl::AnyVersion);
    EXPECT_TRUE(ctx);
    EXPECT_TRUE((*ctx)->UseCertificate(*openssl::LoadCertificateFromPEM(Slurp(tmp_.Sub("cert.pem")))));
    EXPECT_TRUE((*ctx)->UsePrivateKey(*openssl::LoadPrivateKeyFromPEM(Slurp(tmp_.Sub("key.pem")))));
    ctx_ = *ctx;

    big_ = tmp_.Sub("big.bin");
    {
      std::ofstream f(big_, std::ios::binary);
      std::string chunk(1 << 20, '\0');
      for (int i = 0; i < 12; ++i) {
        for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>((j * 13 + i) ^ (j >> 10));
        f << chunk;
      }
    }
    auto r = std::make_shared<Router>();
    r->GET("/hello", [](Context& c) { c.String(200, "hello"); });
    r->HEAD("/hello", [](Context& c) { c.String(200, "hello"); });
    r->POST("/len", [](Context& c) {
      auto b = c.Req().ReadAll(SIZE_MAX);
      c.String(b ? 200 : 400, b ? std::to_string(b->size()) : b.error().msg);
    });
    r->GET("/big", [this](Context& c) { ServeFile(c, big_); });
    r->POST("/deny", [](Context& c) { c.String(401, "denied"); });
    router_ = r;
    srv_ = Serve();
  }
  // Another server with the same routes and certificate.
  std::unique_ptr<testing::TestServer> Serve(ServerOptions opt = {}) {
    auto ln = openssl::Listen("tcp4", "127.0.0.1:0", ctx_);
    EXPECT_TRUE(ln);
    return std::make_unique<testing::TestServer>(router_, *ln, opt);
  }
  std::string URL(const std::string& p) { return URL(*srv_, p); }
  static std::string URL(testing::TestServer& s, const std::string& p) {
    return "https://127.0.0.1:" + std::to_string(s.Port()) + p;
  }

  testsupport::TempDir tmp_;
  std::shared_ptr<openssl::Ctx> ctx_;
  std::shared_ptr<Router> router_;
  std::string big_;
  std::unique_ptr<testing::TestServer> srv_;
};

TEST_F(TLSTest, KeepAliveHeadAndUpload) {
  std::string out = Sh("curl -skv " + URL("/hello") + " " + URL("/hello") + " 2>&1 >/dev/null");
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  EXPECT_EQ(Sh("curl -sk " + URL("/hello") + " " + URL("/hello")), "hellohello");
  out = Sh("curl -skI " + URL("/hello"));
  EXPECT_NE(out.find("Content-Length: 5"), std::string::npos) << out;
  EXPECT_EQ(Sh("curl -sk --data-binary @" + big_ + " " + URL("/len")), std::to_string(12 << 20));
  EXPECT_EQ(Sh("curl -sk -H 'Expect: 100-continue' --data-binary @" + big_ + " " + URL("/len")),
            std::to_string(12 << 20));
}

TEST_F(TLSTest, FileBodiesWithRanges) {
  EXPECT_EQ(Sh("curl -sk " + URL("/big") + " | cmp - " + big_ + " && echo same"), "same\n");
  std::string part = Sh("curl -sk -r 3000000-3000009 " + URL("/big"));
  std::string all = Slurp(big_);
  EXPECT_EQ(part, all.substr(3000000, 10));
  // A client that gives up part way; the server carries on.
  int st = 0;
  Sh("curl -sk --limit-rate 1M --max-time 1 -o /dev/null " + URL("/big"), &st);
  EXPECT_EQ(st, 28);
  for (int i = 0; i < 250 && srv_->Srv().TEST_ActiveConns() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(srv_->Srv().TEST_ActiveConns(), 0);
  EXPECT_EQ(Sh("curl -sk " + URL("/hello")), "hello");
}

// Over TLS too a body trickled a byte at a time ends within about the header
// time, read by the handler or dropped after a refusal (openssl s_client
// sends one byte every 0.1 s for 8 s unless the server ends it first).
TEST_F(TLSTest, TrickledBodyEndsWithinItsTime) {
  ServerOptions opt;
  opt.ReadHeaderTimeout = std::chrono::milliseconds(300);
  auto s = Serve(opt);
  struct Case {
    std::string name, head, status;
  };
  const Case cases[] = {
      {"read", "POST /len HTTP/1.1\\r\\nHost: t\\r\\nContent-Length: 100000\\r\\n\\r\\n", "HTTP/1.1 400"},
      {"dropped after a refusal", "POST /deny HTTP/1.1\\r\\nHost: t\\r\\nContent-Length: 1000\\r\\n\\r\\n",
       "HTTP/1.1 401"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto t0 = std::chrono::steady_clock::now();
    std::string out =
        Sh("(printf '" + tc.head + "'; for i in $(seq 80); do printf z; sleep 0.1; done) 2>/dev/null | " +
           "timeout 20 openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(s->Port()) + " 2>/dev/null");
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(out.rfind(tc.status, 0), 0u) << out;
    EXPECT_LT(took, std::chrono::seconds(4));
  }
  // A handshake never finished still ends within the header time.
  net::TCPConn raw(testing::DialFd(s->Port()));
  auto t0 = std::chrono::steady_clock::now();
  (void)raw.SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
  char b;
  auto n = raw.Read(&b, 1);
  ASSERT_FALSE(n);
  EXPECT_FALSE(n.error().Is(ErrKind::Timeout));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

// Over TLS too a client that takes nothing of a download loses its
// connection within the write time, and a slow but steady one (64 KiB/s,
// far longer in all than that time) gets all of it.
TEST_F(TLSTest, SlowReaders) {
  ServerOptions opt;
  opt.ReadHeaderTimeout = std::chrono::seconds(1);
  auto s = Serve(opt);
  {
    openssl::tlstest::TlsClient stuck;
    ASSERT_TRUE(stuck.Dial(s->Port()));
    int small = 4096;
    setsockopt(stuck.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(stuck.Handshake()) << stuck.err;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(stuck.Write("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
    for (int i = 0; i < 400 && s->Srv().TEST_ActiveConns() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(s->Srv().TEST_ActiveConns(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  }
  openssl::tlstest::TlsClient steady;
  ASSERT_TRUE(steady.Connect(s->Port())) << steady.err;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(steady.Write("GET /big HTTP/1.1\r\nHost: t\r\nRange: bytes=0-262143\r\n\r\n"));
  std::string got;
  size_t end = std::string::npos;
  while (end == std::string::npos || got.size() - end - 4 < 262144) {
    std::string piece = steady.ReadN(4096);
    if (piece.empty()) break;
    got += piece;
    if (end == std::string::npos) end = got.find("\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(62));
  }
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(got.substr(end + 4), Slurp(big_).substr(0, 262144));
  EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// Over TLS too a full listener makes room for a newcomer by ending the
// connection idle longest between requests.
TEST_F(TLSTest, FullListenerReclaimsIdleConnections) {
  ServerOptions opt;
  opt.MaxConns = 2;
  opt.ReadHeaderTimeout = std::chrono::seconds(20);
  auto s = Serve(opt);
  openssl::tlstest::TlsClient idle[2];
  for (auto& c : idle) {
    ASSERT_TRUE(c.Connect(s->Port())) << c.err;
    ASSERT_TRUE(c.Write("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string got;
    while (!got.ends_with("hello")) {
      std::string b = c.ReadN(1);
      if (b.empty()) break;
      got += b;
    }
    ASSERT_TRUE(got.ends_with("hello")) << got;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Sh("curl -sk --interface 127.0.0.2 " + URL(*s, "/hello")), "hello");
  EXPECT_NE(idle[0].ReadEndCode(), 0);  // the one idle longest was ended
}

// Over TLS, one address holds at most its share of the connections (here
// handshakes it never finishes) while curl from another address is served.
TEST_F(TLSTest, OneAddressHoldsAShareOfTheSlots) {
  ServerOptions opt;
  opt.MaxConns = 8;
  opt.MaxConnsPerAddr = 3;
  auto s = Serve(opt);
  std::vector<io::Fd> held;
  for (int i = 0; i < 3; ++i) held.emplace_back(testing::DialFd(s->Port(), "127.0.0.1"));
  for (int i = 0; i < 250 && s->Srv().TEST_ActiveConns() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(s->Srv().TEST_ActiveConns(), 3);
  EXPECT_EQ(Sh("curl -sk -o /dev/null -w '%{http_code}' --interface 127.0.0.1 " + URL(*s, "/hello")), "503");
  EXPECT_EQ(Sh("curl -sk --interface 127.0.0.2 " + URL(*s, "/hello")), "hello");
}

}  // namespace
}  // namespace nuvaro::http
