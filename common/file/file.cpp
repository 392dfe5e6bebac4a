/*
 * Copies, reads and atomically replaces files, sums directory trees and formats sizes, handing
 * failures back to the caller as errors. Both copy entry points share copyImpl, which opens the
 * two files, compares their identities, truncates and only then moves data, inside the kernel
 * where it can. DirUsage walks depth first on an explicit stack of open directories. Nothing is
 * kept between calls.
 */
#include "common/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/file/tree.h"
#include "platform/io/io.h"
#include "platform/path/path.h"

namespace nuvaro::file {

namespace {

constexpr size_t kCopyBuf = 128 * 1024;

// Both descriptors are used at their current offsets, so after a partial copy_file_range this
// carries on where that stopped. A read may fill less than the buffer.
Result<void> copyByReadWrite(int in, int out, std::string_view src, std::string_view dst) {
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuf);
  for (;;) {
    ssize_t n = ::read(in, buf.get(), kCopyBuf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", src));
    }
    if (n == 0) return {};
    if (!io::WriteAllRaw(out, buf.get(), static_cast<size_t>(n))) return std::unexpected(SysError("write", dst));
  }
}

// Streams the rest of in into out. Regular files go through copy_file_range
// (no copy through user space, reflinks where the filesystem has them);
// anything it refuses falls back to plain reads and writes.
Result<void> copyData(int in, int out, bool regular, std::string_view src, std::string_view dst) {
  if (regular) {
    for (;;) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      // The null offsets make the kernel advance the descriptors' own positions, and a call may
      // copy less than asked, so the loop runs until one returns 0.
      if (n > 0) continue;
      if (n == 0) return {};
      int e = errno;
      if (e == EINTR) continue;
      if (e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EBADF || e == EPERM || e == ETXTBSY) {
        break;  // not served here: the offsets moved only by what was copied
      }
      return std::unexpected(SysError("copy_file_range", e));
    }
  }
  return copyByReadWrite(in, out, src, dst);
}

// The source is opened first, so one that cannot be opened leaves no new destination behind.
Result<void> copyImpl(int srcDir, const std::string& srcName, std::string_view srcPath, bool followSrc, int dstDir,
                      const std::string& dstName, std::string_view dstPath) {
  // O_NONBLOCK only for the open: a pipe without a writer must not hang the
  // copy (it then reads as empty).
  int sflags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followSrc ? 0 : O_NOFOLLOW);
  Fd in(::openat(srcDir, srcName.c_str(), sflags));
  if (!in) return Wrap(SysError("open", srcPath), "fail to open src file, {}");
  // Blocking mode comes back here so that reading a pipe with a slow writer waits instead of
  // failing with EAGAIN.
  if (int fl = ::fcntl(in.get(), F_GETFL); fl >= 0) ::fcntl(in.get(), F_SETFL, fl & ~O_NONBLOCK);

  // Opened without O_TRUNC: a destination that is the source itself must
  // be found out before it is emptied.
  Fd out(::openat(dstDir, dstName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return Wrap(SysError("open", dstPath), "fail to create dst file, {}");

  struct stat sst, dst;
  if (::fstat(in.get(), &sst) != 0) return Wrap(SysError("stat", srcPath), "fail to copy, {}");
  if (::fstat(out.get(), &dst) != 0) return Wrap(SysError("stat", dstPath), "fail to create dst file, {}");
  // Device and inode together identify a file, so this also catches hard links and other spellings
  // of the same path.
  if (sst.st_dev == dst.st_dev && sst.st_ino == dst.st_ino) {
    return Errf(ErrKind::Invalid, "fail to copy, {} and {} are the same file", srcPath, dstPath);
  }
  if (::ftruncate(out.get(), 0) != 0) {
    return Wrap(SysError("truncate", dstPath), "fail to create dst file, {}");
  }

  if (auto r = copyData(in.get(), out.get(), S_ISREG(sst.st_mode), srcPath, dstPath); !r) {
    return Wrap(r.error(), "fail to copy, {}");
  }
  if (::fsync(out.get()) != 0) return Wrap(SysError("sync", dstPath), "fail to sync dst file, {}");
  // Closing out first, then in (destruction order); close errors ignored.
  out.reset();
  return {};
}

}  // namespace

Result<void> Copy(const std::string& src, const std::string& dst) {
  return copyImpl(AT_FDCWD, src, src, true, AT_FDCWD, dst, dst);
}

Result<void> CopyAt(int srcDirFd, const std::string& srcName, std::string_view srcPath, int dstDirFd,
                    const std::string& dstName, std::string_view dstPath) {
  return copyImpl(srcDirFd, srcName, srcPath, false, dstDirFd, dstName, dstPath);
}

Result<bool> Exists(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return true;
  // A dangling link also ends here, because stat follows it.
  if (errno == ENOENT) return false;
  return std::unexpected(SysError("stat", p));
}

