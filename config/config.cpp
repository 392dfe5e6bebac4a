#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "common/file/file.h"
#include "common/util/duration.h"
#include "platform/json/json.h"
#include "platform/path/path.h"
#include "platform/strings/strings.h"

namespace nuvaro::config {

namespace {

// ---------------------------------------------------------------------------
// The file and environment as a flat map of lower-case dotted keys.

struct Val {
  enum class Kind { Null, Text, List };
  Kind kind = Kind::Null;
  std::string text;
  // Unquoted in the file, so it may stand for a number or a boolean. Texts from
  // the environment are never plain.
  bool plain = false;
};

using Leaves = std::map<std::string, Val>;

// Drops key and everything below it: a key written twice (in any letter case)
// replaces what the first one said.
void eraseUnder(Leaves& out, const std::string& key) {
  out.erase(key);
  const std::string prefix = key + ".";
  for (auto it = out.lower_bound(prefix); it != out.end() && it->first.starts_with(prefix);) {
    it = out.erase(it);
  }
}

// Every key that does not hold a map is a leaf, whatever its value (null
// included). An empty map leaves no key at all.
void flatten(const YAML::Node& node, const std::string& prefix, Leaves& out) {
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) continue;
    const std::string key = prefix.empty() ? strings::ToLowerASCII(kv.first.Scalar())
                                           : prefix + "." + strings::ToLowerASCII(kv.first.Scalar());
    eraseUnder(out, key);
    const YAML::Node& v = kv.second;
    switch (v.Type()) {
      case YAML::NodeType::Map:
        flatten(v, key, out);
        break;
      case YAML::NodeType::Scalar:
        out[key] = Val{Val::Kind::Text, v.Scalar(), v.Tag() == "?"};
        break;
      case YAML::NodeType::Sequence:
        out[key] = Val{Val::Kind::List, "", false};
        break;
      default:
        out[key] = Val{};
        break;
    }
  }
}

// The file's format follows its extension; only YAML is read.
Result<Leaves> readLeaves(const std::string& cfgPath) {
  const std::string base = path::Base(cfgPath);
  const auto dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : base.substr(dot + 1);
  if (ext != "yaml" && ext != "yml") return Errf("Unsupported Config Type \"{}\"", ext);

  auto data = file::ReadAll(cfgPath);
  if (!data) return std::unexpected(data.error());
  YAML::Node root;
  try {
    root = YAML::Load(*data);
  } catch (const YAML::Exception& e) {
    return Errf("yaml: {}", e.what());
  }
  Leaves out;
  if (root.IsNull()) return out;
  if (!root.IsMap()) return Err("yaml: the top level is not a map");
  try {
    flatten(root, "", out);
  } catch (const YAML::Exception& e) {
    return Errf("yaml: {}", e.what());
  }
  return out;
}

// An environment variable that is set to the empty text counts as not set.
const char* envValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// ---------------------------------------------------------------------------
// ${NAME} and $NAME expansion, shell style.

bool isSpecialVar(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable name after a "$" at the start of s and how many characters it
// takes. An empty name with a width means bad syntax whose characters are
// dropped; an empty name without one leaves the "$" as it is.
std::pair<std::string_view, size_t> varName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && isSpecialVar(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};  // "${" never closed: drop those two
  }
  if (isSpecialVar(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && isNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

std::string expandEnv(std::string_view s) {
  if (s.find('$') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(start, j - start));
    const auto [name, width] = varName(s.substr(j + 1));
    if (name.empty() && width == 0) {
      out.push_back('$');
    } else if (!name.empty()) {
      if (const char* v = std::getenv(std::string(name).c_str())) out.append(v);
    }
    j += width;
    start = j + 1;
  }
  out.append(s.substr(std::min(start, s.size())));
  return out;
}

// ---------------------------------------------------------------------------
// Value conversions.

std::optional<bool> parseBool(std::string_view s) {
  static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "FALSE", "false", "False"};
  if (s.empty()) return false;
  for (auto y : yes) {
    if (s == y) return true;
  }
  for (auto n : no) {
    if (s == n) return false;
  }
  return std::nullopt;
}

// Decimal, or with a 0x, 0o or 0b prefix; an optional sign; empty is 0.
std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'o':
      case 'O':
        base = 8;
        break;
      case 'b':
      case 'B':
        base = 2;
        break;
      default:
        break;
    }
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t acc = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (acc > (limit - d) / base) return std::nullopt;
    acc = acc * base + d;
  }
  if (neg) return acc == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(acc);
  return static_cast<int64_t>(acc);
}

