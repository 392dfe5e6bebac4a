#pragma once
// Users: the rows of tbl_user and the machine accounts that follow them.
//
// A user's id is its login name, the name of its Linux and Samba accounts and
// the name of its folder under <storage>/users. A "SYSTEM" user whose mode is
// not NONE has a Linux account without a login shell, a Samba account and a
// folder; an "AD" user has only its folder; any other account type ("DB", the
// first administrator) has a row only.
//
// Two process-wide sets are consulted by the gateway on every operation: the
// administrators' ids and the ids whose service mode changed since the gateway
// last cached it.
//
// Every system program runs through platform/proc; passwords travel on
// standard input only.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/db/db.h"
#include "common/logger/logger.h"
#include "common/util/convert.h"
#include "dto/list/list.h"
#include "dto/svc/svc.h"
#include "platform/error/error.h"

namespace nuvaro::user {

enum class Authority : int { USER = 0, ADMIN = 1 };

inline constexpr std::array<std::string_view, 2> kAuthorityNames = {"USER", "ADMIN"};

// "USER" or "ADMIN"; "UNKNOWN" for a value outside the table.
std::string_view String(Authority a) noexcept;

// "user" or "admin" in any letter case. Error: "no such authority[%s]" with
// the text as passed.
Result<Authority> NewAuthority(std::string_view name);

// Optional changes for User::Update; an absent member keeps the value.
struct UpdateArgs {
  std::optional<std::string> Pwd;        // absent or empty: the password stays
  std::optional<std::string> Name;       // present and empty: the name is cleared
  std::optional<std::string> SvcMode;    // a mode name in any case
  std::optional<std::string> Authority;  // "user" or "admin" in any case
  std::optional<nlohmann::json> More;    // replaces the whole map
};

class User {
 public:
  std::string ID;           // login, account and folder name
  std::string Name;         // display name, may be empty
  std::string SvcMode;      // mode name as given or stored
  std::string Authority;    // authority name as given or stored
  std::string AcctType;     // "SYSTEM", "AD", "DB", as given
  std::string TOTPKey;      // base32 secret; never serialised
  bool UseTOTP = false;     // TOTPKey is not empty
  nlohmann::json More;      // a JSON object; null for an absent map
  int64_t TimeBackup = 0;   // Unix seconds, 0 when never
  int64_t TimeCreated = 0;  // Unix seconds
  int64_t TimeUpdated = 0;  // Unix seconds

  User() = default;

  // The parsed authority and mode.
  nuvaro::user::Authority AuthorityValue() const noexcept { return authority; }
  svc::Mode SvcModeValue() const noexcept { return svcMode; }

  // Inserts the row and, for a SYSTEM user whose mode is not NONE, makes the
  // Linux account, its folder and the Samba account. An empty password is
  // refused for SYSTEM users; other users get 32 random bytes nobody knows.
  // A SYSTEM name that already has an account on the machine is refused
  // before the row is written. The row stays when a later step fails.
  Result<void> Add(std::string_view password);

  // Writes the changed row, then follows a mode change of a SYSTEM user from
  // or to NONE with its accounts, and a new password with the Samba and Linux
  // passwords. Switching a SYSTEM user on is refused, with nothing written,
  // when its name already has an account on the machine. Failed account steps
  // are logged; only a failed removal of the Linux account is returned.
  Result<void> Update(const UpdateArgs& a);

  // Deletes the row, then the folder of an AD user or the accounts and the
  // folder of a SYSTEM user whose mode is not NONE.
  Result<void> Del();

  // Stores the TOTP secret; the empty text turns the second factor off.
  // Error: "fail to update TOTP Key, %s".
  Result<void> TOTPKeyUpdate(std::string_view key);

  // Whether code is the current TOTP code of the user's secret (one 30 s step
  // of tolerance either side). Error: "TOTP not set" when there is no key.
  Result<bool> TOTPValidate(std::string_view code) const;

  std::string String() const;        // compact JSON
  std::string StringPretty() const;  // indented by two spaces

