// The TLS context of the HTTPS listener, made from the files and versions of
// the configuration's tls section.

#include <string>
#include <string_view>

#include "common/file/file.h"
#include "openssl/cert.h"
#include "openssl/ctx.h"
#include "openssl/key.h"
#include "platform/strings/strings.h"
#include "restapi/restapi.h"

namespace nuvaro::restapi::detail {

namespace {

namespace ossl = nuvaro::openssl;

// TLS 1.2 offers forward-secret AEAD suites only; TLS 1.3 keeps OpenSSL's own.
constexpr std::string_view kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// 10, 11, 12 or 13 for "tls10" .. "tls13" in any case, else 0.
int versionOf(std::string_view name) {
  const std::string n = strings::ToLowerASCII(name);
  if (n == "tls10") return 10;
  if (n == "tls11") return 11;
  if (n == "tls12") return 12;
  if (n == "tls13") return 13;
  return 0;
}

// The option bits that switch off every protocol below min and above max.
ossl::Options versionOptions(int min, int max) {
  ossl::Options o = ossl::NoSSLv3;
  if (min > 10) o |= ossl::NoTLSv1;
  if (min > 11) o |= ossl::NoTLSv1_1;
  if (min > 12) o |= ossl::NoTLSv1_2;
  if (max < 13) o |= ossl::NoTLSv1_3;
  if (max < 12) o |= ossl::NoTLSv1_2;
  if (max < 11) o |= ossl::NoTLSv1_1;
  return o;
}

}  // namespace

Result<std::shared_ptr<ossl::Ctx>> newCtxFromFiles(const config::TLSCfg& tls) {
  auto ctx = ossl::NewCtxWithVersion(ossl::AnyVersion);
  if (!ctx) return ctx;

  // The lowest version is TLS 1.2 unless tls10 or tls11 is asked for; the
  // highest is TLS 1.3 unless maxVer names a lower one.
  int min = versionOf(tls.MinVer);
  if (min == 0) min = 12;
  int max = versionOf(tls.MaxVer);
  if (max == 0) max = 13;
  if (min > max) {
    return Errf(ErrKind::Invalid, "fail to set TLS versions, minVer={} is above maxVer={}", tls.MinVer, tls.MaxVer);
  }
  (*ctx)->SetOptions(versionOptions(min, max));
  if (auto r = (*ctx)->SetCipherList(std::string(kTLS12Ciphers)); !r) return std::unexpected(r.error());

  auto certPEM = file::ReadAll(tls.CertPath);
  if (!certPEM) return std::unexpected(certPEM.error());
  bool first = true;
  for (const std::string_view block : ossl::splitPEMBlocks(*certPEM)) {
    if (block.find("-----BEGIN CERTIFICATE-----") != 0) continue;
    auto cert = ossl::LoadCertificateFromPEM(block);
    if (!cert) return std::unexpected(cert.error());
    auto r = first ? (*ctx)->UseCertificate(*cert) : (*ctx)->AddChainCertificate(*cert);
    if (!r) return std::unexpected(r.error());
    first = false;
  }
  if (first) {
    // No certificate in the file: the loader's own error says so.
    auto cert = ossl::LoadCertificateFromPEM(*certPEM);
    if (!cert) return std::unexpected(cert.error());
    if (auto r = (*ctx)->UseCertificate(*cert); !r) return std::unexpected(r.error());
  }

  auto keyPEM = file::ReadAll(tls.PKeyPath);
  if (!keyPEM) return std::unexpected(keyPEM.error());
  auto key = tls.PKeyPassword.empty() ? ossl::LoadPrivateKeyFromPEM(*keyPEM)
                                      : ossl::LoadPrivateKeyFromPEMWithPassword(*keyPEM, tls.PKeyPassword);
  if (!key) return std::unexpected(key.error());
  if (auto r = (*ctx)->UsePrivateKey(*key); !r) return std::unexpected(r.error());
  return ctx;
}

}  // namespace nuvaro::restapi::detail
