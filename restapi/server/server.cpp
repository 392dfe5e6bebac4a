/*
 * Builds the handlers that describe and configure the server, handing each request to core::Serve
 * together with a failure code, a failure text and the function that makes the answer. A body is
 * read into a parameter struct whose Validate turns a bad value into that member's own code before
 * any work starts. Settings pass through the props store: a change is set in memory, written with
 * Flush, and then read back by the description and disk routes. An update restarts its background
 * tasks after the write has succeeded, so the order of set, Flush and restart matters. The
 * first-time set-up is serialised by one mutex, because its checks and its writes must act as one
 * step.
 */
#include "restapi/server/server.h"

#include <ctime>
#include <mutex>
#include <optional>
#include <utility>

#include "common/ip/ip.h"
#include "common/util/convert.h"
#include "dto/disk/disk.h"
#include "dto/event/event.h"
#include "dto/props/props.h"
#include "dto/tempfile/tempfile.h"
#include "dto/user/user.h"
#include "fuse/mount.h"
#include "restapi/core/core.h"

namespace nuvaro::restapi::server {

namespace {

namespace core = restapi::core;
namespace key = props::key;
using nlohmann::ordered_json;

// The codes of each family; the first also answers a refused rule.
enum ServerInfoCode : int { kServerInfo = 3001 };
enum ServerInitCode : int {
  kInit = 4001,          // an administrator or the user exists; the host name was not saved
  kInitAdminID = 4002,   // adminID is empty; the user could not be added
  kInitAdminPwd = 4003,  // adminPwd is empty
  kInitServerName = 4004,
};
enum ServerInfoUpdateCode : int {
  kUpdate = 41001,  // invalid trash max term; not allowed; the save failed
  kUpdateTrashCheckTerm = 41002,
  kUpdateDiskMaxRatio = 41003,
  kUpdateDiskCheckTerm = 41004,
  kUpdateTempFileCleanTerm = 41005,
};
enum DiskUsageCode : int { kDiskUsage = 42001 };
enum CleanTempFilesCode : int { kCleanTempFiles = 43001 };

// The trash settings as one member.
struct TrashInfo {
  bool use = false;
  int64_t maxTerm = 0;    // seconds
  int64_t checkTerm = 0;  // seconds
};
// Templated over the json type so that an ordered_json keeps these members in the order written
// here, while a plain json sorts them by name.
template <class J>
requires nlohmann::detail::is_basic_json<J>::value void to_json(J& j, const TrashInfo& t) {
  j = J{{"use", t.use}, {"maxTerm", t.maxTerm}, {"checkTerm", t.checkTerm}};
}
template <class J>
requires nlohmann::detail::is_basic_json<J>::value void from_json(const J& j, TrashInfo& t) {
  // Anything but an object is a malformed body, as for every other member.
  if (!j.is_object()) {
    // 302 is the library's own number for a type mismatch, so this error looks the same as one
    // raised by a built-in conversion.
    throw nlohmann::json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
  }
  // A member left out is false or 0.
  t = TrashInfo{};
  core::JSONGet(j, "use", t.use);
  core::JSONGet(j, "maxTerm", t.maxTerm);
  core::JSONGet(j, "checkTerm", t.checkTerm);
}

// Satisfies core::Serve<P> on routes that take no input; there is nothing to refuse.
struct NoParam {
  std::optional<core::CodeMsg> Validate() const { return std::nullopt; }
};
NUVARO_PARAM_JSON(NoParam)

struct ServerInfoUpdateParam {
  // The members are optional so that one left out can be told from one sent as false or 0. An
  // absent member leaves the stored setting as it is.
  std::optional<std::string> serverName;
  std::optional<bool> useSambaBackup;
  std::optional<int64_t> eventMaxDate;
  std::optional<TrashInfo> trash;
  std::optional<int64_t> diskMaxRatio;
  std::optional<int64_t> diskCheckTerm;
  std::optional<bool> useTempFileClean;
  std::optional<int64_t> tempFileCleanTerm;

