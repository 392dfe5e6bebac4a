#pragma once
// Owned file descriptors and the loops that read or write a whole buffer
// through short transfers and interrupted calls.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"

namespace nuvaro::io {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the descriptor held (if any) and holds fd instead.
  void reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports what close said: a write-back error on a file
  // shows up here.
  Result<void> Close();

 private:
  int fd_ = -1;
};

// Writes all of p[0..n), retrying interrupted calls and short writes. Safe
// after fork and in a signal handler: it allocates nothing. False with errno
// set on failure (EIO when the descriptor takes no more bytes).
bool WriteAllRaw(int fd, const void* p, size_t n) noexcept;

// The same with the error as "write: <text>".
Result<void> WriteAll(int fd, const void* p, size_t n);
Result<void> WriteAll(int fd, std::string_view data);
// At an offset, leaving the file position alone.
Result<void> PWriteAll(int fd, const void* p, size_t n, int64_t off);

// Reads until n bytes are in or the file ends; answers how many came in.
Result<size_t> ReadFull(int fd, void* p, size_t n);
Result<size_t> PReadFull(int fd, void* p, size_t n, int64_t off);

// Everything up to the end of the file, from the current position.
Result<std::string> ReadToEnd(int fd);

}  // namespace nuvaro::io
