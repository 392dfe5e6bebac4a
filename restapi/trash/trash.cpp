#include "restapi/trash/trash.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/file/tree.h"
#include "platform/error/error.h"
#include "platform/io/beneath.h"
#include "platform/path/path.h"
#include "restapi/core/core.h"
#include "restapi/store/store.h"

namespace nuvaro::restapi::trash {

namespace {

namespace core = restapi::core;
namespace store = restapi::store;
using Fd = ::nuvaro::file::Fd;

// The codes of the four families; the first of each also answers a refused
// rule.
enum RestoreSharedCode : int {
  kRestoreShared = 71001,       // name is empty; the rename failed
  kRestoreSharedEntry = 71002,  // path is empty; the entry is missing or outside the trash
  kRestoreSharedMode = 71003,   // the mode change of the parent failed
};
enum EmptySharedCode : int {
  kEmptyShared = 72001,        // name is empty; the entry is missing or outside the trash
  kEmptySharedRemove = 72002,  // path is empty; the removal failed
};
enum RestoreUserCode : int {
  kRestoreUser = 73001,       // userID is empty; the rename or the mode change failed
  kRestoreUserEntry = 73002,  // path is empty; the entry is missing or outside the trash
};
enum EmptyUserCode : int {
  kEmptyUser = 74001,        // userID is empty; the entry is missing or outside the trash
  kEmptyUserRemove = 74002,  // path is empty; the removal failed
};

constexpr const char* kRestoreFailed = "fail to restore trash file";

// What tells the four routes apart.
struct Family {
  const char* sub;      // "shared" or "users" below the storage folder
  const char* idParam;  // "name" or "userID"
  bool shared;
  int first;   // the family's first code
  int second;  // the family's second code
};
constexpr Family kRestoreSharedFamily{"shared", "name", true, kRestoreShared, kRestoreSharedEntry};
constexpr Family kEmptySharedFamily{"shared", "name", true, kEmptyShared, kEmptySharedRemove};
constexpr Family kRestoreUserFamily{"users", "userID", false, kRestoreUser, kRestoreUserEntry};
constexpr Family kEmptyUserFamily{"users", "userID", false, kEmptyUser, kEmptyUserRemove};

// The route's parameters: the folder's name or user id and the catch-all
// path (with its leading "/"). Nothing comes from the body.
template <const Family& F>
struct Param {
  std::string ID;
  std::string Path;
  void FromPath(const http::Context& c) {
    ID = std::string(c.Param(F.idParam));
    Path = std::string(c.Param("path"));
  }
  std::optional<core::CodeMsg> Validate() const {
    if (ID.empty()) return core::CodeMsg{F.first, F.shared ? "name is empty" : "userID is empty"};
    if (Path.empty()) return core::CodeMsg{F.second, "path is empty"};
    return std::nullopt;
  }
};
template <class J, const Family& F>
void to_json(J& j, const Param<F>&) {
  j = J::object();
}
template <class J, const Family& F>
void from_json(const J&, Param<F>&) {}

// Opens rel below dirFd as a directory, never leaving dirFd (no "..", no
// absolute link, no link that climbs out); links that stay below are
// followed.
Result<Fd> openBeneath(int dirFd, const std::string& rel, const std::string& shown, uint64_t resolve) {
  Fd fd(io::OpenAt2(dirFd, rel.c_str(), O_RDONLY | O_DIRECTORY, 0, resolve));
  if (!fd) return std::unexpected(SysError("open", shown));
  return fd;
}

constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// One entry below a folder: its parent opened and its own name there.
struct Entry {
  Fd parent;
  std::string name;
  std::string path;  // the full path, for log lines
};

// A folder of the storage with the two places a request names in it.
struct Place {
  Fd folder;
  std::string folderPath;
  std::string entryRel;   // "Trash" or "Trash/<path>"
  std::string originRel;  // "<path>"
  std::string entryPath;
  std::string originPath;
};

// Checks the names and opens the folder. The entry must be the Trash folder
// or lie below it; the origin is checked by the restore.
template <const Family& F>
Result<Place> locate(const std::string& storage, const Param<F>& p) {
  const Family& fam = F;
  if (!path::IsSafeElement(p.ID)) return Err(ErrKind::Invalid, fmt::format("invalid {} {}", fam.idParam, p.ID));
  Place pl;
  pl.folderPath = path::Join(storage, fam.sub, p.ID);
  const std::string trashRoot = path::Join(pl.folderPath, "Trash");
  pl.entryPath = path::Join(trashRoot, p.Path);
  pl.originPath = path::Join(pl.folderPath, p.Path);
  if (!path::Within(trashRoot, pl.entryPath)) {
    return Err(ErrKind::Invalid, fmt::format("path {} is outside the trash", p.Path));
  }
  pl.entryRel = pl.entryPath.substr(pl.folderPath.size() + 1);
  if (pl.originPath.size() > pl.folderPath.size()) pl.originRel = pl.originPath.substr(pl.folderPath.size() + 1);

  Fd root(::open(storage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(SysError("open", storage));
  // The folder itself is reached through real folders only.
  auto folder =
      openBeneath(root.get(), std::string(fam.sub) + "/" + p.ID, pl.folderPath, kBeneath | RESOLVE_NO_SYMLINKS);
  if (!folder) return std::unexpected(folder.error());
  pl.folder = std::move(*folder);
  return pl;
}

// The parent of rel (below the folder) opened, and rel's last element.
Result<Entry> openEntry(const Place& pl, const std::string& rel, const std::string& full) {
  Entry e;
  e.path = full;
  auto slash = rel.rfind('/');
  e.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  std::string dir = slash == std::string::npos ? "." : rel.substr(0, slash);
  auto fd = openBeneath(pl.folder.get(), dir, path::Dir(full), kBeneath);
  if (!fd) return std::unexpected(fd.error());
  e.parent = std::move(*fd);
  return e;
}

Result<struct stat> statEntry(const Entry& e) {
  struct stat st;
  if (::fstatat(e.parent.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(SysError("stat", e.path));
  }
  return st;
}

// The place of origin: its parent opened below the storage folder, following
// links that stay inside the storage (an administrator's folder reaches the
// user and shared folders through its links "users" and "shared", and what
// was deleted there comes back through them), refusing any that lead out.
Result<Entry> openOrigin(const store::Storage& st, const std::string& origin) {
  auto fd = st.OpenPath(path::Dir(origin), O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return Entry{std::move(*fd), path::Base(origin), origin};
}

template <const Family& F>
core::Answer restore(core::RestAPI& api, const std::string& storage, const Param<F>& p) {
  const Family& fam = F;
  auto missing = [&](const Error& err, const std::string& entry) -> core::Answer {
    if (fam.shared) {
      api.Errorf("fail to get stat of {}, {}", entry, err.msg);
    } else {
      api.Errorf("fail to restore trash file, {}", err.msg);
    }
    return core::Fail(500, fam.second, kRestoreFailed);
  };
  auto pl = locate(storage, p);
  if (pl && (!path::Within(pl->folderPath, pl->originPath) || pl->originRel.empty())) {
    pl = Err(ErrKind::Invalid, fmt::format("path {} is outside the folder", p.Path));
  }
  if (!pl) return missing(pl.error(), path::Join(storage, fam.sub, p.ID, "Trash", p.Path));
  auto entry = openEntry(*pl, pl->entryRel, pl->entryPath);
  if (!entry) return missing(entry.error(), pl->entryPath);
  auto entrySt = statEntry(*entry);
  if (!entrySt) return missing(entrySt.error(), pl->entryPath);
  const bool entryIsDir = S_ISDIR(entrySt->st_mode);

  auto root = store::Storage::Open(storage);
  if (!root) return missing(root.error(), pl->entryPath);
  auto origin = openOrigin(*root, pl->originPath);
  std::optional<struct stat> originSt;
  if (origin) {
    if (auto st = statEntry(*origin)) originSt = *st;
  }
  if (originSt) {
    // The rename replaces an origin of the same type by itself (a file over a
    // file, a folder over an empty folder), so a failed rename loses
    // nothing; an origin of the other type must go first.
    if (S_ISDIR(originSt->st_mode) != entryIsDir) {
      (void)::unlinkat(origin->parent.get(), origin->name.c_str(), S_ISDIR(originSt->st_mode) ? AT_REMOVEDIR : 0);
    }
  } else if (!entryIsDir) {
    const std::string parentPath = path::Dir(pl->originPath);
    if (auto parent = root->MakeParents(pl->originPath, pl->folderPath)) {
      origin = Entry{std::move(*parent), path::Base(pl->originPath), pl->originPath};
    } else {
      origin = std::unexpected(parent.error());
    }
    Result<void> chmoded = origin ? Result<void>{} : Result<void>(std::unexpected(origin.error()));
    if (origin && ::fchmod(origin->parent.get(), 0777) != 0) chmoded = std::unexpected(SysError("chmod", parentPath));
    if (!chmoded) {
      api.Errorf("fail to change mode of {}, {}", parentPath, chmoded.error().msg);
      return core::Fail(500, fam.shared ? kRestoreSharedMode : fam.first, kRestoreFailed);
    }
  }
  Result<void> renamed;
  if (!origin) {
    renamed = std::unexpected(origin.error());
  } else if (::renameat(entry->parent.get(), entry->name.c_str(), origin->parent.get(), origin->name.c_str()) != 0) {
    renamed = std::unexpected(SysError("rename", pl->entryPath + " " + pl->originPath));
  }
  if (!renamed) {
    api.Errorf("fail to restore trash file, {}", renamed.error().msg);
    return core::Fail(500, fam.first, kRestoreFailed);
  }
  return core::Ok();
}

template <const Family& F>
core::Answer empty(core::RestAPI& api, const std::string& storage, const Param<F>& p) {
  const Family& fam = F;
  auto missing = [&](const Error& err, const std::string& entry) -> core::Answer {
    api.Errorf("path not exists, {}, path={}", err.msg, entry);
    return core::Fail(500, fam.first, "path not exists");
  };
  auto pl = locate(storage, p);
  if (!pl) return missing(pl.error(), path::Join(storage, fam.sub, p.ID, "Trash", p.Path));
  auto entry = openEntry(*pl, pl->entryRel, pl->entryPath);
  if (!entry) return missing(entry.error(), pl->entryPath);
  if (auto st = statEntry(*entry); !st) return missing(st.error(), pl->entryPath);
  if (auto r = ::nuvaro::file::RemoveAllAt(entry->parent.get(), entry->name, pl->entryPath); !r) {
    api.Errorf("fail to empty trash, {}, path={}", r.error().msg, pl->entryPath);
    return core::Fail(500, fam.second, "fail to empty trash");
  }
  return core::Ok();
}

template <const Family& F>
http::Handler restoreRoute(std::string storage) {
  return [storage = std::move(storage)](http::Context& c) {
    core::Serve<Param<F>>(c, {.rule = core::Rule::AdminOnly, .code = F.first, .op = "fail to restore trash"},
                          [&](core::RestAPI& api, Param<F>& p) { return restore(api, storage, p); });
  };
}

template <const Family& F>
http::Handler emptyRoute(std::string storage) {
  return [storage = std::move(storage)](http::Context& c) {
    core::Serve<Param<F>>(c, {.rule = core::Rule::AdminOnly, .code = F.first, .op = "fail to empty trash"},
                          [&](core::RestAPI& api, Param<F>& p) { return empty(api, storage, p); });
  };
}

}  // namespace

http::Handler RestoreShared(std::string storage) { return restoreRoute<kRestoreSharedFamily>(std::move(storage)); }
http::Handler EmptyShared(std::string storage) { return emptyRoute<kEmptySharedFamily>(std::move(storage)); }
http::Handler RestoreUser(std::string storage) { return restoreRoute<kRestoreUserFamily>(std::move(storage)); }
http::Handler EmptyUser(std::string storage) { return emptyRoute<kEmptyUserFamily>(std::move(storage)); }

}  // namespace nuvaro::restapi::trash
