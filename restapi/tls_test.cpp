// The HTTPS listener's TLS context against real peers: openssl s_client for
// protocol versions and suites, curl for the certificate chain.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "openssl/listener.h"
#include "restapi/restapi.h"
#include "tests/support/tempdir.h"

namespace nuvaro::restapi {
namespace {

namespace fs = std::filesystem;

// The status stays -1 when the shell could not be started or did not exit normally, so it cannot
// be mistaken for success.
struct Cmd {
  int status = -1;
  std::string out;
};

Cmd sh(const std::string& cmd) {
  Cmd r;
  // The braces make 2>&1 cover all commands of a script and not just the last. The newline before
  // the closing brace lets the shell recognise it.
  FILE* f = ::popen(("{\n" + cmd + "\n} 2>&1").c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  const int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A root CA, an intermediate CA it signed, and a server certificate for
// localhost signed by the intermediate; the server key also in a form
// protected by a pass phrase.
class Material {
 public:
  // "set -e" stops at the first failing command, so its status reaches the check below. Signing a
  // request does not copy extensions by default, hence the two .ext files: the intermediate must
  // be marked as a CA, and curl compares the host with the server's subjectAltName. chain.crt
  // holds the server certificate first, because newCtxFromFiles takes the first block as the
  // server's own and adds the later ones as its chain.
  Material() {
    const std::string script = fmt::format(R"(set -e
cd '{}'
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=root -keyout root.key -out root.crt \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
openssl req -newkey rsa:2048 -nodes -subj /CN=mid -keyout mid.key -out mid.csr
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > mid.ext
openssl x509 -req -in mid.csr -CA root.crt -CAkey root.key -CAcreateserial -days 2 -extfile mid.ext -out mid.crt
openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > server.ext
openssl x509 -req -in server.csr -CA mid.crt -CAkey mid.key -CAcreateserial -days 2 -extfile server.ext -out server.crt
cat server.crt mid.crt > chain.crt
openssl pkcs8 -topk8 -in server.key -passout pass:s3cret -out server_enc.key
)",
                                           dir_.Path());
    const Cmd r = sh(script);
    if (r.status != 0) throw std::runtime_error("making test certificates: " + r.out);
  }
  std::string Path(const std::string& name) const { return dir_.Sub(name); }

 private:
  testsupport::TempDir dir_{"nuvaro-tls-"};
};

// Made at the first call and shared by the tests, since each new set means generating three RSA
// keys.
const Material& material() {
  static Material m;  // removed when the process ends
  return m;
}

// The defaults describe a working setup: full chain, unprotected key, and empty versions, which
// newCtxFromFiles reads as TLS 1.2 up to 1.3. Tests change the one field they are about.
config::TLSCfg tlsCfg(std::string minVer = "", std::string maxVer = "") {
  const auto& m = material();
  return config::TLSCfg{.CertPath = m.Path("chain.crt"),
                        .PKeyPath = m.Path("server.key"),
                        .PKeyPassword = "",
                        .MinVer = std::move(minVer),
                        .MaxVer = std::move(maxVer)};
}

// Accepts TLS connections on loopback and answers each request with "ok".
class Server {
 public:
  explicit Server(std::shared_ptr<openssl::Ctx> ctx) {
    // Port 0 lets the kernel pick a free port, which Port() then reports.
    auto ln = openssl::Listen("tcp", "127.0.0.1:0", std::move(ctx));
    if (!ln) throw std::runtime_error(ln.error().msg);
    ln_ = *ln;
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) {
          // Closed is the signal from the destructor to stop. Other accept errors are passed over,
          // so one bad connection does not end the server.
          if (c.error().Is(ErrKind::Closed)) return;
          continue;
        }
        std::lock_guard lk(mu_);
        // Each connection gets its own thread, and the captured copy of the pointer keeps the
        // connection alive while serve runs.
        workers_.emplace_back([conn = *c] { serve(*conn); });
      }
    });
  }
  // The order matters: closing makes Accept return Closed, and joining the acceptor first means no
  // worker can be added while the workers are joined. The deadline set in serve keeps a silent
  // client from holding up that join for long.
  ~Server() {
    (void)ln_->Close();
    acceptor_.join();
    std::lock_guard lk(mu_);
    for (auto& w : workers_) w.join();
  }
  int Port() const { return ln_->Port(); }

 private:
  static void serve(net::Conn& c) {
    (void)c.SetDeadline(net::Clock::now() + std::chrono::seconds(10));
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      // A refused protocol version or suite therefore surfaces as a read error, and so does a
      // client that leaves without a request, as s_client does here. Both just close the
      // connection; the verdict comes from the client's exit status.
      auto n = c.Read(buf, sizeof buf);  // the first read runs the handshake
      if (!n) {
        (void)c.Close();
        return;
      }
      req.append(buf, *n);
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)c.Write(answer.data(), answer.size());
    (void)c.Close();
  }

  std::shared_ptr<net::Listener> ln_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// Whether a handshake with the s_client options completes.
