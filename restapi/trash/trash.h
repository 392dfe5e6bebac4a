#pragma once
// The trash routes: restore an entry of a user's or a shared folder's Trash
// to its place, or remove it for good. Administrators only, also for user
// trashes. The trash entry is resolved below the folder without leaving it;
// the place of origin lies below the folder as written and is reached through
// links that stay inside the storage (an administrator's "users" and "shared"
// links), so neither ".." in a request nor a link leading out of the storage
// reaches anything else.

#include <string>

#include "platform/http/context.h"

namespace nuvaro::restapi::trash {

// Each takes the storage folder.
http::Handler RestoreShared(std::string storage);  // POST /trash/restore/shared/:name/*path
http::Handler EmptyShared(std::string storage);    // DELETE /trash/shared/:name/*path
http::Handler RestoreUser(std::string storage);    // POST /trash/restore/user/:userID/*path
http::Handler EmptyUser(std::string storage);      // DELETE /trash/user/:userID/*path

}  // namespace nuvaro::restapi::trash
