#include "openssl/membio.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "openssl/init.h"

namespace nuvaro::openssl {

namespace {

constexpr int kRetryFlags = BIO_FLAGS_READ | BIO_FLAGS_WRITE | BIO_FLAGS_IO_SPECIAL | BIO_FLAGS_SHOULD_RETRY;
constexpr int kRetryRead = BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY;

BIO_METHOD* g_write_method = nullptr;
BIO_METHOD* g_read_method = nullptr;
std::once_flag g_methods_once;

int bio_create_cb(BIO* b) {
  BIO_set_shutdown(b, 1);
  BIO_set_init(b, 1);
  BIO_set_data(b, nullptr);
  BIO_clear_flags(b, ~0);
  return 1;
}

// The buffer belongs to the connection, which detaches it before the BIO goes.
int bio_destroy_cb(BIO*) { return 1; }

int bio_write_puts_cb(BIO* b, const char* str) {
  if (str == nullptr) return -1;
  size_t n = std::strlen(str);
  return bio_write_cb(b, str, n > INT_MAX ? INT_MAX : static_cast<int>(n));
}

void ensureMethods() {
  std::call_once(g_methods_once, [] {
    if (int rc = x_bio_init_methods(); rc != 0) ShimInitFailed(rc);
  });
}

}  // namespace

int x_bio_init_methods() {
  BIO_METHOD* w = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "Conn Write BIO");
  if (w == nullptr) return 1;
  if (BIO_meth_set_write(w, bio_write_cb) != 1) return 2;
  if (BIO_meth_set_puts(w, bio_write_puts_cb) != 1) return 3;
  if (BIO_meth_set_ctrl(w, bio_write_ctrl_cb) != 1) return 4;
  if (BIO_meth_set_create(w, bio_create_cb) != 1) return 5;
  if (BIO_meth_set_destroy(w, bio_destroy_cb) != 1) return 6;
  BIO_METHOD* r = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "Conn Read BIO");
  if (r == nullptr) return 7;
  if (BIO_meth_set_read(r, bio_read_cb) != 1) return 8;
  if (BIO_meth_set_ctrl(r, bio_read_ctrl_cb) != 1) return 9;
  if (BIO_meth_set_create(r, bio_create_cb) != 1) return 10;
  if (BIO_meth_set_destroy(r, bio_destroy_cb) != 1) return 11;
  g_write_method = w;
  g_read_method = r;
  return 0;
}

const BIO_METHOD* BIO_s_writeBio() {
  ensureMethods();
  return g_write_method;
}

const BIO_METHOD* BIO_s_readBio() {
  ensureMethods();
  return g_read_method;
}

readBio* loadReadPtr(BIO* b) { return b ? static_cast<readBio*>(BIO_get_data(b)) : nullptr; }
writeBio* loadWritePtr(BIO* b) { return b ? static_cast<writeBio*>(BIO_get_data(b)) : nullptr; }

size_t readBioPending(BIO* b) {
  readBio* rb = loadReadPtr(b);
  if (rb == nullptr) return 0;
  std::lock_guard lk(rb->data_mtx_);
  return rb->len_;
}

size_t writeBioPending(BIO* b) {
  writeBio* wb = loadWritePtr(b);
  if (wb == nullptr) return 0;
  std::lock_guard lk(wb->data_mtx_);
  return wb->buf_.size() + wb->out_.size();
}

int bio_read_cb(BIO* b, char* dst, int size) {
  try {
    readBio* rb = loadReadPtr(b);
    if (rb == nullptr || size < 0) return -1;
    std::lock_guard lk(rb->data_mtx_);
    BIO_clear_flags(b, kRetryFlags);
    if (rb->len_ == 0) {
      if (rb->eof_) return 0;
      BIO_set_flags(b, kRetryRead);
      return -1;
    }
    if (size == 0 || dst == nullptr) return rb->len_ > INT_MAX ? INT_MAX : static_cast<int>(rb->len_);
    size_t n = std::min(static_cast<size_t>(size), rb->len_);
    std::memcpy(dst, rb->buf_.get() + rb->start_, n);
    rb->start_ += n;
    rb->len_ -= n;
    rb->releaseIfIdle();
    return static_cast<int>(n);
  } catch (...) {
    return -1;
  }
}

int bio_write_cb(BIO* b, const char* src, int size) {
  try {
    writeBio* wb = loadWritePtr(b);
    if (wb == nullptr || src == nullptr || size < 0) return -1;
    std::lock_guard lk(wb->data_mtx_);
    BIO_clear_flags(b, kRetryFlags);
    wb->buf_.insert(wb->buf_.end(), src, src + size);
    return size;
  } catch (...) {
    return -1;
  }
}

long bio_read_ctrl_cb(BIO* b, int cmd, long, void*) {
  try {
    switch (cmd) {
      case BIO_CTRL_PENDING:
        return static_cast<long>(readBioPending(b));
      case BIO_CTRL_FLUSH:
      case BIO_CTRL_DUP:
        return 1;
      default:
        return 0;
    }
  } catch (...) {
    return -1;
  }
}

long bio_write_ctrl_cb(BIO* b, int cmd, long, void*) {
  try {
    switch (cmd) {
      case BIO_CTRL_WPENDING:
        return static_cast<long>(writeBioPending(b));
      case BIO_CTRL_FLUSH:
      case BIO_CTRL_DUP:
        return 1;
      default:
        return 0;
    }
  } catch (...) {
    return -1;
  }
}

// ------------------------------------------------------------------ readBio

readBio::~readBio() = default;

BIO* readBio::MakeCBIO() {
  BIO* b = BIO_new(BIO_s_readBio());
  if (b != nullptr) BIO_set_data(b, this);
  return b;
}

