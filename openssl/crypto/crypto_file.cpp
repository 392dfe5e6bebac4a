#include "openssl/crypto/crypto_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "platform/io/io.h"

namespace nuvaro::crypto {

namespace {

constexpr int64_t B = 16;  // AES block
constexpr int64_t H = 32;  // header
constexpr int kLenSign = 24;
static_assert(kMaxSize <= std::numeric_limits<int64_t>::max() - 4 * B, "a padded container fits in a file offset");
// Encrypted bytes per system call; also bounds the per-thread scratch.
constexpr size_t kChunk = size_t{1} << 20;
// Whole-file conversions stream in chunks of this size.
constexpr size_t kCopyChunk = size_t{256} << 10;

// Changes made through any container object of the process: a change counts
// itself before it touches a file, so an object whose remembered file end
// carries the count still current knows nothing has changed that end since.
std::atomic<uint64_t> g_changes{0};

// Ciphertext staging for writes, one per thread: CryptoFiles of one file may
// run on several threads, and an idle open file holds no buffer.
uint8_t* scratch(size_t n) {
  thread_local std::vector<uint8_t> buf;
  if (buf.size() < n) buf.resize(n);
  return buf.data();
}

struct Io {
  size_t n = 0;  // bytes moved
  int err = 0;   // errno of the call that stopped short; 0 at end of file
};

void advance(iovec*& iov, int& cnt, size_t n) {
  while (cnt > 0 && n >= iov->iov_len) {
    n -= iov->iov_len;
    ++iov;
    --cnt;
  }
  if (cnt > 0 && n > 0) {
    iov->iov_base = static_cast<char*>(iov->iov_base) + n;
    iov->iov_len -= n;
  }
}

// Reads until the iovecs are full, the file ends or a call fails.
Io preadvFull(int fd, iovec* iov, int cnt, int64_t pos) {
  Io io;
  advance(iov, cnt, 0);
  while (cnt > 0) {
    const ssize_t r = ::preadv(fd, iov, cnt, pos);
    if (r < 0) {
      if (errno == EINTR) continue;
      io.err = errno;
      return io;
    }
    if (r == 0) return io;
    io.n += static_cast<size_t>(r);
    pos += r;
    advance(iov, cnt, static_cast<size_t>(r));
  }
  return io;
}

Io preadFull(int fd, void* buf, size_t len, int64_t pos) {
  iovec v{buf, len};
  return preadvFull(fd, &v, 1, pos);
}

// Writes every iovec or stops at the first failing call.
Io pwritevFull(int fd, iovec* iov, int cnt, int64_t pos) {
  Io io;
  advance(iov, cnt, 0);
  while (cnt > 0) {
    const ssize_t r = ::pwritev(fd, iov, cnt, pos);
    if (r < 0) {
      if (errno == EINTR) continue;
      io.err = errno;
      return io;
    }
    if (r == 0) {
      io.err = EIO;
      return io;
    }
    io.n += static_cast<size_t>(r);
    pos += r;
    advance(iov, cnt, static_cast<size_t>(r));
  }
  return io;
}

Io pwriteFull(int fd, const void* buf, size_t len, int64_t pos) {
  iovec v{const_cast<void*>(buf), len};
  return pwritevFull(fd, &v, 1, pos);
}

// The last B bytes an iovec list holds (it holds at least B).
void lastBytes(const iovec* iov, int cnt, uint8_t* out) {
  size_t need = B;
  for (int i = cnt - 1; i >= 0 && need > 0; --i) {
    const size_t take = std::min(need, iov[i].iov_len);
    std::memcpy(out + need - take, static_cast<const uint8_t*>(iov[i].iov_base) + iov[i].iov_len - take, take);
    need -= take;
  }
}

void putBE64(uint8_t* p, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i, u >>= 8) p[i] = static_cast<uint8_t>(u);
}

int64_t getBE64(const uint8_t* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  return static_cast<int64_t>(u);
}

// PKCS#7: the block's bytes from `used` on carry the count of padding bytes.
void pad(uint8_t* block, int64_t used) {
  std::memset(block + used, static_cast<int>(B - used), static_cast<size_t>(B - used));
}

// The ciphertext length of a padded container body of `size` bytes.
int64_t bodyLength(int64_t size) { return B * (size / B + 1); }

using io::Fd;

Error sysErr(std::string_view op, int err) { return SysError(op, err ? err : EIO); }

}  // namespace

