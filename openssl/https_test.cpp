// HTTP/1.1 over our TLS connection through the Beast adapter, against real
// clients: curl, openssl s_client and an in-process OpenSSL client.

#include <openssl/evp.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "openssl/conn.h"
#include "openssl/listener.h"
#include "openssl/tls_test_util.h"
#include "platform/net/beast_stream.h"

namespace nuvaro::openssl {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using tlstest::RunCmd;
using tlstest::TestMaterial;
using tlstest::TlsClient;

// Deterministic download bytes.
const std::string& Pattern(size_t n) {
  // One string serves all callers and only grows, so the result may be longer than n and callers
  // cut it to size.
  static std::string data;
  static std::mutex mu;
  std::lock_guard lk(mu);
  if (data.size() < n) {
    data.resize(n);
    // Growing refills from the first byte with the same fixed seed, so a prefix has the same bytes
    // whatever size was asked for before.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      data[i] = static_cast<char>(x);
    }
  }
  return data;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  // Two lower-case digits per byte, 64 characters in all, the form sha256sum prints.
  return fmt::format("{:02x}", fmt::join(md, md + len, ""));
}

// A minimal keep-alive HTTPS server: POST /echo echoes, GET /size/N sends N
// pattern bytes. It records how each connection ended.
class HttpsServer {
 public:
  // A zero read_timeout means no deadline is set, so a silent client is kept until the server is
  // destroyed.
  explicit HttpsServer(std::chrono::milliseconds read_timeout = 0ms) : read_timeout_(read_timeout) {
    const auto& m = TestMaterial();
    auto ctx = *NewCtxWithVersion(AnyVersion);
    ctx->SetOptions(NoSSLv3 | NoTLSv1);
    EXPECT_TRUE(ctx->UseCertificate(*LoadCertificateFromPEM(m.Read("rsa.crt"))));
    EXPECT_TRUE(ctx->UsePrivateKey(*LoadPrivateKeyFromPEMWithPassword(m.Read("rsa_enc_pkcs8.key"), "s3cret")));
    auto ln = Listen("tcp", ":0", ctx);
    EXPECT_TRUE(ln) << ln.error().msg;
    ln_ = *ln;
    // The loop ends when Accept fails, which the destructor brings about by closing the listener.
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::lock_guard lk(mu_);
        conns_.push_back(*c);
        // The worker holds its own reference to the connection. Recording the connection and its
        // thread under one lock keeps the two lists in step.
        workers_.emplace_back([this, conn = *c] { Serve(conn); });
      }
    });
  }
  ~HttpsServer() {
    (void)ln_->Close();
    // Once the acceptor is joined no worker can be added, so the lists are final. Closing the
    // connections then wakes workers blocked in a read or write.
    acceptor_.join();
    std::vector<std::thread> ws;
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) (void)c->Close();
      ws.swap(workers_);
    }
    // Joined after the lock is released: a worker takes mu_ to record its end, so joining while
    // holding it would deadlock.
    for (auto& w : ws) w.join();
  }
  int Port() const { return ln_->Port(); }

  // How the first `count` connections ended, in the order they ended.
  std::vector<boost::system::error_code> WaitEnds(size_t count) {
    std::unique_lock lk(mu_);
    // Gives up after 20 s and may then answer fewer than count entries, so callers that index the
    // result check its size first.
    cv_.wait_for(lk, 20s, [&] { return ends_.size() >= count; });
    return ends_;
  }
  std::vector<int> Versions() {
    std::lock_guard lk(mu_);
    return versions_;
  }
  size_t Accepted() {
    std::lock_guard lk(mu_);
    // Ended connections stay in the list, so this counts every connection accepted so far, not the
    // open ones.
    return conns_.size();
  }

 private:
  void Serve(std::shared_ptr<net::Conn> conn) {
    net::BeastStream stream(*conn);
    // Lives across requests because a read may take in bytes of the next request, which would be
    // lost with a buffer per request.
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    bool first = true;
    for (;;) {
      // The deadline is a point in time, so it is renewed for each request. Being set before the
      // first read, it also limits a client that never starts the handshake.
      if (read_timeout_ > 0ms) (void)conn->SetReadDeadline(net::Clock::now() + read_timeout_);
      http::request<http::string_body> req;
      http::read(stream, buf, req, ec);
      if (ec) break;
      // The version is taken after a whole request has been read, when the handshake is certainly
      // done.
      if (first) {
        std::lock_guard lk(mu_);
        versions_.push_back(SSL_version(std::dynamic_pointer_cast<Conn>(conn)->get()));
        first = false;
      }
      http::response<http::string_body> res{http::status::ok, req.version()};
      if (req.target().starts_with("/size/")) {
        // For /size/300000 the text after the sixth character is the count; the shared pattern may
        // be longer and is cut to it.
        res.body() = Pattern(std::stoul(std::string(req.target().substr(6))))
                         .substr(0, std::stoul(std::string(req.target().substr(6))));
      } else {
        res.body() = req.body();
      }
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it has to follow the body assignment; a keep-alive
      // client needs it to find the end of the answer.
      res.prepare_payload();
      http::write(stream, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    (void)conn->Close();
    std::lock_guard lk(mu_);
    // ec is clear when the client asked for the connection to be closed, otherwise it holds the
    // read or write error that ended the loop.
    ends_.push_back(ec);
    cv_.notify_all();
  }

  std::chrono::milliseconds read_timeout_;
  std::shared_ptr<net::Listener> ln_;
  std::thread acceptor_;
  // Guards the connection, worker, end and version lists, which the acceptor, the workers and the
  // test thread share.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<net::Conn>> conns_;
  std::vector<std::thread> workers_;
  std::vector<boost::system::error_code> ends_;
  std::vector<int> versions_;
};

TEST(HTTPS, CurlKeepAliveOnTLS12And13) {
  struct Case {
    const char* flags;
    int version;
  } cases[] = {{"--tlsv1.2 --tls-max 1.2", TLS1_2_VERSION}, {"--tlsv1.3", TLS1_3_VERSION}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    HttpsServer srv;
    // curl resets its options at --next, so the flags are repeated. The first transfer prints the
    // echoed hello and the second only a space and its size, giving "hello 300000".
    auto r = RunCmd(fmt::format(
        "curl -sS {0} --cacert {1} --data-binary hello https://localhost:{2}/echo "
        "--next -sS {0} --cacert {1} -o /dev/null -w ' %{{size_download}}' https://localhost:{2}/size/300000",
        c.flags, TestMaterial().Path("rsa.crt").string(), srv.Port()));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "hello 300000");
    srv.WaitEnds(1);
    EXPECT_EQ(srv.Accepted(), 1u) << "curl should reuse its connection";
    EXPECT_EQ(srv.Versions(), std::vector<int>{c.version});
  }
}

