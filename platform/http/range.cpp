/*
 * Reads the list after "bytes=" one comma-separated item at a time. An item is a suffix, an open
 * range or a closed one; whatever part of it lies in the body goes to out as a start and a length.
 * Invalid returns at once and leaves in out the ranges already appended.
 */
#include "platform/http/range.h"

#include <algorithm>

#include "platform/http/util.h"
#include "platform/strings/strings.h"

namespace nuvaro::http {

RangeResult ParseRanges(std::string_view s, uint64_t size, std::vector<Range>* out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) return RangeResult::Invalid;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = strings::Trim(s.substr(0, comma), " \t");
    // Blank items are skipped: "bytes=0-1,,3-4" gives two ranges.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeResult::Invalid;
      std::string_view a = strings::Trim(ra.substr(0, dash), " \t"), b = strings::Trim(ra.substr(dash + 1), " \t");
      Range r;
      if (a.empty()) {
        // The last b bytes.
        auto n = util::ParseDecimal(b);
        if (!n) return RangeResult::Invalid;
        if (*n == 0 || size == 0) {
          no_overlap = true;
        } else {
          // With size 100, "-30" starts at 70 and "-500" is cut to the whole body.
          uint64_t k = std::min(*n, size);
          r.start = size - k;
          r.length = k;
          out->push_back(r);
        }
      } else {
        auto first = util::ParseDecimal(a);
        if (!first) return RangeResult::Invalid;
        if (*first >= size) {
          no_overlap = true;
        } else {
          r.start = *first;
          if (b.empty()) {
            r.length = size - r.start;
          } else {
            auto last = util::ParseDecimal(b);
            if (!last || *last < r.start) return RangeResult::Invalid;
            // last is inclusive: with size 100, "90-200" is cut to 90-99, length 10. size is at
            // least 1 here, since first lies below it, so size - 1 cannot wrap.
            uint64_t l = std::min(*last, size - 1);
            r.length = l - r.start + 1;
          }
          out->push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && out->empty()) return RangeResult::NoOverlap;
  return RangeResult::Ok;
}

}  // namespace nuvaro::http