bool handshake(int port, const std::string& opts, std::string* out = nullptr) {
  // With its input at end of file, s_client quits after the handshake and does not wait for
  // typing. A failed handshake gives a non-zero status.
  const Cmd r = sh(fmt::format("openssl s_client -connect 127.0.0.1:{} -brief {} </dev/null", port, opts));
  if (out != nullptr) *out = r.out;
  return r.status == 0;
}

TEST(TLSContext, ProtocolVersions) {
  // The three flags say which client versions must get through for the two configured names.
  struct Case {
    const char* minVer;
    const char* maxVer;
    bool tls11, tls12, tls13;
  };
  const Case cases[] = {
      {"", "", false, true, true},  // nothing said: 1.2 and 1.3
      {"tls12", "tls13", false, true, true},
      {"bogus", "", false, true, true},   // an unknown name is the default
      {"TLS13", "", false, false, true},  // any letter case
      {"tls13", "tls13", false, false, true},
      {"tls12", "tls12", false, true, false},  // the highest version is honoured
      {"", "TLS12", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("minVer={} maxVer={}", c.minVer, c.maxVer));
    auto ctx = detail::newCtxFromFiles(tlsCfg(c.minVer, c.maxVer));
    ASSERT_TRUE(ctx) << ctx.error().msg;
    Server s(*ctx);
    // OpenSSL's default security level can bar TLS 1.1 on the client side already. Level 0 lifts
    // that, so a refusal here comes from the server's settings.
    EXPECT_EQ(handshake(s.Port(), "-tls1_1 -cipher DEFAULT@SECLEVEL=0"), c.tls11);
    EXPECT_EQ(handshake(s.Port(), "-tls1_2"), c.tls12);
    std::string out;
    EXPECT_EQ(handshake(s.Port(), "-tls1_3", &out), c.tls13);
    if (c.tls13) {
      // Shows that the version was really negotiated, beyond the exit status.
      EXPECT_NE(out.find("Protocol version: TLSv1.3"), std::string::npos) << out;
    }
  }

  // The names read as 13 and 12, so min is above max and no context is made. The message quotes
  // the names as configured.
  auto crossed = detail::newCtxFromFiles(tlsCfg("tls13", "tls12"));
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error().msg, "fail to set TLS versions, minVer=tls13 is above maxVer=tls12");
}

TEST(TLSContext, TLS12OffersForwardSecretAEADSuitesOnly) {
  auto ctx = detail::newCtxFromFiles(tlsCfg());
  ASSERT_TRUE(ctx) << ctx.error().msg;
  Server s(*ctx);
  // The test certificate has an RSA key, so the ECDSA suites of the server's list cannot be tried
  // with it. The DHE suite is forward-secret and AEAD too, yet refused, because the list names
  // ECDHE exchanges alone.
  const struct {
    const char* cipher;
    bool accepted;
  } cases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", true}, {"ECDHE-RSA-AES256-GCM-SHA384", true},
      {"ECDHE-RSA-CHACHA20-POLY1305", true}, {"ECDHE-RSA-AES128-SHA256", false},  // CBC
      {"ECDHE-RSA-AES128-SHA", false},       {"AES128-GCM-SHA256", false},        // no forward secrecy
      {"DHE-RSA-AES128-GCM-SHA256", false},
  };
  for (const auto& c : cases) {
    // Pinning TLS 1.2 is essential: -cipher does not govern TLS 1.3 suites, so a 1.3 handshake
    // would succeed whatever suite is named.
    EXPECT_EQ(handshake(s.Port(), fmt::format("-tls1_2 -cipher {}", c.cipher)), c.accepted) << c.cipher;
  }
}

