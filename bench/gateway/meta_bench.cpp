// What `ls -l` costs the gateway per file, without the mount: the status
// and the two extended attributes the kernel asks for each file (GNU ls
// reads the ACL and the security label), each through the operation libfuse
// calls, beside the three unconfined calls a plain passthrough makes for the
// same. Also one listing of the folder. The storage is a folder of empty
// files on /dev/shm, removed at the end; the folder's mode is put into the
// mode cache first (no database). NUVARO_BENCH_ENCRYPT=1 runs it with
// encryption on, the files being empty containers.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/file/tree.h"
// Internal gateway headers: the benchmark drives the gateway below the mount.
#include "fuse/gateway.h"
#include "fuse/handles.h"
#include "fuse/mode.h"
#include "fuse/native.h"

namespace {

using namespace nuvaro;

constexpr int kFiles = 10000;
constexpr const char* kLabel = "security.selinux";
constexpr const char* kAcl = "system.posix_acl_access";

struct Tree {
  std::string root;
  config::FolderCfg folder;
  std::vector<std::string> mount, storage;

  Tree() {
    char tmpl[] = "/dev/shm/nuvaro-meta-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root = tmpl;
    folder = config::FolderCfg{root + "/storage", root + "/mnt", root + "/temp"};
    const bool encrypt = ::getenv("NUVARO_BENCH_ENCRYPT") != nullptr;
    fuse::TEST_InitOptions opt;
    opt.startCleaner = false;
    if (!fuse::TEST_InitState(logger::Log{}, nullptr, &folder, encrypt, "MTIzNDU2Nzg5MDEyMzQ1Ng==", opt)) std::abort();
    if (!fuse::makeDir(folder.Storage + "shared/bench/many", 0)) std::abort();
    const std::string empty = root + "/empty";
    ::close(::open(empty.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    for (int i = 1; i <= kFiles; ++i) {
      const std::string name = "shared/bench/many/f" + std::to_string(i);
      mount.push_back("/" + name);
      storage.push_back(folder.Storage + name);
      if (encrypt) {
        if (!fuse::newCryptoFile()->EncryptFile(empty, storage.back())) std::abort();
      } else {
        ::close(::open(storage.back().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      }
    }
    fuse::svcModeInCache("shared/bench", "path", "", svc::Mode::EDIT, 0);
  }
};

Tree& tree() {
  static Tree* t = new Tree();
  return *t;
}

// The fastest repetition: the machine's other work only ever adds.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void BM_File(benchmark::State& st) {
  const Tree& t = tree();
  size_t i = 0;
  char buf[256];
  struct stat s;
  for (auto _ : st) {
    const char* p = t.mount[i++ % kFiles].c_str();
    benchmark::DoNotOptimize(fuse::fuse_getattr(p, &s));
    benchmark::DoNotOptimize(fuse::fuse_getxattr(p, kLabel, buf, sizeof buf));
    benchmark::DoNotOptimize(fuse::fuse_getxattr(p, kAcl, buf, sizeof buf));
  }
}
BENCHMARK(BM_File)->ComputeStatistics("min", fastest);

void BM_Getattr(benchmark::State& st) {
  const Tree& t = tree();
  size_t i = 0;
  struct stat s;
  for (auto _ : st) benchmark::DoNotOptimize(fuse::fuse_getattr(t.mount[i++ % kFiles].c_str(), &s));
}
BENCHMARK(BM_Getattr)->ComputeStatistics("min", fastest);

void BM_Getxattr(benchmark::State& st) {
  const Tree& t = tree();
  size_t i = 0;
  char buf[256];
  for (auto _ : st)
    benchmark::DoNotOptimize(fuse::fuse_getxattr(t.mount[i++ % kFiles].c_str(), kLabel, buf, sizeof buf));
}
BENCHMARK(BM_Getxattr)->ComputeStatistics("min", fastest);

int countEntry(void* buf, const char*, const struct stat*, off_t) {
  ++*static_cast<int*>(buf);
  return 0;
}

void BM_Readdir(benchmark::State& st) {
  tree();
  for (auto _ : st) {
    int n = 0;
    benchmark::DoNotOptimize(fuse::fuse_readdir("/shared/bench/many", &n, countEntry, 0, nullptr));
    if (n != kFiles + 2) st.SkipWithError("entries missing");
  }
}
BENCHMARK(BM_Readdir)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

// The passthrough's calls for one file, unconfined.
void BM_PeerFile(benchmark::State& st) {
  const Tree& t = tree();
  size_t i = 0;
  char buf[256];
  struct stat s;
  for (auto _ : st) {
    const char* p = t.storage[i++ % kFiles].c_str();
    benchmark::DoNotOptimize(::lstat(p, &s));
    benchmark::DoNotOptimize(::lgetxattr(p, kLabel, buf, sizeof buf));
    benchmark::DoNotOptimize(::lgetxattr(p, kAcl, buf, sizeof buf));
  }
}
BENCHMARK(BM_PeerFile)->ComputeStatistics("min", fastest);

}  // namespace

int main(int argc, char** argv) {
  tree();  // made before the timing starts
  ::benchmark::Initialize(&argc, argv);
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return nuvaro::file::RemoveAll(tree().root) ? 0 : 1;
}
