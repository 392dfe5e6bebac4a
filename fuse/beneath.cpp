// Storage-side path resolution that never leaves the storage through a link.
//
// The common case costs one openat2 with RESOLVE_BENEATH. The kernel refuses
// that (EXDEV) for any absolute link and for ".." above the root; only then
// are the elements walked one by one, each link read and followed by hand
// while its target stays inside the storage.

#include "fuse/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "fuse/gateway.h"
#include "fuse/state.h"
#include "platform/path/path.h"

namespace nuvaro::fuse {

using detail::state;

namespace {

// The root's descriptor; replaced only by a second Init while nothing runs.
std::atomic<int> g_root{-1};

// Links followed on one resolution, as the kernel allows.
constexpr int kMaxLinks = 40;

int rootFd() { return g_root.load(std::memory_order_acquire); }

Error refusal(std::string_view p, std::string_view why) {
  state().log.Warnf("refused to leave the storage, path='{}', {}", p, why);
  return Error(ErrKind::Permission, fmt::format("open {}: {}", p, ErrnoText(EACCES)), EACCES);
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

int openat2(int dirfd, const char* p, int flags, mode_t mode, uint64_t resolve) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = resolve;
  for (;;) {
    const long r = ::syscall(SYS_openat2, dirfd, p, &how, sizeof how);
    if (r >= 0 || errno != EAGAIN) return static_cast<int>(r);
  }
}

void pushElements(std::vector<std::string>& todo, std::string_view p) {
  // The stack holds the elements still to walk, the next one last.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    if (end > i) parts.push_back(p.substr(i, end - i));
    i = end + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_back(*it);
}

// The element-by-element walk (see the top of the file).
Result<file::Fd> walk(std::string_view p, std::string_view rel, int flags, mode_t mode, Last last) {
  const int root = rootFd();
  std::vector<std::string> todo;
  pushElements(todo, rel);
  std::vector<file::Fd> dirs;  // the folders entered below the root
  auto cur = [&] { return dirs.empty() ? root : dirs.back().get(); };
  int links = 0;

  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") {
      if (todo.empty()) break;
      continue;
    }
    if (name == "..") {
      if (dirs.empty()) return std::unexpected(refusal(p, "\"..\" above the storage"));
      dirs.pop_back();
      if (todo.empty()) break;
      continue;
    }
    const bool isLast = todo.empty();
    const int fd = ::openat(cur(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (isLast && errno == ENOENT && (flags & O_CREAT) != 0) {
        const int made = ::openat(cur(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (made < 0) return std::unexpected(SysError("open", p));
        return file::Fd(made);
      }
      return std::unexpected(SysError("open", p));
    }
    file::Fd here(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(SysError("stat", p));
    if (S_ISLNK(st.st_mode) && (!isLast || last == Last::Follow)) {
      if (++links > kMaxLinks) return std::unexpected(SysError("open", p, ELOOP));
      char buf[PATH_MAX];
      const ssize_t n = ::readlinkat(fd, "", buf, sizeof buf - 1);
      if (n < 0) return std::unexpected(SysError("readlink", p));
      const std::string_view target(buf, static_cast<size_t>(n));
      if (target.starts_with('/')) {
        const std::string clean = path::Clean(target);
        std::string_view inside;
        if (!relative(clean, inside)) return std::unexpected(refusal(p, fmt::format("link to '{}'", target)));
        dirs.clear();
        pushElements(todo, inside);
      } else {
        pushElements(todo, target);
      }
      if (todo.empty()) break;  // a link to the root itself
      continue;
    }
    if (isLast) {
      // Here the element is no link, or a link not to be followed.
      if ((flags & O_PATH) != 0) {
        if ((flags & O_DIRECTORY) != 0 && !S_ISDIR(st.st_mode)) return std::unexpected(SysError("open", p, ENOTDIR));
        return here;
      }
      if (S_ISLNK(st.st_mode)) return std::unexpected(SysError("open", p, ELOOP));
      const int opened = ::openat(cur(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (opened < 0) return std::unexpected(SysError("open", p));
      return file::Fd(opened);
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(SysError("open", p, ENOTDIR));
    dirs.push_back(std::move(here));
  }
  // The walk ended on a folder (the root, or one reached through "." or a
  // link): open it as asked.
  const int opened = ::openat(cur(), ".", (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC);
  if (opened < 0) return std::unexpected(SysError("open", p));
  return file::Fd(opened);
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

namespace {

// The fast path: one openat2 below the root. -1 with errno set, EXDEV for
// an absolute link or one that climbs above the root (the walk decides).
int openFast(std::string_view rel, int flags, mode_t mode, Last last) {
  char buf[PATH_MAX];
  if (rel.size() >= sizeof buf) {
    errno = ENAMETOOLONG;
    return -1;
  }
  rel.copy(buf, rel.size());
  buf[rel.size()] = '\0';
  const int extra = last == Last::NoFollow ? O_NOFOLLOW : 0;
  const int fd = openat2(rootFd(), buf, flags | extra | O_CLOEXEC, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (fd < 0 && errno == ENOSYS) errno = EXDEV;
  return fd;
}

}  // namespace

Result<file::Fd> openBeneath(std::string_view p, int flags, mode_t mode, Last last) {
  std::string_view rel;
  if (!relative(p, rel)) return std::unexpected(refusal(p, "not a storage path"));
  const int fd = openFast(rel, flags, mode, last);
  if (fd >= 0) return file::Fd(fd);
  if (errno != EXDEV) return std::unexpected(SysError("open", p));
  return walk(p, rel, flags, mode, last);
}

Result<int> openBeneathRaw(std::string_view p, int flags, mode_t mode, Last last) {
  std::string_view rel;
  if (!relative(p, rel)) return std::unexpected(refusal(p, "not a storage path"));
  const int fd = openFast(rel, flags, mode, last);
  if (fd >= 0) return fd;
  if (errno != EXDEV) return std::unexpected(SysError("open", p));
  auto walked = walk(p, rel, flags, mode, last);
  if (!walked) return std::unexpected(std::move(walked.error()));
  // Handed over: the caller's copy is made before this one closes.
  const int out = ::fcntl(walked->get(), F_DUPFD_CLOEXEC, 0);
  if (out < 0) return std::unexpected(SysError("open", p));
  return out;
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