Result<void> ValidSize(int64_t size) {
  if (size >= 0 && size <= kMaxSize) return {};
  return Err(ErrKind::Invalid, fmt::format("invalid size, size={}", size), size < 0 ? EINVAL : EFBIG);
}

Result<void> ValidRange(int64_t offset, size_t len) {
  const auto n = static_cast<int64_t>(std::min<size_t>(len, kMaxSize + 1));
  if (offset >= 0 && n <= kMaxSize && offset <= kMaxSize - n) return {};
  return Err(ErrKind::Invalid, fmt::format("invalid range, offset={} len={}", offset, len),
             offset < 0 ? EINVAL : EFBIG);
}

// ---- header ----

CryptoFileHeader NewCryptoFileHeader() {
  CryptoFileHeader h;
  h.Sign.assign(kSignature.begin(), kSignature.end());
  h.FileSize = 0;
  h.lenSign = kLenSign;
  h.lenHdr = H;
  return h;
}

bool CryptoFileHeader::Read(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return Read(fd, st);
}

bool CryptoFileHeader::Read(int fd, const struct stat& st) {
  // A file shorter than a header is plain: nothing to read.
  uint8_t buf[H];
  if (st.st_size >= H && lenSign > 0 && lenSign <= kLenSign && Sign.size() == static_cast<size_t>(lenSign)) {
    const Io io = preadFull(fd, buf, sizeof buf, 0);
    if (io.n == sizeof buf && std::memcmp(buf, Sign.data(), Sign.size()) == 0) {
      FileSize = getBE64(buf + kLenSign);
      return true;
    }
  }
  FileSize = st.st_size;
  return false;
}

Result<void> CryptoFileHeader::Write(int fd, int64_t size, bool empty) {
  if (lenHdr == 0) return Err("type(CryptoFileHeader) not initialized");
  if (!empty && !Read(fd) && FileSize > 0) return Err("not empty file");
  // Signature and size in one call.
  uint8_t hdr[kLenSign + 8];
  const size_t len = static_cast<size_t>(lenSign) + 8;
  std::memcpy(hdr, Sign.data(), static_cast<size_t>(lenSign));
  putBE64(hdr + lenSign, size);
  const Io io = pwriteFull(fd, hdr, len, 0);
  if (io.n < static_cast<size_t>(lenSign)) {
    if (io.err) return Wrap(sysErr("write", io.err), "fail to write header signature, {}");
    return Errf("fail to write header signature, leng of written is diff, written={} lenSign={}", io.n, lenSign);
  }
  if (io.err) return Wrap(sysErr("write", io.err), "fail to write file size in header, {}");
  if (io.n != len)
    return Errf("fail to write file size in header, leng of written is diff, written={} len=8", io.n - lenSign);
  FileSize = size;
  return {};
}

// ---- container ----

class CryptoFile::TailGuard {
 public:
  // The end as the object's last growing write left it when nothing has
  // changed since; otherwise one read for a file in its usual form, which
  // ends inside the two blocks read: what they give is its length. The size
  // field goes back to the size the container had.
  TailGuard(CryptoFile& cf, int fd, int64_t size, uint64_t changes) : cf_(cf), fd_(fd), size_(size) {
    pos_ = H + B * (size / B);
    putBE64(hdr_, size);
    const Tail& t = cf.tail_;
    if (t.changes == changes && t.fd == fd && t.size == size && t.len == pos_ + B) {
      std::memcpy(tail_, t.bytes, B);
      n_ = B;
      len_ = t.len;
      armed_ = true;
      return;
    }
    const Io io = preadFull(fd, tail_, sizeof tail_, pos_);
    if (io.err != 0) return;
    n_ = io.n;
    if (n_ > 0 && n_ < sizeof tail_) {
      len_ = pos_ + static_cast<int64_t>(n_);
    } else {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return;
      len_ = st.st_size;
    }
    armed_ = true;
  }
  int64_t Length() const { return armed_ ? len_ : -1; }
  TailGuard(const TailGuard&) = delete;
  TailGuard& operator=(const TailGuard&) = delete;
  void Commit() { armed_ = false; }
  ~TailGuard() {
    if (!armed_) return;
    // Best effort: these rewrite bytes in place and shrink, which a full
    // disk still allows.
    (void)pwriteFull(fd_, tail_, n_, pos_);
    (void)::ftruncate(fd_, len_);
    (void)pwriteFull(fd_, hdr_, sizeof hdr_, kLenSign);
    cf_.setSize(size_);
  }

