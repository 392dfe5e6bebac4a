// Test child of the process runner. Modes:
//   fds                 print "<fd> <target>" for every open descriptor
//   flood <bytes>       write that many bytes to stdout and to stderr, interleaved
//   echo                copy stdin to stdout
//   noread              exit 0 at once without reading stdin
//   signals             print "mask=<n> pipe=<default|ignored>": blocked signals
//                       and SIGPIPE's disposition
//   exit <n>            exit with status n
//   raise <sig>         end by that signal
//   hold <ms>           sleep, then copy stdin to stdout
//   env                 print its environment, one variable a line
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) _exit(3);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

static void copyStdin() {
  char buf[65536];
  for (;;) {
    ssize_t r = read(0, buf, sizeof buf);
    if (r <= 0) break;
    writeAll(1, buf, static_cast<size_t>(r));
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "fds") {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return 4;
    std::string out;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = atoi(e->d_name);
      if (fd == dirfd(d)) continue;
      char target[4096];
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      target[n < 0 ? 0 : n] = 0;
      out += std::to_string(fd) + " " + target + "\n";
    }
    closedir(d);
    writeAll(1, out.data(), out.size());
    return 0;
  }
  if (mode == "flood" && argc > 2) {
    size_t total = strtoul(argv[2], nullptr, 10);
    std::string chunk(4096, 'o');
    std::string echunk(4096, 'e');
    for (size_t done = 0; done < total;) {
      size_t n = std::min(chunk.size(), total - done);
      writeAll(1, chunk.data(), n);
      writeAll(2, echunk.data(), n);
      done += n;
    }
    return 0;
  }
  if (mode == "echo") {
    copyStdin();
    return 0;
  }
  if (mode == "noread") return 0;
  if (mode == "env") {
    for (char** e = environ; *e != nullptr; ++e) printf("%s\n", *e);
    return 0;
  }
  if (mode == "signals") {
    sigset_t cur;
    sigprocmask(SIG_BLOCK, nullptr, &cur);
    int blocked = 0;
    for (int s = 1; s < NSIG; ++s) blocked += sigismember(&cur, s) == 1;
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    printf("mask=%d pipe=%s\n", blocked, sa.sa_handler == SIG_IGN ? "ignored" : "default");
    return 0;
  }
  if (mode == "exit" && argc > 2) return atoi(argv[2]);
  if (mode == "raise" && argc > 2) {
    int sig = atoi(argv[2]);
    signal(sig, SIG_DFL);
    raise(sig);
    return 5;
  }
  if (mode == "hold" && argc > 2) {
    usleep(static_cast<useconds_t>(atoi(argv[2])) * 1000);
    copyStdin();
    return 0;
  }
  return 2;
}
