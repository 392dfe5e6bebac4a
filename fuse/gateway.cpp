// The gateway's process-wide state, its start-up, the service folders and
// the two helpers that make folders and give paths to their owners.

#include <fcntl.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dto/disk_mon/disk_mon.h"
#include "dto/props/props.h"
#include "dto/shared/shared.h"
#include "common/file/tree.h"
#include "fuse/beneath.h"
#include "fuse/state.h"
#include "fuse/gateway.h"
#include "fuse/handles.h"
#include "fuse/mode.h"
#include "fuse/trash.h"
#include "platform/encoding/base64.h"
#include "platform/path/path.h"

namespace nuvaro::fuse {

namespace detail {
State& state() {
  static auto* s = new State();  // read by FUSE threads until the process ends
  return *s;
}
}  // namespace detail

using detail::state;

const logger::Log& Log() { return state().log; }
const config::FolderCfg& Folder() { return *state().folder; }
const std::string& SharedRoot() { return state().sharedRoot; }
bool UseEncrypt() { return state().useEncrypt; }
const std::string& FileKey() { return state().fileKey; }
int MaxDiskRatio() { return state().maxDiskRatio.load(std::memory_order_relaxed); }
disk_mon::DiskMon* DiskMonitor() { return state().diskMon.Get(); }

ModeCache& modeCache() { return *state().cache; }

namespace {

// Makes path and its missing parents with mode (before the umask).
Result<void> mkdirAll(const std::string& p, mode_t mode) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SysError("mkdir", p, ENOTDIR));
  }
  for (size_t pos = 1; pos <= p.size(); ++pos) {
    if (pos != p.size() && p[pos] != '/') continue;
    std::string prefix = p.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    int e = errno;
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(SysError("mkdir", prefix, e));
  }
  return {};
}

std::string absWithSlash(const std::string& p) {
  std::string abs = p;
  if (!path::IsAbs(p)) {
    char buf[PATH_MAX];
    std::string cwd = ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
    abs = path::Join(cwd, p);
  } else {
    abs = path::Clean(p);
  }
  if (abs.empty() || abs.back() != '/') abs += '/';
  return abs;
}

}  // namespace

bool makeSvcFolder(const std::string& p, mode_t mode) {
  const auto& log = state().log;
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      log.Errorf("fail to create dir, {}, {}", p, "it exists and is not a directory");
      return false;
    }
    log.Debugf("dir exists, {}", p);
    return true;
  }
  if (auto r = mkdirAll(p, mode); !r) {
    log.Errorf("fail to create dir, {}, {}", p, r.error().msg);
    return false;
  }
  (void)::chmod(p.c_str(), mode);  // the umask must not narrow it
  log.Infof("dir created, {}", p);
  return true;
}

namespace {

// A user or group other than root that the folder's access ACL lets write
// ("user 1001", "group 50"), or empty when none does: named entries whose
// write bit the ACL's mask lets through. A filesystem without ACLs has none.
std::string aclWriter(const std::string& dir) {
  std::array<unsigned char, 4096> buf;
  const ssize_t n = ::getxattr(dir.c_str(), "system.posix_acl_access", buf.data(), buf.size());
  if (n < 0) {
    if (errno == ENODATA || errno == EOPNOTSUPP) return "";
    return SysError("getxattr", dir).msg;  // unknown: counted as a writer
  }
  // A version header, then entries of tag, permissions (16 bits each) and id
  // (32 bits), all little-endian.
  const auto le = [&](size_t at, size_t bytes) {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(buf[at + i]) << (8 * i);
    return v;
  };
  const size_t size = static_cast<size_t>(n);
  if (size < 4 || le(0, 4) != POSIX_ACL_XATTR_VERSION || (size - 4) % 8 != 0) return "an ACL of unknown form";
  bool maskWrites = true;  // no mask: no named entries either
  std::string named;
  for (size_t at = 4; at < size; at += 8) {
    const uint32_t tag = le(at, 2), perm = le(at + 2, 2), id = le(at + 4, 4);
    if (tag == ACL_MASK) maskWrites = (perm & ACL_WRITE) != 0;
    if ((tag == ACL_USER || tag == ACL_GROUP) && id != 0 && (perm & ACL_WRITE) != 0 && named.empty()) {
      named = fmt::format("{} {}", tag == ACL_USER ? "user" : "group", id);
    }
  }
  return maskWrites ? named : "";
}

// Who may write into a folder besides root: its owner when not root, its
// group when not root's (group root counts as root's), everyone, or an entry
// of its access ACL.
struct Writers {
  struct stat st;
  std::string acl;  // the ACL's writer, or empty
  Writers(const struct stat& s, const std::string& dir) : st(s), acl(aclWriter(dir)) {}
  bool others() const {
    return st.st_uid != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0) || (st.st_mode & S_IWOTH) != 0 ||
           !acl.empty();
  }
  std::string String() const {
    std::string s = fmt::format("uid={} gid={} mode={:04o}", st.st_uid, st.st_gid, st.st_mode & 07777);
    if (!acl.empty()) s += ", ACL: " + acl;
    return s;
  }
};

