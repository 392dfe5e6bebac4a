/*
 * Wraps OpenSSL X509 objects so that a certificate can be read from PEM, edited, signed, written
 * back and checked against a host, e-mail or IP address. LoadCertificateFromPEM yields an owning
 * Certificate whose setters change the X509 in place, while Name edits the name inside it through
 * a borrowed pointer. SetIssuer has to come before AddExtension if the extension is to be built
 * against that issuer, and signing belongs after the edits, since the signature does not cover
 * later ones. The checks pass OpenSSL's result codes through checkResult.
 */
#include "openssl/cert.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>

#include "openssl/membio.h"
#include "openssl/init.h"

namespace nuvaro::openssl {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// OpenSSL's check calls answer 1 for a match, 0 for no match and a negative number when the check
// itself could not be done, such as -2 for malformed input. A mismatch reads the same for host,
// e-mail and IP; only the negative case names the kind of check.
Result<void> checkResult(int rc, const char* what) {
  if (rc > 0) return {};
  if (rc == 0) return Err("host validation error");
  return Errf("{} validation had an internal failure", what);
}

}  // namespace

const ::EVP_MD* digestOf(EVP_MD_Code code) {
  switch (code) {
    case EVP_NULL:
      // A real digest object with zero-length output, not nullptr, so callers can tell this code
      // from one that has no digest.
      return EVP_md_null();
    case EVP_MD5:
      return EVP_md5();
    case EVP_SHA1:
      return EVP_sha1();
    case EVP_RIPEMD160:
      return EVP_ripemd160();
    case EVP_SHA224:
      return EVP_sha224();
    case EVP_SHA256:
      return EVP_sha256();
    case EVP_SHA384:
      return EVP_sha384();
    case EVP_SHA512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

Result<std::shared_ptr<Certificate>> LoadCertificateFromPEM(std::string_view pem) {
  if (pem.empty()) return Err("empty pem block");
  Init();
  // BIO_new_mem_buf takes an int and reads a negative length as "up to the terminator", so a size
  // that does not fit is turned away before the cast.
  if (pem.size() > INT_MAX) return Err("failed to allocate memory BIO");
  // Errors left on this thread by earlier calls would otherwise end up in the message built from
  // the queue below.
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(errorFromErrorQueue());
  X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  bio.reset();
  if (x == nullptr) return std::unexpected(errorFromErrorQueue());
  return std::make_shared<Certificate>(x, true);
}

Certificate::~Certificate() {
  // After disown() the flag is false and the X509 is left to its new owner; freeing it here too
  // would be a double free.
  if (owned_ && x_ != nullptr) X509_free(x_);
}

Result<Name> Certificate::GetSubjectName() const {
  X509_NAME* n = X509_get_subject_name(x_);
  if (n == nullptr) return Err("failed to get subject name");
  // The pointer is the certificate's own name, so AddTextEntry on the result edits this
  // certificate directly.
  return Name(n);
}

Result<Name> Certificate::GetIssuerName() const {
  X509_NAME* n = X509_get_issuer_name(x_);
  if (n == nullptr) return Err("failed to get issuer name");
  return Name(n);
}

Result<void> Certificate::SetSubjectName(const Name& name) {
  // OpenSSL copies the name, so the certificate that name was borrowed from may go away
  // afterwards.
  if (X509_set_subject_name(x_, name.get()) != 1) return Err("failed to set subject name");
  return {};
}

Result<void> Certificate::SetIssuerName(const Name& name) {
  if (X509_set_issuer_name(x_, name.get()) != 1) return Err("failed to set issuer name");
  return {};
}

// Copies the issuer's subject as it is now; a later change to that subject does not reach this
// certificate. The issuer is dereferenced at once and must not be null. Issuer is replaced only
// after the name was set, so a failure keeps the previous one.
Result<void> Certificate::SetIssuer(std::shared_ptr<Certificate> issuer) {
  auto name = issuer->GetSubjectName();
  if (!name) return std::unexpected(name.error());
  if (auto r = SetIssuerName(*name); !r) return r;
  Issuer = std::move(issuer);
  return {};
}

Result<void> Certificate::SetSerial(std::string_view magnitude) {
  ASN1_INTEGER* ai = ASN1_INTEGER_new();
  BIGNUM* bn = BN_new();
  // The chain stops at the first failure, and both frees below run either way because they accept
  // null. Bytes 01 02 ff become 1*65536 + 2*256 + 255 = 66303.
  bool ok = ai && bn && magnitude.size() <= INT_MAX &&
            BN_bin2bn(reinterpret_cast<const unsigned char*>(magnitude.data()), static_cast<int>(magnitude.size()),
                      bn) != nullptr &&
            BN_to_ASN1_INTEGER(bn, ai) != nullptr && X509_set_serialNumber(x_, ai) == 1;
  BN_free(bn);
  ASN1_INTEGER_free(ai);
  if (!ok) return Err("failed to set serial");
  return {};
}

Result<void> Certificate::SetIssueDate(std::chrono::seconds from_now) {
  // The offset counts from the current time and may be negative: -3600 makes the certificate valid
  // since an hour ago.
  if (X509_gmtime_adj(X509_getm_notBefore(x_), static_cast<long>(from_now.count())) == nullptr)
    return Err("failed to set issue date");
  return {};
}

Result<void> Certificate::SetExpireDate(std::chrono::seconds from_now) {
  if (X509_gmtime_adj(X509_getm_notAfter(x_), static_cast<long>(from_now.count())) == nullptr)
    return Err("failed to set expire date");
  return {};
}

Result<void> Certificate::SetPubKey(std::shared_ptr<openssl::PublicKey> key) {
  pubKey_ = std::move(key);
  if (!pubKey_ || X509_set_pubkey(x_, pubKey_->evpPKey()) != 1) return Err("failed to set public key");
  return {};
}

Result<void> Certificate::Sign(const PrivateKey& key, EVP_MD_Code digest) {
  switch (digest) {
    case EVP_SHA256:
    case EVP_SHA384:
    case EVP_SHA512:
      return insecureSign(key, digest);
    default:
      return Err("unsupported digest, you're probably looking for 'EVP_SHA256' or 'EVP_SHA512'");
  }
}

Result<void> Certificate::insecureSign(const PrivateKey& key, EVP_MD_Code digest) {
  // X509_sign answers the signature's length, so success is any positive number, not just 1.
  if (X509_sign(x_, key.evpPKey(), digestOf(digest)) <= 0) {
    ERR_clear_error();
    return Err("failed to sign certificate");
  }
  return {};
}

Result<void> Certificate::AddExtension(NID nid, std::string_view value) {
  // Without an Issuer the certificate acts as its own, as a self-signed one does. Extensions
  // derived from the issuer, such as the authority key identifier, read from this object.
  X509* issuer = Issuer ? Issuer->get() : x_;
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x_, nullptr, nullptr, 0);
  std::string v(value);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, v.c_str());
  if (ext == nullptr) {
    ERR_clear_error();
    return Err("failed to create x509v3 extension");
  }
  // Position -1 appends. The certificate takes a copy, so ext is freed whether or not the call
  // succeeded.
  int rc = X509_add_ext(x_, ext, -1);
  X509_EXTENSION_free(ext);
  if (rc <= 0) {
    ERR_clear_error();
    return Err("failed to add x509v3 extension");
  }
  return {};
}

