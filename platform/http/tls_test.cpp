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
#include "platform/http/http_test_util.h"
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
    auto ln = openssl::Listen("tcp4", "127.0.0.1:0", *ctx);
    EXPECT_TRUE(ln);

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
    srv_ = std::make_unique<testing::TestServer>(r, *ln);
  }
  std::string URL(const std::string& p) { return "https://127.0.0.1:" + std::to_string(srv_->Port()) + p; }

  testsupport::TempDir tmp_;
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

}  // namespace
}  // namespace nuvaro::http