// Whether only root can change what the name stands for in the folder dir
// (entry: what is there now, or null when nothing is): nobody else writes
// there, or the folder is root's and sticky and the entry, when there is
// one, is root's too (as in /tmp, only an entry's owner may move it).
bool onlyRootChanges(const Writers& dir, const struct stat* entry) {
  if (!dir.others()) return true;
  return (dir.st.st_mode & S_ISVTX) != 0 && dir.st.st_uid == 0 && (entry == nullptr || entry->st_uid == 0);
}

// The server takes over (owner, mode, leftovers) only a folder that is its
// own already or that it makes: one that no other account can write into,
// not sticky (a folder meant to be shared, as /tmp is) and not the root
// folder, reached through folders where no other account can put something
// else in its place. The path is walked name by name, links followed, from
// "/". A part that does not exist yet is made by the server; one that is
// not a folder is refused, as nothing could be made there.
Result<void> checkSvcFolder(std::string_view key, const std::string& folder) {
  const std::string shown = path::Clean(folder);
  const auto refuse = [&](const std::string& why) {
    return Err(fmt::format("fail to take over {}, {}, {}", key, shown, why));
  };
  struct stat root;
  if (::stat("/", &root) != 0) return refuse(SysError("stat", "/").msg);
  std::vector<std::string> rest;
  path::PushElements(rest, shown);
  std::string cur = "/";
  struct stat dir = root;
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.back());
    rest.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      cur = path::Dir(cur);
      if (::stat(cur.c_str(), &dir) != 0) return refuse(SysError("stat", cur).msg);
      continue;
    }
    const std::string next = path::Join(cur, name);
    struct stat st;
    const bool exists = ::lstat(next.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return refuse(SysError("lstat", next).msg);
    if (const Writers w(dir, cur); !onlyRootChanges(w, exists ? &st : nullptr)) {
      return refuse(fmt::format("other accounts can replace it through {} ({})", cur, w.String()));
    }
    if (!exists) return {};
    if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return refuse(SysError("readlink", next).msg);
      if (++links > 40) return refuse(SysError("stat", shown, ELOOP).msg);
      target.resize(static_cast<size_t>(n));
      if (path::IsAbs(target)) {
        cur = "/";
        dir = root;
      }
      path::PushElements(rest, target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return refuse(fmt::format("{} is not a folder", next == shown ? "it" : next));
    cur = next;
    dir = st;
  }
  if (dir.st_dev == root.st_dev && dir.st_ino == root.st_ino) return refuse("it is the root folder");
  if (const Writers w(dir, cur); w.others() || (dir.st_mode & S_ISVTX) != 0) {
    return refuse(fmt::format("other accounts can use {} ({})", cur == shown ? "it" : cur, w.String()));
  }
  return {};
}

// The storage and temp folders are the server's alone: root's with 0700.
// Anyone else who could walk in could plant a link for the server to follow
// as root. What lies inside keeps its owners and modes.
bool makePrivateFolder(std::string_view key, const std::string& p) {
  const auto& log = state().log;
  if (!makeSvcFolder(p, 0700)) return false;
  // Again once it exists: another account may have put its own folder or a
  // link at a name that was free.
  if (auto r = checkSvcFolder(key, p); !r) {
    log.Error(r.error().msg);
    return false;
  }
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    log.Errorf("fail to create dir, {}, {}", p, SysError("open", p).msg);
    return false;
  }
  file::Fd hold(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    log.Errorf("fail to create dir, {}, {}", p, SysError("stat", p).msg);
    return false;
  }
  if ((st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd, 0, 0) != 0) {
    log.Errorf("fail to create dir, {}, {}", p, SysError("chown", p).msg);
    return false;
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    log.Errorf("fail to create dir, {}, {}", p, SysError("chmod", p).msg);
    return false;
  }
  return true;
}

}  // namespace

