/*
 * File access for the store, built on directory descriptors instead of full paths. OpenBeneath
 * resolves a relative path under an open root and lets the kernel refuse a walk that leaves it;
 * listing and parent creation go through it. An upload is written through an UploadSink, finished
 * and synced, and a TempFile is then renamed onto its target or unlinked when dropped.
 * RemoveTreeAt works down from an open folder without following links. The shown paths serve error
 * texts, not lookups.
 */
#include "restapi/file/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "openssl/crypto/aes/aes.h"
#include "openssl/crypto/crypto_file.h"
#include "platform/json/json.h"
#include "platform/path/path.h"

namespace nuvaro::restapi::file {

namespace {

// RESOLVE_BENEATH makes the kernel refuse an absolute path, and any ".." or symlink that would
// climb out of dirFd; links that stay inside are followed. Failure is -1 with errno still set for
// the caller.
int openat2Beneath(int dirFd, const char* rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirFd, rel, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // The kernel asks for a retry when a rename raced the walk.
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

std::string joinShown(std::string_view dir, std::string_view name) { return path::Join(dir, name); }

// Whether the open folder has at least one entry.
Result<bool> hasEntry(int dirFd, std::string_view shown) {
  alignas(dirent64) char buf[4096];
  for (;;) {
    const ssize_t n = ::getdents64(dirFd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("readdirent", shown));
    }
    if (n == 0) return false;
    // Records vary in length, so each step uses d_reclen. A buffer holding just "." and ".."
    // proves nothing yet, and reading goes on until getdents64 returns 0.
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<dirent64*>(buf + off);
      off += d->d_reclen;
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) return true;
    }
  }
}

// write may take fewer bytes than asked, so the pointer and the remaining length move on by what
// was accepted.
Result<void> writeAll(int fd, const uint8_t* p, size_t len) {
  while (len > 0) {
    const ssize_t w = ::write(fd, p, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("write", errno));
    }
    p += w;
    len -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

// The added slash roots the path before cleaning and is then cut off: "/docs/a.txt" gives
// "docs/a.txt". The root itself gives ".", since openat2 does not accept an empty path here.
std::string Rel(std::string_view cleanRooted) {
  const std::string c = path::Clean(std::string("/") + std::string(cleanRooted));
  return c == "/" ? std::string(".") : c.substr(1);
}

Result<Fd> OpenRoot(const std::string& dir) {
  // O_NOFOLLOW guards the last component alone: a link there fails the open, while links earlier
  // in the path are still followed.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError("open", dir));
  return Fd(fd);
}

Result<Fd> OpenBeneath(int rootFd, std::string_view rel, int flags, std::string_view shown, mode_t mode) {
  const std::string r(rel.empty() ? "." : rel);
  // c_str() would end at an embedded NUL and open a shorter path than the one asked for.
  if (r.find('\0') != std::string::npos) return std::unexpected(SysError("open", shown, EINVAL));
  const int fd = openat2Beneath(rootFd, r.c_str(), flags, mode);
  if (fd < 0) return std::unexpected(SysError("open", shown));
  return Fd(fd);
}

Result<Fd> OpenIn(const std::string& root, std::string_view rel, int flags, std::string_view shown) {
  auto r = OpenRoot(root);
  if (!r) return r;
  return OpenBeneath(r->get(), rel, flags, shown);
}

// ---- listing ----

void to_json(nlohmann::ordered_json& j, const FileInfo& f) {
  j = nlohmann::ordered_json{{"name", f.Name}, {"size", f.Size}, {"timeUpdated", f.TimeUpdated}, {"hasChild", f.HasChild}};
}

std::string FileInfo::String() const {
  nlohmann::ordered_json j;
  to_json(j, *this);
  return json::Dump(j);
}

// A failure on the folder itself is reported as Read, and an entry whose status cannot be had ends
// the listing as Stat. A subfolder that cannot be looked into is milder: it goes to childFailure,
// if given, and stays listed with HasChild false.
std::expected<std::vector<FileInfo>, ListFailure> ListFolder(int rootFd, std::string_view rel, std::string_view shown,
                                                            bool containerSizes,
                                                            const std::function<void(const Error&)>& childFailure) {
  auto dir = OpenBeneath(rootFd, rel, O_RDONLY | O_DIRECTORY, shown);
  if (!dir) return std::unexpected(ListFailure{ListFailure::Read, std::move(dir.error())});
  auto names = ::nuvaro::file::ReadDirNames(dir->get(), shown);
  if (!names) return std::unexpected(ListFailure{ListFailure::Read, std::move(names.error())});

  std::vector<FileInfo> out;
  out.reserve(names->size());
  // The root's own "." is dropped, so its entries are opened as "a.txt" and those of "docs" as
  // "docs/a.txt".
  const std::string base = rel == "." ? std::string() : std::string(rel) + "/";
  for (const std::string& name : *names) {
    const std::string entryRel = base + name;
    const std::string entryShown = joinShown(shown, name);
    // The entry's status through any link that stays beneath the root.
    auto ent = OpenBeneath(rootFd, entryRel, O_PATH, entryShown);
    struct stat st {};
    if (ent && ::fstat(ent->get(), &st) != 0) ent = std::unexpected(SysError("stat", entryShown));
    if (!ent) return std::unexpected(ListFailure{ListFailure::Stat, std::move(ent.error())});

    FileInfo fi{name, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec), false};
    if (S_ISDIR(st.st_mode)) {
      // -1 stands for a folder, so it cannot be confused with an empty file's 0.
      fi.Size = -1;
      auto d = OpenBeneath(rootFd, entryRel, O_RDONLY | O_DIRECTORY, entryShown);
      Result<bool> has = d ? hasEntry(d->get(), entryShown) : Result<bool>(std::unexpected(d.error()));
      if (has) {
        fi.HasChild = *has;
      } else if (childFailure) {
        childFailure(has.error());
      }
    } else if (S_ISREG(st.st_mode) && containerSizes && st.st_size >= 32) {
      // A listed size is what a download of the file returns.
      if (auto f = OpenBeneath(rootFd, entryRel, O_RDONLY | O_NONBLOCK, entryShown)) {
        crypto::CryptoFileHeader h = crypto::NewCryptoFileHeader();
        // When no container header can be read, the size on disk stays.
        if (h.Read(f->get())) fi.Size = h.FileSize;
      }
    }
    out.push_back(std::move(fi));
  }
  return out;
}

