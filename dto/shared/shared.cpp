#include "dto/shared/shared.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/file/file.h"
#include "common/file/tree.h"
#include "dto/samba/samba.h"
#include "dto/svc/svc.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/path/path.h"
#include "platform/proc/proc.h"
#include "platform/strings/strings.h"

namespace nuvaro::shared {

struct Internal {
  static std::string& dir(Shared& s) { return s.dir; }
};

namespace {

constexpr std::string_view kList = "select f_path, f_svc_mode, f_json, UNIX_TIMESTAMP(f_time_updated) from tbl_folder";
constexpr std::string_view kLoad =
    "select f_svc_mode, f_json, UNIX_TIMESTAMP(f_time_updated) from tbl_folder where f_path=?";
constexpr std::string_view kCreate = "insert into tbl_folder(f_path, f_svc_mode, f_json) values(?, ?, ?)";
constexpr std::string_view kUpdateRename =
    "update tbl_folder set f_path=?, f_svc_mode=?, f_json=?, f_time_updated=now() where f_path=?";
constexpr std::string_view kUpdate =
    "update tbl_folder set f_svc_mode=?, f_json=?, f_time_updated=now() where f_path=?";
constexpr std::string_view kDelete = "delete from tbl_folder where f_path=?";

struct State {
  std::shared_ptr<db::DB> db;
  std::string root;       // <storage>/shared, cleaned
  std::string mountRoot;  // <mount>/shared, cleaned: what Samba serves
};

State& state() {
  static auto* s = new State;  // never destroyed: request threads read it
  return *s;
}

std::atomic<ModeChangeHook> g_modeChanged{nullptr};

void modeChanged(std::string_view dir) {
  if (auto hook = g_modeChanged.load(std::memory_order_acquire)) hook(dir);
}

Shared rootRecord() {
  Shared s;
  Internal::dir(s) = state().root;
  s.SvcMode = std::string(svc::String(svc::Mode::LIST_ONLY));
  return s;
}

// Names Samba gives a meaning of its own.
bool reservedName(std::string_view name) {
  for (std::string_view r : {"global", "homes", "printers", "print$", "ipc$"}) {
    if (strings::EqualFoldASCII(name, r)) return true;
  }
  return false;
}

// The section of the share through which each user reaches the own folder
// (\\host\home). A shared folder of that name would take it over: the name
// is refused for new folders, and a folder stored under it before leaves the
// section alone. Samba matches section names in any letter case.
bool userShareName(std::string_view name) { return strings::EqualFoldASCII(name, "home"); }

// A "%" would be a Samba variable in the share's path: a folder named "%U"
// would serve each user the shared folder of that user's name. Samba trims
// blanks around a section name, so "global " would write into [global] and
// "docs " into the section of the folder "docs".
bool validFolderName(std::string_view name) {
  return path::IsSafeElement(name) && !reservedName(name) && name.find('%') == std::string_view::npos &&
         !name.starts_with(' ') && !name.ends_with(' ');
}

// The cleaned folder path: the root itself or one folder directly below it.
Result<std::string> checkDir(std::string_view dir) {
  std::string d = path::Clean(dir);
  const std::string& root = state().root;
  if (d == root) return d;
  if (root.empty() || !path::IsAbs(d) || path::Dir(d) != root) return Err(ErrKind::Invalid, "invalid shared base dir");
  if (!validFolderName(path::Base(d))) return Err(ErrKind::Invalid, "invalid shared folder name");
  return d;
}

std::string validUsersFromJSON(const std::string& text) {
  if (text.empty()) return "";
  auto j = json::Parse(text);
  if (!j || !j->is_object()) return "";
  auto it = j->find("validUsers");
  if (it == j->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string validUsersJSON(const std::string& validUsers) {
  if (validUsers.empty()) return "{}";
  nlohmann::ordered_json j;
  j["validUsers"] = validUsers;
  return json::Dump(j);
}

Result<int64_t> parseTime(const std::optional<std::string>& v) {
  if (!v) return Err("converting NULL to int64 is unsupported");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return Errf("invalid time value \"{}\"", *v);
  return n;
}

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// Makes dir and its missing parents (0777 before the umask).
Result<void> mkdirAll(const std::string& dir) {
  std::vector<std::string> missing;
  std::string p = dir;
  struct stat st;
  while (::stat(p.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(SysError("stat", p));
    missing.push_back(p);
    std::string up = path::Dir(p);
    if (up == p) break;
    p = up;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) continue;
    int e = errno;
    // Made meanwhile by someone else is fine; anything else in the way is not.
    if (e == EEXIST && ::lstat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(SysError("mkdir", *it, e));
  }
  return {};
}

// Sets mode 0777 on the folder itself, never through a link.
Result<void> chmod0777(const std::string& dir) {
  io::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(SysError("chmod", dir));
  if (::fchmod(fd.get(), 0777) != 0) return std::unexpected(SysError("chmod", dir));
  return {};
}

Result<void> reloadSMBConfig() {
  auto out = proc::Run({.Program = "smbcontrol", .Args = {"smbd", "reload-config"}});
  if (!out) return Wrap(out.error(), "failed to reload SMB config: {}, output: ");
  if (!out->Success()) {
    return Errf("failed to reload SMB config: {}, output: {}", out->StatusText(), out->Stdout + out->Stderr);
  }
  return {};
}

// Brings the share section in line with the folder: a renamed folder's old
// section goes; the section is written when the folder has valid users or
// had a section, with every fixed key, and the valid users set or removed.
// Whether the file changed.
Result<bool> updateSMBConfig(std::string_view oldName, std::string_view name, const std::string& validUsers) {
  auto lock = samba::LockSmbConf();
  const std::string confPath = samba::SmbConfPath();
  samba::Conf conf;
  if (auto r = conf.Read(confPath); !r) return Wrap(r.error(), "failed to read SMB config file: {}");
  const std::string before = conf.Text();

  const bool oldOwn = !userShareName(oldName);
  bool had = oldOwn && conf.HasSection(oldName);
  if (oldName != name && oldOwn) conf.DeleteSection(oldName);
  if ((!validUsers.empty() || had) && !userShareName(name)) {
    const std::string sharePath = path::Join(state().mountRoot, name);
    const std::pair<std::string_view, std::string_view> keys[] = {
        {"path", sharePath}, {"read only", "no"},     {"browseable", "Yes"},      {"writable", "Yes"},
        {"guest ok", "no"},  {"create mask", "0777"}, {"directory mask", "0777"},
    };
    for (const auto& [k, v] : keys) {
      if (auto r = conf.SetValue(name, k, v); !r) return Wrap(r.error(), "failed to write SMB config file: {}");
    }
    if (!validUsers.empty()) {
      if (auto r = conf.SetValue(name, "valid users", validUsers); !r) {
        return Wrap(r.error(), "failed to write SMB config file: {}");
      }
    } else {
      conf.DeleteValue(name, "valid users");
    }
  }

  if (conf.Text() == before) return false;
  if (auto r = conf.Write(confPath); !r) return Wrap(r.error(), "failed to write SMB config file: {}");
  return true;
}

// Drops the section of a removed folder. Whether the file changed.
Result<bool> removeSMBSection(std::string_view name) {
  auto lock = samba::LockSmbConf();
  const std::string confPath = samba::SmbConfPath();
  samba::Conf conf;
  if (auto r = conf.Read(confPath); !r) return Wrap(r.error(), "failed to read SMB config file: {}");
  if (userShareName(name) || !conf.DeleteSection(name)) return false;
  if (auto r = conf.Write(confPath); !r) return Wrap(r.error(), "failed to write SMB config file: {}");
  return true;
}

// Samba trouble never fails the operation: it is only printed.
void reloadWhenChanged(std::string_view name, const Result<bool>& changed) {
  if (!changed) {
    fmt::print("Warning: failed to update SMB config for share {}: {}\n", name, changed.error().msg);
    std::fflush(stdout);
    return;
  }
  if (!*changed) return;
  if (auto r = reloadSMBConfig(); !r) {
    fmt::print("Warning: failed to reload SMB config: {}\n", r.error().msg);
    std::fflush(stdout);
  }
}

bool isValidChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '\\' || c == '"' || c == '.';
}

// Every accepted character is ASCII, so a byte of a longer UTF-8 sequence
// (or an invalid byte) is refused as it stands.
bool isValidName(std::string_view s) {
  for (unsigned char c : s) {
    if (!isValidChar(c)) return false;
  }
  return true;
}

Result<void> validateUserOrGroup(std::string_view entry) {
  if (entry.empty()) return Err(ErrKind::Invalid, "empty entry");
  if (entry.front() == '@') {
    std::string_view group = entry.substr(1);
    if (group.empty()) return Err(ErrKind::Invalid, "group name cannot be empty");
    if (!isValidName(group)) return Errf(ErrKind::Invalid, "invalid group name '{}'", group);
    return {};
  }
  if (!isValidName(entry)) return Errf(ErrKind::Invalid, "invalid user name '{}'", entry);
  return {};
}

}  // namespace

Result<void> ValidateValidUsers(std::string_view validUsers) {
  for (auto field : strings::Fields(validUsers)) {
    if (auto r = validateUserOrGroup(field); !r) {
      return Wrap(ErrKind::Invalid, r.error(), "invalid user or group '{}': {}", field);
    }
  }
  return {};
}

void SetModeChangeHook(ModeChangeHook hook) noexcept { g_modeChanged.store(hook, std::memory_order_release); }

Result<void> Init(std::shared_ptr<db::DB> db, std::string_view sharedRoot, std::string_view mountSharedRoot) {
  if (!db) return Err("db is nil");
  auto& s = state();
  s.db = std::move(db);
  s.root = path::Clean(sharedRoot);
  s.mountRoot = path::Clean(mountSharedRoot);
  return {};
}

bool Shared::IsRoot() const { return dir == state().root; }

Result<std::vector<Shared>> List() {
  auto& s = state();
  if (!s.db) return Errf("fail to get folder list, {}", "db is nil");
  auto rows = s.db->Query(kList);
  if (!rows) return Wrap(rows.error(), "fail to get folder list, {}");
  std::vector<Shared> out;
  for (const auto& row : *rows) {
    const auto& v = row.Values();
    if (v.size() < 4 || !v[0] || !v[1]) return Errf("fail to get folder list, {}", "unreadable row");
    const std::string& p = *v[0];
    // Only folders directly below the shared root are shared folders.
    if (p == s.root || path::Dir(p) != s.root) continue;
    auto t = parseTime(v[3]);
    if (!t) return Wrap(t.error(), "fail to get folder list, {}");
    Shared sh;
    Internal::dir(sh) = p;
    sh.Name = path::Base(p);
    sh.SvcMode = *v[1];
    sh.ValidUsers = validUsersFromJSON(v[2].value_or(""));
    sh.TimeUpdated = *t;
    out.push_back(std::move(sh));
  }
  return out;
}

Result<Shared> NewSharedWithDir(std::string_view dir) {
  auto d = checkDir(dir);
  if (!d) return std::unexpected(d.error());
  auto& s = state();
  if (*d == s.root) return rootRecord();
  Shared sh;
  Internal::dir(sh) = *d;
  sh.Name = path::Base(*d);
  if (!s.db) return Errf("fail to get folder info, dir={}, {}", *d, "db is nil");
  auto row = s.db->QueryRow(kLoad, {*d});
  if (!row) return Wrap(row.error(), "fail to get folder info, dir={}, {}", *d);
  if (!*row) return Errf(ErrKind::NotExist, "fail to get folder info, dir={}, {}", *d, "no rows in result set");
  const auto& v = (*row)->Values();
  if (v.size() < 3 || !v[0]) return Errf("fail to get folder info, dir={}, {}", *d, "unreadable row");
  auto t = parseTime(v[2]);
  if (!t) return Wrap(t.error(), "fail to get folder info, dir={}, {}", *d);
  sh.SvcMode = *v[0];
  sh.ValidUsers = validUsersFromJSON(v[1].value_or(""));
  sh.TimeUpdated = *t;
  return sh;
}

Result<Shared> NewShared(std::string_view dir, std::string_view svcMode, std::string_view validUsers) {
  auto d = checkDir(dir);
  if (!d) return std::unexpected(d.error());
  auto& s = state();
  if (*d == s.root) return rootRecord();
  if (userShareName(path::Base(*d))) return Err(ErrKind::Invalid, "invalid shared folder name");
  if (auto r = ValidateValidUsers(validUsers); !r) return std::unexpected(r.error());

  modeChanged(*d);

  auto exists = file::Exists(*d);
  if (!exists || !*exists) {
    if (auto r = mkdirAll(*d); !r) return Wrap(r.error(), "fail to add folder, dir={}, {}", *d);
    if (auto r = chmod0777(*d); !r) return Wrap(r.error(), "fail to add folder, dir={}, fail to chmod 0777, {}", *d);
  }

  auto mode = svc::NewMode(svcMode);
  if (!mode) return Wrap(mode.error(), "fail to add folder info, dir={}, {}", *d);
  if (!s.db) return Errf("fail to add folder info, dir={}, {}", *d, "db is nil");
  const std::string users(validUsers);
  auto ins = s.db->Exec(kCreate, {*d, svc::String(*mode), validUsersJSON(users)});
  if (!ins) return Wrap(ins.error(), "fail to add folder info, dir={}, {}", *d);
  // A lookup while the row was on its way cached the answer without it.
  modeChanged(*d);

  Shared sh;
  Internal::dir(sh) = *d;
  sh.Name = path::Base(*d);
  sh.SvcMode = std::string(svcMode);
  sh.ValidUsers = users;
  sh.TimeUpdated = now();
  if (!users.empty()) reloadWhenChanged(sh.Name, updateSMBConfig(sh.Name, sh.Name, users));
  return sh;
}

Result<void> Shared::Update(const std::optional<std::string>& newName, const std::optional<std::string>& validUsers) {
  if (IsRoot()) {
    SvcMode = std::string(svc::String(svc::Mode::LIST_ONLY));
    TimeUpdated = 0;
    return {};
  }
  const bool named = newName && !newName->empty();
  if (named && (!validFolderName(*newName) || userShareName(*newName))) {
    return Err(ErrKind::Invalid, "invalid shared folder name");
  }
  if (validUsers) {
    if (auto r = ValidateValidUsers(*validUsers); !r) return std::unexpected(r.error());
  }
  auto& s = state();
  if (!s.db) return Errf("fail to update folder info, dir={}, {}", dir, "db is nil");

  modeChanged(dir);
  if (validUsers) ValidUsers = *validUsers;
  const std::string js = validUsersJSON(ValidUsers);
  const std::string oldName = Name;

  if (named && *newName != Name) {
    const std::string newDir = path::Join(path::Dir(dir), *newName);
    // The folder first, never over an existing one; the row follows.
    if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, newDir.c_str(), RENAME_NOREPLACE) != 0) {
      return Wrap(SysError(fmt::format("rename {}", dir), newDir), "fail to update folder name, {}->{}, {}", dir,
                  newDir);
    }
    auto up = s.db->Exec(kUpdateRename, {newDir, SvcMode, js, dir});
    if (!up) {
      Error e = Wrap(up.error(), "fail to update folder info, dir={}, {}", dir).error();
      if (::renameat2(AT_FDCWD, newDir.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) != 0) {
        e.msg += fmt::format(", fail to rename back, rename {} {}: {}", newDir, dir, ErrnoText(errno));
      }
      modeChanged(newDir);
      return Err(std::move(e));
    }
    modeChanged(newDir);
    dir = newDir;
    Name = *newName;
  } else {
    auto up = s.db->Exec(kUpdate, {SvcMode, js, dir});
    if (!up) return Wrap(up.error(), "fail to update folder info, dir={}, {}", dir);
    // A lookup while the row was being written cached the old mode again.
    modeChanged(dir);
  }

