/*
 * Wraps an OpenSSL SSL_CTX in a Ctx: creates it for a TLS version, loads certificates, keys and
 * trust, and sets options, sessions, ciphers and callbacks. NewCtxWithVersion stores the Ctx
 * pointer in the SSL_CTX's ex data; the C callbacks get back to it through ctxOf and go on to a
 * thunk that uses the stored callback or ticket store. Methods that build an error from OpenSSL's
 * per-thread queue clear the queue first, so that the error belongs to their own call.
 */
#include "openssl/ctx.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>

#include "openssl/membio.h"
#include "openssl/conn.h"
#include "openssl/init.h"

namespace nuvaro::openssl {

namespace {

// Goes through the SSL_CTX the connection uses now: after a switch with SSL_set_SSL_CTX it finds
// the Ctx of the new context. The result is null when there is no SSL or the slot was not filled.
Ctx* ctxOf(const ::SSL* s) {
  SSL_CTX* c = s ? SSL_get_SSL_CTX(s) : nullptr;
  return c ? static_cast<Ctx*>(SSL_CTX_get_ex_data(c, get_ssl_ctx_idx())) : nullptr;
}

::SSL* sslOfStore(X509_STORE_CTX* store) {
  return static_cast<::SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
}

// Without a Ctx the verdict OpenSSL has already reached stands, while the two callbacks below fail
// the handshake in that case.
int X_SSL_CTX_verify_cb(int ok, X509_STORE_CTX* store) {
  Ctx* c = ctxOf(sslOfStore(store));
  if (c == nullptr) return ok;
  return ssl_ctx_verify_cb_thunk(c, ok, store);
}

int sni_cb(::SSL* s, int* al, void* arg) {
  Ctx* c = ctxOf(s);
  if (c == nullptr) return SSL_TLSEXT_ERR_ALERT_FATAL;
  return sni_cb_thunk(c, s, al, arg);
}

int X_SSL_CTX_ticket_key_cb(::SSL* s, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cctx,
                            EVP_MAC_CTX* hctx, int enc) {
  Ctx* c = ctxOf(s);
  if (c == nullptr) return -1;
  return ticket_key_cb_thunk(c, s, key_name, iv, cctx, hctx, enc);
}

bool startsWithMarker(std::string_view line, std::string_view word) {
  // "-----", then blanks and dashes, then the word; the line ends in "-----".
  if (!line.starts_with("-----") || line.size() < 10 || !line.ends_with("-----")) return false;
  size_t i = 5;
  while (i < line.size() && (line[i] == '-' || line[i] == ' ' || line[i] == '\t' || line[i] == '\v' || line[i] == '\f'))
    ++i;
  // The word has to end before the closing dashes. In "-----BEGIN CERTIFICATE-----" i is 5 and
  // BEGIN ends at 10, well before the limit of 27 - 5 = 22.
  return line.substr(i).starts_with(word) && i + word.size() <= line.size() - 5;
}

}  // namespace

// Walks the text line by line; begin is npos while outside a block. The views point into text,
// which must outlive them. A BEGIN with no END after it yields nothing, a second BEGIN inside a
// block counts as content, and the labels of the two markers are not compared.
std::vector<std::string_view> splitPEMBlocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  size_t begin = std::string_view::npos;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line = text.substr(pos, (eol == std::string_view::npos ? text.size() : eol) - pos);
    // Without this a CRLF line would end in "\r" and not in the dashes the marker check looks for.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (begin == std::string_view::npos) {
      if (startsWithMarker(line, "BEGIN")) begin = pos;
    } else if (startsWithMarker(line, "END")) {
      // The block ends right after the END line's dashes, without its line break.
      blocks.push_back(text.substr(begin, pos + line.size() - begin));
      begin = std::string_view::npos;
    }
    pos = next;
  }
  return blocks;
}

// ---------------------------------------------------------------- creation

Result<std::shared_ptr<Ctx>> NewCtxWithVersion(int version) {
  Init();
  // 0 stands for no pin: AnyVersion leaves it so, and neither version limit is set below.
  int pin = 0;
  switch (version) {
    case TLSv1:
      pin = TLS1_VERSION;
      break;
    case TLSv1_1:
      pin = TLS1_1_VERSION;
      break;
    case TLSv1_2:
      pin = TLS1_2_VERSION;
      break;
    case AnyVersion:
      break;
    default:
      return Err("unknown ssl/tls version");
  }
  // The method tables of the connections' BIOs, before the first connection.
  BIO_s_readBio();
  ERR_clear_error();
  SSL_CTX* c = SSL_CTX_new(TLS_method());
  if (c == nullptr) return std::unexpected(errorFromErrorQueue());
  // A single-version method: the generic one pinned to that version.
  if (pin != 0 && (SSL_CTX_set_min_proto_version(c, pin) != 1 || SSL_CTX_set_max_proto_version(c, pin) != 1)) {
    // No Ctx owns c yet, so it has to be freed by hand on this path.
    SSL_CTX_free(c);
    return std::unexpected(errorFromErrorQueue());
  }
  auto ctx = std::make_shared<Ctx>(c);
  // This is a bare pointer that adds no reference, so the Ctx must live as long as any SSL whose
  // callbacks can still run.
  SSL_CTX_set_ex_data(c, get_ssl_ctx_idx(), ctx.get());
  return ctx;
}

