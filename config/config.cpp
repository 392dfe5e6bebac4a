#include "config/config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/reader.h"
#include "platform/json/json.h"
#include "platform/path/path.h"
#include "platform/strings/strings.h"

namespace nuvaro::config {

namespace {

// ---------------------------------------------------------------------------
// The keys of the file, one row each. A row is all there is to a key: the
// loader, the environment overrides and both JSON forms are made from this
// table, so a field of Config that has a row is read, overridden and shown.

// Where a field is: at() for writing (it makes an optional section such as
// jwt.expire), get() for reading (nullptr while that section is absent). The
// field's C++ type is the key's type: bool, int, duration, text or list of
// texts.
template <class T>
struct Slot {
  T* (*at)(Config&);
  const T* (*get)(const Config&);
};
using Place =
    std::variant<Slot<bool>, Slot<int64_t>, Slot<Duration>, Slot<std::string>, Slot<std::vector<std::string>>>;

template <class T>
constexpr Place slot(T* (*at)(Config&), const T* (*get)(const Config&)) {
  return Slot<T>{at, get};
}

enum class Secret : bool { No, Yes };  // Yes: written as "***" in the JSON forms when set

// What the load does to the value last.
enum class Finish { None, Lower, Abs };  // as read, lower-cased, made absolute and cleaned

struct Key {
  // The field's path in the record ("RestAPI.Plain.Use"): the names in the
  // JSON forms and in messages, and in lower case the key of the file.
  std::string_view field;
  // The value a key missing from the file (and the environment) leaves, as the
  // file would write it; empty is the type's zero.
  std::string_view def;
  // An explicit environment name, bound in addition to the automatic one
  // (FILE_ENCRYPT_USE beside FILEENCRYPT_USE) and working without the key.
  std::string_view env;
  Secret secret;
  Finish finish;
  Place place;
};

ExpireCfg& expire(Config& c) {
  if (!c.JWT.Expire) c.JWT.Expire.emplace();
  return *c.JWT.Expire;
}

// clang-format off
// A field of the record by its path, which also names it.
#define NUVARO_KEY(field, def, env, secret, finish)                                                  \
  Key{#field, def, env, secret, finish,                                                              \
      slot(+[](Config& c) { return &c.field; }, +[](const Config& c) { return &c.field; })}
// A field of the optional jwt.expire section.
#define NUVARO_EXPIRE_KEY(member, def, env, secret, finish)                                          \
  Key{"JWT.Expire." #member, def, env, secret, finish,                                               \
      slot(+[](Config& c) { return &expire(c).member; },                                             \
           +[](const Config& c) { return c.JWT.Expire ? &c.JWT.Expire->member : nullptr; })}

const Key kKeys[] = {
    //                field                   def explicit env name          secret       finish
    NUVARO_KEY(       RestAPI.Plain.Use,      "", "",                        Secret::No,  Finish::None),
    NUVARO_KEY(       RestAPI.Plain.Port,     "", "",                        Secret::No,  Finish::None),
    NUVARO_KEY(       RestAPI.TLS.Use,        "", "",                        Secret::No,  Finish::None),
    NUVARO_KEY(       RestAPI.TLS.Port,       "", "",                        Secret::No,  Finish::None),
    NUVARO_KEY(       RestAPI.Timeout,        "", "",                        Secret::No,  Finish::None),
    NUVARO_KEY(       RestAPI.HtmlDir,        "", "",                        Secret::No,  Finish::None),
    NUVARO_KEY(       RestAPI.TrustedProxies, "", "RESTAPI_TRUSTED_PROXIES", Secret::No,  Finish::None),
    NUVARO_KEY(       TLS.CertPath,           "", "TLS_CERT_PATH",           Secret::No,  Finish::None),
    NUVARO_KEY(       TLS.PKeyPath,           "", "TLS_PKEY_PATH",           Secret::No,  Finish::None),
    NUVARO_KEY(       TLS.PKeyPassword,       "", "TLS_PKEY_PASSWORD",       Secret::Yes, Finish::None),
    NUVARO_KEY(       TLS.MinVer,             "", "TLS_MIN_VER",             Secret::No,  Finish::None),
    NUVARO_KEY(       TLS.MaxVer,             "", "TLS_MAX_VER",             Secret::No,  Finish::None),
    NUVARO_KEY(       Log.Path,               "", "",                        Secret::No,  Finish::Abs),
    NUVARO_KEY(       Log.Level,              "", "",                        Secret::No,  Finish::Lower),
    NUVARO_KEY(       Log.MaxAge,             "", "LOG_MAX_AGE",             Secret::No,  Finish::None),
    NUVARO_KEY(       DB.IP,                  "", "",                        Secret::No,  Finish::None),
    NUVARO_KEY(       DB.Port,                "", "",                        Secret::No,  Finish::None),
    NUVARO_KEY(       DB.UserID,              "", "",                        Secret::No,  Finish::None),
    NUVARO_KEY(       DB.UserPW,              "", "",                        Secret::Yes, Finish::None),
    NUVARO_KEY(       DB.DBName,              "", "",                        Secret::No,  Finish::None),
    NUVARO_KEY(       DB.Timeout,             "", "",                        Secret::No,  Finish::None),
    NUVARO_KEY(       JWT.SecretB64,          "", "JWT_SECRET_B64",          Secret::Yes, Finish::None),
    NUVARO_EXPIRE_KEY(Access,                 "", "",                        Secret::No,  Finish::None),
    NUVARO_EXPIRE_KEY(Refresh,                "", "",                        Secret::No,  Finish::None),
    NUVARO_KEY(       Folder.Storage,         "", "",                        Secret::No,  Finish::Abs),
    NUVARO_KEY(       Folder.Fuse,            "", "",                        Secret::No,  Finish::Abs),
    NUVARO_KEY(       Folder.Temp,            "", "",                        Secret::No,  Finish::Abs),
    NUVARO_KEY(       FileEncrypt.Use,        "", "FILE_ENCRYPT_USE",        Secret::No,  Finish::None),
    NUVARO_KEY(       FileEncrypt.Key,        "", "FILE_ENCRYPT_KEY",        Secret::Yes, Finish::None),
    NUVARO_KEY(       TOTP.Issuer,            "", "",                        Secret::No,  Finish::None),
    NUVARO_KEY(       Ver.IOS,                "", "",                        Secret::No,  Finish::None),
    NUVARO_KEY(       Ver.Android,            "", "",                        Secret::No,  Finish::None),
};
// clang-format on

#undef NUVARO_EXPIRE_KEY
#undef NUVARO_KEY

// ---------------------------------------------------------------------------
// Reading the table.

std::string lower(std::string_view s) { return strings::ToLowerASCII(s); }

template <class T>
constexpr std::string_view typeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_same_v<T, int64_t>) return "int";
  if constexpr (std::is_same_v<T, Duration>) return "duration";
  if constexpr (std::is_same_v<T, std::string>) return "text";
  if constexpr (std::is_same_v<T, std::vector<std::string>>) return "list";
}

