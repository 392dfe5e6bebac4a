/*
 * Resolves an account name to its uid with getpwnam_r, after asking the table a test may have
 * installed. Tables form a stack through g_accounts and prev_, so they must end in the reverse
 * order of their creation.
 */
#include "platform/osuser/osuser.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace nuvaro::osuser {

namespace {
std::atomic<const TEST_ScopedAccounts*> g_accounts{nullptr};
}  // namespace

Result<std::optional<uid_t>> LookupUID(const std::string& name) {
  if (const auto* table = g_accounts.load(std::memory_order_acquire)) {
    if (auto uid = table->Find(name)) return uid;
    if (table->HidesMachine()) return std::nullopt;
  }
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no size to suggest.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    // A record too long for the buffer: a larger one, up to a bound.
    if (rc == ERANGE && buf.size() < (size_t{1} << 20)) {
      // Starting from 16384 bytes, six doublings reach the 1048576 bound; ERANGE is then returned
      // as an error.
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return std::unexpected(ErrnoError(rc));
    // For an unknown name getpwnam_r returns 0 with a null result.
    if (found == nullptr) return std::nullopt;
    return pw.pw_uid;
  }
}

TEST_ScopedAccounts::TEST_ScopedAccounts(std::map<std::string, uid_t> accounts, Others others)
    : accounts_(std::move(accounts)), others_(others), prev_(g_accounts.exchange(this, std::memory_order_acq_rel)) {}

std::optional<uid_t> TEST_ScopedAccounts::Find(const std::string& name) const {
  if (auto it = accounts_.find(name); it != accounts_.end()) return it->second;
  return std::nullopt;
}

TEST_ScopedAccounts::~TEST_ScopedAccounts() { g_accounts.store(prev_, std::memory_order_release); }

}  // namespace nuvaro::osuser
