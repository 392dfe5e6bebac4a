// Users: the folders of users below <storage>/users.

#include "dto/user/user.h"

#include <sys/stat.h>

#include "common/file/tree.h"
#include "dto/user/internal.h"
#include "platform/path/path.h"

namespace nuvaro::user {

namespace {

// mkdir -p with mode 0755; the folder itself must end up a real directory,
// not a link to one.
Result<void> MkdirAll(const std::string& dir) {
  std::string cur;
  size_t pos = 0;
  while (pos < dir.size()) {
    size_t next = dir.find('/', pos + 1);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    pos = next;
    if (cur == "/" || cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(SysError("mkdir", cur));
  }
  struct stat sb;
  if (::lstat(dir.c_str(), &sb) != 0) return std::unexpected(SysError("mkdir", dir));
  if (!S_ISDIR(sb.st_mode)) return std::unexpected(SysError("mkdir", dir, ENOTDIR));
  return {};
}

}  // namespace

// The safe folder of an id: a direct child of the users folder, never the
// users folder itself or anything outside it.
Result<std::string> UserFolder(std::string_view id) {
  auto dirs = Folders();
  if (dirs.users.empty()) return Err("users folder is not set");
  if (!ValidID(id)) return Errf(ErrKind::Invalid, "invalid user id[{}]", id);
  std::string dir = path::Join(dirs.users, id);
  if (path::Dir(dir) != dirs.users || path::Base(dir) != id) {
    return Errf(ErrKind::Invalid, "user folder {} is not directly inside {}", dir, dirs.users);
  }
  return dir;
}

Result<std::string> Internal::makeFolder(User& u) {
  auto dirs = Folders();
  auto dir = UserFolder(u.ID);
  if (!dir) return Wrap(dir.error(), "fail to create user dir, {}");
  if (auto r = MkdirAll(*dir); !r) return Wrap(r.error(), "fail to create user dir, {}");
  if (u.authority == Authority::ADMIN) {
    for (const std::string& target : {dirs.users, dirs.shared}) {
      // -n: should the folder have been swapped for a link since it was
      // made, ln fails instead of writing into the link's target as root.
      if (auto r = Run("ln", {"-s", "-n", target, *dir}); !r) {
        return Wrap(r.error(), "fail to make symbolic link, ln -s {} {}, {}", target, *dir);
      }
    }
    return dir;
  }
  // -h: a folder swapped for a link since it was made hands over the link,
  // never what it points at.
  if (auto r = Run("chown", {"-h", u.ID, *dir}); !r) {
    return Wrap(r.error(), "fail to change owner of dir[{}], {}", *dir);
  }
  return dir;
}

Result<void> Internal::removeFolder(User& u) {
  auto dir = UserFolder(u.ID);
  if (!dir) return Wrap(dir.error(), "fail to delete samba account folder, {}");
  if (u.authority == Authority::ADMIN) {
    // The folder holds links to the users folder and the shared root: the
    // removal takes the links themselves and never what they point at.
    if (auto r = file::RemoveAll(*dir); !r) {
      return Wrap(r.error(), "fail to delete samba account folder, {}");
    }
    return {};
  }
  if (auto r = Run("rm", {"-rf", "--", *dir}); !r) {
    return Wrap(r.error(), "fail to delete samba account folder, {}");
  }
  return {};
}

// An administrator's folder holds links to every user folder and shared
// folder. A demoted administrator keeps neither: the links go (never what
// they point at), so neither the mount nor the file routes lead through them.
void User::dropAdminLinks() {
  auto dir = UserFolder(ID);
  if (!dir) return;
  for (const char* name : {"users", "shared"}) {
    const std::string p = path::Join(*dir, name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (::unlink(p.c_str()) != 0) {
      slog.Warnf("fail to remove administrator link, path={}, {}", p, ErrnoText(errno));
    } else {
      slog.Infof("administrator link removed, path={}", p);
    }
  }
}

}  // namespace nuvaro::user