std::string_view typeName(const Place& p) {
  return std::visit([]<class T>(const Slot<T>&) { return typeName<T>(); }, p);
}

// The sections the keys sit in ("RestAPI", "RestAPI.Plain", ...), each once,
// in the order the table first names them.
const std::vector<std::string_view>& sections() {
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> out;
    for (const Key& k : kKeys) {
      for (size_t dot = k.field.find('.'); dot != std::string_view::npos; dot = k.field.find('.', dot + 1)) {
        const std::string_view s = k.field.substr(0, dot);
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
      }
    }
    return out;
  }();
  return all;
}

// The keys with an explicit environment name, by their key in the file.
std::map<std::string, std::string_view> explicitNames() {
  std::map<std::string, std::string_view> out;
  for (const Key& k : kKeys) {
    if (!k.env.empty()) out.emplace(lower(k.field), k.env);
  }
  return out;
}

// Converts one value into the key's field.
Result<void> decodeValue(const Key& k, const reader::Val& v, Config& c) {
  return std::visit(
      [&]<class T>(const Slot<T>& s) -> Result<void> {
        if constexpr (std::is_same_v<T, bool>) {
          auto b = reader::ToBool(v);
          if (!b) return std::unexpected(b.error());
          *s.at(c) = *b;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          auto i = reader::ToInt(v);
          if (!i) return std::unexpected(i.error());
          *s.at(c) = *i;
        } else if constexpr (std::is_same_v<T, Duration>) {
          auto d = reader::ToDuration(v);
          if (!d) return std::unexpected(d.error());
          *s.at(c) = Duration(*d);
        } else if constexpr (std::is_same_v<T, std::string>) {
          *s.at(c) = v.text;
        } else {
          auto l = reader::ToList(v);
          if (!l) return std::unexpected(l.error());
          *s.at(c) = std::move(*l);
        }
        return {};
      },
      k.place);
}

