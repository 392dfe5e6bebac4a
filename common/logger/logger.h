#pragma once
// The process logger and its per-request children.
//
// Line format (file and standard output alike), tab separated:
//   2025-08-19T15:04:05.123+0900  info  pkg/file.cpp:42  message  {"tid": 7, "sid": "1.2.3.4:5"}
//
// Messages use fmt placeholders ("db user added, id={}"); a call below the
// current level does not format its operands. A default-constructed Log
// writes nothing (handy in tests); its Panic still throws and its Fatal still
// ends the process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "config/config.h"
#include "platform/error/error.h"

namespace nuvaro::logger {

enum Level : int32_t {
  DebugLevel = -1,
  InfoLevel = 0,
  WarnLevel = 1,
  ErrorLevel = 2,
  DPanicLevel = 3,
  PanicLevel = 4,
  FatalLevel = 5,
};

// The exception a panic-level call raises after its line is written.
struct Panic : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where the logger reads the time; tests pass a fake one to NewLog.
using Clock = std::chrono::system_clock::time_point (*)();

// A format string that also remembers the line that made the call.
template <class... Args>
struct FmtLoc {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FmtLoc(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
};

// A plain message and the line that made the call.
struct MsgLoc {
  std::string_view msg;
  std::source_location loc;
  template <class S>
  requires std::convertible_to<const S&, std::string_view> MsgLoc(
      const S& s, std::source_location l = std::source_location::current())
      : msg(s), loc(l) {}
};

class SessLog;
struct Core;  // outputs, clock and the rotating writer (logger.cpp)

class Log {
 public:
  Log() = default;

  bool Enabled(Level l) const noexcept { return atom_ != nullptr && l >= atom_->load(std::memory_order_relaxed); }

#define NUVARO_LOG_LEVEL_FORMS(Name, Lvl)                                                       \
  void Name(MsgLoc m) const {                                                                   \
    if (Enabled(Lvl)) write(Lvl, m.msg, m.loc);                                                 \
  }                                                                                             \
  template <class... A>                                                                         \
  void Name##f(FmtLoc<std::type_identity_t<A>...> f, A&&... a) const {                          \
    if (Enabled(Lvl)) writef(Lvl, fmt::string_view(f.fmt), fmt::make_format_args(a...), f.loc); \
  }
  NUVARO_LOG_LEVEL_FORMS(Debug, DebugLevel)
  NUVARO_LOG_LEVEL_FORMS(Info, InfoLevel)
  NUVARO_LOG_LEVEL_FORMS(Warn, WarnLevel)
  NUVARO_LOG_LEVEL_FORMS(Error, ErrorLevel)
  NUVARO_LOG_LEVEL_FORMS(DPanic, DPanicLevel)
#undef NUVARO_LOG_LEVEL_FORMS

  // Writes the line, then throws Panic with the message.
  [[noreturn]] void Panic(MsgLoc m) const;
  template <class... A>
  [[noreturn]] void Panicf(FmtLoc<std::type_identity_t<A>...> f, A&&... a) const {
    Panic(MsgLoc(fmt::vformat(f.fmt, fmt::make_format_args(a...)), f.loc));
  }
  // Writes the line, flushes, ends the process with status 1.
  [[noreturn]] void Fatal(MsgLoc m) const;
  template <class... A>
  [[noreturn]] void Fatalf(FmtLoc<std::type_identity_t<A>...> f, A&&... a) const {
    Fatal(MsgLoc(fmt::vformat(f.fmt, fmt::make_format_args(a...)), f.loc));
  }

  // Sets the level shared with every child: "debug", "info", "warn", "error",
  // "panic"; anything else sets info.
  void SetLevel(std::string_view name) const;
  Level GetLevel() const noexcept;

  // A child whose lines carry {"tid": N, "sid": sid} (tid only when asked;
  // N is the creating thread's id).
  SessLog NewSessLog(std::string sid, bool withTid) const;

  // Standard output only, no level, no line ending added.
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const {
    printStdout(fmt::vformat(f, fmt::make_format_args(a...)));
  }

  // Flushes the outputs to stable storage.
  void Sync() const;

 protected:
  friend Result<Log> NewLog(const config::LogCfg*, bool, int, bool, Clock);
  void write(Level l, std::string_view msg, const std::source_location& loc) const;
  void writef(Level l, fmt::string_view f, fmt::format_args args, const std::source_location& loc) const;
  static void printStdout(std::string_view text);

  std::shared_ptr<Core> core_;
  std::atomic<int32_t>* atom_ = nullptr;  // the shared level, owned by core_
  std::string fields_;                    // the rendered JSON object of this logger's fields, or empty
};

class SessLog : public Log {
 public:
  SessLog() = default;
  std::string SID;
};

// Builds the process logger. Errors: "log cfg is nil", "fail to create new
// rotatelog, %s". The caller shown in a line is always the line that made the
// call, so callerSkip has nothing to skip. clock defaults to the system clock.
Result<Log> NewLog(const config::LogCfg* cfg, bool toStdout, int callerSkip, bool withPid, Clock clock = nullptr);

}  // namespace nuvaro::logger
