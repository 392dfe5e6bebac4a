// The open-file table and the encryption policy on real files: handle
// numbers, one node per open file, conversion of plain files (once, in one
// step, nothing left behind, nothing lost on failure) and sizes.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <random>
#include <set>
#include <thread>

#include "common/file/tree.h"
#include "fuse/core_fixture.h"

namespace nuvaro::fuse {
namespace {

using testing::lstatOf;
using testing::readFile;
using testing::StorageTest;
using testing::writeFile;

// The fixed seed gives the same sequence on each call, so a failing run can be repeated with the
// same bytes.
std::string randomBytes(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A directory that cannot be read gives an empty list, so a comparison with an expected name fails
// instead of passing by accident. The tests compare with one-name lists, so the order of the names
// does not matter.
std::vector<std::string> namesIn(const std::string& dir) {
  file::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto names = file::ReadDirNames(fd.get(), dir);
  return names ? *names : std::vector<std::string>{};
}

// What the open callback does around the table: open, register, policy.
struct Opened {
  // Null when openHandle failed, with the reason in err. The test with eight threads fills this
  // struct itself and keeps the record even when the policy failed.
  std::shared_ptr<fileEx> f;
  std::string err;
};
// Registration comes before the policy because encryptFile works on the record and the node that
// newFileEx attaches. The mode 0666 counts only when flags contain O_CREAT. After a success the
// caller must call delFileEx, since the table holds a reference of its own.
Opened openHandle(const std::string& p, int flags, int64_t owner = 0) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) return {nullptr, SysError("open", p).msg};
  auto f = newFileEx(io::Fd(fd), flags, svc::Mode::EDIT);
  if (auto r = encryptFile(*f, p, owner); !r) {
    // Without this the table would keep the record, and with it the descriptor, after a failed
    // open.
    delFileEx(f->handle);
    return {nullptr, r.error().msg};
  }
  return {f, ""};
}

// Takes the node's lock itself, so a caller must not hold it already, and needs a record with a
// container object, so encryption must be on. The buffer is sized from the shared size and then
// cut to what was read. A read error comes back as text, which makes the caller's comparison fail
// and show the reason.
std::string plaintextOf(fileEx& f) {
  std::lock_guard lk(f.node->mu);
  std::string out(static_cast<size_t>(f.node->size->load()), '\0');
  auto n = f.cf->Read(f.fd.get(), 0, std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  if (!n) return "error: " + n.error().msg;
  out.resize(*n);
  return out;
}

// Looks only at the leading bytes. A file shorter than the signature, even an empty one, gives a
// shorter string and so compares unequal.
bool isContainer(const std::string& p) {
  return readFile(p).substr(0, crypto::kSignature.size()) == crypto::kSignature;
}

class HandlesTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // The second argument turns encryption on; tests of the other state call initGateway again
    // with false.
    initGateway(nullptr, true);
    dir_ = S("users/daemon");
    ASSERT_TRUE(makeDir(dir_, 0));
  }
  std::string dir_;
};

TEST_F(HandlesTest, HandleNumbersAreNeverReused) {
  int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  // One list per thread, and the outer vector keeps its size while they run, so no lock is needed.
  // The threads are joined at the end of the inner block, before the lists are read.
  std::vector<std::vector<uint64_t>> seen(8);
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          // Each record gets a duplicate to own and close, so base stays usable for all the
          // rounds.
          auto f = newFileEx(io::Fd(::dup(base)), O_RDONLY, svc::Mode::EDIT);
          seen[t].push_back(f->handle);
          delFileEx(f->handle);
          // The local reference keeps the record alive, so its number can still be read; the
          // lookup must fail even though the record exists.
          EXPECT_EQ(getFileEx(f->handle), nullptr);
        }
      });
    }
  }
  ::close(base);
  std::set<uint64_t> all;
  for (const auto& s : seen) {
    // Sorting alone would accept equal neighbours. The set below finds duplicates, within a thread
    // or between threads: 8 lists of 200 must leave 1600 distinct numbers.
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    all.insert(s.begin(), s.end());
  }
  EXPECT_EQ(all.size(), 8u * 200u);
  EXPECT_GE(*all.begin(), 1u);
  delFileEx(*all.rbegin());  // deleting twice does nothing
}

