// The gateway mounted for real and driven with ordinary file operations.
// Every test starts the harness in a process of its own over a fresh
// scratch database and storage folder; modes come from tbl_user and
// tbl_folder rows written before the start.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/path/path.h"
#include "platform/strings/strings.h"
#include "tests/fuse/mount_fixture.h"
#include "tests/support/tempdir.h"

namespace nuvaro::fusetest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSignature = "nuvaro Crypto v1.0.0    ";
constexpr const char* kTen = "0123456789";
// Storage on a small tmpfs, for the tests that fill it.
constexpr size_t kDisk = size_t{8} << 20;

std::string Random(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// What the storage holds for plaintext p: the header, then p encrypted with
// PKCS#7 padding by an independent implementation (none for the empty file).
std::string ContainerOf(const std::string& p) {
  std::string out = kSignature;
  uint64_t n = p.size();
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  if (p.empty()) return out;
  const Outcome o = Command({"openssl", "enc", "-aes-128-ecb", "-nosalt", "-K", kKeyHex}, p);
  EXPECT_EQ(o.status, 0) << o.err;
  return out + o.out;
}

// The errno of a call, 0 on success.
int Errno(int r) { return r < 0 ? errno : 0; }

int StatErr(const std::string& p) {
  struct stat st;
  return Errno(::stat(p.c_str(), &st));
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

off_t SizeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// Reads the whole file through its own descriptor.
std::string ReadAll(const std::string& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<open " + std::string(std::strerror(errno)) + ">";
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      out = "<read " + std::string(std::strerror(errno)) + ">";
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Runs fn in a child process as uid/gid without supplementary groups;
// answers what fn answered (an errno, 0 for success).
int AsUser(uid_t uid, gid_t gid, const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(120);
    ::_exit(fn());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 121;
}

uid_t UidOf(const char* name) {
  const struct passwd* pw = ::getpwnam(name);
  return pw != nullptr ? pw->pw_uid : static_cast<uid_t>(-1);
}

// An id that no account and no group of this machine has, used as both uid
// and gid: a caller who owns nothing, as any user of a shared folder but root.
uid_t UnusedId() {
  for (uid_t id = 61000; id < 65000; ++id) {
    if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr) return id;
  }
  return static_cast<uid_t>(-1);
}

// Runs a program as uid and gid id, without supplementary groups.
Outcome CommandAs(uid_t id, std::vector<std::string> argv) {
  const std::vector<std::string> as = {"setpriv", fmt::format("--reuid={}", id), fmt::format("--regid={}", id),
                                       "--clear-groups"};
  argv.insert(argv.begin(), as.begin(), as.end());
  return Command(argv);
}

// A POSIX ACL as the system keeps it in system.posix_acl_*: version 2, then
// tag, permission bits and id of each entry (~0 for entries without one).
struct AclEntry {
  uint16_t tag, perm;
  uint32_t id;
};
constexpr uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclMask = 0x10, kAclOther = 0x20;
std::string PosixAcl(std::initializer_list<AclEntry> entries) {
  const uint32_t version = 2;
  std::string out(reinterpret_cast<const char*>(&version), 4);
  for (const AclEntry& e : entries) {
    char b[8];
    std::memcpy(b, &e.tag, 2);
    std::memcpy(b + 2, &e.perm, 2);
    std::memcpy(b + 4, &e.id, 4);
    out.append(b, 8);
  }
  return out;
}

// Waits up to the deadline for cond.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MountUnavailable()) GTEST_SKIP() << *why;
    NUVARO_REQUIRE_DB();
  }
  std::unique_ptr<Mount> m_;
};

// ---- data through the mount, plain and encrypted -------------------------------------

class MountDataTest : public MountTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    if (IsSkipped()) return;
    MountConfig cfg;
    cfg.encrypt = GetParam();
    cfg.logLevel = "info";
    m_ = std::make_unique<Mount>(cfg);
    m_->SharedFolder("edit", "EDIT");
  }
  bool Encrypted() const { return GetParam(); }
  // What the storage must hold for the plaintext p.
  std::string Stored(const std::string& p) const { return Encrypted() ? ContainerOf(p) : p; }
};

TEST_P(MountDataTest, CopiesKeepEveryByte) {
  ASSERT_TRUE(m_->Start());
  testsupport::TempDir src;
  const std::vector<size_t> sizes = {0, 15, 16, 17, 4095, 4097, 131073, (size_t{1} << 20) + 5};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    const std::string data = Random(n, static_cast<uint32_t>(n));
    const std::string local = src.Sub(std::to_string(n));
    WriteFile(local, data);
    const std::string name = "shared/edit/f" + std::to_string(n);
    const Outcome o = Command({"cp", local, m_->M(name)});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(ReadAll(m_->M(name)) == data);
    EXPECT_TRUE(ReadFile(m_->S(name)) == Stored(data));
  }
  // Once the kernel's cached attributes are gone, the sizes come from the
  // gateway: the plaintext sizes.
  std::this_thread::sleep_for(1200ms);
  for (size_t n : sizes) {
    EXPECT_EQ(SizeOf(m_->M("shared/edit/f" + std::to_string(n))), static_cast<off_t>(n)) << n;
  }
  // And the copies come back out alike.
  const Outcome o = Command({"cp", m_->M("shared/edit/f131073"), src.Sub("back")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(ReadFile(src.Sub("back")) == Random(131073, 131073));
}

TEST_P(MountDataTest, ShellOverwriteKeepsOnlyTheNewBytes) {
  ASSERT_TRUE(m_->Start());
  const std::string name = "shared/edit/note.txt";
  const std::string hundred = Random(100, 7);
  WriteFile(m_->M(name), hundred);
  ASSERT_TRUE(ReadFile(m_->S(name)) == Stored(hundred));

  const Outcome o = Sh("printf abcd > '" + m_->M(name) + "'");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ReadAll(m_->M(name)), "abcd");
  EXPECT_EQ(SizeOf(m_->M(name)), 4);
  EXPECT_TRUE(ReadFile(m_->S(name)) == Stored("abcd"));
}

TEST_P(MountDataTest, TwoHandlesOnOneFileAgree) {
  ASSERT_TRUE(m_->Start());
  const std::string p = m_->M("shared/edit/two.bin");
  const int a = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(a, 0) << std::strerror(errno);
  const int b = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(b, 0) << std::strerror(errno);

  const std::string first = Random(100, 1), second = Random(50, 2), third = Random(20, 3);
  ASSERT_EQ(::pwrite(a, first.data(), first.size(), 0), 100);
  ASSERT_EQ(::pwrite(b, second.data(), second.size(), 100), 50);
  EXPECT_EQ(::fsync(a), 0) << std::strerror(errno);
  EXPECT_TRUE(ReadFile(m_->S("shared/edit/two.bin")) == Stored(first + second));

  // Cut through one handle, carry on through the other: the second sees
  // the cut and writes after it.
  ASSERT_EQ(::ftruncate(a, 30), 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(b, third.data(), third.size(), 30), 20);
  EXPECT_EQ(::fdatasync(b), 0) << std::strerror(errno);
  ::close(a);
  ::close(b);
  const std::string want = first.substr(0, 30) + third;
  EXPECT_TRUE(ReadFile(m_->S("shared/edit/two.bin")) == Stored(want));
  EXPECT_TRUE(ReadAll(p) == want);
}

TEST_P(MountDataTest, ReadsAndWritesAtAnyOffset) {
  ASSERT_TRUE(m_->Start());
  const std::string p = m_->M("shared/edit/offsets.bin");
  // Writes out of order, unaligned, one across a 128 KiB request edge and
  // one past the end that leaves a hole.
  std::string want(300001, '\0');
  struct Piece {
    size_t at, len;
    uint32_t seed;
  };
  const Piece pieces[] = {{1000, 5000, 1}, {0, 3, 2}, {131000, 200000 - 131000, 3}, {250001, 50000, 4}, {2, 10, 5}};
  {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (const Piece& c : pieces) {
      const std::string data = Random(c.len, c.seed);
      ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(c.at)), static_cast<ssize_t>(c.len))
          << c.at << " " << std::strerror(errno);
      want.replace(c.at, c.len, data);
    }
    ASSERT_EQ(::close(fd), 0);
  }
  EXPECT_TRUE(ReadFile(m_->S("shared/edit/offsets.bin")) == Stored(want));

  // A fresh open drops the kernel's cached pages: every read below reaches
  // the gateway.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct Read {
    off_t at;
    size_t len, got;
  };
  const Read reads[] = {
      {0, 300001, 300001},     // whole file in one call
      {299991, 4096, 10},      // short at the end
      {300001, 4096, 0},       // at the end
      {400000, 4096, 0},       // past it
      {131071, 2, 2},          // across a request edge
      {200000, 50001, 50001},  // the hole reads as zeros
  };
  std::string buf(1 << 20, 'x');
  for (const Read& r : reads) {
    SCOPED_TRACE(r.at);
    EXPECT_EQ(::pread(fd, buf.data(), r.len, r.at), static_cast<ssize_t>(r.got)) << std::strerror(errno);
    if (r.got > 0) {
      EXPECT_TRUE(buf.compare(0, r.got, want, static_cast<size_t>(r.at), r.got) == 0);
    }
  }
  ::close(fd);
}

