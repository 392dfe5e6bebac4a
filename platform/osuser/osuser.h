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

namespace testing {
// For tests whose accounts are "made" by the recording process runner and so
// never reach the machine: while one lives, the names in its table answer
// their uid before the machine is asked. One at a time; made and ended while
// no lookup runs.
class ScopedAccounts {
 public:
  explicit ScopedAccounts(std::map<std::string, uid_t> accounts);
  ~ScopedAccounts();
  ScopedAccounts(const ScopedAccounts&) = delete;
  ScopedAccounts& operator=(const ScopedAccounts&) = delete;

 private:
  std::map<std::string, uid_t> accounts_;
};
}  // namespace testing

}  // namespace nuvaro::osuser
