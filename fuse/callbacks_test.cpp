// The callbacks called directly, for what the kernel never asks through a
// mount (a create of an existing file, a handle the table does not know, a
// damaged container) and for the disk accounting. The mount tests
// (tests/fuse) drive the rest through real file operations.

#include "fuse/callbacks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dto/props/props.h"
#include "fuse/core_fixture.h"
#include "platform/path/path.h"

namespace nuvaro::fuse {
namespace {

using namespace std::chrono_literals;
using testing::exists;
using testing::readFile;
using testing::writeFile;

class CallbackTest : public testing::DBStorageTest {
 protected:
  void SetUp() override {
    DBStorageTest::SetUp();
    NUVARO_REQUIRE_DB();
  }
  // The gateway over the scratch database with the shared folders "edit"
  // (EDIT), "worm" (WORM), "add" (ADD_ONLY) and "off" (DISABLED).
  void start(bool encrypt = false) {
    initGateway(db_, encrypt);
    if (::testing::Test::HasFatalFailure()) return;
    for (auto [name, mode] : {std::pair{"edit", "EDIT"}, {"worm", "WORM"}, {"add", "ADD_ONLY"}, {"off", "DISABLED"}}) {
      ASSERT_EQ(::mkdir(S(std::string("shared/") + name).c_str(), 0777), 0);
      addFolderRow(path::Join(storage(), "shared", name), mode);
    }
  }
};

TEST(Recovery, EveryFaultBecomesTheBoundaryAnswer) {
  EXPECT_EQ(recovery<int>("t", -EIO, []() -> int { throw std::runtime_error("boom"); }), -EIO);
  EXPECT_EQ(recovery<int>("t", -EIO, []() -> int { throw 42; }), -EIO);
  EXPECT_EQ(recovery<int>("t", -EIO, [] { return 7; }), 7);
  // A panic-level line is written; what the logger raises stays inside.
  EXPECT_NO_THROW(gwLog(4, "native layer panic"));
  EXPECT_NO_THROW(gwLog(9, "no such level"));
}

TEST_F(CallbackTest, ServerPathsStayInsideTheStorage) {
  start();
  struct Case {
    const char* mount;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/shared/edit/a.txt", S("shared/edit/a.txt")},
      {"/", storage().substr(0, storage().size() - 1)},
      {"/shared/edit/../../../../etc/passwd", S("etc/passwd")},
      {"shared/edit//b", S("shared/edit/b")},
      {"/shared/off/a.txt", std::nullopt},  // DISABLED
      {"/shared/off", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gwGetServerPath(c.mount), c.want) << c.mount;
  }
  EXPECT_EQ(gwGetServerPathWithName("/shared/edit", ".."), S("shared"));
  EXPECT_EQ(gwGetServerPathWithName("/shared/off", "x"), std::nullopt);
}

TEST_F(CallbackTest, BaseFoldersAreTheFoldersWithRows) {
  start();
  struct Case {
    std::string path;
    bool base;
  };
  const Case cases[] = {
      {S("users/alice"), true},    {S("shared/docs"), true},
      {S("users/alice/x"), false}, {S("users"), false},
      {S("users/"), false},        {S("shared/docs/Trash"), false},
      {S("other/alice"), false},   {"/elsewhere/users/alice", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isBaseFolder(c.path), c.base) << c.path;
}

TEST_F(CallbackTest, CreateNeverCutsWhereNothingMayChange) {
  start();
  writeFile(S("shared/worm/kept.txt"), "old content");
  writeFile(S("shared/edit/cut.txt"), "old content");
  uint64_t fh = 0;
  // WORM: the existing file is refused, not emptied.
  EXPECT_EQ(gwCreate(S("shared/worm/kept.txt"), 0644, &fh), -EPERM);
  EXPECT_EQ(readFile(S("shared/worm/kept.txt")), "old content");
  // A new name there is created as usual.
  ASSERT_EQ(gwCreate(S("shared/worm/new.txt"), 0644, &fh), 0);
  EXPECT_EQ(gwClose(S("shared/worm/new.txt"), fh), 0);
  // EDIT: a create replaces the content.
  ASSERT_EQ(gwCreate(S("shared/edit/cut.txt"), 0644, &fh), 0);
  EXPECT_EQ(gwClose(S("shared/edit/cut.txt"), fh), 0);
  EXPECT_EQ(readFile(S("shared/edit/cut.txt")), "");
  // A link in a file's place is never opened through (the system's ELOOP),
  // one on the way out of the storage is refused.
  writeFile(tmp_.Sub("outside"), "secret");
  ASSERT_EQ(::symlink(tmp_.Sub("outside").c_str(), S("shared/edit/link").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Path().c_str(), S("shared/edit/dirlink").c_str()), 0);
  EXPECT_EQ(gwCreate(S("shared/edit/link"), 0644, &fh), -ELOOP);
  EXPECT_EQ(gwOpen(S("shared/edit/link"), 0, 0, &fh), -ELOOP);
  EXPECT_EQ(gwTruncate(S("shared/edit/link"), 0), -ELOOP);
  EXPECT_EQ(gwCreate(S("shared/edit/dirlink/outside"), 0644, &fh), -EACCES);
  EXPECT_EQ(gwOpen(S("shared/edit/dirlink/outside"), 0, 0, &fh), -EACCES);
  EXPECT_EQ(gwTruncate(S("shared/edit/dirlink/outside"), 0), -EACCES);
  EXPECT_EQ(readFile(tmp_.Sub("outside")), "secret");
}

TEST_F(CallbackTest, HandlesTheTableDoesNotKnow) {
  start();
  uint64_t fh = 0;
  ASSERT_EQ(gwCreate(S("shared/edit/a.txt"), 0644, &fh), 0);
  char buf[8];
  EXPECT_EQ(gwWrite(S("shared/edit/a.txt"), "abc", 3, 0, fh), 3);
  EXPECT_EQ(gwClose(S("shared/edit/a.txt"), fh), 0);
  EXPECT_EQ(gwClose(S("shared/edit/a.txt"), fh), -ENOENT);
  EXPECT_EQ(gwRead(S("shared/edit/a.txt"), 8, 0, fh, buf), -ENOENT);
  EXPECT_EQ(gwWrite(S("shared/edit/a.txt"), "abc", 3, 0, fh), -EPERM);
  EXPECT_EQ(gwFsync(S("shared/edit/a.txt"), fh, 0), -ENOENT);
  // Paths in a DISABLED folder reach no system call.
  EXPECT_EQ(gwOpen("", 0, 0, &fh), -ENOENT);
  EXPECT_EQ(gwOpen(S("shared/off/x"), 0, 0, &fh), -ENOENT);
  EXPECT_EQ(gwUnlink(S("shared/off/x")), -ENOENT);
}

TEST_F(CallbackTest, ReadsPastTheEndAndBlanks) {
  start();
  writeFile(S("shared/edit/ten.txt"), "0123456789");
  const int fd = ::open(S("shared/edit/ten.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    int64_t offset;
    int size;
    int want;
  };
  const Case cases[] = {{0, 4, 4}, {8, 4, 2}, {10, 4, 0}, {11, 4, 0}, {0, 0, 0}};
  for (const Case& c : cases) {
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(readFake(fd, "ten.txt", c.offset, c.size, buf), c.want) << c.offset << "+" << c.size;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(c.want)), std::string(static_cast<size_t>(c.want), ' '));
    EXPECT_EQ(buf[c.want], 'x');
  }
  ::close(fd);
}

// A sink that records what a read offered it and asked of it.
class RecordingSink final : public ReadSink {
 public:
  explicit RecordingSink(bool takesFd) : takesFd_(takesFd) {}
  bool takeFd(int fd) override {
    offered = fd;
    return takesFd_;
  }
  char* buffer(size_t n) override {
    asked = n;
    buf.assign(n + 1, 'x');
    return buf.data();
  }
  int offered = -1;
  size_t asked = 0;
  std::string buf;