TEST_F(HandlesTest, RecordLookupAndRelease) {
  writeFile(dir_ + "/a", "");
  auto o = openHandle(dir_ + "/a", O_RDWR);
  ASSERT_TRUE(o.f) << o.err;
  EXPECT_EQ(getFileEx(o.f->handle), o.f);
  // The bare number is kept to ask the kernel about the descriptor once the record is gone.
  int fd = o.f->fd.get();
  delFileEx(o.f->handle);
  EXPECT_EQ(getFileEx(o.f->handle), nullptr);
  // A holder of the record keeps its descriptor open; the last one closes it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
  o.f.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST_F(HandlesTest, EightOpensOfOnePlainFileConvertItOnce) {
  // Half of the opens come through an administrator-style link to the users
  // folder: another path, the same file.
  ASSERT_TRUE(makeDir(S("users/admin"), 0));
  ASSERT_EQ(::symlink(S("users").c_str(), S("users/admin/users").c_str()), 0);
  const std::string content = randomBytes(300000);
  const std::string p = dir_ + "/plain.bin";
  writeFile(p, content);
  const uint64_t conversions = TEST_ConversionCount();
  const size_t nodesBefore = TEST_NodeCount();

  std::vector<Opened> got(8);
  std::barrier sync(8);
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&, i] {
        // The two remainders mix paths and modes: 0 and 6 open the direct path read-only, 3 the
        // link read-only, 2 and 4 the direct path for writing, and 1, 5 and 7 the link for
        // writing.
        std::string path = i % 2 ? S("users/admin/users/daemon/plain.bin") : p;
        int flags = i % 3 == 0 ? O_RDONLY : O_RDWR;
        int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        auto f = newFileEx(io::Fd(fd), flags, svc::Mode::EDIT);
        sync.arrive_and_wait();  // every descriptor names the plain file now
        auto r = encryptFile(*f, path, 0);
        got[i] = Opened{f, r ? "" : r.error().msg};
      });
    }
  }
  EXPECT_EQ(TEST_ConversionCount(), conversions + 1);
  // Taken after the conversion, so the inode is that of the converted file, which descriptors
  // opened earlier must now refer to.
  auto st = lstatOf(p);
  for (auto& o : got) {
    ASSERT_EQ(o.err, "");
    struct stat fst;
    ASSERT_EQ(::fstat(o.f->fd.get(), &fst), 0);
    EXPECT_EQ(fst.st_ino, st.st_ino);  // every handle on the converted file
    EXPECT_EQ(o.f->node, got[0].f->node);
    EXPECT_EQ(o.f->node->size->load(), 300000);
  }
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"plain.bin"});  // no temporary left
  EXPECT_TRUE(isContainer(p));
  // Slot 5 was opened through the link, so this reads the content back by the other path's handle.
  EXPECT_EQ(plaintextOf(*got[5].f), content);
  // Read-only opens stay read-only after the conversion.
  EXPECT_EQ(::write(got[0].f->fd.get(), "x", 1), -1);
  EXPECT_EQ(errno, EBADF);

  for (auto& o : got) delFileEx(o.f->handle);
  // delFileEx drops only the table's references. These records still hold the node, so the count
  // can fall back only after they are released too.
  got.clear();
  EXPECT_EQ(TEST_NodeCount(), nodesBefore);
}