void readBio::Disconnect(BIO* b) {
  if (b != nullptr && BIO_get_data(b) == this) BIO_set_data(b, nullptr);
}

void readBio::releaseIfIdle() {
  if (len_ != 0 || reading_) return;
  start_ = 0;
  if (release_buffers_) {
    buf_.reset();
    cap_ = 0;
  }
}

Result<size_t> readBio::ReadFromOnce(net::Conn& r) {
  std::lock_guard op(op_mtx_);
  uint8_t* dst;
  size_t room;
  {
    std::lock_guard lk(data_mtx_);
    if (start_ > 0 && cap_ - start_ - len_ < kReadChunk) {
      std::memmove(buf_.get(), buf_.get() + start_, len_);
      start_ = 0;
    }
    if (cap_ - start_ - len_ < kReadChunk) {
      // Grow to exactly one record more than what is held, not doubled.
      size_t ncap = len_ + kReadChunk;
      auto nbuf = std::make_unique_for_overwrite<uint8_t[]>(ncap);
      if (len_) std::memcpy(nbuf.get(), buf_.get() + start_, len_);
      buf_ = std::move(nbuf);
      cap_ = ncap;
      start_ = 0;
    }
    dst = buf_.get() + start_ + len_;
    room = cap_ - start_ - len_;
    reading_ = true;
  }
  // No data lock here: OpenSSL may take bytes from the front meanwhile. It
  // never moves or frees the storage while reading_ is set, so the new bytes
  // land right behind whatever is left.
  auto res = r.Read(dst, room);
  std::lock_guard lk(data_mtx_);
  reading_ = false;
  if (res && *res > 0) len_ += *res;
  releaseIfIdle();
  return res;
}

void readBio::MarkEOF() {
  std::lock_guard lk(data_mtx_);
  eof_ = true;
}

void readBio::SetReleaseBuffers(bool on) {
  std::lock_guard lk(data_mtx_);
  release_buffers_ = on;
}

size_t readBio::Len() {
  std::lock_guard lk(data_mtx_);
  return len_;
}

size_t readBio::Cap() {
  std::lock_guard lk(data_mtx_);
  return cap_;
}

// ----------------------------------------------------------------- writeBio

BIO* writeBio::MakeCBIO() {
  BIO* b = BIO_new(BIO_s_writeBio());
  if (b != nullptr) BIO_set_data(b, this);
  return b;
}

void writeBio::Disconnect(BIO* b) {
  if (b != nullptr && BIO_get_data(b) == this) BIO_set_data(b, nullptr);
}

Result<size_t> writeBio::flushLocked(net::Conn& w, Mode mode, size_t* done) {
  {
    std::lock_guard lk(data_mtx_);
    if (buf_.empty()) {
      if (done) *done = 0;
      return size_t{0};
    }
    // The snapshot: OpenSSL appends to a fresh buf_ while out_ is written.
    std::swap(buf_, out_);
  }
  Result<size_t> res;
  size_t n = 0;
  if (mode == Mode::Wait) {
    res = w.Write(out_.data(), out_.size(), &n);
    if (res) n = *res;
  } else {
    res = w.TryWrite(out_.data(), out_.size());
    if (res) n = *res;
  }
  std::lock_guard lk(data_mtx_);
  if (n < out_.size()) {
    // The unsent rest goes back in front of what was appended meanwhile.
    out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(n));
    out_.insert(out_.end(), buf_.begin(), buf_.end());
    std::swap(buf_, out_);
  }
  out_.clear();
  if (release_buffers_ && buf_.empty()) {
    std::vector<uint8_t>().swap(buf_);
    std::vector<uint8_t>().swap(out_);
  }
  if (done) *done = n;
  return res;
}

Result<size_t> writeBio::WriteTo(net::Conn& w, size_t* done) {
  std::lock_guard op(op_mtx_);
  return flushLocked(w, Mode::Wait, done);
}

Result<size_t> writeBio::WriteToWithin(net::Conn& w, std::chrono::milliseconds wait) {
  std::unique_lock op(op_mtx_, std::defer_lock);
  if (!op.try_lock_for(wait)) return size_t{0};
  return flushLocked(w, Mode::Wait, nullptr);
}

Result<size_t> writeBio::TryWriteTo(net::Conn& w) {
  std::unique_lock op(op_mtx_, std::try_to_lock);
  if (!op.owns_lock()) return size_t{0};
  return flushLocked(w, Mode::NoWait, nullptr);
}

void writeBio::SetReleaseBuffers(bool on) {
  std::lock_guard lk(data_mtx_);
  release_buffers_ = on;
}

size_t writeBio::Len() {
  std::lock_guard lk(data_mtx_);
  return buf_.size() + out_.size();
}

// ------------------------------------------------------------------- anyBio

Result<size_t> anyBio::Read(void* p, size_t n) {
  if (n == 0) return size_t{0};
  int r = BIO_read(b_, p, n > INT_MAX ? INT_MAX : static_cast<int>(n));
  if (r > 0) return static_cast<size_t>(r);
  return std::unexpected(Error(ErrKind::EndOfStream, std::string(net::kEOF)));
}

Result<size_t> anyBio::Write(const void* p, size_t n) {
  if (n == 0) return size_t{0};
  int r = n > INT_MAX ? -1 : BIO_write(b_, p, static_cast<int>(n));
  if (r >= 0 && static_cast<size_t>(r) == n) return n;
  return std::unexpected(Error("BIO write failed"));
}

std::string anyBio::ReadAll() {
  std::string out;
  char chunk[4096];
  for (;;) {
    auto r = Read(chunk, sizeof chunk);
    if (!r) return out;
    out.append(chunk, *r);
  }
}

}  // namespace nuvaro::openssl
