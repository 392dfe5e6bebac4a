// The trash: where deleted files go, which go nowhere, and the cleaner with
// a clock of the test's own.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dto/props/props.h"
#include "fuse/core_fixture.h"
#include "platform/path/path.h"

namespace nuvaro::fuse {
namespace {

using testing::exists;
using testing::lstatOf;
using testing::readFile;
using testing::StorageTest;
using testing::writeFile;

constexpr int64_t kNow = 1700000000;
int64_t fixedNow() { return kNow; }

void mkdirs(const std::string& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  ASSERT_FALSE(ec) << p << ": " << ec.message();
}

void setMtime(const std::string& p, int64_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class TrashTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    props::SetBool(props::key::UseTrash, true);
    initGateway();
    TEST_SetTrashClock(&fixedNow);
  }
  void TearDown() override {
    TEST_SetTrashClock(nullptr);
    props::SetBool(props::key::UseTrash, true);
  }

  // Steps of a trash story below users/alice: "+rel=data" writes a file,
  // "-rel" deletes it into the trash ("-rel/" removes the emptied folder
  // rel), "~rel" restores the trash entry rel to
  // its place (the restore's rename), "^rel" takes rel out of the trash (the
  // cleaner, an emptying), "!" starts the gateway again over the storage.
  void runSteps(const std::vector<std::string>& steps) {
    for (const std::string& step : steps) {
      SCOPED_TRACE(step);
      const size_t eq = step.find('=');
      const std::string rel = step.substr(1, eq == std::string::npos ? std::string::npos : eq - 1);
      const std::string home = S("users/alice/" + rel);
      const std::string trash = S("users/alice/Trash/" + rel);
      if (step[0] == '+') {
        mkdirs(path::Dir(home));
        writeFile(home, step.substr(eq + 1));
      } else if (step[0] == '-' && step.ends_with('/')) {
        ASSERT_EQ(::rmdir(home.c_str()), 0) << std::strerror(errno);
      } else if (step[0] == '-') {
        auto r = ToTrash(home, 1);
        EXPECT_TRUE(r.moved);
        EXPECT_TRUE(r.result) << r.result.error().msg;
        EXPECT_FALSE(exists(home));
      } else if (step[0] == '~') {
        mkdirs(path::Dir(home));
        ASSERT_EQ(::rename(trash.c_str(), home.c_str()), 0) << std::strerror(errno);
      } else if (step[0] == '^') {
        std::filesystem::remove_all(trash);
      } else if (step[0] == '!') {
        initGateway();
      }
    }
  }
};

TEST(TrashNames, ExceptedNames) {
  struct Case {
    const char* name;
    bool excepted;
  };
  const Case cases[] = {
      {"report.TMP", true},           {".notes.swp", true},   {"edit.SWX", true},        {".swp", true},
      {".fuse_hidden0000a1b2", true}, {".fuse_hidden", true}, {"report.txt", false},     {"tmp", false},
      {"a.tmp.txt", false},           {".fuse_hidde", false}, {"x.fuse_hidden1", false}, {"dir.tmp/file", false},
      {"dir/file.tmp", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isExceptedInTrash(c.name), c.excepted) << c.name;
}

TEST_F(TrashTest, ReservedPathOfEveryKindOfPath) {
  struct Case {
    std::string rel;
    std::string want;  // empty: none, deleted outright
  };
  const Case cases[] = {
      {"users/alice/docs/a.txt", "users/alice/Trash/docs/a.txt"},
      {"users/alice/a.txt", "users/alice/Trash/a.txt"},
      {"shared/docs/x/y.txt", "shared/docs/Trash/x/y.txt"},
      {"users/alice/Trash/a.txt", ""},
      {"users/alice/Recovery/1700000000/a.txt", ""},
      {"users/alice/trash/a.txt", "users/alice/Trash/trash/a.txt"},
      {"users/alice", ""},  // a file where a user folder would be
      {"other/x/y", ""},
      {"a.txt", ""},
      {"users//x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    std::string got = newReservedPath("Trash", storage(), S(c.rel), 0);
    EXPECT_EQ(got, c.want.empty() ? "" : S(c.want));
  }
  EXPECT_EQ(newReservedPath("Trash", storage(), "/elsewhere/users/a/b", 0), "");
}

TEST_F(TrashTest, DeletedFileMovesIntoItsFoldersTrash) {
  ::umask(022);
  mkdirs(S("users/alice/docs"));
  writeFile(S("users/alice/docs/a.txt"), "new");
  setMtime(S("users/alice/docs/a.txt"), 1000);
  mkdirs(S("users/alice/Trash/docs"));
  writeFile(S("users/alice/Trash/docs/a.txt"), "old");

  auto r = ToTrash(S("users/alice/docs/a.txt"), 1);
  EXPECT_TRUE(r.moved);
  EXPECT_TRUE(r.result) << r.result.error().msg;
  EXPECT_FALSE(exists(S("users/alice/docs/a.txt")));
  EXPECT_EQ(readFile(S("users/alice/Trash/docs/a.txt")), "new");  // replaced the earlier one
  // Its age counts from the deletion.
  EXPECT_GE(lstatOf(S("users/alice/Trash/docs/a.txt")).st_mtim.tv_sec, ::time(nullptr) - 5);

  // A missing trash folder is made and given to the owner.
  mkdirs(S("users/bob/deep/er"));
  writeFile(S("users/bob/deep/er/f"), "f");
  r = ToTrash(S("users/bob/deep/er/f"), 1);
  EXPECT_TRUE(r.moved && r.result);
  auto st = lstatOf(S("users/bob/Trash/deep/er"));
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Shared folders: no owner, open folders.
  mkdirs(S("shared/docs/x"));
  writeFile(S("shared/docs/x/y.txt"), "y");
  r = ToTrash(S("shared/docs/x/y.txt"), 0);
  EXPECT_TRUE(r.moved && r.result);
  EXPECT_EQ(readFile(S("shared/docs/Trash/x/y.txt")), "y");
  EXPECT_EQ(lstatOf(S("shared/docs/Trash/x")).st_mode & 07777, 0777u);
}

// What a trash holds, path by path below it: a file's contents, "->" and the
// target of a link, nothing for a folder (the files below say it).
std::map<std::string, std::string> trashContents(const std::string& trash) {
  std::map<std::string, std::string> out;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(trash); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), trash).string();
    if (it->is_symlink()) {
      out[rel] = "->" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = readFile(it->path().string());
    }
  }
  return out;
}

