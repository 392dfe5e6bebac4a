#pragma once
// The storage-side work of the file and shared-folder handlers, apart from
// HTTP: everything a client names is looked up beneath an open root folder,
// following links that stay beneath it and refusing any that lead out, so a
// link inside a user folder never reaches another user's files or the
// system's.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/file/tree.h"
#include "openssl/crypto/aes/block_cipher.h"
#include "openssl/crypto/stream.h"
#include "platform/error/error.h"

namespace nuvaro::restapi::store {

using Fd = ::nuvaro::file::Fd;
using aes::Bytes;
using aes::ByteView;

// The storage folder as the root of every lookup. A path below it is
// resolved through links that stay inside it (an administrator's folder
// holds absolute links to the users and shared folders); a link whose target
// lies outside, and ".." above it, are refused with EACCES.
class Storage {
 public:
  // `dir`: the storage folder, absolute.
  static Result<Storage> Open(const std::string& dir);

  // Opens `p`, an absolute cleaned path at or below the storage folder.
  Result<Fd> OpenPath(std::string_view p, int flags, mode_t mode = 0) const;
  // The folder that holds `p`, made with every missing folder on the way
  // (0777 before the umask) below `floor`, a folder that `p` lies in: the
  // floor itself and what lies above it are never made, a missing one
  // answers ENOENT. With `owner`, each folder made is given to that account
  // (its group stays) before anything goes into it, when it lies in the
  // floor itself rather than somewhere a link inside it leads to.
  Result<Fd> MakeParents(std::string_view p, std::string_view floor, std::optional<uid_t> owner = std::nullopt) const;

  const std::string& Dir() const { return dir_; }

 private:
  Storage() = default;
  Fd fd_;
  std::string dir_;  // cleaned, no trailing "/"
};

// One folder entry of a listing.
struct FileInfo {
  std::string Name;         // "name"
  int64_t Size = 0;         // "size": bytes, -1 for a folder
  int64_t TimeUpdated = 0;  // "timeUpdated": modification time, Unix seconds
  bool HasChild = false;    // "hasChild": a folder with at least one entry

  std::string String() const;  // compact JSON
};
void to_json(nlohmann::ordered_json& j, const FileInfo& f);

struct ListFailure {
  enum Stage { Read, Stat } stage;
  Error err;
};

// The entries of the folder `dir` (absolute, below the storage), in name
// order. A regular file that is a container counts with its plaintext size
// when `containerSizes` is set. A folder that cannot be read while testing
// whether it has entries counts as empty; `childFailure` hears of it.
Result<std::vector<FileInfo>, ListFailure> ListFolder(const Storage& st, const std::string& dir, bool containerSizes,
                                                      const std::function<void(const Error&)>& childFailure);

// Whether the open file or folder `fd` lies in the open folder `dirFd` or
// below it, as the file system has them (not as a path through links says).
Result<bool> LiesIn(int fd, int dirFd);

// Removes what uploads cut short left in the temp folder: the regular files
// directly in it. Folders and links there are no upload's and stay; nothing
// is followed. Answers how many files went.
Result<int> ClearTempFolder(const std::string& tempDir);

// The file an upload is written to before it takes its target's place,
// created with mode 0600 where a rename or link reaches the target's folder.
// When the temp folder lies on the same mount as the folder `near` (the
// user folder), it is a new file in the temp folder named after `base`
// followed by a random decimal number; otherwise a file without a name in
// `near`'s filesystem (O_TMPFILE), which no listing shows and which a crash
// takes along. Removed when the object goes unless it was moved into place.
class TempFile {
 public:
  struct Near {
    int fd;                 // a folder, O_PATH is enough
    std::string_view path;  // its path, for messages
  };
  static Result<TempFile> Create(const std::string& tempDir, std::string_view base, Near near);
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  // Its path; for a file without a name, the folder it was made in.
  const std::string& Path() const { return path_; }

  // Puts the file at `name` in the folder `dirFd`, which must lie on its
  // mount; without `replace` an existing entry there is never replaced (an
  // Exist error). Afterwards the object owns nothing.
  Result<void> MoveTo(int dirFd, const std::string& name, bool replace);

 private:
  TempFile() = default;
  Fd dir_;  // the temp folder; none for a file without a name
  Fd fd_;
  std::string name_;  // in the temp folder; empty for a file without a name
  std::string path_;
  bool moved_ = false;
};

// What an upload's content passes through on its way into its temp file:
// straight in, or encrypted into the container when a key is given.
class UploadSink {
 public:
  // `key` is the file key (its bytes), or none for plain storage.
  static Result<UploadSink> Start(int fd, const std::optional<Bytes>& key);
  // Where the next piece of content is to be read into (never empty), and
  // taking the first n bytes of it. Plain content lands in the write buffer
  // itself, so it is copied once on its way to the file.
  std::span<uint8_t> Space();
  Result<void> Filled(size_t n);
  // Ends the content (the container's last block and size) and puts the
  // file's data on stable storage.
  Result<void> Finish();
  int64_t Size() const { return size_; }
  bool Encrypting() const { return writer_.has_value(); }

 private:
  static constexpr size_t kStage = size_t{1} << 20;    // plain writes
  static constexpr size_t kPiece = size_t{256} << 10;  // encrypted reads
  int fd_ = -1;
  int64_t size_ = 0;
  std::optional<crypto::ContainerWriter> writer_;
  std::vector<uint8_t> buf_;  // plain: content not yet written; encrypted: the piece read
  size_t bufLen_ = 0;
};

// Removes `name` in the folder `dirFd` with everything below it, never
// following a link.
Result<void> RemoveTreeAt(int dirFd, const std::string& name, std::string_view shown);

// A new AES-128 cipher over the file key, no IV.
std::unique_ptr<aes::BlockCipher> NewCipher(const Bytes& key);

}  // namespace nuvaro::restapi::store