TEST_F(HandlesTest, LinkSwappedInForThePathIsNeverFollowed) {
  // Between the open and the policy, the name comes to be a link to a file
  // outside the storage tree: the policy must not convert that file.
  const std::string outside = tmp_.Sub("outside.txt");
  writeFile(outside, "not the gateway's to touch");
  const std::string p = dir_ + "/doc.txt";
  writeFile(p, "the user's document");
  int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto f = newFileEx(io::Fd(fd), O_RDWR, svc::Mode::EDIT);
  // The descriptor stays on the renamed file, while the path now leads to the outside one. The
  // policy must notice that the two differ and fail, leaving both files plain.
  ASSERT_EQ(::rename(p.c_str(), (dir_ + "/moved.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), p.c_str()), 0);

  auto r = encryptFile(*f, p, 0);
  EXPECT_FALSE(r);
  EXPECT_EQ(readFile(outside), "not the gateway's to touch");
  EXPECT_EQ(readFile(dir_ + "/moved.txt"), "the user's document");
  delFileEx(f->handle);
}

TEST_F(HandlesTest, EmptyFileGetsItsHeaderInPlace) {
  const std::string p = dir_ + "/empty";
  writeFile(p, "");
  auto before = lstatOf(p);
  // A read-only descriptor cannot take the header, yet the file must still become a container.
  auto o = openHandle(p, O_RDONLY);
  ASSERT_TRUE(o.f) << o.err;
  auto after = lstatOf(p);
  // The same inode shows that the file was not replaced by a new one; its 32 bytes are a container
  // with no plaintext, so both sizes below are 0.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, 32);
  EXPECT_TRUE(isContainer(p));
  EXPECT_EQ(o.f->node->size->load(), 0);
  EXPECT_EQ(o.f->size, 0);
  delFileEx(o.f->handle);
}

TEST_F(HandlesTest, ContainerIsLeftAsItIs) {
  const std::string p = dir_ + "/c";
  writeFile(dir_ + "/src", "0123456789");
  ASSERT_TRUE(newCryptoFile()->EncryptFile(dir_ + "/src", p));
  const std::string bytes = readFile(p);
  // Equal bytes alone would not reveal a replacement by an identical copy; the inode does.
  const auto ino = lstatOf(p).st_ino;
  const uint64_t conversions = TEST_ConversionCount();
  auto o = openHandle(p, O_RDWR);
  ASSERT_TRUE(o.f) << o.err;
  EXPECT_EQ(readFile(p), bytes);
  EXPECT_EQ(lstatOf(p).st_ino, ino);
  EXPECT_EQ(TEST_ConversionCount(), conversions);
  EXPECT_EQ(o.f->node->size->load(), 10);
  EXPECT_EQ(plaintextOf(*o.f), "0123456789");
  delFileEx(o.f->handle);
}

TEST_F(HandlesTest, ConvertedFileIsOwnedAsTheFolderSays) {
  struct Case {
    int64_t owner;
    uid_t wantUid;
    mode_t want;
  };
  // The file belongs to uid 2 before; a folder without an owner keeps it.
  for (const auto& c : {Case{1, 1, 0664}, Case{0, 2, 0666}, Case{-1, 2, 0666}}) {
    SCOPED_TRACE(c.owner);
    const std::string p = dir_ + "/owned";
    writeFile(p, "some content");
    ASSERT_EQ(::chown(p.c_str(), 2, 2), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    auto o = openHandle(p, O_RDWR, c.owner);
    ASSERT_TRUE(o.f) << o.err;
    auto st = lstatOf(p);
    EXPECT_EQ(st.st_uid, c.wantUid);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_EQ(plaintextOf(*o.f), "some content");
    delFileEx(o.f->handle);
    ::unlink(p.c_str());
  }
}

TEST_F(HandlesTest, UsersOwnEncFileIsNeverTouched) {
  writeFile(dir_ + "/x", "plain x");
  // A conversion that wrote to the file's name plus ".enc" would overwrite this neighbour.
  writeFile(dir_ + "/x.enc", "the user's own file");
  auto o = openHandle(dir_ + "/x", O_RDWR);
  ASSERT_TRUE(o.f) << o.err;
  EXPECT_EQ(readFile(dir_ + "/x.enc"), "the user's own file");
  EXPECT_EQ(plaintextOf(*o.f), "plain x");
  delFileEx(o.f->handle);
}

TEST_F(HandlesTest, FailedConversionLeavesTheOriginalUntouched) {
  const std::string small = tmp_.Sub("small");
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  // Mounting needs privileges, so the test is skipped where they are lacking.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << ErrnoText(errno);
  }
  // Runs on every return from the test, including a failed ASSERT. The detaching unmount works
  // even while a file there is still open.
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string p = small + "/big";
  // Of the 65536 bytes at most 25536 remain beside the original, so a container of 40000 bytes of
  // plaintext cannot fit.
  const std::string content = randomBytes(40000);  // no room for a second copy
  writeFile(p, content);
  ASSERT_EQ(readFile(p), content);
  const auto ino = lstatOf(p).st_ino;

  auto o = openHandle(p, O_RDWR);
  EXPECT_EQ(o.f, nullptr);
  EXPECT_TRUE(o.err.starts_with("fail to encrypt file[" + p + "], ")) << o.err;
  EXPECT_EQ(readFile(p), content);
  EXPECT_EQ(lstatOf(p).st_ino, ino);
  EXPECT_EQ(namesIn(small), std::vector<std::string>{"big"});
}

TEST_F(HandlesTest, HandlesOfOneFileShareTheirNodeWithTruncate) {
  const std::string p = dir_ + "/shared.txt";
  writeFile(p, "");
  auto a = openHandle(p, O_RDWR).f;
  auto b = openHandle(p, O_RDWR).f;
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->node, b->node);
  auto st = lstatOf(p);
  // The truncate path knows only device and inode, and must reach the same node by them.
  EXPECT_EQ(acquireNode(st.st_dev, st.st_ino), a->node);

  auto bytes = [](std::string_view s) { return aes::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  {
    std::lock_guard lk(a->node->mu);
    ASSERT_TRUE(a->cf->Write(a->fd.get(), 0, bytes("a long first version of the file")));
  }
  EXPECT_EQ(plaintextOf(*b), "a long first version of the file");

  // A save: truncate to 0 through a fresh container object on the node, then
  // a shorter write through the other handle.
  {
    auto node = acquireNode(st.st_dev, st.st_ino);
    std::lock_guard lk(node->mu);
    auto cf = newCryptoFile();
    // Bound before the truncate, so that the new length 0 lands in the size both handles use.
    // Otherwise it would stay at 32, the length of the first text, and the last read would ask for
    // 32 bytes instead of 5.
    cf->ShareSize(node->size);
    int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_TRUE(cf->Encrypted(fd));
    ASSERT_TRUE(cf->Truncate(fd, 0));
    ::close(fd);
  }
  {
    std::lock_guard lk(b->node->mu);
    ASSERT_TRUE(b->cf->Write(b->fd.get(), 0, bytes("short")));
  }
  EXPECT_EQ(plaintextOf(*a), "short");
  EXPECT_EQ(fileSize(p), 5);
  delFileEx(a->handle);
  delFileEx(b->handle);
}

TEST_F(HandlesTest, FileSizes) {
  writeFile(dir_ + "/src", "0123456789");
  ASSERT_TRUE(newCryptoFile()->EncryptFile(dir_ + "/src", dir_ + "/c"));
  writeFile(dir_ + "/plain", "1234567");
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  struct Case {
    std::string name;
    int64_t encrypted, plain;
  };
  const int64_t onDisk = lstatOf(dir_ + "/c").st_size;
  // The same through a descriptor that holds the file already (O_PATH).
  auto sizeOfHeld = [&](const std::string& name) -> int64_t {
    // O_PATH opens the fifo without waiting for a writer, but such a descriptor cannot be read
    // from. A missing file fails here and counts as 0.
    file::Fd fd(::open((dir_ + "/" + name).c_str(), O_PATH | O_CLOEXEC));
    struct stat st;
    return fd && ::fstat(fd.get(), &st) == 0 ? fileSizeOf(fd.get(), st, dir_ + "/" + name) : 0;
  };
  for (const auto& c : {Case{"c", 10, onDisk}, Case{"plain", 7, 7}, Case{"missing", 0, 0}, Case{"fifo", 0, 0}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fileSize(dir_ + "/" + c.name), c.encrypted);
    EXPECT_EQ(sizeOfHeld(c.name), c.encrypted);
  }
  // The same files are measured again with encryption off: the container now reports its size on
  // disk instead of 10, and the plain file stays at 7.
  initGateway(nullptr, false);
  for (const auto& c : {Case{"c", 10, onDisk}, Case{"plain", 7, 7}, Case{"missing", 0, 0}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fileSize(dir_ + "/" + c.name), c.plain);
    EXPECT_EQ(sizeOfHeld(c.name), c.plain);
  }
}

TEST_F(HandlesTest, EncryptionOffServesFilesAsStored) {
  initGateway(nullptr, false);
  writeFile(dir_ + "/src", "0123456789");
  // A container object works whatever the setting, so a real container can be made here.
  ASSERT_TRUE(newCryptoFile()->EncryptFile(dir_ + "/src", dir_ + "/c"));
  const std::string bytes = readFile(dir_ + "/c");
  for (const char* name : {"c", "src"}) {
    SCOPED_TRACE(name);
    auto o = openHandle(dir_ + "/" + name, O_RDWR);
    ASSERT_TRUE(o.f) << o.err;
    // Without a container object plaintextOf cannot be used, so the test compares stored bytes.
    // Both files were opened for writing, and neither may change.
    EXPECT_EQ(o.f->cf, nullptr);
    EXPECT_EQ(o.f->size, lstatOf(dir_ + "/" + name).st_size);
    delFileEx(o.f->handle);
  }
  EXPECT_EQ(readFile(dir_ + "/c"), bytes);
  EXPECT_EQ(readFile(dir_ + "/src"), "0123456789");
}

}  // namespace
}  // namespace nuvaro::fuse
