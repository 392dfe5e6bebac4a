#pragma once
// The TLS server context: protocol version, certificate and key, option and
// mode bits, verification, session and cipher settings, the server-name
// callback and the session-ticket key store. Configured by one task, then
// shared read-only by every connection made from it.

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "openssl/cert.h"
#include "openssl/key.h"
#include "platform/error/error.h"

namespace nuvaro::openssl {

class SSL;  // the per-connection handle (conn.h)
class Ctx;

// Plain OpenSSL bit sets and codes, passed through unchanged.
using Options = uint64_t;        // SSL_OP_*
using Modes = long;              // SSL_MODE_*
using SessionCacheModes = long;  // SSL_SESS_CACHE_*
using VerifyOptions = int;       // SSL_VERIFY_*
using VerifyResult = long;       // X509_V_*
using EllipticCurve = int;       // a curve's NID
using SSLTLSExtErr = int;        // SSL_TLSEXT_ERR_*

inline constexpr Options NoSSLv3 = SSL_OP_NO_SSLv3;
inline constexpr Options NoTLSv1 = SSL_OP_NO_TLSv1;
inline constexpr Options NoTLSv1_1 = SSL_OP_NO_TLSv1_1;
inline constexpr Options NoTLSv1_2 = SSL_OP_NO_TLSv1_2;
inline constexpr Options NoTLSv1_3 = SSL_OP_NO_TLSv1_3;
inline constexpr Options NoTicket = SSL_OP_NO_TICKET;
inline constexpr Modes ReleaseBuffers = SSL_MODE_RELEASE_BUFFERS;
inline constexpr VerifyOptions VerifyNone = SSL_VERIFY_NONE;
inline constexpr VerifyOptions VerifyPeer = SSL_VERIFY_PEER;
inline constexpr VerifyOptions VerifyFailIfNoPeerCert = SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
inline constexpr VerifyOptions VerifyClientOnce = SSL_VERIFY_CLIENT_ONCE;
inline constexpr SSLTLSExtErr SSLTLSExtErrOK = SSL_TLSEXT_ERR_OK;
inline constexpr SSLTLSExtErr SSLTLSExtErrAlertFatal = SSL_TLSEXT_ERR_ALERT_FATAL;
inline constexpr SSLTLSExtErr SSLTLSExtErrNoAck = SSL_TLSEXT_ERR_NOACK;

// Version codes of NewCtxWithVersion.
enum SSLVersion : int {
  SSLv3 = 2,  // no longer offered by OpenSSL: always refused
  TLSv1 = 3,
  TLSv1_1 = 4,
  TLSv1_2 = 5,
  AnyVersion = 6,  // every version the library supports
};

// A certificate verification in progress; valid only inside the callback
// that receives it.
class CertificateStoreCtx {
 public:
  explicit CertificateStoreCtx(X509_STORE_CTX* ctx) : ctx_(ctx) {}
  openssl::VerifyResult VerifyResult() const;
  // None for X509_V_OK, else "openssl: <OpenSSL's text for the code>".
  Result<void> Err() const;
  int Depth() const;
  // The certificate being checked (an owned reference), or nullptr.
  std::shared_ptr<Certificate> GetCurrentCert() const;

 private:
  X509_STORE_CTX* ctx_;
};

using VerifyCallback = std::function<bool(bool preverify_ok, CertificateStoreCtx& store)>;
using TLSExtServernameCallback = std::function<SSLTLSExtErr(SSL& ssl)>;

// The context's certificate store; certificates added through it are held
// as long as it lives.
class CertificateStore {
 public:
  CertificateStore(X509_STORE* store, std::shared_ptr<Ctx> ctx) : store_(store), ctx_(std::move(ctx)) {}
  Result<void> AddCertificate(std::shared_ptr<Certificate> cert);
  // Adds every certificate of a PEM text in order; stops at the first
  // failure (earlier ones stay added). A text without blocks adds nothing.
  Result<void> LoadCertificatesFromPEM(std::string_view pem);
  X509_STORE* get() const { return store_; }

