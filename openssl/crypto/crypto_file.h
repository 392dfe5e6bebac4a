#pragma once
// The encrypted-file container: every user file at rest while encryption is on.
//
//   offset 0   24 bytes  signature "nuvaro Crypto v1.0.0    "
//   offset 24   8 bytes  plaintext size, signed 64-bit big-endian
//   offset 32  16 bytes per block: plaintext block j encrypted on its own
//              (AES-128-ECB, no IV) at 32 + 16*j
//
// The size field is the truth; bytes of the last block past it are not
// content. After an operation that touched the end, the ciphertext ends as a
// PKCS#7-padded encryption of the whole content would (a whole padding block
// when the size is a multiple of 16), so it is 16*(size/16 + 1) bytes long.
//
// How to use a CryptoFile (the gateway makes one per open handle):
//   - It works on a descriptor the caller opened (read-write for Write and
//     Truncate) and never closes it. EncryptFile and DecryptFile open and
//     close their own files by path.
//   - One caller at a time per CryptoFile: it keeps scratch state. Several
//     CryptoFiles over one file may read at the same time.
//   - Operations that change a file (Write, Truncate) must be serialised by
//     the caller across every handle of that file; the container has no lock.
//   - The plaintext size must be the same for every handle of a file. Bind
//     all of them to one SharedSize (ShareSize) that the caller keeps per open
//     file; its value is loaded by Encrypted and kept current by Write,
//     Truncate and WriteHeader. Without a bound size each Read, Write and
//     Truncate re-reads the size from the header on disk first (one 32-byte
//     read), which is always current but costs a system call.
//   - Gaps read as zeros: a Write past the end and a Truncate that grows the
//     file fill the new range with encrypted zero bytes.
//   - A Write or Truncate that grows the container and fails part way (a
//     full disk, a file size limit) cuts it back to what it was.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "openssl/crypto/aes/block_cipher.h"
#include "platform/error/error.h"

namespace nuvaro::crypto {

using aes::BlockCipher;
using aes::Bytes;
using aes::ByteView;

inline constexpr std::string_view kSignature = "nuvaro Crypto v1.0.0    ";

// The largest plaintext size, and the end of any range: the padded container
// must still fit in a file offset.
inline constexpr int64_t kMaxSize = INT64_MAX - 64;

// Whether a container can hold `size` plaintext bytes ("invalid size"), and a
// range of `len` bytes at `offset` ("invalid range"). The errno says why, as a
// filesystem answers: EINVAL below 0, EFBIG past kMaxSize.
Result<void> ValidSize(int64_t size);
Result<void> ValidRange(int64_t offset, size_t len);

struct CryptoFileHeader {
  Bytes Sign;            // JSON key "sign"
  int64_t FileSize = 0;  // JSON key "fileSize"
  int lenSign = 0;
  int64_t lenHdr = 0;

  // True: the file is a container and FileSize its plaintext size. False: a
  // plain file (shorter than 32 bytes, or another signature) and FileSize its
  // size on disk, or FileSize unchanged when its status cannot be read.
  bool Read(int fd);
  // The same with the file's status already at hand.
  bool Read(int fd, const struct stat& st);
  // Writes the signature and `size`. An existing container is rewritten and
  // an empty plain file becomes one; a plain file with content is refused.
  // `empty`: the caller knows the file is empty (no look at it first).
  Result<void> Write(int fd, int64_t size, bool empty = false);
  int64_t Size() const { return lenHdr; }
};

CryptoFileHeader NewCryptoFileHeader();

class CryptoFile {
 public:
  using SharedSize = std::atomic<int64_t>;

  // Where a plaintext range lies in the file: the covering blocks from file
  // position `start`, `length` bytes long, the range beginning `inBlock` bytes
  // into the first. A range of count 0 still covers one block.
  struct BlockSpan {
    int64_t start, length, inBlock;
  };

  CryptoFile(std::unique_ptr<BlockCipher> cipher, CryptoFileHeader header);

  // Binds the plaintext size to the cell every handle of the file shares.
  void ShareSize(std::shared_ptr<SharedSize> size);

  // Whether the open file is a container; loads its plaintext size. Called
  // once when the file is opened.
  bool Encrypted(int fd);
  // The header with the current size.
  CryptoFileHeader Header() const;
  int BlockSize() const;
  void NewCtx();

  // Writes a header of `size` (the gateway gives every new file one);
  // `empty` as for CryptoFileHeader::Write.
  Result<void> WriteHeader(int fd, int64_t size, bool empty = false);

  // Up to buf.size() plaintext bytes from `offset`; fewer at the end, 0 at
  // exactly the end; EndOfStream when the offset lies beyond it.
  Result<size_t> Read(int fd, int64_t offset, std::span<uint8_t> buf);
  // Writes `data` at `offset`; true when the write reached or passed the
  // previous end (the size is then offset + data.size()).
  Result<bool> Write(int fd, int64_t offset, ByteView data);
  // The container then holds exactly `size` plaintext bytes; a plain file is
  // simply truncated.
  Result<void> Truncate(int fd, int64_t size);

  // `dst` receives the container of `src` (nothing is done when `src`
  // already is one).
  Result<void> EncryptFile(const std::string& src, const std::string& dst);
  // `dst` (created 0600 when missing) receives the plaintext of container
  // `src`, cut to its size.
  Result<bool> DecryptFile(const std::string& src, const std::string& dst);

  BlockSpan cipherBlock(int64_t offset, int64_t count) const;

 private:
  Result<int64_t> currentSize(int fd);
  void setSize(int64_t s);
  Result<size_t> readAt(int fd, int64_t offset, std::span<uint8_t> buf, int64_t size);
  Result<void> presentBlock(int fd, int64_t block, int64_t size, uint8_t* out);
  Result<void> fillZeros(int fd, int64_t size, int64_t to);
  Result<void> writeSize(int fd, int64_t size);
  Result<void> ensureConstants();

  // Puts the end of a container back as it was before a change that grew
  // it failed part way: the old last blocks, the header's size and the length.
  class TailGuard;

  std::unique_ptr<BlockCipher> cipher_;
  CryptoFileHeader header_;
  std::shared_ptr<SharedSize> shared_;
  bool isContainer_ = false;
  // E(16 zero bytes) and E(one whole PKCS#7 padding block), made once.
  bool haveConstants_ = false;
  uint8_t zeroBlock_[16] = {};
  uint8_t padBlock_[16] = {};
  // The end of the file as this object's last growing Write left it, so the
  // next one need not read it back: valid while no change went through any
  // container object of the process since (their count is `changes`).
  struct Tail {
    uint64_t changes = 0;
    int fd = -1;
    int64_t size = -1;       // plaintext size
    int64_t len = 0;         // file length
    uint8_t bytes[16] = {};  // the file's last block
  } tail_;
};

CryptoFile NewCryptoFile(std::unique_ptr<BlockCipher> cipher, CryptoFileHeader header);

}  // namespace nuvaro::crypto