 private:
  CryptoFile& cf_;
  int fd_;
  int64_t size_;
  int64_t len_ = 0, pos_ = 0;
  size_t n_ = 0;
  uint8_t tail_[2 * B] = {};
  uint8_t hdr_[8] = {};
  bool armed_ = false;
};

CryptoFile::CryptoFile(std::unique_ptr<BlockCipher> cipher, CryptoFileHeader header)
    : cipher_(std::move(cipher)), header_(std::move(header)) {}

CryptoFile NewCryptoFile(std::unique_ptr<BlockCipher> cipher, CryptoFileHeader header) {
  return CryptoFile(std::move(cipher), std::move(header));
}

void CryptoFile::ShareSize(std::shared_ptr<SharedSize> size) { shared_ = std::move(size); }

void CryptoFile::setSize(int64_t s) {
  header_.FileSize = s;
  if (shared_) shared_->store(s, std::memory_order_release);
}

bool CryptoFile::Encrypted(int fd) {
  isContainer_ = header_.Read(fd);
  setSize(header_.FileSize);
  return isContainer_;
}

CryptoFileHeader CryptoFile::Header() const {
  CryptoFileHeader h = header_;
  if (shared_) h.FileSize = shared_->load(std::memory_order_acquire);
  return h;
}

int CryptoFile::BlockSize() const { return cipher_->BlockSize(); }

void CryptoFile::NewCtx() { cipher_->NewCtx(); }

Result<void> CryptoFile::WriteHeader(int fd, int64_t size, bool empty) {
  g_changes.fetch_add(1, std::memory_order_acq_rel);
  if (auto r = header_.Write(fd, size, empty); !r) return r;
  isContainer_ = true;
  setSize(size);
  return {};
}

CryptoFile::BlockSpan CryptoFile::cipherBlock(int64_t offset, int64_t count) const {
  const int64_t start = H + B * (offset / B);
  int64_t end = H + B * ((offset + count) / B);
  if (end == start || (offset + count) % B > 0) end += B;
  return {start, end - start, offset % B};
}

Result<int64_t> CryptoFile::currentSize(int fd) {
  int64_t s;
  if (shared_) {
    s = shared_->load(std::memory_order_acquire);
  } else {
    // Without a shared size the header on disk is what every handle sees.
    uint8_t buf[H];
    const Io io = preadFull(fd, buf, sizeof buf, 0);
    if (io.n == sizeof buf && header_.lenSign > 0 && header_.Sign.size() == static_cast<size_t>(header_.lenSign) &&
        std::memcmp(buf, header_.Sign.data(), header_.Sign.size()) == 0) {
      header_.FileSize = getBE64(buf + kLenSign);
      isContainer_ = true;
    }
    s = header_.FileSize;
  }
  if (s < 0 || s > kMaxSize) return Errf(ErrKind::Invalid, "invalid file size in header, size={}", s);
  return s;
}

Result<void> CryptoFile::ensureConstants() {
  if (haveConstants_) return {};
  uint8_t zero[B] = {}, padding[B];
  pad(padding, 0);
  if (auto r = cipher_->EncryptBlocks(zero, zeroBlock_, B); !r) return r;
  if (auto r = cipher_->EncryptBlocks(padding, padBlock_, B); !r) return r;
  haveConstants_ = true;
  return {};
}

Result<void> CryptoFile::writeSize(int fd, int64_t size) {
  uint8_t be[8];
  putBE64(be, size);
  const Io io = pwriteFull(fd, be, sizeof be, kLenSign);
  if (io.n != sizeof be) return Wrap(sysErr("write", io.err), "fail to write file size in header, {}");
  setSize(size);
  return {};
}

// The present plaintext of `block`; bytes at or past `size` are not content
// and come out as zeros, as does a block the file does not hold in full.
Result<void> CryptoFile::presentBlock(int fd, int64_t block, int64_t size, uint8_t* out) {
  std::memset(out, 0, B);
  if (B * block >= size) return {};
  const Io io = preadFull(fd, out, B, H + B * block);
  if (io.n < static_cast<size_t>(B)) {
    if (io.n == 0 && io.err) return std::unexpected(sysErr("read", io.err));
    std::memset(out, 0, B);
    return {};
  }
  if (auto r = cipher_->DecryptBlocks(out, out, B); !r) return r;
  const int64_t keep = size - B * block;
  if (keep < B) std::memset(out + keep, 0, static_cast<size_t>(B - keep));
  return {};
}