TEST(HTTPS, Download64MiBCheckedBySHA256) {
  HttpsServer srv;
  const size_t n = 64u << 20;
  // Hashing first also grows the pattern to its full 67108864 bytes before the server needs it.
  std::string want = Sha256Hex(std::string_view(Pattern(n)).substr(0, n));
  auto r = RunCmd(fmt::format("curl -sS --cacert {} https://localhost:{}/size/{} | sha256sum",
                              TestMaterial().Path("rsa.crt").string(), srv.Port(), n));
  ASSERT_EQ(r.status, 0) << r.out;
  // sha256sum prints a file name after the digest, so only the first 64 characters count.
  EXPECT_EQ(r.out.substr(0, 64), want);
}

TEST(HTTPS, OpensslSClient) {
  for (const char* flag : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(flag);
    HttpsServer srv;
    // The doubled backslashes leave the escapes for printf to expand. The body "hello there" is 11
    // bytes, and -quiet also keeps s_client reading after its input has ended.
    auto r = RunCmd(fmt::format(
        "printf 'POST /echo HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: 11\\r\\nConnection: close\\r\\n\\r\\n"
        "hello there' | openssl s_client -connect 127.0.0.1:{} {} -quiet",
        srv.Port(), flag));
    EXPECT_NE(r.out.find("HTTP/1.1 200 OK"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\n\r\nhello there"), std::string::npos) << r.out;
  }
}

TEST(HTTPS, ClientGoneMidDownload) {
  auto old = std::signal(SIGPIPE, SIG_DFL);  // a stray SIGPIPE would end the test
  HttpsServer srv;
  {
    TlsClient cl;
    ASSERT_TRUE(cl.Connect(srv.Port())) << cl.err;
    ASSERT_TRUE(cl.Write(fmt::format("GET /size/{} HTTP/1.1\r\nHost: x\r\n\r\n", 64u << 20)));
    // One of 64 MiB is read first, so the reset arrives while the server still has most of the
    // body to write.
    EXPECT_EQ(cl.ReadN(1 << 20).size(), 1u << 20);
    cl.CloseTCP(/*reset=*/true);
  }
  auto ends = srv.WaitEnds(1);
  ASSERT_EQ(ends.size(), 1u);
  // Any error will do, since the code depends on where the reset catches the write.
  EXPECT_TRUE(ends[0]) << "the download should have failed";
  // Still serving.
  auto r = RunCmd(fmt::format("curl -sS -k https://127.0.0.1:{}/size/5 -o /dev/null -w '%{{http_code}}'", srv.Port()));
  EXPECT_EQ(r.out, "200");
  std::signal(SIGPIPE, old);
}

TEST(HTTPS, HowConnectionsEnd) {
  struct Case {
    const char* name;
    std::function<void(TlsClient&)> finish;  // after one request and its answer
    bool handshake;
    boost::system::error_code want;
  } cases[] = {
      {"close_notify", [](TlsClient& c) { c.Shutdown(); }, true, http::error::end_of_stream},
      {"bare TCP close", [](TlsClient& c) { c.CloseTCP(); }, true, http::error::end_of_stream},
      {"idle after a request", [](TlsClient&) { std::this_thread::sleep_for(600ms); }, true,
       boost::asio::error::timed_out},
      {"idle before the handshake", [](TlsClient&) { std::this_thread::sleep_for(600ms); }, false,
       boost::asio::error::timed_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer srv(200ms);
    TlsClient cl;
    if (c.handshake) {
      ASSERT_TRUE(cl.Connect(srv.Port())) << cl.err;
      ASSERT_TRUE(cl.Write("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"));
      // 38 bytes is the exact head: 17 for the status line, 19 for "Content-Length: 2" with its
      // line end, 2 for the blank line.
      std::string head = cl.ReadN(38);
      EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
    } else {
      // Opens the TCP connection only and sends no TLS bytes, so the server waits in its first
      // read.
      ASSERT_TRUE(cl.Dial(srv.Port()));
    }
    c.finish(cl);
    auto ends = srv.WaitEnds(1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], c.want) << ends[0].message();
  }
}

}  // namespace
}  // namespace nuvaro::openssl
