// Deleted files go to their folder's Trash; a background cleaner removes
// what has lain there longer than the configured term.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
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
int renameNoReplace(const AtParent& from, const AtParent& to) {
  if (::renameat2(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str(), 0) != 0) return errno;
  if (::unlinkat(from.dir.get(), from.name.c_str(), 0) != 0) {
    const int e = errno;
    (void)::unlinkat(to.dir.get(), to.name.c_str(), 0);
    return e;
  }
  return 0;
}

// Moves the entry at `from` (no folder) to `to`, or to `to` with "-2", "-3",
// ... when that is taken (from "-first" on when first is over 1): nothing
// there is replaced, also while others move entries in at the same time.
// Answers where it went.
Result<std::string> moveBeside(const AtParent& from, const std::string& to, int first = 1) {
  constexpr int kTries = 1000;
  for (int n = first; n <= kTries; ++n) {
    const std::string name = n == 1 ? to : fmt::format("{}-{}", to, n);
    auto at = parentBeneath(name);
    if (!at) return std::unexpected(at.error());
    const int e = renameNoReplace(from, *at);
    if (e == 0) return name;
    if (e != EEXIST) return std::unexpected(SysError("rename", name, e));
  }
  return Errf("every name up to {}-{} is taken", to, kTries);
}

// Serialises the moves aside: an entry that another deletion has moved
// aside and put a folder in place of meanwhile must stay. A leaf: nothing
// else is taken while it is held.
std::mutex g_asideMu;

// Moves the entry at p, no folder, aside to the first free numbered name;
// false when p is missing now (the way is clear), true when a folder stands
// at p now.
bool moveAside(const std::string& p) {
  Result<std::string> moved;
  {
    std::lock_guard lk(g_asideMu);
    auto st = statBeneath(p, Last::NoFollow);
    if (!st) return false;
    if (S_ISDIR(st->st_mode)) return true;
    auto at = parentBeneath(p);
    moved = at ? moveBeside(*at, p, 2) : Result<std::string>(std::unexpected(at.error()));
  }
  if (moved) {
    state().log.Infof("trash entry moved aside for a folder, '{}'->'{}'", p, *moved);
  } else {
    state().log.Warnf("fail to move trash entry aside, '{}', {}", p, moved.error().msg);
  }
  return false;
}

// Every element of the trash path from below the Trash folder down to dir
// that is no folder (an older trash entry of a file, or a link, where a
// folder must be now) moves aside to the first free numbered name beside
// it, so the folders can be made and nothing in the trash is lost: the
// folder keeps the path, as every entry in it and every later deletion into
// it goes by that path.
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
      // the file goes beside it under the first free numbered name.
      (void)::unlinkat(to->dir.get(), to->name.c_str(), 0);
      if (::renameat(from->dir.get(), from->name.c_str(), to->dir.get(), to->name.c_str()) == 0) {
        placed = target;
        break;
      }
      e = errno;
      err = Error(ErrKind::Other, fmt::format("rename {} {}: {}", p, target, ErrnoText(e)), e);
      if (e == EISDIR) {
        auto moved = moveBeside(*from, target, 2);
        if (moved) {
          placed = *moved;
          break;
        }
        e = moved.error().sys;
        err = std::move(moved.error());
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
