#include "common/util/exit.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>

#include <unistd.h>

#include "platform/error/error.h"
#include "platform/io/io.h"

namespace nuvaro::util {

namespace {

constexpr int kMaxFlushes = 16;
std::atomic<void (*)()> flushes[kMaxFlushes];
std::atomic<int> nflushes{0};

// Set by the first thread on its way out; others wait for the end.
std::atomic<bool> exiting{false};
thread_local bool inExit = false;

[[noreturn]] void waitForEnd() {
  for (;;) ::pause();
}

// Claims the way out for this thread. A fault inside a flush of the same
// thread (it re-enters here) ends the process at once.
void claimExit(int status) {
  if (inExit) ::_Exit(status);
  inExit = true;
  if (exiting.exchange(true)) waitForEnd();
}

[[noreturn]] void finish(int status) {
  const int n = std::min(nflushes.load(), kMaxFlushes);
  for (int i = 0; i < n; ++i) {
    if (auto fn = flushes[i].load()) fn();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_Exit(status);
}

[[noreturn]] void onTerminate() {
  claimExit(kExitPanic);
  std::string text;
  if (auto e = std::current_exception()) {
    text = ExceptionText(e);
  } else {
    text = "terminate called without an active exception";
  }
  std::fflush(stdout);
  const std::string line = "panic: " + text + "\n";
  io::WriteAllRaw(STDERR_FILENO, line.data(), line.size());
  finish(kExitPanic);
}

}  // namespace

std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (const Error& x) {
    return x.msg;
  } catch (const std::string& x) {
    return x;
  } catch (const char* x) {
    return x != nullptr ? x : "";
  } catch (...) {
    return "unknown exception";
  }
}

void InstallExitHandlers() {
  std::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(onTerminate);
}

void AddExitFlush(void (*fn)()) {
  const int i = nflushes.fetch_add(1);
  if (i < kMaxFlushes) flushes[i].store(fn);
}

void Exit(int status) {
  claimExit(status);
  finish(status);
}

void ExitFatal() { Exit(kExitFatal); }

}  // namespace nuvaro::util
