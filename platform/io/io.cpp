/*
 * Closes descriptors and moves whole buffers with read, write and their positional forms. Each
 * transfer loop advances by what the call moved and repeats the same request after EINTR. A count
 * of zero means the end of the file to the readers but EIO to the writers, which would otherwise
 * spin.
 */
#include "platform/io/io.h"

#include <unistd.h>

#include <cerrno>

namespace nuvaro::io {

void Fd::reset(int fd) {
  // Resetting to the descriptor already held leaves it open; closing it would keep a dead number.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<void> Fd::Close() {
  if (fd_ < 0) return {};
  // Linux frees the descriptor even when close fails; retrying could close
  // one another thread has just been given.
  int rc = ::close(std::exchange(fd_, -1));
  // After EINTR the descriptor is gone all the same, so this counts as closed.
  if (rc != 0 && errno != EINTR) return std::unexpected(SysError("close"));
  return {};
}

bool WriteAllRaw(int fd, const void* p, size_t n) noexcept {
  const auto* b = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, b, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      // A write that returns zero sets no errno, so the caller would see a stale one.
      errno = EIO;
      return false;
    }
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

Result<void> WriteAll(int fd, const void* p, size_t n) {
  if (!WriteAllRaw(fd, p, n)) return std::unexpected(SysError("write"));
  return {};
}

Result<void> WriteAll(int fd, std::string_view data) { return WriteAll(fd, data.data(), data.size()); }

Result<void> PWriteAll(int fd, const void* p, size_t n, int64_t off) {
  const auto* b = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, b, n, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("write"));
    }
    if (w == 0) return std::unexpected(SysError("write", EIO));
    b += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return {};
}

// Fewer than n bytes means the file ended. On an error the count so far is lost, though those
// bytes are already in p.
Result<size_t> ReadFull(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, b + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read"));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Result<size_t> PReadFull(int fd, void* p, size_t n, int64_t off) {
  auto* b = static_cast<char*>(p);
  size_t got = 0;
  while (got < n) {
    // The offset follows the count: from off 100 with 40 bytes in, the next read starts at 140.
    const ssize_t r = ::pread(fd, b + got, n - got, off + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read"));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Result<std::string> ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = ReadFull(fd, buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    out.append(buf, *n);
    // ReadFull comes back short only at the end. 70000 bytes take chunks of 65536 and 4464;
    // exactly 65536 take a second, empty one.
    if (*n < sizeof buf) return out;
  }
}

}  // namespace nuvaro::io