// Makes the plaintext range [size, to) read as zeros; `to` is a block edge
// past `size`. The old last block keeps its content and loses what followed
// it; every block after it becomes an encrypted zero block.
Result<void> CryptoFile::fillZeros(int fd, int64_t size, int64_t to) {
  if (auto r = ensureConstants(); !r) return r;
  int64_t block = size / B;
  if (size % B != 0) {
    uint8_t last[B];
    if (auto r = presentBlock(fd, block, size, last); !r) return Wrap(r.error(), "fail to read encrypted file, {}");
    if (auto r = cipher_->EncryptBlocks(last, last, B); !r) return r;
    const Io io = pwriteFull(fd, last, B, H + B * block);
    if (io.n != static_cast<size_t>(B)) return std::unexpected(sysErr("write", io.err));
    ++block;
  }
  const int64_t endBlock = to / B;
  if (block >= endBlock) return {};
  const size_t fill = static_cast<size_t>(std::min<int64_t>((endBlock - block) * B, kChunk));
  uint8_t* buf = scratch(fill);
  for (size_t i = 0; i < fill; i += B) std::memcpy(buf + i, zeroBlock_, B);
  for (int64_t pos = H + B * block, end = H + B * endBlock; pos < end;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(end - pos, static_cast<int64_t>(fill)));
    const Io io = pwriteFull(fd, buf, n, pos);
    if (io.n != n) return std::unexpected(sysErr("write", io.err));
    pos += static_cast<int64_t>(n);
  }
  return {};
}

Result<size_t> CryptoFile::Read(int fd, int64_t offset, std::span<uint8_t> buf) {
  if (offset < 0) {
    return Err(ErrKind::Invalid, fmt::format("invalid range, offset={} len={}", offset, buf.size()), EINVAL);
  }
  auto size = currentSize(fd);
  if (!size) return std::unexpected(std::move(size.error()));
  return readAt(fd, offset, buf, *size);
}

// Reads the covering blocks in one call: a partly wanted first block and a
// partly wanted last block land in small buffers, every whole block straight
// in the caller's buffer, where it is decrypted in place.
Result<size_t> CryptoFile::readAt(int fd, int64_t offset, std::span<uint8_t> buf, int64_t size) {
  if (offset > size) return Err(ErrKind::EndOfStream, "EOF");
  const int64_t count = std::min<int64_t>(static_cast<int64_t>(std::min<size_t>(buf.size(), kMaxSize)), size - offset);
  if (size == 0 || count == 0) return 0;

  const int64_t first = offset / B, last = (offset + count - 1) / B;
  const int64_t head = offset % B;
  const int64_t endInLast = offset + count - B * last;  // 1..B
  uint8_t hb[B], tb[B];
  iovec iov[3];
  int cnt = 0;
  int64_t headTake = 0;  // plaintext bytes taken from hb
  bool headBuf = false, tailBuf = false;
  if (first == last) {
    if (head == 0 && endInLast == B) {
      iov[cnt++] = {buf.data(), static_cast<size_t>(B)};
    } else {
      iov[cnt++] = {hb, static_cast<size_t>(B)};
      headBuf = true;
      headTake = count;
    }
  } else {
    if (head != 0) {
      iov[cnt++] = {hb, static_cast<size_t>(B)};
      headBuf = true;
      headTake = B - head;
    }
    const int64_t body = count - headTake - (endInLast < B ? endInLast : 0);
    if (body > 0) iov[cnt++] = {buf.data() + headTake, static_cast<size_t>(body)};
    if (endInLast < B) {
      iov[cnt++] = {tb, static_cast<size_t>(B)};
      tailBuf = true;
    }
  }

  const Io io = preadvFull(fd, iov, cnt, H + B * first);
  if (io.n == 0) {
    if (io.err) return std::unexpected(sysErr("read", io.err));
    return Err(ErrKind::EndOfStream, "EOF");
  }
  // A cut file gives what its whole blocks hold.
  const int64_t whole = static_cast<int64_t>(io.n) / B * B;
  const int64_t avail = std::clamp<int64_t>(whole - head, 0, count);
  if (avail == 0) return 0;

  int64_t done = 0;  // ciphertext bytes decrypted so far
  if (headBuf) {
    if (auto r = cipher_->DecryptBlocks(hb, hb, B); !r) return std::unexpected(std::move(r.error()));
    std::memcpy(buf.data(), hb + head, static_cast<size_t>(std::min(headTake, avail)));
    done = B;
  }
  const int64_t bodyLen = std::min<int64_t>(whole - done, count - headTake - (tailBuf ? endInLast : 0));
  if (bodyLen > 0) {
    uint8_t* p = buf.data() + headTake;
    if (auto r = cipher_->DecryptBlocks(p, p, static_cast<size_t>(bodyLen)); !r)
      return std::unexpected(std::move(r.error()));
    done += bodyLen;
  }
  if (tailBuf && whole - done >= B) {
    if (auto r = cipher_->DecryptBlocks(tb, tb, B); !r) return std::unexpected(std::move(r.error()));
    std::memcpy(buf.data() + count - endInLast, tb, static_cast<size_t>(endInLast));
  }
  return static_cast<size_t>(avail);
}