// A plain YAML number with a point or an exponent, such as 1.5 or 1e3.
std::optional<double> parseFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return std::strtod(std::string(s).c_str(), nullptr);
}

// Whole part of d when it fits in 64 bits.
std::optional<int64_t> truncToInt(double d) {
  if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

bool isPlainTrue(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }
bool isPlainFalse(std::string_view s) { return s == "false" || s == "False" || s == "FALSE"; }

Result<bool> toBool(const Val& v) {
  if (auto b = parseBool(v.text)) return *b;
  if (v.plain) {
    if (auto i = parseInt(v.text)) return *i != 0;
    if (auto f = parseFloat(v.text)) return *f != 0;
  }
  return Errf("cannot parse \"{}\" as bool", v.text);
}

Result<int64_t> toInt(const Val& v) {
  if (auto i = parseInt(v.text)) return *i;
  if (v.plain) {
    if (isPlainTrue(v.text)) return 1;
    if (isPlainFalse(v.text)) return 0;
    if (auto f = parseFloat(v.text)) {
      if (auto i = truncToInt(*f)) return *i;
    }
  }
  return Errf("cannot parse \"{}\" as int", v.text);
}

// Byte sizes in powers of 1024 ("1KB", "1.5MB", "1GB512MB"); units upper case.
std::optional<int64_t> parseBytes(std::string_view s) {
  static constexpr std::array<std::pair<std::string_view, double>, 5> units{{
      {"KB", 1024.0},
      {"MB", 1048576.0},
      {"GB", 1073741824.0},
      {"TB", 1099511627776.0},
      {"PB", 1125899906842624.0},
  }};
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  double total = 0;
  while (!s.empty()) {
    double g = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) g = g * 10 + (s[i] - '0');
    bool any = i > 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      double scale = 1;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        scale /= 10;
        g += (s[i] - '0') * scale;
        any = true;
      }
    }
    if (!any) return std::nullopt;
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    const std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    double mult = 0;
    for (const auto& [n, m] : units) {
      if (n == name) mult = m;
    }
    if (mult == 0) return std::nullopt;
    total += g * mult;
  }
  return truncToInt(neg ? -total : total);
}

// A text bound for a duration field: a duration ("36h", "10s", "7d"), a byte
// size ("1KB") or a number of nanoseconds ("90").
Result<int64_t> toDuration(const Val& v) {
  const std::string t = strings::ToLowerASCII(v.text);
  if (t.size() >= 2) {
    const char last = t.back();
    if (std::string_view("mswdh").find(last) != std::string_view::npos) {
      return util::ParseDuration(v.text);
    }
    if (last == 'b' && std::string_view("kmgtp").find(t[t.size() - 2]) != std::string_view::npos) {
      return parseBytes(v.text).value_or(0);
    }
  }
  return toInt(v);
}

// ---------------------------------------------------------------------------
// The keys of the file.

enum class Type { Bool, Int, Dur, Text };

struct Field {
  std::string_view key;          // lower-case dotted key
  std::string_view name;         // the field, for messages
  std::string_view explicitEnv;  // bound in addition to the automatic name
  Type type;
  void* (*at)(Config&);
};

#define NUVARO_AT(expr) [](Config& c) -> void* { return &c.expr; }

ExpireCfg& expire(Config& c) {
  if (!c.JWT.Expire) c.JWT.Expire.emplace();
  return *c.JWT.Expire;
}

