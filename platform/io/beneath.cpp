/*
 * Opens a path below a root folder in two stages. OpenBeneath first hands the whole lookup to the
 * kernel through OpenAt2 and turns to walk only on EXDEV or ENOSYS; another error is final. The
 * walk keeps two stacks, the names still to look up and the descriptors of the folders entered,
 * and opens one name at a time relative to the latest folder. A link's target is pushed onto the
 * names, so it passes the same checks as the path itself. The root descriptor is borrowed and
 * stays open.
 */
#include "platform/io/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "platform/path/path.h"

namespace nuvaro::io {

namespace {

// Links followed on one lookup, as the kernel allows.
constexpr int kMaxLinks = 40;

// The reason goes only into *why; the error itself keeps the plain text for EACCES.
Error refusal(std::string_view shown, std::string* why, std::string reason) {
  if (why) *why = std::move(reason);
  return SysError("open", shown, EACCES);
}

// The element-by-element walk (see the header).
Result<Fd> walk(Root root, std::string_view rel, std::string_view shown, int flags, mode_t mode, Last last,
                std::string* why) {
  // A stack with the next name at its back, so a link's target can be put in front of what
  // remains.
  std::vector<std::string> todo;
  path::PushElements(todo, rel);
  std::vector<Fd> dirs;  // the folders entered below the root
  auto cur = [&] { return dirs.empty() ? root.fd : dirs.back().get(); };
  int links = 0;

  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    // Going up drops the latest descriptor instead of asking the kernel for "..", so a folder
    // renamed meanwhile cannot lead the walk elsewhere.
    if (name == "..") {
      if (dirs.empty()) return std::unexpected(refusal(shown, why, "\"..\" above the root"));
      dirs.pop_back();
      continue;
    }
    const bool isLast = todo.empty();
    // O_PATH with O_NOFOLLOW opens a link itself, so its type is known before anything is
    // followed.
    Fd here(::openat(cur(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!here) {
      if (isLast && errno == ENOENT && (flags & O_CREAT) != 0) {
        // O_NOFOLLOW refuses a link that appeared under this name since the lookup above.
        Fd made(::openat(cur(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!made) return std::unexpected(SysError("open", shown));
        return made;
      }
      return std::unexpected(SysError("open", shown));
    }
    struct stat st {};
    if (::fstat(here.get(), &st) != 0) return std::unexpected(SysError("stat", shown));
    if (S_ISLNK(st.st_mode) && (!isLast || last == Last::Follow)) {
      // Forty links are followed and the 41st fails, which also ends a link to itself.
      if (++links > kMaxLinks) return std::unexpected(SysError("open", shown, ELOOP));
      char buf[PATH_MAX];
      // The empty name reads the link behind the descriptor, the same object fstat just described.
      const ssize_t n = ::readlinkat(here.get(), "", buf, sizeof buf - 1);
      if (n < 0) return std::unexpected(SysError("readlink", shown));
      const std::string_view target(buf, static_cast<size_t>(n));
      if (path::IsAbs(target)) {
        const std::string clean = path::Clean(target);
        if (!path::Within(root.dir, clean)) {
          return std::unexpected(refusal(shown, why, fmt::format("link to '{}'", target)));
        }
        // An absolute target starts over at the root. With root.dir "/r" and a link to "/r/a",
        // substr(3) leaves "a"; with "/" only one byte is cut. A link to the root itself pushes
        // nothing.
        dirs.clear();
        if (clean.size() > root.dir.size()) {
          path::PushElements(todo, std::string_view(clean).substr(root.dir == "/" ? 1 : root.dir.size() + 1));
        }
      } else {
        // The link was never entered, so cur() is still the folder that holds it, where a relative
        // target starts.
        path::PushElements(todo, target);
      }
      continue;
    }
    if (isLast) {
      // No link here, or one not to be followed.
      if ((flags & O_PATH) != 0) {
        // The first open did not ask for a folder, so O_DIRECTORY has to be checked by hand.
        if ((flags & O_DIRECTORY) != 0 && !S_ISDIR(st.st_mode)) {
          return std::unexpected(SysError("open", shown, ENOTDIR));
        }
        return here;
      }
      if (S_ISLNK(st.st_mode)) return std::unexpected(SysError("open", shown, ELOOP));
      // Opened again by name, now with the caller's flags: O_CREAT with O_EXCL fails here with
      // EEXIST, as the name exists.
      Fd opened(::openat(cur(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!opened) return std::unexpected(SysError("open", shown));
      return opened;
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(SysError("open", shown, ENOTDIR));
    dirs.push_back(std::move(here));
  }
  // The walk ended on a folder (the root, or one reached through ".", ".."
  // or a link): open it as asked.
  Fd opened(::openat(cur(), ".", (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC));
  if (!opened) return std::unexpected(SysError("open", shown));
  return opened;
}

}  // namespace

int OpenAt2(int dirFd, const char* rel, int flags, mode_t mode, uint64_t resolve) noexcept {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = resolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirFd, rel, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
}

Result<Fd> OpenBeneath(Root root, std::string_view rel, std::string_view shown, int flags, mode_t mode, Last last,
                       std::string* why) {
  // The fast path, without an allocation: one call, the kernel keeps the
  // lookup below the root.
  if (rel.find('\0') != std::string_view::npos) return std::unexpected(SysError("open", shown, EINVAL));
  char buf[PATH_MAX];
  // One byte is kept for the closing NUL, so a path of PATH_MAX bytes is already too long.
  if (rel.size() >= sizeof buf) return std::unexpected(SysError("open", shown, ENAMETOOLONG));
  rel.copy(buf, rel.size());
  buf[rel.size()] = '\0';
  const int extra = last == Last::NoFollow ? O_NOFOLLOW : 0;
  Fd fd(OpenAt2(root.fd, buf, flags | extra, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
  if (fd) return fd;
  // EXDEV: an absolute link or ".." above the root on the way, which only the
  // walk can judge; ENOSYS: a kernel without openat2.
  if (errno != EXDEV && errno != ENOSYS) return std::unexpected(SysError("open", shown));
  // Starts again from the root with the caller's own flags; last is passed separately.
  return walk(root, rel, shown, flags, mode, last, why);
}

}  // namespace nuvaro::io
