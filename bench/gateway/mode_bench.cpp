// A resolution that hits the mode cache, on one thread and on eight, beside
// stat() of a file in the same storage tree (the system call every getattr
// makes anyway) as the peer. No database: the answers are put into the
// cache first.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

// Internal gateway headers: the benchmark drives the resolution directly.
#include "fuse/gateway.h"
#include "fuse/mode.h"

namespace {

using namespace nuvaro;

struct Tree {
  std::string root;
  config::FolderCfg folder;
  std::string userFile, sharedFile;

  Tree() {
    char tmpl[] = "/tmp/nuvaro-mode-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root = tmpl;
    folder = config::FolderCfg{root + "/storage", root + "/mnt", root + "/temp"};
    fuse::TEST_InitOptions opt;
    opt.startCleaner = false;
    if (!fuse::TEST_InitState(logger::Log{}, nullptr, &folder, false, "", opt)) std::abort();
    if (!fuse::makeDir(folder.Storage + "users/daemon/docs", 0)) std::abort();
    if (!fuse::makeDir(folder.Storage + "shared/docs/x", 0)) std::abort();
    userFile = folder.Storage + "users/daemon/docs/a.txt";
    sharedFile = folder.Storage + "shared/docs/x/b.txt";
    std::ofstream(userFile) << "a";
    std::ofstream(sharedFile) << "b";
    // The answers a first lookup would have stored.
    fuse::svcModeInCache("users/daemon", "path", "daemon", svc::Mode::EDIT, 1);
    fuse::svcModeInCache("shared/docs", "path", "", svc::Mode::EDIT, 0);
  }
};

Tree& tree() {
  static Tree* t = new Tree();
  return *t;
}

void BM_ModeHitUser(benchmark::State& st) {
  const std::string& p = tree().userFile;
  for (auto _ : st) benchmark::DoNotOptimize(fuse::SvcModeWithPath(p, "path"));
}
BENCHMARK(BM_ModeHitUser)->Threads(1)->Threads(8)->UseRealTime();

void BM_ModeHitShared(benchmark::State& st) {
  const std::string& p = tree().sharedFile;
  for (auto _ : st) benchmark::DoNotOptimize(fuse::SvcModeWithPath(p, "path"));
}
BENCHMARK(BM_ModeHitShared)->Threads(1)->Threads(8)->UseRealTime();

// "path" then the operation's own command, as every callback resolves.
void BM_ModeHitTwoCommands(benchmark::State& st) {
  const std::string& p = tree().userFile;
  for (auto _ : st) {
    benchmark::DoNotOptimize(fuse::SvcModeWithPath(p, "path"));
    benchmark::DoNotOptimize(fuse::SvcModeWithPath(p, "read"));
  }
}
BENCHMARK(BM_ModeHitTwoCommands)->Threads(1)->Threads(8)->UseRealTime();

void BM_StatPeer(benchmark::State& st) {
  const std::string& p = tree().userFile;
  struct stat s;
  for (auto _ : st) benchmark::DoNotOptimize(::stat(p.c_str(), &s));
}
BENCHMARK(BM_StatPeer)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