// ---- temp files ----

Result<TempFile> TempFile::Create(const std::string& tempDir, std::string_view base) {
  TempFile t;
  auto dir = OpenRoot(tempDir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The folder's descriptor is kept, so the later rename or unlink reaches the same folder even if
  // its path has changed meanwhile.
  t.dir_ = std::move(*dir);
  for (int attempt = 0;; ++attempt) {
    uint32_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return Err("fail to get random bytes");
    t.name_ = std::string(base) + std::to_string(r);
    // O_EXCL guarantees a newly made file: an existing name, even a dangling link, fails with
    // EEXIST and another random suffix is tried, up to 101 attempts in total.
    const int fd = ::openat(t.dir_.get(), t.name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      t.fd_.reset(fd);
      break;
    }
    if (errno != EEXIST || attempt >= 100) return std::unexpected(SysError("open", path::Join(tempDir, t.name_)));
  }
  t.path_ = path::Join(tempDir, t.name_);
  return t;
}

// The source is marked as moved, so its destructor leaves the file to the new owner.
TempFile::TempFile(TempFile&& o) noexcept
    : dir_(std::move(o.dir_)),
      fd_(std::move(o.fd_)),
      name_(std::move(o.name_)),
      path_(std::move(o.path_)),
      moved_(std::exchange(o.moved_, true)) {}

// Removes the file unless MoveTo succeeded or another object took it over, so an early return in
// an upload leaves nothing behind. An unlink failure is ignored.
TempFile::~TempFile() {
  if (!moved_ && dir_ && !name_.empty()) ::unlinkat(dir_.get(), name_.c_str(), 0);
}

// Without replace, the kernel checks for an existing target and renames in one step, failing with
// EEXIST. Both folders must be on one filesystem, as rename does not copy. After a failure moved_
// stays false, so the destructor still cleans up.
Result<void> TempFile::MoveTo(int dirFd, const std::string& name, bool replace) {
  if (::renameat2(dir_.get(), name_.c_str(), dirFd, name.c_str(), replace ? 0u : RENAME_NOREPLACE) != 0)
    return std::unexpected(SysError("rename", path_));
  moved_ = true;
  return {};
}

// ---- upload content ----

std::unique_ptr<aes::BlockCipher> NewCipher(const Bytes& key) {
  auto c = std::make_unique<aes::AES128>();
  // A key the cipher rejects gives a null pointer, which the caller must check for.
  if (auto r = c->Init(key, std::nullopt); !r) return nullptr;
  return c;
}

// With a key the content goes through a container writer, without one straight to fd. Call Write
// as often as needed, then Finish once.
Result<UploadSink> UploadSink::Start(int fd, const std::optional<Bytes>& key) {
  UploadSink s;
  s.fd_ = fd;
  if (key) {
    auto cipher = std::make_unique<aes::AES128>();
    if (auto r = cipher->Init(*key, std::nullopt); !r) return std::unexpected(std::move(r.error()));
    auto w = crypto::ContainerWriter::Start(fd, std::move(cipher));
    if (!w) return std::unexpected(std::move(w.error()));
    s.writer_.emplace(std::move(*w));
  }
  return s;
}

Result<void> UploadSink::Write(ByteView data) {
  if (auto r = writer_ ? writer_->Write(data) : writeAll(fd_, data.data(), data.size()); !r) return r;
  // Counts the caller's bytes, not what the container adds around them, and only after the write
  // succeeded.
  size_ += static_cast<int64_t>(data.size());
  return {};
}

Result<void> UploadSink::Finish() {
  // The writer finishes first, so that whatever it still writes is covered by the sync below.
  if (writer_) {
    if (auto r = writer_->Finish(); !r) return r;
  }
  // The file is about to take the place of the target, maybe replacing it.
  if (::fdatasync(fd_) != 0) return std::unexpected(SysError("sync", errno));
  return {};
}

// ---- folders ----

Result<Fd> MakeParents(int rootFd, std::string_view rel, std::string_view shown) {
  // The last element is the target and is not created: for "a/b/c.txt" the folders "a" and "a/b"
  // are made where absent, and the descriptor of "a/b" is returned.
  const std::string parent = path::Dir(std::string(rel));
  if (parent == ".") return OpenBeneath(rootFd, ".", O_RDONLY | O_DIRECTORY, shown);
  std::string sofar;
  Fd cur;
  auto opened = OpenBeneath(rootFd, ".", O_RDONLY | O_DIRECTORY, shown);
  if (!opened) return opened;
  cur = std::move(*opened);
  size_t at = 0;
  while (at <= parent.size()) {
    size_t slash = parent.find('/', at);
    if (slash == std::string::npos) slash = parent.size();
    const std::string elem = parent.substr(at, slash - at);
    sofar = sofar.empty() ? elem : sofar + "/" + elem;
    // Each prefix is opened again from the root, not from cur, so a link that leaves its own
    // folder but stays beneath the root still works.
    auto next = OpenBeneath(rootFd, sofar, O_RDONLY | O_DIRECTORY, shown);
    if (!next && next.error().sys == ENOENT) {
      // EEXIST means something appeared under that name since the open failed; the second open
      // decides whether it is a usable folder.
      if (::mkdirat(cur.get(), elem.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(SysError("mkdir", shown));
      next = OpenBeneath(rootFd, sofar, O_RDONLY | O_DIRECTORY, shown);
    }
    if (!next) return std::unexpected(SysError("mkdir", shown, next.error().sys ? next.error().sys : EIO));
    cur = std::move(*next);
    at = slash + 1;
  }
  return cur;
}

namespace {

// One open folder on the way down, with its names read in advance and the index of the next one to
// remove. A descriptor is held for each level of depth.
struct RmFrame {
  Fd fd;
  std::string name;  // in the frame below
  std::vector<std::string> names;
  size_t next = 0;
};

}  // namespace

// Removes depth first with an explicit stack, so deep trees do not use up the call stack. Entries
// already gone count as removed, and a symlink is unlinked itself, its target untouched. An error
// stops the work at once, leaving what was removed so far removed.
Result<void> RemoveTreeAt(int dirFd, const std::string& name, std::string_view shown) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(SysError("lstat", shown));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(SysError("unlinkat", shown));
    return {};
  }
  std::vector<RmFrame> stack;
  auto push = [&](int at, const std::string& n) -> Result<void> {
    auto fd = ::nuvaro::file::OpenDirAt(at, n, shown);
    if (!fd) return std::unexpected(std::move(fd.error()));
    auto names = ::nuvaro::file::ReadDirNames(fd->get(), shown);
    if (!names) return std::unexpected(std::move(names.error()));
    stack.push_back(RmFrame{std::move(*fd), n, std::move(*names), 0});
    return {};
  };
  if (auto r = push(dirFd, name); !r) return r;
  while (!stack.empty()) {
    RmFrame& top = stack.back();
    if (top.next < top.names.size()) {
      // The name is copied and the index advanced before push, which may reallocate the stack and
      // leave top dangling; nothing touches top after it.
      const std::string n = top.names[top.next++];
      struct stat cst {};
      if (::fstatat(top.fd.get(), n.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(SysError("lstat", shown));
      }
      if (S_ISDIR(cst.st_mode)) {
        if (auto r = push(top.fd.get(), n); !r) return r;
      } else if (::unlinkat(top.fd.get(), n.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(SysError("unlinkat", shown));
      }
      continue;
    }
    // The name is copied because pop_back destroys the frame. The frame below then supplies the
    // parent's descriptor, or dirFd does for the first folder.
    const std::string n = top.name;
    stack.pop_back();
    const int parent = stack.empty() ? dirFd : stack.back().fd.get();
    // An entry added after the names were read makes this fail as not empty, and that error is
    // returned.
    if (::unlinkat(parent, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return std::unexpected(SysError("unlinkat", shown));
  }
  return {};
}

}  // namespace nuvaro::restapi::file
