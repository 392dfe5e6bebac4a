#include "fuse/callbacks.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "dto/disk/disk.h"
#include "dto/event/event.h"
#include "dto/user/user.h"
#include "common/file/file.h"
#include "common/file/tree.h"
#include "fuse/beneath.h"
#include "fuse/handles.h"
#include "fuse/mode.h"
#include "fuse/rules.h"
#include "fuse/trash.h"
#include "platform/io/io.h"
#include "platform/path/path.h"

namespace nuvaro::fuse {

namespace {

using svc::Mode;

// The answers of the callbacks.
constexpr int kPerm = -EPERM;       // refused by mode or disk limit, or a failed file operation
constexpr int kNoEnt = -ENOENT;     // no such path or handle; a DISABLED folder
constexpr int kDiskRatio = -ESRCH;  // a truncate refused by the disk ratio
constexpr int kFault = -EIO;        // a fault caught at the boundary

bool lexists(const std::string& p) { return statBeneath(p, Last::NoFollow).has_value(); }

// A failed storage call answers its own errno; a failure without one (a
// damaged container, say) answers EIO.
int sysAnswer(const Error& e) { return -(e.sys != 0 ? e.sys : EIO); }
int sysAnswer(int err) { return -(err != 0 ? err : EIO); }

// Whether the name still holds the open file. The first open of a plain file
// while encryption is on swaps a container in under the name; a create or
// truncate that waited for the file's lock meanwhile must move to it.
bool namesFile(const std::string& p, int fd) {
  struct stat a;
  auto b = statBeneath(p, Last::NoFollow);
  return ::fstat(fd, &a) == 0 && b && a.st_dev == b->st_dev && a.st_ino == b->st_ino;
}
// The same for a name in a folder already open: the file's status at hand.
bool namedIn(const AtParent& at, const struct stat& st) {
  struct stat b;
  return ::fstatat(at.dir.get(), at.name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == b.st_dev &&
         st.st_ino == b.st_ino;
}
// Enough for a name swapped by conversions; a name that keeps changing is
// left to the last file opened.
constexpr int kRenamedRounds = 8;

// Whether the filesystem of the open file has room for bytes more.
bool roomFor(int fd, int64_t bytes) {
  struct statvfs sv;
  if (::fstatvfs(fd, &sv) != 0) return true;  // unknown: the writes will tell
  const auto avail = static_cast<unsigned __int128>(sv.f_bavail) * sv.f_frsize;
  return static_cast<unsigned __int128>(bytes) <= avail;
}

std::string stackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  if (names == nullptr) return out;
  for (int i = 0; i < n; ++i) {
    out += names[i];
    out += '\n';
  }
  std::free(names);
  return out;
}

void recordDiskFull(const std::string& path) {
  auto ev = event::NewEvent("SAMBA", "0.0.0.0", "SAMBA", "DISK_FULL", nullptr, path,
                            static_cast<int64_t>(std::time(nullptr)));
  if (!ev) return;
  if (auto r = ev->Add(); !r) Log().Error(r.error().msg);
}

}  // namespace

namespace detail {

void logFault(std::string_view where, const char* what) noexcept {
  try {
    Log().Errorf("[{}] fault, {}", where, what);
    Log().Error(stackTrace());
  } catch (...) {
    // Nothing may leave the boundary, not even a failed log line.
  }
}

}  // namespace detail

// ---- shared helpers -----------------------------------------------------------

bool isBaseFolder(std::string_view p) noexcept {
  const std::string& storage = Folder().Storage;  // ends in "/"
  if (!p.starts_with(storage)) return false;
  std::string_view rel = p.substr(storage.size());
  const size_t slash = rel.find('/');
  if (slash == std::string_view::npos || slash + 1 >= rel.size()) return false;
  const std::string_view top = rel.substr(0, slash);
  const std::string_view name = rel.substr(slash + 1);
  return (top == "users" || top == "shared") && name.find('/') == std::string_view::npos;
}

Result<disk_mon::Reservation> isWritable(int64_t delta) {
  const int maxRatio = MaxDiskRatio();
  if (maxRatio <= 0) return disk_mon::Reservation{};
  disk_mon::DiskMon* mon = DiskMonitor();
  if (mon == nullptr) return disk_mon::Reservation{};
  {
    disk_mon::Reservation r(*mon, delta);
    if (Log().Enabled(logger::DebugLevel)) Log().Debug(mon->String());
    if (r.admitted()) return r;
  }
  const auto v = mon->Get();
  return Errf("over disk max ratio, total={} usage={} ratio={:.3f}% max_ratio={}", v.Total, v.Usage, v.Ratio, maxRatio);
}

int readFake(int fd, const std::string& path, int64_t offset, int size, char* buf) {
  int64_t fileSize = 0;
  try {
    struct stat st;
    if (::fstat(fd, &st) != 0) return 0;
    fileSize = st.st_size;
    if (fileSize < offset) {
      Log().Errorf("fail to read fake, offset({}) > filesize({})", offset, fileSize);
      return 0;
    }
    const int64_t n = std::min<int64_t>(std::max(size, 0), fileSize - offset);
    std::memset(buf, ' ', static_cast<size_t>(n));
    return static_cast<int>(n);
  } catch (const std::exception& e) {
    Log().Errorf("fail to read fake, offset={} bytesToRead={} fileSize={} path={}, {}", offset, size, fileSize, path,
                 e.what());
    Log().Error(stackTrace());
    return 0;
  }
}

namespace {

// libfuse hands out rooted paths without ".", ".." or repeated slashes; any
// other form is cleaned before it is used.
bool canonical(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  size_t i = 1;
  while (i <= p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(i, end - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = end + 1;
  }
  return true;
}

}  // namespace

std::string serverPathOf(std::string_view mountPath) {
  const std::string& storage = Folder().Storage;  // ends in "/"
  if (!canonical(mountPath)) return path::Join(storage, path::Clean(fmt::format("/{}", mountPath)));
  if (mountPath.size() == 1) return storage.substr(0, storage.size() - 1);
  std::string out;
  out.reserve(storage.size() + mountPath.size() - 1);
  out.append(storage).append(mountPath.substr(1));
  return out;
}

// ---- callbacks ----------------------------------------------------------------

void gwInit() {}

std::optional<std::string> gwGetServerPath(std::string_view mountPath) {
  return recovery<std::optional<std::string>>("path", std::nullopt, [&]() -> std::optional<std::string> {
    std::string p = serverPathOf(mountPath);
    if (!rulesOf(SvcModeWithPath(p, "path").mode).served) return std::nullopt;
    return p;
  });
}

std::optional<std::string> gwGetServerPathWithName(std::string_view dir, std::string_view name) {
  return recovery<std::optional<std::string>>("path", std::nullopt, [&]() -> std::optional<std::string> {
    return gwGetServerPath(path::Clean(fmt::format("/{}/{}", dir, name)));
  });
}

void gwLog(int level, std::string_view msg) {
  const auto& log = Log();
  switch (level) {
    case 0:
      log.Debug(msg);
      break;
    case 1:
      log.Info(msg);
      break;
    case 2:
      log.Warn(msg);
      break;
    case 3:
      log.Error(msg);
      break;
    case 4:
      // The line is written at panic level; what it raises stays here.
      try {
        log.Panic(msg);
      } catch (const logger::Panic&) {}
      break;
    default:
      break;
  }
}

int gwOpen(const std::string& path, int create, int readonly, uint64_t* fh) {
  return recovery<int>("open", kFault, [&] {
    const auto& log = Log();
    log.Debugf("[open] create={} readonly={} path='{}'", create, readonly, path);
    if (path.empty()) return kNoEnt;
    const ModeOwner mo = SvcModeWithPath(path, "open");
    const ModeRules rules = rulesOf(mo.mode);
    if (!rules.served) return kNoEnt;

    int flags;
    if (!rules.change) {
      flags = O_RDONLY;
    } else if (create == 1) {
      if (auto w = isWritable(0); !w) {
        log.Warnf("[open:{}] rejected to create the file {}, {}", *fh, path, w.error().msg);
        return kPerm;
      }
      flags = O_RDWR | O_CREAT;
    } else {
      flags = readonly == 1 ? O_RDONLY : O_RDWR;
    }

    auto fd = openBeneathRaw(path, flags, 0666, Last::NoFollow);
    if (!fd) {
      log.Errorf("[open] fail to open file '{}', {}", path, fd.error().msg);
      return sysAnswer(fd.error());
    }
    std::shared_ptr<fileEx> f = newFileEx(io::Fd(*fd), flags, mo.mode);
    if (auto r = encryptFile(*f, path, mo.uid); !r) {
      log.Errorf("[open] fail to enc/decrypt file '{}', {}", path, r.error().msg);
      delFileEx(f->handle);
      return sysAnswer(r.error());
    }
    if (auto r = chOwnModFd(f->fd.get(), path, mo.uid, 0664, 0666); !r) {
      if (create == 1) {
        log.Errorf("[open] fail to create file, {}", r.error().msg);
      } else {
        log.Errorf("[open] fail to open file, {}", r.error().msg);
      }
      delFileEx(f->handle);
      return sysAnswer(r.error());
    }
    *fh = f->handle;
    log.Infof("[open:{}] svcMode={} create={} readonly={} filesize={} path='{}'", f->handle, mo.mode, create, readonly,
              f->size, path);
    return 0;
  });
}

int gwCreate(const std::string& path, uint32_t mode, uint64_t* fh) {
  return recovery<int>("create", kFault, [&] {
    const auto& log = Log();
    log.Debugf("[create] mode={:o} path='{}'", mode, path);
    if (path.empty()) return kNoEnt;
    const ModeOwner mo = SvcModeWithPath(path, "create");
    const ModeRules rules = rulesOf(mo.mode);
    if (!rules.served) return kNoEnt;
    if (!rules.add) {
      if (createRefusalIsFailure(mo.mode)) {
        log.Errorf("[create] fail to create file '{}', svcMode={}", path, mo.mode);
      } else {
        log.Infof("rejected to create '{}', svcMode={}", path, mo.mode);
      }
      return kPerm;
    }
    if (auto w = isWritable(0); !w) {
      log.Warnf("[create:{}] rejected to create the file {}, {}", *fh, path, w.error().msg);
      return kPerm;
    }
    auto parent = parentBeneath(path);
    if (!parent) {
      log.Errorf("fail to create the file '{}', {}", path, parent.error().msg);
      return sysAnswer(parent.error());
    }
    if (auto u = disk::Usage(procPath(parent->dir.get())); u && u->Total != 0 && u->Usage * 100 / u->Total > 95) {
      recordDiskFull(path);
      log.Infof("rejected to create '{}', disk full, {}", path, u->String());
      return kPerm;
    }

    // Where nothing may change in place, an existing file is never cut.
    const bool exclusive = !rules.change;
    std::shared_ptr<fileEx> f;
    for (int round = 0;; ++round) {
      const int fd = ::openat(parent->dir.get(), parent->name.c_str(),
                              O_RDWR | O_CREAT | (exclusive ? O_EXCL : 0) | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) {
        const int err = errno;
        log.Errorf("fail to create the file '{}', {}", path, SysError("open", path, err).msg);
        // An existing file where nothing may change: a refusal by mode.
        return exclusive && err == EEXIST ? kPerm : sysAnswer(err);
      }
      if (auto r = chOwnModFd(fd, path, mo.uid, 0664, 0666); !r) {
        log.Errorf("fail to create file, {}", r.error().msg);
        ::close(fd);
        return kPerm;
      }
      f = newFileEx(io::Fd(fd), O_RDWR | O_CREAT, mo.mode);
      f->created = true;
      // Cut under the file's lock, so other handles of the file see the
      // new size with the new content. A file that is empty already is left
      // alone: cutting it would make the filesystem flush it on close.
      std::lock_guard lk(f->node->mu);
      struct stat st;
      const bool known = ::fstat(f->fd.get(), &st) == 0;
      const bool hasContent = !known || st.st_size > 0;
      // A conversion swaps out only a file with content, and leaves it as it
      // was: an empty file is still the one the name holds.
      if (f->cf && hasContent && round < kRenamedRounds && !(known && namedIn(*parent, st))) {
        // The first open of the plain file swapped its container in while
        // we waited: the new content belongs in the file the name holds now.
        delFileEx(f->handle);
        continue;
      }
      if (!exclusive && hasContent && ::ftruncate(f->fd.get(), 0) != 0) {
        const int err = errno;
        log.Errorf("fail to create the file '{}', {}", path, SysError("truncate", path, err).msg);
        delFileEx(f->handle);
        return sysAnswer(err);
      }
      // Empty by now unless it is kept as it is.
      if (f->cf) (void)f->cf->WriteHeader(f->fd.get(), 0, !exclusive || !hasContent);
      break;
    }
    *fh = f->handle;
    log.Infof("file '{}' created", path);
    return 0;
  });
}

namespace {

void logRead(uint64_t fh, int64_t offset, int size, const std::string& path) {
  const auto& log = Log();
  if (offset == 0) {
    log.Infof("[read:{}] offset={} size={} path='{}'", fh, offset, size, path);
  } else {
    log.Debugf("[read:{}] offset={} size={} path='{}'", fh, offset, size, path);
  }
}

}  // namespace

namespace {

// A read answered into memory the caller holds.
class MemSink final : public ReadSink {
 public:
  explicit MemSink(char* buf) : buf_(buf) {}
  bool takeFd(int) override { return false; }
  char* buffer(size_t) override { return buf_; }