// Lays out a trash from the same description (a fresh user folder first).
void fillTrash(const std::string& trash, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, data] : files) {
    mkdirs(path::Dir(trash + "/" + rel));
    if (data.starts_with("->")) {
      ASSERT_EQ(::symlink(data.substr(2).c_str(), (trash + "/" + rel).c_str()), 0);
    } else {
      writeFile(trash + "/" + rel, data);
    }
  }
}

// A file and a folder meeting at one trash path are both kept: the folder
// keeps the path, the file goes beside it under the first free numbered
// name, whichever of them came first. A file over a file of the same path
// replaces it.
TEST_F(TrashTest, FileAndFolderAtOneTrashPathAreBothKept) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Files before;         // in users/alice/Trash ("->t": a link to t)
    std::string deleted;  // below users/alice, its contents "new"
    Files after;
  };
  const Case cases[] = {
      {"a folder, then a file", {{"a/b", "b"}, {"a/c", "c"}}, "a", {{"a/b", "b"}, {"a/c", "c"}, {"a-2", "new"}}},
      {"numbered names taken",
       {{"a/b", "b"}, {"a-2", "genuine"}, {"a-3/z", "z"}},
       "a",
       {{"a/b", "b"}, {"a-2", "genuine"}, {"a-3/z", "z"}, {"a-4", "new"}}},
      {"a file, then a folder", {{"x", "old"}}, "x/y", {{"x/y", "new"}, {"x-2", "old"}}},
      {"a file further up",
       {{"d/x", "old"}, {"d/x-2", "two"}},
       "d/x/z/y",
       {{"d/x/z/y", "new"}, {"d/x-2", "two"}, {"d/x-3", "old"}}},
      {"a link where a folder must be", {{"l", "->elsewhere"}}, "l/y", {{"l/y", "new"}, {"l-2", "->elsewhere"}}},
      {"the same path", {{"f", "old"}, {"g", "g"}}, "f", {{"f", "new"}, {"g", "g"}}},
      {"a link at the same path", {{"f", "->elsewhere"}}, "f", {{"f", "new"}}},
  };
  const std::string trash = S("users/alice/Trash");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(S("users/alice"));
    fillTrash(trash, c.before);
    mkdirs(path::Dir(S("users/alice/" + c.deleted)));
    writeFile(S("users/alice/" + c.deleted), "new");
    auto r = ToTrash(S("users/alice/" + c.deleted), 1);
    EXPECT_TRUE(r.moved);
    EXPECT_TRUE(r.result) << r.result.error().msg;
    EXPECT_FALSE(exists(S("users/alice/" + c.deleted)));
    EXPECT_EQ(trashContents(trash), c.after);
  }
}