Result<void> decode(const reader::Leaves& leaves, Config& c) {
  std::vector<std::string> errs;
  for (const Key& k : kKeys) {
    if (k.def.empty()) continue;
    if (auto r = decodeValue(k, reader::Val{reader::Val::Kind::Text, std::string(k.def), true}, c); !r) {
      errs.push_back(fmt::format("error decoding the default of '{}': {}", k.field, r.error().msg));
    }
  }
  for (std::string_view name : sections()) {
    auto it = leaves.find(lower(name));
    if (it != leaves.end() && it->second.kind != reader::Val::Kind::Null) {
      errs.push_back(fmt::format("error decoding '{}': expected a map, got a {}", name,
                                 it->second.kind == reader::Val::Kind::List ? "list" : "text"));
    }
  }
  for (const Key& k : kKeys) {
    const std::string key = lower(k.field);
    if (reader::HasValueBelow(leaves, key)) {
      errs.push_back(fmt::format("error decoding '{}': expected a {}, got a map", k.field, typeName(k.place)));
      continue;
    }
    auto it = leaves.find(key);
    if (it == leaves.end() || it->second.kind == reader::Val::Kind::Null) continue;
    const reader::Val& v = it->second;
    if (v.kind == reader::Val::Kind::List && !std::holds_alternative<Slot<std::vector<std::string>>>(k.place)) {
      errs.push_back(fmt::format("error decoding '{}': expected a {}, got a list", k.field, typeName(k.place)));
      continue;
    }
    if (auto r = decodeValue(k, v, c); !r)
      errs.push_back(fmt::format("error decoding '{}': {}", k.field, r.error().msg));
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

// The last step of a load: levels lower-cased, paths made absolute.
void finish(Config& c) {
  for (const Key& k : kKeys) {
    if (k.finish == Finish::None) continue;
    const auto* s = std::get_if<Slot<std::string>>(&k.place);
    if (s == nullptr || s->get(c) == nullptr) continue;
    std::string& v = *s->at(c);
    v = k.finish == Finish::Lower ? lower(v) : absPath(v);
  }
}

// ---------------------------------------------------------------------------
// The process-wide record.

std::shared_mutex mu;
Config* instance = nullptr;  // never freed: read by every thread until _Exit
// A record made by GetInstance before the load, replaced by the load's own but
// perhaps still held by an early caller.
Config* replaced = nullptr;
std::once_flag loadOnce;

// The JSON form, key by key: sections as objects in the table's order, a
// section that is absent as null, secrets that are set as "***".
nlohmann::ordered_json toJSON(const Config& c) {
  using J = nlohmann::ordered_json;
  J out = J::object();
  for (const Key& k : kKeys) {
    J* at = &out;
    std::string_view rest = k.field;
    for (size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
      J& next = (*at)[std::string(rest.substr(0, dot))];
      if (!next.is_object()) next = J::object();
      at = &next;
      rest.remove_prefix(dot + 1);
    }
    std::visit(
        [&]<class T>(const Slot<T>& s) {
          const T* v = s.get(c);
          if (v == nullptr) {
            *at = nullptr;  // the whole section
          } else if constexpr (std::is_same_v<T, Duration>) {
            (*at)[std::string(rest)] = v->count();
          } else if constexpr (std::is_same_v<T, std::string>) {
            (*at)[std::string(rest)] = k.secret == Secret::Yes && !v->empty() ? std::string("***") : *v;
          } else {
            (*at)[std::string(rest)] = *v;
          }
        },
        k.place);
  }
  return out;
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
  auto leaves = reader::ReadFile(cfgPath);
  if (!leaves) return Wrap(leaves.error(), "fail to read config file, path={}, {}", cfgPath);
  reader::ApplyEnv(*leaves, explicitNames());
  reader::ExpandAll(*leaves);
  if (auto r = decode(*leaves, c); !r) return Wrap(r.error(), "fail to set user defined config type, {}");
  finish(c);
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