// Gives up the one reference held here; connections hold their own, so the SSL_CTX itself may live
// on until the last of them is freed.
Ctx::~Ctx() { SSL_CTX_free(ctx_); }

// ---------------------------------------------------- certificates and keys

Result<void> Ctx::UseCertificate(std::shared_ptr<Certificate> cert) {
  cert_ = std::move(cert);
  ERR_clear_error();
  if (SSL_CTX_use_certificate(ctx_, cert_->get()) != 1) return std::unexpected(errorFromErrorQueue());
  return {};
}

Result<void> Ctx::AddChainCertificate(std::shared_ptr<Certificate> cert) {
  chain_.push_back(cert);
  ERR_clear_error();
  // Unlike SSL_CTX_use_certificate, this call takes over the caller's reference instead of adding
  // one. The wrapper therefore gives up ownership only after success; on failure it still has to
  // free the certificate.
  if (SSL_CTX_add_extra_chain_cert(ctx_, cert->get()) != 1) return std::unexpected(errorFromErrorQueue());
  cert->disown();  // the SSL_CTX frees it now
  return {};
}

Result<void> Ctx::UsePrivateKey(std::shared_ptr<PrivateKey> key) {
  key_ = std::move(key);
  ERR_clear_error();
  if (SSL_CTX_use_PrivateKey(ctx_, key_->evpPKey()) != 1) return std::unexpected(errorFromErrorQueue());
  return {};
}

CertificateStore Ctx::GetCertificateStore() {
  // The store comes without a reference of its own and belongs to the SSL_CTX, so the Ctx is
  // passed along with it. shared_from_this needs a Ctx held by a shared_ptr, as NewCtxWithVersion
  // returns it.
  return CertificateStore(SSL_CTX_get_cert_store(ctx_), shared_from_this());
}

Result<void> CertificateStore::AddCertificate(std::shared_ptr<Certificate> cert) {
  certs_.push_back(cert);
  ERR_clear_error();
  if (X509_STORE_add_cert(store_, cert->get()) != 1) return std::unexpected(errorFromErrorQueue());
  return {};
}

Result<void> CertificateStore::LoadCertificatesFromPEM(std::string_view pem) {
  // Stops at the first block that fails, and certificates added before it stay in the store. Text
  // without any block succeeds and adds nothing.
  for (std::string_view block : splitPEMBlocks(pem)) {
    auto cert = LoadCertificateFromPEM(block);
    if (!cert) return std::unexpected(cert.error());
    if (auto r = AddCertificate(*cert); !r) return r;
  }
  return {};
}

Result<void> Ctx::LoadVerifyLocations(const std::string& ca_file, const std::string& ca_path) {
  ERR_clear_error();
  // An empty string becomes null, which tells OpenSSL to leave that source out; with both empty
  // the call fails.
  if (SSL_CTX_load_verify_locations(ctx_, ca_file.empty() ? nullptr : ca_file.c_str(),
                                    ca_path.empty() ? nullptr : ca_path.c_str()) != 1)
    return std::unexpected(errorFromErrorQueue());
  return {};
}

// ---------------------------------------------------------- options, modes

Options Ctx::SetOptions(Options o) { return SSL_CTX_set_options(ctx_, o); }
Options Ctx::ClearOptions(Options o) { return SSL_CTX_clear_options(ctx_, o); }
Options Ctx::GetOptions() const { return SSL_CTX_get_options(ctx_); }
Modes Ctx::SetMode(Modes m) { return SSL_CTX_ctrl(ctx_, SSL_CTRL_MODE, m, nullptr); }
// The control call ORs its argument into the mode, so 0 changes nothing and only reads it.
Modes Ctx::GetMode() const { return SSL_CTX_ctrl(ctx_, SSL_CTRL_MODE, 0, nullptr); }

// ------------------------------------------------------------- verification

void Ctx::SetVerify(VerifyOptions o, VerifyCallback cb) {
  verify_cb_ = std::move(cb);
  SSL_CTX_set_verify(ctx_, o, verify_cb_ ? X_SSL_CTX_verify_cb : nullptr);
}

