#pragma once
// The process runner: every system program is started through it, by name
// (looked up in the fixed PATH below), with an argument vector and no shell.
// Secrets travel on standard input only, never in argv. A program never sees
// the server's own environment (it holds the database password, the token
// secret and the file key): it gets ChildEnv plus what the call asks for.

#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace nuvaro::proc {

struct Cmd {
  std::string Program;               // a name looked up in PATH, or a path with a "/"
  std::vector<std::string> Args;     // arguments after the program name
  std::optional<std::string> Stdin;  // text fed to standard input; absent: /dev/null
  std::vector<std::string> Env;      // "NAME=value" added to ChildEnv (or replacing its NAME)
};

// The environment every program starts with.
inline constexpr const char* kChildPath = "/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr const char* kChildLang = "C.UTF-8";

// ChildEnv with cmd's own variables: "PATH=...", "LANG=...", then the rest.
std::vector<std::string> ChildEnv(const Cmd& cmd);

struct Output {
  int ExitStatus = -1;  // the exit status; -1 when a signal ended the program
  int Signal = 0;       // the signal that ended the program; 0 when it exited
  std::string Stdout;
  std::string Stderr;

  bool Success() const { return Signal == 0 && ExitStatus == 0; }
  // "exit status 1", "signal: killed" (empty on success).
  std::string StatusText() const;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the program to its end. An error only when it could not be started
  // (kind NotExist when the program is not found); a non-zero exit or a
  // signal is reported in the Output.
  virtual Result<Output> Run(const Cmd& cmd) = 0;
};

// The real runner: posix_spawnp, stdout and stderr captured while stdin is
// fed, every descriptor above 2 closed in the child, signal mask and
// dispositions reset to the defaults there.
class SpawnRunner : public Runner {
 public:
  Result<Output> Run(const Cmd& cmd) override;
};

// The process-wide runner that packages use; the real one unless a test
// installed another.
Runner& Default();
// Tests: installs r (nullptr: the real runner again) and returns the one
// before.
Runner* TEST_SetDefault(Runner* r);

// Tests: installs a runner for the life of the object.
class TEST_ScopedRunner {
 public:
  explicit TEST_ScopedRunner(Runner& r) : prev_(TEST_SetDefault(&r)) {}
  ~TEST_ScopedRunner() { TEST_SetDefault(prev_); }
  TEST_ScopedRunner(const TEST_ScopedRunner&) = delete;
  TEST_ScopedRunner& operator=(const TEST_ScopedRunner&) = delete;

 private:
  Runner* prev_;
};

// Runs cmd on the default runner.
Result<Output> Run(const Cmd& cmd);
// Runs cmd and fails unless it started and exited with status 0; the error
// text is the start failure's or the StatusText ("exit status 1").
Result<Output> Check(const Cmd& cmd, Runner& r = Default());

}  // namespace nuvaro::proc