 private:
  char* buf_;
};

}  // namespace

int gwRead(const std::string& path, int size, int64_t offset, uint64_t fh, char* buf) {
  MemSink sink(buf);
  return gwReadTo(path, sink, size, offset, fh);
}

int gwReadTo(const std::string& path, ReadSink& sink, int size, int64_t offset, uint64_t fh) {
  return recovery<int>("read", kFault, [&] {
    const auto& log = Log();
    logRead(fh, offset, size, path);
    std::shared_ptr<fileEx> f = getFileEx(fh);
    if (!f) return kNoEnt;
    if (path.empty()) return kNoEnt;
    const ModeRules rules = rulesOf(SvcModeWithPath(path, "read").mode);
    if (!rules.served) return kNoEnt;
    const size_t want = static_cast<size_t>(std::max(size, 0));
    const bool blanks = !rules.contents;
    // The record, and with it the descriptor, stays until the kernel
    // releases the handle, which it does only once its reads are answered.
    if (!blanks && !f->cf && sink.takeFd(f->fd.get())) return 0;
    char* buf = sink.buffer(want);
    if (buf == nullptr) return -ENOMEM;
    if (blanks) {
      if (!f->cf) return readFake(f->fd.get(), path, offset, size, buf);
      // As many blanks as the content has bytes there, not the container.
      const int64_t end = f->node->size->load(std::memory_order_acquire);
      const int64_t n = std::clamp<int64_t>(end - offset, 0, static_cast<int64_t>(want));
      std::memset(buf, ' ', static_cast<size_t>(n));
      return static_cast<int>(n);
    }

    if (!f->cf) {
      auto r = io::PReadFull(f->fd.get(), buf, want, offset);
      if (!r) {
        log.Errorf("fail to read file[{}], {}", path, SysError("read", path, r.error().sys).msg);
        return sysAnswer(r.error());
      }
      return static_cast<int>(*r);
    }

    Result<size_t> r;
    int64_t expect = 0;  // what the size promises for this read
    {
      // Shared: reads of one file (the kernel's read-ahead sends several at
      // once) run side by side, each with this thread's cipher.
      std::shared_lock lk(f->node->mu);
      const int64_t size = f->node->size->load(std::memory_order_acquire);
      expect = std::clamp<int64_t>(size - offset, 0, static_cast<int64_t>(want));
      r = readerFor(*f->node).Read(f->fd.get(), offset, std::span(reinterpret_cast<uint8_t*>(buf), want));
    }
    if ((r && static_cast<int64_t>(*r) < expect) || (!r && r.error().Is(ErrKind::EndOfStream) && expect > 0)) {
      // The body ends before the size its header gives: a damaged
      // container, never a short read that passes for the end.
      log.Errorf("fail to read file[{}], can't read any bytes more, {}", path,
                 fmt::format("container shorter than its size, offset={} want={} got={}", offset, expect, r ? *r : 0));
      return -EIO;
    }
    if (!r) {
      if (r.error().Is(ErrKind::EndOfStream)) return 0;
      // Never an end of file: a copy would end short without a word.
      log.Errorf("fail to read file[{}], can't read any bytes more, {}", path, r.error().msg);
      return sysAnswer(r.error());
    }
    return static_cast<int>(*r);
  });
}

namespace {

// The bytes of a write held in one buffer.
class MemSource final : public WriteSource {
 public:
  explicit MemSource(const char* buf) : buf_(buf) {}
  WriteResult toFd(int fd, size_t n, int64_t off) override {
    auto r = io::PWriteAll(fd, buf_, n, off);
    if (!r) return {0, r.error().sys};
    return {n, 0};
  }
  const char* bytes(size_t) override { return buf_; }

