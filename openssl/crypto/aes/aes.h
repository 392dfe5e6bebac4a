#pragma once
// AES with a 128-bit key: ECB without an IV (how the container uses it), CBC
// with one. Keeps one encryption and one decryption context between calls so
// a file can be fed chunk by chunk; used by one caller at a time.

#include <cstdint>
#include <optional>

#include "openssl/cipher.h"
#include "openssl/crypto/aes/block_cipher.h"

namespace nuvaro::aes {

// The key made exactly 16 bytes long: a shorter one is filled with ASCII "0",
// a longer one cut.
Bytes normalizeKeySize(ByteView key);

class AES128 final : public BlockCipher {
 public:
  int BlockSize() const override { return blockSize_; }
  Result<Bytes> Decrypt(ByteView data, bool final) override;
  Result<Bytes> Encrypt(ByteView data, bool final) override;
  Result<void> Init(ByteView key, std::optional<ByteView> iv) override;
  void NewCtx() override;
  Result<void> EncryptBlocks(const uint8_t* in, uint8_t* out, size_t len) override;
  Result<void> DecryptBlocks(const uint8_t* in, uint8_t* out, size_t len) override;

  const Bytes& Key() const { return key_; }
  const openssl::Cipher& GetCipher() const { return cipher_; }

 private:
  const uint8_t* ivPtr() const { return iv_ ? iv_->data() : nullptr; }
  std::optional<ByteView> ivView() const { return iv_ ? std::optional<ByteView>(*iv_) : std::nullopt; }
  template <class Ctx>
  Result<void> start(std::optional<Ctx>& ctx, unsigned& gen, bool padding);

  Bytes key_;
  std::optional<Bytes> iv_;
  int blockSize_ = 0;
  openssl::Cipher cipher_;

  // A dropped context is kept allocated and reset when next needed; `running`
  // tells whether it is in the middle of a message. A context keyed before the
  // last Init (generation differs) is made anew.
  unsigned gen_ = 0;
  std::optional<openssl::EncryptionCipherCtx> ctxEnc_;
  std::optional<openssl::DecryptionCipherCtx> ctxDec_;
  unsigned encGen_ = 0, decGen_ = 0;
  bool encRunning_ = false, decRunning_ = false;

  std::optional<openssl::EncryptionCipherCtx> blkEnc_;
  std::optional<openssl::DecryptionCipherCtx> blkDec_;
  unsigned blkEncGen_ = 0, blkDecGen_ = 0;
  bool blkEncDirty_ = false, blkDecDirty_ = false;
};

}  // namespace nuvaro::aes
