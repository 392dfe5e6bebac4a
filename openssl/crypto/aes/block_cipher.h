#pragma once
// The cipher interface of the encrypted-file container.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/error/error.h"

namespace nuvaro::aes {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class BlockCipher {
 public:
  virtual ~BlockCipher() = default;

  virtual int BlockSize() const = 0;
  // Chunk by chunk: a chunk that is not final may leave state in the running
  // context for the next; a final chunk ends the message (and, decrypting,
  // checks and strips its PKCS#7 padding).
  virtual Result<Bytes> Decrypt(ByteView data, bool final) = 0;
  virtual Result<Bytes> Encrypt(ByteView data, bool final) = 0;
  virtual Result<void> Init(ByteView key, std::optional<ByteView> iv) = 0;
  // Drops the running contexts: the next Encrypt or Decrypt starts afresh.
  virtual void NewCtx() = 0;

  // Random access: `len` bytes of whole blocks, no padding, every call a
  // message of its own whatever came before (the running contexts of
  // Encrypt/Decrypt are not touched). `out` may equal `in`, but must not
  // otherwise overlap it.
  virtual Result<void> EncryptBlocks(const uint8_t* in, uint8_t* out, size_t len) = 0;
  virtual Result<void> DecryptBlocks(const uint8_t* in, uint8_t* out, size_t len) = 0;
};

}  // namespace nuvaro::aes