  // For util::ConvertStructToMap: the JSON keys of the record; the TOTP key
  // and the parsed values never appear.
  static constexpr auto fields() {
    return std::tuple{
        util::Field{"ID", "id", &User::ID},
        util::Field{"Name", "name", &User::Name},
        util::Field{"SvcMode", "svcMode", &User::SvcMode},
        util::Field{"Authority", "authority", &User::Authority},
        util::Field{"AcctType", "acctType", &User::AcctType},
        util::Field{"TOTPKey", "-", &User::TOTPKey},
        util::Field{"UseTOTP", "useTOTP", &User::UseTOTP},
        util::Field{"More", "more", &User::More},
        util::Field{"TimeBackup", "timeBackup", &User::TimeBackup},
        util::Field{"TimeCreated", "timeCreated", &User::TimeCreated},
        util::Field{"TimeUpdated", "timeUpdated", &User::TimeUpdated},
        util::Field{"authority", "", &User::authority},
        util::Field{"svcMode", "", &User::svcMode},
    };
  }

 private:
  friend struct Internal;  // the package's own code (dto/user/internal.h)

  void dropAdminLinks();

  logger::SessLog slog;  // where the user's operations log; silent when absent
  nuvaro::user::Authority authority = nuvaro::user::Authority::USER;
  svc::Mode svcMode = svc::Mode::NONE;
};

// The JSON form: id, name, svcMode, authority, acctType, useTOTP, more,
// timeBackup, timeCreated, timeUpdated (never the TOTP key).
void to_json(nlohmann::ordered_json& j, const User& u);
void to_json(nlohmann::json& j, const User& u);

// Checks and parses. A user id must be one safe path element without ":" or
// surrounding blanks; a SYSTEM user's id also follows the system's account
// name rules. Errors: "fail to create new user, %s". A missing more map
// becomes an empty one; UseTOTP follows the key.
Result<User> NewUser(const logger::SessLog& slog, std::string id, std::string name, std::string authority,
                     std::string svcMode, std::string totpKey, std::string acctType, std::optional<nlohmann::json> more,
                     int64_t timeBackup, int64_t timeCreated, int64_t timeUpdated);

// Whether id can name a user: one safe path element (not empty, not "." or
// "..", no "/", no control character, no leading "-"), no ":" and no blank
// at either end. "DOMAIN\\user" and "user@realm" pass.
bool ValidID(std::string_view id);

// The stored user, nullopt when no row has the id. Errors: "fail to get user,
// %s", "fail to convert user from db user, %s".
Result<std::optional<User>> NewUserWithID(const logger::SessLog& slog, std::string_view id);

struct AuthResult {
  std::optional<User> user;  // the stored user, also when the password is wrong
  bool match = false;        // the password matches
};

// Checks id and password against the stored salted hash. An unknown id gives
// no user and no match, without an error.
Result<AuthResult> Auth(std::string_view id, std::string_view password);

// Gives the package its database handle and the storage folder; loads the
// administrator set. Errors: "db is nil", the database's error (start-up stops).
Result<void> Init(std::shared_ptr<db::DB> db, std::string_view storage);

bool IsAdmin(std::string_view id);
bool IsSvcModeUpdated(std::string_view id);
void DeleteSvcModeUpdated(std::string_view id);

// Whether the directory service knows the id (wbinfo -i).
bool IsADUser(std::string_view id);

// Whether some row has the authority ADMIN. Error: "fail to check has admin, %s".
Result<bool> HasAdmin();
// The number of rows whose authority is ADMIN. Errors: "db is nil", the
// database's own.
Result<int64_t> AdminCount();

// Deletes every AD user and its folder; failures are logged and skipped.
void DelADUsers(const logger::SessLog& slog);

// The user-list query.
using ListParam = list::Param<list::Users>;

struct Page {
  std::vector<User> Items;
  int64_t Total = 0;
};

// One page of users and the number of all matching users. Errors: the
// query's own, "fail to get total count, %s, SELECT count(f_seq) %s", "fail to
// get user list from DB, %s".
Result<Page> List(const logger::Log& log, ListParam& q);

// The number of users. Error: "fail to get total count, %s, SELECT
// count(f_seq) FROM tbl_user".
Result<int64_t> Count();

}  // namespace nuvaro::user

template <>
struct fmt::formatter<nuvaro::user::Authority> : fmt::formatter<std::string_view> {
  auto format(nuvaro::user::Authority a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(nuvaro::user::String(a), ctx);
  }
};
