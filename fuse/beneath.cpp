// Storage-side path resolution that never leaves the storage through a link:
// io::OpenBeneath below the storage root's descriptor, with the storage
// paths of the gateway and a log line for every refusal.

#include "fuse/beneath.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "fuse/gateway.h"
#include "fuse/state.h"
#include "platform/io/beneath.h"

namespace nuvaro::fuse {

using detail::state;

namespace {

// The root's descriptor; replaced only by a second Init while nothing runs.
std::atomic<int> g_root{-1};
// "/proc/self/fd", opened with the root (-1: the paths of procPath instead).
// It names the descriptors of the process that opened it: a child made by
// fork drops it, or it would reach its parent's files.
std::atomic<int> g_procFd{-1};

void dropProcFd() {
  const int fd = g_procFd.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) ::close(fd);
}
// Cleared when the kernel has no getxattrat(2) and listxattrat(2) (before 6.13).
std::atomic<bool> g_xattrAt{true};

// The system call numbers are the same on every architecture.
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
#ifndef SYS_listxattrat
#define SYS_listxattrat 465
#endif

// getxattrat(2)'s argument block.
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

// fd's decimal digits, as its name in the descriptor folder.
struct FdName {
  char text[16];
  explicit FdName(int fd) {
    const auto r = std::to_chars(text, text + sizeof text - 1, fd);
    *r.ptr = '\0';
  }
};

// The descriptor folder when the calls relative to it can be used.
int procFdDir() { return g_xattrAt.load(std::memory_order_relaxed) ? g_procFd.load(std::memory_order_acquire) : -1; }

// Whether the answer of an *xattrat call stands (errno is kept otherwise).
bool answered(long n) {
  if (n >= 0 || errno != ENOSYS) return true;
  g_xattrAt.store(false, std::memory_order_relaxed);
  return false;
}

int rootFd() { return g_root.load(std::memory_order_acquire); }

void logRefusal(std::string_view p, std::string_view why) {
  state().log.Warnf("refused to leave the storage, path='{}', {}", p, why);
}

Error refusal(std::string_view p, std::string_view why) {
  logRefusal(p, why);
  return SysError("open", p, EACCES);
}

// The path below the root ("." for the root itself); false when p is not a
// storage path.
bool relative(std::string_view p, std::string_view& rel) {
  const std::string& storage = state().folder->Storage;  // ends in "/"
  if (p.starts_with(storage)) {
    rel = p.substr(storage.size());
    if (rel.empty()) rel = ".";
    return true;
  }
  if (p.size() + 1 == storage.size() && storage.starts_with(p)) {
    rel = ".";
    return true;
  }
  return false;
}

// The storage folder without its trailing "/", as io::Root wants it.
std::string_view rootDir() {
  const std::string& storage = state().folder->Storage;
  return std::string_view(storage).substr(0, storage.size() > 1 ? storage.size() - 1 : 1);
}

}  // namespace

std::string procPath(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

Result<void> openStorageRoot(const std::string& storage) {
  const int fd = ::open(storage.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError("open", storage));
  const int old = g_root.exchange(fd, std::memory_order_acq_rel);
  if (old >= 0) ::close(old);
  // The process's own descriptors, never the storage: stays valid for good.
  static std::once_flag atFork;
  std::call_once(atFork, [] { ::pthread_atfork(nullptr, nullptr, dropProcFd); });
  if (g_procFd.load(std::memory_order_acquire) < 0) {
    const int proc = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int none = -1;
    if (proc >= 0 && !g_procFd.compare_exchange_strong(none, proc, std::memory_order_acq_rel)) ::close(proc);
  }
  return {};
}

ssize_t getxattrOf(int fd, const char* name, void* value, size_t size) {
  const FdName entry(fd);
  if (const int dir = procFdDir(); dir >= 0) {
    XattrArgs args{reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX)), 0};
    const long n = ::syscall(SYS_getxattrat, dir, entry.text, 0, name, &args, sizeof args);
    if (answered(n)) return n;
  }
  return ::getxattr(procPath(fd).c_str(), name, value, size);
}

