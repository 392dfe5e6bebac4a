#pragma once
// Private and public keys: one owned EVP_PKEY seen through two interfaces.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "openssl/digest.h"
#include "platform/error/error.h"

namespace nuvaro::openssl {

// An OpenSSL object identifier (key types, name entries, extensions).
using NID = int;
inline constexpr NID X_EVP_PKEY_ED25519 = EVP_PKEY_ED25519;

class PublicKey {
 public:
  virtual ~PublicKey() = default;
  virtual NID BaseType() const = 0;
  virtual NID KeyType() const = 0;
  virtual Result<std::string> MarshalPKIXPublicKeyDER() const = 0;
  virtual Result<std::string> MarshalPKIXPublicKeyPEM() const = 0;
  // method: the digest (none for Ed25519). Succeeds when sig matches data.
  virtual Result<void> VerifyPKCS1v15(Method method, std::string_view data, std::string_view sig) const = 0;
  // Borrowed; valid while this key lives.
  virtual EVP_PKEY* evpPKey() const = 0;
};

class PrivateKey : public PublicKey {
 public:
  virtual Result<std::string> MarshalPKCS1PrivateKeyDER() const = 0;
  virtual Result<std::string> MarshalPKCS1PrivateKeyPEM() const = 0;
  virtual Result<std::string> SignPKCS1v15(Method method, std::string_view data) const = 0;
};

// Owns one EVP_PKEY and frees it when destroyed.
class pKey final : public PrivateKey {
 public:
  explicit pKey(EVP_PKEY* key) : key_(key) {}
  ~pKey() override;
  pKey(const pKey&) = delete;
  pKey& operator=(const pKey&) = delete;

  NID BaseType() const override;
  NID KeyType() const override;
  Result<std::string> MarshalPKCS1PrivateKeyDER() const override;
  Result<std::string> MarshalPKCS1PrivateKeyPEM() const override;
  Result<std::string> MarshalPKIXPublicKeyDER() const override;
  Result<std::string> MarshalPKIXPublicKeyPEM() const override;
  Result<std::string> SignPKCS1v15(Method method, std::string_view data) const override;
  Result<void> VerifyPKCS1v15(Method method, std::string_view data, std::string_view sig) const override;
  EVP_PKEY* evpPKey() const override { return key_; }

 private:
  EVP_PKEY* key_;
};

// The first private key of a PEM text, in any form OpenSSL reads. An
// encrypted key fails here: nothing ever prompts for a pass phrase.
Result<std::shared_ptr<PrivateKey>> LoadPrivateKeyFromPEM(std::string_view pem);
// The same for a key encrypted with pass phrase; our copy of the pass
// phrase is wiped after use.
Result<std::shared_ptr<PrivateKey>> LoadPrivateKeyFromPEMWithPassword(std::string_view pem, std::string_view password);

}  // namespace nuvaro::openssl
