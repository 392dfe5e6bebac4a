#pragma once
// A real mount of the gateway for one test: an install folder with its
// configuration, a scratch database, the harness in a process of its own,
// and a teardown that always unmounts and ends that process by its pid.

#include <sys/types.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/db/db.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"

namespace nuvaro::fusetest {

// 16 bytes 00..0f: the file key in the configuration and for openssl.
inline constexpr const char* kKeyB64 = "AAECAwQFBgcICQoLDA0ODw==";
inline constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f";

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program (looked up in PATH) with its argument vector, no shell.
Outcome Command(const std::vector<std::string>& argv, const std::string& input = {});
// Runs a script through /bin/sh -c.
Outcome Sh(const std::string& script);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0664);

// Whether path is a mount point now (from /proc/self/mountinfo).
bool IsMounted(const std::string& path);

// Why the mount tests cannot run here, or nothing.
std::optional<std::string> MountUnavailable();

struct MountConfig {
  bool encrypt = false;
  std::string logLevel = "debug";
  // Settings rows written before the start (tbl_props).
  std::vector<std::pair<std::string, std::string>> props;
  // Storage on a tmpfs of this many bytes (0: the temporary folder's own
  // filesystem), for the disk limits.
  size_t tmpfsBytes = 0;
  // A command the harness is started through, its own arguments appended
  // (empty: started directly).
  std::vector<std::string> wrapper;
};

class Mount {
 public:
  explicit Mount(MountConfig cfg);
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  // Rows and folders (before Start, or to change them while it runs).
  void Exec(std::string_view sql, std::initializer_list<db::Value> args = {});
  // storage/shared/<name> (0777) with its tbl_folder row.
  void SharedFolder(const std::string& name, const std::string& mode);
  // storage/users/<id> owned by the system account id, with its tbl_user row.
  void UserFolder(const std::string& id, const std::string& mode, const std::string& authority = "USER");

  // Starts the harness and waits for the mount; false (with a test failure
  // naming the cause) when it does not come up.
  bool Start();
  // Starts the harness and waits for it to end, for a start that cannot
  // mount; answers its exit status (-1 when it is still running after
  // seconds, and then ends it).
  int RunToEnd(int seconds);
  // fusermount -u, then waits for the harness; answers its exit status.
  int Unmount();
  // Sends sig to the harness and waits for it to end; answers its exit
  // status (-1 when it is still running after 30 s).
  int Signal(int sig);
  // Ends the harness with SIGKILL and waits for it.
  void Kill();

  pid_t Pid() const { return pid_; }
  const std::string& MountPoint() const { return mnt_; }
  const std::string& StorageDir() const { return storage_; }
  // Paths below the mount and below the storage.
  std::string M(const std::string& rel) const { return mnt_ + "/" + rel; }
  std::string S(const std::string& rel) const { return storage_ + "/" + rel; }
  std::string LogText() const;
  // Runs sql with the mariadb client on a connection of its own (for
  // statements that hold their connection, such as LOCK TABLES) and waits
  // for it to end.
  Outcome Client(const std::string& sql);
  // The first column of the first row, or nothing.
  std::optional<std::string> QueryOne(std::string_view sql, std::initializer_list<db::Value> args = {});

 private:
  void writeConfig();
  bool spawn();
  int waitExit(int seconds);
  void stop();

  MountConfig cfg_;
  std::unique_ptr<testsupport::ScratchDB> scratch_;
  std::shared_ptr<db::DB> db_;
  testsupport::TempDir dir_;
  std::string storage_, mnt_, temp_, logBase_;
  pid_t pid_ = -1;
  bool tmpfs_ = false;
};

}  // namespace nuvaro::fusetest