Result<file::Fd> reopen(int fd, int flags) {
  const FdName entry(fd);
  const int dir = g_procFd.load(std::memory_order_acquire);
  file::Fd again(dir >= 0 ? ::openat(dir, entry.text, flags | O_CLOEXEC)
                          : ::open(procPath(fd).c_str(), flags | O_CLOEXEC));
  if (!again) return std::unexpected(SysError("open", procPath(fd)));
  return again;
}

ssize_t listxattrOf(int fd, char* list, size_t size) {
  const FdName entry(fd);
  if (const int dir = procFdDir(); dir >= 0) {
    const long n = ::syscall(SYS_listxattrat, dir, entry.text, 0, list, size);
    if (answered(n)) return n;
  }
  return ::listxattr(procPath(fd).c_str(), list, size);
}

Result<file::Fd> openBeneath(std::string_view p, int flags, mode_t mode, Last last) {
  std::string_view rel;
  if (!relative(p, rel)) return std::unexpected(refusal(p, "not a storage path"));
  std::string why;
  auto fd = io::OpenBeneath(io::Root{rootFd(), rootDir()}, rel, p, flags, mode, last, &why);
  if (!fd && !why.empty()) logRefusal(p, why);
  return fd;
}

Result<int> openBeneathRaw(std::string_view p, int flags, mode_t mode, Last last) {
  auto fd = openBeneath(p, flags, mode, last);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return fd->release();
}

Result<AtParent> parentBeneath(std::string_view p, int dirFlags) {
  std::string_view rel;
  if (!relative(p, rel)) return std::unexpected(refusal(p, "not a storage path"));
  if (rel == ".") return std::unexpected(SysError("open", p, EACCES));
  const size_t slash = rel.rfind('/');
  AtParent out;
  out.name = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (out.name.empty() || out.name == "." || out.name == "..") return std::unexpected(SysError("open", p, EINVAL));
  const std::string_view dirPart = p.substr(0, p.size() - out.name.size());
  auto dir = openBeneath(dirPart, dirFlags | O_DIRECTORY);
  if (!dir) {
    Error e = std::move(dir.error());
    e.msg = fmt::format("open {}: {}", p, ErrnoText(e.sys ? e.sys : EIO));
    return std::unexpected(std::move(e));
  }
  out.dir = std::move(*dir);
  return out;
}

Result<struct stat> statBeneath(std::string_view p, Last last) {
  auto fd = openBeneath(p, O_PATH, 0, last);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(SysError("stat", p));
  return st;
}

Result<void> mkdirAllBeneath(std::string_view p, mode_t mode) {
  if (auto fd = openBeneath(p, O_PATH | O_DIRECTORY); fd) return {};
  std::string_view rel;
  if (!relative(p, rel)) return std::unexpected(refusal(p, "not a storage path"));
  const std::string_view prefix = p.substr(0, p.size() - rel.size());
  // Each missing folder from the top down.
  size_t i = 0;
  while (i <= rel.size()) {
    size_t end = rel.find('/', i);
    if (end == std::string_view::npos) end = rel.size();
    if (end > i) {
      const std::string sub = fmt::format("{}{}", prefix, rel.substr(0, end));
      auto fd = openBeneath(sub, O_PATH | O_DIRECTORY);
      if (!fd) {
        if (fd.error().sys != ENOENT) return std::unexpected(std::move(fd.error()));
        auto at = parentBeneath(sub);
        if (!at) return std::unexpected(std::move(at.error()));
        if (::mkdirat(at->dir.get(), at->name.c_str(), mode) != 0 && errno != EEXIST) {
          return std::unexpected(SysError("mkdir", sub));
        }
      }
    }
    i = end + 1;
  }
  if (auto fd = openBeneath(p, O_PATH | O_DIRECTORY); !fd) return std::unexpected(std::move(fd.error()));
  return {};
}

}  // namespace nuvaro::fuse
