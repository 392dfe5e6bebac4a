#include "platform/error/error.h"

#include <cctype>
#include <cstring>

namespace nuvaro {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string out(s ? s : "unknown error");
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

static ErrKind kindOf(int errnum) {
  switch (errnum) {
    case ENOENT:
      return ErrKind::NotExist;
    case EEXIST:
    case ENOTEMPTY:
      return ErrKind::Exist;
    case EACCES:
    case EPERM:
      return ErrKind::Permission;
    case ETIMEDOUT:
    case EAGAIN:
      return ErrKind::Timeout;
    default:
      return ErrKind::Other;
  }
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  return Error(kindOf(errnum), fmt::format("{} {}: {}", op, path, ErrnoText(errnum)), errnum);
}

Error ErrnoError(int errnum) { return Error(kindOf(errnum), ErrnoText(errnum), errnum); }

Error SysError(std::string_view op, int errnum) {
  return Error(kindOf(errnum), fmt::format("{}: {}", op, ErrnoText(errnum)), errnum);
}

}  // namespace nuvaro