Result<void> Certificate::AddExtensions(const std::map<NID, std::string>& exts) {
  // Runs in ascending NID order and stops at the first failure; extensions added before it stay in
  // the certificate.
  for (const auto& [nid, value] : exts)
    if (auto r = AddExtension(nid, value); !r) return r;
  return {};
}

Result<std::string> Certificate::MarshalPEM() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return Err("failed to allocate memory BIO");
  if (PEM_write_bio_X509(bio.get(), x_) != 1) {
    ERR_clear_error();
    return Err("failed dumping certificate");
  }
  return anyBio(bio.get()).ReadAll();
}

Result<std::shared_ptr<openssl::PublicKey>> Certificate::PublicKey() const {
  EVP_PKEY* k = X509_get_pubkey(x_);
  if (k == nullptr) {
    ERR_clear_error();
    return Err("no public key found");
  }
  return std::make_shared<pKey>(k);
}

std::string Certificate::GetSerialNumberHex() const {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(x_), nullptr);
  char* hex = bn ? BN_bn2hex(bn) : nullptr;
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

X509_Version Certificate::GetVersion() const { return X509_get_version(x_); }

Result<void> Certificate::SetVersion(X509_Version v) {
  if (X509_set_version(x_, v) != 1) return Err("failed to set certificate version");
  return {};
}

