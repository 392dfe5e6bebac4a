#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("nuvaro_cli_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program (bin, or the built one) with args in cwd.
  Outcome Run(const std::vector<std::string>& args, const fs::path& cwd = {}, std::string bin = NUVARO_BIN) {
    const auto outPath = dir_ / "stdout";
    const auto errPath = dir_ / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> argv;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    Outcome o;
    const int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "spawn " << bin << ": " << rc;
      return o;
    }
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    o.out = slurp(outPath);
    o.err = slurp(errPath);
    return o;
  }

  // An install directory with conf/config.yaml holding text.
  fs::path Install(const std::string& name, const std::string& text) {
    const auto d = dir_ / name;
    fs::create_directories(d / "conf");
    std::ofstream(d / "conf" / "config.yaml") << text;
    return d;
  }

  fs::path dir_;
};

std::string usage(const std::string& prog) {
  return "Usage of " + prog +
         ":\n"
         "  -i string\n"
         "    \tapp install directory\n"
         "  -v\tset verbose\n"
         "  -version\n"
         "    \tShow Version\n";
}

// A configuration that loads and then stops the start-up at its first check,
// before anything touches the database or the disk: the storage folder is
// the mount point, refused with status 1 and a line in the log.
const std::string kGood =
    "db:\n  ip: 127.0.0.1\nlog:\n  level: INFO\n  path: ${INSTALL_DIR}/log/server\n"
    "folder:\n  storage: ${INSTALL_DIR}/mnt\n  fuse: ${INSTALL_DIR}/mnt\n";
constexpr int kRefused = 1;
const std::string kRefusal = "storage dir can't contains fuse dir";

// Whether the install folder's log shows that the start-up got past the
// configuration to the folder check.
bool reachedStartUp(const fs::path& install) {
  return slurp(install / "log" / "server").find(kRefusal) != std::string::npos;
}

TEST_F(CLITest, Flags) {
  const std::string bin = NUVARO_BIN;
  // Fixed texts, the same in every build: a build clock would rebuild the
  // program at every start.
  const std::string version = "version=1.0.0.184 buildstamp=2025-08-19.06:15:11\n";
  const auto good = Install("good", kGood);
  const auto broken = Install("broken", "db: [\n");
  const auto empty = dir_ / "empty";
  fs::create_directories(empty);

  const struct {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      // The version line, whatever the configuration.
      {"-version", {"-version", "-i", empty.string()}, 0, version, ""},
      {"--version", {"--version", "-i", empty.string()}, 0, version, ""},
      {"-version=true", {"-version=true", "-i", broken.string()}, 0, version, ""},
      {"-version=false runs", {"-version=false", "-i", good.string()}, kRefused, "", ""},
      {"version after -i", {"-i", broken.string(), "--version"}, 0, version, ""},
      // Help.
      {"-h", {"-h"}, 0, "", usage(bin)},
      {"-help", {"-help"}, 0, "", usage(bin)},
      {"--help", {"--help", "-version"}, 0, "", usage(bin)},
      // Bad command lines.
      {"unknown flag", {"-x"}, 2, "", "flag provided but not defined: -x\n" + usage(bin)},
      {"unknown long flag", {"--verbose"}, 2, "", "flag provided but not defined: -verbose\n" + usage(bin)},
      {"missing value", {"-i"}, 2, "", "flag needs an argument: -i\n" + usage(bin)},
      {"bad switch value", {"-v=maybe"}, 2, "", "invalid boolean value \"maybe\" for -v: parse error\n" + usage(bin)},
      {"three dashes", {"---i", "x"}, 2, "", "bad flag syntax: ---i\n" + usage(bin)},
      {"dash equals", {"-=x"}, 2, "", "bad flag syntax: -=x\n" + usage(bin)},
      // Runs with a good configuration, into the start-up (which refuses the
      // folders); only -v copies the log to standard output.
      {"-i dir", {"-i", good.string()}, kRefused, "", ""},
      {"-i=dir/", {"-i=" + good.string() + "/"}, kRefused, "", ""},
      {"--i dir -v", {"--i", good.string(), "-v"}, kRefused, "verbose", ""},
      {"arguments after the flags are ignored", {"-i", good.string(), "extra", "-bogus"}, kRefused, "", ""},
      {"-- ends the flags", {"-i", good.string(), "--", "-bogus"}, kRefused, "", ""},
      // Configuration failures.
      {"missing file",
       {"-i", empty.string()},
       2,
       "",
       "fail to read config file, path=" + (empty / "conf/config.yaml").string() + ", open " +
           (empty / "conf/config.yaml").string() + ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(good / "log");
    const auto o = Run(c.args);
    EXPECT_EQ(o.status, c.status);
    if (c.out == "verbose") {
      EXPECT_NE(o.out.find(kRefusal), std::string::npos) << o.out;
    } else {
      EXPECT_EQ(o.out, c.out);
    }
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(reachedStartUp(good), c.status == kRefused);
  }
  // The build stamp is the date and the time of day joined by a point.
  const std::regex shape(R"(version=\S+ buildstamp=\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\n)");
  EXPECT_TRUE(std::regex_match(version, shape)) << version;
}

TEST_F(CLITest, ConfigurationFailures) {
  const auto broken = Install("broken", "db: [\n");
  const auto badDuration = Install("dur", "jwt:\n  expire:\n    access: 10S\n");
  const auto path = [](const fs::path& d) { return (d / "conf" / "config.yaml").string(); };

  auto o = Run({"-i", broken.string()});
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(o.err.starts_with("fail to read config file, path=" + path(broken) + ", yaml: ")) << o.err;
  EXPECT_EQ(o.out, "");

  o = Run({"-i", badDuration.string()});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "fail to set user defined config type, error decoding 'JWT.Expire.Access': "
            "time: unknown unit \"S\" in duration \"10S\"\n");
}

