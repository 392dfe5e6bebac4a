/*
 * Holds ParseDuration and FormatDuration to exact values and exact error texts. Tables of inputs
 * cover the grammar, the units and the limits of a signed 64-bit count of nanoseconds, with a
 * further test that derives the limit of each unit by division. The last test joins the two
 * functions by parsing what the formatter wrote.
 */
#include "common/util/duration.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace nuvaro::util {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t kS = 1000000000;
constexpr int64_t kMin = 60 * kS;
constexpr int64_t kH = 60 * kMin;
constexpr int64_t kD = 24 * kH;
// The largest magnitude the parser accepts for either sign, since it reads the digits as a
// positive number and applies the sign last. INT64_MIN is therefore refused as input, though the
// formatter can print it.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// These helpers build the complete message, so a change to the wording in ParseDuration has to be
// made here as well.
std::string invalid(const std::string& in) { return "time: invalid duration \"" + in + "\""; }
std::string missing(const std::string& in) { return "time: missing unit in duration \"" + in + "\""; }
// u is the unit text exactly as read, up to the next digit or dot, so it can hold a space or a
// sign, as in "h " from "1h 30m".
std::string unknown(const std::string& u, const std::string& in) {
  return "time: unknown unit \"" + u + "\" in duration \"" + in + "\"";
}

struct Case {
  std::string in;
  int64_t want;     // when err is empty
  std::string err;  // the whole error text
};

// The overflow rows each reach a different check. 30501w is 18447004800000000000 ns, which wraps
// past 2^64 to about three days, so testing the product afterwards would accept it; the parser
// compares the count with kMax / unit first. In 15250w1w both groups fit and only their sum is too
// large. For 1.5.5s the second dot ends an empty unit name, hence a missing unit and not an
// invalid number.
TEST(ParseDuration, Table) {
  const Case cases[] = {
      // A lone zero needs no unit, with or without a sign.
      {"0", 0, ""},
      {"+0", 0, ""},
      {"-0", 0, ""},
      // Groups, fractions and the two extra units.
      {"1.5h", 90 * kMin, ""},
      {"1h30m", 90 * kMin, ""},
      {"2h45m", 2 * kH + 45 * kMin, ""},
      {"2d", 48 * kH, ""},
      {"7d", 7 * kD, ""},
      {"1w", 7 * kD, ""},
      {"1w2d", 9 * kD, ""},
      {".5s", 500000000, ""},
      {"1.s", kS, ""},
      {"300ms", 300000000, ""},
      {"300ns", 300, ""},
      {"1.9ns", 1, ""},  // fractions of the smallest unit are cut
      {"1h2m3.5s", kH + 2 * kMin + 3 * kS + kS / 2, ""},
      {"000000000000000000000001s", kS, ""},
      {"-5m", -5 * kMin, ""},
      {"+5m", 5 * kMin, ""},
      {"-1.5h", -90 * kMin, ""},
      // The three spellings of micro.
      {"300us", 300000, ""},
      {"300\u00b5s", 300000, ""},
      {"300\u03bcs", 300000, ""},
      // Digits beyond the 64-bit range only cost precision.
      {"0.1234567890123456789012s", 123456789, ""},
      {"1.00000000000000000000000000001s", kS, ""},
      // Exact upper edges.
      {"9223372036854775807ns", kMax, ""},
      {"-9223372036854775807ns", -kMax, ""},
      {"9223372036.854775807s", kMax, ""},
      {"106751d", 106751 * kD, ""},
      // Missing unit.
      {"5", 0, missing("5")},
      {"00", 0, missing("00")},
      {"-5", 0, missing("-5")},
      {"1.5.5s", 0, missing("1.5.5s")},
      {"1h5", 0, missing("1h5")},
      // Units are case-sensitive and run to the next number.
      {"5S", 0, unknown("S", "5S")},
      {"5D", 0, unknown("D", "5D")},
      {"5M", 0, unknown("M", "5M")},
      {"1h 30m", 0, unknown("h ", "1h 30m")},
      {"1s-2s", 0, unknown("s-", "1s-2s")},
      {"5sec", 0, unknown("sec", "5sec")},
      {"1\u00b5", 0, unknown("\u00b5", "1\u00b5")},
      // Invalid forms.
      {"", 0, invalid("")},
      {"+", 0, invalid("+")},
      {"-", 0, invalid("-")},
      {"s", 0, invalid("s")},
      {".s", 0, invalid(".s")},
      {"-.s", 0, invalid("-.s")},
      {"--5s", 0, invalid("--5s")},
      {" 5s", 0, invalid(" 5s")},
      // Overflow: integer part, product, fraction sum and group sum.
      {"9223372036854775808ns", 0, invalid("9223372036854775808ns")},
      {"99999999999999999999ns", 0, invalid("99999999999999999999ns")},
      {"-9223372036854775808ns", 0, invalid("-9223372036854775808ns")},
      {"106752d", 0, invalid("106752d")},
      {"9223372036.854775808s", 0, invalid("9223372036.854775808s")},
      {"9223372036854775807ns1ns", 0, invalid("9223372036854775807ns1ns")},
      {"15250w1w", 0, invalid("15250w1w")},
      // Products that would wrap around 64 bits.
      {"30501w", 0, invalid("30501w")},
      {"922337203685477580h", 0, invalid("922337203685477580h")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    if (c.err.empty()) {
      // ASSERT rather than EXPECT, because reading *got without a value is undefined. The streamed
      // error text is evaluated only on failure, when an error is present.
      ASSERT_TRUE(got.has_value()) << got.error().msg;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().msg, c.err);
    }
  }
}

