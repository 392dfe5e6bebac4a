/*
 * Opens, lists and deletes directories relative to open descriptors, never following a link that
 * is the last part of a name. RemoveAllAt keeps a stack of open directories: it unlinks entries,
 * descends where one proves to be a directory, and removes a directory through its parent once its
 * names are used up. Entries that disappear on the way count as removed.
 */
#include "common/file/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "platform/path/path.h"

namespace nuvaro::file {

// The flags make the open fail when the name has meanwhile become a file or a link. path serves
// the error text only.
Result<Fd> OpenDirAt(int atFd, const std::string& name, std::string_view path) {
  int fd = ::openat(atFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError("open", path));
  return Fd(fd);
}

// Reads from the descriptor's current position, so a second listing needs a seek to 0 first. The
// names come back sorted, which fixes the order of the walks.
Result<std::vector<std::string>> ReadDirNames(int dirFd, std::string_view path) {
  std::vector<std::string> names;
  std::vector<char> buf(32 * 1024);
  for (;;) {
    ssize_t n = ::getdents64(dirFd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOENT) break;  // removed while open: it has no entries left
      return std::unexpected(SysError("readdirent", path));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf.data() + off);
      // Records differ in length, so d_reclen leads to the next one.
      off += d->d_reclen;
      std::string_view nm(d->d_name);
      if (nm == "." || nm == "..") continue;
      names.emplace_back(nm);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// In the root frame name goes unused, since that directory is removed through dirFd and rootName.
struct RmFrame {
  Fd fd;
  std::string path;
  std::string name;  // in the parent frame's directory
  std::vector<std::string> names;
  size_t next = 0;
  int relists = 0;
};

}  // namespace

Result<void> RemoveAll(const std::string& root) { return RemoveAllAt(AT_FDCWD, root, root); }

Result<void> RemoveAllAt(int dirFd, const std::string& rootName, const std::string& root) {
  struct stat st;
  if (::fstatat(dirFd, rootName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(SysError("lstat", root));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirFd, rootName.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(SysError("unlinkat", root));
    }
    return {};
  }

  std::vector<RmFrame> stack;
  {
    auto fd = OpenDirAt(dirFd, rootName, root);
    if (!fd) {
      if (fd.error().sys == ENOENT) return {};
      return std::unexpected(fd.error());
    }
    auto names = ReadDirNames(fd->get(), root);
    if (!names) return std::unexpected(names.error());
    stack.push_back(RmFrame{std::move(*fd), root, root, std::move(*names)});
  }

  while (!stack.empty()) {
    RmFrame& top = stack.back();
    if (top.next < top.names.size()) {
      const std::string& name = top.names[top.next++];
      // Unlinking first spares a stat per entry: Linux answers EISDIR for a directory, and just
      // that answer leads to a descent.
      if (::unlinkat(top.fd.get(), name.c_str(), 0) == 0 || errno == ENOENT) continue;
      std::string child = path::Join(top.path, name);
      if (errno != EISDIR) return std::unexpected(SysError("unlinkat", child));
      auto fd = OpenDirAt(top.fd.get(), name, child);
      if (!fd) {
        if (fd.error().sys == ENOENT) continue;
        // Replaced by something else since the unlink: try once more.
        if (fd.error().sys == ENOTDIR || fd.error().sys == ELOOP) {
          if (::unlinkat(top.fd.get(), name.c_str(), 0) == 0 || errno == ENOENT) continue;
          return std::unexpected(SysError("unlinkat", child));
        }
        return std::unexpected(fd.error());
      }
      auto names = ReadDirNames(fd->get(), child);
      if (!names) return std::unexpected(names.error());
      // The frame copies name before push_back can move the stack that name and top refer into.
      stack.push_back(RmFrame{std::move(*fd), std::move(child), name, std::move(*names)});
      continue;
    }

    // Every entry is gone: remove the directory itself from its parent.
    int rc;
    if (stack.size() == 1) {
      rc = ::unlinkat(dirFd, rootName.c_str(), AT_REMOVEDIR);
    } else {
      rc = ::unlinkat(stack[stack.size() - 2].fd.get(), top.name.c_str(), AT_REMOVEDIR);
    }
    // Each frame gets up to three new listings; a fourth ENOTEMPTY falls through and is returned
    // as the error.
    if (rc != 0 && errno == ENOTEMPTY && top.relists < 3) {
      // Something was created meanwhile: list again and keep going.
      ++top.relists;
      // The earlier listing left the descriptor at its end; without the rewind the new one would
      // miss what is still there.
      if (::lseek(top.fd.get(), 0, SEEK_SET) < 0) return std::unexpected(SysError("lseek", top.path));
      auto names = ReadDirNames(top.fd.get(), top.path);
      if (!names) return std::unexpected(names.error());
      top.names = std::move(*names);
      top.next = 0;
      continue;
    }
    if (rc != 0 && errno != ENOENT) return std::unexpected(SysError("unlinkat", top.path));
    stack.pop_back();
  }
  return {};
}

}  // namespace nuvaro::file