// Readers of one file at once: the kernel's read-ahead of each sends several
// requests side by side, which the workers answer in any order. Every reader
// gets every byte, whatever its step, direction and the block edges it cuts.
TEST_P(MountDataTest, ReadersSideBySideGetEveryByte) {
  ASSERT_TRUE(m_->Start());
  const size_t n = (size_t{3} << 20) + 7;
  const std::string want = Random(n, 11);
  const std::string p = m_->M("shared/edit/many-readers.bin");
  WriteFile(p, want);
  struct Reader {
    size_t step;
    bool backwards;
  };
  const Reader readers[] = {{131072, false},     {1 << 20, false},    {4097, false}, {131072 + 16, false},
                            {131072 - 1, false}, {131072 + 16, true}, {65536, true}, {1, false}};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (const Reader& r : readers) {
    threads.emplace_back([&, r] {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ++bad;
        return;
      }
      // The one-byte reader covers the edges around each request only.
      std::vector<size_t> at;
      if (r.step == 1) {
        for (size_t e = 131072; e < n; e += 131072) {
          for (size_t k = e - 17; k < std::min(e + 17, n); ++k) at.push_back(k);
        }
        at.push_back(n - 1);
        at.push_back(n);
      } else {
        for (size_t o = 0; o < n; o += r.step) at.push_back(o);
        if (r.backwards) std::reverse(at.begin(), at.end());
      }
      std::string buf(r.step, '\0');
      for (size_t o : at) {
        const size_t expect = std::min(r.step, n - o);
        const ssize_t got = ::pread(fd, buf.data(), r.step, static_cast<off_t>(o));
        if (got != static_cast<ssize_t>(expect) || buf.compare(0, expect, want, o, expect) != 0) {
          ADD_FAILURE() << "step " << r.step << " at " << o << " got " << got;
          ++bad;
          break;
        }
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(ReadFile(m_->S("shared/edit/many-readers.bin")) == Stored(want));
}

TEST_P(MountDataTest, RemovedOpenFileEndsInTheTrash) {
  ASSERT_TRUE(m_->Start());
  const std::string data = Random(5000, 9);
  const int fd = ::open(m_->M("shared/edit/open.bin").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), 5000);
  ASSERT_EQ(::unlink(m_->M("shared/edit/open.bin").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::close(fd), 0);

  EXPECT_FALSE(Exists(m_->S("shared/edit/open.bin")));
  // The kernel tells the last close after close() has returned.
  EXPECT_TRUE(Eventually([&] { return ReadFile(m_->S("shared/edit/Trash/open.bin")) == Stored(data); }));
  // Nothing hides beside it under a name the trash would skip.
  const Outcome ls = Command({"ls", "-A", m_->S("shared/edit")});
  EXPECT_EQ(ls.out.find(".fuse_hidden"), std::string::npos) << ls.out;
}

// A file removed while open that a killed server left under libfuse's
// hidden name reaches the trash at the next start, under a name that says
// what it is (its own is not known any more), and is never listed hidden.
TEST_P(MountDataTest, OpenFileRemovedBeforeAKillReachesTheTrashAtTheNextStart) {
  ASSERT_TRUE(m_->Start());
  const std::string data = Random(5000, 31);
  const int fd = ::open(m_->M("shared/edit/open.bin").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, data.data(), data.size()), 5000);
  ASSERT_EQ(Errno(::unlink(m_->M("shared/edit/open.bin").c_str())), 0);
  m_->Kill();
  ::close(fd);
  ASSERT_TRUE(Eventually([&] { return !IsMounted(m_->MountPoint()); }));
  const Outcome left = Command({"ls", "-A", m_->S("shared/edit")});
  ASSERT_TRUE(left.out.starts_with(".fuse_hidden") && left.out.size() == 12 + 16 + 1) << left.out;
  const std::string hidden = left.out.substr(0, 28);

  const time_t restart = ::time(nullptr);
  ASSERT_TRUE(m_->Start());
  const std::string kept = m_->S("shared/edit/Trash/deleted-while-open-" + hidden.substr(12));
  EXPECT_TRUE(ReadFile(kept) == Stored(data));
  EXPECT_FALSE(Exists(m_->S("shared/edit/" + hidden)));
  EXPECT_EQ(Command({"ls", "-A", m_->M("shared/edit")}).out, "Trash\n");
  // Its time in the trash counts from its delivery.
  struct stat st;
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_GE(st.st_mtime, restart);
  EXPECT_TRUE(ReadAll(m_->M("shared/edit/Trash/deleted-while-open-" + hidden.substr(12))) == data);
}

TEST_P(MountDataTest, SizesAndTimesAreWhole) {
  // A sparse plain file in the storage (encryption converts it on open).
  const std::string sparse = m_->S("shared/edit/sparse.bin");
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "end", 3, 8 << 20), 3);
    ::close(fd);
  }
  ASSERT_TRUE(m_->Start());
  WriteFile(m_->M("shared/edit/full.bin"), Random(100000, 5));
  const Outcome touch = Command({"touch", "-d", "2021-02-03 04:05:06.123456789", m_->M("shared/edit/full.bin")});
  ASSERT_EQ(touch.status, 0) << touch.err;
  std::this_thread::sleep_for(1200ms);  // the kernel's cached attributes gone

  for (const char* rel : {"shared/edit/full.bin", "shared/edit/sparse.bin", "shared/edit"}) {
    SCOPED_TRACE(rel);
    if (Encrypted() && std::string(rel) == "shared/edit/sparse.bin") continue;
    struct stat viaMount, stored;
    ASSERT_EQ(::stat(m_->M(rel).c_str(), &viaMount), 0);
    ASSERT_EQ(::stat(m_->S(rel).c_str(), &stored), 0);
    EXPECT_EQ(viaMount.st_blocks, stored.st_blocks);
    EXPECT_GT(viaMount.st_blocks, 0);
    EXPECT_EQ(viaMount.st_blksize, stored.st_blksize);
    EXPECT_EQ(viaMount.st_mtim.tv_nsec, stored.st_mtim.tv_nsec);
    EXPECT_EQ(viaMount.st_atim.tv_nsec, stored.st_atim.tv_nsec);
    EXPECT_EQ(viaMount.st_ctim.tv_nsec, stored.st_ctim.tv_nsec);
  }
  struct stat st;
  ASSERT_EQ(::stat(m_->M("shared/edit/full.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  if (!Encrypted()) {
    // 8 MiB long, a few KiB on disk: du and tar --sparse see the holes.
    ASSERT_EQ(::stat(m_->M("shared/edit/sparse.bin").c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    const Outcome du = Command({"du", "-k", m_->M("shared/edit/full.bin")});
    EXPECT_EQ(du.status, 0) << du.err;
    EXPECT_GE(std::stol(du.out), 97) << du.out;
  }
}

TEST_P(MountDataTest, ReadingMovesNoChangeTime) {
  WriteFile(m_->S("shared/edit/a.txt"), kTen, 0666);
  WriteFile(m_->S("shared/edit/b.txt"), Random(70000, 3), 0666);
  ASSERT_TRUE(m_->Start());
  // The first open may convert (encryption on): the change time counts
  // from there.
  for (const char* f : {"a.txt", "b.txt"}) ASSERT_EQ(ReadAll(m_->M(std::string("shared/edit/") + f)).empty(), false);
  std::this_thread::sleep_for(1200ms);  // attributes the kernel cached before a conversion gone
  struct stat before, after;
  ASSERT_EQ(::stat(m_->S("shared/edit/a.txt").c_str(), &before), 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ReadAll(m_->M("shared/edit/a.txt")), kTen);
  ASSERT_EQ(::stat(m_->S("shared/edit/a.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  // tar reads every file and checks its change time afterwards.
  testsupport::TempDir out;
  const Outcome tar = Sh("tar -cf '" + out.Sub("a.tar") + "' -C '" + m_->M("shared") + "' edit");
  EXPECT_EQ(tar.status, 0) << tar.err;
  EXPECT_EQ(tar.err.find("changed as we read it"), std::string::npos) << tar.err;
}

TEST_P(MountDataTest, NothingLeavesTheStorageThroughALink) {
  testsupport::TempDir out;
  WriteFile(out.Sub("secret.txt"), "secret");
  ASSERT_EQ(::setxattr(out.Sub("secret.txt").c_str(), "user.x", "out", 3, 0), 0);
  m_->UserFolder("daemon", "EDIT", "ADMIN");
  WriteFile(m_->S("shared/edit/f.txt"), kTen);
  ASSERT_EQ(::setxattr(m_->S("shared/edit/f.txt").c_str(), "user.x", "in", 2, 0), 0);
  // Out of the storage: absolute, relative, in the middle and at the end.
  ASSERT_EQ(::symlink(out.Path().c_str(), m_->S("shared/edit/abs").c_str()), 0);
  std::string up;  // from storage/shared/edit up to "/"
  const std::string from = m_->S("shared/edit");
  for (char c : from) up += c == '/' ? "../" : "";
  ASSERT_EQ(::symlink((up + out.Path().substr(1)).c_str(), m_->S("shared/edit/rel").c_str()), 0);
  ASSERT_EQ(::symlink(out.Sub("secret.txt").c_str(), m_->S("shared/edit/file").c_str()), 0);
  // Inside it, as an administrator's folder has them.
  ASSERT_EQ(::symlink(m_->S("users").c_str(), m_->S("users/daemon/users").c_str()), 0);
  ASSERT_EQ(::symlink("../../shared", m_->S("users/daemon/shared").c_str()), 0);
  ASSERT_TRUE(m_->Start());

  for (const std::string rel : {"shared/edit/abs/secret.txt", "shared/edit/rel/secret.txt", "shared/edit/file"}) {
    SCOPED_TRACE(rel);
    const std::string p = m_->M(rel);
    EXPECT_EQ(StatErr(p), EACCES);
    EXPECT_EQ(Errno(::open(p.c_str(), O_RDONLY | O_CLOEXEC)), EACCES);
    EXPECT_EQ(Errno(::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)), EACCES);
    EXPECT_EQ(Errno(::truncate(p.c_str(), 0)), EACCES);
    EXPECT_EQ(Errno(::unlink(p.c_str())), EACCES);
    EXPECT_EQ(Errno(::rename(p.c_str(), m_->M("shared/edit/took").c_str())), EACCES);
    EXPECT_EQ(Errno(::setxattr(p.c_str(), "user.x", "1", 1, 0)), EACCES);
    char buf[16];
    EXPECT_EQ(Errno(static_cast<int>(::getxattr(p.c_str(), "user.x", buf, sizeof buf))), EACCES);
    EXPECT_EQ(Errno(static_cast<int>(::listxattr(p.c_str(), buf, sizeof buf))), EACCES);
    EXPECT_EQ(Errno(::utimensat(AT_FDCWD, p.c_str(), nullptr, 0)), EACCES);
    EXPECT_EQ(Errno(::chmod(p.c_str(), 0777)), EACCES);
  }
  for (const std::string rel : {"shared/edit/abs", "shared/edit/rel"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(Errno(::open((m_->M(rel) + "/new.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), EACCES);
    EXPECT_EQ(Errno(::mkdir((m_->M(rel) + "/d").c_str(), 0755)), EACCES);
    EXPECT_EQ(Errno(::rename(m_->M("shared/edit/f.txt").c_str(), (m_->M(rel) + "/f.txt").c_str())), EACCES);
    const Outcome ls = Command({"ls", m_->M(rel) + "/"});
    EXPECT_NE(ls.status, 0);
  }
  EXPECT_EQ(ReadFile(out.Sub("secret.txt")), "secret");
  EXPECT_EQ(Command({"ls", "-A", out.Path()}).out, "secret.txt\n");
  EXPECT_TRUE(Exists(m_->S("shared/edit/f.txt")));

  // Links that stay inside are followed.
  EXPECT_EQ(ReadAll(m_->M("users/daemon/shared/edit/f.txt")), kTen);
  EXPECT_EQ(ReadAll(m_->M("users/daemon/users/daemon/shared/edit/f.txt")), kTen);
  char x[16];
  EXPECT_EQ(::getxattr(m_->M("users/daemon/shared/edit/f.txt").c_str(), "user.x", x, sizeof x), 2);
  EXPECT_EQ(std::string(x, 2), "in");
  ASSERT_EQ(m_->Unmount(), 0);
  EXPECT_NE(m_->LogText().find("refused to leave the storage"), std::string::npos);
}

TEST_P(MountDataTest, DeepPathsAsLongAsTheKernelTakes) {
  ASSERT_TRUE(m_->Start());
  // Relative to an open folder the kernel takes paths of any depth; the
  // gateway sees them whole from the mount's root.
  std::vector<int> dirs = {::open(m_->M("shared/edit").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(dirs.back(), 0);
  // Taken down again level by level: no path to it fits the system's limit.
  struct Chain {
    std::vector<int>& dirs;
    std::string name;
    ~Chain() {
      for (size_t i = dirs.size(); i-- > 1;) {
        ::close(dirs[i]);
        ::unlinkat(dirs[i - 1], name.c_str(), AT_REMOVEDIR);
      }
      ::close(dirs[0]);
    }
  } chain{dirs, std::string(200, 'd')};
  const std::string& name = chain.name;
  size_t depth = std::string("/shared/edit").size();
  while (4090 - depth - 1 > 250) {  // until the last name fits in 255 bytes
    ASSERT_EQ(::mkdirat(dirs.back(), name.c_str(), 0755), 0) << depth << " " << std::strerror(errno);
    const int next = ::openat(dirs.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << depth << " " << std::strerror(errno);
    dirs.push_back(next);
    depth += 1 + name.size();
  }
  const int dir = dirs.back();
  // ".tmp": deleted outright, no trash copy as deep.
  const std::string leaf = std::string(4090 - depth - 1 - 4, 'f') + ".tmp";
  const int fd = ::openat(dir, leaf.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, kTen, 10), 10);
  ::close(fd);
  char buf[16] = {};
  const int rd = ::openat(dir, leaf.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(rd, 0) << std::strerror(errno);
  EXPECT_EQ(::read(rd, buf, sizeof buf), 10);
  EXPECT_EQ(std::string(buf, 10), kTen);
  ::close(rd);
  EXPECT_EQ(Errno(::unlinkat(dir, leaf.c_str(), 0)), 0);
}

TEST_P(MountDataTest, OpenFilesOutliveTheirNames) {
  ASSERT_TRUE(m_->Start());
  const std::string tmp = m_->M("shared/edit/scratch.bin");
  const std::string data = Random(5000, 12);
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, data.data(), data.size()), 5000);
  ASSERT_EQ(Errno(::unlink(tmp.c_str())), 0);
  EXPECT_EQ(StatErr(tmp), ENOENT);

  // Everything a program does with a descriptor whose name is gone.
  char buf[8192];
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 5000);
  EXPECT_TRUE(std::string(buf, 5000) == data);
  EXPECT_EQ(::pwrite(fd, "HEAD", 4, 0), 4);
  EXPECT_EQ(Errno(::fsync(fd)), 0);
  struct stat st;
  ASSERT_EQ(Errno(::fstat(fd, &st)), 0);
  EXPECT_EQ(st.st_size, 5000);
  EXPECT_EQ(Errno(::ftruncate(fd, 3000)), 0);
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 3000);
  ASSERT_EQ(Errno(::fstat(fd, &st)), 0);
  EXPECT_EQ(st.st_size, 3000);
  const std::string want = "HEAD" + data.substr(4, 2996);
  const Outcome cat = Command({"cat", "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd)});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_TRUE(cat.out == want);
  // The name it hides under is nobody's to see.
  EXPECT_EQ(Command({"ls", "-A", m_->M("shared/edit")}).out, "");
  ::close(fd);
  // At the last close it goes to the trash under its own name.
  EXPECT_TRUE(Eventually([&] { return Exists(m_->S("shared/edit/Trash/scratch.bin")); }));
  EXPECT_TRUE(ReadFile(m_->S("shared/edit/Trash/scratch.bin")) == Stored(want));
  EXPECT_EQ(Command({"ls", "-A", m_->S("shared/edit")}).out, "Trash\n");

  // A file replaced by a rename while open: its readers keep the old
  // content, and the old version reaches the trash.
  const std::string oldData = Random(3000, 13), newData = Random(2000, 14);
  WriteFile(m_->M("shared/edit/b.txt"), oldData);
  WriteFile(m_->M("shared/edit/a.txt"), newData);
  const int old = ::open(m_->M("shared/edit/b.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  ASSERT_EQ(Errno(::rename(m_->M("shared/edit/a.txt").c_str(), m_->M("shared/edit/b.txt").c_str())), 0);
  EXPECT_EQ(::pread(old, buf, sizeof buf, 0), 3000);
  EXPECT_TRUE(std::string(buf, 3000) == oldData);
  ASSERT_EQ(Errno(::fstat(old, &st)), 0);
  EXPECT_EQ(st.st_size, 3000);
  EXPECT_TRUE(ReadAll(m_->M("shared/edit/b.txt")) == newData);
  ::close(old);
  EXPECT_TRUE(Eventually([&] { return Exists(m_->S("shared/edit/Trash/b.txt")); }));
  EXPECT_TRUE(ReadFile(m_->S("shared/edit/Trash/b.txt")) == Stored(oldData));
  EXPECT_EQ(Command({"ls", "-A", m_->M("shared/edit")}).out, "Trash\nb.txt\n");
}

// Sizes no file can have are refused as the storage's own filesystem refuses
// them, and change nothing: too big, not an I/O error.
TEST_P(MountDataTest, ImpossibleSizesAreTooBig) {
  ASSERT_TRUE(m_->Start());
  const std::string data = Random(100, 21);
  WriteFile(m_->M("shared/edit/big.bin"), data);
  const std::string stored = ReadFile(m_->S("shared/edit/big.bin"));
  // The oracle: the same calls on a file of the storage's filesystem itself.
  const std::string beside = m_->StorageDir() + "/../beside.bin";
  WriteFile(beside, data);
  constexpr off_t kMax = std::numeric_limits<off_t>::max();
  struct Case {
    const char* what;
    std::function<int(const std::string&)> call;
  };
  const Case cases[] = {
      {"truncate to the largest offset", [](const std::string& p) { return Errno(::truncate(p.c_str(), kMax)); }},
      {"truncate just below it", [](const std::string& p) { return Errno(::truncate(p.c_str(), kMax - 40)); }},
      {"write ending at the largest offset",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
         const int err = Errno(static_cast<int>(::pwrite(fd, "abcd", 4, kMax - 4)));
         ::close(fd);
         return err;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int own = c.call(beside);
    ASSERT_NE(own, 0) << "the storage's filesystem takes it";
    EXPECT_EQ(c.call(m_->M("shared/edit/big.bin")), Encrypted() ? EFBIG : own);
    EXPECT_TRUE(ReadFile(m_->S("shared/edit/big.bin")) == stored);
    EXPECT_TRUE(ReadAll(m_->M("shared/edit/big.bin")) == data);
  }
  ::unlink(beside.c_str());
}

// A server killed with files still open leaves in the storage everything it
// answered before: the contents and, in a container, the size in its header.
TEST_P(MountDataTest, KilledServerLeavesEveryAnsweredWrite) {
  ASSERT_TRUE(m_->Start());
  struct Op {
    off_t at;
    size_t len;  // 0: a truncate to `at`
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
  };
  constexpr size_t kReq = 131072;  // the largest request the kernel sends
  const Case cases[] = {
      {"appends.bin", {{0, 15}, {15, 1}, {16, 16}, {32, 17}, {49, kReq - 49}, {kReq, kReq}, {2 * kReq, 5}}},
      {"requests.bin", {{0, 3 * kReq + 17}}},
      {"gap.bin", {{0, 10}, {100000, 20}}},
      {"inside.bin", {{0, 5000}, {100, 50}, {4990, 10}}},
      {"over-end.bin", {{0, 100}, {90, 20}, {120, 0}, {200, 16}}},
      {"cut.bin", {{0, kReq + 40}, {33, 0}, {33, 10}}},
  };
  std::vector<int> fds;
  std::vector<std::string> wants;
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::open(m_->M(std::string("shared/edit/") + c.name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    fds.push_back(fd);
    std::string want;
    for (const Op& op : c.ops) {
      if (op.len == 0) {
        ASSERT_EQ(Errno(::ftruncate(fd, op.at)), 0);
        want.resize(static_cast<size_t>(op.at));
        continue;
      }
      const std::string data = Random(op.len, ++seed);
      ASSERT_EQ(::pwrite(fd, data.data(), data.size(), op.at), static_cast<ssize_t>(op.len)) << std::strerror(errno);
      if (want.size() < op.at + op.len) want.resize(op.at + op.len);
      want.replace(static_cast<size_t>(op.at), op.len, data);
    }
    wants.push_back(want);
  }
  m_->Kill();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(ReadFile(m_->S(std::string("shared/edit/") + cases[i].name)) == Stored(wants[i]));
    ::close(fds[i]);
  }
}

// Deletions through the mount where a file and a folder meet at one trash
// path: nothing in the trash is lost, the folder keeps the path and the file
// goes beside it under the first free numbered name, cut to fit where the
// name is long; a file deleted again replaces its earlier copy (one version
// per path), also the one beside a folder, after a restart too.
TEST_P(MountDataTest, TrashKeepsFileAndFolderThatMeetAtOnePath) {
  ASSERT_TRUE(m_->Start());
  // Steps below the case's own folder: "+rel=data" writes a file, "-rel"
  // deletes one, "+rel/" makes a folder, "-rel/" removes one; "^rel" takes
  // rel out of the trash (the cleaner), "!" mounts again.
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::map<std::string, std::string> trash;  // every file in its trash after
  };
  // Names too long for a number: 254 bytes with an extension, 255 bytes, 85
  // CJK characters (255 bytes); each with the numbered name it gets.
  std::string cjk85, cjk84;
  for (int i = 0; i < 85; ++i) cjk85 += "\xe6\x96\x87";
  for (int i = 0; i < 84; ++i) cjk84 += "\xe6\x96\x87";
  const std::pair<std::string, std::string> longNames[] = {
      {std::string(250, 'n') + ".txt", std::string(249, 'n') + ".txt-2"},
      {std::string(255, 'm'), std::string(253, 'm') + "-2"},
      {cjk85, cjk84 + "-2"},
  };
  Case folderFirst{"long names, folder then file", {}, {}};
  Case fileFirst{"long names, file then folder", {}, {}};
  for (const auto& [n, numbered] : longNames) {
    folderFirst.steps.insert(folderFirst.steps.end(), {"+" + n + "/", "+" + n + "/b=b", "-" + n + "/b", "-" + n + "/",
                                                       "+" + n + "=file", "-" + n});
    folderFirst.trash[n + "/b"] = "b";
    folderFirst.trash[numbered] = "file";
    fileFirst.steps.insert(fileFirst.steps.end(),
                           {"+" + n + "=file", "-" + n, "+" + n + "/", "+" + n + "/y=y", "-" + n + "/y"});
    fileFirst.trash[n + "/y"] = "y";
    fileFirst.trash[numbered] = "file";
  }
  const Case cases[] = {
      {"folder then file",
       {"+a/", "+a/b=b", "+a/c=c", "-a/b", "-a/c", "-a/", "+a=file a", "-a"},
       {{"a/b", "b"}, {"a/c", "c"}, {"a-2", "file a"}}},
      {"file then folder", {"+x=file x", "-x", "+x/", "+x/y=y", "-x/y"}, {{"x/y", "y"}, {"x-2", "file x"}}},
      {"numbered name taken",
       {"+a-2=genuine", "-a-2", "+a/", "+a/b=b", "-a/b", "-a/", "+a=file a", "-a"},
       {{"a/b", "b"}, {"a-2", "genuine"}, {"a-3", "file a"}}},
      {"same type", {"+f=first", "-f", "+f=second", "-f"}, {{"f", "second"}}},
      {"file again beside the folder",
       {"+a/", "+a/b=b", "-a/b", "-a/", "+a=1", "-a", "+a=2", "-a", "!", "+a=3", "-a"},
       {{"a/b", "b"}, {"a-2", "3"}}},
      {"file again, a real a-2 stays",
       {"+a-2=genuine", "-a-2", "+a/", "+a/b=b", "-a/b", "-a/", "+a=1", "-a", "!", "+a=2", "-a"},
       {{"a/b", "b"}, {"a-2", "genuine"}, {"a-3", "2"}}},
      {"file then folder, again",
       {"+x=1", "-x", "+x/", "+x/y=y", "-x/y", "-x/", "^x", "!", "+x=2", "-x", "+x/", "+x/z=z", "-x/z"},
       {{"x/z", "z"}, {"x-2", "2"}}},
      folderFirst,
      fileFirst,
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string top = fmt::format("shared/edit/{}", c.name);
    ASSERT_EQ(Errno(::mkdir(m_->M(top).c_str(), 0755)), 0);
    for (const std::string& step : c.steps) {
      SCOPED_TRACE(step);
      if (step == "!") {
        ASSERT_EQ(m_->Unmount(), 0);
        ASSERT_TRUE(m_->Start());
        continue;
      }
      if (step[0] == '^') {
        std::filesystem::remove_all(m_->S("shared/edit/Trash/" + c.name + "/" + step.substr(1)));
        continue;
      }
      const bool dir = step.ends_with('/');
      const size_t eq = step.find('=');
      const std::string rel = top + "/" + step.substr(1, std::min(eq, step.size() - (dir ? 1 : 0)) - 1);
      if (step[0] == '+' && dir) {
        ASSERT_EQ(Errno(::mkdir(m_->M(rel).c_str(), 0755)), 0);
      } else if (step[0] == '+') {
        WriteFile(m_->M(rel), step.substr(eq + 1));
      } else if (dir) {
        ASSERT_EQ(Errno(::rmdir(m_->M(rel).c_str())), 0);
      } else {
        ASSERT_EQ(Errno(::unlink(m_->M(rel).c_str())), 0);
        // The kernel sends the close of a file written just now after
        // close(2) has returned: one still open reaches the trash at that
        // close, and its folder empties then.
        ASSERT_TRUE(Eventually([&] {
          return !Exists(m_->S(rel)) &&
                 Command({"ls", "-A", path::Dir(m_->S(rel))}).out.find(".fuse_hidden") == std::string::npos;
        }));
      }
    }
    // Every file of the trash, read through the mount, and nothing else.
    const std::string trash = m_->M("shared/edit/Trash/" + c.name);
    const Outcome found = Command({"find", trash, "-type", "f", "-printf", "%P\n"});
    std::map<std::string, std::string> got;
    for (std::string_view rel : strings::Fields(found.out))
      got[std::string(rel)] = ReadAll(trash + "/" + std::string(rel));
    EXPECT_EQ(got, c.trash);
  }
}

INSTANTIATE_TEST_SUITE_P(Mount, MountDataTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Encrypted" : "Plain"; });

TEST_F(MountTest, PlainFileIsConvertedOnFirstOpen) {
  MountConfig cfg;
  cfg.encrypt = true;
  m_ = std::make_unique<Mount>(cfg);
  m_->SharedFolder("edit", "EDIT");
  const std::string data = Random(3000, 11);
  WriteFile(m_->S("shared/edit/old.bin"), data);
  ASSERT_TRUE(m_->Start());
  EXPECT_TRUE(ReadAll(m_->M("shared/edit/old.bin")) == data);
  EXPECT_TRUE(ReadFile(m_->S("shared/edit/old.bin")) == ContainerOf(data));
  EXPECT_EQ(SizeOf(m_->M("shared/edit/old.bin")), 3000);
}

TEST_F(MountTest, StorageAndTempAreTheServersAlone) {
  m_ = std::make_unique<Mount>(MountConfig{});
  m_->SharedFolder("edit", "EDIT");
  WriteFile(m_->S("shared/edit/f.txt"), kTen, 0666);
  const std::string temp = m_->StorageDir() + "/../temp";
  // Open to every account for reading, but only root writes there: taken over.
  ASSERT_EQ(::chmod(m_->StorageDir().c_str(), 0755), 0);
  ASSERT_EQ(::chown(m_->StorageDir().c_str(), 0, 1), 0);
  ASSERT_EQ(::chmod(temp.c_str(), 0755), 0);
  ASSERT_TRUE(m_->Start());
  for (const std::string& p : {m_->StorageDir(), temp}) {
    SCOPED_TRACE(p);
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }
  // What lies inside keeps its modes; another account gets in through the
  // mount only.
  struct stat st;
  ASSERT_EQ(::stat(m_->S("shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  const uid_t daemon = UidOf("daemon");
  EXPECT_EQ(AsUser(daemon, daemon, [&] { return StatErr(m_->S("shared/edit/f.txt")); }), EACCES);
  EXPECT_EQ(AsUser(daemon, daemon, [&] { return ::symlink("/etc", m_->S("shared/edit/l").c_str()) ? errno : 0; }),
            EACCES);
  EXPECT_EQ(AsUser(daemon, daemon, [&] { return ReadAll(m_->M("shared/edit/f.txt")) == kTen ? 0 : 1; }), 0);
}

TEST_F(MountTest, ContainerCutShortIsAnError) {
  MountConfig cfg;
  cfg.encrypt = true;
  m_ = std::make_unique<Mount>(cfg);
  m_->SharedFolder("edit", "EDIT");
  // The header says 1000 bytes; the body holds 500 of them.
  WriteFile(m_->S("shared/edit/cut.bin"), ContainerOf(Random(1000, 4)).substr(0, 32 + 500));
  ASSERT_TRUE(m_->Start());
  const int fd = ::open(m_->M("shared/edit/cut.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  char buf[4096];
  EXPECT_EQ(Errno(static_cast<int>(::pread(fd, buf, sizeof buf, 0))), EIO);
  EXPECT_EQ(Errno(static_cast<int>(::pread(fd, buf, 100, 800))), EIO);
  ::close(fd);
  const Outcome cp = Command({"cp", m_->M("shared/edit/cut.bin"), m_->StorageDir() + "/../copy"});
  EXPECT_NE(cp.status, 0);
}

TEST_F(MountTest, ConversionKeepsTimesAndAttributes) {
  MountConfig cfg;
  cfg.encrypt = true;
  m_ = std::make_unique<Mount>(cfg);
  m_->SharedFolder("edit", "EDIT");
  const std::string f = m_->S("shared/edit/doc.txt");
  const std::string data = Random(5000, 8);
  WriteFile(f, data, 0640);
  // A POSIX ACL (owner rw, the user daemon r, group r, mask r, others
  // none), Samba's DOS attributes and NT ACL, a user attribute.
  const std::string acl = PosixAcl({{kAclUserObj, 6, ~0u},
                                    {kAclUser, 4, UidOf("daemon")},
                                    {kAclGroupObj, 4, ~0u},
                                    {kAclMask, 4, ~0u},
                                    {kAclOther, 0, ~0u}});
  const std::vector<std::pair<std::string, std::string>> attrs = {
      {"system.posix_acl_access", acl},
      {"user.DOSATTRIB", std::string("0x20\0\x04\0", 6)},
      {"security.NTACL", std::string("\x04\0ntacl-bytes", 13)},
      {"user.note", "kept"},
  };
  for (const auto& [k, v] : attrs) ASSERT_EQ(::setxattr(f.c_str(), k.c_str(), v.data(), v.size(), 0), 0) << k;
  const struct timespec times[2] = {{1500000000, 111}, {1600000000, 222}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  // What an interrupted conversion leaves: gone at start, and never listed.
  WriteFile(m_->S("shared/edit/.nuvaro-0123456789abcdef.enc.tmp"), "half");
  ASSERT_TRUE(m_->Start());
  EXPECT_FALSE(Exists(m_->S("shared/edit/.nuvaro-0123456789abcdef.enc.tmp")));
  WriteFile(m_->S("shared/edit/.nuvaro-fedcba9876543210.enc.tmp"), "half");

  // The open converts; the times are the file's own until it is read.
  const int fd = ::open(m_->M("shared/edit/doc.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 222);
  EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 111);
  EXPECT_EQ(st.st_uid, 0u);
  ::close(fd);
  EXPECT_TRUE(ReadAll(m_->M("shared/edit/doc.txt")) == data);
  ASSERT_TRUE(ReadFile(f) == ContainerOf(data));
  for (const auto& [k, v] : attrs) {
    SCOPED_TRACE(k);
    char buf[256];
    const ssize_t n = ::getxattr(f.c_str(), k.c_str(), buf, sizeof buf);
    ASSERT_GE(n, 0) << std::strerror(errno);
    if (k != "system.posix_acl_access") {
      EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), v);
    } else {
      EXPECT_EQ(static_cast<size_t>(n), v.size());  // the mask follows the mode an open sets
    }
  }
  const Outcome ls = Command({"ls", "-A", m_->M("shared/edit")});
  EXPECT_EQ(ls.out, "doc.txt\n");
}

// ---- modes -------------------------------------------------------------------------

const std::vector<std::string> kModes = {"EDIT", "READ_ONLY", "ADD_ONLY", "LIST_ONLY", "HIDDEN", "WORM", "DISABLED"};

class MountModeTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    if (IsSkipped()) return;
    m_ = std::make_unique<Mount>(MountConfig{});
    for (const auto& mode : kModes) {
      const std::string dir = "shared/" + strings::ToLowerASCII(mode);
      m_->SharedFolder(strings::ToLowerASCII(mode), mode);
      for (const char* f : {"open.txt", "write.txt", "trunc.txt", "unlink.txt", "rename.txt", "bits.txt"}) {
        WriteFile(m_->S(dir + "/" + f), kTen, 0664);
      }
      ::mkdir(m_->S(dir + "/rmdir.d").c_str(), 0755);
      ::mkdir(m_->S(dir + "/bits.d").c_str(), 0755);
    }
  }
};

enum class Op { Open, Create, Write, Truncate, Unlink, Rename, Mkdir, Rmdir };

const char* OpName(Op op) {
  switch (op) {
    case Op::Open:
      return "open";
    case Op::Create:
      return "create";
    case Op::Write:
      return "write";
    case Op::Truncate:
      return "truncate";
    case Op::Unlink:
      return "unlink";
    case Op::Rename:
      return "rename";
    case Op::Mkdir:
      return "mkdir";
    case Op::Rmdir:
      return "rmdir";
  }
  return "?";
}

TEST_F(MountModeTest, EveryOperationByMode) {
  ASSERT_TRUE(m_->Start());
  // mode, operation -> the errno the caller sees (0: done), and the line
  // that names a refusal.
  struct Case {
    const char* mode;
    Op op;
    int err;
    const char* line;
  };
  const Case cases[] = {
      {"EDIT", Op::Open, 0, ""},
      {"EDIT", Op::Create, 0, ""},
      {"EDIT", Op::Write, 0, ""},
      {"EDIT", Op::Truncate, 0, ""},
      {"EDIT", Op::Unlink, 0, ""},
      {"EDIT", Op::Rename, 0, ""},
      {"EDIT", Op::Mkdir, 0, ""},
      {"EDIT", Op::Rmdir, 0, ""},
      {"READ_ONLY", Op::Open, 0, ""},
      {"READ_ONLY", Op::Create, EPERM, "rejected to create '{dir}/new.txt', svcMode=READ_ONLY"},
      {"READ_ONLY", Op::Write, EPERM, "rejected to write the file '{dir}/write.txt', svcMode=READ_ONLY"},
      {"READ_ONLY", Op::Truncate, EPERM, "[truncate] rejected to truncate '{dir}/trunc.txt', svcMode=READ_ONLY"},
      {"READ_ONLY", Op::Unlink, EPERM, "[unlink] rejected to unlink '{dir}/unlink.txt', svcMode=READ_ONLY"},
      {"READ_ONLY", Op::Rename, EPERM,
       "rejected to rename from '{dir}/rename.txt' to '{dir}/renamed.txt', svcMode=READ_ONLY"},
      {"READ_ONLY", Op::Mkdir, EPERM, "rejected to mkdir '{dir}/new.d', svcMode=READ_ONLY"},
      {"READ_ONLY", Op::Rmdir, EPERM, "rejected to rmdir '{dir}/rmdir.d', svcMode=READ_ONLY"},
      {"ADD_ONLY", Op::Open, 0, ""},
      {"ADD_ONLY", Op::Create, 0, ""},
      {"ADD_ONLY", Op::Write, EPERM, "rejected to write the file '{dir}/write.txt', svcMode=ADD_ONLY"},
      {"ADD_ONLY", Op::Truncate, EPERM, "[truncate] rejected to truncate '{dir}/trunc.txt', svcMode=ADD_ONLY"},
      {"ADD_ONLY", Op::Unlink, EPERM, "[unlink] rejected to unlink '{dir}/unlink.txt', svcMode=ADD_ONLY"},
      {"ADD_ONLY", Op::Rename, EPERM, "svcMode=ADD_ONLY"},
      {"ADD_ONLY", Op::Mkdir, 0, ""},
      {"ADD_ONLY", Op::Rmdir, EPERM, "rejected to rmdir '{dir}/rmdir.d', svcMode=ADD_ONLY"},
      {"LIST_ONLY", Op::Open, 0, ""},
      {"LIST_ONLY", Op::Create, EPERM, "[create] fail to create file '{dir}/new.txt', svcMode=LIST_ONLY"},
      {"LIST_ONLY", Op::Write, EPERM, "rejected to write the file '{dir}/write.txt', svcMode=LIST_ONLY"},
      {"LIST_ONLY", Op::Truncate, EPERM, "svcMode=LIST_ONLY"},
      {"LIST_ONLY", Op::Unlink, EPERM, "svcMode=LIST_ONLY"},
      {"LIST_ONLY", Op::Rename, EPERM, "svcMode=LIST_ONLY"},
      {"LIST_ONLY", Op::Mkdir, EPERM, "rejected to mkdir '{dir}/new.d', svcMode=LIST_ONLY"},
      {"LIST_ONLY", Op::Rmdir, EPERM, "svcMode=LIST_ONLY"},
      {"HIDDEN", Op::Open, 0, ""},
      {"HIDDEN", Op::Create, 0, ""},
      {"HIDDEN", Op::Write, 0, ""},
      {"HIDDEN", Op::Truncate, 0, ""},
      {"HIDDEN", Op::Unlink, 0, ""},
      {"HIDDEN", Op::Rename, 0, ""},
      {"HIDDEN", Op::Mkdir, 0, ""},
      {"HIDDEN", Op::Rmdir, 0, ""},
      {"WORM", Op::Open, 0, ""},
      {"WORM", Op::Create, 0, ""},
      {"WORM", Op::Write, EPERM, "rejected to write the file '{dir}/write.txt', svcMode=WORM"},
      {"WORM", Op::Truncate, EPERM, "svcMode=WORM"},
      {"WORM", Op::Unlink, EPERM, "[unlink] rejected to unlink '{dir}/unlink.txt', svcMode=WORM"},
      {"WORM", Op::Rename, EPERM, "svcMode=WORM"},
      {"WORM", Op::Mkdir, 0, ""},
      {"WORM", Op::Rmdir, EPERM, "svcMode=WORM"},
      {"DISABLED", Op::Open, ENOENT, ""},
      {"DISABLED", Op::Create, ENOENT, ""},
      {"DISABLED", Op::Write, ENOENT, ""},
      {"DISABLED", Op::Truncate, ENOENT, ""},
      {"DISABLED", Op::Unlink, ENOENT, ""},
      {"DISABLED", Op::Rename, ENOENT, ""},
      {"DISABLED", Op::Mkdir, ENOENT, ""},
      {"DISABLED", Op::Rmdir, ENOENT, ""},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + OpName(c.op));
    const std::string rel = "shared/" + strings::ToLowerASCII(c.mode);
    const std::string mdir = m_->M(rel), sdir = m_->S(rel);
    const bool blanks = std::string(c.mode) == "ADD_ONLY" || std::string(c.mode) == "LIST_ONLY";
    int err = 0;
    switch (c.op) {
      case Op::Open: {
        const int fd = ::open((mdir + "/open.txt").c_str(), O_RDONLY | O_CLOEXEC);
        err = Errno(fd);
        if (fd >= 0) {
          char buf[32] = {};
          const ssize_t n = ::read(fd, buf, sizeof buf);
          ::close(fd);
          EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), blanks ? std::string(10, ' ') : kTen);
        }
        break;
      }
      case Op::Create: {
        const int fd = ::open((mdir + "/new.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        err = Errno(fd);
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(Exists(sdir + "/new.txt"), err == 0);
        break;
      }
      case Op::Write: {
        const int fd = ::open((mdir + "/write.txt").c_str(), O_WRONLY | O_CLOEXEC);
        err = Errno(fd);
        if (fd >= 0) {
          err = Errno(static_cast<int>(::pwrite(fd, "X", 1, 0)));
          ::close(fd);
        }
        EXPECT_EQ(ReadFile(sdir + "/write.txt"), err == 0 ? "X123456789" : kTen);
        break;
      }
      case Op::Truncate:
        err = Errno(::truncate((mdir + "/trunc.txt").c_str(), 3));
        EXPECT_EQ(SizeOf(sdir + "/trunc.txt"), err == 0 ? 3 : 10);
        break;
      case Op::Unlink:
        err = Errno(::unlink((mdir + "/unlink.txt").c_str()));
        EXPECT_EQ(Exists(sdir + "/unlink.txt"), err != 0);
        EXPECT_EQ(Exists(sdir + "/Trash/unlink.txt"), err == 0);
        break;
      case Op::Rename:
        err = Errno(::rename((mdir + "/rename.txt").c_str(), (mdir + "/renamed.txt").c_str()));
        EXPECT_EQ(Exists(sdir + "/rename.txt"), err != 0);
        EXPECT_EQ(Exists(sdir + "/renamed.txt"), err == 0);
        break;
      case Op::Mkdir:
        err = Errno(::mkdir((mdir + "/new.d").c_str(), 0755));
        EXPECT_EQ(Exists(sdir + "/new.d"), err == 0);
        break;
      case Op::Rmdir:
        err = Errno(::rmdir((mdir + "/rmdir.d").c_str()));
        EXPECT_EQ(Exists(sdir + "/rmdir.d"), err != 0);
        break;
    }
    EXPECT_EQ(err, c.err) << std::strerror(err);
    std::string line = c.line;
    if (const size_t at = line.find("{dir}"); at != std::string::npos) line.replace(at, 5, sdir);
    if (const size_t at = line.find("{dir}"); at != std::string::npos) line.replace(at, 5, sdir);
    if (!line.empty()) lines.push_back(line);
  }
  ASSERT_EQ(m_->Unmount(), 0);
  const std::string log = m_->LogText();
  for (const auto& l : lines) EXPECT_NE(log.find(l), std::string::npos) << l;
}

TEST_F(MountModeTest, AttributesFollowTheMode) {
  ASSERT_TRUE(m_->Start());
  struct Case {
    const char* mode;
    mode_t file, dir;
  };
  const Case cases[] = {
      {"EDIT", 0664, 0755},      {"READ_ONLY", 0444, 0444}, {"ADD_ONLY", 0664, 0755},
      {"LIST_ONLY", 0444, 0444}, {"HIDDEN", 0664, 0755},    {"WORM", 0664, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string dir = "shared/" + strings::ToLowerASCII(c.mode);
    struct stat st;
    ASSERT_EQ(::stat(m_->M(dir + "/bits.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | c.file);
    EXPECT_EQ(st.st_size, 10);
    ASSERT_EQ(::stat(m_->M(dir + "/bits.d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | c.dir);
  }
  EXPECT_EQ(StatErr(m_->M("shared/disabled/bits.txt")), ENOENT);
  EXPECT_EQ(StatErr(m_->M("shared/disabled")), ENOENT);

  // Executing needs a path where files may change; folders stay open.
  EXPECT_EQ(Errno(::access(m_->M("shared/edit/bits.txt").c_str(), R_OK)), 0);
  ASSERT_EQ(::chmod(m_->S("shared/worm/bits.txt").c_str(), 0775), 0);
  ASSERT_EQ(::chmod(m_->S("shared/edit/bits.txt").c_str(), 0775), 0);
  EXPECT_EQ(Errno(::access(m_->M("shared/worm/bits.txt").c_str(), X_OK)), EPERM);
  EXPECT_EQ(Errno(::access(m_->M("shared/edit/bits.txt").c_str(), X_OK)), 0);
  EXPECT_EQ(Errno(::access(m_->M("shared/worm/bits.d").c_str(), X_OK)), 0);
}

TEST_F(MountModeTest, ListingsLeaveOutHiddenEntries) {
  m_->UserFolder("daemon", "EDIT", "ADMIN");
  m_->UserFolder("bin", "EDIT", "ADMIN");
  m_->UserFolder("sys", "EDIT", "USER");
  ASSERT_EQ(::symlink(m_->S("users").c_str(), m_->S("users/daemon/users").c_str()), 0);
  ASSERT_TRUE(m_->Start());

  auto list = [](const std::string& dir) {
    std::set<std::string> names;
    const Outcome o = Command({"ls", "-a1", dir});
    EXPECT_EQ(o.status, 0) << o.err;
    size_t i = 0;
    while (i < o.out.size()) {
      const size_t nl = o.out.find('\n', i);
      names.insert(o.out.substr(i, nl - i));
      if (nl == std::string::npos) break;
      i = nl + 1;
    }
    names.erase("");
    return names;
  };
  // A DISABLED folder is named but cannot be entered; a HIDDEN one is not
  // named but can be.
  EXPECT_EQ(list(m_->M("shared")),
            (std::set<std::string>{".", "..", "edit", "read_only", "add_only", "list_only", "worm", "disabled"}));
  EXPECT_EQ(ReadAll(m_->M("shared/hidden/open.txt")), kTen);
  // Inside a HIDDEN folder every entry is hidden alike; its parent is not.
  EXPECT_EQ(list(m_->M("shared/hidden")), (std::set<std::string>{".."}));
  // Administrators' folders do not show inside an administrator's folder.
  EXPECT_EQ(list(m_->M("users/daemon/users")), (std::set<std::string>{".", "..", "sys"}));
}

TEST_F(MountModeTest, SharedAndUserFoldersThemselvesStay) {
  m_->UserFolder("daemon", "EDIT");
  m_->UserFolder("sys", "EDIT");
  ::mkdir(m_->S("shared/edit/sub").c_str(), 0755);
  for (const char* f : {"open.txt", "write.txt", "trunc.txt", "unlink.txt", "rename.txt", "bits.txt"}) {
    ::unlink(m_->S(std::string("shared/hidden/") + f).c_str());
  }
  ::rmdir(m_->S("shared/hidden/rmdir.d").c_str());
  ::rmdir(m_->S("shared/hidden/bits.d").c_str());
  ASSERT_TRUE(m_->Start());
  // Folders whose modes allow it, empty ones included: a folder with a row
  // and a share is not moved or removed through the mount.
  EXPECT_EQ(Errno(::rmdir(m_->M("shared/hidden").c_str())), EPERM);
  EXPECT_EQ(Errno(::rmdir(m_->M("users/sys").c_str())), EPERM);
  EXPECT_EQ(Errno(::rename(m_->M("shared/edit").c_str(), m_->M("shared/hidden").c_str())), EPERM);
  EXPECT_EQ(Errno(::rename(m_->M("users/daemon").c_str(), m_->M("users/sys").c_str())), EPERM);
  EXPECT_EQ(Errno(::rename(m_->M("shared/edit/sub").c_str(), m_->M("shared/hidden").c_str())), EPERM);
  for (const char* rel : {"shared/hidden", "shared/edit/sub", "users/daemon", "users/sys"}) {
    EXPECT_TRUE(Exists(m_->S(rel))) << rel;
  }
  // What lies inside them moves as usual.
  EXPECT_EQ(Errno(::rename(m_->M("shared/edit/sub").c_str(), m_->M("shared/edit/sub2").c_str())), 0);
  EXPECT_EQ(Errno(::rmdir(m_->M("shared/edit/sub2").c_str())), 0);
}

TEST_F(MountModeTest, UserFolderGivesNewEntriesToItsAccount) {
  m_->UserFolder("daemon", "EDIT");
  ASSERT_TRUE(m_->Start());
  const int fd = ::open(m_->M("users/daemon/a.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  ASSERT_EQ(::mkdir(m_->M("users/daemon/d").c_str(), 0700), 0);
  struct stat st;
  ASSERT_EQ(::stat(m_->S("users/daemon/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, UidOf("daemon"));
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  ASSERT_EQ(::stat(m_->S("users/daemon/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, UidOf("daemon"));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Deleted files go to the folder's own trash, given to the same account.
  ASSERT_EQ(::unlink(m_->M("users/daemon/a.txt").c_str()), 0);
  EXPECT_TRUE(Eventually([&] { return ReadFile(m_->S("users/daemon/Trash/a.txt")) == "x"; }));
  EXPECT_EQ(Errno(::unlink(m_->M("users/daemon/Trash/a.txt").c_str())), EPERM);
}

TEST_F(MountModeTest, WritesFollowTheFolderTheFileIsInNow) {
  ASSERT_TRUE(m_->Start());
  for (const char* to : {"worm", "add_only"}) {
    SCOPED_TRACE(to);
    const std::string name = std::string("moved-") + to + ".txt";
    WriteFile(m_->M("shared/edit/" + name), kTen);
    const int fd = ::open(m_->M("shared/edit/" + name).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::pwrite(fd, "A", 1, 0), 1);
    ASSERT_EQ(
        Errno(::rename(m_->M("shared/edit/" + name).c_str(), m_->M(std::string("shared/") + to + "/" + name).c_str())),
        0);
    EXPECT_EQ(Errno(static_cast<int>(::pwrite(fd, "B", 1, 1))), EPERM);
    EXPECT_EQ(Errno(::ftruncate(fd, 0)), EPERM);
    ::close(fd);
    EXPECT_EQ(ReadFile(m_->S(std::string("shared/") + to + "/" + name)), "A123456789");
    // The handle that creates a file there writes it until it closes.
    const int created =
        ::open(m_->M(std::string("shared/") + to + "/new.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(created, 0) << std::strerror(errno);
    EXPECT_EQ(::write(created, "one", 3), 3);
    EXPECT_EQ(::write(created, "two", 3), 3);
    ::close(created);
    EXPECT_EQ(ReadFile(m_->S(std::string("shared/") + to + "/new.txt")), "onetwo");
  }
}

// Times, user attributes and POSIX ACLs are the owner's (and root's) to
// change, as the kernel rules, but not where nothing may change; names that
// change what the kernel grants beyond the file's own access stay root's.
TEST_F(MountModeTest, TimesUserAttributesAndAclsAreTheOwners) {
  m_->UserFolder("daemon", "EDIT");
  const uid_t daemon = UidOf("daemon"), bin = UidOf("bin");
  ::mkdir(m_->S("users/daemon/Trash").c_str(), 0755);
  ::mkdir(m_->S("shared/edit/own.d").c_str(), 0755);
  for (const char* rel : {"shared/edit/own.txt", "shared/worm/own.txt", "users/daemon/own.txt",
                          "users/daemon/Trash/own.txt", "shared/edit/other.txt", "shared/read_only/bits.txt"}) {
    WriteFile(m_->S(rel), kTen);
  }
  for (const char* rel : {"shared/edit/own.txt", "shared/worm/own.txt", "users/daemon/own.txt",
                          "users/daemon/Trash/own.txt", "shared/edit/own.d", "shared/read_only/bits.txt"}) {
    ASSERT_EQ(::chown(m_->S(rel).c_str(), daemon, daemon), 0);
  }
  ASSERT_EQ(::chown(m_->S("shared/edit/other.txt").c_str(), bin, bin), 0);
  ASSERT_TRUE(m_->Start());
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  // user::rw- user:nobody:r-- group::r-- mask::r-- other::---
  const std::string acl = PosixAcl({{kAclUserObj, 6, ~0u},
                                    {kAclUser, 4, UidOf("nobody")},
                                    {kAclGroupObj, 4, ~0u},
                                    {kAclMask, 4, ~0u},
                                    {kAclOther, 0, ~0u}});
  struct Case {
    const char* rel;
    int err;     // for daemon
    int nowErr;  // for daemon setting both times to now, as whoever may write the file may
  };
  const Case cases[] = {
      {"shared/edit/own.txt", 0, 0},
      {"users/daemon/own.txt", 0, 0},
      {"shared/edit/own.d", 0, 0},
      {"shared/edit/other.txt", EPERM, 0},           // not the owner
      {"shared/worm/own.txt", EPERM, EPERM},         // nothing changes there
      {"shared/read_only/bits.txt", EPERM, EPERM},   //
      {"users/daemon/Trash/own.txt", EPERM, EPERM},  // the cleaner goes by these times
  };
  auto asDaemon = [&](const std::function<int()>& fn) { return AsUser(daemon, daemon, fn); };
  auto storedAttr = [&](const char* rel, const char* name) {
    char buf[256];
    const ssize_t n = ::getxattr(m_->S(rel).c_str(), name, buf, sizeof buf);
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string p = m_->M(c.rel);
    const bool dir = std::string_view(c.rel).ends_with(".d");
    EXPECT_EQ(asDaemon([&] { return Errno(::utimensat(AT_FDCWD, p.c_str(), old, 0)); }), c.err);
    struct stat st;
    ASSERT_EQ(::stat(m_->S(c.rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime == 1000000000, c.err == 0);
    EXPECT_EQ(asDaemon([&] { return Errno(::utimensat(AT_FDCWD, p.c_str(), nullptr, 0)); }), c.nowErr);
    EXPECT_EQ(asDaemon([&] { return Errno(::setxattr(p.c_str(), "user.k", "v", 1, 0)); }), c.err);
    EXPECT_EQ(::getxattr(m_->S(c.rel).c_str(), "user.k", nullptr, 0), c.err == 0 ? 1 : -1);

    // ACLs, as setfacl and Samba set them: set, then removed again.
    std::vector<const char*> acls = {"system.posix_acl_access"};
    if (dir) acls.push_back("system.posix_acl_default");
    for (const char* name : acls) {
      SCOPED_TRACE(name);
      EXPECT_EQ(asDaemon([&] { return Errno(::setxattr(p.c_str(), name, acl.data(), acl.size(), 0)); }), c.err);
      EXPECT_EQ(storedAttr(c.rel, name) == acl, c.err == 0);
      if (c.err == 0) {
        // And it reads back through the mount, as getfacl and Samba read it.
        char buf[256];
        const ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
        EXPECT_EQ(n < 0 ? std::string(std::strerror(errno)) : std::string(buf, static_cast<size_t>(n)), acl);
        EXPECT_EQ(asDaemon([&] { return Errno(::removexattr(p.c_str(), name)); }), 0);
        EXPECT_EQ(storedAttr(c.rel, name), "<none>");
      }
    }
    // What grants beyond the file's own access: root's alone, owner or not.
    for (const char* name : {"security.NTACL", "trusted.x", "system.nfs4_acl"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(asDaemon([&] { return Errno(::setxattr(p.c_str(), name, "1", 1, 0)); }), EPERM);
      EXPECT_EQ(asDaemon([&] { return Errno(::removexattr(p.c_str(), name)); }), EPERM);
    }

    // Root may, anywhere.
    EXPECT_EQ(Errno(::utimensat(AT_FDCWD, p.c_str(), old, 0)), 0);
    EXPECT_EQ(Errno(::setxattr(p.c_str(), "user.k", "v", 1, 0)), 0);
    EXPECT_EQ(Errno(::setxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0)), 0);
    EXPECT_EQ(storedAttr(c.rel, "system.posix_acl_access"), acl);
    EXPECT_EQ(Errno(::setxattr(p.c_str(), "security.NTACL", "1", 1, 0)), 0);
    ASSERT_EQ(::stat(m_->S(c.rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    // Nobody else removes what root set.
    const uid_t nobody = UidOf("nobody");
    EXPECT_EQ(AsUser(nobody, nobody, [&] { return Errno(::removexattr(p.c_str(), "system.posix_acl_access")); }),
              EPERM);
    EXPECT_EQ(storedAttr(c.rel, "system.posix_acl_access"), acl);
  }
}

TEST_F(MountModeTest, FailuresAnswerTheirOwnErrno) {
  ::mkdir(m_->S("shared/edit/full").c_str(), 0755);
  WriteFile(m_->S("shared/edit/full/x"), kTen);
  ::mkdir(m_->S("shared/edit/empty").c_str(), 0755);
  ASSERT_TRUE(m_->Start());
  EXPECT_EQ(Errno(::rmdir(m_->M("shared/edit/full").c_str())), ENOTEMPTY);
  EXPECT_EQ(Errno(::rename(m_->M("shared/edit/empty").c_str(), m_->M("shared/edit/full").c_str())), ENOTEMPTY);
  EXPECT_EQ(Errno(::rename(m_->M("shared/edit/bits.txt").c_str(), m_->M("shared/edit/full").c_str())), EISDIR);
  EXPECT_EQ(Errno(::truncate(m_->M("shared/edit/trunc.txt").c_str(), off_t{1} << 62)), EFBIG);
  EXPECT_EQ(SizeOf(m_->S("shared/edit/trunc.txt")), 10);
  // Refusals by mode keep their answer.
  EXPECT_EQ(Errno(::rmdir(m_->M("shared/worm/rmdir.d").c_str())), EPERM);

  // Set-id bits: root keeps what it sets; an owner keeps set-group-id on a
  // folder (its new entries take the folder's group) but none on a file.
  const uid_t daemon = UidOf("daemon");
  ASSERT_EQ(::chown(m_->S("shared/edit/bits.d").c_str(), daemon, daemon), 0);
  ASSERT_EQ(::chown(m_->S("shared/edit/open.txt").c_str(), daemon, daemon), 0);
  struct Case {
    const char* rel;
    bool asRoot;
    mode_t set, want;
  };
  const Case cases[] = {
      {"shared/edit/bits.txt", true, 06755, 06755},
      {"shared/edit/bits.d", false, 02775, 02775},
      {"shared/edit/open.txt", false, 06755, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string p = m_->M(c.rel);
    const int err = c.asRoot ? Errno(::chmod(p.c_str(), c.set))
                             : AsUser(daemon, daemon, [&] { return Errno(::chmod(p.c_str(), c.set)); });
    EXPECT_EQ(err, 0);
    struct stat st;
    ASSERT_EQ(::lstat(m_->S(c.rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }
}

TEST_F(MountTest, FullDiskAnswersNoSpace) {
  MountConfig cfg;
  cfg.tmpfsBytes = kDisk;
  cfg.logLevel = "info";
  m_ = std::make_unique<Mount>(cfg);
  m_->SharedFolder("edit", "EDIT");
  ASSERT_TRUE(m_->Start());
  const int fd = ::open(m_->M("shared/edit/big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string chunk(1 << 20, 'x');
  int err = 0;
  for (int i = 0; i < 16 && err == 0; ++i) err = Errno(static_cast<int>(::write(fd, chunk.data(), chunk.size())));
  ::close(fd);
  EXPECT_EQ(err, ENOSPC);
}

// Leftovers of files removed while open go to the trash of their folder at
// start, whatever the trash setting and the folder's mode: they were removed
// already, and nothing is lost. An earlier one of the same name stays.
TEST_F(MountTest, LeftoversOfRemovedOpenFilesGoToTheTrashAtStart) {
  struct Planted {
    const char* rel;
    const char* lands;  // where it is after the start
  };
  const Planted planted[] = {
      {"shared/edit/.fuse_hidden00000005000000aa", "shared/edit/Trash/deleted-while-open-00000005000000aa"},
      {"shared/edit/docs/.fuse_hidden00000006000000bb", "shared/edit/Trash/docs/deleted-while-open-00000006000000bb"},
      {"users/daemon/.fuse_hidden00000007000000cc", "users/daemon/Trash/deleted-while-open-00000007000000cc"},
      {"shared/worm/.fuse_hidden0000000a000000ff", "shared/worm/Trash/deleted-while-open-0000000a000000ff"},
      // An earlier one of the same name keeps its place.
      {"shared/edit/Trash/deleted-while-open-00000008000000dd",
       "shared/edit/Trash/deleted-while-open-00000008000000dd"},
      {"shared/edit/.fuse_hidden00000008000000dd", "shared/edit/Trash/deleted-while-open-00000008000000dd-2"},
      // Already in a trash: it stays there, under the name that says what it is.
      {"shared/edit/Trash/.fuse_hidden00000009000000ee", "shared/edit/Trash/deleted-while-open-00000009000000ee"},
      // Not libfuse's name: nobody's business at start.
      {"shared/edit/.fuse_hiddenabc", "shared/edit/.fuse_hiddenabc"},
  };
  for (const char* useTrash : {"true", "false"}) {
    SCOPED_TRACE(std::string("use_trash ") + useTrash);
    MountConfig cfg;
    cfg.props = {{"use_trash", useTrash}};
    m_ = std::make_unique<Mount>(cfg);
    m_->SharedFolder("edit", "EDIT");
    m_->SharedFolder("worm", "WORM");
    m_->UserFolder("daemon", "EDIT");
    for (const Planted& p : planted) {
      ::mkdir(path::Dir(m_->S(p.rel)).c_str(), 0755);
      WriteFile(m_->S(p.rel), p.rel);
    }
    ASSERT_TRUE(m_->Start());
    for (const Planted& p : planted) {
      SCOPED_TRACE(p.rel);
      EXPECT_EQ(ReadFile(m_->S(p.lands)), p.rel);
      if (std::string_view(p.rel) != p.lands) {
        EXPECT_FALSE(Exists(m_->S(p.rel)));
      }
    }
    // The trash made for the user's leftover is the user's.
    struct stat st;
    ASSERT_EQ(::stat(m_->S("users/daemon/Trash").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, UidOf("daemon"));
    EXPECT_EQ(Command({"ls", "-A", m_->M("shared/edit")}).out, ".fuse_hiddenabc\nTrash\ndocs\n");
    m_.reset();
  }
}

// ---- metadata ------------------------------------------------------------------------

TEST_F(MountModeTest, ExtendedAttributes) {
  ASSERT_TRUE(m_->Start());
  const std::string f = m_->M("shared/edit/bits.txt");
  ASSERT_EQ(Errno(::setxattr(f.c_str(), "user.color", "blue", 4, 0)), 0);
  char buf[64] = {};
  EXPECT_EQ(::getxattr(m_->S("shared/edit/bits.txt").c_str(), "user.color", buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "blue");

  struct Case {
    const char* name;
    size_t size;
    ssize_t want;
    int err;
  };
  const Case cases[] = {
      {"user.color", sizeof buf, 4, 0},
      {"user.color", 0, 4, 0},        // the size it needs
      {"user.color", 2, -1, ERANGE},  // too small a buffer
      {"user.none", sizeof buf, -1, ENODATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
    errno = 0;
    const ssize_t n = ::getxattr(f.c_str(), c.name, c.size ? buf : nullptr, c.size);
    EXPECT_EQ(n, c.want);
    if (c.err != 0) {
      EXPECT_EQ(errno, c.err);
    }
  }
  const ssize_t n = ::listxattr(f.c_str(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("user.color"), std::string::npos);
  EXPECT_EQ(Errno(::getxattr(m_->M("shared/edit/none").c_str(), "user.color", buf, sizeof buf)), ENOENT);

  // Names outside user. change what the kernel grants: root only.
  const uid_t daemon = UidOf("daemon");
  ASSERT_EQ(::chown(m_->S("shared/edit/bits.txt").c_str(), daemon, daemon), 0);
  EXPECT_EQ(AsUser(daemon, daemon, [&] { return Errno(::setxattr(f.c_str(), "trusted.x", "1", 1, 0)); }), EPERM);
  EXPECT_EQ(AsUser(daemon, daemon, [&] { return Errno(::removexattr(f.c_str(), "user.color")); }), 0);
  EXPECT_EQ(Errno(::removexattr(f.c_str(), "user.color")), ENODATA);
}

TEST_F(MountModeTest, OwnersAndPermissionBitsAsTheKernelRules) {
  const uid_t daemon = UidOf("daemon"), bin = UidOf("bin");
  const gid_t daemonGid = ::getpwnam("daemon")->pw_gid;
  ASSERT_TRUE(m_->Start());
  const std::string f = m_->M("shared/edit/bits.txt"), s = m_->S("shared/edit/bits.txt");
  ASSERT_EQ(::chown(s.c_str(), daemon, ::getpwnam("bin")->pw_gid), 0);

  // Someone else: neither bits nor owner.
  EXPECT_EQ(AsUser(bin, bin, [&] { return Errno(::chmod(f.c_str(), 0666)); }), EPERM);
  EXPECT_EQ(AsUser(bin, bin, [&] { return Errno(::chown(f.c_str(), bin, -1)); }), EPERM);
  // The owner: bits without set-id, a group of its own, never another owner.
  EXPECT_EQ(AsUser(daemon, daemonGid, [&] { return Errno(::chmod(f.c_str(), 06755)); }), 0);
  struct stat st;
  ASSERT_EQ(::lstat(s.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(AsUser(daemon, daemonGid, [&] { return Errno(::chown(f.c_str(), bin, -1)); }), EPERM);
  EXPECT_EQ(AsUser(daemon, daemonGid, [&] { return Errno(::chown(f.c_str(), -1, 0)); }), EPERM);
  EXPECT_EQ(AsUser(daemon, daemonGid, [&] { return Errno(::chown(f.c_str(), -1, daemonGid)); }), 0);
  ASSERT_EQ(::lstat(s.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, daemonGid);
  // Root gives it away; a missing file answers its own errno.
  EXPECT_EQ(Errno(::chown(f.c_str(), bin, bin)), 0);
  ASSERT_EQ(::lstat(s.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, bin);
  EXPECT_EQ(Errno(::chmod(m_->M("shared/edit/none").c_str(), 0644)), ENOENT);
  // Mode checks do not apply to bits: a READ_ONLY folder's owner still sets them.
  EXPECT_EQ(Errno(::chmod(m_->M("shared/read_only/bits.txt").c_str(), 0600)), 0);
}

// Times as root and as a share user, who owns nothing in the shared folder.
// As the kernel rules on any filesystem: both times to now (a null argument,
// or both UTIME_NOW) is for whoever may write the file, which in a shared
// folder is anyone where its mode lets files change; any other change, one
// side to now included, is the owner's (and root's).
TEST_F(MountModeTest, TimesOnFilesAndFolders) {
  ::mkdir(m_->S("shared/edit/Trash").c_str(), 0755);
  WriteFile(m_->S("shared/edit/Trash/bits.txt"), kTen);
  ASSERT_TRUE(m_->Start());
  const uid_t user = UnusedId();
  ASSERT_NE(user, static_cast<uid_t>(-1));
  constexpr time_t kA = 1000000000, kM = 1100000000, kOldA = 900000000, kOldM = 950000000;
  const time_t now = ::time(nullptr);
  // What is asked for each time, and what each must be afterwards (0: about
  // now). One side alone, as touch -a and touch -m ask, changes that side.
  struct Case {
    const char* what;
    bool null;  // a null times argument, as touch sends
    struct timespec ts[2];
    time_t atime, mtime;
    int userErr;  // for the share user
  };
  const Case cases[] = {
      {"both", false, {{kA, 0}, {kM, 0}}, kA, kM, EPERM},
      {"access alone", false, {{kA, 0}, {0, UTIME_OMIT}}, kA, kOldM, EPERM},
      {"modification alone", false, {{0, UTIME_OMIT}, {kM, 0}}, kOldA, kM, EPERM},
      {"modification now", false, {{0, UTIME_OMIT}, {0, UTIME_NOW}}, kOldA, 0, EPERM},
      {"access now", false, {{0, UTIME_NOW}, {0, UTIME_OMIT}}, 0, kOldM, EPERM},
      {"access now, modification given", false, {{0, UTIME_NOW}, {kM, 0}}, 0, kM, EPERM},
      {"both now", false, {{0, UTIME_NOW}, {0, UTIME_NOW}}, 0, 0, 0},
      {"null", true, {}, 0, 0, 0},
  };
  for (const char* rel : {"shared/edit/bits.txt", "shared/edit/bits.d"}) {
    for (const Case& c : cases) {
      for (const bool asUser : {false, true}) {
        SCOPED_TRACE(std::string(rel) + ": " + c.what + (asUser ? " (share user)" : " (root)"));
        const struct timespec old[2] = {{kOldA, 0}, {kOldM, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, m_->S(rel).c_str(), old, 0), 0);
        const std::string p = m_->M(rel);
        auto set = [&] { return Errno(::utimensat(AT_FDCWD, p.c_str(), c.null ? nullptr : c.ts, 0)); };
        const int err = asUser ? AsUser(user, user, set) : set();
        EXPECT_EQ(err, asUser ? c.userErr : 0);
        const time_t atime = err == 0 ? c.atime : kOldA, mtime = err == 0 ? c.mtime : kOldM;
        struct stat st;
        ASSERT_EQ(::stat(m_->S(rel).c_str(), &st), 0);
        EXPECT_TRUE(atime != 0 ? st.st_atime == atime : st.st_atime >= now) << st.st_atime;
        EXPECT_TRUE(mtime != 0 ? st.st_mtime == mtime : st.st_mtime >= now) << st.st_mtime;
        // And the mount shows it (a refusal leaves what the kernel holds).
        if (err != 0) continue;
        struct stat seen;
        ASSERT_EQ(::stat(m_->M(rel).c_str(), &seen), 0);
        EXPECT_EQ(seen.st_atime, st.st_atime);
        EXPECT_EQ(seen.st_mtime, st.st_mtime);
      }
    }
  }
  // touch itself, one side at a time.
  const struct timespec old[2] = {{kOldA, 0}, {kOldM, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, m_->S("shared/edit/bits.txt").c_str(), old, 0), 0);
  EXPECT_EQ(Command({"touch", "-m", "-d", "@1100000000", m_->M("shared/edit/bits.txt")}).status, 0);
  EXPECT_EQ(Command({"touch", "-a", "-d", "@1000000000", m_->M("shared/edit/bits.txt")}).status, 0);
  struct stat st;
  ASSERT_EQ(::stat(m_->S("shared/edit/bits.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, kA);
  EXPECT_EQ(st.st_mtime, kM);
  EXPECT_EQ(Errno(::utimensat(AT_FDCWD, m_->M("shared/edit/none").c_str(), nullptr, 0)), ENOENT);

  // touch by the share user, folder by folder: its exit status for a new
  // name (and whether the file is made), for an existing file (bits.txt,
  // whose times must move only on success), and for an existing file with a
  // time given (-d) or one side alone (-a, -m), which are the owner's.
  struct Folder {
    const char* dir;
    int fresh;
    bool made;
    int existing;
  };
  const Folder folders[] = {
      {"shared/edit", 0, true, 0},
      {"shared/hidden", 0, true, 0},
      {"shared/read_only", 1, false, 1},
      // Made, but its times are not the creator's: nothing existing changes there.
      {"shared/worm", 1, true, 1},
      {"shared/add_only", 1, true, 1},
      {"shared/list_only", 1, false, 1},
      {"shared/edit/Trash", 1, false, 1},  // the cleaner goes by these times
  };
  for (const Folder& f : folders) {
    SCOPED_TRACE(f.dir);
    const std::string dir = f.dir, fresh = dir + "/touched.txt", existing = dir + "/bits.txt";
    EXPECT_EQ(CommandAs(user, {"touch", m_->M(fresh)}).status, f.fresh);
    struct stat st;
    EXPECT_EQ(::stat(m_->S(fresh).c_str(), &st) == 0, f.made);
    if (f.fresh == 0) {
      EXPECT_GE(st.st_mtime, now);
      EXPECT_EQ(st.st_uid, 0u);  // still not the share user's
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, m_->S(existing).c_str(), old, 0), 0);
    EXPECT_EQ(CommandAs(user, {"touch", m_->M(existing)}).status, f.existing);
    ASSERT_EQ(::stat(m_->S(existing).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime >= now, f.existing == 0) << st.st_mtime;
    EXPECT_EQ(st.st_atime >= now, f.existing == 0) << st.st_atime;
    for (const char* opt : {"-d2001-01-01", "-a", "-m"}) {
      SCOPED_TRACE(opt);
      ASSERT_EQ(::utimensat(AT_FDCWD, m_->S(existing).c_str(), old, 0), 0);
      EXPECT_EQ(CommandAs(user, {"touch", opt, m_->M(existing)}).status, 1);
      ASSERT_EQ(::stat(m_->S(existing).c_str(), &st), 0);
      EXPECT_EQ(st.st_atime, kOldA);
      EXPECT_EQ(st.st_mtime, kOldM);
    }
  }
}

// ---- disk limits (storage on a small tmpfs) ---------------------------------------

TEST_F(MountTest, DiskRatioRefusesCreatesAndWrites) {
  MountConfig cfg;
  cfg.tmpfsBytes = kDisk;
  cfg.logLevel = "info";
  cfg.props = {{"disk_max_ratio", "50"}, {"disk_check_term", "1"}};
  m_ = std::make_unique<Mount>(cfg);
  m_->SharedFolder("edit", "EDIT");
  WriteFile(m_->S("shared/edit/grow.txt"), kTen);
  ASSERT_TRUE(m_->Start());

  // Below the limit everything goes.
  WriteFile(m_->M("shared/edit/a.bin"), Random(1 << 20, 1));
  const int fd = ::open(m_->M("shared/edit/grow.txt").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Over it (usage measured again every second): nothing grows.
  WriteFile(m_->S("filler"), std::string(kDisk * 6 / 10, 'f'));
  int probe = 0;
  ASSERT_TRUE(Eventually([&] {
    const std::string p = m_->M("shared/edit/probe" + std::to_string(probe++));
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == EPERM;
  }));
  EXPECT_EQ(Errno(::mkdir(m_->M("shared/edit/d").c_str(), 0755)), EPERM);
  // A write-only open may create, so it is refused too; a handle opened
  // before keeps its file but cannot grow it.
  EXPECT_EQ(Errno(::open(m_->M("shared/edit/grow.txt").c_str(), O_WRONLY | O_CLOEXEC)), EPERM);
  EXPECT_EQ(Errno(static_cast<int>(::pwrite(fd, "abc", 3, 10))), EPERM);
  ::close(fd);
  EXPECT_EQ(Errno(::truncate(m_->M("shared/edit/grow.txt").c_str(), 100000)), ESRCH);
  EXPECT_EQ(SizeOf(m_->S("shared/edit/grow.txt")), 10);
  // Room again: creates go again.
  ASSERT_EQ(::unlink(m_->S("filler").c_str()), 0);
  ASSERT_TRUE(Eventually([&] {
    const std::string p = m_->M("shared/edit/later" + std::to_string(probe++));
    const int fd2 = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd2 >= 0) ::close(fd2);
    return fd2 >= 0;
  }));
  ASSERT_EQ(m_->Unmount(), 0);
  EXPECT_NE(m_->LogText().find("over disk max ratio, total="), std::string::npos);
}

TEST_F(MountTest, RefusedWritesGiveTheirBytesBack) {
  MountConfig cfg;
  cfg.tmpfsBytes = kDisk;
  cfg.logLevel = "info";
  cfg.props = {{"disk_max_ratio", "50"}, {"disk_check_term", "3600"}};
  m_ = std::make_unique<Mount>(cfg);
  m_->SharedFolder("edit", "EDIT");
  m_->SharedFolder("ro", "READ_ONLY");
  WriteFile(m_->S("shared/ro/f"), kTen);
  WriteFile(m_->S("filler"), std::string(kDisk * 45 / 100, 'f'));  // 45 % used, measured once
  ASSERT_TRUE(m_->Start());
  // Until its first measurement the monitor counts nothing.
  ASSERT_TRUE(Eventually([&] { return m_->LogText().find("check disk usage is done") != std::string::npos; }));

  // Ten refused writes of 128 KiB would be 15 % more than there is room for
  // if they stayed counted.
  const std::string chunk(128 << 10, 'x');
  for (int i = 0; i < 10; ++i) {
    const int fd = ::open(m_->M("shared/ro/f").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Errno(static_cast<int>(::pwrite(fd, chunk.data(), chunk.size(), 0))), EPERM);
    ::close(fd);
  }
  const int fd = ::open(m_->M("shared/edit/new.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::pwrite(fd, chunk.data(), chunk.size(), 0), static_cast<ssize_t>(chunk.size()));
  ::close(fd);
}

TEST_F(MountTest, GrowingAnEncryptedFileIsBounded) {
  struct Case {
    const char* name;
    const char* ratio;
    bool truncate;
    int64_t at;  // write offset or new size
    int err;
  };
  const Case cases[] = {
      {"write far past the end, ratio", "50", false, int64_t{1} << 30, EPERM},
      {"write far past the end", "0", false, int64_t{1} << 30, ENOSPC},
      {"truncate up, ratio", "50", true, int64_t{1} << 40, ESRCH},
      {"truncate up", "0", true, int64_t{1} << 40, ENOSPC},
      {"truncate up within room", "0", true, 3 << 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MountConfig cfg;
    cfg.encrypt = true;
    cfg.tmpfsBytes = kDisk;
    cfg.logLevel = "info";
    cfg.props = {{"disk_max_ratio", c.ratio}, {"disk_check_term", "3600"}};
    m_ = std::make_unique<Mount>(cfg);
    m_->SharedFolder("edit", "EDIT");
    ASSERT_TRUE(m_->Start());
    const std::string f = m_->M("shared/edit/f.bin");
    WriteFile(f, kTen);
    int err = 0;
    if (c.truncate) {
      err = Errno(::truncate(f.c_str(), c.at));
    } else {
      const int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      err = Errno(static_cast<int>(::pwrite(fd, "x", 1, c.at)));
      ::close(fd);
    }
    EXPECT_EQ(err, c.err);
    if (err != 0) {
      // Nothing of it stays, and the disk takes other files as before.
      EXPECT_TRUE(ReadFile(m_->S("shared/edit/f.bin")) == ContainerOf(kTen));
      EXPECT_EQ(ReadAll(f), kTen);
    } else {
      EXPECT_EQ(SizeOf(m_->S("shared/edit/f.bin")), 32 + 16 * (c.at / 16 + 1));
      EXPECT_TRUE(ReadAll(f) == std::string(kTen) + std::string(static_cast<size_t>(c.at) - 10, '\0'));
    }
    WriteFile(m_->M("shared/edit/other.bin"), Random(1 << 20, 3));
    EXPECT_EQ(SizeOf(m_->S("shared/edit/other.bin")), 32 + (1 << 20) + 16);
  }
}

TEST_F(MountTest, FullDiskRefusesCreatesAndRecordsIt) {
  MountConfig cfg;
  cfg.tmpfsBytes = kDisk;
  cfg.logLevel = "info";
  m_ = std::make_unique<Mount>(cfg);
  m_->SharedFolder("edit", "EDIT");
  WriteFile(m_->S("filler"), std::string(kDisk * 97 / 100, 'f'));
  ASSERT_TRUE(m_->Start());

  const std::string p = m_->M("shared/edit/new.txt");
  EXPECT_EQ(Errno(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)), EPERM);
  EXPECT_FALSE(Exists(m_->S("shared/edit/new.txt")));
  EXPECT_EQ(m_->QueryOne("SELECT COUNT(*) FROM tbl_event_log WHERE f_userid='SAMBA' AND f_ip='0.0.0.0' "
                         "AND f_category='SAMBA' AND f_event='DISK_FULL' AND f_desc=?",
                         {m_->S("shared/edit/new.txt")}),
            "1");
  // Folders are not files: the rule is the create's own.
  EXPECT_EQ(Errno(::mkdir(m_->M("shared/edit/d").c_str(), 0755)), 0);
  ASSERT_EQ(m_->Unmount(), 0);
  EXPECT_NE(m_->LogText().find("rejected to create '" + m_->S("shared/edit/new.txt") + "', disk full, "),
            std::string::npos);
}

// ---- log lines -------------------------------------------------------------------------

TEST_F(MountTest, FileNamesCannotForgeLogLines) {
  m_ = std::make_unique<Mount>(MountConfig{});
  m_->SharedFolder("edit", "EDIT");
  ASSERT_TRUE(m_->Start());
  const std::string name = "a\n2026-01-01T00:00:00.000Z\terror\tx.cpp:1\tforged\r\x1b[1m.txt";
  WriteFile(m_->M("shared/edit/" + name), kTen);
  ASSERT_EQ(::unlink(m_->M("shared/edit/" + name).c_str()), 0);
  ASSERT_EQ(m_->Unmount(), 0);
  const std::string log = m_->LogText();
  EXPECT_NE(log.find("a\\n2026-01-01T00:00:00.000Z\\terror\\tx.cpp:1\\tforged\\r\\x1b[1m.txt"), std::string::npos);
  // Every line is one of ours: time, level, caller, message, and no more.
  size_t at = 0;
  while (at < log.size()) {
    const size_t nl = log.find('\n', at);
    const std::string line = log.substr(at, nl - at);
    EXPECT_FALSE(line.starts_with("2026-01-01")) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 3) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
}

// ---- the mount's life ----------------------------------------------------------------

TEST_F(MountTest, UnmountEndsTheProcessWithShutdownLines) {
  m_ = std::make_unique<Mount>(MountConfig{});
  ASSERT_TRUE(m_->Start());
  EXPECT_EQ(m_->Unmount(), 0);
  EXPECT_FALSE(IsMounted(m_->MountPoint()));
  const std::string log = m_->LogText();
  const size_t mounted = log.find("fuse mounted, " + m_->MountPoint() + "/");
  const size_t fuseDown = log.find("The nuvaro's fuse has been shutdown with the result code 0");
  const size_t down = log.find("The nuvaro has been shutdown");
  ASSERT_NE(mounted, std::string::npos) << log;
  ASSERT_NE(fuseDown, std::string::npos) << log;
  ASSERT_NE(down, std::string::npos) << log;
  EXPECT_LT(mounted, fuseDown);
  EXPECT_LT(fuseDown, down);
}

TEST_F(MountTest, KilledProcessLeavesNoMount) {
  m_ = std::make_unique<Mount>(MountConfig{});
  ASSERT_TRUE(m_->Start());
  m_->Kill();
  EXPECT_TRUE(Eventually([&] { return !IsMounted(m_->MountPoint()); }, 5s));
}

TEST_F(MountTest, TerminationSignalsUnmountAndEnd) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    m_ = std::make_unique<Mount>(MountConfig{});
    m_->SharedFolder("edit", "EDIT");
    ASSERT_TRUE(m_->Start());
    // Idle workers left from a few requests side by side.
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
      writers.emplace_back([&, i] { WriteFile(m_->M("shared/edit/f" + std::to_string(i)), kTen); });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(m_->Signal(sig), 0);
    EXPECT_FALSE(IsMounted(m_->MountPoint()));
    const std::string log = m_->LogText();
    const size_t fuseDown = log.find("The nuvaro's fuse has been shutdown with the result code 0");
    ASSERT_NE(fuseDown, std::string::npos) << log;
    EXPECT_NE(log.find("The nuvaro has been shutdown", fuseDown), std::string::npos) << log;
  }
}

// A program started with some termination signals ignored (nohup, a
// shell's background job) still ends on the one it takes.
TEST_F(MountTest, TerminationSignalEndsTheMountWhenOthersAreIgnored) {
  MountConfig cfg;
  cfg.wrapper = {"sh", "-c", "trap '' HUP INT; exec \"$0\" \"$@\""};
  m_ = std::make_unique<Mount>(cfg);
  ASSERT_TRUE(m_->Start());
  // A request served: libfuse has its handlers in place (a signal sent as
  // soon as the mount shows may still find the default action).
  struct stat st;
  ASSERT_EQ(::stat(m_->M("users").c_str(), &st), 0);
  EXPECT_EQ(m_->Signal(SIGTERM), 0);
  EXPECT_FALSE(IsMounted(m_->MountPoint()));
  EXPECT_NE(m_->LogText().find("The nuvaro's fuse has been shutdown with the result code 0"), std::string::npos);
}

TEST_F(MountTest, MountThatCannotBeMadeEndsWithLibfusesCode) {
  MountConfig cfg;
  // In a mount namespace of its own whose FUSE device is not one.
  cfg.wrapper = {"unshare",
                 "-m",
                 "--propagation",
                 "private",
                 "sh",
                 "-c",
                 "mount --bind /dev/null /dev/fuse && exec \"$0\" \"$@\""};
  m_ = std::make_unique<Mount>(cfg);
  EXPECT_EQ(m_->RunToEnd(60), 0);
  EXPECT_FALSE(IsMounted(m_->MountPoint()));
  const std::string log = m_->LogText();
  const size_t mounted = log.find("fuse mounted, " + m_->MountPoint() + "/");
  const size_t fuseDown = log.find("The nuvaro's fuse has been shutdown with the result code 1");
  ASSERT_NE(mounted, std::string::npos) << log;
  ASSERT_NE(fuseDown, std::string::npos) << log;
  EXPECT_LT(mounted, fuseDown);
}

// ---- requests side by side -------------------------------------------------------------

// Many callers at once, each with a file of its own, then one alone again:
// every byte lands where it was written and reads back.
TEST_F(MountTest, ManyCallersAtOnceThenOneAgain) {
  m_ = std::make_unique<Mount>(MountConfig{});
  m_->SharedFolder("edit", "EDIT");
  ASSERT_TRUE(m_->Start());
  constexpr int kCallers = 16;
  const auto job = [&](int i) {
    const std::string data = Random(size_t{300} << 10, static_cast<uint32_t>(i));
    const std::string p = m_->M("shared/edit/c" + std::to_string(i));
    WriteFile(p, data);
    return ReadAll(p) == data;
  };
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      if (job(i)) ++good;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), kCallers);
  for (int round = 0; round < 3; ++round) EXPECT_TRUE(job(kCallers + round));
  EXPECT_EQ(m_->Unmount(), 0);
}

// Requests that wait in the gateway for the database (its tables locked by
// another connection) hold up no other caller's request.
TEST_F(MountTest, RequestsWaitingForTheDatabaseHoldUpNoOther) {
  m_ = std::make_unique<Mount>(MountConfig{});
  m_->SharedFolder("a", "EDIT");
  m_->SharedFolder("b", "EDIT");
  m_->UserFolder("daemon", "EDIT");
  ASSERT_TRUE(m_->Start());
  // Open in a folder whose mode is cached now: its writes need no lookup.
  const int fd = ::open(m_->M("shared/a/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "x", 1), 1);

  std::thread locker([&] {
    const Outcome o = m_->Client("LOCK TABLES tbl_folder WRITE, tbl_user WRITE; DO SLEEP(3); UNLOCK TABLES");
    EXPECT_EQ(o.status, 0) << o.err;
  });
  const auto count = [&](const char* column, const char* like) {
    return m_->QueryOne(fmt::format("SELECT COUNT(*) FROM information_schema.processlist WHERE {} LIKE ?", column),
                        {like});
  };
  EXPECT_TRUE(Eventually([&] { return count("info", "DO SLEEP%") == "1"; }, 5s));
  // Two lookups of folders not asked for yet, in different folders, so that
  // the kernel sends both at once; each waits for the locked tables.
  std::atomic<int> done{0};
  int errShared = -1, errUser = -1;
  std::thread shared([&] {
    errShared = StatErr(m_->M("shared/b"));
    ++done;
  });
  std::thread user([&] {
    errUser = StatErr(m_->M("users/daemon"));
    ++done;
  });
  EXPECT_TRUE(Eventually([&] { return count("state", "Waiting for table%") == "2"; }, 5s));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(::pwrite(fd, "y", 1, 1), 1) << std::strerror(errno);
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(done.load(), 0);  // still waiting: the write went past them

  shared.join();
  user.join();
  locker.join();
  EXPECT_EQ(errShared, 0);
  EXPECT_EQ(errUser, 0);
  ::close(fd);
  EXPECT_EQ(ReadFile(m_->S("shared/a/f")), "xy");
}

}  // namespace
}  // namespace nuvaro::fusetest
