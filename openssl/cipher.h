#pragma once
// Cipher handles and one-direction cipher contexts over OpenSSL's EVP layer.
//
// A Cipher borrows an OpenSSL cipher object that lives for the whole process
// (looked up once by name and kept). An EncryptionCipherCtx or
// DecryptionCipherCtx owns one EVP_CIPHER_CTX: it is made ready with its
// cipher, key and IV, fed by any number of updates and ended by one final.
// Reset() makes it ready again for the next message without a new allocation.
// A context is used by one caller at a time; a Cipher from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "platform/error/error.h"

namespace nuvaro::openssl {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using NID = int;

class Cipher {
 public:
  Cipher() = default;
  explicit Cipher(const EVP_CIPHER* p) : ptr_(p) {}

  const EVP_CIPHER* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  NID Nid() const;
  Result<std::string> ShortName() const;
  int BlockSize() const;
  int KeySize() const;
  int IVSize() const;

 private:
  const EVP_CIPHER* ptr_ = nullptr;
};

// The cipher OpenSSL knows by this name ("aes-128-ecb"); "Cipher <name> not
// found" otherwise. Each name is fetched from the provider once per process.
Result<Cipher> GetCipherByName(std::string_view name);

// "NID <n> not found" when OpenSSL has no short name for it.
Result<std::string> Nid2ShortName(NID nid);

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// What both directions answer.
class cipherCtx {
 public:
  int BlockSize() const;
  int KeySize() const;
  int IVSize() const;
  openssl::Cipher Cipher() const;
  void SetPadding(bool pad);
  EVP_CIPHER_CTX* get() const { return ctx_.get(); }

 protected:
  explicit cipherCtx(CipherCtxPtr c) : ctx_(std::move(c)) {}
  CipherCtxPtr ctx_;
};

class EncryptionCipherCtx : public cipherCtx {
 public:
  explicit EncryptionCipherCtx(CipherCtxPtr c) : cipherCtx(std::move(c)) {}

  Result<Bytes> EncryptUpdate(ByteView in);
  Result<Bytes> EncryptFinal();

  // The same into a caller buffer: `out` holds in.size() + BlockSize() bytes
  // (one block for the final). Answers the number of bytes written.
  Result<size_t> EncryptUpdateTo(ByteView in, uint8_t* out);
  Result<size_t> EncryptFinalTo(uint8_t* out);

  // Ready for a new message under the same key; `iv` restarts a chaining mode
  // (nullptr keeps the cipher's none).
  Result<void> Reset(const uint8_t* iv);
};

class DecryptionCipherCtx : public cipherCtx {
 public:
  explicit DecryptionCipherCtx(CipherCtxPtr c) : cipherCtx(std::move(c)) {}

  // Padding switched on checks and strips PKCS#7 in the final; it stays in
  // force for the following final.
  Result<Bytes> DecryptUpdate(ByteView in, bool padding);
  Result<Bytes> DecryptFinal();

  Result<size_t> DecryptUpdateTo(ByteView in, bool padding, uint8_t* out);
  Result<size_t> DecryptFinalTo(uint8_t* out);

  Result<void> Reset(const uint8_t* iv);
};

// A key or IV that is absent is not applied; one that is given must have the
// cipher's length.
Result<EncryptionCipherCtx> NewEncryptionCipherCtx(const Cipher& c, std::optional<ByteView> key,
                                                   std::optional<ByteView> iv);
Result<DecryptionCipherCtx> NewDecryptionCipherCtx(const Cipher& c, std::optional<ByteView> key,
                                                   std::optional<ByteView> iv);

}  // namespace nuvaro::openssl
