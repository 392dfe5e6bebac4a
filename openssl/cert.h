#pragma once
// X.509 certificates and the names inside them.

#include <openssl/x509.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "openssl/key.h"
#include "platform/error/error.h"

namespace nuvaro::openssl {

// Flags of OpenSSL's host, e-mail and IP checks.
using CheckFlags = unsigned int;
// The certificate version as OpenSSL counts it (0 for v1, 2 for v3).
using X509_Version = long;
inline constexpr X509_Version X509_V1 = 0;
inline constexpr X509_Version X509_V3 = 2;

// Digest codes for signing certificates. Codes without an OpenSSL digest
// (MD4, SHA, DSS, DSS1, MDC2) map to none.
enum EVP_MD_Code : int {
  EVP_NULL = 0,
  EVP_MD5 = 1,
  EVP_MD4 = 2,
  EVP_SHA = 3,
  EVP_SHA1 = 4,
  EVP_DSS = 5,
  EVP_DSS1 = 6,
  EVP_MDC2 = 7,
  EVP_RIPEMD160 = 8,
  EVP_SHA224 = 9,
  EVP_SHA256 = 10,
  EVP_SHA384 = 11,
  EVP_SHA512 = 12,
};
// The OpenSSL digest of a code, or nullptr.
const ::EVP_MD* digestOf(EVP_MD_Code code);

// A subject or issuer name, borrowed from its certificate: valid while the
// certificate lives.
class Name {
 public:
  explicit Name(X509_NAME* name) : name_(name) {}
  Result<void> AddTextEntry(std::string_view field, std::string_view value);
  Result<void> AddTextEntries(const std::map<std::string, std::string>& entries);
  // The entry's text and whether there is one.
  std::pair<std::string, bool> GetEntry(NID nid) const;
  X509_NAME* get() const { return name_; }

 private:
  X509_NAME* name_;
};

class Certificate {
 public:
  // An owning certificate frees x when destroyed; a borrowing one keeps ref
  // (the object that owns x) alive instead.
  Certificate(X509* x, bool owned, std::shared_ptr<void> ref = nullptr) : x_(x), owned_(owned), ref_(std::move(ref)) {}
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  X509* get() const { return x_; }
  // The certificate object now belongs to someone else (an SSL_CTX chain).
  void disown() { owned_ = false; }

  // Set by SetIssuer; the issuer of extensions built afterwards.
  std::shared_ptr<Certificate> Issuer;

  Result<Name> GetSubjectName() const;
  Result<Name> GetIssuerName() const;
  Result<void> SetSubjectName(const Name& name);
  Result<void> SetIssuerName(const Name& name);
  Result<void> SetIssuer(std::shared_ptr<Certificate> issuer);
  // Big-endian magnitude bytes of the serial number (empty: serial 0).
  Result<void> SetSerial(std::string_view magnitude);
  Result<void> SetIssueDate(std::chrono::seconds from_now);
  Result<void> SetExpireDate(std::chrono::seconds from_now);
  Result<void> SetPubKey(std::shared_ptr<openssl::PublicKey> key);
  // Accepts SHA-256, SHA-384 and SHA-512 only.
  Result<void> Sign(const PrivateKey& key, EVP_MD_Code digest);
  Result<void> AddExtension(NID nid, std::string_view value);
  Result<void> AddExtensions(const std::map<NID, std::string>& exts);
  Result<std::string> MarshalPEM() const;
  Result<std::shared_ptr<openssl::PublicKey>> PublicKey() const;
  std::string GetSerialNumberHex() const;
  X509_Version GetVersion() const;
  Result<void> SetVersion(X509_Version v);
  Result<void> CheckHost(std::string_view host, CheckFlags flags) const;
  Result<void> CheckEmail(std::string_view email, CheckFlags flags) const;
  Result<void> CheckIP(std::string_view ip, CheckFlags flags) const;
  // "[v6]" and plain IP texts check the address, anything else the name.
  Result<void> VerifyHostname(std::string_view host) const;

  // Signs with any digest of the table (SHA-1 too); not for new certificates.
  Result<void> insecureSign(const PrivateKey& key, EVP_MD_Code digest);

 private:
  X509* x_;
  bool owned_;
  std::shared_ptr<void> ref_;
  std::shared_ptr<openssl::PublicKey> pubKey_;
};

// The first certificate of a PEM text (blocks of other kinds are skipped).
Result<std::shared_ptr<Certificate>> LoadCertificateFromPEM(std::string_view pem);

}  // namespace nuvaro::openssl
