#include "platform/osuser/osuser.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace nuvaro::osuser {

Result<std::optional<uid_t>> LookupUID(const std::string& name) {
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

}  // namespace nuvaro::osuser
