// The metadata operations on the storage path, called as libfuse calls them:
// what the status and the extended attributes answer through links that stay
// inside the storage and through links that lead out, and per folder mode.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "common/file/tree.h"
#include "fuse/beneath.h"
#include "fuse/core_fixture.h"
#include "fuse/native.h"

namespace nuvaro::fuse {
namespace {

using svc::Mode;
using testing::StorageTest;
using testing::writeFile;

// The names in a listxattr answer.
std::vector<std::string> names(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t end = list.find('\0');
    out.emplace_back(list.substr(0, end));
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class NativeTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    start(false);
    for (const char* d : {"shared/edit/sub", "shared/ro", "shared/off", "shared/hid"}) {
      ASSERT_TRUE(makeDir(S(d), 0)) << d;
    }

    writeFile(S("shared/edit/a.txt"), "inside");
    ASSERT_EQ(::chmod(S("shared/edit/a.txt").c_str(), 0640), 0);
    setColor(S("shared/edit/a.txt"), "blue");
    writeFile(out_.Sub("secret.txt"), "the secret");
    setColor(out_.Sub("secret.txt"), "red");
  }

  void start(bool encrypt) {
    initGateway(nullptr, encrypt);
    // The answers the database would give, put into the mode cache.
    svcModeInCache("shared/edit", "path", "", Mode::EDIT, 0);
    svcModeInCache("shared/ro", "path", "", Mode::READ_ONLY, 0);
    svcModeInCache("shared/off", "path", "", Mode::DISABLED, 0);
    svcModeInCache("shared/hid", "path", "", Mode::HIDDEN, 0);
  }
  static void setColor(const std::string& p, const std::string& v) {
    ASSERT_EQ(::setxattr(p.c_str(), "user.color", v.data(), v.size(), 0), 0) << p << " " << std::strerror(errno);
  }
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), S(rel).c_str()), 0) << rel;
  }
  // From storage/shared/edit up to "/".
  std::string up() const {
    std::string u;
    for (char c : S("shared/edit")) u += c == '/' ? "../" : "";
    return u;
  }

  // user.color of a mount path, or the negative errno.
  static std::string color(const char* path) {
    char buf[64];
    const int n = fuse_getxattr(path, "user.color", buf, sizeof buf);
    return n < 0 ? std::to_string(n) : std::string(buf, static_cast<size_t>(n));
  }

  testsupport::TempDir out_;
};

TEST_F(NativeTest, ExtendedAttributesOfAFile) {
  const char* p = "/shared/edit/a.txt";
  EXPECT_EQ(color(p), "blue");
  char buf[64];
  EXPECT_EQ(fuse_getxattr(p, "user.color", nullptr, 0), 4);  // the size it needs
  EXPECT_EQ(fuse_getxattr(p, "user.color", buf, 2), -ERANGE);
  EXPECT_EQ(fuse_getxattr(p, "user.none", buf, sizeof buf), -ENODATA);
  EXPECT_EQ(fuse_getxattr("/shared/edit/none", "user.color", buf, sizeof buf), -ENOENT);

  const int need = fuse_listxattr(p, nullptr, 0);
  ASSERT_GT(need, 0);
  std::string list(static_cast<size_t>(need), '\0');
  ASSERT_EQ(fuse_listxattr(p, list.data(), list.size()), need);
  EXPECT_EQ(names(list), std::vector<std::string>{"user.color"});
  EXPECT_EQ(fuse_listxattr(p, list.data(), 1), -ERANGE);

  // A folder has its own.
  setColor(S("shared/edit/sub"), "green");
  EXPECT_EQ(color("/shared/edit/sub"), "green");
}

