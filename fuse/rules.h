#pragma once
// What each service mode allows: one row per mode, and beside it the
// exceptions to the rows, each named. The callbacks, the native layer and
// the path-to-mode resolution decide by these and by nothing else, so a new
// mode is its name in dto/svc/svc.h and its row here. Internal to fuse/.

#include "dto/svc/svc.h"

namespace nuvaro::fuse {

struct ModeRules {
  bool served;        // its paths reach the storage; otherwise every operation answers ENOENT
  bool listed;        // its entries show in their folder's listing
  bool contents;      // reads give the data; otherwise as many blanks
  bool add;           // new files and folders may be made (create, mkdir, a rename to a new name)
  bool change;        // an existing file may be opened for writing, written and truncated
  bool remove;        // entries may be removed, moved away or replaced (unlink, rmdir, rename)
  bool ownerMeta;     // the owner may change times, "user." attributes and ACLs (root always may)
  bool showReadOnly;  // entries show r--r--r--, whatever their stored bits
};

// The row of a mode. A mode that svc::Mode gains without a row here does not
// compile (-Wswitch).
constexpr ModeRules rulesOf(svc::Mode m) noexcept {
  constexpr bool Y = true, N = false;
  using M = svc::Mode;
  // clang-format off
  switch (m) {
    //                         served listed contents add change remove ownerMeta showReadOnly
    case M::NONE:      return {Y,     Y,     Y,       Y,  Y,     Y,     Y,        N};
    case M::EDIT:      return {Y,     Y,     Y,       Y,  Y,     Y,     Y,        N};
    case M::HIDDEN:    return {Y,     N,     Y,       Y,  Y,     Y,     Y,        N};
    case M::READ_ONLY: return {Y,     Y,     Y,       N,  N,     N,     N,        Y};
    case M::ADD_ONLY:  return {Y,     Y,     N,       Y,  N,     N,     Y,        N};
    case M::LIST_ONLY: return {Y,     Y,     N,       N,  N,     N,     Y,        Y};
    case M::WORM:      return {Y,     Y,     Y,       Y,  N,     N,     N,        N};
    // Named in listings but never entered: nothing past the path's mapping
    // reads the rest of the row, which is NONE's.
    case M::DISABLED:  return {N,     Y,     Y,       Y,  Y,     Y,     Y,        N};
  }
  // clang-format on
  return rulesOf(M::NONE);  // no value outside the enumeration is ever made
}

// ---- exceptions to the rows ------------------------------------------------------

// Where new entries may be added but existing ones never change (ADD_ONLY,
// WORM), what may be done with a path depends on whether it exists.
constexpr bool onlyAdds(svc::Mode m) noexcept { return rulesOf(m).add && !rulesOf(m).change; }

// A path that may not be executed (access) nor renamed onto: an existing one
// that may not change, or a new one where nothing may be added.
constexpr bool isReadonly(svc::Mode m, bool exists) noexcept { return exists ? !rulesOf(m).change : !rulesOf(m).add; }

// A file created where only additions are allowed (a WORM file is written
// once) is written through the handle that created it, until that closes,
// while its folder still takes additions; no other handle changes it.
constexpr bool creatorMayWrite(bool created, svc::Mode atOpen, svc::Mode now) noexcept {
  return created && onlyAdds(atOpen) && rulesOf(now).add;
}

// Both times set to now is, as on any filesystem, for whoever may write the
// file: anyone where existing files may change, else the owner where the
// owner's metadata may change. Any other change of times is the owner's.
constexpr bool mayTouchNow(svc::Mode m, bool owner) noexcept {
  return rulesOf(m).change || (owner && rulesOf(m).ownerMeta);
}

// A write refused in a READ_ONLY folder names the mode its handle was opened
// under; every other refused write names the folder's mode now.
constexpr svc::Mode namedInWriteRefusal(svc::Mode now, svc::Mode atOpen) noexcept {
  return now == svc::Mode::READ_ONLY ? atOpen : now;
}

// A create refused in a LIST_ONLY folder is logged as a failed create (error
// level); every other refused create as a refusal (info level).
constexpr bool createRefusalIsFailure(svc::Mode m) noexcept { return m == svc::Mode::LIST_ONLY; }

// ---- modes a place gives, whatever a stored row says (mode.cpp) -------------------

// Trash and Recovery: the server alone puts entries there and takes them out
// (deletions, restores, backup sets), and the trash cleaner goes by their
// times; nothing in them changes through the mount.
inline constexpr svc::Mode kReservedFolderMode = svc::Mode::READ_ONLY;
// A folder that a backup is copying, until the copy ends.
inline constexpr svc::Mode kBackupCopyMode = svc::Mode::READ_ONLY;
// An administrator's folder, and every folder reached through its links.
inline constexpr svc::Mode kAdminFolderMode = svc::Mode::READ_ONLY;
// An administrator's folder seen inside another administrator's.
inline constexpr svc::Mode kAdminInAdminMode = svc::Mode::HIDDEN;
// shared/ itself: the shared folders' names.
inline constexpr svc::Mode kSharedRootMode = svc::Mode::LIST_ONLY;
// A folder whose mode could not be read (no row, a failed lookup).
inline constexpr svc::Mode kUnresolvedMode = svc::Mode::READ_ONLY;
// A directory user's folder the first time it is seen (its row is added so).
inline constexpr svc::Mode kNewDirectoryUserMode = svc::Mode::EDIT;
// A user's folder whose stored mode text names no mode.
inline constexpr svc::Mode kUnparsedMode = svc::Mode::NONE;

}  // namespace nuvaro::fuse