Result<bool> CryptoFile::Write(int fd, int64_t offset, ByteView data) {
  if (data.empty()) return false;
  if (auto r = ValidRange(offset, data.size()); !r) return std::unexpected(std::move(r.error()));
  const auto n = static_cast<int64_t>(data.size());
  auto sizeR = currentSize(fd);
  if (!sizeR) return std::unexpected(std::move(sizeR.error()));
  const int64_t size = *sizeR;
  const uint64_t seen = g_changes.load(std::memory_order_acquire);
  const uint64_t mine = g_changes.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (!isContainer_) {
    // Give the file its header before any block lands in it, so a plain file
    // with content is refused untouched.
    if (auto r = header_.Write(fd, size); !r) return std::unexpected(std::move(r.error()));
    isContainer_ = true;
    setSize(size);
  }
  if (auto r = ensureConstants(); !r) return std::unexpected(std::move(r.error()));

  const int64_t end = offset + n;
  const bool reachedEnd = end >= size;
  std::optional<TailGuard> guard;
  if (end > size) guard.emplace(*this, fd, size, seen);
  const int64_t first = offset / B, last = (end - 1) / B;
  if (B * first > size) {
    if (auto r = fillZeros(fd, size, B * first); !r) return std::unexpected(std::move(r.error()));
  }
  // When the covering blocks reach the end of the content they are written
  // as a padded end, so the container stays in its canonical form.
  const int64_t contentEnd = std::max(end, size);
  const bool final = B * (last + 1) >= contentEnd;
  const int64_t tail = contentEnd - B * last;  // content bytes of the last block when final
  const int64_t head = offset % B;
  const int64_t lastFill = end - B * last;  // bytes of data in the last block

  uint8_t hb[B], tb[B];
  const uint8_t* src = data.data();
  int64_t taken = 0;  // data bytes placed

  bool haveHead = false;
  if (first == last || head != 0) {
    if (head != 0 || lastFill < B) {
      if (auto r = presentBlock(fd, first, size, hb); !r) return Wrap(r.error(), "fail to read encrypted file, {}");
    }
    taken = first == last ? n : B - head;
    std::memcpy(hb + head, src, static_cast<size_t>(taken));
    if (first == last && final && tail < B) pad(hb, tail);
    if (auto r = cipher_->EncryptBlocks(hb, hb, B); !r) return std::unexpected(std::move(r.error()));
    haveHead = true;
  }
  bool haveTail = false;
  if (first != last && lastFill < B) {
    if (auto r = presentBlock(fd, last, size, tb); !r) return Wrap(r.error(), "fail to read encrypted file, {}");
    std::memcpy(tb, src + n - lastFill, static_cast<size_t>(lastFill));
    if (final && tail < B) pad(tb, tail);
    if (auto r = cipher_->EncryptBlocks(tb, tb, B); !r) return std::unexpected(std::move(r.error()));
    haveTail = true;
  }
  const bool padBlock = final && tail == B;

  // Whole blocks of data between them, encrypted chunk by chunk; the head
  // goes out with the first chunk, the tail and padding with the last.
  int64_t body = n - taken - (haveTail ? lastFill : 0);
  int64_t pos = H + B * first;
  bool sentHead = false;
  uint8_t lastBlock[B];  // the last block written, the file's new end
  do {
    const int64_t chunk = std::min<int64_t>(body, kChunk);
    iovec iov[4];
    int cnt = 0;
    size_t want = 0;
    if (haveHead && !sentHead) {
      iov[cnt++] = {hb, static_cast<size_t>(B)};
      sentHead = true;
    }
    if (chunk > 0) {
      uint8_t* out = scratch(static_cast<size_t>(chunk));
      if (auto r = cipher_->EncryptBlocks(src + taken, out, static_cast<size_t>(chunk)); !r)
        return std::unexpected(std::move(r.error()));
      iov[cnt++] = {out, static_cast<size_t>(chunk)};
      taken += chunk;
      body -= chunk;
    }
    if (body == 0) {
      if (haveTail) iov[cnt++] = {tb, static_cast<size_t>(B)};
      if (padBlock) iov[cnt++] = {padBlock_, static_cast<size_t>(B)};
    }
    for (int i = 0; i < cnt; ++i) want += iov[i].iov_len;
    if (body == 0) lastBytes(iov, cnt, lastBlock);
    const Io io = pwritevFull(fd, iov, cnt, pos);
    if (io.n != want) return std::unexpected(sysErr("write", io.err));
    pos += static_cast<int64_t>(want);
  } while (body > 0);

  if (!reachedEnd) return false;
  if (auto r = writeSize(fd, end); !r) return std::unexpected(std::move(r.error()));
  if (guard) {
    const int64_t before = guard->Length();
    guard->Commit();
    // The file now ends with the block just written, unless it ran on past
    // it, or another change came in meanwhile.
    if (before >= 0 && before <= pos && pos == H + B * (end / B) + B &&
        g_changes.load(std::memory_order_acquire) == mine) {
      tail_.changes = mine;
      tail_.fd = fd;
      tail_.size = end;
      tail_.len = pos;
      std::memcpy(tail_.bytes, lastBlock, B);
    }
  }
  return true;
}

