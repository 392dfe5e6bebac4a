#include "platform/proc/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace nuvaro::proc {
namespace {

const std::string kChild = NUVARO_PROC_CHILD;

// Runs on a second thread so that a deadlock fails the test instead of
// hanging it.
Result<Output> runBounded(const Cmd& cmd, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto fut = std::async(std::launch::async, [cmd] { return SpawnRunner().Run(cmd); });
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "runner still blocked after " << limit.count() << "s: " << cmd.Program;
    std::_Exit(1);
  }
  return fut.get();
}

// "<fd> <target>" lines of the child's open descriptors.
std::map<int, std::string> childFds(const std::string& text) {
  std::map<int, std::string> fds;
  std::istringstream in(text);
  int fd;
  std::string target;
  while (in >> fd >> target) fds[fd] = target;
  return fds;
}

TEST(SpawnRunner, LargeOutputOnBothStreamsDoesNotDeadlock) {
  constexpr size_t kMiB = 1 << 20;
  auto out = runBounded({kChild, {"flood", std::to_string(kMiB)}});
  ASSERT_TRUE(out) << out.error().msg;
  EXPECT_TRUE(out->Success()) << out->StatusText();
  EXPECT_EQ(out->Stdout, std::string(kMiB, 'o'));
  EXPECT_EQ(out->Stderr, std::string(kMiB, 'e'));
}

TEST(SpawnRunner, LargeInputIsFedWhileOutputIsRead) {
  // The child echoes as it reads: feeding all input before reading any
  // output would fill both pipes and block for ever.
  std::string in(3 << 20, '\0');
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<char>(i * 131 % 251);
  auto out = runBounded({kChild, {"echo"}, in});
  ASSERT_TRUE(out) << out.error().msg;
  EXPECT_EQ(out->ExitStatus, 0);
  EXPECT_TRUE(out->Stdout == in) << "echoed " << out->Stdout.size() << " of " << in.size() << " bytes";
}

TEST(SpawnRunner, StdinCases) {
  struct Case {
    const char* name;
    std::optional<std::string> stdinText;
    std::string wantOut;
  };
  const Case cases[] = {
      {"absent reads /dev/null", std::nullopt, ""},
      {"empty text is an immediate end", std::string(), ""},
      {"text without line feed", std::string("pw"), "pw"},
      {"text with blanks, quotes, $ and *", std::string("a b'\"$HOME*\n"), "a b'\"$HOME*\n"},
  };
  for (const auto& c : cases) {
    auto out = runBounded({kChild, {"echo"}, c.stdinText});
    ASSERT_TRUE(out) << c.name << ": " << out.error().msg;
    EXPECT_EQ(out->Stdout, c.wantOut) << c.name;
    EXPECT_EQ(out->ExitStatus, 0) << c.name;
  }
  auto fds = runBounded({kChild, {"fds"}});
  ASSERT_TRUE(fds);
  EXPECT_EQ(childFds(fds->Stdout)[0], "/dev/null");
}

TEST(SpawnRunner, ChildThatIgnoresLargeInputDoesNotKillTheCaller) {
  // SIGPIPE keeps its default action here, as in any library user that did
  // not ignore it: a write to a closed pipe must not end the process.
  struct sigaction old;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  for (int i = 0; i < 5; ++i) {
    auto out = runBounded({kChild, {"noread"}, std::string(4 << 20, 'x')});
    ASSERT_TRUE(out) << out.error().msg;
    EXPECT_EQ(out->ExitStatus, 0);
  }
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
  sigaction(SIGPIPE, &old, nullptr);
}

