#include "platform/osuser/osuser.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace nuvaro::osuser {

namespace {
std::atomic<const std::map<std::string, uid_t>*> g_accounts{nullptr};
}  // namespace

Result<std::optional<uid_t>> LookupUID(const std::string& name) {
  if (const auto* table = g_accounts.load(std::memory_order_acquire)) {
    if (auto it = table->find(name); it != table->end()) return it->second;
  }
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    // A record too long for the buffer: a larger one, up to a bound.
    if (rc == ERANGE && buf.size() < (size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return std::unexpected(ErrnoError(rc));
    if (found == nullptr) return std::nullopt;
    return pw.pw_uid;
  }
}

TEST_ScopedAccounts::TEST_ScopedAccounts(std::map<std::string, uid_t> accounts) : accounts_(std::move(accounts)) {
  g_accounts.store(&accounts_, std::memory_order_release);
}

TEST_ScopedAccounts::~TEST_ScopedAccounts() { g_accounts.store(nullptr, std::memory_order_release); }

}  // namespace nuvaro::osuser