// A file deleted where its trash place holds a folder is the one version of
// its path beside that folder: it replaces the earlier version it put aside
// there, and only that one, also after a restart; a numbered entry of its
// own name or restored from the trash is never taken for it. The same when
// the file came first and a folder took its place.
TEST_F(TrashTest, FileBesideAFolderKeepsOneVersionOfItsPath) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Files before;  // in users/alice/Trash
    std::vector<std::string> steps;
    Files after;
  };
  const Case cases[] = {
      {"again and again beside the folder",
       {{"a/b", "b"}},
       {"+a=1", "-a", "+a=2", "-a", "!", "+a=3", "-a"},
       {{"a/b", "b"}, {"a-2", "3"}}},
      {"a real a-2 stays",
       {{"a/b", "b"}, {"a-2", "genuine"}},
       {"+a=1", "-a", "+a=2", "-a", "!", "+a=3", "-a"},
       {{"a/b", "b"}, {"a-2", "genuine"}, {"a-3", "3"}}},
      {"a real a-2 deleted over the version",
       {{"a/b", "b"}},
       {"+a=1", "-a", "+a-2=genuine", "-a-2", "+a=2", "-a"},
       {{"a/b", "b"}, {"a-2", "genuine"}, {"a-3", "2"}}},
      {"the version restored and deleted again",
       {{"a/b", "b"}},
       {"+a=1", "-a", "~a-2", "-a-2", "!", "+a=2", "-a"},
       {{"a/b", "b"}, {"a-2", "1"}, {"a-3", "2"}}},
      {"a file, then a folder, again",
       {{"x", "1"}},
       {"+x/y=y", "-x/y", "-x/", "^x", "!", "+x=2", "-x", "+x/z=z", "-x/z"},
       {{"x/z", "z"}, {"x-2", "2"}}},
      {"a file further up, again",
       {{"d/x", "1"}, {"d/x-2", "genuine"}},
       {"+d/x/y=y", "-d/x/y", "-d/x/", "^d/x", "+d/x=2", "-d/x", "+d/x/z=z", "-d/x/z", "-d/x/", "+d/x=3", "-d/x"},
       {{"d/x/z", "z"}, {"d/x-2", "genuine"}, {"d/x-3", "3"}}},
  };
  const std::string trash = S("users/alice/Trash");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(S("users/alice"));
    fillTrash(trash, c.before);
    runSteps(c.steps);
    EXPECT_EQ(trashContents(trash), c.after);
  }
}

// Many deletions of one file beside a trashed folder of its name: one
// version, never a failure for want of a numbered name.
TEST_F(TrashTest, FileDeletedOverAndOverBesideAFolderNeverFails) {
  const std::string trash = S("users/alice/Trash");
  mkdirs(trash + "/a");
  writeFile(trash + "/a/b", "b");
  for (int i = 0; i < 1001; ++i) {
    writeFile(S("users/alice/a"), std::to_string(i));
    auto r = ToTrash(S("users/alice/a"), 1);
    ASSERT_TRUE(r.moved && r.result) << i << ": " << (r.result ? "" : r.result.error().msg);
  }
  EXPECT_EQ(trashContents(trash), (std::map<std::string, std::string>{{"a/b", "b"}, {"a-2", "1000"}}));
}

