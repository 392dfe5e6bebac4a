/*
 * Serves the shared-folder routes: each public factory returns a handler that gives core::Serve a
 * parameter record, a frame with the access rule, and a callback. The callback turns the client's
 * name into a directory below the root, asks the registry or the file helpers to do the work, logs
 * the detail of a failure and answers with a fixed entry from codes. The three changing routes
 * record an event once the registry has succeeded, so a refused request leaves none. The handlers
 * keep no state between requests beyond what the factories captured.
 */
#include "restapi/shared/shared.h"

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/file/file.h"
#include "common/util/convert.h"
#include "dto/event/event.h"
#include "dto/shared/shared.h"
#include "dto/svc/svc.h"
#include "dto/user/user.h"
#include "platform/path/path.h"
#include "restapi/core/core.h"
#include "restapi/store/store.h"
#include "restapi/shared/codes.h"

namespace nuvaro::restapi::shared {

namespace {

using nlohmann::ordered_json;
namespace core = restapi::core;
namespace reg = ::nuvaro::shared;

// Drops the HTTP status, since a Validate method hands back just a code and a message.
core::CodeMsg codeMsg(const Answer& a) { return core::CodeMsg{a.code, std::string(a.msg)}; }
// Gives std::unexpected, so a handler returning core::Answer can return a refusal directly.
std::unexpected<core::Failure> fail(const Answer& a) { return core::Fail(a.status, a.code, std::string(a.msg)); }

// Whole seconds since the Unix epoch, with the fraction cut off; used as the time of an event.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The shared root joined with a client's name or folder; the root itself
// for an empty one.
std::string folderPath(const std::string& root, std::string_view name) {
  // The result is not checked here: a name of ".." can point above the root. The registry refuses
  // such a path, and listFile, which looks up no record, tests it with path::Within.
  return name.empty() ? root : path::Join(root, name);
}

// ---- parameter records (the name comes from the path, the rest from the body) ----

struct ListParam {
  std::optional<core::CodeMsg> Validate() const { return std::nullopt; }
};
NUVARO_PARAM_JSON(ListParam)

struct GetParam {
  // Empty on GET /shared, which has no name in its path; folderPath then yields the root itself.
  std::string name;
  void FromPath(const http::Context& c) { name = c.Param("name"); }
  std::optional<core::CodeMsg> Validate() const { return std::nullopt; }
};
NUVARO_PARAM_JSON(GetParam)

struct AddParam {
  std::string name;
  // Optional, so that a member left out differs from one with a bad value: the first is refused in
  // Validate, the second only when reg::NewShared gets it.
  std::optional<std::string> svcMode;
  std::optional<std::string> validUsers;

  void FromPath(const http::Context& c) { name = c.Param("name"); }
  std::optional<core::CodeMsg> Validate() const {
    // The mode is tested first, so a body with no svcMode and bad validUsers answers 63001, not
    // 63003. add() dereferences svcMode and depends on this check.
    if (!svcMode) return codeMsg(codes::AddNoMode);
    if (validUsers && !reg::ValidateValidUsers(*validUsers)) return codeMsg(codes::AddValidUsers);
    return std::nullopt;
  }
  // The event detail: the body members that were sent.
  static constexpr auto fields() {
    // The name's key is empty and the name does not appear in the stored detail; optional members
    // that were not sent are missing too.
    return std::tuple{util::Field{"name", "", &AddParam::name}, util::Field{"SvcMode", "svcMode", &AddParam::svcMode},
                      util::Field{"ValidUsers", "validUsers", &AddParam::validUsers}};
  }
};
NUVARO_PARAM_JSON(AddParam, svcMode, validUsers)

struct UpdateParam {
  std::string name;
  std::optional<std::string> svcMode;
  // Absent and empty both skip the existence check in update(), and an empty one leaves the
  // folder's name as it is.
  std::optional<std::string> newName;
  std::optional<std::string> validUsers;