TEST_F(NativeTest, LinksAreFollowedOnlyWhileTheyStayInside) {
  // Inside: relative and absolute, to a file and to a folder on the way.
  link("a.txt", "shared/edit/rel");
  link(S("shared/edit/a.txt"), "shared/edit/abs");
  link(S("shared/edit"), "shared/ro/edit");
  // Out: at the end and on the way, absolute and relative.
  link(out_.Sub("secret.txt"), "shared/edit/out");
  link(up() + out_.Sub("secret.txt").substr(1), "shared/edit/outrel");
  link(out_.Path(), "shared/edit/outdir");
  link(up() + out_.Path().substr(1), "shared/edit/outdirrel");
  struct stat file {};
  ASSERT_EQ(fuse_getattr("/shared/edit/a.txt", &file), 0);

  for (const char* p : {"/shared/edit/rel", "/shared/edit/abs", "/shared/ro/edit/a.txt"}) {
    SCOPED_TRACE(p);
    struct stat st {};
    ASSERT_EQ(fuse_getattr(p, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 6);
    EXPECT_EQ(st.st_mtim.tv_nsec, file.st_mtim.tv_nsec);
    EXPECT_EQ(color(p), "blue");
    char list[64];
    EXPECT_EQ(fuse_listxattr(p, list, sizeof list), static_cast<int>(sizeof "user.color"));
  }
  for (const char* p : {"/shared/edit/out", "/shared/edit/outrel", "/shared/edit/outdir/secret.txt",
                        "/shared/edit/outdirrel/secret.txt", "/shared/edit/outdir"}) {
    SCOPED_TRACE(p);
    struct stat st {};
    EXPECT_EQ(fuse_getattr(p, &st), -EACCES);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(color(p), std::to_string(-EACCES));
    char list[64];
    EXPECT_EQ(fuse_listxattr(p, list, sizeof list), -EACCES);
  }
}

TEST_F(NativeTest, StatusAndAttributesByFolderMode) {
  writeFile(S("shared/ro/a.txt"), "ro");
  writeFile(S("shared/off/a.txt"), "off");
  writeFile(S("shared/hid/a.txt"), "hid");
  for (const char* d : {"shared/ro/a.txt", "shared/off/a.txt", "shared/hid/a.txt"}) {
    ASSERT_EQ(::chmod(S(d).c_str(), 0660), 0);
    setColor(S(d), "blue");
  }
  const struct {
    const char* path;
    int err;
    mode_t bits;  // the permission bits shown
  } cases[] = {
      {"/shared/edit/a.txt", 0, 0640},                                   // as stored
      {"/shared/edit/sub", 0, 0755},     {"/shared/ro/a.txt", 0, 0444},  // read-only: r--r--r--
      {"/shared/ro", 0, 0444},           {"/shared/hid/a.txt", 0, 0660},
      {"/shared/off/a.txt", -ENOENT, 0}, {"/shared/off", -ENOENT, 0},
  };
  ASSERT_EQ(::chmod(S("shared/edit/sub").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(S("shared/ro").c_str(), 0755), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    EXPECT_EQ(fuse_getattr(c.path, &st), c.err);
    EXPECT_EQ(st.st_mode & 07777, c.bits);
    if (c.err == 0) {
      EXPECT_NE(st.st_mode & S_IFMT, 0u);
    }
    char buf[64];
    const int n = fuse_getxattr(c.path, "user.color", buf, sizeof buf);
    if (c.err != 0) {
      EXPECT_EQ(n, c.err);
      EXPECT_EQ(fuse_listxattr(c.path, buf, sizeof buf), c.err);
    } else if (std::string_view(c.path).ends_with("a.txt")) {
      EXPECT_EQ(n, 4);
    }
  }
}

TEST_F(NativeTest, EncryptedFilesShowTheirPlainSize) {
  start(true);
  writeFile(S("shared/edit/src"), "0123456789");
  ASSERT_TRUE(newCryptoFile()->EncryptFile(S("shared/edit/src"), S("shared/edit/c")));
  link("c", "shared/edit/lc");
  link(out_.Sub("secret.txt"), "shared/edit/out");
  ASSERT_GT(testing::lstatOf(S("shared/edit/c")).st_size, 10);
  for (const char* p : {"/shared/edit/c", "/shared/edit/lc", "/shared/edit/src"}) {
    SCOPED_TRACE(p);
    struct stat st {};
    ASSERT_EQ(fuse_getattr(p, &st), 0);
    EXPECT_EQ(st.st_size, 10);
  }
  struct stat st {};
  EXPECT_EQ(fuse_getattr("/shared/edit/sub", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(fuse_getattr("/shared/edit/out", &st), -EACCES);
}

// What the kernel asks through a handle it holds (right after a create, say)
// is answered from the handle's descriptor: the same status a lookup of the
// path gives, the content's size for a container, the folder's mode bits.
TEST_F(NativeTest, OpenFilesAnswerTheirStatusThroughTheHandle) {
  writeFile(S("shared/ro/r.txt"), "read only");
  ASSERT_EQ(::chmod(S("shared/ro/r.txt").c_str(), 0660), 0);
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt ? "encrypted" : "plain");
    start(encrypt);
    const char* p = encrypt ? "/shared/edit/new-enc.bin" : "/shared/edit/new.bin";
    struct fuse_file_info fi {};
    ASSERT_EQ(fuse_create(p, 0644, &fi), 0);
    struct stat byHandle {
    }, byPath{};
    ASSERT_EQ(fuse_fgetattr(p, &byHandle, &fi), 0);
    EXPECT_EQ(byHandle.st_size, 0);
    ASSERT_EQ(fuse_write(p, "hello", 5, 0, &fi), 5);
    ASSERT_EQ(fuse_fgetattr(p, &byHandle, &fi), 0);
    ASSERT_EQ(fuse_getattr(p, &byPath), 0);
    EXPECT_EQ(byHandle.st_size, 5);
    EXPECT_EQ(byPath.st_size, 5);
    EXPECT_EQ(byHandle.st_mode, byPath.st_mode);
    EXPECT_EQ(testing::lstatOf(S(p + 1)).st_size, encrypt ? 48 : 5);
    EXPECT_EQ(fuse_close(p, &fi), 0);

    // A handle the table does not know: the path answers.
    ASSERT_EQ(fuse_fgetattr(p, &byHandle, &fi), 0);
    EXPECT_EQ(byHandle.st_size, 5);
    EXPECT_EQ(fuse_fgetattr(p, &byHandle, nullptr), 0);
    EXPECT_EQ(byHandle.st_size, 5);

    struct fuse_file_info ri {};
    ASSERT_EQ(fuse_open("/shared/ro/r.txt", &ri), 0);
    ASSERT_EQ(fuse_fgetattr("/shared/ro/r.txt", &byHandle, &ri), 0);
    EXPECT_EQ(byHandle.st_mode & 07777, 0444u);
    EXPECT_EQ(byHandle.st_size, 9);
    EXPECT_EQ(fuse_close("/shared/ro/r.txt", &ri), 0);
    EXPECT_EQ(fuse_fgetattr("/shared/off/a.txt", &byHandle, &ri), -ENOENT);
  }
}

TEST_F(NativeTest, AChildProcessReadsItsOwnDescriptors) {
  // The parent holds the secret under a number the child then gives to a
  // file of its own: the child must read its file, not the parent's.
  file::Fd parents(::open(out_.Sub("secret.txt").c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(parents);
  const int n = parents.get();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int own = ::open(S("shared/edit/a.txt").c_str(), O_PATH | O_CLOEXEC);
    char buf[16];
    const ssize_t len = ::dup3(own, n, O_CLOEXEC) == n ? getxattrOf(n, "user.color", buf, sizeof buf) : -1;
    ::_exit(std::string_view(buf, len > 0 ? static_cast<size_t>(len) : 0) == "blue" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace nuvaro::fuse
