#include "common/util/duration.h"

#include <array>
#include <limits>

namespace nuvaro::util {

namespace {

constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
// The largest integer part that may still take one more digit.
constexpr uint64_t kMaxBeforeDigit = kMax / 10;

struct Unit {
  std::string_view name;
  uint64_t ns;
};

// Read-only after static initialisation, so parsing needs no lock.
constexpr std::array<Unit, 10> kUnits{{
    {"ns", 1},
    {"us", 1000},
    {"\u00b5s", 1000},  // MICRO SIGN
    {"\u03bcs", 1000},  // GREEK SMALL LETTER MU
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60000000000},
    {"h", 3600000000000},
    {"d", 86400000000000},
    {"w", 604800000000000},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::unexpected<Error> invalid(std::string_view orig) {
  return Errf(ErrKind::Invalid, "time: invalid duration \"{}\"", orig);
}

}  // namespace

Result<int64_t> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return invalid(orig);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid(orig);

    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kMaxBeforeDigit) return invalid(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond the 64-bit range only cost precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > kMaxBeforeDigit) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid(orig);

    // Unit: everything up to the next number.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    const std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    if (name.empty()) return Errf(ErrKind::Invalid, "time: missing unit in duration \"{}\"", orig);
    const Unit* unit = nullptr;
    for (const auto& x : kUnits) {
      if (x.name == name) {
        unit = &x;
        break;
      }
    }
    if (unit == nullptr) {
      return Errf(ErrKind::Invalid, "time: unknown unit \"{}\" in duration \"{}\"", name, orig);
    }

    if (v > kMax / unit->ns) return invalid(orig);
    v *= unit->ns;
    if (f > 0) {
      // f < scale, so the addend stays below one unit and cannot wrap v.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->ns) / scale));
      if (v > kMax) return invalid(orig);
    }
    total += v;
    if (total > kMax) return invalid(orig);
  }
  const auto out = static_cast<int64_t>(total);
  return neg ? -out : out;
}

namespace {

// Writes the digits of v backwards ending at buf[w]; returns the new start.
size_t putInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Writes ".ddd" for the lowest prec decimal digits of v without trailing
// zeros (nothing when they are all zero) and returns v without them.
uint64_t putFrac(char* buf, size_t& w, uint64_t v, int prec) {
  bool any = false;
  for (int k = 0; k < prec; ++k) {
    const auto digit = static_cast<char>(v % 10);
    any = any || digit != 0;
    if (any) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (any) buf[--w] = '.';
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Two's complement negation in unsigned arithmetic also covers INT64_MIN.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    // Below a second: one smaller unit with a fraction, like 1.2ms.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = putFrac(buf, w, u, prec);
    w = putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = putFrac(buf, w, u, 9);
    w = putInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = putInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace nuvaro::util
