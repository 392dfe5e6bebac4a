#pragma once
// Shared by the TLS binding's tests only: keys and certificates made with the
// openssl command at test time, a command runner, and a blocking OpenSSL
// client for loopback connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "platform/io/io.h"
#include "tests/support/tempdir.h"

namespace nuvaro::openssl::tlstest {

struct CmdResult {
  int status = -1;
  std::string out;
};

// Runs a shell command line (test fixtures only), standard error folded in.
inline CmdResult RunCmd(const std::string& cmd) {
  CmdResult r;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return r;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Keys and certificates in a temporary folder, made once per test process
// and removed at its end.
class Material {
 public:
  Material();
  std::filesystem::path Path(const std::string& name) const { return dir_.Sub(name); }
  std::string Read(const std::string& name) const { return ReadFile(Path(name)); }

 private:
  testsupport::TempDir dir_{"nuvaro-tls-"};
};

inline Material::Material() {
  const std::string& d = dir_.Path();
  const char* steps[] = {
      // Server certificate for localhost and the loopback addresses.
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout {d}/rsa.key -out {d}/rsa.crt -days 2 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
      "openssl rsa -in {d}/rsa.key -traditional -out {d}/rsa_trad.key",
      "openssl pkcs8 -topk8 -in {d}/rsa.key -v2 aes-256-cbc -passout pass:s3cret -out {d}/rsa_enc_pkcs8.key",
      "openssl rsa -in {d}/rsa.key -aes256 -traditional -passout pass:s3cret -out {d}/rsa_enc_trad.key",
      "openssl ecparam -name prime256v1 -genkey -noout -out {d}/ec.key",
      "openssl req -x509 -key {d}/ec.key -out {d}/ec.crt -days 2 -subj /CN=ec.test",
      "openssl genpkey -algorithm ed25519 -out {d}/ed25519.key",
      "openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:2048 -out {d}/other.key",
      // A client certificate for the peer-certificate checks.
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout {d}/client.key -out {d}/client.crt -days 2 "
      "-subj /CN=client.test",
  };
  for (const char* s : steps) {
    auto r = RunCmd(fmt::format(fmt::runtime(s), fmt::arg("d", d)));
    if (r.status != 0) throw std::runtime_error(std::string(s) + ": " + r.out);
  }
}

inline const Material& TestMaterial() {
  static const Material m;
  return m;
}

struct ClientOptions {
  int min_version = 0;
  int max_version = 0;
  std::string sni;
  SSL_SESSION* session = nullptr;  // offered for resumption
  std::string cert, key;           // client certificate files
};

// A blocking OpenSSL client on its own socket.
class TlsClient {
 public:
  using Options = ClientOptions;

  TlsClient() = default;
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  // Connects TCP only.
  bool Dial(int port) {
    fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(port));
    return connect(fd_.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
  }

  // Connects and completes the handshake; false with err filled on failure.
  bool Connect(int port, const Options& o = {}) {
    if (!Dial(port)) {
      err = "connect failed";
      return false;
    }
    return Handshake(o);
  }

  // The handshake over a connection made by Dial.
  bool Handshake(const Options& o = {}) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (o.min_version) SSL_CTX_set_min_proto_version(ctx_, o.min_version);
    if (o.max_version) SSL_CTX_set_max_proto_version(ctx_, o.max_version);
    SSL_CTX_set_security_level(ctx_, 0);
    if (!o.cert.empty()) {
      SSL_CTX_use_certificate_file(ctx_, o.cert.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx_, o.key.c_str(), SSL_FILETYPE_PEM);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_.get());
    if (!o.sni.empty()) SSL_set_tlsext_host_name(ssl_, o.sni.c_str());
    if (o.session) SSL_set_session(ssl_, o.session);
    ERR_clear_error();
    if (SSL_connect(ssl_) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      err = buf;
      ERR_clear_error();
      return false;
    }
    return true;
  }

  bool Write(const std::string& s) {
    return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
  }

  // Reads exactly n bytes (fewer when the stream ends).
  std::string ReadN(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      int r = SSL_read(ssl_, out.data() + got, static_cast<int>(n - got));
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // The SSL_get_error code of one read that gives no bytes (0 when bytes came).
  int ReadEndCode() {
    char b[256];
    int r = SSL_read(ssl_, b, sizeof b);
    return r > 0 ? 0 : SSL_get_error(ssl_, r);
  }

  void Shutdown() { SSL_shutdown(ssl_); }
  // Ends TCP without close_notify; with reset, by RST.
  void CloseTCP(bool reset = false) {
    if (reset) {
      linger lg{1, 0};
      setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    fd_.reset();
  }
  int Fd() const { return fd_.get(); }
  ::SSL* ssl() const { return ssl_; }

  std::string err;

 private:
  io::Fd fd_;  // closed after the SSL objects are freed
  SSL_CTX* ctx_ = nullptr;
  ::SSL* ssl_ = nullptr;
};

}  // namespace nuvaro::openssl::tlstest