bool IsFuseHiddenName(std::string_view name) noexcept {
  constexpr std::string_view prefix = ".fuse_hidden";
  // The prefix has 12 characters, so only names of 28 go on to the digit check.
  if (name.size() != prefix.size() + 16 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string UnitSize(int64_t size) { return UnitSize(size, true); }

// div grows along with exp, so the full size is divided and rounded just once. 1536 gives n = 1 at
// once and prints 1.5 KB; 1048576 gives n = 1024, takes one turn and prints 1.0 MB. A negative
// size is below base and prints as bytes. The largest int64_t stops at exp 5, the E, in both
// bases.
std::string UnitSize(int64_t size, bool base1024) {
  const int64_t base = base1024 ? 1024 : 1000;
  if (size < base) return fmt::format("{} B", size);
  int64_t div = base;
  int exp = 0;
  for (int64_t n = size / base; n >= base; n /= base) {
    div *= base;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(size) / static_cast<double>(div), "KMGTPE"[exp]);
}

namespace {

// One directory between the root and the current position. Its descriptor stays open while its
// children are walked, so depth costs descriptors.
struct UsageFrame {
  Fd fd;
  std::string path;
  std::vector<std::string> names;
  size_t next = 0;
};

}  // namespace

Result<int64_t> DirUsage(const std::string& root, int64_t* partial) {
  int64_t sum = 0;
  auto fail = [&](const Error& e) -> Result<int64_t> {
    if (partial) *partial = sum;
    return Wrap(e, "fail to read dir, {}");
  };

  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return fail(SysError("lstat", root));
  if (!S_ISDIR(st.st_mode)) return static_cast<int64_t>(st.st_size);

  std::vector<UsageFrame> stack;
  // Yields true when a frame was added and false when the directory vanished before the open. A
  // missing root, told by the empty stack, is an error.
  auto push = [&](int atFd, const std::string& name, std::string p) -> Result<bool> {
    auto fd = OpenDirAt(atFd, name, p);
    if (!fd) {
      if (fd.error().sys == ENOENT && !stack.empty()) return false;  // vanished
      return std::unexpected(fd.error());
    }
    auto names = ReadDirNames(fd->get(), p);
    if (!names) return std::unexpected(names.error());
    stack.push_back(UsageFrame{std::move(*fd), std::move(p), std::move(*names)});
    return true;
  };
  if (auto r = push(AT_FDCWD, root, root); !r) return fail(r.error());

  while (!stack.empty()) {
    UsageFrame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    // next moves on before the child is entered, so the walk resumes at the following sibling.
    // name and top refer into the stack and may dangle once push adds a frame; nothing uses them
    // after that.
    const std::string& name = top.names[top.next++];
    if (::fstatat(top.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // vanished since the listing
      return fail(SysError("lstat", path::Join(top.path, name)));
    }
    if (!S_ISDIR(st.st_mode)) {
      sum += st.st_size;
      continue;
    }
    if (auto r = push(top.fd.get(), name, path::Join(top.path, name)); !r) return fail(r.error());
  }
  return sum;
}

Result<std::string> ReadAll(const std::string& path) {
  io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(SysError("open", path));
  auto out = io::ReadToEnd(fd.get());
  if (!out) return std::unexpected(SysError("read", path, out.error().sys));
  return out;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string target = path;
  struct stat lst;
  // rename would replace the link itself, so the write is aimed at the resolved file.
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      ::free(real);
    }
  }

  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  const mode_t fileMode = exists ? (st.st_mode & 07777) : static_cast<mode_t>(mode);

  // The temporary must share the target's folder, since rename cannot cross filesystems.
  std::string tmpl = path::Join(path::Dir(target), "." + path::Base(target) + ".tmpXXXXXX");
  io::Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(SysError("open", tmpl));
  // Callers build the error before this runs, so closing and unlinking cannot disturb the errno it
  // reports.
  auto fail = [&](Error e) -> Result<void> {
    fd.reset();
    ::unlink(tmpl.c_str());
    return std::unexpected(std::move(e));
  };

  // mkostemp creates the file as 0600, and fchmod, unlike a creation mode, is not cut by the
  // umask.
  if (::fchmod(fd.get(), fileMode) != 0) return fail(SysError("chmod", tmpl));
  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) return fail(SysError("chown", tmpl));
  }
  if (!io::WriteAllRaw(fd.get(), data.data(), data.size())) return fail(SysError("write", tmpl));
  // The data must reach the disk before the rename, or a crash could leave the target name on
  // incomplete content.
  if (::fsync(fd.get()) != 0) return fail(SysError("sync", tmpl));
  if (auto c = fd.Close(); !c) return fail(SysError("close", tmpl, c.error().sys));
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    // Saved first because formatting the message may change errno.
    const int e = errno;
    return fail(SysError(fmt::format("rename {}", tmpl), target, e));
  }
  // The rename is durable only once the folder is.
  if (io::Fd dir(::open(path::Dir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
  return {};
}

}  // namespace nuvaro::file