// Passes a copy of the stored callback, so the one in place survives the assignment in SetVerify.
void Ctx::SetVerifyMode(VerifyOptions o) { SetVerify(o, verify_cb_); }
void Ctx::SetVerifyCallback(VerifyCallback cb) { SetVerify(VerifyMode(), std::move(cb)); }
VerifyOptions Ctx::VerifyMode() const { return SSL_CTX_get_verify_mode(ctx_); }
void Ctx::SetVerifyDepth(int depth) { SSL_CTX_set_verify_depth(ctx_, depth); }
int Ctx::GetVerifyDepth() const { return SSL_CTX_get_verify_depth(ctx_); }

// OpenSSL is C code, so no exception may pass through it; hence the catch around all of the
// callback's work.
int ssl_ctx_verify_cb_thunk(Ctx* c, int ok, X509_STORE_CTX* store) {
  try {
    if (!c->verify_cb_) return ok;
    CertificateStoreCtx sc(store);
    // The callback's answer replaces OpenSSL's own: true after ok == 0 accepts what the check had
    // refused.
    return c->verify_cb_(ok == 1, sc) ? 1 : 0;
  } catch (...) {
    return 0;  // a fault rejects this peer's certificate, nothing more
  }
}

openssl::VerifyResult CertificateStoreCtx::VerifyResult() const { return X509_STORE_CTX_get_error(ctx_); }

Result<void> CertificateStoreCtx::Err() const {
  int code = X509_STORE_CTX_get_error(ctx_);
  if (code == X509_V_OK) return {};
  return Errf("openssl: {}", X509_verify_cert_error_string(code));
}

int CertificateStoreCtx::Depth() const { return X509_STORE_CTX_get_error_depth(ctx_); }

std::shared_ptr<Certificate> CertificateStoreCtx::GetCurrentCert() const {
  X509* x = X509_STORE_CTX_get_current_cert(ctx_);
  // OpenSSL only lends this pointer. The extra reference lets the Certificate outlive the
  // verification that produced it.
  if (x == nullptr || X509_up_ref(x) != 1) return nullptr;
  return std::make_shared<Certificate>(x, true);
}

// ------------------------------------------------- sessions, ciphers, groups

Result<void> Ctx::SetSessionId(std::string_view id) {
  ERR_clear_error();
  // OpenSSL copies the id and refuses one longer than 32 bytes.
  if (SSL_CTX_set_session_id_context(ctx_, id.empty() ? nullptr : reinterpret_cast<const unsigned char*>(id.data()),
                                     static_cast<unsigned int>(id.size())) != 1)
    return std::unexpected(errorFromErrorQueue());
  return {};
}

SessionCacheModes Ctx::SetSessionCacheMode(SessionCacheModes m) {
  return SSL_CTX_ctrl(ctx_, SSL_CTRL_SET_SESS_CACHE_MODE, m, nullptr);
}

std::chrono::seconds Ctx::SetTimeout(std::chrono::duration<double> t) {
  // The cast cuts toward zero: 1.9 seconds become 1, and 0.5 become 0. The value returned below is
  // the timeout that was set before.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t);
  return std::chrono::seconds(SSL_CTX_set_timeout(ctx_, static_cast<long>(secs.count())));
}

std::chrono::seconds Ctx::GetTimeout() const { return std::chrono::seconds(SSL_CTX_get_timeout(ctx_)); }

long Ctx::SessSetCacheSize(long size) { return SSL_CTX_ctrl(ctx_, SSL_CTRL_SET_SESS_CACHE_SIZE, size, nullptr); }
long Ctx::SessGetCacheSize() const { return SSL_CTX_ctrl(ctx_, SSL_CTRL_GET_SESS_CACHE_SIZE, 0, nullptr); }

// This list governs TLS 1.2 and below; the TLS 1.3 suites are set apart from it, through
// SetCipherSuites.
Result<void> Ctx::SetCipherList(const std::string& list) {
  ERR_clear_error();
  if (SSL_CTX_set_cipher_list(ctx_, list.c_str()) == 0) return std::unexpected(errorFromErrorQueue());
  return {};
}

Result<void> Ctx::SetCipherSuites(const std::string& suites) {
  ERR_clear_error();
  if (SSL_CTX_set_ciphersuites(ctx_, suites.c_str()) == 0) return std::unexpected(errorFromErrorQueue());
  return {};
}

Result<void> Ctx::SetEllipticCurve(EllipticCurve nid) {
  // The group is built only to learn whether OpenSSL knows this nid, and is freed at once.
  EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
  if (g == nullptr) {
    // The caller gets a fixed message, so the failed lookup must not leave its entries in the
    // queue.
    ERR_clear_error();
    return Err("unknown curve");
  }
  EC_GROUP_free(g);
  // The key exchange of this context uses that one curve.
  ERR_clear_error();
  if (SSL_CTX_set1_groups(ctx_, &nid, 1) != 1) return std::unexpected(errorFromErrorQueue());
  return {};
}

