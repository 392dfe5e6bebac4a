#pragma once
// Text helpers that every package needs the same way: ASCII case folding
// (locale-independent, so "I" never folds to a dotless "ı"), trimming, and
// the split at white space.

#include <string>
#include <string_view>
#include <vector>

namespace nuvaro::strings {

constexpr char ToLowerASCII(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpperASCII(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Equal ignoring the case of ASCII letters only: names such as modes, event
// types, header fields and column names are ASCII, and full Unicode folding
// would let look-alike letters ("İ") match.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

// s with its ASCII letters in lower (upper) case; every other byte as it was.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// s without leading and trailing white space as the Unicode tables define it
// (ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000), the text read as UTF-8.
std::string_view TrimSpace(std::string_view s);
// The fields between runs of that white space.
std::vector<std::string_view> Fields(std::string_view s);

// s without the leading and trailing bytes that occur in cutset (an HTTP
// header value's optional white space is Trim(v, " \t")).
constexpr std::string_view Trim(std::string_view s, std::string_view cutset) noexcept {
  const size_t first = s.find_first_not_of(cutset);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(cutset) - first + 1);
}

}  // namespace nuvaro::strings