TEST(TrashNames, NumberedNameFitsTheNameLimit) {
  const std::string cjk = "\xe6\x96\x87";        // one CJK character, 3 bytes
  const std::string emoji = "\xf0\x9f\x93\x81";  // 4 bytes
  auto times = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* what;
    std::string name;
    int n;
    std::string want;
  };
  const Case cases[] = {
      {"short", "a", 2, "a-2"},
      {"short with an extension", "a.txt", 3, "a.txt-3"},
      {"just fits", std::string(253, 'x'), 2, std::string(253, 'x') + "-2"},
      {"254 bytes", std::string(254, 'x'), 2, std::string(253, 'x') + "-2"},
      {"255 bytes", std::string(255, 'x'), 2, std::string(253, 'x') + "-2"},
      {"255 bytes, a longer number", std::string(255, 'x'), 10, std::string(252, 'x') + "-10"},
      {"the extension kept", std::string(250, 'x') + ".txt", 2, std::string(249, 'x') + ".txt-2"},
      {"85 CJK characters", times(cjk, 85), 2, times(cjk, 84) + "-2"},
      {"CJK with an extension", times(cjk, 83) + ".txt", 10, times(cjk, 82) + ".txt-10"},
      {"4-byte characters", "ab" + times(emoji, 63), 2, "ab" + times(emoji, 62) + "-2"},
      {"an extension too long to keep", "a." + std::string(253, 'x'), 2, "a." + std::string(251, 'x') + "-2"},
      {"a leading dot is no extension", "." + std::string(254, 'x'), 2, "." + std::string(252, 'x') + "-2"},
      {"no UTF-8", std::string(255, '\x80'), 2, std::string(253, '\x80') + "-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = numberedName(c.name, c.n);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 255u);
  }
}

// Names too long for a number where a file and a folder meet: the numbered
// name is cut to fit, and both entries are kept, whichever came first.
TEST_F(TrashTest, LongNamesThatMeetAtOnePathAreBothKept) {
  const std::string cjk = "\xe6\x96\x87";
  std::string cjk85, cjk84;
  for (int i = 0; i < 85; ++i) cjk85 += cjk;
  for (int i = 0; i < 84; ++i) cjk84 += cjk;
  struct Name {
    std::string name, numbered;
  };
  const Name names[] = {
      {std::string(250, 'n') + ".txt", std::string(249, 'n') + ".txt-2"},
      {std::string(255, 'm'), std::string(253, 'm') + "-2"},
      {cjk85, cjk84 + "-2"},
  };
  const std::string trash = S("users/alice/Trash");
  for (const Name& n : names) {
    SCOPED_TRACE(n.name.size());
    for (bool folderFirst : {true, false}) {
      SCOPED_TRACE(folderFirst ? "folder first" : "file first");
      std::filesystem::remove_all(S("users/alice"));
      const std::vector<std::string> steps =
          folderFirst ? std::vector<std::string>{"+" + n.name + "/b=in", "-" + n.name + "/b", "-" + n.name + "/",
                                                 "+" + n.name + "=file", "-" + n.name}
                      : std::vector<std::string>{"+" + n.name + "=file", "-" + n.name, "+" + n.name + "/b=in",
                                                 "-" + n.name + "/b"};
      runSteps(steps);
      EXPECT_EQ(trashContents(trash),
                (std::map<std::string, std::string>{{n.name + "/b", "in"}, {n.numbered, "file"}}));
    }
  }
}

// Deletions at once into one clash: the free-name pick and the move aside
// lose nothing, whoever comes first, but earlier versions of one path.
TEST_F(TrashTest, DeletionsAtOnceIntoOneClashLoseNothing) {
  constexpr int kN = 16;
  const std::string trash = S("users/alice/Trash");
  auto atOnce = [](const std::function<void(int)>& fn) {
    std::latch start(kN);
    std::vector<std::thread> threads;
    for (int i = 0; i < kN; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        fn(i);
      });
    }
    for (auto& t : threads) t.join();
  };
  std::atomic<int> failed{0};
  auto toTrash = [&](const std::string& p, const std::string& as) {
    auto r = ToTrashAs(p, as, 1);
    if (!r.moved || !r.result) failed.fetch_add(1);
  };

  // A file in the trash where every one of them needs a folder.
  mkdirs(trash);
  writeFile(trash + "/d", "old");
  mkdirs(S("users/alice/d"));
  for (int i = 0; i < kN; ++i) writeFile(S(fmt::format("users/alice/d/f{}", i)), fmt::format("f{}", i));
  atOnce([&](int i) {
    const std::string p = S(fmt::format("users/alice/d/f{}", i));
    toTrash(p, p);
  });
  std::map<std::string, std::string> want{{"d-2", "old"}};
  for (int i = 0; i < kN; ++i) want[fmt::format("d/f{}", i)] = fmt::format("f{}", i);
  EXPECT_EQ(trashContents(trash), want);

  // A folder in the trash where every one of them is a file of its path
  // (files removed while open reach the trash by their old name, so one path
  // can come from many files): they are versions of that one path, and one
  // of them stays beside the folder, the later replacing the earlier; a
  // real e-2 is no version of it.
  mkdirs(trash + "/e");
  writeFile(trash + "/e/in", "in");
  writeFile(trash + "/e-2", "genuine");
  mkdirs(S("users/alice/src"));
  for (int i = 0; i < kN; ++i) writeFile(S(fmt::format("users/alice/src/{}", i)), fmt::format("e{}", i));
  atOnce([&](int i) { toTrash(S(fmt::format("users/alice/src/{}", i)), S("users/alice/e")); });
  EXPECT_EQ(failed.load(), 0);
  auto got = trashContents(trash);
  EXPECT_EQ(got["e/in"], "in");
  EXPECT_EQ(got["e-2"], "genuine");
  std::set<std::string> versions;
  for (int i = 0; i < kN; ++i) versions.insert(fmt::format("e{}", i));
  EXPECT_EQ(versions.count(got["e-3"]), 1u) << got["e-3"];
  EXPECT_EQ(got.size(), want.size() + 3);
}