Result<void> Ctx::SetDHParameters(DH* dh) {
  ERR_clear_error();
  if (SSL_CTX_ctrl(ctx_, SSL_CTRL_SET_TMP_DH, 0, dh) != 1) return std::unexpected(errorFromErrorQueue());
  return {};
}

// ---------------------------------------------------------------- callbacks

void Ctx::SetTLSExtServernameCallback(TLSExtServernameCallback cb) {
  sni_cb_ = std::move(cb);
  int (*fn)(::SSL*, int*, void*) = sni_cb_ ? sni_cb : nullptr;
  SSL_CTX_set_tlsext_servername_callback(ctx_, fn);
}

void Ctx::SetTicketStore(std::shared_ptr<TicketStore> store) {
  {
    // A handshake on another thread may be inside ticket_key_cb_thunk, which holds the same lock
    // until it returns, so the store is not replaced while its keys are in use.
    std::lock_guard lk(ticket_store_mu_);
    ticket_store_ = store;
  }
  // With no store the callback is removed, and OpenSSL goes back to ticket keys of its own.
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx_, store ? X_SSL_CTX_ticket_key_cb : nullptr);
}

// Runs with enc 1 to protect a new ticket and with enc 0 to open one a client presents. To
// OpenSSL, 1 means go on, 2 go on and issue a fresh ticket, 0 do without this ticket, and a
// negative value ends the handshake.
int ticket_key_cb_thunk(Ctx* c, ::SSL*, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cctx,
                        EVP_MAC_CTX* hctx, int enc) {
  try {
    std::lock_guard lk(c->ticket_store_mu_);
    TicketStore* ts = c->ticket_store_.get();
    if (ts == nullptr || !ts->Keys) return 0;
    auto initMac = [&](const TicketKey& key) {
      OSSL_PARAM params[3];
      params[0] = OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<char*>(key.HMACKey.data()),
                                                    key.HMACKey.size());
      // The size 0 makes OpenSSL measure the string itself. The const_casts are there because
      // OSSL_PARAM holds plain pointers, though the values are only read here.
      params[1] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                   const_cast<char*>(EVP_MD_get0_name(ts->DigestCtx.Digest)), 0);
      params[2] = OSSL_PARAM_construct_end();
      return EVP_MAC_CTX_set_params(hctx, params) == 1;
    };
    auto key_bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    if (ts->CipherCtx.Cipher == nullptr || ts->DigestCtx.Digest == nullptr) return -1;
    // A key shorter than the cipher wants would make OpenSSL read past it.
    auto keyFits = [&](const TicketKey& key) {
      int klen = EVP_CIPHER_get_key_length(ts->CipherCtx.Cipher);
      // A longer key passes: a cipher with 16-byte keys uses the first 16 bytes of a 32-byte one.
      return klen >= 0 && key.CipherKey.size() >= static_cast<size_t>(klen) && !key.HMACKey.empty();
    };
    if (enc == 1) {
      auto key = ts->Keys->Current();
      // A key is made only when there is no current one; if that fails too, the handshake goes on
      // without a ticket.
      if (!key) key = ts->Keys->New();
      if (!key) return 0;
      if (!keyFits(*key)) return -1;
      // OpenSSL's field for the name is 16 bytes long, so Name must not be longer. The same name
      // comes back with the ticket and leads Lookup to the key.
      std::memcpy(key_name, key->Name.data(), key->Name.size());
      int ivlen = EVP_CIPHER_get_iv_length(ts->CipherCtx.Cipher);
      // Every ticket gets an IV of its own; without one, no ticket.
      if (ivlen < 0 || ivlen > EVP_MAX_IV_LENGTH || RAND_bytes(iv, ivlen) != 1) return 0;
      if (EVP_EncryptInit_ex(cctx, ts->CipherCtx.Cipher, ts->CipherCtx.Engine, key_bytes(key->CipherKey), iv) != 1)
        return -1;
      if (!initMac(*key)) return -1;
      return 1;
    }
    if (enc == 0) {
      TicketName name;
      std::memcpy(name.data(), key_name, name.size());
      auto key = ts->Keys->Lookup(name);
      // An unknown or expired key is no error: the ticket is ignored and a full handshake follows.
      if (!key || ts->Keys->Expired(name)) return 0;
      if (!keyFits(*key)) return -1;
      if (EVP_DecryptInit_ex(cctx, ts->CipherCtx.Cipher, ts->CipherCtx.Engine, key_bytes(key->CipherKey), iv) != 1)
        return -1;
      if (!initMac(*key)) return -1;
      // The old ticket is still accepted when 2 is returned; the client just gets a new one as
      // well.
      return ts->Keys->ShouldRenew(name) ? 2 : 1;
    }
    return -1;
  } catch (...) {
    return -1;  // fails this handshake only
  }
}

}  // namespace nuvaro::openssl