  // Stops at the first bad member, so {"trash":{}} reports the max term although both terms are 0.
  // Absent members pass.
  std::optional<core::CodeMsg> Validate() const {
    if (trash && trash->maxTerm <= 0) return core::CodeMsg{kUpdate, "invalid trash max term"};
    if (trash && trash->checkTerm <= 0) return core::CodeMsg{kUpdateTrashCheckTerm, "invalid trash check term"};
    // Both ends are allowed. A ratio of 0 means no limit is set, and DiskUsage then reports no
    // ratio.
    if (diskMaxRatio && (*diskMaxRatio < 0 || *diskMaxRatio > 100)) {
      return core::CodeMsg{kUpdateDiskMaxRatio, "invalid disk max ratio"};
    }
    if (diskCheckTerm && *diskCheckTerm <= 0)
      return core::CodeMsg{kUpdateDiskCheckTerm, "invalid disk usage check term"};
    // This looks at whether useTempFileClean was sent, not at its value: a term of 0 beside
    // "useTempFileClean":false is refused, while a term of 0 sent alone is accepted and stored.
    if (useTempFileClean && tempFileCleanTerm && *tempFileCleanTerm <= 0) {
      return core::CodeMsg{kUpdateTempFileCleanTerm, "invalid temp file clean term"};
    }
    return std::nullopt;
  }
};
NUVARO_PARAM_JSON(ServerInfoUpdateParam, serverName, useSambaBackup, eventMaxDate, trash, diskMaxRatio, diskCheckTerm,
                  useTempFileClean, tempFileCleanTerm)

struct ServerInitParam {
  std::string adminID;
  std::string adminPwd;
  std::string adminName;
  std::string serverName;
  // Checks in this order, so {} is answered with 4002. An empty adminName is accepted.
  std::optional<core::CodeMsg> Validate() const {
    if (adminID.empty()) return core::CodeMsg{kInitAdminID, "adminID is empty"};
    if (adminPwd.empty()) return core::CodeMsg{kInitAdminPwd, "adminPwd is empty"};
    if (serverName.empty()) return core::CodeMsg{kInitServerName, "serverName is empty"};
    return std::nullopt;
  }
};
NUVARO_PARAM_JSON(ServerInitParam, adminID, adminPwd, adminName, serverName)

// Two inits at once must not both find no administrator.
std::mutex g_initMu;

core::Answer serverInit(core::RestAPI& api, const ServerInitParam& p) {
  // Held until the function returns, so the search for an administrator and the adding of one
  // cannot interleave with another init. The second of two calls waits here, then finds the first
  // one's administrator and gets 403.
  std::lock_guard lk(g_initMu);
  auto has = user::HasAdmin();
  // A failed lookup is refused like an existing administrator: without a clear "none" the set-up
  // stays closed.
  if (!has || *has) {
    api.Errorf("fail to init server, not allowed authority, {}", has ? "an administrator exists" : has.error().msg);
    return core::Fail(403, kInit, "not allowed authority");
  }
  // Setting the password of a user that already exists would let anyone
  // take over that account while no administrator exists.
  auto existing = user::NewUserWithID(api, p.adminID);
  if (existing && *existing) {
    api.Errorf("fail to init server, not allowed authority, user {} exists", p.adminID);
    return core::Fail(403, kInit, "not allowed authority");
  }

  // The host name is saved before the user is added. If the save fails there is still no
  // administrator and init can be tried again; in the reverse order, the retry would be refused
  // with 403.
  props::Set(key::Hostname, p.serverName);
  if (auto r = props::Flush(); !r) {
    api.Errorf("fail to save hostname, {}", r.error().msg);
    return core::Fail(500, kInit, "fail to save hostname");
  }

  // One clock reading serves both times of the user and the event, so the records agree.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto u = user::NewUser(api, p.adminID, p.adminName, "ADMIN", "NONE", "", "DB", std::nullopt, 0, now, now);
  // Carries an error of NewUser into the same result as Add, so that the check below covers both
  // steps. Add does not run on a user that could not be made.
  Result<void> added = u ? u->Add(p.adminPwd) : Result<void>(std::unexpected(u.error()));
  if (!added) {
    api.Errorf("fail to add admin, {}", added.error().msg);
    return core::Fail(500, kInitAdminID, "fail to add admin, " + added.error().msg);
  }

  auto detail = util::ConvertStructToMap(*u);
  auto ev = event::NewEvent(p.adminID, api.RemoteIP, "ADMIN", "USER_ADD", detail ? *detail : nlohmann::json(), "", now);
  Result<void> logged = ev ? ev->Add() : Result<void>(std::unexpected(ev.error()));
  // A lost event is logged but does not fail the request: the administrator already exists, and a
  // client told to try again would only meet the 403 above.
  if (!logged) api.Error(logged.error().msg);
  return core::Ok();
}

core::Answer serverInfoUpdate(core::RestAPI& api, const ServerInfoUpdateParam& p) {
  bool any = false;
  // Returns its argument, so it can stand as the condition of each if below while recording that
  // at least one member was present.
  auto note = [&any](bool present) {
    any = any || present;
    return present;
  };
  if (note(p.serverName.has_value())) props::Set(key::Hostname, *p.serverName);
  if (note(p.useSambaBackup.has_value())) props::SetBool(key::UseSambaBackup, *p.useSambaBackup);
  if (note(p.eventMaxDate.has_value())) props::SetInt(key::EventMaxDate, *p.eventMaxDate);
  // The three trash settings are replaced as a group. A body of
  // {"trash":{"maxTerm":60,"checkTerm":10}} therefore also stores use as false.
  if (note(p.trash.has_value())) {
    props::SetBool(key::UseTrash, p.trash->use);
    props::SetInt(key::TrashMaxTerm, p.trash->maxTerm);
    props::SetInt(key::TrashCheckTerm, p.trash->checkTerm);
  }
  if (note(p.diskMaxRatio.has_value())) props::SetInt(key::DiskMaxRatio, *p.diskMaxRatio);
  if (note(p.diskCheckTerm.has_value())) props::SetInt(key::DiskCheckTerm, *p.diskCheckTerm);
  if (note(p.useTempFileClean.has_value())) props::SetBool(key::UseTempFileClean, *p.useTempFileClean);
  if (note(p.tempFileCleanTerm.has_value())) props::SetInt(key::TempFileCleanTerm, *p.tempFileCleanTerm);
  // An empty object is a successful request that neither writes nor restarts anything.
  if (!any) return core::Ok();

  // Saved first: the monitor and the cleaner only restart with settings that
  // are stored, so they never run on values a failed save dropped.
  if (auto r = props::Flush(); !r) {
    (void)props::Reload();
    // By now Reload has been asked to put the stored values back in place of those set above. Its
    // own result is dropped, since the answer is 500 either way.
    api.Errorf("fail to save server config, {}", r.error().msg);
    return core::Fail(500, kUpdate, "fail to save server config");
  }
  // Presence decides, not a difference: sending the value already in force still replaces the
  // monitor. Other settings leave it running.
  if (p.diskMaxRatio || p.diskCheckTerm) fuse::NewDiskMon();
  if (p.useTempFileClean || p.tempFileCleanTerm) tempfile::GoClean();
  return core::Ok();
}

}  // namespace

// The handler owns its copy of the path. The inner lambda borrows it by reference, so it must not
// be kept beyond the handler call.
http::Handler DiskUsage(std::string storage) {
  return [storage = std::move(storage)](http::Context& c) {
    core::Serve<NoParam>(
        c, {.code = kDiskUsage, .op = "fail to get server disk size"},
        [&](core::RestAPI& api, NoParam&) -> core::Answer {
          auto du = disk::Usage(storage);
          if (!du) {
            api.Error(du.error().msg);
            return core::Fail(500, kDiskUsage, "fail to get server disk size");
          }
          const int64_t maxRatio = props::Int(key::DiskMaxRatio);
          const int64_t usage = du->Total - du->Free;
          // A filesystem that reports no size has no ratio either.
          int64_t ratio = 0;
          // The product is taken in 128 bits because usage * 100 would overflow int64_t from about
          // 92 petabytes on. The division drops the fraction: 899 used of 1000 gives 89.
          if (maxRatio > 0 && du->Total > 0)
            ratio = static_cast<int64_t>(static_cast<__int128>(usage) * 100 / du->Total);
          return core::Ok(
              {{"total", du->Total}, {"usage", usage}, {"diskMaxRatio", maxRatio}, {"diskUsageRatio", ratio}});
        });
  };
}

http::Handler ServerInfo(config::VerCfg ver) {
  return [ver = std::move(ver)](http::Context& c) {
    core::Serve<NoParam>(
        c, {.code = kServerInfo, .op = "fail to get server ServerInfo"},
        [&](core::RestAPI& api, NoParam&) -> core::Answer {
          auto has = user::HasAdmin();
          // An unknown state is an error rather than hasAdmin false, which would tell a client
          // that the set-up is still open.
          if (!has) {
            api.Errorf("fail to get server ServerInfo, {}", has.error().msg);
            return core::Fail(500, kServerInfo, "fail to get server ServerInfo");
          }
          // Starts as an array so that a host with nothing but loopback answers [] and not null.
          ordered_json addrs = ordered_json::array();
          for (const auto& n : ip::NetInterfaces()) {
            if (n.Loopback) continue;
            for (const auto& a : n.Addrs) addrs.push_back(a);
          }
          // Gathers three separate settings into the same shape that the update accepts as
          // "trash".
          TrashInfo trash{props::Bool(key::UseTrash), props::Int(key::TrashMaxTerm), props::Int(key::TrashCheckTerm)};
          // The members are sent in this order. The name falls back to the system's host name
          // while no other has been set.
          return core::Ok({
              {"ip", std::move(addrs)},
              {"name", props::String(key::Hostname.name, ip::SystemHostname())},
              {"hasAdmin", *has},
              {"useSambaBackup", props::Bool(key::UseSambaBackup)},
              {"eventMaxDate", props::Int(key::EventMaxDate)},
              {"ver", {{"server", std::string(config::AppVersion)}, {"iOS", ver.IOS}, {"android", ver.Android}}},
              {"trash", trash},
              {"diskMaxRatio", props::Int(key::DiskMaxRatio)},
              {"diskCheckTerm", props::Int(key::DiskCheckTerm)},
              {"useTempFileClean", props::Bool(key::UseTempFileClean)},
              {"tempFileCleanTerm", props::Int(key::TempFileCleanTerm)},
              {"useMobile", props::Bool(key::UseMobile)},
          });
        });
  };
}

// The configuration is not used. A caller who is no administrator gets 403 with the route's own
// code, 41001.
http::Handler ServerInfoUpdate(const config::Config&) {
  return [](http::Context& c) {
    core::Serve<ServerInfoUpdateParam>(
        c, {.rule = core::Rule::AdminOnly, .code = kUpdate, .op = "fail to update server info"},
        [](core::RestAPI& api, ServerInfoUpdateParam& p) { return serverInfoUpdate(api, p); });
  };
}

// No rule is set, as nobody could pass an administrator check before the first one exists;
// serverInit does the refusing.
http::Handler ServerInit(const config::Config&) {
  return [](http::Context& c) {
    core::Serve<ServerInitParam>(c, {.code = kInit, .op = "fail to init server"},
                                 [](core::RestAPI& api, ServerInitParam& p) { return serverInit(api, p); });
  };
}

http::Handler CleanTempFiles(std::string storage) {
  return [storage = std::move(storage)](http::Context& c) {
    core::Serve<NoParam>(c, {.rule = core::Rule::AdminOnly, .code = kCleanTempFiles, .op = "fail to clean temp files"},
                         [&](core::RestAPI& api, NoParam&) -> core::Answer {
                           // Runs inside the request, so the answer tells how the clean ended. It
                           // does not look at useTempFileClean, which governs the background
                           // cleaner.
                           if (auto r = tempfile::CleanDir(storage); !r) {
                             api.Errorf("Failed to clean temp files: {}", r.error().msg);
                             return core::Fail(500, kCleanTempFiles, "Failed to clean temp files: " + r.error().msg);
                           }
                           return core::Ok();
                         });
  };
}

}  // namespace nuvaro::restapi::server