// For every unit the largest whole count is accepted and one more is refused.
TEST(ParseDuration, LargestCountPerUnit) {
  const struct {
    std::string unit;
    int64_t ns;
  } units[] = {
      {"ns", 1}, {"us", 1000}, {"\u00b5s", 1000}, {"\u03bcs", 1000}, {"ms", 1000000},
      {"s", kS}, {"m", kMin},  {"h", kH},         {"d", kD},         {"w", 7 * kD},
  };
  for (const auto& u : units) {
    // Integer division gives the largest count that fits: for weeks 15250, as 15250 * 604800 s is
    // 9223200000 s and the limit lies near 9223372037 s.
    const int64_t n = kMax / u.ns;
    const std::string ok = std::to_string(n) + u.unit;
    // Adds one in unsigned arithmetic because n is kMax for ns, where a signed addition would
    // overflow. That one case is refused while its digits are read, the other units by the check
    // before multiplying.
    const std::string over = std::to_string(static_cast<uint64_t>(n) + 1) + u.unit;
    SCOPED_TRACE(ok);
    auto got = ParseDuration(ok);
    ASSERT_TRUE(got.has_value()) << got.error().msg;
    EXPECT_EQ(*got, n * u.ns);
    auto bad = ParseDuration(over);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().msg, invalid(over));
  }
}

// Hours are the largest unit written, so kMax shows 2562047h and no days or weeks. Once a larger
// unit appears, the smaller ones follow even when zero, as in 1h0m0s, while trailing zeros of a
// fraction are cut. The last row has a magnitude one above kMax, which only an unsigned value can
// hold, so its text ends in 808 instead of 807.
TEST(FormatDuration, Table) {
  const struct {
    int64_t in;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {1500000, "1.5ms"},
      {100000000, "100ms"},
      {999999999, "999.999999ms"},
      {kS, "1s"},
      {kS + 1, "1.000000001s"},
      {2 * kMin, "2m0s"},
      {kH, "1h0m0s"},
      {kH + 2 * kMin + 3 * kS + kS / 2, "1h2m3.5s"},
      {-kMin, "-1m0s"},
      {-1500000, "-1.5ms"},
      {kMax, "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.in)), c.want) << c.in;
  }
}

// What the printer writes, the parser reads back.
TEST(FormatDuration, ParsesBack) {
  // 7 * kD + 1 prints as 168h0m0.000000001s, so a single nanosecond has to survive beside a large
  // hour count. INT64_MIN has no place in this list because the parser refuses its magnitude. The
  // int64_t{} forms give the list one element type, without which it would not compile.
  for (int64_t v : {int64_t{1}, int64_t{1500}, 7 * kD + 1, -90 * kMin, kMax, -kMax}) {
    auto got = ParseDuration(FormatDuration(nanoseconds(v)));
    ASSERT_TRUE(got.has_value()) << got.error().msg;
    EXPECT_EQ(*got, v);
  }
}

}  // namespace
}  // namespace nuvaro::util
