#pragma once
// The machine's accounts, local or through the name service.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "platform/error/error.h"

namespace nuvaro::osuser {

// The uid of the account called name; none when there is no such account.
// A failed lookup answers the errno of getpwnam_r (ErrnoError).
Result<std::optional<uid_t>> LookupUID(const std::string& name);

// For tests whose accounts are "made" by the recording process runner and so
// never reach the machine: while one lives, the names in its table answer
// their uid before the machine is asked. One at a time; made and ended while
// no lookup runs.
class TEST_ScopedAccounts {
 public:
  explicit TEST_ScopedAccounts(std::map<std::string, uid_t> accounts);
  ~TEST_ScopedAccounts();
  TEST_ScopedAccounts(const TEST_ScopedAccounts&) = delete;
  TEST_ScopedAccounts& operator=(const TEST_ScopedAccounts&) = delete;

 private:
  std::map<std::string, uid_t> accounts_;
};

}  // namespace nuvaro::osuser
