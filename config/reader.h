#pragma once
// The general reader behind the configuration: a YAML file as a flat map of
// lower-case dotted keys, environment overrides, ${NAME} expansion and the
// lenient conversions of a value to a bool, an int or a duration. It knows
// no key of the record; config.cpp holds those. Package-private.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace nuvaro::config::reader {

// One value of the file or the environment.
struct Val {
  enum class Kind { Null, Text, List };
  Kind kind = Kind::Null;
  std::string text;
  // Unquoted in the file, so it may stand for a number or a boolean. Texts from
  // the environment are never plain.
  bool plain = false;
  // A list: its items, when every item is a text (or a number written as one).
  std::vector<std::string> items;
  bool itemsAreTexts = true;
};

// Every key that does not hold a map, by its lower-case dotted name.
using Leaves = std::map<std::string, Val>;

// Reads a YAML file (the extension must say so). A key written twice (in any
// letter case) replaces what the first one said; an empty map leaves no key.
Result<Leaves> ReadFile(const std::string& path);

// The automatic environment name of a key: db.userpw -> DB_USERPW.
std::string AutoEnvName(std::string_view key);

// Overrides every key present and every key of explicitNames (lower-case key
// -> an additional variable) by its automatic name, else by its explicit
// name. A variable set to the empty text counts as not set; an override is
// always text.
void ApplyEnv(Leaves& leaves, const std::map<std::string, std::string_view>& explicitNames);

// Replaces every text value by its expansion, shell style: ${NAME} and $NAME
// become the variable's value (empty when unset). Lists are not expanded.
void ExpandAll(Leaves& leaves);

// Whether some key below key (key.x, key.x.y, ...) holds a value.
bool HasValueBelow(const Leaves& leaves, std::string_view key);

// The conversions of a value bound for a field of that type. Errors name the
// value: cannot parse "x" as bool / int, or the duration parser's own.
Result<bool> ToBool(const Val& v);
Result<int64_t> ToInt(const Val& v);
// A duration ("36h", "10s", "7d"), a byte size ("1KB") or a number of
// nanoseconds ("90"), in nanoseconds.
Result<int64_t> ToDuration(const Val& v);
// A list of texts: a list in the file, or a text whose items are separated by
// commas or blanks (the form an environment variable gives).
Result<std::vector<std::string>> ToList(const Val& v);

}  // namespace nuvaro::config::reader