// A process's command line, or what could be read of it before it ended.
// Read with read(2): a process ending mid-read answers ESRCH, which
// std::ifstream turns into an exception.
std::string readCmdline(const char* pid) {
  std::string text;
  int fd = open((std::string("/proc/") + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

TEST(SpawnRunner, PasswordOnStdinNeverAppearsInAnyArgv) {
  const std::string secret = "pw-" + std::to_string(getpid()) + "-S3cr3t pass";
  const std::string marker = "marker-" + std::to_string(getpid());
  std::atomic<bool> done{false};
  std::atomic<bool> sawChild{false};
  std::atomic<bool> sawSecret{false};
  // Scan every process's command line while the child holds the secret.
  std::thread scanner([&] {
    while (!done) {
      DIR* d = opendir("/proc");
      if (d == nullptr) break;
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string cmdline = readCmdline(e->d_name);
        if (cmdline.find(marker) != std::string::npos) sawChild = true;
        if (cmdline.find(secret) != std::string::npos) sawSecret = true;
      }
      closedir(d);
    }
  });
  auto out = runBounded({kChild, {"hold", "400", marker}, secret + "\n" + secret + "\n"});
  done = true;
  scanner.join();
  ASSERT_TRUE(out) << out.error().msg;
  EXPECT_EQ(out->Stdout, secret + "\n" + secret + "\n") << "the child got its input";
  EXPECT_TRUE(sawChild) << "the scan never saw the child, so it proves nothing";
  EXPECT_FALSE(sawSecret);
}

TEST(SpawnRunner, NoInheritedDescriptorReachesTheChild) {
  // Descriptors opened without close-on-exec, as a careless library would.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int file = open("/proc/self/status", O_RDONLY);
  ASSERT_GE(file, 0);
  int high = fcntl(p[0], F_DUPFD, 900);
  ASSERT_GE(high, 0);

  auto out = runBounded({kChild, {"fds"}, std::string("x")});
  ASSERT_TRUE(out) << out.error().msg;
  auto fds = childFds(out->Stdout);
  EXPECT_EQ(fds.size(), 3u) << out->Stdout;
  for (int fd : {0, 1, 2}) {
    ASSERT_TRUE(fds.count(fd)) << out->Stdout;
    EXPECT_TRUE(fds[fd].starts_with("pipe:")) << fd << " -> " << fds[fd];
  }
  close(p[0]);
  close(p[1]);
  close(file);
  close(high);
}

TEST(SpawnRunner, ConcurrentRunsKeepTheirOwnPipes) {
  // A pipe made by one thread must not leak into a child started by another.
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 15; ++i) {
        const std::string text = "thread " + std::to_string(t) + " run " + std::to_string(i);
        auto echo = SpawnRunner().Run({kChild, {"echo"}, text});
        if (!echo || echo->Stdout != text) ++bad;
        auto fds = SpawnRunner().Run({kChild, {"fds"}});
        if (!fds || childFds(fds->Stdout).size() != 3) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(SpawnRunner, WorksWhenTheCallerHasNoStdin) {
  // CI and daemons may start with descriptor 0 closed; new pipes then land on
  // low numbers and must not be clobbered when placed on 0, 1 and 2.
  int saved = fcntl(0, F_DUPFD_CLOEXEC, 10);
  close(0);
  auto out = runBounded({kChild, {"echo"}, std::string("still here")});
  auto none = runBounded({kChild, {"fds"}});
  if (saved >= 0) {
    dup2(saved, 0);
    close(saved);
  }
  ASSERT_TRUE(out) << out.error().msg;
  EXPECT_EQ(out->Stdout, "still here");
  ASSERT_TRUE(none);
  EXPECT_EQ(childFds(none->Stdout)[0], "/dev/null");
}

TEST(SpawnRunner, ChildStartsWithDefaultSignalState) {
  // The server ignores SIGPIPE and blocks signals in its threads; a program
  // it starts must not inherit either.
  struct sigaction ign {
  }, old;
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  sigset_t block, oldmask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &block, &oldmask);
  auto out = SpawnRunner().Run({kChild, {"signals"}});
  pthread_sigmask(SIG_SETMASK, &oldmask, nullptr);
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(out) << out.error().msg;
  EXPECT_EQ(out->Stdout, "mask=0 pipe=default\n");
}

TEST(SpawnRunner, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  // printf is looked up in PATH; a shell would expand $HOME and *, split on
  // blanks and strip the quotes.
  auto out = SpawnRunner().Run({"printf", {"%s|", "a b", "$HOME", "*", "'q'", "x;y", ""}});
  ASSERT_TRUE(out) << out.error().msg;
  EXPECT_EQ(out->Stdout, "a b|$HOME|*|'q'|x;y||");
  EXPECT_EQ(out->ExitStatus, 0);
}

TEST(SpawnRunner, ChildGetsOnlyTheFixedEnvironment) {
  // The server's environment holds its secrets; none may reach a program.
  const char* secrets[] = {"NUVARO_DB_PASSWORD", "NUVARO_JWT_SECRET", "NUVARO_FILE_KEY", "LD_PRELOAD_TEST"};
  for (const char* s : secrets) ::setenv(s, "s3cret-value", 1);
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"fixed", {}, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C.UTF-8\n"},
      {"asked for",
       {"KRB5CCNAME=MEMORY:x", "LANG=C"},
       "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C\nKRB5CCNAME=MEMORY:x\n"},
      {"malformed entries dropped",
       {"NOEQUALS", "=x", "A=1"},
       "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C.UTF-8\nA=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cmd cmd{kChild, {"env"}};
    cmd.Env = c.env;
    auto out = SpawnRunner().Run(cmd);
    ASSERT_TRUE(out) << out.error().msg;
    EXPECT_EQ(out->Stdout, c.want);
    EXPECT_EQ(out->Stdout.find("s3cret"), std::string::npos);
  }
  for (const char* s : secrets) ::unsetenv(s);

  // Programs are looked up in the child's PATH, not the server's: a folder
  // the server's PATH names (here first) is not searched.
  testsupport::TempDir tmp("nuvaro-proc-path-");
  const std::string& dir = tmp.Path();
  const std::string prog = tmp.Sub("nuvaro-only-here");
  {
    std::ofstream f(prog);
    f << "#!/bin/sh\necho found\n";
  }
  chmod(prog.c_str(), 0755);
  const std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
  auto out = SpawnRunner().Run({"nuvaro-only-here", {}});
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrKind::NotExist);
  Cmd asked{"nuvaro-only-here", {}};
  asked.Env = {"PATH=" + dir};
  out = SpawnRunner().Run(asked);
  ASSERT_TRUE(out) << out.error().msg;
  EXPECT_EQ(out->Stdout, "found\n");
  // A relative entry is never searched, whatever the working folder.
  asked.Env = {"PATH=."};
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  out = SpawnRunner().Run(asked);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_FALSE(out);
}

TEST(SpawnRunner, ExitStatusesSignalsAndStartFailures) {
  struct Case {
    std::string name;
    Cmd cmd;
    int exitStatus;
    int signal;
    std::string checkErr;  // Check's error text; empty when it succeeds
  };
  const Case cases[] = {
      {"success", {kChild, {"exit", "0"}}, 0, 0, ""},
      {"non-zero exit", {kChild, {"exit", "3"}}, 3, 0, "exit status 3"},
      {"exit 255", {kChild, {"exit", "255"}}, 255, 0, "exit status 255"},
      {"killed", {kChild, {"raise", std::to_string(SIGKILL)}}, -1, SIGKILL, "signal: killed"},
      {"terminated", {kChild, {"raise", std::to_string(SIGTERM)}}, -1, SIGTERM, "signal: terminated"},
      {"program's own stderr kept", {"sh", {"-c", "echo oops >&2; exit 1"}}, 1, 0, "exit status 1"},
  };
  for (const auto& c : cases) {
    auto out = SpawnRunner().Run(c.cmd);
    ASSERT_TRUE(out) << c.name << ": " << out.error().msg;
    EXPECT_EQ(out->ExitStatus, c.exitStatus) << c.name;
    EXPECT_EQ(out->Signal, c.signal) << c.name;
    EXPECT_EQ(out->Success(), c.checkErr.empty()) << c.name;
    SpawnRunner r;
    auto checked = Check(c.cmd, r);
    if (c.checkErr.empty()) {
      EXPECT_TRUE(checked) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().msg, c.checkErr) << c.name;
    }
  }
  auto withErr = SpawnRunner().Run({"sh", {"-c", "echo oops >&2; echo fine; exit 1"}});
  ASSERT_TRUE(withErr);
  EXPECT_EQ(withErr->Stderr, "oops\n");
  EXPECT_EQ(withErr->Stdout, "fine\n");

  // A plain file without any execute bit (refused to root as well).
  char tmpl[] = "/tmp/nuvaro-proc-XXXXXX";
  int tfd = mkstemp(tmpl);
  ASSERT_GE(tfd, 0);
  close(tfd);
  const std::string notExec = tmpl;
  chmod(tmpl, 0644);

  struct StartCase {
    std::string program;
    ErrKind kind;
    std::string msg;
  };
  const StartCase starts[] = {
      {"nuvaro-no-such-program", ErrKind::NotExist,
       "exec: \"nuvaro-no-such-program\": executable file not found in $PATH"},
      {"/nonexistent/prog", ErrKind::NotExist, "fork/exec /nonexistent/prog: no such file or directory"},
      {notExec, ErrKind::Permission, "fork/exec " + notExec + ": permission denied"},
      {"", ErrKind::Invalid, "exec: no command"},
  };
  for (const auto& s : starts) {
    auto out = SpawnRunner().Run({s.program, {"arg"}, std::string("pw")});
    ASSERT_FALSE(out) << s.program;
    EXPECT_EQ(out.error().kind, s.kind) << s.program;
    EXPECT_EQ(out.error().msg, s.msg) << s.program;
  }
  unlink(tmpl);
}

}  // namespace
}  // namespace nuvaro::proc
