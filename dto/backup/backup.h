#pragma once
// Backup sets of user folders and shared folders, kept in the folder's own
// "Recovery" subfolder and named by the Unix second their copy started.
// Copies and removals run on tasks of their own; a process-wide work table
// records every set being written or removed, and a new copy (or the
// removal of a user's set) is refused while any work runs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger/logger.h"
#include "config/config.h"
#include "platform/error/error.h"

namespace nuvaro::backup {

enum class WorkType : int {
  NONE = 0,
  BACKUP = 1,  // copy into a new set; the Recovery folder was empty or missing
  DELETE = 2,  // removal of a set
  UPDATE = 3,  // copy into a new set after the older sets were removed
};

// "NONE", "BACKUP", "DELETE", "UPDATE".
std::string_view String(WorkType t);

struct WorkStatus {
  backup::WorkType WorkType = WorkType::NONE;
  int64_t Total = 0;  // bytes: the folder (copy) or the set (removal) at the start
};

// Stores the logger and the folder section and makes the table empty.
// Called once at start-up before any other call.
void Init(logger::Log log, const config::FolderCfg& folder);

// Why a copy was not started, for callers that answer each case in its own way.
enum class Refusal {
  None,           // started, or failed for another reason
  WorkingBackup,  // "working backup, dir=...": a copy runs
  WorkingDelete,  // "working delete, dir=...": a removal runs
  OverDiskUsage,  // "over disk usage(50%), ...": the disk is more than half full
  OverFileUsage,  // "over file usage(25%), ...": the folder is above a quarter of the disk
};

// Start a copy and answer the new set's name. When why is given it is set to
// the kind of refusal (None on success and on other failures).
Result<std::string> BackupUser(const std::string& userID, Refusal* why = nullptr);
Result<std::string> BackupShared(const std::string& name, Refusal* why = nullptr);

// Start the removal of a set. dir names it as a rooted path ("/1700000000");
// it cannot leave the folder's Recovery folder, and "/" names that folder
// itself. DeleteUser is refused while any work runs; DeleteShared is not.
Result<void> DeleteUser(const std::string& userID, const std::string& dir);
Result<void> DeleteShared(const std::string& name, const std::string& dir);

// The set names in start order; none when the Recovery folder is missing or
// empty, an empty list when it holds entries but no folder.
Result<std::optional<std::vector<std::string>>> ListUser(const std::string& userID);
Result<std::optional<std::vector<std::string>>> ListShared(const std::string& name);

// The work on one set, if any.
std::optional<WorkStatus> IsWorkingUser(const std::string& userID, const std::string& dir);
std::optional<WorkStatus> IsWorkingShared(const std::string& name, const std::string& dir);

// Whether a copy (BACKUP or UPDATE) into any set of this folder runs now,
// answered from the work table alone. Costs one atomic load while no copy
// runs anywhere; meant for every filesystem operation of the gateway.
bool IsCopyingUser(std::string_view userID);
bool IsCopyingShared(std::string_view name);

// The full path of a set as the calls above build it (for the status
// answers); the empty text for a user id or name that is not one path
// element.
std::string UserSetPath(const std::string& userID, const std::string& dir);
std::string SharedSetPath(const std::string& name, const std::string& dir);

// Waits until every copy and removal task started so far has ended.
void Wait();

// Tests: runs at the start of every copy and removal task, after its entry
// is in the table, with the set's path; lets a test hold work in progress.
void TEST_SetTaskStartHook(std::function<void(const std::string& set)> hook);

}  // namespace nuvaro::backup
