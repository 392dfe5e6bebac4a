/*
 * Turns a YAML file into a flat map from lower-case dotted keys to values, lets environment
 * variables override it, and converts single values to typed results. ReadFile builds the map,
 * ApplyEnv and ExpandAll change it in place, and the To functions read one value at a time. The
 * plain flag, set only for unquoted, untagged YAML scalars, lets ToBool and ToInt accept more
 * spellings. Running ExpandAll after ApplyEnv also expands "$" in values taken from the
 * environment; the reverse order leaves those as they are.
 */
#include "config/reader.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/file/file.h"
#include "common/util/duration.h"
#include "platform/path/path.h"
#include "platform/strings/strings.h"

namespace nuvaro::config::reader {

namespace {

// Drops key and everything below it: a key written twice (in any letter case)
// replaces what the first one said.
void eraseUnder(Leaves& out, const std::string& key) {
  out.erase(key);
  // The dot keeps siblings apart: erasing "db" drops "db.host" but not "dbname". Keys sharing a
  // prefix sit together in the sorted map, so the loop can stop at the first mismatch.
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
    // Must run before the value is stored. With "a: {x: 1}" followed by "A: 5", "a.x" goes away
    // and only "a" = 5 remains.
    eraseUnder(out, key);
    const YAML::Node& v = kv.second;
    switch (v.Type()) {
      case YAML::NodeType::Map:
        flatten(v, key, out);
        break;
      case YAML::NodeType::Scalar:
        // yaml-cpp gives the tag "?" to an unquoted scalar without a tag of its own, so 1.5 is
        // plain and "1.5" in quotes is not.
        out[key] = Val{Val::Kind::Text, v.Scalar(), v.Tag() == "?"};
        break;
      case YAML::NodeType::Sequence: {
        Val list{Val::Kind::List, "", false};
        for (const auto& item : v) {
          if (!item.IsScalar()) {
            // One nested or null item marks the whole list. Reading still succeeds; the error
            // appears only when ToList is asked for this key.
            list.itemsAreTexts = false;
            break;
          }
          list.items.push_back(item.Scalar());
        }
        out[key] = std::move(list);
        break;
      }
      default:
        out[key] = Val{};
        break;
    }
  }
}

}  // namespace

// The file's format follows its extension; only YAML is read.
Result<Leaves> ReadFile(const std::string& cfgPath) {
  // Only the last path component is searched, so a dot in a directory name is not taken for an
  // extension. The comparison is case-sensitive: "app.YAML" is refused.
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
  // An empty file, or one with only comments, parses as null and gives an empty map, not an error.
  if (root.IsNull()) return out;
  if (!root.IsMap()) return Err("yaml: the top level is not a map");
  try {
    flatten(root, "", out);
  } catch (const YAML::Exception& e) {
    return Errf("yaml: {}", e.what());
  }
  return out;
}

