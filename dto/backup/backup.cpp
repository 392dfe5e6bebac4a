#include "dto/backup/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/file/file.h"
#include "common/file/tree.h"
#include "dto/disk/disk.h"
#include "platform/path/path.h"

namespace nuvaro::backup {

namespace {

constexpr const char* kRecovery = "Recovery";

struct Entry {
  WorkStatus status;
  uint64_t id = 0;  // which task owns the entry
};

struct Task {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Package state; created once and never destroyed (tasks may outlive main).
struct State {
  std::mutex lock;  // guards table, nextID
  std::unordered_map<std::string, Entry> table;
  uint64_t nextID = 0;
  std::atomic<int> copies{0};  // entries of kind BACKUP or UPDATE

  logger::Log log;
  config::FolderCfg folder;

  std::mutex tasksLock;
  std::vector<Task> tasks;

  std::mutex hookLock;
  std::function<void(const std::string&)> hook;
};

State& state() {
  static State* s = new State();
  return *s;
}

bool isCopy(WorkType t) { return t == WorkType::BACKUP || t == WorkType::UPDATE; }

std::string userFolder(const std::string& userID) { return path::Join(state().folder.Storage, "users", userID); }
std::string sharedFolder(const std::string& name) { return path::Join(state().folder.Storage, "shared", name); }

std::string setPath(const std::string& folder, const std::string& dir) {
  // The name is resolved as a rooted path first, so ".." cannot climb above
  // the Recovery folder.
  return path::Join(folder, kRecovery, path::Clean("/" + dir));
}

// The refusal e, with its reason told to the caller that asked for it.
std::unexpected<Error> refuse(Refusal* why, Refusal r, Error e) {
  if (why != nullptr) *why = r;
  return std::unexpected(std::move(e));
}

// The refusal for work already running on any set.
std::unexpected<Error> refuseWorking(WorkType running, const std::string& named, Refusal* why) {
  if (running == WorkType::DELETE) {
    return refuse(why, Refusal::WorkingDelete, Error(fmt::format("working delete, dir={}", named)));
  }
  return refuse(why, Refusal::WorkingBackup, Error(fmt::format("working backup, dir={}", named)));
}

// Registers under the lock; refuses with the text of the work already
// running when the table is not empty and requireEmpty is set. folderRecovery
// names the refused folder's Recovery folder, or is empty to name the
// running work's own set.
Result<uint64_t> registerWork(const std::string& set, WorkStatus st, bool requireEmpty,
                              const std::string& folderRecovery, Refusal* why = nullptr) {
  State& s = state();
  std::lock_guard g(s.lock);
  if (requireEmpty && !s.table.empty()) {
    const auto& [runningSet, e] = *s.table.begin();
    const std::string& named = folderRecovery.empty() ? runningSet : folderRecovery;
    return refuseWorking(e.status.WorkType, named, why);
  }
  uint64_t id = ++s.nextID;
  auto [it, fresh] = s.table.try_emplace(set);
  if (!fresh && isCopy(it->second.status.WorkType)) s.copies.fetch_sub(1);
  it->second = Entry{st, id};
  if (isCopy(st.WorkType)) s.copies.fetch_add(1);
  return id;
}

void unregisterWork(const std::string& set, uint64_t id) {
  State& s = state();
  std::lock_guard g(s.lock);
  auto it = s.table.find(set);
  if (it == s.table.end() || it->second.id != id) return;  // taken over by a later removal of the same set
  if (isCopy(it->second.status.WorkType)) s.copies.fetch_sub(1);
  s.table.erase(it);
}

std::optional<WorkStatus> lookup(const std::string& set) {
  State& s = state();
  std::lock_guard g(s.lock);
  auto it = s.table.find(set);
  if (it == s.table.end()) return std::nullopt;
  return it->second.status;
}

void runHook(const std::string& set) {
  State& s = state();
  std::function<void(const std::string&)> h;
  {
    std::lock_guard g(s.hookLock);
    h = s.hook;
  }
  if (h) h(set);
}

void startTask(std::function<void()> fn) {
  State& s = state();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard g(s.tasksLock);
  // Reap the tasks that have ended.
  std::erase_if(s.tasks, [](Task& t) { return t.done->load(); });
  s.tasks.push_back(Task{std::jthread([fn = std::move(fn), done] {
                           fn();
                           done->store(true);
                         }),
                         done});
}

// Creates dir below the open directory atFd (an existing directory is fine)
// and opens it without following a link.
Result<file::Fd> makeDirAt(int atFd, const std::string& name, const std::string& p) {
  if (::mkdirat(atFd, name.c_str(), 0777) != 0 && errno != EEXIST) {
    return Wrap(SysError("mkdir", p), "fail to make dir, dir={}, {}", p);
  }
  auto fd = file::OpenDirAt(atFd, name, p);
  if (!fd) return Wrap(fd.error(), "fail to make dir, dir={}, {}", p);
  return fd;
}

struct CopyFrame {
  file::Fd src, dst;
  std::string srcPath, dstPath;
  std::vector<std::string> names;
  size_t next = 0;
  bool top = false;
};

// Copies folder into folder/Recovery/<setName>, leaving out the top-level
// "Recovery". Nothing is followed: a link is made again as a link, so a
// link to a folder neither fails the copy nor leads it outside.
Result<void> copyFolder(const std::string& folder, const std::string& setName, const std::string& set) {
  std::string recovery = path::Join(folder, kRecovery);
  auto src = file::OpenDirAt(AT_FDCWD, folder, folder);
  if (!src) return Wrap(src.error(), "fail to read dir, dir={}, {}", folder);
  auto rec = makeDirAt(src->get(), kRecovery, recovery);
  if (!rec) return std::unexpected(rec.error());
  auto dst = makeDirAt(rec->get(), setName, set);
  if (!dst) return std::unexpected(dst.error());

  std::vector<CopyFrame> stack;
  auto push = [&](file::Fd s, file::Fd d, std::string sp, std::string dp, bool top) -> Result<void> {
    auto names = file::ReadDirNames(s.get(), sp);
    if (!names) return Wrap(names.error(), "fail to read dir, dir={}, {}", sp);
    stack.push_back(CopyFrame{std::move(s), std::move(d), std::move(sp), std::move(dp), std::move(*names), 0, top});
    return {};
  };
  if (auto r = push(std::move(*src), std::move(*dst), folder, set, true); !r) return r;

  std::string target;
  while (!stack.empty()) {
    CopyFrame& f = stack.back();
    if (f.next == f.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string name = f.names[f.next++];
    std::string sp = path::Join(f.srcPath, name), dp = path::Join(f.dstPath, name);
    struct stat st;
    if (::fstatat(f.src.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Wrap(SysError("lstat", sp), "fail to open src file, {}");
    }
    if (S_ISDIR(st.st_mode)) {
      if (f.top && name == kRecovery) continue;
      auto d = makeDirAt(f.dst.get(), name, dp);
      if (!d) return std::unexpected(d.error());
      auto s = file::OpenDirAt(f.src.get(), name, sp);
      if (!s) return Wrap(s.error(), "fail to read dir, dir={}, {}", sp);
      if (auto r = push(std::move(*s), std::move(*d), sp, dp, false); !r) return r;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      target.resize(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
      ssize_t n = ::readlinkat(f.src.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return Wrap(SysError("readlink", sp), "fail to copy, {}");
      if (static_cast<size_t>(n) >= target.size()) return Errf("fail to copy, readlink {}: link changed", sp);
      target.resize(static_cast<size_t>(n));
      if (::symlinkat(target.c_str(), f.dst.get(), name.c_str()) != 0) {
        return Wrap(SysError("symlink", dp), "fail to copy, {}");
      }
      continue;
    }
    if (auto r = file::CopyAt(f.src.get(), name, sp, f.dst.get(), name, dp); !r) return r;
  }
  return {};
}

// Starts a copy of folder into a new set of its Recovery folder.
Result<std::string> startBackup(const std::string& folder, Refusal* why) {
  if (why != nullptr) *why = Refusal::None;
  State& s = state();
  std::string recovery = path::Join(folder, kRecovery);

  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return Wrap(SysError("stat", folder), "fail to backup {}, {}", folder);
  // The copy writes into Recovery as root: it must be a folder of its own,
  // not a link to somewhere else.
  if (::lstat(recovery.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return Errf("fail to backup {}, {} is not a directory", folder, recovery);
  }

  {
    std::lock_guard g(s.lock);
    if (!s.table.empty()) return refuseWorking(s.table.begin()->second.status.WorkType, recovery, why);
  }

  auto du = disk::Usage(folder);
  if (!du) return Wrap(du.error(), "fail to get disk usage, dir={}, {}", folder);
  if (du->Total <= 0) return Errf("fail to get disk usage, dir={}, total size is 0", folder);
  auto diskRatio = static_cast<int64_t>(static_cast<__int128>(du->Usage) * 100 / du->Total);
  if (diskRatio > 50) {
    return refuse(why, Refusal::OverDiskUsage,
                  Error(fmt::format("over disk usage(50%), usage={}, dir={}", diskRatio, folder)));
  }

  auto size = file::DirUsage(folder);
  if (!size) return Wrap(size.error(), "fail to get file usage, dir={}, {}", folder);
  auto share = static_cast<int64_t>(static_cast<__int128>(*size) * 100 / du->Total);
  if (share > 25) {
    return refuse(why, Refusal::OverFileUsage,
                  Error(fmt::format("over file usage(25%), usage={}, dir={}", share, folder)));
  }

  size_t count = 0;
  if (auto fd = file::OpenDirAt(AT_FDCWD, recovery, recovery)) {
    if (auto names = file::ReadDirNames(fd->get(), recovery)) count = names->size();
  }
  std::string setName = std::to_string(static_cast<int64_t>(std::time(nullptr)));
  std::string set = path::Join(recovery, setName);

  WorkType kind = count > 0 ? WorkType::UPDATE : WorkType::BACKUP;
  auto id = registerWork(set, WorkStatus{kind, *size}, true, recovery, why);
  if (!id) return std::unexpected(id.error());

  if (kind == WorkType::UPDATE) (void)file::RemoveAll(recovery);  // every older set; a failure is not fatal

  startTask([folder, set, setName, id = *id] {
    State& s = state();
    runHook(set);
    s.log.Infof("backup started, src={} dst={}", folder, set);
    if (auto r = copyFolder(folder, setName, set); !r) {
      s.log.Errorf("fail to backup, src={} dst={}, {}", folder, set, r.error().msg);
    } else {
      s.log.Infof("backup done, src={} dst={}", folder, set);
    }
    unregisterWork(set, id);
  });
  return setName;
}

// The set path is text: every element from the Recovery folder down to the
// set's parent must be a real folder, so a removal as root never runs through
// a link (an administrator's copied "users" or "shared" link, a Recovery
// that is a link) into other folders. The set itself may be a link; it is
// removed as one. A missing element is left for DirUsage to report.
Result<void> noLinkAbove(const std::string& folder, const std::string& set) {
  file::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  std::string p = folder;
  std::string_view rel = std::string_view(set).substr(std::min(set.size(), folder.size() + 1));
  for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/')) {
    std::string name(rel.substr(0, slash));
    rel.remove_prefix(slash + 1);
    p = path::Join(p, name);
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (S_ISLNK(st.st_mode)) return std::unexpected(SysError("open", p, ELOOP));
    auto next = file::OpenDirAt(dir.get(), name, p);
    if (!next) return {};
    dir = std::move(*next);
  }
  return {};
}

std::unexpected<Error> invalid(std::string_view what) { return Errf(ErrKind::Invalid, "invalid path, {}", what); }

Result<void> startDelete(const std::string& folder, const std::string& set, bool requireIdle) {
  // A NUL would end the name at the first system call: the removal would
  // reach another set.
  if (set.find('\0') != std::string::npos) return invalid("dir");
  if (auto r = noLinkAbove(folder, set); !r) {
    return Wrap(r.error(), "fail to get file usage, dir={}, {}", set);
  }
  auto size = file::DirUsage(set);
  if (!size) return Wrap(size.error(), "fail to get file usage, dir={}, {}", set);
  // Registered here, under the same hold of the lock as the check, so no
  // other start can slip in between.
  auto id = registerWork(set, WorkStatus{WorkType::DELETE, *size}, requireIdle, "");
  if (!id) return std::unexpected(id.error());
  startTask([set, id = *id] {
    State& s = state();
    runHook(set);
    s.log.Infof("remove backup started, dir={}", set);
    if (auto r = file::RemoveAll(set); !r) {
      s.log.Errorf("fail to remove {}, {}", set, r.error().msg);
    } else {
      s.log.Infof("remove backup done, dir={}", set);
    }
    unregisterWork(set, id);
  });
  return {};
}

Result<std::optional<std::vector<std::string>>> list(const std::string& folder) {
  std::string recovery = path::Join(folder, kRecovery);
  struct stat st;
  if (::stat(recovery.c_str(), &st) != 0) return std::optional<std::vector<std::string>>();
  auto fd = file::OpenDirAt(AT_FDCWD, recovery, recovery);
  if (!fd) return Wrap(fd.error(), "fail to read dir {}, {}", recovery);
  auto names = file::ReadDirNames(fd->get(), recovery);
  if (!names) return Wrap(names.error(), "fail to read dir {}, {}", recovery);
  if (names->empty()) return std::optional<std::vector<std::string>>();
  std::vector<std::string> sets;
  for (auto& n : *names) {
    if (::fstatat(fd->get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      sets.push_back(std::move(n));
    }
  }
  return std::optional(std::move(sets));
}

bool isCopyingIn(const std::string& folder) {
  State& s = state();
  if (s.copies.load(std::memory_order_acquire) == 0) return false;
  std::string prefix = path::Join(folder, kRecovery) + "/";
  std::lock_guard g(s.lock);
  for (const auto& [set, e] : s.table) {
    if (isCopy(e.status.WorkType) && set.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::string_view String(WorkType t) {
  switch (t) {
    case WorkType::NONE:
      return "NONE";
    case WorkType::BACKUP:
      return "BACKUP";
    case WorkType::DELETE:
      return "DELETE";
    case WorkType::UPDATE:
      return "UPDATE";
  }
  return "NONE";
}

void Init(logger::Log log, const config::FolderCfg& folder) {
  State& s = state();
  std::lock_guard g(s.lock);
  s.log = std::move(log);
  s.folder = folder;
  s.table.clear();
  s.copies.store(0);
}

Result<std::string> BackupUser(const std::string& userID, Refusal* why) {
  if (why != nullptr) *why = Refusal::None;
  if (!path::IsSafeElement(userID)) return invalid("userID");
  return startBackup(userFolder(userID), why);
}

Result<std::string> BackupShared(const std::string& name, Refusal* why) {
  if (why != nullptr) *why = Refusal::None;
  if (!path::IsSafeElement(name)) return invalid("name");
  return startBackup(sharedFolder(name), why);
}

Result<void> DeleteUser(const std::string& userID, const std::string& dir) {
  if (!path::IsSafeElement(userID)) return invalid("userID");
  std::string folder = userFolder(userID);
  return startDelete(folder, setPath(folder, dir), true);
}

Result<void> DeleteShared(const std::string& name, const std::string& dir) {
  if (!path::IsSafeElement(name)) return invalid("name");
  std::string folder = sharedFolder(name);
  return startDelete(folder, setPath(folder, dir), false);
}

Result<std::optional<std::vector<std::string>>> ListUser(const std::string& userID) {
  if (!path::IsSafeElement(userID)) return invalid("userID");
  return list(userFolder(userID));
}

Result<std::optional<std::vector<std::string>>> ListShared(const std::string& name) {
  if (!path::IsSafeElement(name)) return invalid("name");
  return list(sharedFolder(name));
}

std::optional<WorkStatus> IsWorkingUser(const std::string& userID, const std::string& dir) {
  if (!path::IsSafeElement(userID)) return std::nullopt;
  return lookup(setPath(userFolder(userID), dir));
}

std::optional<WorkStatus> IsWorkingShared(const std::string& name, const std::string& dir) {
  if (!path::IsSafeElement(name)) return std::nullopt;
  return lookup(setPath(sharedFolder(name), dir));
}

bool IsCopyingUser(std::string_view userID) {
  if (state().copies.load(std::memory_order_acquire) == 0) return false;
  std::string id(userID);
  if (!path::IsSafeElement(id)) return false;
  return isCopyingIn(userFolder(id));
}

bool IsCopyingShared(std::string_view name) {
  if (state().copies.load(std::memory_order_acquire) == 0) return false;
  std::string n(name);
  if (!path::IsSafeElement(n)) return false;
  return isCopyingIn(sharedFolder(n));
}

std::string UserSetPath(const std::string& userID, const std::string& dir) {
  if (!path::IsSafeElement(userID)) return "";
  return setPath(userFolder(userID), dir);
}

std::string SharedSetPath(const std::string& name, const std::string& dir) {
  if (!path::IsSafeElement(name)) return "";
  return setPath(sharedFolder(name), dir);
}

void Wait() {
  State& s = state();
  std::vector<Task> tasks;
  {
    std::lock_guard g(s.tasksLock);
    tasks.swap(s.tasks);
  }
  for (auto& t : tasks) t.thread.join();
}

void TEST_SetTaskStartHook(std::function<void(const std::string& set)> hook) {
  State& s = state();
  std::lock_guard g(s.hookLock);
  s.hook = std::move(hook);
}

}  // namespace nuvaro::backup
