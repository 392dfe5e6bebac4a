#pragma once
// Sequential access to the encrypted-file container for transfers: a writer
// that encrypts content as it arrives (an upload never puts plaintext on the
// disk) and a reader that answers any plaintext range from the blocks that
// cover it (a download never makes a plaintext copy).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "openssl/crypto/aes/block_cipher.h"
#include "openssl/crypto/crypto_file.h"
#include "platform/error/error.h"

namespace nuvaro::crypto {

// Writes the container of a stream of content into an empty file, from the
// front to the end: the finished file is byte for byte what EncryptFile makes
// of the same content. One caller at a time.
class ContainerWriter {
 public:
  // `fd` is an empty file open for writing; it is borrowed, never closed.
  // The header (size 0) is written at once. A file with content is refused
  // with "not empty file".
  static Result<ContainerWriter> Start(int fd, std::unique_ptr<BlockCipher> cipher);

  // Encrypts every whole block; up to 15 bytes wait for the next call or for
  // Finish. Ciphertext goes out in writes of up to 1 MiB, so a failure to
  // write may surface on a later call.
  Result<void> Write(ByteView data);
  // Writes the padded last block and records the size in the header. The
  // writer takes nothing more afterwards.
  Result<void> Finish();

  // Plaintext bytes taken so far.
  int64_t Size() const { return size_; }

 private:
  ContainerWriter(int fd, std::unique_ptr<BlockCipher> cipher);
  Result<void> put(const uint8_t* plain, size_t len);
  Result<void> flush();

  int fd_ = -1;
  std::unique_ptr<BlockCipher> cipher_;
  int64_t size_ = 0;
  int64_t pos_ = 0;  // file position of the next block
  uint8_t carry_[16] = {};
  size_t carryLen_ = 0;
  bool finished_ = false;
  std::vector<uint8_t> out_;  // ciphertext staging
  size_t outLen_ = 0;
};

// Reads the plaintext of a container by ranges. The size is the header's at
// Open: the reader serves exactly that many bytes, and a file cut short of
// it is an error rather than a short answer. One caller at a time.
class ContainerReader {
 public:
  // `fd` is the container, open for reading; borrowed, never closed. A plain
  // file is refused with "not ecrypted file" (kind Invalid).
  static Result<ContainerReader> Open(int fd, std::unique_ptr<BlockCipher> cipher);

  int64_t Size() const { return size_; }

  // min(buf.size(), Size() - offset) plaintext bytes from `offset`; 0 at or
  // beyond the end.
  Result<size_t> ReadAt(int64_t offset, std::span<uint8_t> buf);

 private:
  ContainerReader(int fd, CryptoFile cf, int64_t size);

  int fd_ = -1;
  CryptoFile cf_;
  int64_t size_ = 0;
};

}  // namespace nuvaro::crypto
