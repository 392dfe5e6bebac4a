#pragma once
// The memory BIO pair a TLS connection runs on: OpenSSL reads the bytes
// received from the network out of a readBio and writes the bytes to send into
// a writeBio; the connection moves them to and from the socket, one network
// call at a time, never under its connection lock.

#include <openssl/bio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/net.h"

namespace nuvaro::openssl {

// Room offered to every network read: one maximum-size TLS record.
inline constexpr size_t kReadChunk = 16384;

// The two method tables, built once on first use (a failure ends the process
// with "x_shim_init failed with <code>").
const BIO_METHOD* BIO_s_writeBio();
const BIO_METHOD* BIO_s_readBio();
// Builds both tables: 0, or the number of the step that failed (1 to 11).
int x_bio_init_methods();

// Callbacks of the two tables (exposed for tests).
int bio_read_cb(BIO* b, char* dst, int size);
int bio_write_cb(BIO* b, const char* src, int size);
long bio_read_ctrl_cb(BIO* b, int cmd, long larg, void* parg);
long bio_write_ctrl_cb(BIO* b, int cmd, long larg, void* parg);

class readBio;
class writeBio;
readBio* loadReadPtr(BIO* b);
writeBio* loadWritePtr(BIO* b);
size_t readBioPending(BIO* b);
size_t writeBioPending(BIO* b);

// Bytes from the network waiting for OpenSSL. They are taken from the front
// without moving the rest; the rest moves to the front only when the tail has
// no room for a full record.
class readBio {
 public:
  readBio() = default;
  ~readBio();
  readBio(const readBio&) = delete;
  readBio& operator=(const readBio&) = delete;

  // A new BIO on the read-side table whose data is this buffer.
  BIO* MakeCBIO();
  // Detaches b from this buffer; later callbacks on b find nothing.
  void Disconnect(BIO* b);
  // One network read into the free tail (at least kReadChunk bytes). Answers
  // the byte count (0 is possible) or the reader's error unchanged.
  Result<size_t> ReadFromOnce(net::Conn& r);
  // From now on an empty buffer reads as end of data.
  void MarkEOF();
  void SetReleaseBuffers(bool on);

  size_t Len();
  size_t Cap();

 private:
  friend int bio_read_cb(BIO*, char*, int);
  friend size_t readBioPending(BIO*);
  friend struct BioTestAccess;
  void releaseIfIdle();  // under data_mtx_

  std::mutex data_mtx_;  // guards the fields below
  std::mutex op_mtx_;    // one network read at a time
  std::unique_ptr<uint8_t[]> buf_;
  size_t start_ = 0, len_ = 0, cap_ = 0;
  bool eof_ = false;
  bool release_buffers_ = false;
  bool reading_ = false;  // a network read fills the tail right now
};

// A lock that can also be waited for with a time limit; plain mutex and
// condition variable, so thread checkers see every hand-over.
class opGate {
 public:
  void lock() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !busy_; });
    busy_ = true;
  }
  bool try_lock() {
    std::lock_guard lk(m_);
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  bool try_lock_for(std::chrono::milliseconds d) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, d, [&] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard lk(m_);
      busy_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool busy_ = false;
};

// Bytes from OpenSSL waiting for the network.
class writeBio {
 public:
  writeBio() = default;
  writeBio(const writeBio&) = delete;
  writeBio& operator=(const writeBio&) = delete;

  BIO* MakeCBIO();
  void Disconnect(BIO* b);
  // Writes what is buffered to w (waiting as w's deadline allows). Answers
  // the bytes written; on failure *done holds those that went out, and only
  // they leave the buffer. Nothing buffered: 0 without touching w.
  Result<size_t> WriteTo(net::Conn& w, size_t* done = nullptr);
  // Like WriteTo, but gives up when another flush has not finished within
  // wait (Close uses it so a stuck writer cannot hold it up).
  Result<size_t> WriteToWithin(net::Conn& w, std::chrono::milliseconds wait);
  // Sends what w takes without waiting; skips when another flush runs.
  Result<size_t> TryWriteTo(net::Conn& w);
  void SetReleaseBuffers(bool on);

  size_t Len();

 private:
  friend int bio_write_cb(BIO*, const char*, int);
  friend size_t writeBioPending(BIO*);
  enum class Mode { Wait, NoWait };
  Result<size_t> flushLocked(net::Conn& w, Mode mode, size_t* done);  // op_mtx_ held

  std::mutex data_mtx_;       // guards buf_, out_ and release_buffers_
  opGate op_mtx_;             // one flush at a time
  std::vector<uint8_t> buf_;  // appended by OpenSSL
  std::vector<uint8_t> out_;  // the snapshot a flush is writing; empty otherwise
  bool release_buffers_ = false;
};

// Byte reader and writer over any BIO (not owned).
class anyBio {
 public:
  explicit anyBio(BIO* b) : b_(b) {}
  // Some bytes, or ErrKind::EndOfStream when the BIO has none.
  Result<size_t> Read(void* p, size_t n);
  // All n bytes, or "BIO write failed".
  Result<size_t> Write(const void* p, size_t n);
  // Reads until the end: every byte a memory BIO holds.
  std::string ReadAll();

 private:
  BIO* b_;
};

}  // namespace nuvaro::openssl