const Field kFields[] = {
    {"restapi.plain.use", "RestAPI.Plain.Use", "", Type::Bool, NUVARO_AT(RestAPI.Plain.Use)},
    {"restapi.plain.port", "RestAPI.Plain.Port", "", Type::Int, NUVARO_AT(RestAPI.Plain.Port)},
    {"restapi.tls.use", "RestAPI.TLS.Use", "", Type::Bool, NUVARO_AT(RestAPI.TLS.Use)},
    {"restapi.tls.port", "RestAPI.TLS.Port", "", Type::Int, NUVARO_AT(RestAPI.TLS.Port)},
    {"restapi.timeout", "RestAPI.Timeout", "", Type::Dur, NUVARO_AT(RestAPI.Timeout)},
    {"restapi.htmldir", "RestAPI.HtmlDir", "", Type::Text, NUVARO_AT(RestAPI.HtmlDir)},
    {"tls.certpath", "TLS.CertPath", "TLS_CERT_PATH", Type::Text, NUVARO_AT(TLS.CertPath)},
    {"tls.pkeypath", "TLS.PKeyPath", "TLS_PKEY_PATH", Type::Text, NUVARO_AT(TLS.PKeyPath)},
    {"tls.pkeypassword", "TLS.PKeyPassword", "TLS_PKEY_PASSWORD", Type::Text, NUVARO_AT(TLS.PKeyPassword)},
    {"tls.minver", "TLS.MinVer", "TLS_MIN_VER", Type::Text, NUVARO_AT(TLS.MinVer)},
    {"tls.maxver", "TLS.MaxVer", "TLS_MAX_VER", Type::Text, NUVARO_AT(TLS.MaxVer)},
    {"log.path", "Log.Path", "", Type::Text, NUVARO_AT(Log.Path)},
    {"log.level", "Log.Level", "", Type::Text, NUVARO_AT(Log.Level)},
    {"log.maxage", "Log.MaxAge", "LOG_MAX_AGE", Type::Dur, NUVARO_AT(Log.MaxAge)},
    {"db.ip", "DB.IP", "", Type::Text, NUVARO_AT(DB.IP)},
    {"db.port", "DB.Port", "", Type::Int, NUVARO_AT(DB.Port)},
    {"db.userid", "DB.UserID", "", Type::Text, NUVARO_AT(DB.UserID)},
    {"db.userpw", "DB.UserPW", "", Type::Text, NUVARO_AT(DB.UserPW)},
    {"db.dbname", "DB.DBName", "", Type::Text, NUVARO_AT(DB.DBName)},
    {"db.timeout", "DB.Timeout", "", Type::Dur, NUVARO_AT(DB.Timeout)},
    {"jwt.secretb64", "JWT.SecretB64", "JWT_SECRET_B64", Type::Text, NUVARO_AT(JWT.SecretB64)},
    {"jwt.expire.access", "JWT.Expire.Access", "", Type::Dur, [](Config& c) -> void* { return &expire(c).Access; }},
    {"jwt.expire.refresh", "JWT.Expire.Refresh", "", Type::Dur, [](Config& c) -> void* { return &expire(c).Refresh; }},
    {"folder.storage", "Folder.Storage", "", Type::Text, NUVARO_AT(Folder.Storage)},
    {"folder.fuse", "Folder.Fuse", "", Type::Text, NUVARO_AT(Folder.Fuse)},
    {"folder.temp", "Folder.Temp", "", Type::Text, NUVARO_AT(Folder.Temp)},
    {"fileencrypt.use", "FileEncrypt.Use", "FILE_ENCRYPT_USE", Type::Bool, NUVARO_AT(FileEncrypt.Use)},
    {"fileencrypt.key", "FileEncrypt.Key", "FILE_ENCRYPT_KEY", Type::Text, NUVARO_AT(FileEncrypt.Key)},
    {"totp.issuer", "TOTP.Issuer", "", Type::Text, NUVARO_AT(TOTP.Issuer)},
    {"ver.ios", "Ver.IOS", "", Type::Text, NUVARO_AT(Ver.IOS)},
    {"ver.android", "Ver.Android", "", Type::Text, NUVARO_AT(Ver.Android)},
};

#undef NUVARO_AT

// Keys that hold a section rather than a value.
const std::pair<std::string_view, std::string_view> kSections[] = {
    {"restapi", "RestAPI"},
    {"restapi.plain", "RestAPI.Plain"},
    {"restapi.tls", "RestAPI.TLS"},
    {"tls", "TLS"},
    {"log", "Log"},
    {"db", "DB"},
    {"jwt", "JWT"},
    {"jwt.expire", "JWT.Expire"},
    {"folder", "Folder"},
    {"fileencrypt", "FileEncrypt"},
    {"totp", "TOTP"},
    {"ver", "Ver"},
};

std::string_view typeName(Type t) {
  switch (t) {
    case Type::Bool:
      return "bool";
    case Type::Int:
      return "int";
    case Type::Dur:
      return "duration";
    case Type::Text:
      return "text";
  }
  return "";
}

// The automatic environment name of a key: db.userpw -> DB_USERPW.
std::string autoEnvName(std::string_view key) {
  std::string n = strings::ToUpperASCII(key);
  for (auto& c : n) {
    if (c == '.') c = '_';
  }
  return n;
}