Result<void> CryptoFile::Truncate(int fd, int64_t newSize) {
  if (auto r = ValidSize(newSize); !r) return r;
  const uint64_t seen = g_changes.fetch_add(1, std::memory_order_acq_rel);
  if (!header_.Read(fd)) {
    isContainer_ = false;
    if (::ftruncate(fd, newSize) != 0) return std::unexpected(SysError("truncate", errno));
    // The size of a plain file is its length: a later first write, which
    // turns an emptied file into a container, must not take the old one.
    setSize(newSize);
    return {};
  }
  isContainer_ = true;
  const int64_t size = header_.FileSize;
  if (size < 0 || size > kMaxSize) return Errf(ErrKind::Invalid, "invalid file size in header, size={}", size);
  setSize(size);
  cipher_->NewCtx();
  if (auto r = ensureConstants(); !r) return r;

  const int64_t q = newSize / B, rest = newSize % B, pos = H + B * q;
  uint8_t blk[B];
  if (auto r = presentBlock(fd, q, size, blk); !r)
    return Wrap(r.error(), "fail to read last strings, offset={} {}", pos);
  pad(blk, rest);
  if (auto r = cipher_->EncryptBlocks(blk, blk, B); !r) return r;

  // Shrinking records the new size first, growing last: whichever step a
  // failure stops at, the size never covers bytes that are not content;
  // growth that fails is undone.
  const bool grow = newSize > size;
  std::optional<TailGuard> guard;
  if (grow) guard.emplace(*this, fd, size, seen);
  if (!grow) {
    if (auto r = writeSize(fd, newSize); !r) return r;
  } else if (B * q > size) {
    if (auto r = fillZeros(fd, size, B * q); !r) return r;
  }
  const Io io = pwriteFull(fd, blk, B, pos);
  if (io.n != static_cast<size_t>(B)) return std::unexpected(sysErr("write", io.err));
  if (grow) {
    if (auto r = writeSize(fd, newSize); !r) return r;
  }
  if (::ftruncate(fd, pos + B) != 0) return std::unexpected(SysError("truncate", errno));
  if (guard) guard->Commit();
  return {};
}

