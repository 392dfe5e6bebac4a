/*
 * Turns errno values into Error objects. The three builders share kindOf for the kind and
 * ErrnoText for the wording, differ only in the context put before the text, and keep the raw
 * number in sys.
 */
#include "platform/error/error.h"

#include <cstring>

#include "platform/strings/strings.h"

namespace nuvaro {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  return strings::ToLowerASCII(s ? s : "unknown error");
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
    // A socket whose receive or send timeout expires reports EAGAIN, so it counts as a timeout
    // too.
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