// A relative install directory is read from the working directory.
TEST_F(CLITest, RelativeInstallDir) {
  Install("rel/dir", kGood);
  auto o = Run({"-i", "rel/dir"}, dir_);
  EXPECT_EQ(o.status, kRefused) << o.err;
  EXPECT_TRUE(reachedStartUp(dir_ / "rel/dir"));
  o = Run({"-i", "rel/none"}, dir_);
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(o.err.starts_with("fail to read config file, path=rel/none/conf/config.yaml, ")) << o.err;
}

// Without -i the install directory is the parent of the executable's folder,
// taken from the executable itself, not from a link to it.
TEST_F(CLITest, DefaultInstallDir) {
  const auto q = dir_ / "q";
  fs::create_directories(q / "bin");
  const auto exe = q / "bin" / "nuvaro";
  fs::copy_file(NUVARO_BIN, exe);
  const auto want = (q / "conf" / "config.yaml").string();

  auto o = Run({}, dir_, exe.string());
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(o.err.starts_with("fail to read config file, path=" + want + ", ")) << o.err;

  const auto link = dir_ / "elsewhere" / "bin" / "nuvaro";
  fs::create_directories(link.parent_path());
  fs::create_symlink(exe, link);
  o = Run({}, dir_, link.string());
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(o.err.starts_with("fail to read config file, path=" + want + ", ")) << o.err;

  Install("q", kGood);
  o = Run({}, dir_, exe.string());
  EXPECT_EQ(o.status, kRefused) << o.err;
  EXPECT_TRUE(reachedStartUp(q));
  fs::remove_all(q / "log");
  o = Run({"-i="}, dir_, exe.string());  // an empty -i is the default as well
  EXPECT_EQ(o.status, kRefused) << o.err;
  EXPECT_TRUE(reachedStartUp(q));
}

// The shipped sample loads as it stands.
TEST_F(CLITest, SampleConfigLoads) {
  const auto d = dir_ / "sample";
  fs::create_directories(d / "conf");
  fs::copy_file(NUVARO_SAMPLE_CONFIG, d / "conf" / "config.yaml");
  // Overrides keep the run inside the test folder and stop it at the folder check.
  ::setenv("LOG_PATH", (d / "log" / "server").c_str(), 1);
  ::setenv("FOLDER_STORAGE", (d / "mnt").c_str(), 1);
  ::setenv("FOLDER_FUSE", (d / "mnt").c_str(), 1);
  const auto o = Run({"-i", d.string()});
  ::unsetenv("LOG_PATH");
  ::unsetenv("FOLDER_STORAGE");
  ::unsetenv("FOLDER_FUSE");
  EXPECT_EQ(o.status, kRefused) << o.err;
  EXPECT_TRUE(reachedStartUp(d));
}

// An id that names neither an account nor a group here, for folders that
// belong to someone else without making an account.
unsigned unusedId() {
  for (unsigned id = 4242001;; ++id) {
    if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr) return id;
  }
}

// Owner, group and mode of a folder, and whether the file put in it is
// still there.
struct FolderState {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool fileKept = false;
  bool operator==(const FolderState&) const = default;
};

FolderState stateOf(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777), fs::exists(dir / "left-here")};
}

