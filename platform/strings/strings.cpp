/*
 * Finds white space in UTF-8 text by comparing bytes, without decoding code points, and builds
 * both trimming and splitting on that one test. Trimming works inwards from the two ends, while
 * splitting makes one pass from the left. Both return views into the caller's bytes, so the text
 * must outlive them; the case conversions return copies.
 */
#include "platform/strings/strings.h"

namespace nuvaro::strings {

namespace {

// The length of the white-space character at the start of s, 0 when none.
size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
  if (b == 0xC2 && s.size() >= 2) {
    auto c = static_cast<unsigned char>(s[1]);
    return (c == 0x85 || c == 0xA0) ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  auto c1 = static_cast<unsigned char>(s[1]);
  auto c2 = static_cast<unsigned char>(s[2]);
  if (b == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (b == 0xE2 && c1 == 0x80) {
    if (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
    return 0;
  }
  if (b == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (b == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space character ending s, 0 when none.
size_t spaceBefore(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); n++) {
    // A suffix counts only if one character fills it: for "a\xE2\x80\x83" the lengths 1 and 2 give
    // 0, and 3 gives 3.
    size_t len = spaceAt(s.substr(s.size() - n));
    if (len == n) return n;
  }
  return 0;
}

}  // namespace

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperASCII(c);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = spaceAt(s)) s.remove_prefix(n);
  while (size_t n = spaceBefore(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no field is open, so a run of blanks adds no empty field.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = spaceAt(s.substr(i));
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    // Single bytes will do, as no white-space character starts with a continuation byte.
    i++;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace nuvaro::strings
