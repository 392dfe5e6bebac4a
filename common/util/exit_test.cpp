/*
 * Checks how the process ends: through an exception nobody catches, ExitFatal, Exit, or a write to
 * a closed pipe. Each case runs in a child process as a death test, and the parent compares the
 * exit code and matches the child's stderr against a regular expression. Handlers are installed
 * inside the child, so the test runner keeps its own.
 */
#include "common/util/exit.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/error/error.h"

namespace nuvaro::util {
namespace {

class ExitTest : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary afresh for each child instead of only forking,
  // which matters because some statements here start threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void flushMarker() { std::fputs("flushed\n", stderr); }

// The death-test statement catches what it throws itself; an exception that
// leaves a noexcept function reaches std::terminate as an uncaught one does.
void uncaught(void (*body)()) noexcept { body(); }

TEST_F(ExitTest, UncaughtExceptionEndsWithTwo) {
  const struct {
    const char* name;
    void (*body)();
    const char* text;
  } cases[] = {
      {"runtime_error in a thread", [] { std::thread([] { throw std::runtime_error("db is nil"); }).join(); },
       "panic: db is nil\n"},
      {"Error", [] { throw Error("fail to get user, boom"); }, "panic: fail to get user, boom\n"},
      {"thrown text", [] { throw std::string("plain text"); }, "panic: plain text\n"},
      {"something else", [] { throw 42; }, "panic: unknown exception\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          InstallExitHandlers();
          uncaught(c.body);
        },
        ::testing::ExitedWithCode(kExitPanic), c.text);
  }
}

TEST_F(ExitTest, FlushesRunBeforeTheEnd) {
  EXPECT_EXIT(
      {
        InstallExitHandlers();
        AddExitFlush(flushMarker);
        ExitFatal();
      },
      ::testing::ExitedWithCode(kExitFatal), "^flushed\n$");
  // The anchors fix the whole of stderr: the panic line first, then what the flush wrote, once.
  EXPECT_EXIT(
      {
        InstallExitHandlers();
        AddExitFlush(flushMarker);
        std::thread([] { throw std::runtime_error("late"); }).join();
      },
      ::testing::ExitedWithCode(kExitPanic), "^panic: late\nflushed\n$");
}

// Output still in the stdio buffer is not lost by the _Exit.
TEST_F(ExitTest, BufferedOutputIsWritten) {
  const std::string path = ::testing::TempDir() + "nuvaro_exit_stdout.txt";
  std::remove(path.c_str());
  EXPECT_EXIT(
      {
        if (std::freopen(path.c_str(), "w", stdout) == nullptr) ::_exit(9);
        std::fputs("buffered", stdout);  // a file is fully buffered
        Exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  std::ifstream in(path);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "buffered");
  std::remove(path.c_str());
}

TEST_F(ExitTest, BrokenPipeIsAnErrorNotADeath) {
  // Exit code 0 stands for a write refused with EPIPE. Under the default action of SIGPIPE the
  // child would die of the signal and have no exit code.
  EXPECT_EXIT(
      {
        InstallExitHandlers();
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(9);
        ::close(fds[0]);
        const ssize_t n = ::write(fds[1], "x", 1);
        Exit(n < 0 && errno == EPIPE ? 0 : 7);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nuvaro::util
