#include "restapi/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file/file.h"
#include "common/util/convert.h"
#include "dto/disk/disk.h"
#include "dto/event/event.h"
#include "dto/user/user.h"
#include "openssl/crypto/aes/aes.h"
#include "openssl/crypto/crypto_file.h"
#include "openssl/crypto/stream.h"
#include "platform/http/multipart.h"
#include "platform/osuser/osuser.h"
#include "platform/path/path.h"
#include "restapi/core/core.h"
#include "restapi/file/codes.h"
#include "restapi/file/serve.h"
#include "restapi/store/store.h"

namespace nuvaro::restapi::file {

namespace {

using nlohmann::ordered_json;
namespace core = restapi::core;
using Fd = ::nuvaro::file::Fd;

core::CodeMsg codeMsg(const Answer& a) { return core::CodeMsg{a.code, std::string(a.msg)}; }
void answer(core::RestAPI& api, const Answer& a) { api.WriteErr(a.status, codeMsg(a)); }
std::unexpected<core::Failure> fail(const Answer& a) { return core::Fail(a.status, a.code, std::string(a.msg)); }

// The client's path made rooted and clean; none when it holds a NUL.
std::optional<std::string> rooted(std::string_view p) {
  if (p.find('\0') != p.npos) return std::nullopt;
  return path::Clean("/" + std::string(p));
}

// The root of a caller's lookups. An administrator's reach the whole storage
// (an administrator's folder links to the users and shared folders); anyone
// else's stay in the user folder whatever links it holds, since a former
// administrator's folder keeps its links.
Result<store::Storage> lookupRoot(const core::RestAPI& api, const std::string& usersRoot, const std::string& home) {
  if (api.Authority == user::Authority::ADMIN) return store::Storage::Open(path::Dir(usersRoot));
  return store::Storage::Open(home);
}

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- parameter records (path parameters only; no body members) ----

struct UsageParam {
  std::string id;
  void FromPath(const http::Context& c) { id = c.Param("userID"); }
  std::optional<core::CodeMsg> Validate() const {
    if (id.empty()) return codeMsg(codes::UsageEmptyID);
    return std::nullopt;
  }
};
NUVARO_PARAM_JSON(UsageParam)

struct ListParam {
  std::string userID, folder;
  void FromPath(const http::Context& c) {
    userID = c.Param("userID");
    folder = c.Param("folder");
  }
  std::optional<core::CodeMsg> Validate() const {
    if (userID.empty()) return codeMsg(codes::ListEmptyID);
    return std::nullopt;
  }
};
NUVARO_PARAM_JSON(ListParam)

// Download, upload and delete name a user and a path in the user folder;
// Validate makes the path rooted and clean.
template <const Answer& EmptyID, const Answer& EmptyPath, const Answer& InvalidPath>
struct PathParam {
  std::string userID, path;
  void FromPath(const http::Context& c) {
    userID = c.Param("userID");
    path = c.Param("path");
  }
  std::optional<core::CodeMsg> Validate() {
    if (userID.empty()) return codeMsg(EmptyID);
    if (path.empty()) return codeMsg(EmptyPath);
    auto r = rooted(path);
    if (!r) return codeMsg(InvalidPath);
    path = *r;
    return std::nullopt;
  }
};
using DownloadParam = PathParam<codes::DownloadEmptyID, codes::DownloadEmptyPath, codes::DownloadInvalidPath>;
using UploadParam = PathParam<codes::UploadEmptyID, codes::UploadEmptyPath, codes::UploadInvalidPath>;
NUVARO_PARAM_JSON(DownloadParam)
NUVARO_PARAM_JSON(UploadParam)

// Delete allows contact files and trash entries only.
struct DeleteParam : PathParam<codes::DeleteEmptyID, codes::DeleteEmptyPath, codes::DeleteInvalidPath> {
  std::optional<core::CodeMsg> Validate() {
    if (auto bad = PathParam::Validate()) return bad;
    if (path::Base(path).rfind("contacts", 0) != 0 && path.rfind("/Trash/", 0) != 0)
      return codeMsg(codes::DeleteNotAllowedPath);
    return std::nullopt;
  }
};
NUVARO_PARAM_JSON(DeleteParam)

const core::Frame kUsage{.rule = core::Rule::OwnerOrAdmin, .code = 21001, .op = "fail to get user file usage"};
const core::Frame kList{.rule = core::Rule::OwnerOrAdmin, .code = 25001, .op = "fail to get user file list"};
const core::Frame kDownload{.rule = core::Rule::OwnerOrAdmin, .code = 23001, .op = "fail to download user file"};
const core::Frame kUpload{.rule = core::Rule::OwnerOrAdmin, .code = 22001, .op = "fail to upload file", .body = false};
const core::Frame kDelete{.rule = core::Rule::OwnerOrAdmin, .code = 24001, .op = "fail to delete user file"};

// ---- usage ----

core::Answer usage(core::RestAPI& api, const UsageParam& p, const std::string& usersRoot) {
  const std::string home = path::Join(usersRoot, p.id);
  if (!user::ValidID(p.id)) {
    api.Errorf("fail to get disk usage, path={}, invalid user id", home);
    return fail(codes::UsageDiskSize);
  }
  auto du = disk::Usage(home);
  if (!du) {
    api.Error(du.error().msg);
    return fail(codes::UsageDiskSize);
  }
  auto used = ::nuvaro::file::DirUsage(home);
  if (!used) {
    api.Errorf("fail to get user file usage, homeDir={}, {}", home, used.error().msg);
    return fail(codes::UsageWalk);
  }
  return core::Ok({{"total", du->Total}, {"free", du->Free}, {"usage", *used}});
}

// ---- list ----

core::Answer list(core::RestAPI& api, const ListParam& p, const std::string& usersRoot, bool containerSizes) {
  const std::string home = path::Join(usersRoot, p.userID);
  const std::string dir = p.folder.empty() ? home : path::Join(home, p.folder);
  if (!user::ValidID(p.userID) || p.folder.find('\0') != std::string::npos || !path::Within(home, dir)) {
    api.Errorf("fail to get file/folder list, dir={}, outside of the user folder", dir);
    return fail(codes::ListRead);
  }
  auto st = lookupRoot(api, usersRoot, home);
  if (!st) {
    api.Errorf("fail to get file/folder list, {}", st.error().msg);
    return fail(codes::ListRead);
  }
  auto entries = store::ListFolder(*st, dir, containerSizes,
                                   [&](const Error& e) { api.Errorf("fail to get file/folder list, {}", e.msg); });
  if (!entries) {
    if (entries.error().stage == store::ListFailure::Stat) {
      api.Errorf("fail to get file stat, {}", entries.error().err.msg);
      return fail(codes::ListStat);
    }
    api.Errorf("fail to get file/folder list, {}", entries.error().err.msg);
    return fail(codes::ListRead);
  }
  ordered_json arr = ordered_json::array();
  for (const store::FileInfo& f : *entries) arr.push_back(f);
  return core::Ok({{"list", std::move(arr)}});
}

// ---- download ----

// The answer is the file itself, not the envelope: the frame's steps run
// here one by one.
void runDownload(http::Context& c, const Folders& f) {
  core::RestAPI& api = core::GetRestAPI(c);
  DownloadParam p;
  p.FromPath(c);
  if (auto bad = api.Validate(p)) return api.WriteErr(400, *bad);
  if (!core::Allowed(api, kDownload)) return;
  const std::string home = path::Join(f.users, p.userID);
  const std::string target = path::Join(home, p.path);
  if (!user::ValidID(p.userID)) {
    api.Errorf("file not exists, path={}, invalid user id", target);
    return answer(api, codes::DownloadNotExist);
  }
  // Opened once; everything after works on this descriptor. Non-blocking,
  // so a pipe in the folder cannot hold the request.
  auto storage = lookupRoot(api, f.users, home);
  Result<Fd> fd =
      storage ? storage->OpenPath(target, O_RDONLY | O_NONBLOCK) : Result<Fd>(std::unexpected(storage.error()));
  struct stat st {};
  if (fd && ::fstat(fd->get(), &st) != 0) fd = std::unexpected(SysError("stat", target));
  if (fd && !S_ISREG(st.st_mode))
    fd = std::unexpected(Error(ErrKind::NotExist, fmt::format("{} is not a file", target)));
  if (!fd) {
    api.Errorf("file not exists, path={}, {}", target, fd.error().msg);
    return answer(api, codes::DownloadNotExist);
  }
  c.Header("Content-Type", "application/octet-stream");

  std::optional<crypto::ContainerReader> reader;
  if (f.key) {
    if (auto r = crypto::ContainerReader::Open(fd->get(), store::NewCipher(*f.key))) reader.emplace(std::move(*r));
  }
  Result<void> sent;
  if (reader) {
    std::vector<uint8_t> buf;
    sent = ServeRanged(c, reader->Size(), st.st_mtim.tv_sec, [&](int64_t off, int64_t len) -> Result<void> {
      buf.resize(static_cast<size_t>(std::min<int64_t>(len, int64_t{1} << 20)));
      while (len > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(buf.size())));
        auto n = reader->ReadAt(off, std::span(buf.data(), want));
        if (!n) return Wrap(n.error(), "fail to decrypt file, {}");
        if (auto w = c.Writer().Write(std::string_view(reinterpret_cast<const char*>(buf.data()), *n)); !w) return w;
        off += static_cast<int64_t>(*n);
        len -= static_cast<int64_t>(*n);
      }
      return {};
    });
  } else {
    sent = ServeRanged(c, st.st_size, st.st_mtim.tv_sec, [&](int64_t off, int64_t len) {
      return c.Writer().WriteFile(fd->get(), static_cast<uint64_t>(off), static_cast<uint64_t>(len));
    });
  }
  if (!sent) {
    api.Errorf("{}", sent.error().msg);
    if (!c.Writer().Committed() && reader) {
      // Nothing went out yet: the answer can still say what failed.
      c.Header("Content-Range", "");
      c.Header("Content-Length", "");
      c.Header("Content-Type", "application/json");
      return answer(api, codes::DownloadDecrypt);
    }
    return;
  }
  api.Infof("stat=done {}", target);
}

