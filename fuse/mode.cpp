// Which service mode governs a path and who owns what is created there: the
// base-folder split, the mode cache and the database lookups behind it.

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <vector>

#include "common/util/convert.h"
#include "dto/backup/backup.h"
#include "dto/event/event.h"
#include "dto/user/user.h"
#include "fuse/gateway.h"
#include "fuse/mode.h"
#include "fuse/state.h"
#include "platform/osuser/osuser.h"
#include "platform/path/path.h"

namespace nuvaro::fuse {

using detail::state;

namespace {

// A test counter that orders nothing between threads, so relaxed access is enough. It goes up once
// per userRow call and once per shared-folder lookup; "shared" itself is answered without
// counting.
std::atomic<uint64_t> g_lookups{0};
std::atomic<void (*)()> g_lookupHook{nullptr};
// Counts the invalidations (a consumed changed-mode mark, SvcModeCacheRemove).
// A lookup that saw it move may have read the answer from before the change.
std::atomic<uint64_t> g_invalidations{0};

constexpr std::string_view kNoRows = "no rows in result set";

// Silences the debug lines of cache hits and of final answers for these commands; a cache miss is
// logged whatever the command.
bool quietCmd(std::string_view cmd) { return cmd == "path" || cmd == "getattr"; }

void setCmd(CacheEntry& e, std::string_view cmd) {
  // At most 16 bytes are kept, with no terminating zero: cmdLen alone says how many of them count.
  size_t n = std::min(cmd.size(), sizeof e.cmd);
  std::copy_n(cmd.data(), n, e.cmd);
  e.cmdLen = static_cast<uint8_t>(n);
}

std::string_view cmdOf(const CacheEntry& e) { return std::string_view(e.cmd, e.cmdLen); }

// The path below the storage root: the root's text removed, or else one
// leading "/".
std::string_view relative(std::string_view p) {
  const std::string& root = state().folder->Storage;
  // Only the root's own text goes, so the split relies on a root that ends in "/": with "/data/",
  // the path "/data/users/kim/a" becomes "users/kim/a". The view still points into the caller's
  // path.
  if (!root.empty() && p.starts_with(root)) return p.substr(root.size());
  if (p.starts_with('/')) return p.substr(1);
  return p;
}

}  // namespace

uint64_t TEST_LookupCount() { return g_lookups.load(std::memory_order_relaxed); }
void TEST_SetLookupHook(void (*hook)()) { g_lookupHook.store(hook); }

// Cuts by component without touching the file system. "users/kim/docs/a" gives base "users/kim"
// and userID "kim"; "shared/pub/Trash/x" gives base "shared/pub", shared "pub" and reserved set.
BaseSplit baseFolder(std::string_view p) {
  BaseSplit sp;
  std::string_view rel = relative(p);
  constexpr auto npos = std::string_view::npos;

  // A single component is its own base and leaves userID and shared empty, so SvcModeWithPath
  // resolves it as a folder, not as a user.
  size_t s1 = rel.find('/');
  if (s1 == npos) {
    sp.base = rel;
    return sp;
  }
  size_t s2 = rel.find('/', s1 + 1);
  std::string_view c1 = rel.substr(0, s1);
  std::string_view c2 = s2 == npos ? rel.substr(s1 + 1) : rel.substr(s1 + 1, s2 - s1 - 1);
  sp.base = s2 == npos ? rel : rel.substr(0, s2);

  size_t s3 = npos;
  std::string_view c3;
  if (s2 != npos) {
    s3 = rel.find('/', s2 + 1);
    c3 = s3 == npos ? rel.substr(s2 + 1) : rel.substr(s2 + 1, s3 - s2 - 1);
    sp.reserved = c3 == "Trash" || c3 == "Recovery";
  }

  if (c1 != "users") {
    if (c1 == "shared") sp.shared = c2;
    return sp;
  }
  sp.userID = c2;
  // Four components or more. Only exactly four, as in users/A/users/B with both names accepted by
  // IsAdmin, widen the base to the whole path; anything deeper keeps users/A as its base.
  if (s3 != npos) {
    size_t s4 = rel.find('/', s3 + 1);
    if (s4 == npos && c3 == "users") {
      std::string_view c4 = rel.substr(s3 + 1);
      if (user::IsAdmin(c2) && user::IsAdmin(c4)) {
        sp.adminInAdmin = true;
        sp.base = rel;
      }
    }
  } else if (s2 != npos) {
    // Exactly three components: users/A/B, with both names accepted by IsAdmin, is the short form
    // of the case above.
    if (user::IsAdmin(c2) && user::IsAdmin(c3)) {
      sp.adminInAdmin = true;
      sp.base = rel;
    }
  }
  return sp;
}

CacheHit svcModeWithCache(std::string_view base, std::string_view userID, std::string_view cmd) {
  const auto& log = state().log;
  auto& cache = modeCache();
  // The user's mode changed since it was cached: drop the answer and the
  // mark together, so exactly one fresh lookup follows.
  if (!userID.empty() && user::IsSvcModeUpdated(userID)) {
    // Counted before the entry is dropped: a lookup in flight that stores its old answer after the
    // Delete then finds the count moved and removes that answer itself.
    g_invalidations.fetch_add(1);
    cache.Delete(base);
    user::DeleteSvcModeUpdated(userID);
    log.Debugf("[{}] hit missed, key={}", cmd, base);
    return {};
  }
  CacheHit hit;
  bool changed = false;
  hit.found = cache.Update(base, [&](CacheEntry& e) {
    hit.mo = ModeOwner{e.mode, e.uid};
    // The same command again leaves the entry as it is. Another command is written into it and
    // sets changed, so a run of hits by one command logs a single line.
    if (cmdOf(e) == cmd) return false;
    setCmd(e, cmd);
    changed = true;
    // A failed lookup keeps its short life whatever asks for it.
    return !e.failed;
  });
  if (!hit.found) {
    log.Debugf("[{}] hit missed, key={}", cmd, base);
    return hit;
  }
  if (changed && !quietCmd(cmd)) {
    log.Debugf("[{}] hit cache, userID={}, svcMode={}, uid={}, baseFolder={}", cmd, userID, hit.mo.mode, hit.mo.uid,
               base);
  }
  return hit;
}

void svcModeInCache(std::string_view base, std::string_view cmd, std::string_view userID, svc::Mode mode, int64_t uid,
                    bool failed) {
  CacheEntry e;
  e.userID = std::string(userID);
  e.mode = mode;
  e.uid = uid;
  e.failed = failed;
  setCmd(e, cmd);
  auto& cache = modeCache();
  // Failures are stored too, with their fallback mode, so repeated requests for a broken folder
  // don't each go back to the database within that minute.
  cache.SetWithExpiry(
      base, std::move(e),
      failed ? std::chrono::duration_cast<cache::Clock::duration>(kFailedLookupExpiry) : cache.DefaultExpiry());
}

Result<int64_t> lookupUID(const std::string& name) {
  auto uid = osuser::LookupUID(name);
  // Two different failures: the account lookup itself broke, or it worked and knows no such name,
  // which alone is reported as NotExist.
  if (!uid) return std::unexpected(SysError("getpwnam", name, uid.error().sys));
  if (!*uid) return Errf(ErrKind::NotExist, "user: unknown user {}", name);
  return static_cast<int64_t>(**uid);
}

Result<void> addADUser(const std::string& userID, const std::string& mode, const std::string& authority) {
  const auto& log = state().log;
  int64_t now = static_cast<int64_t>(::time(nullptr));
  auto slog = log.NewSessLog("addADUser", false);
  auto u = user::NewUser(slog, userID, "", authority, mode, "", "AD", std::nullopt, 0, now, now);
  if (!u) return Wrap(u.error(), "fail to add user, {}");
  if (auto r = u->Add(""); !r) return Wrap(r.error(), "fail to add user, {}");

  auto detail = util::ConvertStructToMap(*u);
  auto ev =
      event::NewEvent(userID, "AD Server", "USER", "USER_ADD", detail ? std::move(*detail) : nlohmann::json(), "", now);
  // The user's row is already in place here, so an event that can't be made or stored doesn't fail
  // the call.
  if (!ev) return {};
  if (auto r = ev->Add(); !r) log.Errorf("fail to add event, {}", r.error().msg);
  return {};
}

namespace {

// The outer Result tells whether the query worked, the optional inside whether there was a row;
// callers must check both.
Result<std::optional<db::Row>> userRow(const std::string& userID) {
  g_lookups.fetch_add(1, std::memory_order_relaxed);
  const auto& db = state().db;
  if (!db) return Err("db is nil");
  return db->QueryRow("select f_authority, f_svc_mode from tbl_user where f_id=?", {userID});
}

}  // namespace

// Goes from row to uid to mode to authority and stops at the first failure. mo keeps its default
// until the uid is known; later failures still hand back the uid with the best mode so far.
UserModeResult userSvcModeUID(const std::string& userID) {
  UserModeResult out;
  auto row = userRow(userID);
  if (!row) {
    out.result = Wrap(row.error(), "fail to get user svc mode, {}");
    return out;
  }
  std::string authText, modeText;
  if (row->has_value()) {
    authText = (*row)->Str("f_authority");
    modeText = (*row)->Str("f_svc_mode");
  } else {
    // A directory user seen for the first time gets its row now. Only a name
    // that can stand as one path element reaches the directory lookup.
    if (!path::IsSafeElement(userID) || !user::IsADUser(userID)) {
      out.result = Errf("fail to get user svc mode, {}", kNoRows);
      return out;
    }
    authText = "USER";
    modeText = svc::String(kNewDirectoryUserMode);
    if (auto r = addADUser(userID, modeText, authText); !r) {
      // Another resolution of the same folder may have added it meanwhile.
      auto again = userRow(userID);
      if (!again || !again->has_value()) {
        out.result = Wrap(r.error(), "fail to add AD user, {}");
        return out;
      }
      authText = (*again)->Str("f_authority");
      modeText = (*again)->Str("f_svc_mode");
    }
  }

  // Looked up before the authority is known, so an administrator also needs a system account,
  // although its uid is then replaced by 0.
  auto uid = lookupUID(userID);
  if (!uid) {
    out.result = Wrap(uid.error(), "fail to get uid of {}, {}", userID);
    return out;
  }
  auto mode = svc::NewMode(modeText);
  if (!mode) {
    out.mo = ModeOwner{kUnparsedMode, *uid};
    out.result = Wrap(mode.error(), "invalid svc mode, {}");
    return out;
  }
  auto auth = user::NewAuthority(authText);
  if (!auth) {
    out.mo = ModeOwner{*mode, *uid};
    out.result = Wrap(auth.error(), "invalid user authority, {}");
    return out;
  }
  // An administrator's stored mode is not used, but it must still parse to get this far.
  if (*auth == user::Authority::ADMIN) {
    out.mo = ModeOwner{kAdminFolderMode, 0};
  } else {
    out.mo = ModeOwner{*mode, *uid};
  }
  return out;
}

FolderModeResult sharedFolderSvcMode(std::string_view base) {
  if (base == "shared") return {kSharedRootMode, false};
  g_lookups.fetch_add(1, std::memory_order_relaxed);
  auto m = svc::FolderMode(path::Join(state().folder->Storage, base));
  if (!m) {
    state().log.Error(m.error().msg);
    // No row is the folder's answer; anything else may pass.
    return {kUnresolvedMode, !m.error().Is(ErrKind::NotExist)};
  }
  return {*m, false};
}

// The cache holds the base folder's own answer. The reserved and backup modes are laid over the
// local copy afterwards, so they are never cached and end as soon as their condition does.
ModeOwner SvcModeWithPath(std::string_view p, std::string_view cmd) {
  const auto& log = state().log;
  BaseSplit sp = baseFolder(p);
  if (sp.adminInAdmin) return ModeOwner{kAdminInAdminMode, 0};

  CacheHit hit = svcModeWithCache(sp.base, sp.userID, cmd);
  ModeOwner mo = hit.mo;
  if (!hit.found) {
    // Read before the lookup starts, so that a change during it shows, and after svcModeWithCache,
    // whose own invalidation must not count against this fresh answer.
    const uint64_t seen = g_invalidations.load();
    bool failed = false;
    if (!sp.userID.empty()) {
      auto r = userSvcModeUID(std::string(sp.userID));
      mo = r.mo;
      if (!r.result) {
        log.Errorf("[{}] userID={}, {}", cmd, sp.userID, r.result.error().msg);
        failed = true;
      }
    } else {
      auto r = sharedFolderSvcMode(sp.base);
      mo = ModeOwner{r.mode, 0};
      failed = r.failed;
    }
    // Loaded once into a local, so a hook cleared meanwhile can't turn null between the test and
    // the call.
    if (auto hook = g_lookupHook.load(std::memory_order_relaxed)) hook();
    // Stored before the count is compared: a later invalidation deletes the entry itself, an
    // earlier one has already moved the count. Comparing first would leave a gap between the two.
    svcModeInCache(sp.base, cmd, sp.userID, mo.mode, mo.uid, failed);
    // Invalidated while we read: our answer may predate the change and the
    // invalidation may already have passed by, so it must not stay. This
    // call still uses it, as a resolution just before the change would.
    if (g_invalidations.load() != seen) modeCache().Delete(sp.base);
  }

  // Reserved folders win over a running backup copy: users/kim/Trash/a keeps the reserved mode
  // while kim is being copied. Only the mode is replaced; the uid stays.
  if (sp.reserved) {
    mo.mode = kReservedFolderMode;
  } else if (!sp.userID.empty()) {
    if (backup::IsCopyingUser(sp.userID)) mo.mode = kBackupCopyMode;
  } else if (!sp.shared.empty()) {
    if (backup::IsCopyingShared(sp.shared)) mo.mode = kBackupCopyMode;
  }

  if (!quietCmd(cmd)) {
    if (sp.reserved && !sp.userID.empty()) {
      log.Debugf("[{}] reserved dir, userID={} svcMode={} uid={} baseFolder={} fullpath={}", cmd, sp.userID, mo.mode,
                 mo.uid, sp.base, p);
    } else if (sp.reserved) {
      log.Debugf("[{}] reserved dir, shared={} svcMode={} fullpath={}", cmd, sp.base, mo.mode, p);
    } else if (!sp.userID.empty()) {
      log.Debugf("[{}] userID={} svcMode={} uid={} baseFolder={} fullpath={}", cmd, sp.userID, mo.mode, mo.uid, sp.base,
                 p);
    } else {
      log.Debugf("[{}] shared={} svcMode={} fullpath={}", cmd, sp.base, mo.mode, p);
    }
  }
  return mo;
}

void SvcModeCacheRemove(std::string_view folderPath) {
  // Counted first, for the same reason as in svcModeWithCache. The path must name the base folder
  // itself: "/shared/pub" drops the key "shared/pub", while a deeper path is not cut down to it.
  g_invalidations.fetch_add(1);
  modeCache().Delete(relative(folderPath));
}

}  // namespace nuvaro::fuse