 private:
  const char* buf_;
};

}  // namespace

int gwWrite(const std::string& path, const char* buf, int size, int64_t offset, uint64_t fh) {
  MemSource src(buf);
  return gwWriteFrom(path, src, size, offset, fh);
}

int gwWriteFrom(const std::string& path, WriteSource& src, int size, int64_t offset, uint64_t fh) {
  return recovery<int>("write", kFault, [&] {
    const auto& log = Log();
    if (offset == 0) {
      log.Infof("[write:{}] offset={} size={} path='{}'", fh, offset, size, path);
    } else {
      log.Debugf("[write:{}] offset={} size={} path='{}'", fh, offset, size, path);
    }
    const int64_t n = std::max(size, 0);
    auto w = isWritable(n);
    if (!w) {
      log.Warnf("[write:{}] rejected to write the file {}, {}", fh, path, w.error().msg);
      return kPerm;
    }
    disk_mon::Reservation data = std::move(*w);
    std::shared_ptr<fileEx> f = getFileEx(fh);
    if (!f) {
      log.Warnf("[write:{}] fail to write file '{}', can't find file handle", fh, path);
      return kPerm;
    }
    const Mode mode = path.empty() ? Mode::DISABLED : SvcModeWithPath(path, "write").mode;
    const ModeRules rules = rulesOf(mode);
    if (!rules.served) return kNoEnt;
    // The mode of the file's folder now, not at open: a file moved into a
    // folder that keeps what it holds is not changed through an older
    // handle.
    if ((!rules.change && !creatorMayWrite(f->created, f->svcMdoe, mode)) || (f->flags & O_ACCMODE) == O_RDONLY) {
      log.Infof("[write:{}] rejected to write the file '{}', svcMode={}", fh, path,
                namedInWriteRefusal(mode, f->svcMdoe));
      return kPerm;
    }

    if (f->cf) {
      if (auto v = crypto::ValidRange(offset, static_cast<size_t>(n)); !v) {
        log.Errorf("fail to write file[{}], {}", path, v.error().msg);
        return sysAnswer(v.error());
      }
      // A write past the end fills the gap with encrypted zero blocks: they
      // take the disk like the data does.
      const int64_t gap = std::max<int64_t>(0, offset - f->node->size->load(std::memory_order_acquire));
      disk_mon::Reservation zeros;
      if (gap > 0) {
        auto wg = isWritable(gap);
        if (!wg) {
          log.Warnf("[write:{}] rejected to write the file {}, {}", fh, path, wg.error().msg);
          return kPerm;
        }
        zeros = std::move(*wg);
        if (!roomFor(f->fd.get(), gap + n)) {
          log.Warnf("[write:{}] rejected to write the file {}, {}", fh, path, "no room for the gap on the disk");
          return -ENOSPC;
        }
      }
      Result<bool> r;
      {
        std::lock_guard lk(f->node->mu);
        const char* buf = src.bytes(static_cast<size_t>(n));
        if (buf == nullptr) {
          r = std::unexpected(Error(ErrKind::Other, "fail to take the bytes of the write", EIO));
        } else {
          r = f->cf->Write(f->fd.get(), offset,
                           std::span(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n)));
        }
      }
      if (!r) {
        log.Errorf("fail to write file[{}], {}", path, r.error().msg);
        return sysAnswer(r.error());
      }
      data.Commit();
      zeros.Commit();
      return size;
    }

    const WriteResult r = src.toFd(f->fd.get(), static_cast<size_t>(n), offset);
    if (r.n == 0 && r.err != 0) {
      log.Errorf("fail to write file[{}], {}", path, SysError("write", path, r.err).msg);
      return sysAnswer(r.err);
    }
    data.Commit(static_cast<int64_t>(r.n));
    log.Debugf("[write:{}] offset={} size={} path='{}'", fh, offset, r.n, path);
    return static_cast<int>(r.n);
  });
}

int gwClose(const std::string& path, uint64_t fh) {
  return recovery<int>("close", kFault, [&] {
    const auto& log = Log();
    log.Debugf("[close:{}] path='{}'", fh, path);
    if (!getFileEx(fh)) {
      log.Warnf("[close:{}] fail to close file '{}', can't find file handle", fh, path);
      return kNoEnt;
    }
    delFileEx(fh);
    log.Infof("[close:{}] path='{}'", fh, path);
    return 0;
  });
}

int gwFsync(const std::string& path, uint64_t fh, int datasync) {
  return recovery<int>("fsync", kFault, [&] {
    std::shared_ptr<fileEx> f = getFileEx(fh);
    if (!f) return kNoEnt;
    const int r = datasync != 0 ? ::fdatasync(f->fd.get()) : ::fsync(f->fd.get());
    if (r != 0) {
      const int err = errno;
      Log().Errorf("[fsync:{}] fail to sync file '{}', {}", fh, path, SysError("sync", path, err).msg);
      return -err;
    }
    return 0;
  });
}

int gwMkdir(const std::string& path, int mode) {
  return recovery<int>("mkdir", kFault, [&] {
    const auto& log = Log();
    log.Debugf("[mkdir] mode={:o} path='{}'", mode, path);
    if (path.empty()) return kNoEnt;
    const ModeOwner mo = SvcModeWithPath(path, "mkdir");
    const ModeRules rules = rulesOf(mo.mode);
    if (!rules.served) return kNoEnt;
    if (!rules.add) {
      log.Infof("rejected to mkdir '{}', svcMode={}", path, mo.mode);
      return kPerm;
    }
    if (auto w = isWritable(0); !w) {
      log.Warnf("[mkdir] rejected to mkdir {}, {}", path, w.error().msg);
      return kPerm;
    }
    if (auto r = makeDir(path, mo.uid); !r) {
      log.Errorf("fail to make dir, path='{}', {}", path, r.error().msg);
      return kPerm;
    }
    log.Infof("mkdir done, '{}'", path);
    return 0;
  });
}

int gwRmdir(const std::string& path) {
  return recovery<int>("rmdir", kFault, [&] {
    const auto& log = Log();
    log.Debugf("[rmdir] path='{}'", path);
    if (path.empty()) return kNoEnt;
    const Mode mode = SvcModeWithPath(path, "rmdir").mode;
    const ModeRules rules = rulesOf(mode);
    if (!rules.served) return kNoEnt;
    if (!rules.remove) {
      log.Infof("rejected to rmdir '{}', svcMode={}", path, mode);
      return kPerm;
    }
    if (path::Dir(path) == SharedRoot()) {
      log.Infof("rejected to rmdir shared folder '{}'", path);
      return kPerm;
    }
    if (isBaseFolder(path)) {
      log.Infof("rejected to rmdir user folder '{}'", path);
      return kPerm;
    }
    auto at = parentBeneath(path);
    struct stat st;
    if (!at || ::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      log.Errorf("fail to rmdir '{}', doesn't exist", path);
      return at ? kNoEnt : sysAnswer(at.error());
    }
    if (!S_ISDIR(st.st_mode)) {
      log.Errorf("fail to rmdir '{}', not a directory", path);
      return -ENOTDIR;
    }
    if (::unlinkat(at->dir.get(), at->name.c_str(), AT_REMOVEDIR) != 0) {
      const int err = errno;
      log.Errorf("fail to rmdir '{}', {}", path, SysError("rmdir", path, err).msg);
      return sysAnswer(err);
    }
    log.Infof("rmdir done, '{}'", path);
    return 0;
  });
}

int gwUnlink(const std::string& path) {
  return recovery<int>("unlink", kFault, [&] {
    const auto& log = Log();
    log.Debugf("[unlink] path='{}'", path);
    if (path.empty()) return kNoEnt;
    // The last close of a removed file that stayed open: its removal was
    // allowed when it was hidden, and it goes to the trash by its own name.
    const std::optional<HiddenFile> hid = takeHidden(path);
    ModeOwner mo;
    if (hid) {
      mo.uid = hid->owner;
    } else {
      mo = SvcModeWithPath(path, "unlink");
      const ModeRules rules = rulesOf(mo.mode);
      if (!rules.served) return kNoEnt;
      if (!rules.remove) {
        log.Infof("[unlink] rejected to unlink '{}', svcMode={}", path, mo.mode);
        return kPerm;
      }
    }
    auto at = parentBeneath(path);
    struct stat st;
    if (!at || ::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      log.Errorf("[unlink] fail to unlink '{}', doesn't exist", path);
      return at ? kNoEnt : sysAnswer(at.error());
    }
    if (S_ISDIR(st.st_mode)) {
      log.Errorf("[unlink] fail to unlink '{}', the path is a directory", path);
      return -EISDIR;
    }
    // Freed unless the file stays where it was: then its bytes still count.
    disk_mon::Reservation freed;
    if (disk_mon::DiskMon* mon = DiskMonitor()) {
      freed = disk_mon::Reservation(*mon, -st.st_size);
      if (log.Enabled(logger::DebugLevel)) log.Debugf("[unlink] filesize={}, {}", st.st_size, mon->String());
    }

    TrashResult tr = hid ? ToTrashAs(path, hid->original, mo.uid) : ToTrash(path, mo.uid);
    if (!tr.result) {
      log.Errorf("[unlink] fail to move to trash '{}', {}", path, tr.result.error().msg);
      if (tr.moved) freed.Commit();
      return sysAnswer(tr.result.error());
    }
    if (tr.moved) {
      freed.Commit();
      return 0;
    }
    if (::unlinkat(at->dir.get(), at->name.c_str(), 0) != 0) {
      const int err = errno;
      log.Errorf("[unlink] fail to unlink '{}', {}", path, SysError("unlink", path, err).msg);
      return sysAnswer(err);
    }
    freed.Commit();
    log.Infof("[unlink] unlink done, '{}'", path);
    return 0;
  });
}

int gwRename(const std::string& from, const std::string& to) {
  return recovery<int>("rename", kFault, [&] {
    const auto& log = Log();
    log.Debugf("[rename] from='{}' to='{}'", from, to);
    if (from.empty() || to.empty()) return kNoEnt;
    const ModeOwner srcMo = SvcModeWithPath(from, "rename");
    const Mode src = srcMo.mode;
    if (!rulesOf(src).served) return kNoEnt;
    if (!rulesOf(src).remove) {
      log.Infof("rejected to rename from '{}' to '{}', svcMode={}", from, to, src);
      return kPerm;
    }
    const Mode dst = SvcModeWithPath(to, "rename").mode;
    if (!rulesOf(dst).served) return kNoEnt;
    if (isReadonly(dst, onlyAdds(dst) && lexists(to))) {
      log.Infof("rejected to rename from '{}' to '{}', svcMode={}", from, to, dst);
      return kPerm;
    }
    if (isBaseFolder(from) || isBaseFolder(to)) {
      log.Infof("rejected to rename shared or user folder from '{}' to '{}'", from, to);
      return kPerm;
    }
    auto fromAt = parentBeneath(from);
    struct stat st;
    if (!fromAt || ::fstatat(fromAt->dir.get(), fromAt->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      log.Errorf("fail to rename from '{}' to '{}', source doesn't exist", from, to);
      return fromAt ? kNoEnt : sysAnswer(fromAt.error());
    }
    auto toAt = parentBeneath(to);
    if (!toAt) {
      log.Errorf("fail to rename from '{}' to '{}', {}", from, to, toAt.error().msg);
      return sysAnswer(toAt.error());
    }
    if (::renameat(fromAt->dir.get(), fromAt->name.c_str(), toAt->dir.get(), toAt->name.c_str()) != 0) {
      const int err = errno;
      log.Errorf("fail to rename from '{}' to '{}', {}", from, to, SysError("rename", from, err).msg);
      return sysAnswer(err);
    }
    // libfuse hides an open file that is removed or renamed over this way:
    // remember where it came from for its last close.
    if (S_ISREG(st.st_mode) && file::IsFuseHiddenName(toAt->name) && isOpenFile(st.st_dev, st.st_ino)) {
      registerHidden(to, HiddenFile{from, srcMo.uid});
    }
    log.Infof("renamed from '{}' to '{}'", from, to);
    return 0;
  });
}

int gwTruncate(const std::string& path, int64_t size) {
  return recovery<int>("truncate", kFault, [&] {
    const auto& log = Log();
    log.Debugf("[truncate] offset={} path='{}'", size, path);
    if (path.empty()) return kNoEnt;
    const Mode mode = SvcModeWithPath(path, "truncate").mode;
    const ModeRules rules = rulesOf(mode);
    if (!rules.served) return kNoEnt;
    if (!rules.change) {
      log.Infof("[truncate] rejected to truncate '{}', svcMode={}", path, mode);
      return kPerm;
    }
    auto lst = statBeneath(path, Last::NoFollow);
    if (!lst) {
      log.Errorf("[truncate] fail to truncate '{}', doesn't exist", path);
      return lst.error().sys == ENOENT ? kNoEnt : sysAnswer(lst.error());
    }
    const struct stat st = *lst;
    // Encrypted, the container's length counts: header and padded blocks. A
    // size no container can hold is too big, as a filesystem answers past
    // its largest file.
    if (UseEncrypt()) {
      if (auto v = crypto::ValidSize(size); !v) {
        log.Errorf("[truncate] rejected to truncate '{}', {}", path, v.error().msg);
        return sysAnswer(v.error());
      }
    }
    const int64_t newLength = UseEncrypt() ? 32 + 16 * (size / 16 + 1) : size;
    const int64_t delta = newLength - st.st_size;
    auto w = isWritable(delta);
    if (!w) {
      log.Infof("[truncate] rejected to truncate the file {}, {}", path, w.error().msg);
      return kDiskRatio;
    }
    disk_mon::Reservation grown = std::move(*w);
    auto fail = [&](const Error& why) {
      log.Errorf("[truncate] rejected to truncate '{}', {}", path, why.msg);
      return sysAnswer(why);
    };

    auto opened = openBeneath(path, O_RDWR, 0, Last::NoFollow);
    if (!opened) return fail(opened.error());
    file::Fd fd = std::move(*opened);
    // A container grows by writing every block: what the disk cannot hold
    // is refused before the first one.
    if (UseEncrypt() && delta > 0 && !roomFor(fd.get(), delta)) {
      return fail(Error(ErrKind::Other, "no room on the disk", ENOSPC));
    }

    if (UseEncrypt()) {
      for (int round = 0;; ++round) {
        struct stat fst;
        if (::fstat(fd.get(), &fst) != 0) return fail(SysError("stat", path));
        // Through the file's node, so every open handle agrees on the new size.
        std::shared_ptr<FileNode> node = acquireNode(fst.st_dev, fst.st_ino);
        std::unique_lock lk(node->mu);
        if (round < kRenamedRounds && !namesFile(path, fd.get())) {
          // A conversion swapped the container in while we waited: cut that.
          lk.unlock();
          auto again = openBeneath(path, O_RDWR, 0, Last::NoFollow);
          if (!again) return fail(again.error());
          fd = std::move(*again);
          continue;
        }
        std::unique_ptr<crypto::CryptoFile> cf = newCryptoFile();
        if (node->size) cf->ShareSize(node->size);
        if (auto r = cf->Truncate(fd.get(), size); !r) return fail(r.error());
        break;
      }
    } else if (::ftruncate(fd.get(), size) != 0) {
      return fail(SysError("truncate", path));
    }
    grown.Commit();
    log.Infof("[truncate] truncate done, offset={} '{}'", size, path);
    return 0;
  });
}

int64_t gwGetFileSize(const std::string& path) {
  return recovery<int64_t>("get file size", 0, [&] {
    Log().Debugf("[get file size] path='{}'", path);
    return fileSize(path);
  });
}

int64_t gwGetFileSize(const std::string& path, int fd, const struct stat& st) {
  return recovery<int64_t>("get file size", 0, [&] {
    Log().Debugf("[get file size] path='{}'", path);
    return fileSizeOf(fd, st, path);
  });
}

int gwGetAttrFd(const std::string& path, uint64_t fh, struct stat* st) {
  return recovery<int>("getattr", kFault, [&] {
    std::shared_ptr<fileEx> f = getFileEx(fh);
    if (!f) return kNoEnt;
    if (::fstat(f->fd.get(), st) != 0) {
      const int err = errno;
      Log().Warnf("fail to get file size, {}", SysError("stat", path, err).msg);
      return sysAnswer(err);
    }
    // The size every handle of the container reads by, kept by every change
    // through the gateway: no look at the header, which would move the
    // file's access time through a user's descriptor.
    if (f->cf && S_ISREG(st->st_mode)) st->st_size = static_cast<off_t>(f->node->size->load(std::memory_order_acquire));
    return 0;
  });
}

int gwIsHidden(const std::string& path, std::string_view cmd) {
  return recovery<int>(cmd, 1, [&] { return rulesOf(SvcModeWithPath(path, cmd).mode).listed ? 0 : 1; });
}

int gwIsReadonlyMode(const std::string& path, std::string_view cmd) {
  return recovery<int>(cmd, 1, [&] {
    const Mode mode = SvcModeWithPath(path, cmd).mode;
    return isReadonly(mode, onlyAdds(mode) && lexists(path)) ? 1 : 0;
  });
}

int gwIsWritable(const std::string& path, std::string_view cmd) {
  return recovery<int>(cmd, 0, [&] { return gwIsReadonlyMode(path, cmd) == 0 ? 1 : 0; });
}

int gwIsDirectory(const std::string& path) {
  return recovery<int>("isdir", 0, [&] {
    auto st = statBeneath(path);
    return st && S_ISDIR(st->st_mode) ? 1 : 0;
  });
}

int gwIsAdminFolderInAdminFolder(const std::string& path, std::string_view cmd) {
  return recovery<int>(cmd, 0, [&] {
    const std::string prefix = path::Join(Folder().Storage, "users");
    if (!path.starts_with(prefix) || path.size() == prefix.size() || path[prefix.size()] != '/') return 0;
    // "/a1/users/a2/..." splits into "", "a1", "users", "a2", ...
    std::string_view rest = std::string_view(path).substr(prefix.size());
    std::string_view parts[4];
    size_t count = 0;
    while (count < 4) {
      const size_t slash = rest.find('/');
      parts[count++] = rest.substr(0, slash);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (count < 4 || parts[2] != "users" || !user::IsAdmin(parts[1]) || !user::IsAdmin(parts[3])) return 0;
    Log().Debugf("[{}] path is admin folder in admin folder, {}", cmd, path);
    return 1;
  });
}

}  // namespace nuvaro::fuse
