#pragma once
// The server side of one TLS connection over an accepted stream connection.
// It is itself a net::Conn, so the HTTP server uses it like plain TCP and the
// handshake happens inside the first Read.
//
// OpenSSL never touches the socket: it works on the memory BIO pair, and the
// connection moves bytes between the pair and the network. Every OpenSSL call
// runs under the connection lock; no network call ever does. At most one
// network read runs at a time: other tasks that need input wait for it.
// Output goes out synchronously before any wait for input and after every
// Write, and without waiting after a Read or a handshake.

#include <openssl/ssl.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "openssl/membio.h"
#include "openssl/cert.h"
#include "openssl/ctx.h"
#include "platform/error/error.h"
#include "platform/net/net.h"
#include "platform/sync/sync.h"

namespace nuvaro::openssl {

// The per-connection OpenSSL handle: options, verification, server name.
class SSL {
 public:
  explicit SSL(::SSL* ssl) : ssl_(ssl) {}
  virtual ~SSL();
  SSL(const SSL&) = delete;
  SSL& operator=(const SSL&) = delete;

  ::SSL* get() const { return ssl_; }
  // The server name the client asked for; empty when none.
  std::string GetServername() const;
  Options GetOptions() const;
  Options SetOptions(Options o);
  Options ClearOptions(Options o);
  void SetVerify(VerifyOptions o, VerifyCallback cb);
  void SetVerifyMode(VerifyOptions o);
  void SetVerifyCallback(VerifyCallback cb);
  const VerifyCallback& GetVerifyCallback() const { return verify_cb_; }
  VerifyOptions VerifyMode() const;
  void SetVerifyDepth(int depth);
  int GetVerifyDepth() const;
  // Switches the handshake to another context (from a server-name callback).
  void SetSSLCtx(const Ctx& ctx);

  friend int ssl_verify_cb_thunk(SSL* s, int ok, X509_STORE_CTX* store);
  friend int sni_cb_thunk(Ctx* c, ::SSL* s, int* al, void* arg);

 protected:
  ::SSL* ssl_;  // not owned: the Conn frees it

 private:
  VerifyCallback verify_cb_;
  std::unique_ptr<SSL> next_;  // the record a server-name callback put in this one's place
};

using sync::ErrorGroup;
using sync::Future;
using sync::NewFuture;

struct ConnectionState {
  std::shared_ptr<openssl::Certificate> Certificate;
  std::optional<Error> CertificateError;
  std::vector<std::shared_ptr<openssl::Certificate>> CertificateChain;
  std::optional<Error> CertificateChainError;
  bool SessionReused = false;
};

// How a step that could not finish goes on (internal).
struct Outcome {
  enum Code { TryAgain, UnexpectedEOF, Failed } code = TryAgain;
  Error err;
};

class Conn final : public net::Conn, public SSL, public std::enable_shared_from_this<Conn> {
 public:
  ~Conn() override;

  // net::Conn. Read gives ErrKind::EndOfStream once the peer or Close ended
  // the connection; Write after Close fails with "connection closed".
  Result<size_t> Read(void* p, size_t n) override;
  Result<size_t> Write(const void* p, size_t n, size_t* done = nullptr) override;
  // Sends close_notify (waiting at most a couple of seconds for the socket)
  // and closes the TCP connection; later calls do nothing.
  Result<void> Close() override;
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(net::Time t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::Time t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::Time t) override { return conn_->SetWriteDeadline(t); }

  Result<void> Handshake();
  Result<std::shared_ptr<Certificate>> PeerCertificate();
  // Certificates that borrow from this connection and keep it alive.
  Result<std::vector<std::shared_ptr<Certificate>>> PeerCertificateChain();
  openssl::ConnectionState ConnectionState();
  Result<void> VerifyHostname(std::string_view host);
  openssl::VerifyResult VerifyResult() const;
  bool SessionReused() const;
  Result<std::string> CurrentCipher() const;
  // The session in DER form.
  Result<std::string> GetSession() const;
  Result<void> SetTlsExtHostName(std::string_view name);
  std::shared_ptr<Ctx> GetCtx() const { return ctx_; }
  std::shared_ptr<net::Conn> UnderlyingConn() const { return conn_; }

  // Test views of the buffers.
  readBio& inbound() { return into_ssl_; }
  writeBio& outbound() { return from_ssl_; }

 private:
  friend Result<std::shared_ptr<Conn>> Server(std::shared_ptr<net::Conn> conn, std::shared_ptr<Ctx> ctx);
  Conn(::SSL* ssl, std::shared_ptr<net::Conn> conn, std::shared_ptr<Ctx> ctx);

  enum class Op { Read, Write, Handshake, Shutdown };
  struct Handler {
    enum Kind {
      None,
      OwnRead,
      WaitRead,
      Flush,
      Fail,
      ZeroReturn,
      ClosedRead,
      ClosedWrite,
      ClosedHandshake
    } kind = None;
    std::shared_ptr<Future<Outcome>> fut;
    Error err;
  };
  struct Step {
    int n = 0;
    Handler h;
  };
  Step locked(Op op, void* p, int n);
  Handler getErrorHandler(int ret, int sys);  // mtx_ held
  Outcome run(Handler& h, Op op);
  Result<void> fillInputBuffer();
  Result<void> flushOutputBuffer();
  void tryFlush();
  Result<void> shutdownLoop();

  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<Ctx> ctx_;
  readBio into_ssl_;
  writeBio from_ssl_;
  std::mutex mtx_;  // the connection lock
  bool is_shutdown_ = false;
  std::shared_ptr<Future<Outcome>> want_read_future_;
};

// A new server connection in accept state over an accepted stream connection.
Result<std::shared_ptr<Conn>> Server(std::shared_ptr<net::Conn> conn, std::shared_ptr<Ctx> ctx);

// OpenSSL callbacks of the connection (exposed for tests). A fault inside
// one fails the handshake at hand, never the process.
int ssl_verify_cb_thunk(SSL* s, int ok, X509_STORE_CTX* store);
int sni_cb_thunk(Ctx* c, ::SSL* s, int* al, void* arg);

}  // namespace nuvaro::openssl