  if (!ValidUsers.empty() || validUsers || oldName != Name) {
    reloadWhenChanged(Name, updateSMBConfig(oldName, Name, ValidUsers));
  }
  TimeUpdated = now();
  return {};
}

Result<void> Shared::Delete() {
  if (IsRoot()) return Err("fail to delete root shared folder");
  auto& s = state();
  if (!s.db) return Errf("fail to delete folder info, dir={}, {}", dir, "db is nil");
  modeChanged(dir);
  auto del = s.db->Exec(kDelete, {dir});
  if (!del) return Wrap(del.error(), "fail to delete folder info, dir={}, {}", dir);
  // The section goes before the folder: a share left behind would serve a
  // later folder of the same name to the old users.
  reloadWhenChanged(Name, removeSMBSection(Name));
  if (auto r = file::RemoveAll(dir); !r) return Wrap(r.error(), "fail to delete folder, dir={}, {}", dir);
  return {};
}

Result<int64_t> Shared::Usage() const { return file::DirUsage(dir); }

namespace {
nlohmann::ordered_json toJSON(const Shared& s) {
  nlohmann::ordered_json j;
  j["name"] = s.Name;
  j["svcMode"] = s.SvcMode;
  j["validUsers"] = s.ValidUsers;
  j["timeUpdated"] = s.TimeUpdated;
  return j;
}
}  // namespace

std::string Shared::String() const { return json::Dump(toJSON(*this)); }
std::string Shared::StringPretty() const { return json::DumpPretty(toJSON(*this)); }

}  // namespace nuvaro::shared