 private:
  X509_STORE* store_;
  std::shared_ptr<Ctx> ctx_;
  std::vector<std::shared_ptr<Certificate>> certs_;
};

// Session-ticket keys.
using TicketName = std::array<uint8_t, 16>;
struct TicketKey {
  TicketName Name{};
  std::string CipherKey;  // never empty
  std::string HMACKey;    // never empty
  std::string IV;         // unused: every ticket takes a fresh random IV
};
class TicketKeyManager {
 public:
  virtual ~TicketKeyManager() = default;
  virtual std::shared_ptr<const TicketKey> Current() = 0;
  virtual bool Expired(const TicketName& name) = 0;
  virtual std::shared_ptr<const TicketKey> Lookup(const TicketName& name) = 0;
  virtual std::shared_ptr<const TicketKey> New() = 0;
  virtual bool ShouldRenew(const TicketName& name) = 0;
};
struct TicketCipherCtx {
  const EVP_CIPHER* Cipher = nullptr;
  ENGINE* Engine = nullptr;
};
struct TicketDigestCtx {
  const ::EVP_MD* Digest = nullptr;
};
struct TicketStore {
  TicketCipherCtx CipherCtx;
  TicketDigestCtx DigestCtx;
  std::shared_ptr<TicketKeyManager> Keys;
};

// The PEM blocks of a text in order, each from its BEGIN line to its END
// line (lines may end in CRLF).
std::vector<std::string_view> splitPEMBlocks(std::string_view text);

class Ctx : public std::enable_shared_from_this<Ctx> {
 public:
  explicit Ctx(SSL_CTX* ctx) : ctx_(ctx) {}
  ~Ctx();
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  SSL_CTX* get() const { return ctx_; }

  Result<void> UseCertificate(std::shared_ptr<Certificate> cert);
  Result<void> AddChainCertificate(std::shared_ptr<Certificate> cert);
  Result<void> UsePrivateKey(std::shared_ptr<PrivateKey> key);
  CertificateStore GetCertificateStore();
  // Empty texts pass as "none".
  Result<void> LoadVerifyLocations(const std::string& ca_file, const std::string& ca_path);

  Options SetOptions(Options o);
  Options ClearOptions(Options o);
  Options GetOptions() const;
  Modes SetMode(Modes m);
  Modes GetMode() const;

  void SetVerify(VerifyOptions o, VerifyCallback cb);
  void SetVerifyMode(VerifyOptions o);
  void SetVerifyCallback(VerifyCallback cb);
  const VerifyCallback& GetVerifyCallback() const { return verify_cb_; }
  VerifyOptions VerifyMode() const;
  void SetVerifyDepth(int depth);
  int GetVerifyDepth() const;

  Result<void> SetSessionId(std::string_view id);
  SessionCacheModes SetSessionCacheMode(SessionCacheModes m);
  // Whole seconds only; answers the previous timeout.
  std::chrono::seconds SetTimeout(std::chrono::duration<double> t);
  std::chrono::seconds GetTimeout() const;
  long SessSetCacheSize(long size);
  long SessGetCacheSize() const;
  Result<void> SetCipherList(const std::string& list);
  Result<void> SetCipherSuites(const std::string& suites);
  Result<void> SetEllipticCurve(EllipticCurve nid);
  Result<void> SetDHParameters(DH* dh);

  // An empty callback removes the server-name callback.
  void SetTLSExtServernameCallback(TLSExtServernameCallback cb);
  // nullptr removes the ticket key callback.
  void SetTicketStore(std::shared_ptr<TicketStore> store);

  // Used by the OpenSSL callbacks.
  const TLSExtServernameCallback& sniCallback() const { return sni_cb_; }
  friend int ssl_ctx_verify_cb_thunk(Ctx* c, int ok, X509_STORE_CTX* store);
  friend int ticket_key_cb_thunk(Ctx* c, ::SSL* s, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cctx,
                                 EVP_MAC_CTX* hctx, int enc);

 private:
  SSL_CTX* ctx_;
  std::shared_ptr<Certificate> cert_;
  std::vector<std::shared_ptr<Certificate>> chain_;
  std::shared_ptr<PrivateKey> key_;
  VerifyCallback verify_cb_;
  TLSExtServernameCallback sni_cb_;
  std::mutex ticket_store_mu_;
  std::shared_ptr<TicketStore> ticket_store_;
};

// A new context for a version code; "unknown ssl/tls version" for codes
// other than 3 to 6.
Result<std::shared_ptr<Ctx>> NewCtxWithVersion(int version);

// The context's OpenSSL callbacks (exposed for tests). Faults inside them
// fail the handshake at hand, never the process.
int ssl_ctx_verify_cb_thunk(Ctx* c, int ok, X509_STORE_CTX* store);
int ticket_key_cb_thunk(Ctx* c, ::SSL* s, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cctx,
                        EVP_MAC_CTX* hctx, int enc);

}  // namespace nuvaro::openssl
