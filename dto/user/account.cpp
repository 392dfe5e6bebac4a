// Users: the Linux and Samba accounts of SYSTEM users and the directory
// service's view of an id.

#include "dto/user/user.h"

#include <cctype>

#include "dto/user/internal.h"
#include "platform/osuser/osuser.h"
#include "platform/strings/strings.h"

namespace nuvaro::user {

namespace {

constexpr size_t kMaxSystemNameSize = 32;

// Whether the machine already has an account of that name, local or through
// the name service. The store makes a system account only for a name that has
// none yet: taking over an existing one (root, a service account) would set
// its password or delete it later.
Result<bool> SystemAccountExists(const std::string& id) {
  auto uid = osuser::LookupUID(id);
  if (!uid) return Wrap(uid.error(), "look up account {}: {}", id);
  return uid->has_value();
}

}  // namespace

// The account name rules of useradd: letters, digits, "_", "." and "-", an
// optional "$" at the end, no leading "-", not only digits, at most 32 bytes.
bool ValidSystemName(std::string_view id) {
  if (id.empty() || id.size() > kMaxSystemNameSize || id == "." || id == ".." || id.front() == '-') return false;
  bool numeric = true;
  for (size_t i = 0; i < id.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    bool ok = std::isalnum(c) || c == '_' || c == '.' || c == '-' || (c == '$' && i + 1 == id.size() && i > 0);
    if (!ok) return false;
    if (!std::isdigit(c)) numeric = false;
  }
  return !numeric;
}

Result<void> CheckNewSystemAccount(const std::string& id) {
  auto exists = SystemAccountExists(id);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return Errf(ErrKind::Exist, "system account {} already exists", id);
  return {};
}

// Runs a system program; its output is not kept.
Result<proc::Output> Run(std::string program, std::vector<std::string> args, std::optional<std::string> input) {
  return proc::Check(proc::Cmd{.Program = std::move(program), .Args = std::move(args), .Stdin = std::move(input)});
}

Result<void> Internal::SafeID(const User& u) {
  if (!ValidID(u.ID)) return Errf(ErrKind::Invalid, "invalid user id[{}]", u.ID);
  return {};
}

Result<void> Internal::addSystemUser(User& u) {
  if (auto ok = SafeID(u); !ok) return Wrap(ErrKind::Invalid, ok.error(), "fail to add system user, {}");
  auto dirs = Folders();
  if (auto r = Run("useradd", {"-M", "-N", "-s", "/usr/sbin/nologin", u.ID}); !r) {
    return Wrap(r.error(), "fail to add system user, {}");
  }
  auto dir = makeFolder(u);
  if (!dir) return std::unexpected(dir.error());
  if (u.authority == Authority::ADMIN) {
    u.slog.Infof("system user added as ADMIN, id={}, ln -s {} {}", u.ID, dirs.shared, *dir);
  } else {
    u.slog.Infof("system user added, id={}", u.ID);
  }
  return {};
}

Result<void> Internal::addSambaUser(User& u, std::string_view pwd) {
  if (auto ok = SafeID(u); !ok) return Wrap(ErrKind::Invalid, ok.error(), "fail to add samba account, {}");
  if (auto r = Run("smbpasswd", {"-a", u.ID, "-s"}, SambaInput(pwd)); !r) {
    return Wrap(r.error(), "fail to add samba account, {}");
  }
  u.slog.Infof("samba user added, id={}", u.ID);
  return {};
}

Result<void> Internal::updateSystemPwd(User& u, std::string_view pwd) {
  if (auto ok = SafeID(u); !ok) {
    return Wrap(ErrKind::Invalid, ok.error(), "fail to update samba account password, {}");
  }
  if (auto r = Run("smbpasswd", {"-a", u.ID, "-s"}, SambaInput(pwd)); !r) {
    return Wrap(r.error(), "fail to update samba account password, {}");
  }
  // The hash goes from openssl to chpasswd on standard input, so neither the
  // password nor its hash ever shows in a process list.
  std::string in;
  in.reserve(pwd.size() + 1);
  in.append(pwd).push_back('\n');
  auto out = Run("openssl", {"passwd", "-6", "-stdin"}, std::move(in));
  if (!out) return Wrap(out.error(), "fail to update system account password, {}");
  std::string hash = std::move(out->Stdout);
  if (!hash.empty() && hash.back() == '\n') hash.pop_back();
  // An empty or odd hash would give the account no password at all.
  if (!hash.starts_with("$6$") || hash.find_first_of(":\n\r") != hash.npos) {
    return Err("fail to update system account password, openssl passwd gave no SHA-512 hash");
  }
  if (auto r = Run("chpasswd", {"-e"}, u.ID + ":" + hash + "\n"); !r) {
    return Wrap(r.error(), "fail to update system account password, {}");
  }
  u.slog.Infof("user password updated, id={}", u.ID);
  return {};
}

namespace {

// Whether Samba's database could be read and holds no account of that name.
// smbpasswd prints the same "Failed to find entry for user" (status 1) for
// an account it lacks and for a database it cannot open; only a listing that
// succeeds tells the two apart. Samba matches names without regard to case.
bool SambaAccountAbsent(const std::string& id) {
  auto out = Run("pdbedit", {"-L"});
  if (!out) return false;
  std::string_view rest = out->Stdout;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // "name:uid:full name"
    if (strings::EqualFoldASCII(line.substr(0, line.find(':')), id)) return false;
  }
  return true;
}

// userdel's status for an account that does not exist.
constexpr int kUserdelNoSuchUser = 6;

}  // namespace

Result<void> Internal::delSambaUser(User& u, bool removeDir) {
  if (auto ok = SafeID(u); !ok) return Wrap(ErrKind::Invalid, ok.error(), "fail to delete samba account, {}");
  // An account already gone (removed by hand, or lost with a restored
  // database) leaves nothing to remove: the folder and the system account
  // still go.
  if (auto r = Run("smbpasswd", {"-x", u.ID}); !r) {
    if (!SambaAccountAbsent(u.ID)) return Wrap(r.error(), "fail to delete samba account, {}");
    u.slog.Infof("samba account already absent, id={}", u.ID);
  }
  if (!removeDir) return {};
  if (auto r = removeFolder(u); !r) return r;
  if (u.authority == Authority::ADMIN) {
    u.slog.Infof("samba user deleted as ADMIN, id={}", u.ID);
  } else {
    u.slog.Infof("samba user deleted, id={}", u.ID);
  }
  return {};
}

Result<void> Internal::delSystemUser(User& u) {
  if (auto ok = SafeID(u); !ok) return Wrap(ErrKind::Invalid, ok.error(), "fail to delete system account, {}");
  auto out = proc::Run(proc::Cmd{.Program = "userdel", .Args = {u.ID}});
  if (!out) return Wrap(out.error(), "fail to delete system account, {}");
  if (out->Signal == 0 && out->ExitStatus == kUserdelNoSuchUser) {
    u.slog.Infof("system account already absent, id={}", u.ID);
    return {};
  }
  if (!out->Success()) return Errf("fail to delete system account, {}", out->StatusText());
  u.slog.Infof("system user deleted, id={}", u.ID);
  return {};
}

std::string Internal::SambaInput(std::string_view pwd) {
  std::string in;
  in.reserve(2 * pwd.size() + 2);
  in.append(pwd).push_back('\n');
  in.append(pwd).push_back('\n');
  return in;
}

bool IsADUser(std::string_view id) {
  // An id that could read as an option never reaches the program.
  if (!ValidID(id)) return false;
  return Run("wbinfo", {"-i", std::string(id)}).has_value();
}

}  // namespace nuvaro::user