 private:
  bool takesFd_;
};

// The descriptor is offered for plain data alone; the answer in a buffer is
// the same whether the sink could have taken it or not, and blanks count the
// content, not the container holding it.
class ReadSinkTest : public CallbackTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReadSinkTest, DescriptorOnlyForPlainData) {
  const bool encrypt = GetParam();
  start(encrypt);
  ASSERT_FALSE(HasFatalFailure());
  writeFile(S("shared/edit/ten.txt"), "0123456789");
  writeFile(S("shared/add/ten.txt"), "0123456789");
  struct Case {
    const char* file;
    int64_t offset;
    int size;
    std::string want;
  };
  const Case cases[] = {
      {"shared/edit/ten.txt", 0, 4, "0123"}, {"shared/edit/ten.txt", 8, 8, "89"},
      {"shared/edit/ten.txt", 10, 8, ""},    {"shared/edit/ten.txt", 64, 8, ""},
      {"shared/edit/ten.txt", 0, 0, ""},     {"shared/add/ten.txt", 0, 64, std::string(10, ' ')},
      {"shared/add/ten.txt", 7, 64, "   "},  {"shared/add/ten.txt", 10, 8, ""},
      {"shared/add/ten.txt", 40, 8, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.offset));
    const std::string p = S(c.file);
    uint64_t fh = 0;
    ASSERT_EQ(gwOpen(p, 0, 1, &fh), 0);
    const bool plainData = !encrypt && std::string(c.file).starts_with("shared/edit");
    for (bool takesFd : {true, false}) {
      RecordingSink sink(takesFd);
      const int n = gwReadTo(p, sink, c.size, c.offset, fh);
      EXPECT_EQ(sink.offered >= 0, plainData);
      if (plainData && takesFd) {
        EXPECT_EQ(n, 0);
        EXPECT_EQ(sink.asked, 0u);
        continue;
      }
      ASSERT_EQ(n, static_cast<int>(c.want.size()));
      EXPECT_EQ(sink.asked, static_cast<size_t>(c.size));
      EXPECT_EQ(sink.buf.substr(0, c.want.size()), c.want);
    }
    char buf[64];
    ASSERT_EQ(gwRead(p, c.size, c.offset, fh, buf), static_cast<int>(c.want.size()));
    EXPECT_EQ(std::string(buf, c.want.size()), c.want);
    EXPECT_EQ(gwClose(p, fh), 0);
    RecordingSink gone(true);
    EXPECT_EQ(gwReadTo(p, gone, c.size, c.offset, fh), -ENOENT);
    EXPECT_EQ(gone.asked, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Gateway, ReadSinkTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// Reads of an encrypted file running beside writes that rewrite it whole see
// one write's bytes or the next one's, never a mix: not even where a write
// larger than the container's chunk goes out in several calls.
TEST_F(CallbackTest, ReadsBesideWritesSeeWholeWrites) {
  start(true);
  const std::string p = S("shared/edit/busy.bin");
  constexpr int kLen = (2 << 20) - 3;
  constexpr int kSpan = 64 << 10;
  constexpr int64_t kAt = (1 << 20) - kSpan / 2 + 3;  // across the chunks, unaligned
  uint64_t wh = 0;
  ASSERT_EQ(gwCreate(p, 0644, &wh), 0);
  std::string data(kLen, 'a');
  ASSERT_EQ(gwWrite(p, data.data(), kLen, 0, wh), kLen);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, failed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      uint64_t rh = 0;
      if (gwOpen(p, 0, 1, &rh) != 0) {
        ++failed;
        return;
      }
      std::string buf(kSpan, '\0');
      while (!done.load()) {
        if (gwRead(p, kSpan, kAt, rh, buf.data()) != kSpan) {
          ++failed;
          continue;
        }
        if (buf.find_first_not_of(buf[0]) != std::string::npos) ++torn;
      }
      gwClose(p, rh);
    });
  }
  for (int i = 1; i <= 100; ++i) {
    data.assign(kLen, static_cast<char>('a' + i % 26));
    if (gwWrite(p, data.data(), kLen, 0, wh) != kLen) ++failed;
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(gwClose(p, wh), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

// Reads at the end of an encrypted file that grows by writes of every size
// about the block and request edges get the written bytes, at least all the
// answered writes hold, and never an error: the size grows only with the
// blocks that hold it.
TEST_F(CallbackTest, ReadsBesideAppendsSeeWrittenBytes) {
  start(true);
  const std::string p = S("shared/edit/growing.bin");
  auto byteAt = [](int64_t i) { return static_cast<char>((i * 131 + i / 7) & 0xff); };
  uint64_t wh = 0;
  ASSERT_EQ(gwCreate(p, 0644, &wh), 0);
  std::atomic<int64_t> answered{0};
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, failed{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      uint64_t rh = 0;
      if (gwOpen(p, 0, 1, &rh) != 0) {
        ++failed;
        return;
      }
      constexpr int kSpan = 40000;
      std::string buf(kSpan, '\0');
      while (!done.load()) {
        const int64_t known = answered.load();
        const int64_t at = std::max<int64_t>(0, known - 1000 * (t + 1) - 17);
        const int n = gwRead(p, kSpan, at, rh, buf.data());
        ++reads;
        if (n < 0 || n < std::min<int64_t>(kSpan, known - at)) {
          ++failed;
          continue;
        }
        for (int j = 0; j < n; ++j) {
          if (buf[static_cast<size_t>(j)] != byteAt(at + j)) {
            ++wrong;
            break;
          }
        }
      }
      gwClose(p, rh);
    });
  }
  const int sizes[] = {1, 15, 16, 17, 31, 4093, 4096, 131072, 131072 + 5, 131072 - 16, 70000};
  int64_t end = 0;
  std::string data;
  while (reads.load() < 3) std::this_thread::yield();
  for (int round = 0; round < 16; ++round) {
    for (int n : sizes) {
      data.resize(static_cast<size_t>(n));
      for (int j = 0; j < n; ++j) data[static_cast<size_t>(j)] = byteAt(end + j);
      if (gwWrite(p, data.data(), n, end, wh) != n) ++failed;
      end += n;
      answered.store(end);
    }
  }
  while (reads.load() < 300) std::this_thread::yield();
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(gwClose(p, wh), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(gwGetFileSize(p), end);
}

TEST_F(CallbackTest, DamagedContainerIsAReadErrorNotAnEnd) {
  start(true);
  // A container header whose size cannot be: -5.
  std::string bad = std::string(crypto::kSignature) + std::string(7, '\xff') + "\xfb" + std::string(32, 'z');
  writeFile(S("shared/edit/bad.bin"), bad);
  uint64_t fh = 0;
  ASSERT_EQ(gwOpen(S("shared/edit/bad.bin"), 0, 0, &fh), 0);
  char buf[64];
  EXPECT_EQ(gwRead(S("shared/edit/bad.bin"), 64, 0, fh, buf), -EIO);
  EXPECT_EQ(gwClose(S("shared/edit/bad.bin"), fh), 0);
  // A new file gets its header at once.
  ASSERT_EQ(gwCreate(S("shared/edit/new.bin"), 0644, &fh), 0);
  EXPECT_EQ(readFile(S("shared/edit/new.bin")).substr(0, 24), crypto::kSignature);
  EXPECT_EQ(gwGetFileSize(S("shared/edit/new.bin")), 0);
  EXPECT_EQ(gwWrite(S("shared/edit/new.bin"), "hello", 5, 0, fh), 5);
  EXPECT_EQ(gwGetFileSize(S("shared/edit/new.bin")), 5);
  // A truncate through the path is seen by the open handle.
  EXPECT_EQ(gwTruncate(S("shared/edit/new.bin"), 2), 0);
  EXPECT_EQ(gwRead(S("shared/edit/new.bin"), 64, 0, fh, buf), 2);
  EXPECT_EQ(std::string(buf, 2), "he");
  EXPECT_EQ(gwClose(S("shared/edit/new.bin"), fh), 0);
}

TEST_F(CallbackTest, AdminFolderInAdminFolder) {
  addUserRow("a1", "EDIT", "ADMIN");
  addUserRow("a2", "EDIT", "ADMIN");
  addUserRow("bob", "EDIT", "USER");
  start();
  initUsers();
  const std::string users = path::Join(storage(), "users");
  struct Case {
    std::string path;
    int want;
  };
  const Case cases[] = {
      {users + "/a1/users/a2", 1},  {users + "/a1/users/a2/deep/er", 1},
      {users + "/a1/users/bob", 0}, {users + "/bob/users/a2", 0},
      {users + "/a1/a2", 0},        {users + "/a1/users", 0},
      {users + "x/a1/users/a2", 0}, {"/other/users/a1/users/a2", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(gwIsAdminFolderInAdminFolder(c.path, "readdir"), c.want) << c.path;
}

TEST_F(CallbackTest, DiskRatioCheckKeepsOrTakesBackItsBytes) {
  start();
  writeFile(S("shared/edit/del.txt"), std::string(4096, 'd'));
  // Off: nothing is counted.
  props::SetInt(props::key::DiskMaxRatio, 0);
  NewDiskMon();
  const int64_t before = DiskMonitor()->Get().Usage;
  {
    auto off = isWritable(1 << 30);
    ASSERT_TRUE(off);
    EXPECT_EQ(DiskMonitor()->Get().Usage, before);
  }
  EXPECT_EQ(DiskMonitor()->Get().Usage, before);

  // On, one point above what the disk holds now.
  props::SetInt(props::key::DiskMaxRatio, 100);
  props::SetInt(props::key::DiskCheckTerm, 3600);
  NewDiskMon();
  disk_mon::DiskMon* mon = DiskMonitor();
  ASSERT_NE(mon, nullptr);
  for (int i = 0; i < 200 && mon->Get().Total == 0; ++i) std::this_thread::sleep_for(10ms);
  const auto first = mon->Get();
  ASSERT_GT(first.Total, 0);
  const int max = static_cast<int>(first.Ratio) + 1;
  props::SetInt(props::key::DiskMaxRatio, max);
  NewDiskMon();
  mon = DiskMonitor();
  for (int i = 0; i < 200 && mon->Get().Total == 0; ++i) std::this_thread::sleep_for(10ms);
  const int64_t usage = mon->Get().Usage;

  // Kept while the work runs; given back unless it is committed.
  {
    auto ok = isWritable(4096);
    ASSERT_TRUE(ok) << ok.error().msg;
    EXPECT_EQ(mon->Get().Usage, usage + 4096);
  }
  EXPECT_EQ(mon->Get().Usage, usage);
  {
    auto done = isWritable(4096);
    ASSERT_TRUE(done) << done.error().msg;
    done->Commit();
  }
  EXPECT_EQ(mon->Get().Usage, usage + 4096);
  mon->Minus(4096);

  auto refused = isWritable(mon->Get().Total / 50);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      std::regex_match(refused.error().msg,
                       std::regex("over disk max ratio, total=[0-9]+ usage=[0-9]+ ratio=[0-9]+\\.[0-9]{3}% max_ratio=" +
                                  std::to_string(max))))
      << refused.error().msg;
  EXPECT_EQ(mon->Get().Usage, usage);

  // A deletion into the trash takes the bytes off and puts them back.
  EXPECT_EQ(gwUnlink(S("shared/edit/del.txt")), 0);
  EXPECT_TRUE(exists(S("shared/edit/Trash/del.txt")));
  EXPECT_EQ(mon->Get().Usage, usage);
}

// A create or a truncate that opened a plain file and then waited for its
// lock while the first open converted it must act on the container the name
// holds afterwards, or the new content goes to the unlinked plain file.
TEST_F(CallbackTest, CreateAndTruncateFollowAConversionTheyWaitedFor) {
  start(true);
  for (bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "truncate" : "create");
    const std::string p = S("shared/edit/save.txt");
    ::unlink(p.c_str());
    writeFile(p, "old plain content");
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    auto node = acquireNode(st.st_dev, st.st_ino);
    std::unique_lock lk(node->mu);  // the conversion holds the plain file's lock

    int rc = 1;
    uint64_t fh = 0;
    std::thread t([&] { rc = truncate ? gwTruncate(p, 3) : gwCreate(p, 0644, &fh); });
    // It holds the file's node once it has opened the plain file; the lock
    // it takes next keeps it there until the conversion is done.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (node.use_count() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_GE(node.use_count(), 2) << "the plain file was never opened";
    const std::string tmp = p + ".conv.tmp";
    ASSERT_TRUE(newCryptoFile()->EncryptFile(p, tmp).has_value());
    ASSERT_EQ(::rename(tmp.c_str(), p.c_str()), 0);
    lk.unlock();
    t.join();
    ASSERT_EQ(rc, 0);

    std::string want = "old";
    if (!truncate) {
      want = "new content";
      ASSERT_EQ(gwWrite(p, want.data(), static_cast<int>(want.size()), 0, fh), static_cast<int>(want.size()));
      ASSERT_EQ(gwClose(p, fh), 0);
    }
    EXPECT_EQ(fileSize(p), static_cast<int64_t>(want.size()));
    uint64_t rh = 0;
    ASSERT_EQ(gwOpen(p, 0, 1, &rh), 0);
    char buf[64] = {};
    ASSERT_EQ(gwRead(p, sizeof buf, 0, rh, buf), static_cast<int>(want.size()));
    EXPECT_EQ(std::string(buf, want.size()), want);
    EXPECT_EQ(gwClose(p, rh), 0);
  }
}

}  // namespace
}  // namespace nuvaro::fuse