void applyEnv(Leaves& leaves) {
  std::set<std::string> keys;
  for (const auto& [k, v] : leaves) keys.insert(k);
  for (const auto& f : kFields) {
    if (!f.explicitEnv.empty()) keys.insert(std::string(f.key));
  }
  for (const auto& key : keys) {
    const char* v = envValue(autoEnvName(key));
    if (v == nullptr) {
      for (const auto& f : kFields) {
        if (f.key == key && !f.explicitEnv.empty()) v = envValue(std::string(f.explicitEnv));
      }
    }
    if (v != nullptr) leaves[key] = Val{Val::Kind::Text, v, false};
  }
}

void expandAll(Leaves& leaves) {
  for (auto& [k, v] : leaves) {
    if (v.kind == Val::Kind::Text) v.text = expandEnv(v.text);
  }
}

bool hasValueBelow(const Leaves& leaves, std::string_view key) {
  const std::string prefix = std::string(key) + ".";
  for (auto it = leaves.lower_bound(prefix); it != leaves.end() && it->first.starts_with(prefix); ++it) {
    if (it->second.kind != Val::Kind::Null) return true;
  }
  return false;
}

Result<void> decode(const Leaves& leaves, Config& c) {
  std::vector<std::string> errs;
  for (const auto& [key, name] : kSections) {
    auto it = leaves.find(std::string(key));
    if (it != leaves.end() && it->second.kind != Val::Kind::Null) {
      errs.push_back(fmt::format("error decoding '{}': expected a map, got a {}", name,
                                 it->second.kind == Val::Kind::List ? "list" : "text"));
    }
  }
  for (const auto& f : kFields) {
    if (hasValueBelow(leaves, f.key)) {
      errs.push_back(fmt::format("error decoding '{}': expected a {}, got a map", f.name, typeName(f.type)));
      continue;
    }
    auto it = leaves.find(std::string(f.key));
    if (it == leaves.end() || it->second.kind == Val::Kind::Null) continue;
    const Val& v = it->second;
    if (v.kind == Val::Kind::List) {
      errs.push_back(fmt::format("error decoding '{}': expected a {}, got a list", f.name, typeName(f.type)));
      continue;
    }
    Result<void> r;
    switch (f.type) {
      case Type::Bool:
        if (auto b = toBool(v)) {
          *static_cast<bool*>(f.at(c)) = *b;
        } else {
          r = std::unexpected(b.error());
        }
        break;
      case Type::Int:
        if (auto i = toInt(v)) {
          *static_cast<int64_t*>(f.at(c)) = *i;
        } else {
          r = std::unexpected(i.error());
        }
        break;
      case Type::Dur:
        if (auto d = toDuration(v)) {
          *static_cast<Duration*>(f.at(c)) = Duration(*d);
        } else {
          r = std::unexpected(d.error());
        }
        break;
      case Type::Text:
        *static_cast<std::string*>(f.at(c)) = v.text;
        break;
    }
    if (!r) errs.push_back(fmt::format("error decoding '{}': {}", f.name, r.error().msg));
  }
  if (errs.empty()) return {};
  std::string msg = errs[0];
  for (size_t i = 1; i < errs.size(); ++i) msg += "; " + errs[i];
  return Err(std::move(msg));
}