namespace {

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
  // s must not be empty; expandEnv makes sure a character follows the "$". Between braces any
  // characters are accepted as a name, so "${a-b}" looks up "a-b".
  if (s[0] == '{') {
    if (s.size() > 2 && isSpecialVar(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // Width 1 covers the "{" alone, so the text after it stays: "${abc" becomes "abc".
    return {{}, 1};  // "${" never closed: drop those two
  }
  if (isSpecialVar(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && isNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

// Copies the stretches between variables and puts values in their place; an unset variable becomes
// nothing. Values go straight to the output and are not scanned again, so a "$" inside one stays.
std::string expandEnv(std::string_view s) {
  if (s.find('$') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    // A "$" at the very end is not a variable; the final append copies it with the rest.
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(start, j - start));
    const auto [name, width] = varName(s.substr(j + 1));
    if (name.empty() && width == 0) {
      out.push_back('$');
    } else if (!name.empty()) {
      if (const char* v = std::getenv(std::string(name).c_str())) out.append(v);
    }
    // For "a${X}b", j is 1 and width is 3, so j becomes 4 and start 5, where the "b" begins. The
    // loop's own increment then moves j to 5 as well.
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
  // Needs a character after the prefix, so "0x" alone stays in base 10 and fails on the "x". A
  // leading zero by itself changes nothing: "010" is 10.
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
  // The negative range reaches one further than the positive one, so the limit depends on the
  // sign.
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
    // Tests before multiplying, so acc cannot overflow. For "9223372036854775808" the last step
    // has acc 922337203685477580 and d 8; (limit - 8) / 10 is 922337203685477579, which is
    // smaller, so the number is refused.
    if (acc > (limit - d) / base) return std::nullopt;
    acc = acc * base + d;
  }
  // 2^63 does not fit in int64_t, so the smallest value is returned directly instead of being
  // negated.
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
  // Digits on either side of the point are enough: "1." and ".5" pass, "." does not.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The scan above has already kept out forms strtod would take, such as "inf", "nan" and hex. A
  // huge exponent like 1e999 still gives infinity, which truncToInt refuses.
  return std::strtod(std::string(s).c_str(), nullptr);
}

// Whole part of d when it fits in 64 bits.
std::optional<int64_t> truncToInt(double d) {
  // The upper bound is exclusive because 2^63 is exact as a double while the largest int64_t is
  // not. Casting a value outside this range would be undefined.
  if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

bool isPlainTrue(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }
bool isPlainFalse(std::string_view s) { return s == "false" || s == "False" || s == "FALSE"; }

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
  // Each round takes one number and its unit. "1GB512MB" adds 1073741824 and 536870912 to give
  // 1610612736.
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
    // A number without a unit, or with an unknown one, fails the whole text.
    if (mult == 0) return std::nullopt;
    total += g * mult;
  }
  return truncToInt(neg ? -total : total);
}

}  // namespace

Result<bool> ToBool(const Val& v) {
  // Runs first and for quoted text too, so "1", "t" and empty text work whatever the plain flag
  // says. A 2 is true only when plain; quoted or from the environment it is an error.
  if (auto b = parseBool(v.text)) return *b;
  if (v.plain) {
    if (auto i = parseInt(v.text)) return *i != 0;
    if (auto f = parseFloat(v.text)) return *f != 0;
  }
  return Errf("cannot parse \"{}\" as bool", v.text);
}

Result<int64_t> ToInt(const Val& v) {
  // Integer text is accepted quoted or not. Only plain values go on to the fallbacks, where true
  // gives 1 and 1e3 gives 1000, while 1.9 and -1.9 lose their fraction and give 1 and -1.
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

// A text bound for a duration field: a duration ("36h", "10s", "7d"), a byte
// size ("1KB") or a number of nanoseconds ("90").
Result<int64_t> ToDuration(const Val& v) {
  // The lower-case copy only picks the branch; the parsers get the original text.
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
  return ToInt(v);
}

// Text is split on commas and whitespace, and empty pieces are dropped: "a, b" gives "a" and "b".
// This lets an environment variable stand in for a YAML list.
Result<std::vector<std::string>> ToList(const Val& v) {
  if (v.kind == Val::Kind::List) {
    if (!v.itemsAreTexts) return Err("cannot parse a list of lists or maps as list");
    return v.items;
  }
  std::vector<std::string> out;
  size_t i = 0;
  while (i < v.text.size()) {
    const size_t end = v.text.find_first_of(", \t\n\r", i);
    const size_t stop = end == std::string::npos ? v.text.size() : end;
    if (stop > i) out.push_back(v.text.substr(i, stop - i));
    i = stop + 1;
  }
  return out;
}

// "db.host" becomes "DB_HOST".
std::string AutoEnvName(std::string_view key) {
  std::string n = strings::ToUpperASCII(key);
  for (auto& c : n) {
    if (c == '.') c = '_';
  }
  return n;
}

void ApplyEnv(Leaves& leaves, const std::map<std::string, std::string_view>& explicitNames) {
  // Collected up front because the loop below inserts into leaves. Keys missing from the file are
  // looked up only if they are in explicitNames.
  std::set<std::string> keys;
  for (const auto& [k, v] : leaves) keys.insert(k);
  for (const auto& [k, name] : explicitNames) keys.insert(k);
  for (const auto& key : keys) {
    const char* v = envValue(AutoEnvName(key));
    // The automatic name wins; the explicit one is tried only when that is unset or empty.
    if (v == nullptr) {
      if (auto it = explicitNames.find(key); it != explicitNames.end()) v = envValue(std::string(it->second));
    }
    // Replaces whatever was there, lists included. The value is not plain, so ToInt refuses "1.5"
    // from the environment though it takes an unquoted 1.5 from the file.
    if (v != nullptr) leaves[key] = Val{Val::Kind::Text, v, false};
  }
}

// List items are left unexpanded. The plain flag survives, so an unquoted $PORT is still converted
// as a plain value.
void ExpandAll(Leaves& leaves) {
  for (auto& [k, v] : leaves) {
    if (v.kind == Val::Kind::Text) v.text = expandEnv(v.text);
  }
}

// Looks strictly below key: a value at key itself does not count, and neither do keys below it
// that hold only null.
bool HasValueBelow(const Leaves& leaves, std::string_view key) {
  const std::string prefix = std::string(key) + ".";
  for (auto it = leaves.lower_bound(prefix); it != leaves.end() && it->first.starts_with(prefix); ++it) {
    if (it->second.kind != Val::Kind::Null) return true;
  }
  return false;
}

}  // namespace nuvaro::config::reader
