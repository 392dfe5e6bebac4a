// Deleted files go to their folder's Trash; a background cleaner removes
// what has lain there longer than the configured term.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include "common/file/tree.h"
#include "dto/props/props.h"
#include "fuse/beneath.h"
#include "fuse/gateway.h"
#include "fuse/trash.h"
#include "fuse/state.h"
#include "platform/path/path.h"
#include "platform/strings/strings.h"

namespace nuvaro::fuse {

using detail::state;

namespace {

constexpr int64_t kDefaultMaxTerm = 2592000;
constexpr int64_t kDefaultCheckTerm = 3600;

int64_t systemNow() { return static_cast<int64_t>(::time(nullptr)); }
std::atomic<int64_t (*)()> g_clock{nullptr};

// How often a move into the trash starts again when the trash path changed
// under it (the cleaner took an emptied folder away, another deletion put a
// file where a folder must be).
constexpr int kTrashTries = 8;

// renameat2 with RENAME_NOREPLACE; where the filesystem lacks it, a hard
// link, which never replaces either, and the removal of the old name (the
// entries moved so are never folders). 0 or the errno.
int renameNoReplace(int fromDir, const std::string& fromName, int toDir, const std::string& toName) {
  if (::renameat2(fromDir, fromName.c_str(), toDir, toName.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(fromDir, fromName.c_str(), toDir, toName.c_str(), 0) != 0) return errno;
  if (::unlinkat(fromDir, fromName.c_str(), 0) != 0) {
    const int e = errno;
    (void)::unlinkat(toDir, toName.c_str(), 0);
    return e;
  }
  return 0;
}

// An entry the trash put beside a folder of its name records that name in
// this attribute: it is the version of that path, which a later file of the
// path replaces. It lives on the entry itself, so it moves with every rename
// (the move aside, a restore), goes with the entry when the cleaner or an
// emptying removes it, shows in no listing, and needs nothing kept in step
// beside it; the storage's names and attributes are never encrypted. Only
// root reads or writes the trusted namespace, so no share user can forge or
// strip it through the mount or Samba.
constexpr const char* kVersionOf = "trusted.nuvaro.version-of";

// The entry name in the folder dir, for the attribute calls, which take no
// descriptor: the l-calls act on the entry itself, a link too.
std::string entryPath(int dir, const std::string& name) { return procPath(dir) + "/" + name; }

std::string versionOf(int dir, const std::string& name) {
  char buf[NAME_MAX + 1];
  const ssize_t n = ::lgetxattr(entryPath(dir, name).c_str(), kVersionOf, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Records that the entry stands for `of` (empty: for its own name). An entry
// placed without its record is kept all the same, as one more numbered
// entry: the storage's filesystem may lack such attributes.
void setVersionOf(int dir, const std::string& name, const std::string& of) {
  const std::string p = entryPath(dir, name);
  const int r =
      of.empty() ? ::lremovexattr(p.c_str(), kVersionOf) : ::lsetxattr(p.c_str(), kVersionOf, of.data(), of.size(), 0);
  if (r == 0) return;
  const int e = errno;
  if (of.empty() && (e == ENODATA || e == ENOTSUP)) return;
  state().log.Warnf("fail to mark trash entry, {}", SysError(of.empty() ? "removexattr" : "setxattr", name, e).msg);
}

// The numbered names of one name in a folder of the trash: the numbers
// taken, and the entry that stands for the name there, if any.
struct Numbered {
  std::set<int64_t> taken;
  std::string version;
};

// n when name is the numbered name n of base (1: base itself), else 0.
int64_t numberOf(std::string_view name, std::string_view base) {
  if (name == base) return 1;
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == name.size() || name.size() - dash > 10) return 0;
  if (name[dash + 1] == '0') return 0;
  int64_t n = 0;
  for (char c : name.substr(dash + 1)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n >= 2 && numberedName(base, n) == name ? n : 0;
}

Result<Numbered> scanNumbered(int dir, const std::string& dirPath, std::string_view base, bool findVersion) {
  auto fd = file::OpenDirAt(dir, ".", dirPath);
  if (!fd) return std::unexpected(fd.error());
  auto names = file::ReadDirNames(fd->get(), dirPath);
  if (!names) return std::unexpected(names.error());
  Numbered out;
  int64_t versionN = 0;
  for (const std::string& name : *names) {
    const int64_t n = numberOf(name, base);
    if (n == 0) continue;
    out.taken.insert(n);
    if (!findVersion || n == 1 || (versionN != 0 && versionN < n)) continue;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (versionOf(dir, name) != base) continue;
    out.version = name;
    versionN = n;
  }
  return out;
}

// Moves the entry at from (no folder) to the first free numbered name of
// `to` from `first` on (1: to itself): nothing there is replaced, also while
// others move entries in at the same time. Answers where it went.
Result<std::string> claimNumbered(int fromDir, const std::string& fromName, int toDir, const std::string& to,
                                  const std::set<int64_t>& taken, int64_t first) {
  const std::string dir = path::Dir(to);
  const std::string base = path::Base(to);
  // Only a name taken since the listing costs a try: numbers never run out.
  constexpr int64_t kRaces = 1000;
  int64_t tries = 0;
  for (int64_t n = first;; ++n) {
    if (taken.contains(n)) continue;
    const std::string name = n == 1 ? base : numberedName(base, n);
    const int e = renameNoReplace(fromDir, fromName, toDir, name);
    if (e == 0) return path::Join(dir, name);
    if (e != EEXIST) return std::unexpected(SysError("rename", path::Join(dir, name), e));
    if (++tries == kRaces) return Errf("every free name beside {} is taken meanwhile", to);
  }
}

// Moves the entry at from (no folder) to to, or to its first free numbered
// name when to is taken. Answers where it went.
Result<std::string> moveBeside(const AtParent& from, const std::string& to, int64_t first = 1) {
  auto at = parentBeneath(to);
  if (!at) return std::unexpected(at.error());
  auto numbered = scanNumbered(at->dir.get(), path::Dir(to), at->name, false);
  if (!numbered) return std::unexpected(numbered.error());
  return claimNumbered(from.dir.get(), from.name, at->dir.get(), to, numbered->taken, first);
}

// Serialises the moves aside: an entry that another deletion has moved
// aside and put a folder in place of meanwhile must stay, and two versions
// of one path that come at once must not both claim a numbered name. A
// leaf: nothing else is taken while it is held.
std::mutex g_asideMu;

// Puts the entry at from (no folder) beside the folder at target as the
// version of target's path: over the entry that stands for that path there
// already (the trash keeps one version of a path), else under the first free
// numbered name. Entries of other paths, a real "a-2" among them, stay.
// Called with g_asideMu held. Answers where it went.
Result<std::string> putBeside(int fromDir, const std::string& fromName, const std::string& target) {
  auto at = parentBeneath(target);
  if (!at) return std::unexpected(at.error());
  auto numbered = scanNumbered(at->dir.get(), path::Dir(target), at->name, true);
  if (!numbered) return std::unexpected(numbered.error());
  // Marked before the move, so that no moment shows it unmarked in its place.
  setVersionOf(fromDir, fromName, at->name);
  if (!numbered->version.empty() &&
      ::renameat(fromDir, fromName.c_str(), at->dir.get(), numbered->version.c_str()) == 0) {
    return path::Join(path::Dir(target), numbered->version);
  }
  auto moved = claimNumbered(fromDir, fromName, at->dir.get(), target, numbered->taken, 2);
  if (!moved) setVersionOf(fromDir, fromName, {});
  return moved;
}

// Moves the entry at p, no folder, aside as the version of its path; false
// when p is missing now (the way is clear), true when a folder stands at p
// now.
bool moveAside(const std::string& p) {
  Result<std::string> moved;
  {
    std::lock_guard lk(g_asideMu);
    auto st = statBeneath(p, Last::NoFollow);
    if (!st) return false;
    if (S_ISDIR(st->st_mode)) return true;
    auto at = parentBeneath(p);
    moved = at ? putBeside(at->dir.get(), at->name, p) : Result<std::string>(std::unexpected(at.error()));
  }
  if (moved) {
    state().log.Infof("trash entry moved aside for a folder, '{}'->'{}'", p, *moved);
  } else {
    state().log.Warnf("fail to move trash entry aside, '{}', {}", p, moved.error().msg);
  }
  return false;
}

// Puts the file at from beside the folder at target; nothing (an empty
// answer) when no folder stands there any more.
Result<std::string> moveBesideFolder(const AtParent& from, const std::string& target) {
  std::lock_guard lk(g_asideMu);
  auto st = statBeneath(target, Last::NoFollow);
  if (!st || !S_ISDIR(st->st_mode)) return std::string();
  return putBeside(from.dir.get(), from.name, target);
}

// Every element of the trash path from below the Trash folder down to dir
// that is no folder (an older trash entry of a file, or a link, where a
// folder must be now) moves aside beside it as the version of its path, so
// the folders can be made and nothing in the trash is lost but an older
// version of that path: the folder keeps the path, as every entry in it and
// every later deletion into it goes by that path.
void clearTrashPath(const std::string& trash, const std::string& dir) {
  if (dir.size() <= trash.size()) return;
  size_t i = trash.size() + 1;
  while (i <= dir.size()) {
    size_t end = dir.find('/', i);
    if (end == std::string::npos) end = dir.size();
    const std::string sub = dir.substr(0, end);
    auto st = statBeneath(sub, Last::NoFollow);
    if (!st) return;  // missing from here on: makeDir makes the rest
    if (!S_ISDIR(st->st_mode) && !moveAside(sub)) return;
    i = end + 1;
  }
}

}  // namespace

void TEST_SetTrashClock(int64_t (*clock)()) { g_clock.store(clock); }

int64_t trashNow() {
  int64_t (*c)() = g_clock.load();
  return c ? c() : systemNow();
}

std::string defaultTimeText(const struct timespec& ts) {
  struct tm tm {};
  time_t secs = ts.tv_sec;
  ::localtime_r(&secs, &tm);
  char date[32];
  ::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (ts.tv_nsec != 0) {
    std::string frac = fmt::format("{:09d}", ts.tv_nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format(" {}{:02d}{:02d}", sign, off / 3600, (off % 3600) / 60);
  if (tm.tm_zone && *tm.tm_zone) {
    out += ' ';
    out += tm.tm_zone;
  }
  return out;
}

namespace {

// s cut to at most max bytes, at a character boundary where s is UTF-8.
std::string_view cutAtCharacter(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  size_t i = max;
  for (int k = 0; k < 3 && i > 0 && continuation(i); ++k) --i;
  return s.substr(0, continuation(i) ? max : i);  // no UTF-8 here: any byte will do
}

}  // namespace

std::string numberedName(std::string_view name, int64_t n) {
  const std::string number = fmt::format("-{}", n);
  if (name.size() + number.size() <= NAME_MAX) return fmt::format("{}{}", name, number);
  const size_t room = NAME_MAX - number.size();
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot < room) {
    const std::string_view ext = name.substr(dot);
    const std::string_view stem = cutAtCharacter(name.substr(0, dot), room - ext.size());
    if (!stem.empty()) return fmt::format("{}{}{}", stem, ext, number);
  }
  return fmt::format("{}{}", cutAtCharacter(name, room), number);
}

bool isExceptedInTrash(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = last.substr(dot);
    if (strings::EqualFoldASCII(ext, ".tmp") || strings::EqualFoldASCII(ext, ".swp") ||
        strings::EqualFoldASCII(ext, ".swx"))
      return true;
  }
  return name.size() >= 12 && name.starts_with(".fuse_hidden");
}

std::string newReservedPath(std::string_view name, std::string_view storage, const std::string& p, int64_t owner) {
  if (!std::string_view(p).starts_with(storage)) return {};
  std::string_view rel = std::string_view(p).substr(storage.size());
  constexpr auto npos = std::string_view::npos;
  size_t s1 = rel.find('/');
  if (s1 == npos) return {};
  size_t s2 = rel.find('/', s1 + 1);
  std::string_view c1 = rel.substr(0, s1);
  std::string_view c2 = s2 == npos ? rel.substr(s1 + 1) : rel.substr(s1 + 1, s2 - s1 - 1);
  if (c1 != "users" && c1 != "shared") return {};
  if (c2.empty() || c2 == "." || c2 == "..") return {};
  // A file standing where a user or shared folder would be has no place in
  // a trash: it is deleted outright.
  if (s2 == npos) return {};
  size_t s3 = rel.find('/', s2 + 1);
  std::string_view c3 = s3 == npos ? rel.substr(s2 + 1) : rel.substr(s2 + 1, s3 - s2 - 1);
  if (c3 == "Trash" || c3 == "Recovery") return {};

  std::string folder = path::Join(storage, c1, c2, name);
  std::string target = path::Join(folder, rel.substr(s2 + 1));
  if (target == folder || !path::Within(folder, target)) return {};
  std::string parent = path::Dir(target);
  Result<void> made;
  for (int i = 0; i < kTrashTries; ++i) {
    clearTrashPath(folder, parent);
    made = makeDir(parent, owner);
    if (made) return target;
  }
  state().log.Warnf("fail to make trash dir, {}", made.error().msg);
  return {};
}

TrashResult ToTrash(const std::string& p, int64_t owner) { return ToTrashAs(p, p, owner); }

TrashResult ToTrashAs(const std::string& p, const std::string& as, int64_t owner) {
  const auto& s = state();
  TrashResult out;
  if (!props::Bool(props::key::UseTrash) || isExceptedInTrash(path::Base(as))) return out;
  std::string target = newReservedPath("Trash", s.folder->Storage, as, owner);
  if (target.empty()) return out;

  auto from = parentBeneath(p);
  if (!from) {
    Error err = std::move(from.error());
    err.msg = "fail to move to Trash, " + err.msg;
    out.result = std::unexpected(std::move(err));
    return out;
  }
  // A file stands for its own path, whatever it was before (a version once
  // put aside, restored and deleted again); one put beside a folder is
  // marked again there.
  setVersionOf(from->dir.get(), from->name, {});
  std::string placed;
  Error err;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      target = newReservedPath("Trash", s.folder->Storage, as, owner);
      if (target.empty()) return out;
    }
    auto to = parentBeneath(target);
    int e = to ? 0 : to.error().sys;
    err = Error(ErrKind::Other, fmt::format("rename {} {}: {}", p, target, ErrnoText(e)), e);
    if (to) {
      // An older file or link of the same path gives way: the trash keeps
      // one version of a path. A folder stays, with everything in it, and
      // the file goes beside it as the version of its path.
      (void)::unlinkat(to->dir.get(), to->name.c_str(), 0);
      if (::renameat(from->dir.get(), from->name.c_str(), to->dir.get(), to->name.c_str()) == 0) {
        placed = target;
        break;
      }
      e = errno;
      err = Error(ErrKind::Other, fmt::format("rename {} {}: {}", p, target, ErrnoText(e)), e);
      if (e == EISDIR) {
        auto moved = moveBesideFolder(*from, target);
        if (moved && !moved->empty()) {
          placed = *moved;
          break;
        }
        if (moved) {
          e = ENOENT;  // the folder went meanwhile
        } else {
          e = moved.error().sys;
          err = std::move(moved.error());
        }
      }
    }
    // The trash path changed meanwhile: again, while the file is still there.
    const bool again = (e == ENOENT || e == ENOTDIR) && attempt + 1 < kTrashTries;
    if (!again || !statBeneath(p, Last::NoFollow)) {
      err.msg = "fail to move to Trash, " + err.msg;
      out.result = std::unexpected(std::move(err));
      return out;
    }
  }
  auto to = parentBeneath(placed);
  if (!to) {
    // Moved, but its place cannot be opened again to stamp and measure it.
    out.moved = true;
    out.result = std::unexpected(to.error());
    return out;
  }
  out.moved = true;
  // Its age in the trash counts from now.
  (void)::utimensat(to->dir.get(), to->name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  s.log.Infof("move to trash done, '{}'->'{}'", p, placed);

  struct stat st;
  if (::fstatat(to->dir.get(), to->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    out.result = std::unexpected(SysError("lstat", placed));
    return out;
  }
  if (auto* mon = DiskMonitor()) {
    mon->Plus(st.st_size);
    if (s.log.Enabled(logger::DebugLevel)) s.log.Debug(mon->String());
  }
  return out;
}

namespace {

// The owner id a user folder's new trash folders get: the account its folder
// belongs to (the mode lookup is not up yet at start-up); 0 elsewhere.
int64_t folderOwner(std::string_view storage, std::string_view p) {
  if (!p.starts_with(storage)) return 0;
  std::string_view rel = p.substr(storage.size());
  if (!rel.starts_with("users/")) return 0;
  rel.remove_prefix(6);
  const std::string_view id = rel.substr(0, rel.find('/'));
  if (id.empty()) return 0;
  auto st = statBeneath(path::Join(storage, "users", id), Last::NoFollow);
  return st && S_ISDIR(st->st_mode) ? static_cast<int64_t>(st->st_uid) : 0;
}

}  // namespace

void deliverRemovedOpenFile(const std::string& p) {
  const auto& s = state();
  const std::string& storage = s.folder->Storage;
  const std::string hidden = path::Base(p);
  const std::string dir = path::Dir(p);
  // The hidden name's hex digits keep leftovers of one folder apart.
  const std::string as = path::Join(dir, fmt::format("{}{}", kRemovedOpenPrefix, hidden.substr(hidden.size() - 16)));
  std::string target = newReservedPath("Trash", storage, as, folderOwner(storage, p));
  const bool toTrash = !target.empty();
  if (!toTrash) target = as;

  auto from = parentBeneath(p);
  // It stands for no other path.
  if (from) setVersionOf(from->dir.get(), from->name, {});
  auto moved = from ? moveBeside(*from, target) : Result<std::string>(std::unexpected(from.error()));
  if (!moved) {
    s.log.Warnf("fail to move file removed while open to trash, '{}', {}", p, moved.error().msg);
    return;
  }
  if (!toTrash) {
    s.log.Infof("file removed while open renamed, '{}'->'{}'", p, *moved);
    return;
  }
  // Its age in the trash counts from now.
  if (auto at = parentBeneath(*moved)) {
    (void)::utimensat(at->dir.get(), at->name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  }
  s.log.Infof("file removed while open moved to trash, '{}'->'{}'", p, *moved);
}

namespace {

struct CleanFrame {
  file::Fd fd;
  std::string path;
  std::string name;  // in the directory of the frame below
  std::vector<std::string> names;
  size_t next = 0;
};

// Cleans the tree below an open directory without following a link and
// without entering another filesystem; the directory itself stays.
void cleanTree(file::Fd root, const std::string& rootPath, int64_t now, int64_t maxTerm) {
  const auto& log = state().log;
  struct stat rst;
  if (::fstat(root.get(), &rst) != 0) return;
  auto names = file::ReadDirNames(root.get(), rootPath);
  if (!names || names->empty()) return;

  std::vector<CleanFrame> stack;
  stack.push_back(CleanFrame{std::move(root), rootPath, {}, std::move(*names)});
  while (!stack.empty()) {
    CleanFrame& top = stack.back();
    if (top.next < top.names.size()) {
      const std::string& name = top.names[top.next++];
      std::string child = path::Join(top.path, name);
      struct stat st;
      if (::fstatat(top.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      if (S_ISDIR(st.st_mode)) {
        if (st.st_dev != rst.st_dev) continue;  // a mount: not ours to clean
        auto fd = file::OpenDirAt(top.fd.get(), name, child);
        if (!fd) continue;
        auto sub = file::ReadDirNames(fd->get(), child);
        if (!sub) continue;
        stack.push_back(CleanFrame{std::move(*fd), std::move(child), name, std::move(*sub)});
        continue;
      }
      // Files and links alike: a link goes by its own age, its target is
      // never touched.
      if (now - static_cast<int64_t>(st.st_mtim.tv_sec) <= maxTerm) continue;
      if (::unlinkat(top.fd.get(), name.c_str(), 0) != 0) {
        log.Errorf("fail to remove old file, path={}, {}", child, SysError("remove", child).msg);
      } else {
        log.Infof("old file removed, path={}, last={} ", child, defaultTimeText(st.st_mtim));
      }
      continue;
    }
    // Every entry seen: an emptied directory goes (the root stays).
    if (stack.size() > 1) {
      (void)::unlinkat(stack[stack.size() - 2].fd.get(), top.name.c_str(), AT_REMOVEDIR);
    }
    stack.pop_back();
  }
}

}  // namespace

void cleanDir(const std::string& dir, int64_t now, int64_t maxTerm) {
  auto fd = file::OpenDirAt(AT_FDCWD, dir, dir);
  if (!fd) return;
  cleanTree(std::move(*fd), dir, now, maxTerm);
}

void CleanTrashDir(int64_t maxTerm) {
  const int64_t now = trashNow();
  const std::string& storage = state().folder->Storage;
  for (std::string_view top : {"users", "shared"}) {
    std::string topPath = path::Join(storage, top);
    auto topFd = file::OpenDirAt(AT_FDCWD, topPath, topPath);
    if (!topFd) continue;
    auto names = file::ReadDirNames(topFd->get(), topPath);
    if (!names) continue;
    for (const auto& name : *names) {
      std::string folder = path::Join(topPath, name);
      auto folderFd = file::OpenDirAt(topFd->get(), name, folder);
      if (!folderFd) continue;  // not a directory, or a link
      std::string trash = path::Join(folder, "Trash");
      auto trashFd = file::OpenDirAt(folderFd->get(), "Trash", trash);
      if (!trashFd) continue;
      cleanTree(std::move(*trashFd), trash, now, maxTerm);
    }
  }
}

void CleanTrash(int64_t maxTerm, int64_t checkTerm, std::stop_token st) {
  if (maxTerm <= 0) maxTerm = kDefaultMaxTerm;
  if (checkTerm <= 0) checkTerm = kDefaultCheckTerm;
  // A century means never; a longer wait would overflow the clock's deadline.
  checkTerm = std::min<int64_t>(checkTerm, int64_t{100} * 365 * 24 * 3600);
  std::mutex m;  // the wait's alone: a leaf
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  for (;;) {
    cv.wait_for(lk, st, std::chrono::seconds(checkTerm), [&] { return st.stop_requested(); });
    if (st.stop_requested()) return;
    state().log.Infof("cleaning Trash started, maxTerm={}s", maxTerm);
    CleanTrashDir(maxTerm);
    state().log.Info("cleaning Trash done");
  }
}

}  // namespace nuvaro::fuse
