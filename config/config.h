#pragma once
// The program's configuration: one record read once at start-up from
// conf/config.yaml with environment overrides, read-only afterwards (the
// gateway's start-up rewrites Folder in place before anything else reads it).
//
// A key is a field below and its row in the key table of config.cpp (type,
// default, explicit environment name, secret); the loader and the JSON forms
// follow the table. config/reader.h is the file and environment reader.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace nuvaro::config {

// Fixed when the program is built; printed by the version flag and reported
// by the banner and the version routes.
extern const std::string_view AppVersion;
extern const std::string_view BuildTime;

using Duration = std::chrono::nanoseconds;

struct RestAPIPortCfg {
  bool Use = false;
  int64_t Port = 0;
};

struct RestAPICfg {
  RestAPIPortCfg Plain;
  RestAPIPortCfg TLS;
  Duration Timeout{0};
  std::string HtmlDir;
  // Peers whose X-Forwarded-For and X-Real-IP headers name the client:
  // addresses or CIDR ranges. Empty: no peer is trusted.
  std::vector<std::string> TrustedProxies;
};

struct TLSCfg {
  std::string CertPath;
  std::string PKeyPath;
  std::string PKeyPassword;  // secret
  std::string MinVer;
  std::string MaxVer;
};

// Section of package logger.
struct LogCfg {
  std::string Path;
  std::string Level;
  Duration MaxAge{0};
};

// Section of package db.
struct DBCfg {
  std::string IP;
  int64_t Port = 0;
  std::string UserID;
  std::string UserPW;  // secret
  std::string DBName;
  Duration Timeout{0};
};

// Sections of package jwt.
struct ExpireCfg {
  Duration Access{0};
  Duration Refresh{0};
};
struct JWTCfg {
  std::string SecretB64;            // secret
  std::optional<ExpireCfg> Expire;  // absent when the file has no jwt.expire
};

struct FolderCfg {
  std::string Storage;
  std::string Fuse;
  std::string Temp;
};

struct FileEncryptCfg {
  bool Use = false;
  std::string Key;  // secret, standard base64
};

// Section of package totp.
struct TOTPCfg {
  std::string Issuer;
};

struct VerCfg {
  std::string IOS;
  std::string Android;
};

struct Config {
  RestAPICfg RestAPI;
  TLSCfg TLS;
  LogCfg Log;
  DBCfg DB;
  JWTCfg JWT;
  FolderCfg Folder;
  FileEncryptCfg FileEncrypt;
  TOTPCfg TOTP;
  VerCfg Ver;
  std::string cfgPath;
  std::string appDir;

  // Compact JSON and two-blank-indented JSON; secrets written as "***".
  std::string String() const;
  std::string StringPretty() const;
};

// Runs the loading body once; later calls return the first record and no error.
// The record stays installed (and reachable through GetInstance) even on error.
Result<Config*> Load(const std::string& cfgPath, const std::string& installDir);

// The process-wide record; an empty one is created when none exists yet.
Config* GetInstance();

namespace detail {
// The loading body of Load on a record of the caller's: reads the file and the
// environment into c. Load runs it once; tests call it directly. Changes the
// environment variable INSTALL_DIR while it runs, so it must not run beside
// other threads that read the environment.
Result<void> LoadInto(Config& c, const std::string& cfgPath, const std::string& installDir);
}  // namespace detail

}  // namespace nuvaro::config
