#include "openssl/key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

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

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Hands OpenSSL the pass phrase; with none it refuses, so an encrypted key
// fails instead of asking on the terminal.
int passphraseCb(char* buf, int size, int, void* u) {
  if (u == nullptr || size <= 0) return -1;
  auto* pass = static_cast<const std::string*>(u);
  int n = pass->size() > static_cast<size_t>(size) ? size : static_cast<int>(pass->size());
  std::memcpy(buf, pass->data(), static_cast<size_t>(n));
  return n;
}

Result<std::shared_ptr<PrivateKey>> loadPrivateKey(std::string_view pem, const std::string* pass) {
  Init();
  if (pem.empty()) return Err("empty pem block");
  if (pem.size() > INT_MAX) return Err("failed creating bio");
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    ERR_clear_error();
    return Err("failed creating bio");
  }
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, passphraseCb, const_cast<std::string*>(pass));
  if (key == nullptr) {
    // The loaders report no OpenSSL text; leave no stale entry behind for
    // the next caller that reads the queue.
    ERR_clear_error();
    return Err("failed reading private key");
  }
  return std::make_shared<pKey>(key);
}

template <class WriteFn>
Result<std::string> marshal(const char* fail_text, WriteFn write) {
  ERR_clear_error();
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return Wrap(errorFromErrorQueue(), "fail to allocate memory BIO, {}");
  if (write(bio.get()) != 1) return Wrap(errorFromErrorQueue(), fmt::runtime(fail_text));
  return anyBio(bio.get()).ReadAll();
}

}  // namespace

Result<std::shared_ptr<PrivateKey>> LoadPrivateKeyFromPEM(std::string_view pem) { return loadPrivateKey(pem, nullptr); }

Result<std::shared_ptr<PrivateKey>> LoadPrivateKeyFromPEMWithPassword(std::string_view pem, std::string_view password) {
  std::string copy(password);
  auto res = loadPrivateKey(pem, &copy);
  OPENSSL_cleanse(copy.data(), copy.size());
  return res;
}

pKey::~pKey() { EVP_PKEY_free(key_); }

NID pKey::BaseType() const { return EVP_PKEY_get_base_id(key_); }
NID pKey::KeyType() const { return EVP_PKEY_get_id(key_); }

Result<std::string> pKey::MarshalPKCS1PrivateKeyPEM() const {
  return marshal("fail dumping private key, {}", [&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key_, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

Result<std::string> pKey::MarshalPKCS1PrivateKeyDER() const {
  return marshal("fail dumping private key der, {}", [&](BIO* b) { return i2d_PrivateKey_bio(b, key_); });
}

Result<std::string> pKey::MarshalPKIXPublicKeyPEM() const {
  return marshal("fail dumping public key pem, {}", [&](BIO* b) { return PEM_write_bio_PUBKEY(b, key_); });
}

Result<std::string> pKey::MarshalPKIXPublicKeyDER() const {
  return marshal("fail dumping public key der, {}", [&](BIO* b) { return i2d_PUBKEY_bio(b, key_); });
}

Result<std::string> pKey::SignPKCS1v15(Method method, std::string_view data) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return Wrap(errorFromErrorQueue(), "signpkcs1v15: fail to init signature, {}");
  ERR_clear_error();
  if (KeyType() == X_EVP_PKEY_ED25519) {
    if (method != nullptr || data.empty()) return Err("signpkcs1v15: 0-length data or non-null digest");
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1)
      return Wrap(errorFromErrorQueue(), "signpkcs1v15: fail to init signature, {}");
    std::string sig(64, '\0');
    size_t len = sig.size();
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
      return Wrap(errorFromErrorQueue(), "signpkcs1v15: fail to do one-shot signature, {}");
    sig.resize(len);
    return sig;
  }
  if (EVP_DigestInit(ctx.get(), method) != 1)
    return Wrap(errorFromErrorQueue(), "signpkcs1v15: fail to init signature, {}");
  if (!data.empty() && EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1)
    return Wrap(errorFromErrorQueue(), "signpkcs1v15: fail to update signature, {}");
  std::string sig(static_cast<size_t>(EVP_PKEY_get_size(key_)), '\0');
  unsigned int len = 0;
  if (EVP_SignFinal(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, key_) != 1)
    return Wrap(errorFromErrorQueue(), "signpkcs1v15: fail to finalize signature, {}");
  sig.resize(len);
  return sig;
}

Result<void> pKey::VerifyPKCS1v15(Method method, std::string_view data, std::string_view sig) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return Wrap(errorFromErrorQueue(), "verifypkcs1v15: fail to init verify, {}");
  ERR_clear_error();
  if (KeyType() == X_EVP_PKEY_ED25519) {
    if (method != nullptr || data.empty() || sig.empty())
      return Err("verifypkcs1v15: 0-length data or sig or non-null digest");
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1)
      return Wrap(errorFromErrorQueue(), "verifypkcs1v15: fail to init verify, {}");
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
      return Wrap(errorFromErrorQueue(), "verifypkcs1v15: fail to do one-shot verify, {}");
    return {};
  }
  if (EVP_DigestInit(ctx.get(), method) != 1)
    return Wrap(errorFromErrorQueue(), "verifypkcs1v15: fail to init verify, {}");
  if (!data.empty() && EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1)
    return Wrap(errorFromErrorQueue(), "verifypkcs1v15: fail to update verify, {}");
  if (sig.size() > UINT_MAX || EVP_VerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                                               static_cast<unsigned int>(sig.size()), key_) != 1)
    return Wrap(errorFromErrorQueue(), "verifypkcs1v15: fail to finalize verify, {}");
  return {};
}

}  // namespace nuvaro::openssl
