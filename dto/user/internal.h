#pragma once
// What the files of package user share behind user.h: the process-wide
// state, the row of tbl_user as read, the checks and helpers more than one
// file uses, and Internal, the package's own way into the private parts of
// User. record.cpp holds the rows and passwords, account.cpp the Linux and
// Samba accounts, folder.cpp the user folders. Nothing outside the package
// includes this header.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/db/db.h"
#include "common/logger/logger.h"
#include "common/set/set.h"
#include "dto/user/user.h"
#include "platform/error/error.h"
#include "platform/proc/proc.h"

namespace nuvaro::user {

// Process-wide state: the handle and folders are set by Init before any
// request runs; the sets have their own locks.
struct State {
  std::mutex mu;     // the package mutex around the gateway's set queries
  std::mutex cfgMu;  // guards db and the folders (Init may run again in tests)
  std::shared_ptr<db::DB> db;
  std::string usersDir;
  std::string sharedDir;
  set::Set<std::string> admins;
  set::Set<std::string> svcModeUpdated;
};

State& St();
std::shared_ptr<db::DB> DB();

struct Dirs {
  std::string users, shared;
};
Dirs Folders();

// One row of tbl_user as read.
struct dbUser {
  std::string ID, Name, SvcMode, Authority, AcctType, PwdHash, PwdSalt;
  std::optional<std::string> TOTPKey;
  std::string Json;
  std::optional<int64_t> TimeBackup;
  int64_t TimeCreated = 0, TimeUpdated = 0;
};

// Whether id can name a user of that account type (a SYSTEM user's id also
// follows the system's account name rules).
Result<void> CheckID(std::string_view id, std::string_view acctType);

// The account name rules of useradd.
bool ValidSystemName(std::string_view id);

// Refuses a name the machine already has an account of.
Result<void> CheckNewSystemAccount(const std::string& id);

// The safe folder of an id: a direct child of the users folder.
Result<std::string> UserFolder(std::string_view id);

// Runs a system program; its output is not kept.
Result<proc::Output> Run(std::string program, std::vector<std::string> args,
                         std::optional<std::string> input = std::nullopt);

// The package's own access to the private parts of User.
struct Internal {
  // Records (record.cpp).
  static Result<User> Make(const logger::SessLog& slog, std::string id, std::string name, std::string authority,
                           std::string mode, std::string key, std::string acctType, std::optional<nlohmann::json> more,
                           int64_t tb, int64_t tc, int64_t tu, bool fresh);
  // The row-to-user conversion.
  static Result<User> FromRow(const dbUser& r, const logger::SessLog& slog, User* partial = nullptr);

  // Account steps (account.cpp). Each checks the id again: the record's
  // fields are open to its holder, and a changed id must never reach a
  // program.
  static Result<void> SafeID(const User& u);
  static Result<void> addSystemUser(User& u);
  static Result<void> addSambaUser(User& u, std::string_view pwd);
  static Result<void> updateSystemPwd(User& u, std::string_view pwd);
  static Result<void> delSambaUser(User& u, bool removeDir);
  static Result<void> delSystemUser(User& u);
  static std::string SambaInput(std::string_view pwd);

  // The folder of a new system user, its administrator links or its owner
  // (folder.cpp); the folder's path.
  static Result<std::string> makeFolder(User& u);
  // Removes the folder of a system user whose Samba account went.
  static Result<void> removeFolder(User& u);
};

}  // namespace nuvaro::user
