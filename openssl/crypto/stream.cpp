/*
 * Streams content into and out of the encrypted-file container: a 32-byte header (signature, then
 * the size as eight big-endian bytes) followed by 16-byte cipher blocks. Write hands whole blocks
 * to put, which encrypts them into a staging buffer that flush writes at pos_; Finish pads the
 * rest and records the real size last. ReadAt gathers a range through repeated CryptoFile::Read
 * calls.
 */
#include "openssl/crypto/stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/io/io.h"

namespace nuvaro::crypto {

namespace {

constexpr size_t B = 16;
constexpr int64_t H = 32;
// Ciphertext bytes per system call.
constexpr size_t kStage = size_t{1} << 20;

// Fills from the last byte to the first, so the low byte lands in p[7]: 258 gives six zero bytes,
// then 1 and 2.
void putBE64(uint8_t* p, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i, u >>= 8) p[i] = static_cast<uint8_t>(u);
}

}  // namespace

// ---- writer ----

ContainerWriter::ContainerWriter(int fd, std::unique_ptr<BlockCipher> cipher)
    : fd_(fd), cipher_(std::move(cipher)), pos_(H) {}

Result<ContainerWriter> ContainerWriter::Start(int fd, std::unique_ptr<BlockCipher> cipher) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(SysError("stat", errno));
  if (st.st_size != 0) return Err("not empty file");
  uint8_t hdr[H];
  std::memcpy(hdr, kSignature.data(), kSignature.size());
  // The size stays 0 until Finish, so a stream that is broken off leaves a header that promises no
  // content.
  putBE64(hdr + kSignature.size(), 0);
  if (auto r = io::PWriteAll(fd, hdr, sizeof hdr, 0); !r) return Wrap(r.error(), "fail to write header signature, {}");
  return ContainerWriter(fd, std::move(cipher));
}

// Encrypts whole blocks of `plain` (len a multiple of 16) into the staging
// buffer, writing it out whenever it fills: large writes, whatever the size
// of the pieces the content arrives in.
Result<void> ContainerWriter::put(const uint8_t* plain, size_t len) {
  if (out_.size() < kStage) out_.resize(kStage);
  while (len > 0) {
    // len and kStage are both multiples of 16, so outLen_ is one too and a block is never split
    // between two flushes.
    const size_t n = std::min(len, kStage - outLen_);
    if (auto r = cipher_->EncryptBlocks(plain, out_.data() + outLen_, n); !r) return r;
    outLen_ += n;
    plain += n;
    len -= n;
    if (outLen_ == kStage) {
      if (auto r = flush(); !r) return r;
    }
  }
  return {};
}

Result<void> ContainerWriter::flush() {
  if (outLen_ == 0) return {};
  if (auto r = io::PWriteAll(fd_, out_.data(), outLen_, pos_); !r) return r;
  // Only a completed write moves pos_ and empties the buffer; after a failure the same bytes are
  // still staged for the same position.
  pos_ += static_cast<int64_t>(outLen_);
  outLen_ = 0;
  return {};
}

Result<void> ContainerWriter::Write(ByteView data) {
  if (finished_) return Err(ErrKind::Closed, "container already finished");
  const uint8_t* p = data.data();
  size_t n = data.size();
  // With 10 bytes carried and 40 arriving, 6 complete the carried block, 32 go on as two whole
  // blocks and 2 wait in carry_.
  if (carryLen_ > 0) {
    const size_t take = std::min(n, B - carryLen_);
    std::memcpy(carry_ + carryLen_, p, take);
    carryLen_ += take;
    p += take;
    n -= take;
    if (carryLen_ < B) {
      size_ += static_cast<int64_t>(take);
      return {};
    }
    if (auto r = put(carry_, B); !r) return r;
    carryLen_ = 0;
    size_ += static_cast<int64_t>(take);
  }
  const size_t whole = n / B * B;
  if (whole > 0) {
    if (auto r = put(p, whole); !r) return r;
    size_ += static_cast<int64_t>(whole);
  }
  std::memcpy(carry_, p + whole, n - whole);
  carryLen_ = n - whole;
  size_ += static_cast<int64_t>(n - whole);
  return {};
}

Result<void> ContainerWriter::Finish() {
  if (finished_) return Err(ErrKind::Closed, "container already finished");
  // Set before any work, so a Finish that fails cannot be repeated and pad the content twice.
  finished_ = true;
  // An empty content is the header alone; any other ends with its PKCS#7
  // padding (a whole block when the size is a multiple of 16).
  if (size_ > 0) {
    // carryLen_ is at most 15 here: 5 carried bytes are followed by eleven bytes of value 11, and
    // none by sixteen of value 16.
    std::memset(carry_ + carryLen_, static_cast<int>(B - carryLen_), B - carryLen_);
    if (auto r = put(carry_, B); !r) return r;
  }
  if (auto r = flush(); !r) return r;
  uint8_t be[8];
  putBE64(be, size_);
  if (auto r = io::PWriteAll(fd_, be, sizeof be, static_cast<int64_t>(kSignature.size())); !r)
    return Wrap(r.error(), "fail to write file size in header, {}");
  return {};
}

// ---- reader ----

ContainerReader::ContainerReader(int fd, CryptoFile cf, int64_t size) : fd_(fd), cf_(std::move(cf)), size_(size) {}

Result<ContainerReader> ContainerReader::Open(int fd, std::unique_ptr<BlockCipher> cipher) {
  CryptoFile cf(std::move(cipher), NewCryptoFileHeader());
  // A size cell of its own: the size stays the one read here.
  cf.ShareSize(std::make_shared<CryptoFile::SharedSize>(0));
  if (!cf.Encrypted(fd)) return Err(ErrKind::Invalid, "not ecrypted file");
  const int64_t size = cf.Header().FileSize;
  if (size < 0) return Errf(ErrKind::Invalid, "invalid file size in header, size={}", size);
  return ContainerReader(fd, std::move(cf), size);
}

Result<size_t> ContainerReader::ReadAt(int64_t offset, std::span<uint8_t> buf) {
  if (offset < 0) return Errf(ErrKind::Invalid, "invalid range, offset={} len={}", offset, buf.size());
  if (offset >= size_ || buf.empty()) return 0;
  // With size 20, offset 16 and a 10-byte buffer, want is 4.
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - offset));
  size_t got = 0;
  // Read may answer fewer bytes than asked, so each round continues where the last one stopped.
  while (got < want) {
    auto n = cf_.Read(fd_, offset + static_cast<int64_t>(got), buf.subspan(got, want - got));
    if (!n && !n.error().Is(ErrKind::EndOfStream)) return std::unexpected(std::move(n.error()));
    if (!n || *n == 0)
      return Errf("fail to read encrypted file, it ends before its size, offset={} size={}",
                  offset + static_cast<int64_t>(got), size_);
    got += *n;
  }
  return got;
}

}  // namespace nuvaro::crypto
