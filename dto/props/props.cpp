/*
 * Keeps settings as text in one process-wide map and turns them into numbers or booleans on each
 * read. The public functions take the mutex, directly or through one another, then use the helpers
 * ending in Locked, which expect it to be held. A read can also be a write: an unknown name, or an
 * empty text read as a number or boolean, stores the default and marks the name as changed. Init
 * has to supply a database before Reload or Flush can succeed; getters and setters need only the
 * map.
 */
#include "dto/props/props.h"

#include <charconv>
#include <optional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace nuvaro::props {

namespace {

// Together with std::equal_to<> in the containers, is_transparent lets find and contains take a
// string_view without building a std::string.
struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct State {
  std::mutex mu;
  std::shared_ptr<db::DB> db;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> cache;
  // Names changed since the last Reload. In the cache: a row to hold that
  // text; absent from it: a row to delete.
  std::unordered_set<std::string, Hash, std::equal_to<>> changed;
};

State& state() {
  static auto* s = new State();  // never destroyed while threads run
  return *s;
}

// String's read-and-record under a held mutex.
const std::string& textLocked(State& s, std::string_view name, std::string_view def) {
  auto it = s.cache.find(name);
  if (it == s.cache.end()) {
    it = s.cache.emplace(std::string(name), std::string(def)).first;
    s.changed.emplace(name);
  }
  // The reference points into the map entry, so callers copy or parse it before they release the
  // mutex.
  return it->second;
}

void storeLocked(State& s, std::string_view name, std::string value) {
  auto it = s.cache.find(name);
  if (it == s.cache.end()) {
    s.cache.emplace(std::string(name), std::move(value));
  } else {
    it->second = std::move(value);
  }
  // The set would ignore a duplicate anyway; the check saves building a string. A name counts as
  // changed even when its new text equals the old.
  if (!s.changed.contains(name)) s.changed.emplace(name);
}

// Base-10 signed 64-bit: an optional sign, then digits only.
std::optional<int64_t> parseInt64(std::string_view t) {
  bool plus = !t.empty() && t.front() == '+';
  if (plus) t.remove_prefix(1);
  // from_chars would accept the "-1" left over from "+-1", so a minus after a plus is refused
  // here.
  if (t.empty() || (plus && t.front() == '-')) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);  // takes a leading '-' itself
  // ec reports a value out of range, such as 9223372036854775808. The end check refuses leftovers:
  // "12a" parses as 12 but stops at the "a".
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<bool> parseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return std::nullopt;
}

Result<void> reloadLocked(State& s) {
  if (!s.db) return Err("db is nil");
  auto rows = s.db->Query("select f_name, f_value from tbl_props");
  if (!rows) return std::unexpected(rows.error());
  // Unsaved changes are lost from here on, even if a row below fails.
  s.cache.clear();
  s.changed.clear();
  for (const auto& row : *rows) {
    auto name = row.Get("f_name");
    auto value = row.Get("f_value");
    if (!name || !value) {
      return Errf("converting NULL to text is unsupported: {}", name ? "f_value" : "f_name");
    }
    // Should two rows share a name, the later one wins.
    s.cache.insert_or_assign(std::move(*name), std::move(*value));
  }
  return {};
}

}  // namespace

Result<void> Init(std::shared_ptr<db::DB> db) {
  auto& s = state();
  std::lock_guard g(s.mu);
  // Stored before the load, so after a failed load Reload can try again with the same handle.
  s.db = std::move(db);
  return reloadLocked(s);
}

Result<void> Reload() {
  auto& s = state();
  std::lock_guard g(s.mu);
  return reloadLocked(s);
}

bool Exists(std::string_view name) {
  auto& s = state();
  std::lock_guard g(s.mu);
  // Unlike the getters, this records nothing for an absent name.
  return s.cache.contains(name);
}

std::string String(std::string_view name, std::string_view def) {
  auto& s = state();
  std::lock_guard g(s.mu);
  return textLocked(s, name, def);
}

int64_t Int64(std::string_view name, int64_t def) {
  auto& s = state();
  std::lock_guard g(s.mu);
  const std::string& t = textLocked(s, name, "");
  if (t.empty()) {
    // For an absent name textLocked has just stored "", and this replaces it under the same lock.
    // Int64("n", 5) thus leaves "5", and a later Int64("n", 7) returns 5. t refers to the
    // overwritten string, so def is returned directly.
    storeLocked(s, name, fmt::format("{}", def));
    return def;
  }
  return parseInt64(t).value_or(def);
}

int64_t Int(std::string_view name, int64_t def) { return Int64(name, def); }

bool Bool(std::string_view name, bool def) {
  auto& s = state();
  std::lock_guard g(s.mu);
  const std::string& t = textLocked(s, name, "");
  if (t.empty()) {
    storeLocked(s, name, def ? "true" : "false");
    return def;
  }
  return parseBool(t).value_or(def);
}

void Set(std::string_view name, std::string_view value) {
  auto& s = state();
  std::lock_guard g(s.mu);
  storeLocked(s, name, std::string(value));
}

void SetInt64(std::string_view name, int64_t value) {
  auto& s = state();
  std::lock_guard g(s.mu);
  storeLocked(s, name, fmt::format("{}", value));
}

void SetInt(std::string_view name, int64_t value) { SetInt64(name, value); }

void SetBool(std::string_view name, bool value) {
  auto& s = state();
  std::lock_guard g(s.mu);
  storeLocked(s, name, value ? "true" : "false");
}

void Remove(std::string_view name) {
  auto& s = state();
  std::lock_guard g(s.mu);
  if (auto it = s.cache.find(name); it != s.cache.end()) s.cache.erase(it);
  // Marked even when the cache lacks the name, so Flush also deletes a row added to the table
  // after the load.
  if (!s.changed.contains(name)) s.changed.emplace(name);
}

Result<void> Flush() {
  auto& s = state();
  std::lock_guard g(s.mu);
  if (!s.db) return Err("db is nil");
  auto tx = s.db->Begin();
  if (!tx) return std::unexpected(tx.error());
  // The set has no fixed order, which is harmless because each name touches its own row and all
  // share one transaction.
  for (const auto& name : s.changed) {
    // A delete that fails would leave the old row beside the new one (or
    // keep a removed setting), so it ends the flush like a failed insert.
    auto del = (*tx)->Exec("delete from tbl_props where f_name=?", {std::string_view(name)});
    if (!del) {
      (void)(*tx)->Rollback();
      return std::unexpected(del.error());
    }
    auto it = s.cache.find(name);
    // A removed name needs only the delete above.
    if (it == s.cache.end()) continue;
    auto ins = (*tx)->Exec("insert into tbl_props(f_name, f_value) values(?, ?)",
                           {std::string_view(name), std::string_view(it->second)});
    if (!ins) {
      (void)(*tx)->Rollback();
      return std::unexpected(ins.error());
    }
  }
  return (*tx)->Commit();
}

}  // namespace nuvaro::props