TEST(TLSContext, ServesTheChainOfTheCertificateFile) {
  const auto& m = material();
  // The "{}" for the port is filled in later, once per server, which is why the calls need
  // fmt::runtime. The URL says localhost to match the name in the certificate.
  const std::string curl = "curl -sS --max-time 10 --cacert '" + m.Path("root.crt") + "' https://localhost:{}/";

  auto ctx = detail::newCtxFromFiles(tlsCfg());
  ASSERT_TRUE(ctx) << ctx.error().msg;
  Server s(*ctx);
  const Cmd ok = sh(fmt::format(fmt::runtime(curl), s.Port()));
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(ok.out, "ok");

  // The same certificate without its intermediate: a client that trusts
  // only the root cannot build the path.
  auto cfg = tlsCfg();
  // server.crt holds the leaf alone, so the context is still made and the difference shows up only
  // at the client.
  cfg.CertPath = m.Path("server.crt");
  auto bare = detail::newCtxFromFiles(cfg);
  ASSERT_TRUE(bare) << bare.error().msg;
  Server s2(*bare);
  EXPECT_NE(sh(fmt::format(fmt::runtime(curl), s2.Port())).status, 0);
}

TEST(TLSContext, KeysAndFiles) {
  const auto& m = material();
  struct Case {
    const char* name;
    std::string cert, key, password;
    const char* error;  // empty: the context is made
  };
  // A "?" asks for some error without fixing its text. Other non-empty texts are formats whose
  // "{}" becomes the material folder, so they are compared in full.
  const Case cases[] = {
      {"plain key", m.Path("chain.crt"), m.Path("server.key"), "", ""},
      {"key with its pass phrase", m.Path("chain.crt"), m.Path("server_enc.key"), "s3cret", ""},
      {"protected key without a pass phrase", m.Path("chain.crt"), m.Path("server_enc.key"), "", "?"},
      {"wrong pass phrase", m.Path("chain.crt"), m.Path("server_enc.key"), "wrong", "?"},
      {"key of another certificate", m.Path("chain.crt"), m.Path("mid.key"), "", "?"},
      {"missing certificate file", m.Path("none.crt"), m.Path("server.key"), "",
       "open {}/none.crt: no such file or directory"},
      {"missing key file", m.Path("chain.crt"), m.Path("none.key"), "", "open {}/none.key: no such file or directory"},
      {"no certificate in the file", m.Path("server.key"), m.Path("server.key"), "", "?"},
  };
  // The file "x" need not exist; its path is used to get the folder all the material lies in.
  const std::string dir = fs::path(m.Path("x")).parent_path().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = tlsCfg();
    cfg.CertPath = c.cert;
    cfg.PKeyPath = c.key;
    cfg.PKeyPassword = c.password;
    auto ctx = detail::newCtxFromFiles(cfg);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(ctx) << ctx.error().msg;
      Server s(*ctx);
      // A completed handshake shows that certificate and key work together, which making the
      // context alone would not.
      EXPECT_TRUE(handshake(s.Port(), "-tls1_3"));
    } else {
      ASSERT_FALSE(ctx);
      if (std::string_view(c.error) != "?") {
        EXPECT_EQ(ctx.error().msg, fmt::format(fmt::runtime(c.error), dir));
      }
      // The pass phrase never shows in an error.
      if (!c.password.empty()) {
        // Among the failing cases "wrong pass phrase" is the one that sets a password, so the text
        // searched for is "wrong".
        EXPECT_EQ(ctx.error().msg.find(c.password), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace nuvaro::restapi