TEST_F(TrashTest, FilesThatAreNeverMoved) {
  mkdirs(S("users/alice/Trash/sub"));
  mkdirs(S("users/alice/Recovery/1"));
  const char* rels[] = {"users/alice/report.TMP", "users/alice/.notes.swp", "users/alice/.fuse_hidden0000a1b2",
                        "users/alice/Trash/sub/z", "users/alice/Recovery/1/z"};
  for (const char* rel : rels) {
    SCOPED_TRACE(rel);
    writeFile(S(rel), "z");
    auto r = ToTrash(S(rel), 1);
    EXPECT_FALSE(r.moved);
    EXPECT_TRUE(r.result);
    EXPECT_TRUE(exists(S(rel)));  // the caller deletes it
  }

  writeFile(S("users/alice/keep.txt"), "k");
  props::SetBool(props::key::UseTrash, false);
  auto r = ToTrash(S("users/alice/keep.txt"), 1);
  EXPECT_FALSE(r.moved);
  EXPECT_TRUE(r.result);
  EXPECT_FALSE(exists(S("users/alice/Trash/keep.txt")));
}

TEST_F(TrashTest, FailedMoveIsReported) {
  mkdirs(S("users/alice"));
  writeFile(S("users/alice/a.txt"), "a");
  writeFile(S("users/alice/Trash"), "t");  // a file stands where the trash folder must be
  auto r = ToTrash(S("users/alice/a.txt"), 1);
  EXPECT_FALSE(r.moved);
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().msg.starts_with("fail to move to Trash, ")) << r.result.error().msg;
  EXPECT_EQ(readFile(S("users/alice/a.txt")), "a");
}

TEST_F(TrashTest, MovedBytesStayCountedByTheDiskMonitor) {
  auto* mon = DiskMonitor();
  ASSERT_NE(mon, nullptr);
  ASSERT_TRUE(mon->UpdateUsage());
  mkdirs(S("users/alice"));
  writeFile(S("users/alice/big"), std::string(5000, 'x'));
  int64_t before = mon->Get().Usage;
  auto r = ToTrash(S("users/alice/big"), 0);
  ASSERT_TRUE(r.moved && r.result);
  EXPECT_EQ(mon->Get().Usage, before + 5000);
}

TEST_F(TrashTest, CleanerRemovesOnlyWhatIsOlderThanTheTerm) {
  const int64_t term = 100;
  const std::string t = S("users/alice/Trash");
  mkdirs(t + "/keep");
  mkdirs(t + "/gone/deeper");
  mkdirs(t + "/empty");
  writeFile(t + "/exact", "e");
  setMtime(t + "/exact", kNow - term);  // exactly the term: stays
  writeFile(t + "/older", "o");
  setMtime(t + "/older", kNow - term - 1);
  writeFile(t + "/keep/new", "n");
  setMtime(t + "/keep/new", kNow);
  writeFile(t + "/gone/deeper/old", "o");
  setMtime(t + "/gone/deeper/old", 1);
  mkdirs(S("shared/docs/Trash"));
  writeFile(S("shared/docs/Trash/old"), "o");
  setMtime(S("shared/docs/Trash/old"), 1);
  mkdirs(S("users/emptytrash/Trash"));
  writeFile(S("users/alice/notrash"), "");  // entries of any kind in users

  CleanTrashDir(term);
  EXPECT_TRUE(exists(t + "/exact"));
  EXPECT_FALSE(exists(t + "/older"));
  EXPECT_TRUE(exists(t + "/keep/new"));
  EXPECT_FALSE(exists(t + "/gone"));   // emptied in this pass
  EXPECT_FALSE(exists(t + "/empty"));  // empty already
  EXPECT_FALSE(exists(S("shared/docs/Trash/old")));
  EXPECT_TRUE(exists(t));  // the trash folders themselves stay
  EXPECT_TRUE(exists(S("shared/docs/Trash")));
  EXPECT_TRUE(exists(S("users/emptytrash/Trash")));
}