Result<void> CryptoFile::EncryptFile(const std::string& src, const std::string& dst) {
  g_changes.fetch_add(1, std::memory_order_acq_rel);
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return Wrap(SysError("stat", src), "fail to get file info, path={}, {}", src);
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Wrap(SysError("open", src), "fail to open file, path={}, {}", src);
  if (header_.Read(in.get())) {
    isContainer_ = true;
    setSize(header_.FileSize);
    return {};
  }
  // Read-write, so the header check can tell a container left by an earlier
  // attempt (rewritten) from a plain file with content (refused).
  Fd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (out.get() < 0) return Wrap(SysError("open", dst), "fail to open file, path={}, {}", dst);
  const int64_t statSize = st.st_size;
  if (auto r = header_.Write(out.get(), statSize); !r) return r;
  if (auto r = ensureConstants(); !r) return r;

  // Encrypts until the end of the file, however long it turns out to be; a
  // partial block waits in front of the next chunk.
  std::vector<uint8_t> buf(kCopyChunk + B), enc(kCopyChunk + B);
  size_t carry = 0;
  int64_t total = 0, wpos = H;
  for (;;) {
    const Io io = preadFull(in.get(), buf.data() + carry, kCopyChunk, total);
    if (io.n == 0 && io.err) return std::unexpected(SysError("read", src, io.err));
    total += static_cast<int64_t>(io.n);
    const size_t have = carry + io.n;
    const bool atEnd = io.n == 0;
    size_t whole = have / B * B;
    // An empty source gives the header alone.
    if (atEnd && total > 0) {
      pad(buf.data() + whole, static_cast<int64_t>(have - whole));
      whole += B;
    }
    if (whole > 0) {
      if (auto r = cipher_->EncryptBlocks(buf.data(), enc.data(), whole); !r) return r;
      const Io w = pwriteFull(out.get(), enc.data(), whole, wpos);
      if (w.err) return std::unexpected(SysError("write", dst, w.err));
      if (w.n != whole) return Err("fail to write bytes");
      wpos += static_cast<int64_t>(whole);
    }
    if (atEnd) break;
    carry = have - whole;
    std::memmove(buf.data(), buf.data() + whole, carry);
  }
  if (total != statSize) {
    uint8_t be[8];
    putBE64(be, total);
    const Io io = pwriteFull(out.get(), be, sizeof be, kLenSign);
    if (io.n != sizeof be) return Wrap(sysErr("write", io.err), "fail to write file size in header, {}");
  }
  if (::ftruncate(out.get(), total == 0 ? H : H + bodyLength(total)) != 0)
    return std::unexpected(SysError("truncate", dst));
  // The caller replaces the plain file with this one: it must be on disk first.
  if (::fdatasync(out.get()) != 0) return std::unexpected(SysError("sync", dst));
  isContainer_ = true;
  setSize(total);
  return {};
}

Result<bool> CryptoFile::DecryptFile(const std::string& src, const std::string& dst) {
  g_changes.fetch_add(1, std::memory_order_acq_rel);
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return std::unexpected(SysError("stat", src));
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(SysError("open", src));
  // The plaintext copy is for its reader alone.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(SysError("open", dst));
  if (!header_.Read(in.get())) return Err("not ecrypted file");
  isContainer_ = true;
  const int64_t size = header_.FileSize;
  if (size < 0 || size > kMaxSize) return Errf(ErrKind::Invalid, "invalid file size in header, size={}", size);
  setSize(size);

  std::vector<uint8_t> buf(kCopyChunk);
  int64_t copied = 0;
  while (copied < size) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kCopyChunk, size - copied));
    auto got = readAt(in.get(), copied, std::span(buf.data(), want), size);
    if (!got) {
      if (got.error().Is(ErrKind::EndOfStream)) break;
      return std::unexpected(std::move(got.error()));
    }
    if (*got == 0) break;
    const Io w = pwriteFull(out.get(), buf.data(), *got, copied);
    if (w.err) return std::unexpected(SysError("write", dst, w.err));
    if (w.n != *got) return Err("fail to write enough bytes");
    copied += static_cast<int64_t>(*got);
  }
  if (copied < size) return Errf("fail to decrypt enough bytes, copied={} fileSize={}", copied, size);
  if (::ftruncate(out.get(), size) != 0) return std::unexpected(SysError("truncate", dst));
  return true;
}

}  // namespace nuvaro::crypto
