#pragma once
// Duration texts: "300ms", "1.5h", "2h45m", "7d", "1w" in, "1h2m3.5s" out.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace nuvaro::util {

// Parses [+-](digits[.digits]unit)+ into a signed count of nanoseconds.
// Units (case-sensitive): ns, us, µs, μs, ms, s, m, h, d, w. A lone "0"
// (with or without a sign) needs no unit. Errors carry the texts
//   time: invalid duration "<in>"
//   time: missing unit in duration "<in>"
//   time: unknown unit "<unit>" in duration "<in>"
// and values beyond the signed 64-bit range are refused, never wrapped.
Result<int64_t> ParseDuration(std::string_view s);

// Largest units first: "1h2m3.5s", "2m0s", "1.5ms", "300µs", "0s", "-1m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace nuvaro::util
