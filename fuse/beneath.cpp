// Storage-side path resolution that never leaves the storage through a link:
// io::OpenBeneath below the storage root's descriptor, with the storage
// paths of the gateway and a log line for every refusal.

#include "fuse/beneath.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "fuse/gateway.h"
#include "fuse/state.h"
#include "platform/io/beneath.h"

namespace nuvaro::fuse {

using detail::state;

namespace {

// The root's descriptor; replaced only by a second Init while nothing runs.
std::atomic<int> g_root{-1};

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
  return {};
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