  void FromPath(const http::Context& c) { name = c.Param("name"); }
  std::optional<core::CodeMsg> Validate() const {
    if (validUsers) {
      // The message is a template with two placeholders, filled with the value sent and the
      // registry's reason. fmt::runtime leaves its check to run time, so a placeholder without an
      // argument would throw there.
      if (auto r = reg::ValidateValidUsers(*validUsers); !r)
        return core::CodeMsg{codes::UpdateValidUsers.code,
                             fmt::format(fmt::runtime(codes::UpdateValidUsers.msg), *validUsers, r.error().msg)};
    }
    return std::nullopt;
  }
  static constexpr auto fields() {
    return std::tuple{util::Field{"name", "", &UpdateParam::name},
                      util::Field{"SvcMode", "svcMode", &UpdateParam::svcMode},
                      util::Field{"NewName", "newName", &UpdateParam::newName},
                      util::Field{"ValidUsers", "validUsers", &UpdateParam::validUsers}};
  }
};
NUVARO_PARAM_JSON(UpdateParam, svcMode, newName, validUsers)

struct DeleteParam {
  std::string name;
  void FromPath(const http::Context& c) { name = c.Param("name"); }
  std::optional<core::CodeMsg> Validate() const { return std::nullopt; }
  static constexpr auto fields() { return std::tuple{util::Field{"name", "", &DeleteParam::name}}; }
};
NUVARO_PARAM_JSON(DeleteParam)

struct ListFileParam {
  // May hold several elements, such as team/Trash; empty on GET /shared/list, which lists the
  // root.
  std::string folder;
  void FromPath(const http::Context& c) { folder = c.Param("folder"); }
  std::optional<core::CodeMsg> Validate() const { return std::nullopt; }
};
NUVARO_PARAM_JSON(ListFileParam)

const core::Frame kList{.rule = core::Rule::AdminOnly, .code = 65001, .op = "fail to get shared folder info"};
// The code is what a refused caller gets, with status 403. The op opens the logged line, as in
// "fail to update shared folder info, not allowed authority, authority=USER".
const core::Frame kGet{.rule = core::Rule::AdminOnly, .code = 61001, .op = "fail to get shared folder info"};
const core::Frame kAdd{.rule = core::Rule::AdminOnly, .code = 63001, .op = "fail to add shared folder info"};
const core::Frame kUpdate{.rule = core::Rule::AdminOnly, .code = 62001, .op = "fail to update shared folder info"};
const core::Frame kDelete{.rule = core::Rule::AdminOnly, .code = 64001, .op = "fail to delete shared folder info"};
const core::Frame kListFile{.rule = core::Rule::AdminOnly, .code = 66001, .op = "fail to get shared file list"};

// The answer record of one shared folder.
ordered_json sharedJSON(const reg::Shared& s, int64_t usage) {
  // ordered_json keeps the members in this order in the answer; plain nlohmann::json would sort
  // them by key. The usage is passed in because it is measured on disk.
  return ordered_json{{"name", s.Name},
                      {"usage", usage},
                      {"svcMode", s.SvcMode},
                      {"validUsers", s.ValidUsers},
                      {"timeUpdated", s.TimeUpdated}};
}

// Records an event of the caller's change; a failure to store it is only
// logged.
template <class P>
void record(core::RestAPI& api, std::string_view type, const P& param, std::string desc) {
  auto detail = util::ConvertStructToMap(param);
  // A detail that can't be built becomes JSON null, and the event is still made.
  auto ev = event::NewEvent(api.UserID, api.RemoteIP, "ADMIN", type, detail ? *detail : nlohmann::json(),
                            std::move(desc), now());
  // The change itself is already done, so the caller goes on to answer success.
  if (!ev) {
    api.Error(ev.error().msg);
    return;
  }
  if (auto r = ev->Add(); !r) api.Error(r.error().msg);
}

// ---- handlers ----

core::Answer list(core::RestAPI& api) {
  auto all = reg::List();
  if (!all) {
    api.Error(all.error().msg);
    return fail(codes::ListInfo);
  }
  ordered_json items = ordered_json::array();
  for (const reg::Shared& s : *all) {
    // Measured anew for each folder on each request. One failure ends the whole listing, so a
    // client never gets a partial one.
    auto usage = ::nuvaro::file::DirUsage(s.Dir());
    if (!usage) {
      api.Errorf("fail to get shared usage, {}", usage.error().msg);
      return fail(codes::ListUsage);
    }
    items.push_back(sharedJSON(s, *usage));
  }
  // Read before items is moved into the answer.
  const size_t total = items.size();
  return core::Ok({{"total", total}, {"items", std::move(items)}});
}

core::Answer get(core::RestAPI& api, const GetParam& p, const std::string& root) {
  const std::string dir = folderPath(root, p.name);
  // Asked before the usage is measured, so an unknown or refused name ends here with 61001.
  auto s = reg::NewSharedWithDir(dir);
  if (!s) {
    api.Error(s.error().msg);
    return fail(codes::GetInfo);
  }
  auto usage = ::nuvaro::file::DirUsage(dir);
  if (!usage) {
    api.Errorf("fail to get shared usage, {}", usage.error().msg);
    return fail(codes::GetUsage);
  }
  return core::Ok({{"shared", sharedJSON(*s, *usage)}});
}

core::Answer add(core::RestAPI& api, const AddParam& p, const std::string& root) {
  const std::string dir = folderPath(root, p.name);
  // Only a successful lookup means the name is taken. A failed one, even for a refused name such
  // as "..", falls through to NewShared, whose error then answers 63001 with status 500.
  if (reg::NewSharedWithDir(dir)) {
    api.Errorf("shared folder exists, {}", dir);
    return fail(codes::AddExists);
  }
  // Validate has already refused a body without svcMode, so the dereference holds; validUsers left
  // out counts as empty.
  auto s = reg::NewShared(dir, *p.svcMode, p.validUsers.value_or(""));
  if (!s) {
    api.Error(s.error().msg);
    return fail(codes::AddFail);
  }
  record(api, "SHARED_ADD", p, dir);
  return core::Ok();
}

core::Answer update(core::RestAPI& api, const UpdateParam& p, const std::string& root) {
  const std::string dir = folderPath(root, p.name);
  // A new name that is no single element is left to the registry, which
  // refuses it.
  if (p.newName && !p.newName->empty() && path::IsSafeElement(*p.newName)) {
    // The new folder is a sibling of the old one: <root>/team renamed to crew becomes <root>/crew.
    const std::string newDir = path::Join(path::Dir(dir), *p.newName);
    auto exists = ::nuvaro::file::Exists(newDir);
    // A check that fails counts as a taken name, so no rename is tried while the target's state is
    // unknown.
    if (!exists || *exists) {
      api.Errorf("new shared dir exists, {}", newDir);
      return fail(codes::UpdateNewExists);
    }
  }
  auto s = reg::NewSharedWithDir(dir);
  if (!s) {
    api.Error(s.error().msg);
    return fail(codes::UpdateLookup);
  }
  if (p.svcMode) {
    auto mode = svc::NewMode(*p.svcMode);
    if (!mode) {
      api.Error(mode.error().msg);
      return fail(codes::UpdateMode);
    }
    // Changes the record in memory; the Update call below has to follow for it to be stored. The
    // canonical spelling is kept, so "read_only" becomes "READ_ONLY".
    s->SvcMode = std::string(svc::String(*mode));
  }
  // Both optionals are passed on as they came, so the registry can tell "not sent" from "empty":
  // empty validUsers clears the list.
  if (auto r = s->Update(p.newName, p.validUsers); !r) {
    api.Error(r.error().msg);
    return fail(codes::UpdateFail);
  }
  record(api, "SHARED_UPDATE", p, "");
  return core::Ok();
}

core::Answer remove(core::RestAPI& api, const DeleteParam& p, const std::string& root) {
  const std::string dir = folderPath(root, p.name);
  auto s = reg::NewSharedWithDir(dir);
  // Joins lookup and removal into one result, so an unknown folder and a failed delete both answer
  // 64001.
  Result<void> r = s ? s->Delete() : Result<void>(std::unexpected(s.error()));
  if (!r) {
    api.Error(r.error().msg);
    return fail(codes::DeleteFail);
  }
  record(api, "SHARED_DELETE", p, dir);
  return core::Ok();
}

core::Answer listFile(core::RestAPI& api, const ListFileParam& p, const std::string& root, bool containerSizes) {
  const std::string dir = folderPath(root, p.folder);
  // A NUL would end the path early in C calls, so the path tested and the path opened could
  // differ. Within then refuses what climbs out, such as team/../.. from the root.
  if (p.folder.find('\0') != std::string::npos || !path::Within(root, dir)) {
    api.Errorf("fail to get shared file/folder list, dir={}, outside of the shared root", dir);
    return fail(codes::FilesRead);
  }
  // The root is <storage>/shared, so its parent is the storage to open.
  auto st = store::Storage::Open(path::Dir(root));
  if (!st) {
    api.Errorf("fail to get shared file/folder list, {}", st.error().msg);
    return fail(codes::FilesRead);
  }
  // The callback only logs; the request fails just when no entries come back.
  auto entries = store::ListFolder(
      *st, dir, containerSizes, [&](const Error& e) { api.Errorf("fail to get shared file/folder list, {}", e.msg); });
  if (!entries) {
    // The stage picks the code: 66002 for a failed stat, 66001 for anything else.
    if (entries.error().stage == store::ListFailure::Stat) {
      api.Errorf("fail to get file stat, {}", entries.error().err.msg);
      return fail(codes::FilesStat);
    }
    api.Errorf("fail to get shared file/folder list, {}", entries.error().err.msg);
    return fail(codes::FilesRead);
  }
  ordered_json arr = ordered_json::array();
  for (const store::FileInfo& f : *entries) arr.push_back(f);
  return core::Ok({{"list", std::move(arr)}});
}

}  // namespace

http::Handler List() {
  return [](http::Context& c) {
    core::Serve<ListParam>(c, kList, [](core::RestAPI& api, ListParam&) { return list(api); });
  };
}
http::Handler Get(std::string root) {
  // The root is cleaned once and owned by the handler. The inner lambda borrows it by reference
  // and must not outlive the call.
  return [root = path::Clean(root)](http::Context& c) {
    core::Serve<GetParam>(c, kGet, [&](core::RestAPI& api, GetParam& p) { return get(api, p, root); });
  };
}
http::Handler Add(std::string root) {
  return [root = path::Clean(root)](http::Context& c) {
    core::Serve<AddParam>(c, kAdd, [&](core::RestAPI& api, AddParam& p) { return add(api, p, root); });
  };
}
http::Handler Update(std::string root) {
  return [root = path::Clean(root)](http::Context& c) {
    core::Serve<UpdateParam>(c, kUpdate, [&](core::RestAPI& api, UpdateParam& p) { return update(api, p, root); });
  };
}
http::Handler Delete(std::string root) {
  return [root = path::Clean(root)](http::Context& c) {
    core::Serve<DeleteParam>(c, kDelete, [&](core::RestAPI& api, DeleteParam& p) { return remove(api, p, root); });
  };
}
http::Handler ListFile(std::string root, bool containerSizes) {
  // containerSizes is fixed when the handler is made; a changed setting needs a new handler.
  return [root = path::Clean(root), containerSizes](http::Context& c) {
    core::Serve<ListFileParam>(
        c, kListFile, [&](core::RestAPI& api, ListFileParam& p) { return listFile(api, p, root, containerSizes); });
  };
}

}  // namespace nuvaro::restapi::shared
