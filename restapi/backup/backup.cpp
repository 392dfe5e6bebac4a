#include "restapi/backup/backup.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "common/file/file.h"
#include "dto/backup/backup.h"
#include "fuse/gateway.h"
#include "platform/path/path.h"
#include "restapi/core/core.h"

namespace nuvaro::restapi::backup {

namespace {

namespace core = restapi::core;
namespace dto = nuvaro::backup;

// The codes of each family; the first also answers a refused rule, an empty
// or "."/".." folder id and, unless the table says otherwise, a failure.
enum StartSharedCode : int {
  kStartShared = 81001,
  kStartSharedWorkingBackup = 81002,
  kStartSharedWorkingDelete = 81003,
  kStartSharedOverDisk = 81004,
  kStartSharedOverFile = 81005,
};
enum DeleteSharedCode : int { kDeleteShared = 82001, kDeleteSharedDir = 82002 };
enum ListSharedCode : int { kListShared = 83001 };
enum StatusSharedCode : int { kStatusShared = 84001, kStatusSharedDir = 84002 };
enum StartUserCode : int {
  kStartUser = 85001,
  kStartUserWorkingBackup = 85002,
  kStartUserWorkingDelete = 85003,
  kStartUserOverDisk = 85004,
  kStartUserOverFile = 85005,
};
enum DeleteUserCode : int { kDeleteUser = 86001, kDeleteUserDir = 86002 };
enum ListUserCode : int { kListUser = 87001 };
enum StatusUserCode : int { kStatusUser = 88001, kStatusUserDir = 88002 };

// A user folder or a shared folder, with the parts of the routes that differ.
struct Kind {
  bool shared;
  const char* idParam;  // "userID" or "name"
  const char* emptyID;  // "userID is empty" or "name is empty"
  const char* sub;      // below the storage folder
  core::Rule rule;
};
constexpr Kind kUser{false, "userID", "userID is empty", "users", core::Rule::OwnerOnly};
constexpr Kind kShared{true, "name", "name is empty", "shared", core::Rule::AdminOnly};

// The route's parameters: the folder and, on the set routes, the set's name
// (the catch-all with its leading "/"). A body, when sent, fills nothing.
template <const Kind& K, int First, int Second = 0>
struct Param {
  std::string ID;
  std::string Dir;
  void FromPath(const http::Context& c) {
    ID = std::string(c.Param(K.idParam));
    if constexpr (Second != 0) Dir = std::string(c.Param("dir"));
  }
  std::optional<core::CodeMsg> Validate() const {
    if (ID.empty()) return core::CodeMsg{First, K.emptyID};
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

core::Frame frame(const Kind& k, int first, std::string_view op) {
  return {.rule = k.rule, .code = first, .op = op, .owner = k.idParam};
}

// A failure answered with the error's own text.
core::Answer failText(core::RestAPI& api, int status, int code, const Error& e) {
  api.Error(e.msg);
  return core::Fail(status, code, e.msg);
}

void refreshDiskMonitor() {
  if (auto* mon = fuse::DiskMonitor()) (void)mon->UpdateUsage();
}

template <const Kind& K, int First>
void list(http::Context& c) {
  core::Serve<Param<K, First>>(c, frame(K, First, "fail to get backup list"),
                               [](core::RestAPI& api, Param<K, First>& p) -> core::Answer {
                                 auto names = K.shared ? dto::ListShared(p.ID) : dto::ListUser(p.ID);
                                 if (!names) return failText(api, 500, First, names.error());
                                 nlohmann::ordered_json items = nullptr;
                                 size_t total = 0;
                                 if (*names) {
                                   items = **names;
                                   total = (*names)->size();
                                 }
                                 return core::Ok({{"total", total}, {"items", std::move(items)}});
                               });
}

// The codes of a refused start, in the order of dto::Refusal.
struct StartCodes {
  int other, workingBackup, workingDelete, overDisk, overFile;
};
constexpr StartCodes kUserStart{kStartUser, kStartUserWorkingBackup, kStartUserWorkingDelete, kStartUserOverDisk,
                                kStartUserOverFile};
constexpr StartCodes kSharedStart{kStartShared, kStartSharedWorkingBackup, kStartSharedWorkingDelete,
                                  kStartSharedOverDisk, kStartSharedOverFile};

template <const Kind& K, int First>
void start(http::Context& c) {
  core::Serve<Param<K, First>>(c, frame(K, First, "fail to backup"),
                               [](core::RestAPI& api, Param<K, First>& p) -> core::Answer {
                                 const StartCodes& codes = K.shared ? kSharedStart : kUserStart;
                                 dto::Refusal why = dto::Refusal::None;
                                 auto set = K.shared ? dto::BackupShared(p.ID, &why) : dto::BackupUser(p.ID, &why);
                                 if (!set) {
                                   switch (why) {
                                     case dto::Refusal::WorkingBackup:
                                       return failText(api, 403, codes.workingBackup, set.error());
                                     case dto::Refusal::WorkingDelete:
                                       return failText(api, 403, codes.workingDelete, set.error());
                                     case dto::Refusal::OverDiskUsage:
                                       return failText(api, 403, codes.overDisk, set.error());
                                     case dto::Refusal::OverFileUsage:
                                       return failText(api, 403, codes.overFile, set.error());
                                     case dto::Refusal::None:
                                       break;
                                   }
                                   return failText(api, 500, codes.other, set.error());
                                 }
                                 refreshDiskMonitor();
                                 return core::Ok({{"Dir", *set}});
                               });
}

template <const Kind& K, int First, int Second>
void remove(http::Context& c) {
  core::Serve<Param<K, First, Second>>(
      c, frame(K, First, "fail to delete backup"), [](core::RestAPI& api, Param<K, First, Second>& p) -> core::Answer {
        auto r = K.shared ? dto::DeleteShared(p.ID, p.Dir) : dto::DeleteUser(p.ID, p.Dir);
        if (!r) return failText(api, 500, First, r.error());
        refreshDiskMonitor();
        return core::Ok();
      });
}

template <const Kind& K, int First, int Second>
http::Handler status(std::string storage) {
  return [storage = std::move(storage)](http::Context& c) {
    core::Serve<Param<K, First, Second>>(
        c, frame(K, First, "fail to backup"), [&](core::RestAPI& api, Param<K, First, Second>& p) -> core::Answer {
          // The set's name is resolved as a rooted path, so it stays in Recovery.
          const std::string set = path::Join(storage, K.sub, p.ID, "Recovery", path::Clean("/" + p.Dir));
          struct stat st;
          if (::lstat(set.c_str(), &st) != 0) {
            api.Errorf("dir not exists, {}", set);
            return core::Fail(400, Second, "dir not exists");
          }
          auto work = K.shared ? dto::IsWorkingShared(p.ID, p.Dir) : dto::IsWorkingUser(p.ID, p.Dir);
          if (!work) {
            api.Errorf("not working, dir={}", set);
            return core::Fail(404, First, "not working");
          }
          int64_t done = 0;
          if (auto n = file::DirUsage(set, &done)) done = *n;
          return core::Ok(
              {{"status", std::string(dto::String(work->WorkType))}, {"total", work->Total}, {"done", done}});
        });
  };
}

}  // namespace

void ListUser(http::Context& c) { list<kUser, kListUser>(c); }
void BackupUser(http::Context& c) { start<kUser, kStartUser>(c); }
void DeleteUser(http::Context& c) { remove<kUser, kDeleteUser, kDeleteUserDir>(c); }
http::Handler StatusUser(std::string storage) { return status<kUser, kStatusUser, kStatusUserDir>(std::move(storage)); }
void ListShared(http::Context& c) { list<kShared, kListShared>(c); }
void BackupShared(http::Context& c) { start<kShared, kStartShared>(c); }
void DeleteShared(http::Context& c) { remove<kShared, kDeleteShared, kDeleteSharedDir>(c); }
http::Handler StatusShared(std::string storage) {
  return status<kShared, kStatusShared, kStatusSharedDir>(std::move(storage));
}

}  // namespace nuvaro::restapi::backup
