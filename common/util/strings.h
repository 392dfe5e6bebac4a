#pragma once
// Small text helpers shared by packages that match names.

#include <string_view>

namespace nuvaro::util {

// Equal ignoring the case of ASCII letters only: names such as modes, event
// types and column names are ASCII, and full Unicode folding would let
// look-alike letters ("İ") match.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

static_assert(EqualFoldASCII("READ_ONLY", "read_only"));
static_assert(!EqualFoldASCII("ab", "abc"));
static_assert(!EqualFoldASCII("a_", "A-"));

}  // namespace nuvaro::util
