/*
 * Answers eight HTTP routes by calling the backup service, with one template per operation
 * instantiated once for user folders and once for shared ones. Each handler gives core::Serve a
 * Param to fill and validate, a Frame with the access rule and failure code, and a lambda that
 * calls the service and turns its result or error into an answer. Starts and removals that succeed
 * also have the disk monitor measure again before the answer goes out. No state is kept between
 * requests; a status handler just holds its copy of the storage folder.
 */
#include "restapi/backup/backup.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "common/file/file.h"
#include "dto/backup/backup.h"
#include "fuse/mount.h"
#include "platform/path/path.h"
#include "restapi/core/core.h"

namespace nuvaro::restapi::backup {

namespace {

namespace core = restapi::core;
namespace dto = nuvaro::backup;

// The answer codes, 8FNNN: F the route family (1 start, 2 delete, 3 list,
// 4 status), 4 more for a user folder (Kind::codes); NNN the case. A
// family's first case also answers a refused rule, an empty or "."/".."
// folder id and, unless a case says otherwise, a failure.
enum Code : int {
  kStart = 1001,
  kStartWorkingBackup = 1002,
  kStartWorkingDelete = 1003,
  kStartOverDisk = 1004,
  kStartOverFile = 1005,
  kDelete = 2001,
  kDeleteDir = 2002,
  kList = 3001,
  kStatus = 4001,
  kStatusDir = 4002,
};

// A user folder or a shared folder, with the parts of the routes that differ.
struct Kind {
  bool shared;
  // A user start is 84000 + 1001 = 85001, a shared one 80000 + 1001 = 81001.
  int codes;            // added to a Code
  // Used twice: Param reads the folder's id from this route parameter, and frame() passes it on as
  // the owner.
  const char* idParam;  // "userID" or "name"
  const char* emptyID;  // "userID is empty" or "name is empty"
  const char* sub;      // below the storage folder
  core::Rule rule;
};
// Both objects are passed by reference as template arguments, so they need static storage; being
// constexpr lets sums such as kUser.codes + kList be template arguments too.
constexpr Kind kUser{false, 84000, "userID", "userID is empty", "users", core::Rule::OwnerOnly};
constexpr Kind kShared{true, 80000, "name", "name is empty", "shared", core::Rule::AdminOnly};

// The route's parameters: the folder and, on the set routes, the set's name
// (the catch-all with its leading "/"). A body, when sent, fills nothing.
template <const Kind& K, int First, int Second = 0>
struct Param {
  std::string ID;
  std::string Dir;
  void FromPath(const http::Context& c) {
    ID = std::string(c.Param(K.idParam));
    // Second is 0 on the routes without a set, where Dir stays empty and is not checked.
    if constexpr (Second != 0) Dir = std::string(c.Param("dir"));
  }
  std::optional<core::CodeMsg> Validate() const {
    if (ID.empty()) return core::CodeMsg{First, K.emptyID};
    // With ".." as id, users/../Recovery would name a folder directly in the storage folder
    // instead of one below a user.
    if (ID == "." || ID == "..") return core::CodeMsg{First, "invalid path"};
    if constexpr (Second != 0) {
      if (Dir.empty()) return core::CodeMsg{Second, "dir is empty"};
    }
    return std::nullopt;
  }
};
template <class J, const Kind& K, int First, int Second>
void to_json(J& j, const Param<K, First, Second>&) {
  j = J::object();
}
template <class J, const Kind& K, int First, int Second>
void from_json(const J&, Param<K, First, Second>&) {}

// The argument first is a full answer code with Kind::codes already added, unlike the bare values
// of Code.
core::Frame frame(const Kind& k, int first, std::string_view op) {
  return {.rule = k.rule, .code = first, .op = op, .owner = k.idParam};
}

// A failure answered with the error's own text.
core::Answer failText(core::RestAPI& api, int status, int code, const Error& e) {
  api.Error(e.msg);
  return core::Fail(status, code, e.msg);
}

void refreshDiskMonitor() {
  // Without a monitor there is nothing to do. A failed measurement is ignored, because the start
  // or removal has already succeeded and its answer should not change.
  if (auto* mon = fuse::DiskMonitor()) (void)mon->UpdateUsage();
}

template <const Kind& K, int First>
void list(http::Context& c) {
  core::Serve<Param<K, First>>(c, frame(K, First, "fail to get backup list"),
                               [](core::RestAPI& api, Param<K, First>& p) -> core::Answer {
                                 auto names = K.shared ? dto::ListShared(p.ID) : dto::ListUser(p.ID);
                                 if (!names) return failText(api, 500, First, names.error());
                                 // Stays null with total 0 when the service returns no list; a
                                 // list that is present but empty gives [] with the same total.
                                 nlohmann::ordered_json items = nullptr;
                                 size_t total = 0;
                                 if (*names) {
                                   items = **names;
                                   total = (*names)->size();
                                 }
                                 return core::Ok({{"total", total}, {"items", std::move(items)}});
                               });
}

template <const Kind& K, int First>
void start(http::Context& c) {
  core::Serve<Param<K, First>>(c, frame(K, First, "fail to backup"),
                               [](core::RestAPI& api, Param<K, First>& p) -> core::Answer {
                                 // The service fills this in when it refuses a start. None means
                                 // another failure, which leaves the switch and answers 500 with
                                 // the first code; a refusal answers 403 with its own, such as
                                 // 84000 + 1005 = 85005.
                                 dto::Refusal why = dto::Refusal::None;
                                 auto set = K.shared ? dto::BackupShared(p.ID, &why) : dto::BackupUser(p.ID, &why);
                                 if (!set) {
                                   switch (why) {
                                     case dto::Refusal::WorkingBackup:
                                       return failText(api, 403, K.codes + kStartWorkingBackup, set.error());
                                     case dto::Refusal::WorkingDelete:
                                       return failText(api, 403, K.codes + kStartWorkingDelete, set.error());
                                     case dto::Refusal::OverDiskUsage:
                                       return failText(api, 403, K.codes + kStartOverDisk, set.error());
                                     case dto::Refusal::OverFileUsage:
                                       return failText(api, 403, K.codes + kStartOverFile, set.error());
                                     case dto::Refusal::None:
                                       break;
                                   }
                                   return failText(api, 500, First, set.error());
                                 }
                                 // The copy may still be running when the service returns, so this
                                 // measures the disk at the start and not with the finished set.
                                 refreshDiskMonitor();
                                 // The set's name, which the client passes as dir to the status
                                 // and delete routes.
                                 return core::Ok({{"Dir", *set}});
                               });
}

template <const Kind& K, int First, int Second>
void remove(http::Context& c) {
  core::Serve<Param<K, First, Second>>(
      c, frame(K, First, "fail to delete backup"), [](core::RestAPI& api, Param<K, First, Second>& p) -> core::Answer {
        auto r = K.shared ? dto::DeleteShared(p.ID, p.Dir) : dto::DeleteUser(p.ID, p.Dir);
        // Service failures are not told apart here: a removal refused because a copy is running
        // also gives 500 and the first code.
        if (!r) return failText(api, 500, First, r.error());
        refreshDiskMonitor();
        return core::Ok();
      });
}

template <const Kind& K, int First, int Second>
http::Handler status(std::string storage) {
  // The handler owns its copy of storage and can outlive the caller's string. The inner lambda
  // borrows that copy by reference, so it must not be kept beyond the call to Serve.
  return [storage = std::move(storage)](http::Context& c) {
    core::Serve<Param<K, First, Second>>(
        c, frame(K, First, "fail to backup"), [&](core::RestAPI& api, Param<K, First, Second>& p) -> core::Answer {
          // The set's name is resolved as a rooted path, so it stays in Recovery.
          const std::string set = path::Join(storage, K.sub, p.ID, "Recovery", path::Clean("/" + p.Dir));
          struct stat st;
          // A name with a NUL names no set (the system call would see a
          // shorter one).
          if (set.find('\0') != std::string::npos || ::lstat(set.c_str(), &st) != 0) {
            api.Errorf("dir not exists, {}", set);
            return core::Fail(400, Second, "dir not exists");
          }
          // Asked after the existence check, so a missing set answers 400 and an existing but idle
          // one 404.
          auto work = K.shared ? dto::IsWorkingShared(p.ID, p.Dir) : dto::IsWorkingUser(p.ID, p.Dir);
          if (!work) {
            api.Errorf("not working, dir={}", set);
            return core::Fail(404, First, "not working");
          }
          // The set changes while it is measured. If DirUsage fails, done keeps what it holds at
          // that point and the answer is still a success.
          int64_t done = 0;
          if (auto n = file::DirUsage(set, &done)) done = *n;
          // The value done is the set's present size on disk for both kinds of work; in a removal
          // it is not the number of bytes removed.
          return core::Ok(
              {{"status", std::string(dto::String(work->WorkType))}, {"total", work->Total}, {"done", done}});
        });
  };
}

}  // namespace

void ListUser(http::Context& c) { list<kUser, kUser.codes + kList>(c); }
void BackupUser(http::Context& c) { start<kUser, kUser.codes + kStart>(c); }
void DeleteUser(http::Context& c) { remove<kUser, kUser.codes + kDelete, kUser.codes + kDeleteDir>(c); }
// Unlike the other routes this builds a handler, because it needs the storage folder to find the
// set.
http::Handler StatusUser(std::string storage) {
  return status<kUser, kUser.codes + kStatus, kUser.codes + kStatusDir>(std::move(storage));
}
void ListShared(http::Context& c) { list<kShared, kShared.codes + kList>(c); }
void BackupShared(http::Context& c) { start<kShared, kShared.codes + kStart>(c); }
void DeleteShared(http::Context& c) { remove<kShared, kShared.codes + kDelete, kShared.codes + kDeleteDir>(c); }
http::Handler StatusShared(std::string storage) {
  return status<kShared, kShared.codes + kStatus, kShared.codes + kStatusDir>(std::move(storage));
}

}  // namespace nuvaro::restapi::backup
