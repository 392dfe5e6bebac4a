#pragma once
// Shared folders: a directory directly below the shared root (<storage>/shared),
// its row in tbl_folder (service mode and valid users) and, once it has valid
// users, a share section of its name in the Samba configuration whose path
// is the folder below the mount, so Samba goes through the gateway.
//
// Nothing here logs: failures come back as error values. Trouble with the
// Samba configuration or its reload is printed as a warning on standard
// output and never fails an operation. Every change drops the cached mode of
// the folder through the mode-change hook, which the gateway registers at its
// start.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/db/db.h"
#include "platform/error/error.h"

namespace nuvaro::shared {

class Shared {
 public:
  std::string Name;         // the folder's name; empty for the shared root
  std::string SvcMode;      // mode name, in capitals as stored
  std::string ValidUsers;   // blank-separated user and @group names; empty: no restriction
  int64_t TimeUpdated = 0;  // Unix seconds; 0 for the shared root

  // The folder's absolute storage path.
  const std::string& Dir() const { return dir; }
  bool IsRoot() const;

  // Renames the folder when newName is present and not empty, replaces the
  // valid users when validUsers is present (also when empty), and stores the
  // record's SvcMode, which the caller sets before. The folder is renamed
  // first (never over an existing one), then the row; a failed row update
  // renames the folder back. The root succeeds without changing anything.
  Result<void> Update(const std::optional<std::string>& newName, const std::optional<std::string>& validUsers);

  // Removes the row, the share section and the folder with everything below
  // it. The root is refused: "fail to delete root shared folder".
  Result<void> Delete();

  // Bytes below the folder.
  Result<int64_t> Usage() const;

  std::string String() const;        // compact JSON: name, svcMode, validUsers, timeUpdated
  std::string StringPretty() const;  // indented by two blanks

 private:
  friend struct Internal;  // the package's own code (shared.cpp)
  std::string dir;
};

// Told the folder's storage path whenever a change may alter the service
// mode cached for it: before the change and again after its row is written
// (a lookup in between may have cached the old answer). Registered by the
// gateway at its start, before any folder can change; none registered
// (nothing caches modes): nothing is told.
using ModeChangeHook = void (*)(std::string_view dir);
void SetModeChangeHook(ModeChangeHook hook) noexcept;

// Stores the handle, the shared root (storage folder joined with "shared")
// and the same folder below the mount (for the share sections' path).
// Error: "db is nil".
Result<void> Init(std::shared_ptr<db::DB> db, std::string_view sharedRoot, std::string_view mountSharedRoot);

// Every shared folder, in the database's order. Error: "fail to get folder
// list, %s".
Result<std::vector<Shared>> List();

// The shared folder stored for dir (the root's own record for the shared
// root). Errors: "invalid shared base dir" (not directly below the root),
// "invalid shared folder name", "fail to get folder info, dir=%s, %s".
Result<Shared> NewSharedWithDir(std::string_view dir);

// Creates the folder (0777) when missing, its row and, with valid users, its
// share section. The record holds svcMode as written. Errors: as
// NewSharedWithDir's path checks, ValidateValidUsers', "fail to add folder,
// dir=%s, %s", "fail to add folder, dir=%s, fail to chmod 0777, %s", "fail to
// add folder info, dir=%s, %s".
Result<Shared> NewShared(std::string_view dir, std::string_view svcMode, std::string_view validUsers);

// Checks a valid-user list: fields separated by white space, each a user
// name or "@" and a group name of letters, digits and _ - \ " . only.
// Error: "invalid user or group '%s': %s".
Result<void> ValidateValidUsers(std::string_view validUsers);

}  // namespace nuvaro::shared