TEST_F(TrashTest, CleanerNeverFollowsALink) {
  const std::string t = S("users/alice/Trash");
  mkdirs(t);
  // Outside the storage: a file and a folder of old files.
  const std::string out = tmp_.Sub("outside");
  mkdirs(out + "/dir");
  writeFile(out + "/file", "precious");
  setMtime(out + "/file", 1);
  writeFile(out + "/dir/old", "precious");
  setMtime(out + "/dir/old", 1);

  ASSERT_EQ(::symlink((out + "/file").c_str(), (t + "/old-link").c_str()), 0);
  setMtime(t + "/old-link", 1);
  ASSERT_EQ(::symlink((out + "/dir").c_str(), (t + "/dir-link").c_str()), 0);
  setMtime(t + "/dir-link", kNow);
  // A user folder that is a link, and a trash that is a link.
  ASSERT_EQ(::symlink(out.c_str(), S("users/evil").c_str()), 0);
  mkdirs(out + "/Trash");
  writeFile(out + "/Trash/old", "precious");
  setMtime(out + "/Trash/old", 1);
  mkdirs(S("users/bob"));
  ASSERT_EQ(::symlink(out.c_str(), S("users/bob/Trash").c_str()), 0);

  CleanTrashDir(100);
  EXPECT_FALSE(exists(t + "/old-link"));  // the old link itself goes
  EXPECT_TRUE(exists(t + "/dir-link"));   // a young link stays, and is not entered
  EXPECT_EQ(readFile(out + "/file"), "precious");
  EXPECT_EQ(readFile(out + "/dir/old"), "precious");
  EXPECT_EQ(readFile(out + "/Trash/old"), "precious");
}

TEST_F(TrashTest, CleanerStaysOnItsFilesystem) {
  const std::string t = S("users/alice/Trash");
  mkdirs(t + "/mnt");
  if (::mount("tmpfs", (t + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << ErrnoText(errno);
  }
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{t + "/mnt"};
  writeFile(t + "/mnt/old", "other filesystem");
  setMtime(t + "/mnt/old", 1);
  CleanTrashDir(100);
  EXPECT_EQ(readFile(t + "/mnt/old"), "other filesystem");
}

TEST_F(TrashTest, CleanerLoopUsesDefaultTermsAndStops) {
  const std::string t = S("users/alice/Trash");
  mkdirs(t);
  writeFile(t + "/month-old", "");
  setMtime(t + "/month-old", kNow - 2592000 - 1);
  writeFile(t + "/young", "");
  setMtime(t + "/young", kNow - 2592000 + 60);

  std::jthread cleaner([](std::stop_token st) { CleanTrash(0, 1, st); });  // 0: thirty days
  for (int i = 0; i < 100 && exists(t + "/month-old"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(exists(t + "/month-old"));
  EXPECT_TRUE(exists(t + "/young"));
  cleaner.request_stop();
  cleaner.join();  // wakes at once
}

TEST_F(TrashTest, CleanerLoopWithAnEndlessCheckTermWaitsAndStops) {
  const std::string t = S("users/alice/Trash");
  mkdirs(t);
  writeFile(t + "/month-old", "");
  setMtime(t + "/month-old", kNow - 2592000 - 1);

  for (int64_t term : {int64_t{9300000000}, INT64_MAX}) {
    SCOPED_TRACE(term);
    std::jthread cleaner([term](std::stop_token st) { CleanTrash(0, term, st); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(exists(t + "/month-old"));  // still waiting for its first pass
    cleaner.request_stop();
    cleaner.join();
  }
}

TEST(TrashTime, DefaultTimeText) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(defaultTimeText({1700000000, 0}), "2023-11-14 22:13:20 +0000 UTC");
  EXPECT_EQ(defaultTimeText({1700000000, 500000000}), "2023-11-14 22:13:20.5 +0000 UTC");
  ::setenv("TZ", "Asia/Seoul", 1);
  ::tzset();
  EXPECT_EQ(defaultTimeText({1700000000, 120}), "2023-11-15 07:13:20.00000012 +0900 KST");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace nuvaro::fuse
