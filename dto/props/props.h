#pragma once
// The server's run-time settings: table tbl_props and one process-wide cache.
//
// Readers always pass a default; an absent setting takes it and the default
// is recorded, so the next Flush writes it. Writers change the cache and call
// Flush, which writes every setting changed since the last Reload in one
// transaction. Every operation holds the package mutex for its whole run
// (Reload and Flush across their database work).
//
// The settings keys with their kinds and defaults are the constants in
// namespace key below; readers use them so every reader passes one default.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/db/db.h"
#include "platform/error/error.h"

namespace nuvaro::props {

struct TextKey {
  std::string_view name;
  std::string_view def;
};
struct IntKey {
  std::string_view name;
  int64_t def;
};
struct BoolKey {
  std::string_view name;
  bool def;
};

namespace key {
// The server's display name. Server info passes the host name taken at
// start as its default; the host-name sync reads it with "".
inline constexpr TextKey Hostname{"hostname", ""};
inline constexpr BoolKey UseSambaBackup{"use_samba_backup", false};
// Event-log retention in days; 0 or less starts no cleaner.
inline constexpr IntKey EventMaxDate{"event_max_date", 90};
inline constexpr BoolKey UseTrash{"use_trash", true};
inline constexpr IntKey TrashMaxTerm{"trash_max_term", 2592000};   // seconds
inline constexpr IntKey TrashCheckTerm{"trash_check_term", 3600};  // seconds
// Disk-use limit in percent; 0 means no limit.
inline constexpr IntKey DiskMaxRatio{"disk_max_ratio", 0};
inline constexpr IntKey DiskCheckTerm{"disk_check_term", 3600};  // seconds
inline constexpr BoolKey UseTempFileClean{"use_temp_file_clean", true};
inline constexpr IntKey TempFileCleanTerm{"temp_file_clean_term", 3600};  // seconds
inline constexpr BoolKey UseMobile{"use_mobile", false};
inline constexpr TextKey ADHostname{"ad_hostname", ""};
inline constexpr TextKey ADServer{"ad_server", ""};
inline constexpr TextKey ADDomain{"ad_domain", ""};
inline constexpr TextKey ADWorkgroup{"ad_workgroup", ""};
inline constexpr BoolKey ADJoined{"ad_joined", false};
// The name server the directory join put into the resolver configuration.
inline constexpr TextKey DNSServer{"dns_server", ""};
}  // namespace key

// Stores the handle and reloads; returns the reload's error.
Result<void> Init(std::shared_ptr<db::DB> db);
// Replaces the cache by the table's rows and empties the changed set. A failed
// query changes nothing; an unreadable row stops the load after the rows read
// before it.
Result<void> Reload();

bool Exists(std::string_view name);

// The cached text, even when empty; an absent name records the default.
std::string String(std::string_view name, std::string_view def);
// The cached text as a decimal integer. An absent or empty text records the
// default; an unparsable one gives the default and stays as it is.
int64_t Int64(std::string_view name, int64_t def);
// Int64 at the native integer width, which is 64 bits on our platforms.
int64_t Int(std::string_view name, int64_t def);
// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false",
// "False"; otherwise as Int64.
bool Bool(std::string_view name, bool def);

inline std::string String(const TextKey& k) { return String(k.name, k.def); }
inline int64_t Int64(const IntKey& k) { return Int64(k.name, k.def); }
inline int64_t Int(const IntKey& k) { return Int(k.name, k.def); }
inline bool Bool(const BoolKey& k) { return Bool(k.name, k.def); }

// Setters change the cache only; nothing reaches the table before Flush.
void Set(std::string_view name, std::string_view value);
void SetInt64(std::string_view name, int64_t value);
void SetInt(std::string_view name, int64_t value);
void SetBool(std::string_view name, bool value);
inline void Set(const TextKey& k, std::string_view value) { Set(k.name, value); }
inline void SetInt64(const IntKey& k, int64_t value) { SetInt64(k.name, value); }
inline void SetInt(const IntKey& k, int64_t value) { SetInt(k.name, value); }
inline void SetBool(const BoolKey& k, bool value) { SetBool(k.name, value); }

// Drops the name from the cache so that the next Flush deletes its row.
void Remove(std::string_view name);

// Writes every setting changed since the last Reload in one transaction:
// delete the row, insert the cached text when there is one. Any failed
// statement rolls everything back and is returned; the cache and the changed
// set stay as they are.
Result<void> Flush();

}  // namespace nuvaro::props
