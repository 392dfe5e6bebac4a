// Users: the rows of tbl_user, their passwords and the package's sets.

#include "dto/user/user.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "common/file/tree.h"
#include "common/totp/totp.h"
#include "dto/user/internal.h"
#include "openssl/sha256.h"
#include "platform/encoding/base64.h"
#include "platform/json/json.h"
#include "platform/path/path.h"
#include "platform/strings/strings.h"

namespace nuvaro::user {

namespace {

// Size in raw bytes. Add stores the salt as base64 text, so the column has to hold the longer
// encoded form.
constexpr size_t kSaltSize = 32;
constexpr size_t kRandomPwdSize = 32;

// ReadRow looks the three times up by these aliases, so a renamed alias must change there too.
// UNIX_TIMESTAMP of NULL is NULL, which ReadRow accepts for the backup time alone.
constexpr std::string_view kSelectUser =
    "SELECT *, UNIX_TIMESTAMP(f_time_backup) as timeBackup, UNIX_TIMESTAMP(f_time_created) as timeCreated, "
    "UNIX_TIMESTAMP(f_time_updated) as timeUpdated from tbl_user WHERE f_id=?";

// Line breaks and NUL would cut the password short for one program and not
// for another, leaving the Samba and system passwords different.
Result<void> CheckPassword(std::string_view pwd) {
  // The length 3 is given because a view built from the bare literal would end at the NUL and
  // leave that byte out of the search.
  if (pwd.find_first_of(std::string_view("\r\n\0", 3)) != pwd.npos) {
    return Err(ErrKind::Invalid, "password holds CR, LF or NUL");
  }
  return {};
}

Result<std::string> RandomBytes(size_t n) {
  std::string b(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1) {
    // OpenSSL keeps errors in a queue per thread. Emptying it stops a later OpenSSL call on this
    // thread from reporting this failure as its own.
    ERR_clear_error();
    return Err("random source failed");
  }
  return b;
}

// SHA-256 over the password followed by the salt.
Result<std::string> PwdSha256(std::string_view salt, std::string_view pwd) {
  // The salt goes in as raw bytes, not as its base64 text: Add passes fresh random bytes, Auth and
  // Update decode the column first. Changing the order of the two writes or the form of the salt
  // would make every stored hash fail to match.
  auto h = openssl::NewSHA256Hash();
  if (!h) return std::unexpected(h.error());
  if (auto w = h->Write(pwd); !w) return std::unexpected(w.error());
  if (auto w = h->Write(salt); !w) return std::unexpected(w.error());
  auto sum = h->Sum();
  if (!sum) return std::unexpected(sum.error());
  return base64::Encode({reinterpret_cast<const char*>(sum->data()), sum->size()});
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Its
// running time does not depend on where the first difference lies, unlike that of a plain ==.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An error means the column is unusable; an empty optional means an allowed NULL. With nullable
// false a success therefore holds a number, which is why ReadRow can dereference twice.
Result<std::optional<int64_t>> IntColumn(const db::Row& r, std::string_view col, bool nullable) {
  auto v = r.Get(col);
  if (!v) {
    if (nullable) return std::optional<int64_t>();
    return Errf("converting NULL to int64 is unsupported, column {}", col);
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // from_chars stops at the first character that is no digit, so the end pointer is checked as
  // well: "12x" parses 12 but is refused. Empty text and values outside int64 fail through ec.
  if (ec != std::errc() || p != v->data() + v->size()) {
    return Errf("converting \"{}\" to int64 failed, column {}", *v, col);
  }
  return std::optional<int64_t>(n);
}

Result<dbUser> ReadRow(const db::Row& r) {
  dbUser u;
  u.ID = r.Str("f_id");
  u.Name = r.Str("f_name");
  u.SvcMode = r.Str("f_svc_mode");
  u.Authority = r.Str("f_authority");
  u.AcctType = r.Str("f_acct_type");
  u.PwdHash = r.Str("f_pwd_hash");
  u.PwdSalt = r.Str("f_pwd_salt");
  // Get keeps NULL apart from an empty key here; FromRow later turns both into an empty string,
  // which means TOTP is off.
  u.TOTPKey = r.Get("f_totp_key");
  u.Json = r.Str("f_json");
  auto tb = IntColumn(r, "timeBackup", true);
  if (!tb) return std::unexpected(tb.error());
  u.TimeBackup = *tb;
  auto tc = IntColumn(r, "timeCreated", false);
  if (!tc) return std::unexpected(tc.error());
  u.TimeCreated = **tc;
  auto tu = IntColumn(r, "timeUpdated", false);
  if (!tu) return std::unexpected(tu.error());
  u.TimeUpdated = **tu;
  return u;
}

// The row of id, nullopt when there is none.
Result<std::optional<dbUser>> newDBUser(std::string_view id) {
  auto d = DB();
  if (!d) return Err("fail to get user, db is nil");
  auto row = d->QueryRow(kSelectUser, {id});
  if (!row) return Wrap(row.error(), "fail to get user, {}");
  // A missing row is a success with an empty optional, so callers can choose: Auth returns a
  // default result, Update reports NotExist.
  if (!*row) return std::optional<dbUser>();
  auto u = ReadRow(**row);
  if (!u) return Wrap(u.error(), "fail to get user, {}");
  return std::optional<dbUser>(std::move(*u));
}

}  // namespace

State& St() {
  static State* s = new State;  // never destroyed: threads may still ask
  return *s;
}

// Returns a copy of the pointer taken under the lock. The caller's query keeps its handle alive
// even if Init swaps in another one meanwhile, and the lock is not held while the query runs.
std::shared_ptr<db::DB> DB() {
  std::lock_guard g(St().cfgMu);
  return St().db;
}

// Both paths are copied under one lock, so they come from the same Init call. Before Init they are
// empty, which UserFolder refuses.
Dirs Folders() {
  std::lock_guard g(St().cfgMu);
  return {St().usersDir, St().sharedDir};
}

Result<void> CheckID(std::string_view id, std::string_view acctType) {
  if (!ValidID(id)) return Errf(ErrKind::Invalid, "invalid user id[{}]", id);
  // The stricter rules are for SYSTEM alone, whatever its case, because that id becomes a Linux
  // account name. For example "1234" is refused here for being all digits.
  if (strings::EqualFoldASCII(acctType, "SYSTEM") && !ValidSystemName(id)) {
    return Errf(ErrKind::Invalid, "invalid system account name[{}]", id);
  }
  return {};
}

// The one place that builds a User from its parts. It keeps the text fields as given and parses
// authority and svcMode from them, so both forms agree when it returns. It touches neither the
// database nor the system; fresh only selects the id rules.
Result<User> Internal::Make(const logger::SessLog& slog, std::string id, std::string name, std::string authority,
                            std::string mode, std::string key, std::string acctType, std::optional<nlohmann::json> more,
                            int64_t tb, int64_t tc, int64_t tu, bool fresh) {
  User u;
  u.slog = slog;
  // A missing or null value becomes an empty object, so a user returned from here has an object in
  // More.
  if (!more || more->is_null()) more = nlohmann::json::object();
  if (!more->is_object()) return Err("fail to create new user, more is not a JSON object");
  u.ID = std::move(id);
  u.Name = std::move(name);
  u.SvcMode = std::move(mode);
  u.Authority = std::move(authority);
  u.AcctType = std::move(acctType);
  u.TOTPKey = std::move(key);
  u.UseTOTP = !u.TOTPKey.empty();
  u.More = std::move(*more);
  u.TimeBackup = tb;
  u.TimeCreated = tc;
  u.TimeUpdated = tu;
  // A stored row is read whatever name rules were in force when it was
  // written; only the rules that keep programs and paths safe apply.
  auto idOK = fresh ? CheckID(u.ID, u.AcctType)
                    : (ValidID(u.ID) ? Result<void>() : Errf(ErrKind::Invalid, "invalid user id[{}]", u.ID));
  if (!idOK) return Wrap(ErrKind::Invalid, idOK.error(), "fail to create new user, {}");
  auto a = NewAuthority(u.Authority);
  if (!a) return Wrap(a.error(), "fail to create new user, {}");
  auto m = svc::NewMode(u.SvcMode);
  if (!m) return Wrap(m.error(), "fail to create new user, {}");
  u.authority = *a;
  u.svcMode = *m;
  return u;
}

// The row-to-user conversion.
Result<User> Internal::FromRow(const dbUser& r, const logger::SessLog& slog, User* partial) {
  // The account type is upper-cased, so a row with "system" yields "SYSTEM". A NULL backup time
  // becomes 0. More is left out because the JSON is parsed below, once the other fields are known
  // to be good.
  auto u = Make(slog, r.ID, r.Name, r.Authority, r.SvcMode, r.TOTPKey.value_or(""), strings::ToUpperASCII(r.AcctType),
                std::nullopt, r.TimeBackup.value_or(0), r.TimeCreated, r.TimeUpdated, false);
  if (!u) {
    // Make returned no user, so the caller's partial is filled straight from the row. Its parsed
    // authority and svcMode are not touched; only the text fields show what was stored.
    if (partial) {
      partial->slog = slog;
      partial->ID = r.ID;
      partial->Name = r.Name;
      partial->SvcMode = r.SvcMode;
      partial->Authority = r.Authority;
      partial->AcctType = strings::ToUpperASCII(r.AcctType);
      partial->TOTPKey = r.TOTPKey.value_or("");
      partial->UseTOTP = !partial->TOTPKey.empty();
      partial->More = nlohmann::json::object();
      partial->TimeBackup = r.TimeBackup.value_or(0);
      partial->TimeCreated = r.TimeCreated;
      partial->TimeUpdated = r.TimeUpdated;
    }
    return Wrap(u.error(), "fail to convert user from db user, {}");
  }
  auto more = json::Parse(r.Json);
  // A stored JSON null is accepted and stays null in More, which Update allows as well.
  if (!more || !(more->is_object() || more->is_null())) {
    // Here Make succeeded, so the partial gets the complete user, with the empty object as More.
    if (partial) *partial = *u;
    return Errf("fail to convert user from db user, {}",
                !more ? "invalid JSON in f_json" : "f_json is not a JSON object");
  }
  u->More = std::move(*more);
  return u;
}

// The value indexes kAuthorityNames, so that table must keep the order of the enum. A value
// outside it gives "UNKNOWN" instead of reading past the end.
std::string_view String(Authority a) noexcept {
  auto i = static_cast<size_t>(a);
  return i < kAuthorityNames.size() ? kAuthorityNames[i] : std::string_view("UNKNOWN");
}

// Case does not matter, so "Admin" gives ADMIN. Other text, the empty string included, is an error
// and does not fall back to USER.
Result<Authority> NewAuthority(std::string_view name) {
  if (strings::EqualFoldASCII(name, "user")) return Authority::USER;
  if (strings::EqualFoldASCII(name, "admin")) return Authority::ADMIN;
  return Errf("no such authority[{}]", name);
}

// Passes fresh as true, so the full name rules apply. The user exists only in memory until Add
// writes the row.
Result<User> NewUser(const logger::SessLog& slog, std::string id, std::string name, std::string authority,
                     std::string svcMode, std::string totpKey, std::string acctType, std::optional<nlohmann::json> more,
                     int64_t timeBackup, int64_t timeCreated, int64_t timeUpdated) {
  return Internal::Make(slog, std::move(id), std::move(name), std::move(authority), std::move(svcMode),
                        std::move(totpKey), std::move(acctType), std::move(more), timeBackup, timeCreated, timeUpdated,
                        true);
}

// Three outcomes: an error when the query or the conversion fails, an empty optional when there is
// no such row, otherwise the user.
Result<std::optional<User>> NewUserWithID(const logger::SessLog& slog, std::string_view id) {
  auto r = newDBUser(id);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::optional<User>();
  auto u = Internal::FromRow(**r, slog);
  if (!u) return std::unexpected(u.error());
  return std::optional<User>(std::move(*u));
}

Result<AuthResult> Auth(std::string_view id, std::string_view password) {
  auto r = newDBUser(id);
  if (!r) return std::unexpected(r.error());
  if (!*r) return AuthResult{};
  const dbUser& row = **r;
  std::string salt = base64::DecodePrefix(row.PwdSalt, nullptr);
  auto hash = PwdSha256(salt, password);
  OPENSSL_cleanse(salt.data(), salt.size());
  if (!hash) return Wrap(hash.error(), "fail to hash password, {}");
  AuthResult res;
  // Both sides are base64 text, the form Add and Update store.
  res.match = ConstantTimeEqual(*hash, row.PwdHash);
  // The user is filled in whether or not the password matched, so callers must test match before
  // they rely on user. A row that does not convert gives an error even when the password is right.
  auto u = Internal::FromRow(row, logger::SessLog{});
  if (!u) return std::unexpected(u.error());
  res.user = std::move(*u);
  return res;
}

Result<void> Init(std::shared_ptr<db::DB> db, std::string_view storage) {
  if (!db) return Err("db is nil");
  // The query runs on the new handle before any state changes, so a failure leaves the previous
  // handle, folders and sets in place.
  auto rows = db->Query("select f_id from tbl_user where f_authority='ADMIN'");
  if (!rows) return std::unexpected(rows.error());
  State& s = St();
  {
    std::lock_guard g(s.cfgMu);
    s.db = std::move(db);
    s.usersDir = path::Join(storage, "users");
    s.sharedDir = path::Join(storage, "shared");
  }
  // Init may run again, so ids from an earlier database must not stay in the sets.
  s.admins.Clear();
  s.svcModeUpdated.Clear();
  for (const auto& row : *rows) {
    if (auto id = row.Get("f_id")) s.admins.Add(*id);
  }
  return {};
}

// Answers from memory without a query. Init fills the set, and Add, Update and Del keep it in
// step, so code that changes f_authority in another way must update the set too.
bool IsAdmin(std::string_view id) {
  std::lock_guard g(St().mu);
  return St().admins.Contains(id);
}

// Update sets this mark whenever a service mode is passed, even one equal to the current mode. It
// stays until DeleteSvcModeUpdated or the next Init.
bool IsSvcModeUpdated(std::string_view id) {
  std::lock_guard g(St().mu);
  return St().svcModeUpdated.Contains(id);
}

void DeleteSvcModeUpdated(std::string_view id) {
  std::lock_guard g(St().mu);
  St().svcModeUpdated.Del(std::string(id));
}

Result<int64_t> AdminCount() {
  auto d = DB();
  if (!d) return Err("db is nil");
  auto row = d->QueryRow("SELECT count(*) from tbl_user WHERE f_authority='ADMIN'");
  if (!row) return std::unexpected(row.error());
  // No row, no column or a NULL count reads as 0; only a failed query or a missing handle is an
  // error.
  if (!*row || (*row)->Values().empty() || !(*row)->Values()[0]) return 0;
  return std::strtoll((*row)->Values()[0]->c_str(), nullptr, 10);
}

// A failed count is passed on as an error, so callers do not mistake a database failure for having
// no administrator.
Result<bool> HasAdmin() {
  auto n = AdminCount();
  if (!n) return Wrap(n.error(), "fail to check has admin, {}");
  return *n > 0;
}

// Checks all input first, then inserts the row, then makes the accounts, and last adds to the
// administrator set. A value refused by a check therefore leaves nothing behind in the database or
// on the machine.
Result<void> User::Add(std::string_view password) {
  const bool system = strings::EqualFoldASCII(AcctType, "SYSTEM");
  std::string pwd;
  if (password.empty()) {
    // A SYSTEM user's password is also handed to Samba, so a random one is no substitute.
    if (system) return Err(ErrKind::Invalid, "fail to add User, password is empty");
    // Nobody can log in with a password nobody knows.
    auto rnd = RandomBytes(kRandomPwdSize);
    if (!rnd) return Wrap(rnd.error(), "fail to add User, {}");
    pwd = std::move(*rnd);
  } else {
    if (auto c = CheckPassword(password); !c) return Wrap(ErrKind::Invalid, c.error(), "fail to add User, {}");
    pwd.assign(password);
  }
  // The fields are open to the holder and may have changed since NewUser, so the id, mode and
  // authority are checked and parsed again.
  if (auto c = CheckID(ID, AcctType); !c) return Wrap(ErrKind::Invalid, c.error(), "fail to add User, {}");
  auto mode = svc::NewMode(SvcMode);
  if (!mode) return Wrap(mode.error(), "fail to add User, {}");
  auto auth = NewAuthority(Authority);
  if (!auth) return Wrap(auth.error(), "fail to add User, {}");
  svcMode = *mode;
  authority = *auth;
  // Mode NONE makes no accounts, so an existing Linux name matters only for the other modes. The
  // test comes before the insert so that a taken name leaves no row.
  if (system && svcMode != svc::Mode::NONE) {
    if (auto c = CheckNewSystemAccount(ID); !c) return Wrap(c.error(), "fail to add User, {}");
  }

  auto salt = RandomBytes(kSaltSize);
  if (!salt) return Wrap(salt.error(), "fail to add User, {}");
  auto hash = PwdSha256(*salt, pwd);
  if (!hash) return Wrap(hash.error(), "fail to add User, {}");
  std::string saltText = base64::Encode(*salt);
  OPENSSL_cleanse(salt->data(), salt->size());

  auto d = DB();
  if (!d) return Err("fail to add User, db is nil");
  // The mode and authority are written from the parsed values, so their spelling in the table is
  // uniform. The TOTP key is not among the columns; TOTPKeyUpdate writes it.
  auto ins = d->Exec(
      "insert into tbl_user(f_id, f_pwd_hash, f_pwd_salt, f_name, f_svc_mode, f_authority, f_acct_type, f_json) "
      "values(?, ?, ?, ?, ?, ?, ?, ?)",
      {ID, *hash, saltText, Name, svc::String(svcMode), nuvaro::user::String(authority), AcctType, json::Dump(More)});
  if (!ins) return Wrap(ins.error(), "fail to add User, {}");
  slog.Infof("db user added, id={}", ID);

  if (svcMode != svc::Mode::NONE && system) {
    // The Linux account comes first because smbpasswd -a needs one of that name to exist.
    if (auto r = Internal::addSystemUser(*this); !r) return Wrap(r.error(), "fail to add system user, {}");
    if (auto r = Internal::addSambaUser(*this, pwd); !r) return Wrap(r.error(), "fail to add samba user, {}");
  }
  OPENSSL_cleanse(pwd.data(), pwd.size());
  if (authority == nuvaro::user::Authority::ADMIN) St().admins.Add(ID);
  return {};
}

// Works out every new value, writes them in one statement, then brings the object, the sets and
// the accounts in line. Arguments that are not set keep the current value. A failure up to the
// write leaves this object unchanged.
Result<void> User::Update(const UpdateArgs& a) {
  // The object does not carry the password hash or salt, and the stored authority is needed below
  // to see whether the role really changes.
  auto row = newDBUser(ID);
  if (!row) return Wrap(row.error(), "fail to get user, {}");
  if (!*row) return Err(ErrKind::NotExist, "no such user");
  const dbUser& stored = **row;

  // A password that is present but empty counts as not given; the stored hash is then written back
  // unchanged.
  const bool newPwd = a.Pwd && !a.Pwd->empty();
  std::string hash = stored.PwdHash;
  if (newPwd) {
    if (auto c = CheckPassword(*a.Pwd); !c) return Wrap(ErrKind::Invalid, c.error(), "fail to update User, {}");
    // The salt made with the row stays for its whole life.
    std::string salt = base64::DecodePrefix(stored.PwdSalt, nullptr);
    auto h = PwdSha256(salt, *a.Pwd);
    OPENSSL_cleanse(salt.data(), salt.size());
    if (!h) return Wrap(h.error(), "fail to update User, {}");
    hash = std::move(*h);
  }

  std::string name = a.Name ? *a.Name : Name;
  svc::Mode mode = svcMode;
  bool createAccounts = false, removeAccounts = false;
  if (a.SvcMode) {
    auto m = svc::NewMode(*a.SvcMode);
    if (!m) return Wrap(m.error(), "fail to set service mode, {}");
    // Leaving NONE creates accounts, which need the plain password, and only its hash is stored.
    // So the caller must supply it again.
    if (svcMode == svc::Mode::NONE && *m != svc::Mode::NONE) {
      if (!newPwd) return Err(ErrKind::Invalid, "fail to set service mode, password is empty");
      if (strings::EqualFoldASCII(AcctType, "SYSTEM")) {
        if (auto c = CheckNewSystemAccount(ID); !c) {
          return Wrap(c.error(), "fail to set service mode, {}");
        }
      }
      // The flags are set for any account type but acted on only for SYSTEM, further down. A
      // change between two modes other than NONE sets neither flag, so the accounts stay.
      createAccounts = true;
    } else if (svcMode != svc::Mode::NONE && *m == svc::Mode::NONE) {
      removeAccounts = true;
    }
    mode = *m;
  }
  // Inside User the plain names Authority and String mean its own members, hence the full
  // namespace for the enum and the function.
  nuvaro::user::Authority auth = authority;
  if (a.Authority) {
    auto p = NewAuthority(*a.Authority);
    if (!p) return Wrap(p.error(), "fail to set user authority, {}");
    auth = *p;
  }
  // The new object replaces the old one whole; keys are not merged.
  nlohmann::json more = a.More ? *a.More : More;
  if (!more.is_object() && !more.is_null())
    return Err(ErrKind::Invalid, "fail to update User, more is not a JSON object");

  auto d = DB();
  if (!d) return Err("fail to update User, db is nil");
  auto up = d->Exec("update tbl_user set f_pwd_hash=?, f_name=?, f_authority=?, f_svc_mode=?, f_json=? where f_id=?",
                    {hash, name, nuvaro::user::String(auth), svc::String(mode), json::Dump(more), ID});
  if (!up) return Wrap(up.error(), "fail to update User, {}");
  slog.Infof("db user updated, id={}", ID);

  // The object follows only after the write. It must also precede the account steps, because
  // makeFolder and removeFolder choose their branch by authority and the password step tests
  // svcMode.
  Name = std::move(name);
  if (a.SvcMode) SvcMode = svc::String(mode);
  svcMode = mode;
  if (a.Authority) Authority = nuvaro::user::String(auth);
  authority = auth;
  More = std::move(more);

  // The administrator set follows the row only once the row is written.
  if (a.Authority) {
    // Read like Init reads it: a row written as "admin" is in the set too.
    const bool wasAdmin = strings::EqualFoldASCII(stored.Authority, "ADMIN");
    // Compares with the stored row, not with this object, which may be older than the row.
    if (wasAdmin && auth != nuvaro::user::Authority::ADMIN) {
      St().admins.Del(ID);
      dropAdminLinks();
    }
    if (!wasAdmin && auth == nuvaro::user::Authority::ADMIN) St().admins.Add(ID);
  }
  if (a.SvcMode) St().svcModeUpdated.Add(ID);

  if (!strings::EqualFoldASCII(AcctType, "SYSTEM")) return {};

  if (createAccounts) {
    // The row is already written, so failures of the account steps are logged and Update still
    // succeeds; only an error from delSystemUser is returned.
    if (auto r = Internal::addSystemUser(*this); !r) slog.Warn(r.error().msg);
    // Dereferencing Pwd is valid here: createAccounts is set only when a new password was given.
    if (auto r = Internal::addSambaUser(*this, *a.Pwd); !r) slog.Warn(r.error().msg);
  } else if (removeAccounts) {
    if (auto r = Internal::delSambaUser(*this, true); !r) slog.Warn(r.error().msg);
    if (auto r = Internal::delSystemUser(*this); !r) return r;
  }
  // This also runs right after the accounts were created, since useradd set no password and this
  // step gives the Linux account one. With the mode now NONE the accounts are gone and it is
  // skipped.
  if (newPwd && svcMode != svc::Mode::NONE) {
    if (auto r = Internal::updateSystemPwd(*this, *a.Pwd); !r) slog.Warn(r.error().msg);
  }
  return {};
}

// The row goes first, then the set entry, then what lies on the machine. An error from the later
// steps thus reaches the caller when the row is already deleted.
Result<void> User::Del() {
  auto d = DB();
  if (!d) return Err("fail to delete User, db is nil");
  if (auto r = d->Exec("delete from tbl_user where f_id=?", {ID}); !r) {
    return Wrap(r.error(), "fail to delete User, {}");
  }
  slog.Infof("db user deleted, id={}", ID);
  if (authority == nuvaro::user::Authority::ADMIN) St().admins.Del(ID);

  const std::string type = strings::ToUpperASCII(AcctType);
  // An AD user has no local account to remove, only a folder. UserFolder makes sure the path is a
  // direct child of the users folder before anything is removed recursively.
  if (type == "AD") {
    auto dir = UserFolder(ID);
    if (!dir) return Wrap(dir.error(), "fail to delete AD user folder, {}");
    if (auto r = file::RemoveAll(*dir); !r) return Wrap(r.error(), "fail to delete AD user folder, {}");
    return {};
  }
  // With mode NONE there are no accounts. Otherwise the Samba step also removes the folder, and
  // the Linux account goes last.
  if (type == "SYSTEM" && svcMode != svc::Mode::NONE) {
    if (auto r = Internal::delSambaUser(*this, true); !r) return Wrap(r.error(), "fail to delete samba user, {}");
    if (auto r = Internal::delSystemUser(*this); !r) return Wrap(r.error(), "fail to delete system user, {}");
  }
  return {};
}

// An empty key switches TOTP off. The fields change only after the database write, so a failure
// leaves the old key in force here too.
Result<void> User::TOTPKeyUpdate(std::string_view key) {
  auto d = DB();
  if (!d) return Err("fail to update TOTP Key, db is nil");
  if (auto r = d->Exec("update tbl_user set f_totp_key=? where f_id=?", {key, ID}); !r) {
    return Wrap(r.error(), "fail to update TOTP Key, {}");
  }
  TOTPKey.assign(key);
  UseTOTP = !TOTPKey.empty();
  slog.Infof("TOTP Key updated, id={}", ID);
  return {};
}

Result<bool> User::TOTPValidate(std::string_view code) const {
  // Having no key is an error, not false, so callers can tell it from a wrong code.
  if (TOTPKey.empty()) return Err("TOTP not set");
  return totp::Validate(code, TOTPKey);
}

void to_json(nlohmann::ordered_json& j, const User& u) {
  // The ordered type keeps the keys in this sequence. The TOTP key itself is left out; useTOTP
  // only tells whether there is one.
  j = nlohmann::ordered_json{
      {"id", u.ID},
      {"name", u.Name},
      {"svcMode", u.SvcMode},
      {"authority", u.Authority},
      {"acctType", u.AcctType},
      {"useTOTP", u.UseTOTP},
      {"more", nlohmann::ordered_json(u.More)},
      {"timeBackup", u.TimeBackup},
      {"timeCreated", u.TimeCreated},
      {"timeUpdated", u.TimeUpdated},
  };
}

void to_json(nlohmann::json& j, const User& u) {
  // Goes through the ordered form so that both conversions share one field list. The plain json
  // type sorts its keys by name, so the sequence is lost here.
  nlohmann::ordered_json o;
  to_json(o, u);
  j = nlohmann::json(o);
}

std::string User::String() const { return json::Dump(nlohmann::ordered_json(*this)); }
std::string User::StringPretty() const { return json::DumpPretty(nlohmann::ordered_json(*this)); }

// Works through the list as far as it can: a user that fails to load or delete is logged and
// skipped, and the rest still go.
void DelADUsers(const logger::SessLog& slog) {
  auto d = DB();
  if (!d) {
    slog.Error("fail to get AD users, db is nil");
    return;
  }
  auto rows = d->Query("select f_id from tbl_user where f_acct_type='AD'");
  if (!rows) {
    slog.Errorf("fail to get AD users, {}", rows.error().msg);
    return;
  }
  for (const auto& row : *rows) {
    auto id = row.Get("f_id");
    if (!id) continue;
    // Del needs the account type, mode and authority, so the full user is loaded, not just the id.
    auto u = NewUserWithID(slog, *id);
    if (!u) {
      slog.Warnf("fail to get AD user, {}", u.error().msg);
      continue;
    }
    // The row may have gone since the list was read.
    if (!*u) continue;
    if (auto r = (*u)->Del(); !r) {
      slog.Warnf("fail to delete AD user, {}", r.error().msg);
      continue;
    }
    slog.Infof("AD user deleted, id={}", *id);
  }
}

Result<Page> List(const logger::Log& log, ListParam& q) {
  auto d = DB();
  if (!d) return Err("fail to get user list from DB, db is nil");
  auto page = list::Run(log, *d, list::Users, q);
  if (!page) return std::unexpected(page.error());
  Page out;
  out.Total = page->total;
  out.Items.reserve(page->rows.size());
  for (const auto& row : page->rows) {
    // A row whose times cannot be read fails the whole page, unlike one that merely does not
    // convert to a user.
    auto r = ReadRow(row);
    if (!r) return Wrap(r.error(), "fail to get user list from DB, {}");
    // A row that does not convert is still listed as far as it was read.
    User partial;
    // FromRow fills partial only when it fails. It is declared inside the loop, so no values carry
    // over from one row to the next.
    auto u = Internal::FromRow(*r, logger::SessLog{}, &partial);
    out.Items.push_back(u ? std::move(*u) : std::move(partial));
  }
  return out;
}

Result<int64_t> Count() {
  auto d = DB();
  if (!d) return Err("fail to get total count, db is nil, SELECT count(f_seq) FROM tbl_user");
  auto row = d->QueryRow("SELECT count(f_seq) FROM tbl_user");
  if (!row) return Wrap(row.error(), "fail to get total count, {}, SELECT count(f_seq) FROM tbl_user");
  if (!*row || (*row)->Values().empty() || !(*row)->Values()[0]) return int64_t{0};
  return static_cast<int64_t>(std::strtoll((*row)->Values()[0]->c_str(), nullptr, 10));
}

// An id names a folder, an account and a program argument: one safe path
// element, no ":" (the separator of account files and of chpasswd's input),
// no blanks around it.
bool ValidID(std::string_view id) {
  if (!path::IsSafeElement(id)) return false;
  // chpasswd splits its line at the first colon: an id "a:b" would make the line "a:b:hash", which
  // names the account "a".
  if (id.find(':') != id.npos) return false;
  // front() and back() need a non-empty id, so this line relies on the IsSafeElement test staying
  // ahead of it.
  return id.front() != ' ' && id.back() != ' ';
}

}  // namespace nuvaro::user
