/*
 * Looks up client-named paths beneath an open storage root and does the file-system work there:
 * listing, making parent folders, staging uploads and removing trees. Storage::OpenPath is the
 * gate for lookups by path, and MakeParents and ListFolder build on it, while the temp-file and
 * removal code works with folder descriptors and single names. An upload is created by TempFile,
 * filled through UploadSink by turns of Space and Filled, ended with Finish and then put in place
 * by MoveTo. That order matters, because Finish writes the buffered rest and syncs the data before
 * the target's name points at it.
 */
#include "restapi/store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "openssl/crypto/aes/aes.h"
#include "openssl/crypto/crypto_file.h"
#include "platform/io/beneath.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/path/path.h"

namespace nuvaro::restapi::store {

namespace {

// Whether the open folder has at least one entry.
Result<bool> hasEntry(int dirFd, std::string_view shown) {
  // The kernel packs records of varying length into this buffer, so it is aligned for dirent64 and
  // walked by d_reclen, not by a fixed size.
  alignas(dirent64) char buf[4096];
  for (;;) {
    const ssize_t n = ::getdents64(dirFd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("readdirent", shown));
    }
    // Zero marks the end of the folder, reached here when every record so far was "." or "..".
    if (n == 0) return false;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<dirent64*>(buf + off);
      off += d->d_reclen;
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) return true;
    }
  }
}

}  // namespace

// ---- lookups below the storage ----

namespace {

// Given for a path outside the storage before anything is looked up, so the answer does not depend
// on whether something exists there.
Error refusal(std::string_view p) { return SysError("open", p, EACCES); }

}  // namespace

Result<Storage> Storage::Open(const std::string& dir) {
  Storage st;
  st.dir_ = path::Clean(dir);
  // O_PATH gives a handle that serves as the start of lookups and needs no read permission on the
  // folder itself.
  const int fd = ::open(st.dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError("open", st.dir_));
  st.fd_.reset(fd);
  return st;
}

Result<Fd> Storage::OpenPath(std::string_view p, int flags, mode_t mode) const {
  // The kernel takes paths as C strings, so a NUL inside the view would cut the path short and
  // open something other than what was checked.
  if (p.find('\0') != std::string_view::npos) return std::unexpected(SysError("open", "?", EINVAL));
  std::string_view rel;
  // With dir_ "/data", the path "/data" becomes ".", "/data/a/b" becomes "a/b", and "/database" is
  // refused because the character after the prefix is "b" and not "/".
  if (p == dir_) {
    rel = ".";
  } else if (p.size() > dir_.size() && p.starts_with(dir_) && p[dir_.size()] == '/') {
    rel = p.substr(dir_.size() + 1);
  } else {
    return std::unexpected(refusal(p));
  }
  return io::OpenBeneath(io::Root{fd_.get(), dir_}, rel, p, flags, mode);
}

