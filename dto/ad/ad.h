#pragma once
// Directory-service membership: joins the machine to an Active Directory
// domain and takes it out again by running system programs (hostnamectl,
// net, authselect, systemctl, wbinfo) and editing the resolver file and the
// global section of the Samba configuration; re-applies the saved name server
// at start-up and removes directory users the directory no longer lists.
//
// The administrator password reaches `net` on its standard input only; it is
// in no argument, log line or error text. Joins and leaves run one at a time.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/db/db.h"
#include "common/logger/logger.h"
#include "platform/error/error.h"

namespace nuvaro::ad {

// One directory user as the directory lists it.
struct AdUser {
  std::string ID;  // JSON "id"
};
void to_json(nlohmann::ordered_json& j, const AdUser& u);
void to_json(nlohmann::json& j, const AdUser& u);

// Stores the logger and the database handle, then re-applies the saved name
// server. Errors: "db is nil", "fail to restore DNS configuration, %v" (the
// start-up stops on either).
Result<void> Init(logger::Log log, std::shared_ptr<db::DB> db);

// Joins the domain. The inputs are checked before anything runs: the server
// an IP address, the domain a DNS name, the workgroup a NetBIOS name, the
// host name an RFC 1123 name, none beginning with "-" (kind Invalid). A
// failed step rolls back what this join changed and returns the step's
// error ("fail to set hostname, %v", ...).
Result<void> ADJoin(std::string_view id, std::string_view password, std::string_view hostname, std::string_view server,
                    std::string_view domain, std::string_view workgroup);

// Leaves the domain, restores the resolver file and the global section of the
// Samba configuration from their copies (share sections made since stay),
// stops the directory services and deletes every directory user. Errors:
// "fail to leave AD domain, %v", "fail to restart Samba services, %v".
Result<void> ADLeave(std::string_view id, std::string_view password);

// Writes the saved name server (setting dns_server) into the resolver file
// when there is one. Error: "fail to restore DNS configuration, %v".
Result<void> RestoreDNS();

// The users wbinfo lists, in its order.
Result<std::vector<AdUser>> GetADUserList();

// Deletes the directory users (tbl_user rows of type AD) that the directory
// no longer lists, names compared without regard to case. Does nothing, with
// a warning, when the directory lists nobody while such rows exist. Errors:
// "fail to get AD user list: %v", "fail to query AD users from DB: %v",
// "fail to scan user ID: %v".
Result<void> CleanupOrphanedADUsers(const logger::SessLog& slog);

// The resolver file; tests point it elsewhere. The Samba configuration's
// path is samba::SmbConfPath().
std::string ResolvConfPath();
void TEST_SetResolvConfPath(std::string path);

}  // namespace nuvaro::ad
