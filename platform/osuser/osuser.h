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
// their uid before the machine is asked. With Others::None the machine is not
// asked at all: any other name has no account, so a test's users do not meet
// accounts of the same name that the machine happens to have. The table made
// last answers, and the one before it again once it ends; made and ended while
// no lookup runs.
class TEST_ScopedAccounts {
 public:
  // What a name outside the table answers.
  enum class Others { Machine, None };
  explicit TEST_ScopedAccounts(std::map<std::string, uid_t> accounts, Others others = Others::Machine);
  ~TEST_ScopedAccounts();
  TEST_ScopedAccounts(const TEST_ScopedAccounts&) = delete;
  TEST_ScopedAccounts& operator=(const TEST_ScopedAccounts&) = delete;

  // The uid the table gives the name, if any.
  std::optional<uid_t> Find(const std::string& name) const;
  bool HidesMachine() const { return others_ == Others::None; }

 private:
  std::map<std::string, uid_t> accounts_;
  Others others_;
  const TEST_ScopedAccounts* prev_;
};

}  // namespace nuvaro::osuser
