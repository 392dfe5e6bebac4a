#pragma once
// The machine's accounts, local or through the name service.

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/error/error.h"

namespace nuvaro::osuser {

// The uid of the account called name; none when there is no such account.
// A failed lookup answers the errno of getpwnam_r (ErrnoError).
Result<std::optional<uid_t>> LookupUID(const std::string& name);

}  // namespace nuvaro::osuser