// OpenSSL takes a length of 0 to mean "up to the terminator", so the name
// goes over as a terminated copy: an empty name must not run on into
// whatever follows it in the caller's text.
Result<void> Certificate::CheckHost(std::string_view host, CheckFlags flags) const {
  std::string h(host);
  return checkResult(X509_check_host(x_, h.c_str(), h.size(), flags, nullptr), "hostname");
}

Result<void> Certificate::CheckEmail(std::string_view email, CheckFlags flags) const {
  std::string e(email);
  return checkResult(X509_check_email(x_, e.c_str(), e.size(), flags), "email");
}

Result<void> Certificate::CheckIP(std::string_view ip, CheckFlags flags) const {
  std::string text(ip);
  unsigned char addr[16];
  size_t len = 0;
  if (inet_pton(AF_INET, text.c_str(), addr) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, text.c_str(), addr) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(addr, mapped, 12) == 0) {
      std::memmove(addr, addr + 12, 4);
      len = 4;
    } else {
      len = 16;
    }
  } else {
    // Not an address at all: nothing can match.
    return Err("host validation error");
  }
  return checkResult(X509_check_ip(x_, addr, len, flags), "ip");
}

Result<void> Certificate::VerifyHostname(std::string_view host) const {
  std::string_view inner = host;
  // The brackets come off only for the address test: "[::1]" is checked as ::1, but "[localhost]"
  // goes to CheckHost with its brackets and fails to match.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') inner = host.substr(1, host.size() - 2);
  std::string text(inner);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1)
    return CheckIP(inner, 0);
  return CheckHost(host, 0);
}

// --------------------------------------------------------------------- Name

Result<void> Name::AddTextEntry(std::string_view field, std::string_view value) {
  std::string f(field), v(value);
  // The value's length of -1 means up to the terminator, hence the copies. The final -1 and 0
  // append the entry as a new name component.
  if (X509_NAME_add_entry_by_txt(name_, f.c_str(), MBSTRING_ASC, reinterpret_cast<const unsigned char*>(v.c_str()), -1,
                                 -1, 0) != 1) {
    ERR_clear_error();
    return Err("failed to add x509 name text entry");
  }
  return {};
}

Result<void> Name::AddTextEntries(const std::map<std::string, std::string>& entries) {
  for (const auto& [f, v] : entries)
    if (auto r = AddTextEntry(f, v); !r) return r;
  return {};
}

std::pair<std::string, bool> Name::GetEntry(NID nid) const {
  // The first call, without a buffer, only measures, and -1 means no such entry. For "Quillstow" n
  // is 9, the buffer takes 10 bytes to fit the terminator, and the resize cuts it back to 9.
  int n = X509_NAME_get_text_by_NID(name_, nid, nullptr, 0);
  if (n == -1) return {"", false};
  std::string buf(static_cast<size_t>(n) + 1, '\0');
  int got = X509_NAME_get_text_by_NID(name_, nid, buf.data(), n + 1);
  buf.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return {buf, true};
}

}  // namespace nuvaro::openssl