// ---- upload ----

bool overwriteFlag(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

// The first part named "file" that carries a file name.
Result<http::Part*> formFile(http::Request& req, std::unique_ptr<http::MultipartReader>& mr) {
  auto r = http::MultipartReader::New(req);
  if (!r) return std::unexpected(std::move(r.error()));
  mr = std::move(*r);
  for (;;) {
    auto part = mr->NextPart();
    if (!part) return std::unexpected(std::move(part.error()));
    if (*part == nullptr) return Err(ErrKind::NotExist, "http: no such file");
    if ((*part)->FormName() == "file" && !(*part)->FileName().empty()) return *part;
  }
}

core::Answer upload(core::RestAPI& api, const UploadParam& p, const Folders& f, bool overwrite);

// The body is the form itself, read only once the request has passed every
// check; the frame's steps run here one by one.
void runUpload(http::Context& c, const Folders& f) {
  core::RestAPI& api = core::GetRestAPI(c);
  UploadParam p;
  p.FromPath(c);
  if (auto bad = p.Validate()) return api.WriteErr(400, *bad);
  if (!core::Allowed(api, kUpload)) return;
  // The temp file is gone before the answer leaves.
  core::Answer a = upload(api, p, f, overwriteFlag(c.Req().Query("overwrite")));
  if (a) return api.WriteRes(*a);
  api.WriteErr(a.error().Status, a.error().Msg);
}

core::Answer upload(core::RestAPI& api, const UploadParam& p, const Folders& f, bool overwrite) {
  http::Context& c = api.C;
  if (!user::ValidID(p.userID)) {
    api.Errorf("fail to upload file, invalid user id, userID={}", p.userID);
    return fail(codes::UploadInvalidPath);
  }
  const std::string home = path::Join(f.users, p.userID);
  const std::string target = path::Join(home, p.path);

  // The user folder is made with the user's accounts and goes with them; an
  // upload never makes it again (a deleted user's token would otherwise
  // bring it back).
  auto storage = lookupRoot(api, f.users, home);
  auto homeFd = storage ? storage->OpenPath(home, O_PATH | O_DIRECTORY) : Result<Fd>(std::unexpected(storage.error()));
  if (!homeFd) {
    const int e = homeFd.error().sys;
    if (e == ENOENT || e == ENOTDIR) {
      api.Errorf("fail to upload file, no user folder, path={}, {}", home, homeFd.error().msg);
      return fail(codes::UploadInvalidPath);
    }
    api.Errorf("fail to make dir, {}", homeFd.error().msg);
    return fail(codes::UploadMakeDir);
  }

  // Refused before a byte of the body is read.
  auto du = disk::Usage(home);
  if (du && du->Total > 0) {
    const int64_t pct = du->Usage * 100 / du->Total;
    if (pct > 95) {
      const bool admin = api.Authority == user::Authority::ADMIN;
      auto detail = util::ConvertStructToMap(*du);
      auto ev = event::NewEvent(p.userID, api.RemoteIP, admin ? "ADMIN" : "USER", "DISK_FULL",
                                detail ? *detail : nlohmann::json(), "", now());
      if (ev) {
        if (auto r = ev->Add(); !r) api.Error(r.error().msg);
      }
      api.Errorf("over disk usage, path={}, usage={} % {}/{}", p.path, pct, du->Usage, du->Total);
      return fail(codes::UploadDiskFull);
    }
  }

  // What the upload makes belongs to the user's account before it shows:
  // without an account there is nobody to give it to.
  auto account = osuser::LookupUID(p.userID);
  if (!account || !*account) {
    const std::string why = account ? fmt::format("no account {}", p.userID) : account.error().msg;
    api.Errorf("fail to change own of user dir[{}], {}", home, why);
    return fail(codes::UploadChown);
  }
  const uid_t uid = **account;

  // The user folder itself exists and is never removed for a file.
  if (p.path == "/") {
    if (!overwrite) {
      api.Errorf("file exists, path={}", target);
      return fail(codes::UploadExists);
    }
    api.Errorf("fail to delete file for overwrite, path={}, the user folder itself", target);
    return fail(codes::UploadOverwrite);
  }
  const std::string base = path::Base(p.path);
  // An existing target: refused without overwrite; with it a file is
  // replaced by the final rename, so it is never removed first.
  bool replacing = false;
  {
    if (auto parent = storage->OpenPath(path::Dir(target), O_RDONLY | O_DIRECTORY)) {
      struct stat st {};
      if (::fstatat(parent->get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!overwrite) {
          api.Errorf("file exists, path={}", target);
          return fail(codes::UploadExists);
        }
        if (S_ISDIR(st.st_mode)) {
          if (::unlinkat(parent->get(), base.c_str(), AT_REMOVEDIR) != 0) {
            api.Errorf("fail to delete file for overwrite, path={}, {}", target, SysError("remove", target).msg);
            return fail(codes::UploadOverwrite);
          }
          api.Infof("file deleted for overwrite option, path={}", target);
        } else {
          replacing = true;
        }
      }
    }
  }

  auto tmp = store::TempFile::Create(f.temp, base, {homeFd->get(), home});
  if (!tmp) {
    api.Errorf("fail to get temp file path, {}", tmp.error().msg);
    return fail(codes::UploadTempPath);
  }

  std::unique_ptr<http::MultipartReader> mr;
  auto part = formFile(c.Req(), mr);
  if (!part) {
    api.Errorf("fail to get form file, {}", part.error().msg);
    return fail(codes::UploadFormFile);
  }

  auto sink = store::UploadSink::Start(tmp->fd(), f.key);
  if (!sink) {
    api.Errorf("fail to encrypt file, {}", sink.error().msg);
    return fail(codes::UploadEncrypt);
  }
  {
    Result<void> saved;
    for (;;) {
      const std::span<uint8_t> space = sink->Space();
      auto n = (*part)->Read(space.data(), space.size());
      if (!n) {
        saved = std::unexpected(std::move(n.error()));
        break;
      }
      if (*n == 0) {
        saved = sink->Finish();
        break;
      }
      if (saved = sink->Filled(*n); !saved) break;
    }
    if (!saved) {
      api.Errorf("fail to save uploaded file, {}", saved.error().msg);
      return fail(codes::UploadSave);
    }
  }
  api.Infof("file uploaded, size={} path={}", sink->Size(), tmp->Path());
  if (sink->Encrypting()) api.Info("file encrypted");

  auto parent = storage->MakeParents(target, home, uid);
  if (!parent) {
    api.Errorf("fail to make dir, {}", parent.error().msg);
    return fail(codes::UploadMakeDir);
  }
  // The file is the user's before it takes its place, unless a link led the
  // target out of the user folder (an administrator's folder links to all
  // others), where it stays as made.
  {
    auto inside = store::LiesIn(parent->get(), homeFd->get());
    Result<void> owned = inside ? Result<void>() : Result<void>(std::unexpected(inside.error()));
    if (inside && *inside && ::fchown(tmp->fd(), uid, static_cast<gid_t>(-1)) != 0)
      owned = std::unexpected(SysError("chown", tmp->Path()));
    if (!owned) {
      api.Errorf("fail to change own of user dir[{}], {}", home, owned.error().msg);
      return fail(codes::UploadChown);
    }
  }
  if (auto r = tmp->MoveTo(parent->get(), base, overwrite); !r) {
    if (!overwrite && r.error().Is(ErrKind::Exist)) {
      api.Errorf("file exists, path={}", target);
      return fail(codes::UploadExists);
    }
    api.Errorf("fail to move temp file to user dir, {}", r.error().msg);
    return fail(codes::UploadMove);
  }
  if (replacing) api.Infof("file deleted for overwrite option, path={}", target);
  api.Info("file moved");

  // The file is in place: what follows can no longer fail the upload. The
  // user folder itself belongs to the user too (an administrator's is made
  // as root's).
  struct stat hs {};
  Result<void> homeOwned;
  if (::fstat(homeFd->get(), &hs) != 0) {
    homeOwned = std::unexpected(SysError("stat", home));
  } else if (hs.st_uid != uid && ::fchownat(homeFd->get(), "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0) {
    homeOwned = std::unexpected(SysError("chown", home));
  }
  if (!homeOwned) {
    api.Errorf("fail to change own of user dir[{}], {}", home, homeOwned.error().msg);
  } else {
    api.Info("file owner changed");
  }
  return core::Ok();
}

// ---- delete ----

core::Answer remove(core::RestAPI& api, const DeleteParam& p, const std::string& usersRoot) {
  const std::string home = path::Join(usersRoot, p.userID);
  const std::string target = path::Join(home, p.path);
  if (!user::ValidID(p.userID)) {
    api.Errorf("path not exists, path={}, invalid user id", target);
    return fail(codes::DeleteNotExist);
  }
  const std::string base = path::Base(target);
  auto storage = lookupRoot(api, usersRoot, home);
  auto parent = storage ? storage->OpenPath(path::Dir(target), O_RDONLY | O_DIRECTORY)
                        : Result<Fd>(std::unexpected(storage.error()));
  struct stat st {};
  if (parent && ::fstatat(parent->get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    parent = std::unexpected(SysError("lstat", target));
  if (!parent) {
    api.Errorf("path not exists, path={}, {}", target, parent.error().msg);
    return fail(codes::DeleteNotExist);
  }
  if (auto r = store::RemoveTreeAt(parent->get(), base, target); !r) {
    api.Errorf("fail to delete path, path={}, {}", target, r.error().msg);
    return fail(codes::DeleteFail);
  }
  return core::Ok();
}

}  // namespace

http::Handler Usage(std::string usersRoot) {
  return [usersRoot = std::move(usersRoot)](http::Context& c) {
    core::Serve<UsageParam>(c, kUsage, [&](core::RestAPI& api, UsageParam& p) { return usage(api, p, usersRoot); });
  };
}

http::Handler List(std::string usersRoot, std::optional<aes::Bytes> key) {
  return [usersRoot = std::move(usersRoot), sizes = key.has_value()](http::Context& c) {
    core::Serve<ListParam>(c, kList, [&](core::RestAPI& api, ListParam& p) { return list(api, p, usersRoot, sizes); });
  };
}

http::Handler Download(Folders f) {
  return [f = std::move(f)](http::Context& c) { runDownload(c, f); };
}

http::Handler Upload(Folders f) {
  return [f = std::move(f)](http::Context& c) { runUpload(c, f); };
}

http::Handler Delete(std::string usersRoot) {
  return [usersRoot = std::move(usersRoot)](http::Context& c) {
    core::Serve<DeleteParam>(c, kDelete, [&](core::RestAPI& api, DeleteParam& p) { return remove(api, p, usersRoot); });
  };
}

}  // namespace nuvaro::restapi::file