Result<void> CheckSvcFolders(const config::FolderCfg& f) {
  if (auto r = checkSvcFolder("folder.temp", absWithSlash(f.Temp)); !r) return r;
  if (auto r = checkSvcFolder("folder.storage", absWithSlash(f.Storage)); !r) return r;
  // The mount covers the folder for every account and shows the whole
  // storage there: the same rule.
  return checkSvcFolder("folder.fuse", absWithSlash(f.Fuse));
}

bool makeSvcFolders() {
  auto& f = *state().folder;
  f.Temp = absWithSlash(f.Temp);
  f.Storage = absWithSlash(f.Storage);
  f.Fuse = absWithSlash(f.Fuse);
  // All three before any is changed.
  if (auto r = CheckSvcFolders(f); !r) {
    state().log.Error(r.error().msg);
    return false;
  }
  if (!makePrivateFolder("folder.temp", f.Temp)) return false;
  if (!makePrivateFolder("folder.storage", f.Storage)) return false;
  if (!makeSvcFolder(path::Join(f.Storage, "users"), 0755)) return false;
  if (!makeSvcFolder(path::Join(f.Storage, "shared"), 0777)) return false;
  if (!makeSvcFolder(f.Fuse, 0755)) return false;
  if (auto r = checkSvcFolder("folder.fuse", f.Fuse); !r) {
    state().log.Error(r.error().msg);
    return false;
  }
  return true;
}

Result<void> chOwnModFd(int fd, const std::string& p, int64_t owner, mode_t ownedMode, mode_t openMode) {
  // Only what differs is changed: a chown or chmod that changes nothing
  // still moves the change time, and readers such as tar take that for a
  // file changed under them.
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  mode_t mode = openMode;
  bool chowned = false;  // a chown may have dropped set-id bits: the mode is set again
  if (owner > 0) {
    const auto uid = static_cast<uid_t>(owner);
    const gid_t gid = ::getgid();
    if (!known || st.st_uid != uid || st.st_gid != gid) {
      if (::fchown(fd, uid, gid) != 0) return Wrap(SysError("chown", p), "fail to chown {} '{}', {}", owner, p);
      chowned = true;
    }
    mode = ownedMode;
  }
  if (known && !chowned && (st.st_mode & 07777) == mode) return {};
  if (::fchmod(fd, mode) != 0) return Wrap(SysError("chmod", p), "fail to chmod {:o} '{}', {}", mode, p);
  return {};
}

Result<void> chOwnMod(const std::string& p, int64_t owner, mode_t ownedMode, mode_t openMode) {
  // A handle on the entry itself: a link there is refused, never followed.
  auto fd = openBeneath(p, O_PATH, 0, Last::NoFollow);
  struct stat st;
  const int err = !fd ? fd.error().sys : ::fstat(fd->get(), &st) != 0 ? errno : S_ISLNK(st.st_mode) ? ELOOP : 0;
  if (err != 0) {
    if (owner > 0) return Wrap(SysError("chown", p, err), "fail to chown {} '{}', {}", owner, p);
    return Wrap(SysError("chmod", p, err), "fail to chmod {:o} '{}', {}", openMode, p);
  }
  mode_t mode = openMode;
  bool chowned = false;
  if (owner > 0) {
    const auto uid = static_cast<uid_t>(owner);
    if (st.st_uid != uid || st.st_gid != ::getgid()) {
      if (::fchownat(fd->get(), "", uid, ::getgid(), AT_EMPTY_PATH) != 0) {
        return Wrap(SysError("chown", p), "fail to chown {} '{}', {}", owner, p);
      }
      chowned = true;
    }
    mode = ownedMode;
  }
  if (!chowned && (st.st_mode & 07777) == mode) return {};
  // fchmod does not take an O_PATH handle; its /proc name reaches the same
  // inode whatever happens to the path meanwhile.
  if (::chmod(procPath(fd->get()).c_str(), mode) != 0) {
    return Wrap(SysError("chmod", p), "fail to chmod {:o} '{}', {}", mode, p);
  }
  return {};
}

Result<void> makeDir(const std::string& p, int64_t owner) {
  if (statBeneath(p)) return {};
  if (auto r = mkdirAllBeneath(p, 0777); !r) return Wrap(r.error(), "fail to mkdir '{}', {}", p);
  auto fd = openBeneath(p, O_RDONLY | O_DIRECTORY, 0, Last::NoFollow);
  if (!fd) return Wrap(fd.error(), "fail to mkdir '{}', {}", p);
  return chOwnModFd(fd->get(), p, owner, 0755, 0777);
}

