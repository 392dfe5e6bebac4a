#pragma once
// The backup routes: list the sets of a folder, start a backup, remove a set
// and ask how far a running copy or removal has come, for the caller's own
// user folder (its owner only, administrators included) and for shared
// folders (administrators only). A successful start or removal refreshes the
// gateway's disk monitor.

#include <string>

#include "platform/http/context.h"

namespace nuvaro::restapi::backup {

void ListUser(http::Context& c);                  // POST /backup/user/list/:userID
void BackupUser(http::Context& c);                // PUT /backup/user/:userID
void DeleteUser(http::Context& c);                // DELETE /backup/user/:userID/*dir
http::Handler StatusUser(std::string storage);    // POST /backup/user/status/:userID/*dir
void ListShared(http::Context& c);                // POST /backup/shared/list/:name
void BackupShared(http::Context& c);              // PUT /backup/shared/:name
void DeleteShared(http::Context& c);              // DELETE /backup/shared/:name/*dir
http::Handler StatusShared(std::string storage);  // POST /backup/shared/status/:name/*dir

}  // namespace nuvaro::restapi::backup