// Holds an environment variable unset for a while.
class Unset {
 public:
  explicit Unset(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::unsetenv(name);
  }
  ~Unset() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
  }
  Unset(const Unset&) = delete;
  Unset& operator=(const Unset&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The temp, storage and mount folders are taken over only when they are the
// server's own: a folder that other accounts use or could put something in
// place of, a file (or a path through one), or the root folder (also when it
// is set as such, though it overlaps the other folder), stops the start with status 1 and a fatal
// line naming the key and the folder, and none of the three folders, nor what
// lies in them, is changed.
TEST_F(CLITest, FoldersOtherAccountsUseAreRefusedAndLeftAlone) {
  // Whatever the machine's environment says, the run stays inside the test
  // folder and never gets a token secret, so a start that wrongly went on
  // would stop long before the folders are made or given to root.
  const std::vector<std::unique_ptr<Unset>> env = [] {
    std::vector<std::unique_ptr<Unset>> v;
    for (const char* n :
         {"JWT_SECRET_B64", "FOLDER_STORAGE", "FOLDER_FUSE", "FOLDER_TEMP", "LOG_PATH", "DB_IP", "DB_PORT"}) {
      v.push_back(std::make_unique<Unset>(n));
    }
    return v;
  }();
  const unsigned other = unusedId();
  const std::string otherText = std::to_string(other);
  // Makes the folder at dir in its state; answers the path to configure and
  // the reason the refusal gives.
  using Arrange = std::function<std::pair<fs::path, std::string>(const fs::path& dir)>;
  const auto folder = [](const fs::path& dir, mode_t mode, uid_t uid, gid_t gid) {
    fs::create_directory(dir);
    std::ofstream(dir / "left-here") << "another account's file";
    EXPECT_EQ(::chown(dir.c_str(), uid, gid), 0);
    EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
  };
  const struct {
    std::string name;
    Arrange arrange;
  } cases[] = {
      {"every account writes",
       [&](const fs::path& d) {
         folder(d, 0777, 0, 0);
         return std::pair{d, std::string("other accounts can use it (uid=0 gid=0 mode=0777)")};
       }},
      {"sticky, as /tmp is",
       [&](const fs::path& d) {
         folder(d, 01777, 0, 0);
         return std::pair{d, std::string("other accounts can use it (uid=0 gid=0 mode=1777)")};
       }},
      {"another account's group writes",
       [&](const fs::path& d) {
         folder(d, 0770, 0, other);
         return std::pair{d, "other accounts can use it (uid=0 gid=" + otherText + " mode=0770)"};
       }},
      {"another account's",
       [&](const fs::path& d) {
         folder(d, 0700, other, 0);
         return std::pair{d, "other accounts can use it (uid=" + otherText + " gid=0 mode=0700)"};
       }},
      {"inside a folder every account writes into",
       [&](const fs::path& d) {
         folder(d.parent_path() / "open", 0777, 0, 0);
         folder(d.parent_path() / "open" / "x", 0700, 0, 0);
         return std::pair{d.parent_path() / "open" / "x", "other accounts can replace it through " +
                                                              (d.parent_path() / "open").string() +
                                                              " (uid=0 gid=0 mode=0777)"};
       }},
      {"the root folder",
       [&](const fs::path&) {
         return std::pair{fs::path("/"), std::string("it is the root folder")};
       }},
      {"a file",
       [&](const fs::path& d) {
         std::ofstream(d) << "not a folder";
         return std::pair{d, std::string("it is not a folder")};
       }},
      {"inside a file",
       [&](const fs::path& d) {
         std::ofstream(d) << "not a folder";
         return std::pair{d / "x", d.string() + " is not a folder"};
       }},
      {"the root folder, through a link",
       [&](const fs::path& d) {
         fs::create_directory_symlink("/", d);
         return std::pair{d, std::string("it is the root folder")};
       }},
  };
  const auto rootState = stateOf("/");
  for (const std::string key : {"temp", "storage", "fuse"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(key + ": " + c.name);
      const auto base = dir_ / (key + "-" + std::to_string(&c - cases));
      const auto d = base / "data";
      fs::create_directories(d);
      // Of the other two, the first is a folder the server would take over,
      // with a leftover in it, and the second one it would make.
      std::map<std::string, fs::path> at;
      bool first = true;
      for (const std::string k : {"temp", "storage", "fuse"}) {
        if (k == key) continue;
        at[k] = d / k;
        if (first) folder(at[k], 0755, 0, 0);
        first = false;
      }
      const auto [refused, why] = c.arrange(d / key);
      at[key] = refused;
      std::map<std::string, FolderState> before;
      for (const auto& [k, p] : at) before[k] = stateOf(p);
      const auto install = Install("inst-" + key + "-" + std::to_string(&c - cases),
                                   "db:\n  ip: 127.0.0.1\n  port: 1\nlog:\n  path: ${INSTALL_DIR}/log/server\n"
                                   "folder:\n  storage: " +
                                       at["storage"].string() + "\n  fuse: " + at["fuse"].string() +
                                       "\n  temp: " + at["temp"].string() + "\n");

      const auto o = Run({"-i", install.string()});
      EXPECT_EQ(o.status, kRefused) << o.err;
      const std::string log = slurp(install / "log" / "server");
      const std::string line = "fail to take over folder." + key + ", " + refused.string() + ", " + why;
      EXPECT_NE(log.find(line), std::string::npos) << "want: " << line << "\nlog:\n" << log;
      for (const auto& [k, p] : at) {
        SCOPED_TRACE(k);
        EXPECT_EQ(stateOf(p), before[k]);
      }
      EXPECT_EQ(stateOf("/"), rootState);
      EXPECT_FALSE(fs::exists(at["storage"] / "users"));
    }
  }
}

}  // namespace