// A relative path is taken from the working directory; every path is cleaned.
// Without a working directory the path is left empty.
std::string absPath(const std::string& p) {
  if (path::IsAbs(p)) return path::Clean(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return path::Join(std::string_view(buf), p);
}

// Holds INSTALL_DIR at the install directory while the file is read and puts
// back what was there before, unset when it was unset.
class InstallDirEnv {
 public:
  explicit InstallDirEnv(const std::string& dir) {
    if (const char* old = std::getenv("INSTALL_DIR")) old_ = old;
    ::setenv("INSTALL_DIR", dir.c_str(), 1);
  }
  ~InstallDirEnv() {
    if (old_) {
      ::setenv("INSTALL_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("INSTALL_DIR");
    }
  }
  InstallDirEnv(const InstallDirEnv&) = delete;
  InstallDirEnv& operator=(const InstallDirEnv&) = delete;

 private:
  std::optional<std::string> old_;
};

// ---------------------------------------------------------------------------
// The process-wide record.

std::shared_mutex mu;
Config* instance = nullptr;  // never freed: read by every thread until _Exit
// A record made by GetInstance before the load, replaced by the load's own but
// perhaps still held by an early caller.
Config* replaced = nullptr;
std::once_flag loadOnce;

nlohmann::ordered_json toJSON(const Config& c) {
  using J = nlohmann::ordered_json;
  const auto secret = [](const std::string& s) { return s.empty() ? s : std::string("***"); };
  const auto port = [](const RestAPIPortCfg& p) { return J{{"Use", p.Use}, {"Port", p.Port}}; };
  J expireJ = nullptr;
  if (c.JWT.Expire) {
    expireJ = J{{"Access", c.JWT.Expire->Access.count()}, {"Refresh", c.JWT.Expire->Refresh.count()}};
  }
  return J{
      {"RestAPI",
       {{"Plain", port(c.RestAPI.Plain)},
        {"TLS", port(c.RestAPI.TLS)},
        {"Timeout", c.RestAPI.Timeout.count()},
        {"HtmlDir", c.RestAPI.HtmlDir}}},
      {"TLS",
       {{"CertPath", c.TLS.CertPath},
        {"PKeyPath", c.TLS.PKeyPath},
        {"PKeyPassword", secret(c.TLS.PKeyPassword)},
        {"MinVer", c.TLS.MinVer},
        {"MaxVer", c.TLS.MaxVer}}},
      {"Log", {{"Path", c.Log.Path}, {"Level", c.Log.Level}, {"MaxAge", c.Log.MaxAge.count()}}},
      {"DB",
       {{"IP", c.DB.IP},
        {"Port", c.DB.Port},
        {"UserID", c.DB.UserID},
        {"UserPW", secret(c.DB.UserPW)},
        {"DBName", c.DB.DBName},
        {"Timeout", c.DB.Timeout.count()}}},
      {"JWT", {{"SecretB64", secret(c.JWT.SecretB64)}, {"Expire", expireJ}}},
      {"Folder", {{"Storage", c.Folder.Storage}, {"Fuse", c.Folder.Fuse}, {"Temp", c.Folder.Temp}}},
      {"FileEncrypt", {{"Use", c.FileEncrypt.Use}, {"Key", secret(c.FileEncrypt.Key)}}},
      {"TOTP", {{"Issuer", c.TOTP.Issuer}}},
      {"Ver", {{"IOS", c.Ver.IOS}, {"Android", c.Ver.Android}}},
  };
}

}  // namespace

std::string Config::String() const { return json::Dump(toJSON(*this)); }
std::string Config::StringPretty() const { return json::DumpPretty(toJSON(*this)); }

namespace detail {

Result<void> LoadInto(Config& c, const std::string& cfgPath, const std::string& installDir) {
  std::string appDir = installDir;
  if (appDir.ends_with('/')) appDir.pop_back();
  if (appDir.ends_with('\\')) appDir.pop_back();
  c.cfgPath = cfgPath;
  c.appDir = appDir;

  InstallDirEnv installDirEnv(appDir);
  auto leaves = readLeaves(cfgPath);
  if (!leaves) return Wrap(leaves.error(), "fail to read config file, path={}, {}", cfgPath);
  applyEnv(*leaves);
  expandAll(*leaves);
  if (auto r = decode(*leaves, c); !r) return Wrap(r.error(), "fail to set user defined config type, {}");

  c.Log.Level = strings::ToLowerASCII(c.Log.Level);
  c.Log.Path = absPath(c.Log.Path);
  c.Folder.Storage = absPath(c.Folder.Storage);
  c.Folder.Fuse = absPath(c.Folder.Fuse);
  c.Folder.Temp = absPath(c.Folder.Temp);
  return {};
}

}  // namespace detail

Result<Config*> Load(const std::string& cfgPath, const std::string& installDir) {
  Result<void> first;
  std::call_once(loadOnce, [&] {
    std::unique_lock lock(mu);
    auto* c = new Config();
    replaced = instance;
    instance = c;  // installed at once: a failed load leaves it in place
    first = detail::LoadInto(*c, cfgPath, installDir);
  });
  if (!first) return std::unexpected(first.error());
  std::shared_lock lock(mu);
  return instance;
}

Config* GetInstance() {
  {
    std::shared_lock lock(mu);
    if (instance != nullptr) return instance;
  }
  std::unique_lock lock(mu);
  if (instance == nullptr) instance = new Config();
  return instance;
}

}  // namespace nuvaro::config