void NewDiskMon() {
  auto& s = state();
  std::lock_guard lk(s.diskMonMu);
  int64_t ratio = props::Int(props::key::DiskMaxRatio);
  int64_t term = props::Int(props::key::DiskCheckTerm);
  s.maxDiskRatio.store(static_cast<int>(ratio), std::memory_order_relaxed);
  // A term beyond an int is clamped, not wrapped to 0 or below (a monitor that never refreshes).
  const int checkTerm = static_cast<int>(std::clamp<int64_t>(term, INT_MIN, INT_MAX));
  auto mon = disk_mon::NewDiskMon(s.log, s.folder->Storage, static_cast<int>(ratio), checkTerm);
  if (!mon) {
    s.diskMon.Replace(nullptr);
    s.log.Error(mon.error().msg);
    return;
  }
  auto* raw = mon->get();
  s.diskMon.Replace(std::move(*mon));
  s.log.Infof("DiskMon: {}", raw->String());
}

namespace {

Result<void> initState(logger::Log log, std::shared_ptr<db::DB> db, config::FolderCfg* folder, bool useEncrypt,
                       const std::string& keyText, bool startCleaner,
                       std::function<cache::Clock::time_point()> cacheNow) {
  auto& s = state();
  // First: a shared folder's change must reach the mode cache from now on.
  shared::SetModeChangeHook(&SvcModeCacheRemove);
  if (useEncrypt && keyText.empty()) return Err("use file encrypt, but file key is nil");
  bool keyOK = false;
  std::string keyBytes = base64::DecodePrefix(keyText, &keyOK);
  if (useEncrypt) {
    // A mistyped key must not quietly become the filled-in default.
    if (!keyOK) return Err("use file encrypt, but file key is not valid base64");
    if (keyBytes.empty()) return Err("use file encrypt, but file key is nil");
  }

  if (s.cleaner.joinable()) {
    s.cleaner.request_stop();
    s.cleaner.join();
  }
  s.cache = std::make_unique<ModeCache>(
      std::chrono::hours(24), cacheNow ? cache::Clock::duration::zero() : std::chrono::hours(28), std::move(cacheNow));
  s.log = log;
  s.db = std::move(db);
  s.folder = folder;
  s.useEncrypt = useEncrypt;
  s.fileKey = std::move(keyBytes);
  if (useEncrypt && s.fileKey.size() != 16) {
    s.log.Warnf("file key is {} bytes long, not 16: it is filled with \"0\" or cut to 16 bytes", s.fileKey.size());
  }

  if (!makeSvcFolders()) return Err("fail to make dir");
  if (auto r = openStorageRoot(folder->Storage); !r) {
    s.log.Errorf("fail to create dir, {}, {}", folder->Storage, r.error().msg);
    return Err("fail to make dir");
  }
  sweepLeftovers();
  s.log.Infof("storage={} fuse={} temp={}", folder->Storage, folder->Fuse, folder->Temp);
  NewDiskMon();
  s.sharedRoot = path::Join(folder->Storage, "shared");

  if (!props::Bool(props::key::UseTrash)) return {};
  if (!startCleaner) return {};
  int64_t maxTerm = props::Int(props::key::TrashMaxTerm);
  int64_t checkTerm = props::Int(props::key::TrashCheckTerm);
  s.cleaner = std::jthread([maxTerm, checkTerm](std::stop_token st) { CleanTrash(maxTerm, checkTerm, st); });
  return {};
}

}  // namespace

Result<void> TEST_InitState(logger::Log log, std::shared_ptr<db::DB> db, config::FolderCfg* folder, bool useEncrypt,
                            const std::string& keyText, const TEST_InitOptions& opt) {
  return initState(std::move(log), std::move(db), folder, useEncrypt, keyText, opt.startCleaner, opt.cacheNow);
}

void Init(logger::Log log, std::shared_ptr<db::DB> db, config::FolderCfg* folder, bool useEncrypt,
          const std::string& keyText) {
  if (auto r = initState(log, std::move(db), folder, useEncrypt, keyText, true, nullptr); !r) {
    log.Fatal(r.error().msg);
  }
}

}  // namespace nuvaro::fuse