namespace {

// Whether `p` lies strictly below the folder `dir` (both cleaned, absolute).
bool below(std::string_view dir, std::string_view p) {
  // The root already ends in its slash: for "/" and "/a" the character at index 1 is "a", so the
  // slash test would wrongly fail there.
  return p.size() > dir.size() && p.starts_with(dir) && (dir == "/" || p[dir.size()] == '/');
}

// The path the kernel has for an open descriptor.
Result<std::string> fdPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string out(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link, out.data(), out.size());
  if (n < 0) return std::unexpected(SysError("readlink", link));
  // readlink adds no terminating NUL and returns the length, so the string is cut to it.
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

Result<bool> LiesIn(int fd, int dirFd) {
  auto p = fdPath(fd);
  if (!p) return std::unexpected(std::move(p.error()));
  auto dir = fdPath(dirFd);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Both paths come from the kernel with links resolved. Equality counts as inside, which
  // MakeParents needs when the nearest existing folder is the floor itself.
  return *p == *dir || below(*dir, *p);
}

Result<Fd> Storage::MakeParents(std::string_view p, std::string_view floor, std::optional<uid_t> owner) const {
  const std::string parent = path::Dir(p);
  Result<Fd> at = OpenPath(parent, O_RDONLY | O_DIRECTORY);
  // Up to the nearest folder that exists, then down again making each.
  std::vector<std::string> missing;
  // For "/s/u/a/b/f" with floor "/s/u" and nothing below it yet, missing becomes "/s/u/a/b",
  // "/s/u/a" and `at` ends as "/s/u". The second loop walks the list backwards, making "a" and
  // then "b". An error other than ENOENT ends the climb.
  for (std::string cur = parent; !at && at.error().sys == ENOENT;) {
    // Tested before cur is queued, so the climb stops at the floor with its ENOENT still in `at`.
    if (!below(floor, cur)) return at;
    missing.push_back(cur);
    cur = path::Dir(cur);
    at = OpenPath(cur, O_RDONLY | O_DIRECTORY);
  }
  if (!at || missing.empty()) return at;
  if (owner) {
    // Made where a link leads out of the floor, a folder stays as made.
    auto fl = OpenPath(std::string(floor), O_PATH | O_DIRECTORY);
    // One test on the nearest existing folder settles it for the whole chain, since the new
    // folders are made one below the other from there.
    auto inside = fl ? LiesIn(at->get(), fl->get()) : Result<bool>(std::unexpected(fl.error()));
    if (!inside) return std::unexpected(std::move(inside.error()));
    if (!*inside) owner.reset();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string name = path::Base(*it);
    bool made = true;
    // An EEXIST is accepted because two uploads may make the same folder at once; the loser goes
    // on with the winner's folder and leaves its owner alone.
    if (::mkdirat(at->get(), name.c_str(), 0777) != 0) {
      if (errno != EEXIST) return std::unexpected(SysError("mkdir", *it));
      made = false;  // someone else's, as it is
    }
    // Reopened from the storage root, so if a link has turned up under this name it still has to
    // stay inside the storage.
    auto next = OpenPath(*it, O_RDONLY | O_DIRECTORY);
    if (!next) return next;
    // Changing the owner through the descriptor acts on the folder just opened, whatever its path
    // names by now. It comes before the next level is made inside.
    if (made && owner && ::fchown(next->get(), *owner, static_cast<gid_t>(-1)) != 0)
      return std::unexpected(SysError("chown", *it));
    at = std::move(next);
  }
  return at;
}

// ---- listing ----

void to_json(nlohmann::ordered_json& j, const FileInfo& f) {
  // The ordered JSON type keeps the keys in the order written here.
  j = nlohmann::ordered_json{
      {"name", f.Name}, {"size", f.Size}, {"timeUpdated", f.TimeUpdated}, {"hasChild", f.HasChild}};
}

std::string FileInfo::String() const {
  nlohmann::ordered_json j;
  to_json(j, *this);
  return json::Dump(j);
}

// An entry whose status cannot be had, such as a dangling link or one leading out of the storage,
// ends the whole listing with stage Stat. Failing to look inside a subfolder does not.
Result<std::vector<FileInfo>, ListFailure> ListFolder(const Storage& st, const std::string& dir, bool containerSizes,
                                                      const std::function<void(const Error&)>& childFailure) {
  auto d = st.OpenPath(dir, O_RDONLY | O_DIRECTORY);
  if (!d) return std::unexpected(ListFailure{ListFailure::Read, std::move(d.error())});
  auto names = ::nuvaro::file::ReadDirNames(d->get(), dir);
  if (!names) return std::unexpected(ListFailure{ListFailure::Read, std::move(names.error())});

  std::vector<FileInfo> out;
  out.reserve(names->size());
  for (const std::string& name : *names) {
    const std::string entry = path::Join(dir, name);
    // The entry's status through any link that stays inside the storage.
    auto ent = st.OpenPath(entry, O_PATH);
    struct stat sb {};
    // A failed fstat is folded into ent, so the next line handles both failures alike.
    if (ent && ::fstat(ent->get(), &sb) != 0) ent = std::unexpected(SysError("stat", entry));
    if (!ent) return std::unexpected(ListFailure{ListFailure::Stat, std::move(ent.error())});

    FileInfo fi{name, sb.st_size, static_cast<int64_t>(sb.st_mtim.tv_sec), false};
    if (S_ISDIR(sb.st_mode)) {
      fi.Size = -1;
      auto sub = st.OpenPath(entry, O_RDONLY | O_DIRECTORY);
      Result<bool> has = sub ? hasEntry(sub->get(), entry) : Result<bool>(std::unexpected(sub.error()));
      if (has) {
        fi.HasChild = *has;
      } else if (childFailure) {
        childFailure(has.error());
      }
    } else if (S_ISREG(sb.st_mode) && containerSizes && sb.st_size >= 32) {
      // A listed size is what a download of the file returns.
      if (auto f = st.OpenPath(entry, O_RDONLY | O_NONBLOCK)) {
        crypto::CryptoFileHeader h = crypto::NewCryptoFileHeader();
        // When the header does not read, or the open failed, the size on disk stays. Files under
        // 32 bytes are not opened for this.
        if (h.Read(f->get())) fi.Size = h.FileSize;
      }
    }
    out.push_back(std::move(fi));
  }
  return out;
}

// ---- temp files ----

namespace {

// Whether two open folders lie on one mount, so that a rename can move an
// entry from one to the other; bind mounts of one filesystem count apart.
Result<bool> sameMount(int a, int b) {
  struct statx sa {
  }, sb{};
  if (::statx(a, "", AT_EMPTY_PATH, STATX_MNT_ID, &sa) != 0) return std::unexpected(SysError("statx", errno));
  if (::statx(b, "", AT_EMPTY_PATH, STATX_MNT_ID, &sb) != 0) return std::unexpected(SysError("statx", errno));
  // The kernel sets this mask bit when it has filled in the mount id, so ids are compared only if
  // both calls delivered one. Otherwise the device numbers decide.
  if ((sa.stx_mask & sb.stx_mask & STATX_MNT_ID) != 0) return sa.stx_mnt_id == sb.stx_mnt_id;
  return sa.stx_dev_major == sb.stx_dev_major && sa.stx_dev_minor == sb.stx_dev_minor;
}

Result<uint32_t> randomNumber() {
  uint32_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return Err("fail to get random bytes");
  return r;
}

}  // namespace

Result<TempFile> TempFile::Create(const std::string& tempDir, std::string_view base, Near near) {
  TempFile t;
  // A name, never a path: the file is made in the temp folder only.
  if (base.find('/') != std::string_view::npos) return std::unexpected(SysError("open", base, EINVAL));
  const int dir = ::open(tempDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(SysError("open", tempDir));
  t.dir_.reset(dir);
  auto same = sameMount(dir, near.fd);
  if (!same) return std::unexpected(std::move(same.error()));
  if (!*same) {
    // A rename from the temp folder would fail with EXDEV.
    t.dir_.reset();
    // O_EXCL must stay out: together with O_TMPFILE it forbids linking the file into a folder
    // later, which MoveTo relies on. Opening "." makes a usable start from an O_PATH descriptor.
    const int fd = ::openat(near.fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(SysError("open", near.path));
    t.fd_.reset(fd);
    // name_ stays empty, which is how MoveTo and the destructor recognise a file without a name.
    t.path_ = std::string(near.path);
    return t;
  }
  for (int attempt = 0;; ++attempt) {
    auto r = randomNumber();
    if (!r) return std::unexpected(std::move(r.error()));
    t.name_ = std::string(base) + std::to_string(*r);
    // O_EXCL guarantees a file of our own: base "a.pdf" and number 123456 try "a.pdf123456", and
    // an existing entry of that name gives EEXIST.
    const int fd = ::openat(t.dir_.get(), t.name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      t.fd_.reset(fd);
      break;
    }
    // Only a taken name is tried again, with a new number, up to 101 tries in all.
    if (errno != EEXIST || attempt >= 100) return std::unexpected(SysError("open", path::Join(tempDir, t.name_)));
  }
  t.path_ = path::Join(tempDir, t.name_);
  return t;
}

// The source is marked as moved, so its destructor does not unlink the file the new object now
// owns.
TempFile::TempFile(TempFile&& o) noexcept
    : dir_(std::move(o.dir_)),
      fd_(std::move(o.fd_)),
      name_(std::move(o.name_)),
      path_(std::move(o.path_)),
      moved_(std::exchange(o.moved_, true)) {}

TempFile::~TempFile() {
  // A file without a name needs no unlink, since the kernel frees it when fd_ closes. dir_ is
  // still open here because members are destroyed after this body.
  if (!moved_ && dir_ && !name_.empty()) ::unlinkat(dir_.get(), name_.c_str(), 0);
}

Result<void> TempFile::MoveTo(int dirFd, const std::string& name, bool replace) {
  if (!name_.empty()) {
    // RENAME_NOREPLACE makes the test for an existing target and the rename one atomic step.
    if (::renameat2(dir_.get(), name_.c_str(), dirFd, name.c_str(), replace ? 0u : RENAME_NOREPLACE) != 0)
      return std::unexpected(SysError("rename", path_));
    moved_ = true;
    return {};
  }
  // A file without a name gets one by a link, which never replaces: in
  // place of an existing target it is linked under a hidden name of its own
  // first and renamed over the target.
  char self[64];
  // Following this link with AT_SYMLINK_FOLLOW names the open file itself, without the capability
  // that linking by AT_EMPTY_PATH would ask for.
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_.get());
  if (!replace) {
    if (::linkat(AT_FDCWD, self, dirFd, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return std::unexpected(SysError("link", path::Join(path_, name)));
    moved_ = true;
    return {};
  }
  std::string hidden;
  for (int attempt = 0;; ++attempt) {
    auto r = randomNumber();
    if (!r) return std::unexpected(std::move(r.error()));
    hidden = ".upload" + std::to_string(*r);
    if (::linkat(AT_FDCWD, self, dirFd, hidden.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST || attempt >= 100) return std::unexpected(SysError("link", path::Join(path_, hidden)));
  }
  // Both names lie in one folder and the rename is atomic, so a reader finds either the old target
  // or the complete new file.
  if (::renameat(dirFd, hidden.c_str(), dirFd, name.c_str()) != 0) {
    // The error is built before the cleanup, which could overwrite errno.
    Error e = SysError("rename", path::Join(path_, hidden));
    ::unlinkat(dirFd, hidden.c_str(), 0);
    return std::unexpected(std::move(e));
  }
  moved_ = true;
  return {};
}

// An upload still running looks just like one cut short, so this must run before uploads begin. An
// entry that vanishes between the listing and its removal is skipped and not counted.
Result<int> ClearTempFolder(const std::string& tempDir) {
  // Opened as the uploads open it; nothing inside is followed.
  Fd dir(::open(tempDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(SysError("open", tempDir));
  auto names = ::nuvaro::file::ReadDirNames(dir.get(), tempDir);
  if (!names) return std::unexpected(std::move(names.error()));
  int removed = 0;
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(SysError("lstat", path::Join(tempDir, name)));
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(SysError("remove", path::Join(tempDir, name)));
    }
    ++removed;
  }
  return removed;
}

// ---- upload content ----

std::unique_ptr<aes::BlockCipher> NewCipher(const Bytes& key) {
  auto c = std::make_unique<aes::AES128>();
  // A key the cipher refuses gives a null pointer, so callers have to test the result.
  if (auto r = c->Init(key, std::nullopt); !r) return nullptr;
  return c;
}

Result<UploadSink> UploadSink::Start(int fd, const std::optional<Bytes>& key) {
  UploadSink s;
  // The descriptor is borrowed: the sink does not close it, and the file must stay open until
  // Finish.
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

std::span<uint8_t> UploadSink::Space() {
  if (writer_) {
    // The whole piece is free at each call, because Filled hands its content to the writer before
    // returning.
    if (buf_.empty()) buf_.resize(kPiece);
    return buf_;
  }
  if (buf_.empty()) buf_.resize(kStage);
  // After 300000 bytes of the 1048576 the next span starts at offset 300000 and has 748576 left.
  // Filled empties a full buffer, so the span is not empty.
  return std::span(buf_).subspan(bufLen_);
}

// n must not exceed the span Space gave. It is not checked here, and it is also why bufLen_
// reaches kStage exactly and never passes it.
Result<void> UploadSink::Filled(size_t n) {
  // Counts content as received, so with encryption this is the plaintext size and not that of the
  // container.
  size_ += static_cast<int64_t>(n);
  if (writer_) return writer_->Write(ByteView(buf_.data(), n));
  bufLen_ += n;
  if (bufLen_ < kStage) return {};
  bufLen_ = 0;
  return io::WriteAll(fd_, buf_.data(), kStage);
}

Result<void> UploadSink::Finish() {
  if (writer_) {
    if (auto r = writer_->Finish(); !r) return r;
  } else if (bufLen_ > 0) {
    if (auto r = io::WriteAll(fd_, buf_.data(), bufLen_); !r) return r;
    bufLen_ = 0;
  }
  // The file is about to take the place of the target, maybe replacing it.
  if (::fdatasync(fd_) != 0) return std::unexpected(SysError("sync", errno));
  return {};
}

// ---- removal ----

namespace {

// One open folder on the way down. The explicit stack spares the call stack, but each level holds
// a descriptor, so the tree's depth counts against the process's limit.
struct RmFrame {
  Fd fd;
  std::string name;  // in the frame below
  std::vector<std::string> names;
  size_t next = 0;
};

}  // namespace

Result<void> RemoveTreeAt(int dirFd, const std::string& name, std::string_view shown) {
  struct stat st {};
  // A missing name counts as removed, here and below, so racing with another removal is no error.
  // A link is seen as itself and unlinked, not entered.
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
  // For "t" holding "a/x" and "y", listed in that order: x goes, then a, then y, and last t from
  // dirFd. A folder is removed once its names are used up.
  while (!stack.empty()) {
    RmFrame& top = stack.back();
    if (top.next < top.names.size()) {
      // Copied because push can reallocate the stack and leave `top` dangling; after a push
      // nothing reads `top` again.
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
    // The name is saved before pop_back destroys the frame and closes its folder. The outermost
    // folder has no frame below it, so its parent is dirFd.
    const std::string n = top.name;
    stack.pop_back();
    const int parent = stack.empty() ? dirFd : stack.back().fd.get();
    if (::unlinkat(parent, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return std::unexpected(SysError("unlinkat", shown));
  }
  return {};
}

}  // namespace nuvaro::restapi::store
