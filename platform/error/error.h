#pragma once
// Error and Result: every fallible operation answers Result<T>.

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace nuvaro {

// Kinds that some caller tests for. Compare kinds, never texts.
enum class ErrKind {
  Other,
  EndOfStream,  // the peer or the file ended
  NotExist,     // a file, row or entry that is not there
  Exist,        // it is there already
  Permission,
  Timeout,  // a deadline passed
  Closed,   // used after Close
  TokenExpired,
  Invalid,  // bad input refused before any side effect
};

struct Error {
  ErrKind kind = ErrKind::Other;
  std::string msg;
  int sys = 0;  // errno behind the error, 0 when none

  Error() = default;
  explicit Error(std::string m) : msg(std::move(m)) {}
  Error(ErrKind k, std::string m, int errnum = 0) : kind(k), msg(std::move(m)), sys(errnum) {}

  const std::string& what() const noexcept { return msg; }
  bool Is(ErrKind k) const noexcept { return kind == k; }
};

// The answer of a fallible operation: a std::expected that the caller has to
// look at, so a failure cannot pass unseen. A caller that means to drop one
// says so, with the reason: (void)f();  // ...
// E is Error except where a layer answers errors of its own.
template <class T = void, class E = Error>
class [[nodiscard]] Result : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  constexpr Result() = default;
  constexpr Result(const Base& b) : Base(b) {}
  constexpr Result(Base&& b) : Base(std::move(b)) {}
};

inline std::unexpected<Error> Err(std::string msg) { return std::unexpected(Error(std::move(msg))); }
inline std::unexpected<Error> Err(ErrKind k, std::string msg, int errnum = 0) {
  return std::unexpected(Error(k, std::move(msg), errnum));
}
inline std::unexpected<Error> Err(Error e) { return std::unexpected(std::move(e)); }

// Err with fmt-style formatting: Errf("fail to get user, {}", e.msg).
template <class... A>
std::unexpected<Error> Errf(fmt::format_string<A...> f, A&&... a) {
  return std::unexpected(Error(fmt::format(f, std::forward<A>(a)...)));
}
template <class... A>
std::unexpected<Error> Errf(ErrKind k, fmt::format_string<A...> f, A&&... a) {
  return std::unexpected(Error(k, fmt::format(f, std::forward<A>(a)...)));
}

// An error under a context that keeps the cause's kind and errno, so a caller
// further up still tells "exists" from "not there". The cause's text fills the
// last {} of the format:
//   return Wrap(r.error(), "fail to get user, {}");
//   return Wrap(r.error(), "fail to add folder, dir={}, {}", dir);
template <class... A>
std::unexpected<Error> Wrap(const Error& cause, fmt::format_string<A..., const std::string&> f, A&&... a) {
  return std::unexpected(Error(cause.kind, fmt::format(f, std::forward<A>(a)..., cause.msg), cause.sys));
}
// The same with a kind of the caller's choosing (the errno stays).
template <class... A>
std::unexpected<Error> Wrap(ErrKind k, const Error& cause, fmt::format_string<A..., const std::string&> f, A&&... a) {
  return std::unexpected(Error(k, fmt::format(f, std::forward<A>(a)..., cause.msg), cause.sys));
}

// The system's text for an errno in lower case: "no such file or directory".
std::string ErrnoText(int errnum);

// A system call failure rendered as "op path: text", e.g.
// "open /x: no such file or directory". The kind follows the errno
// (ENOENT -> NotExist, EEXIST -> Exist, EACCES/EPERM -> Permission, ...).
Error SysError(std::string_view op, std::string_view path, int errnum = errno);
// Without a path: "op: text".
Error SysError(std::string_view op, int errnum = errno);
// The errno's text alone, with its kind: for a context that names the
// operation itself, as in Wrap(ErrnoError(e), "fail to get disk usage, {}").
Error ErrnoError(int errnum = errno);

}  // namespace nuvaro
