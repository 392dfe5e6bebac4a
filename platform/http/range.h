#pragma once
// The Range header of a request for a body whose size is known, as the
// static files answer it: several ranges may be asked; "bytes=" is the only
// unit.

#include <cstdint>
#include <string_view>
#include <vector>

namespace nuvaro::http {

struct Range {
  uint64_t start = 0, length = 0;
};

enum class RangeResult {
  Ok,         // out holds the ranges that lie in the body (maybe none)
  Invalid,    // another unit, or a range that is no "first-last" / "-suffix"
  NoOverlap,  // every range asked lies past the end of the body
};

// Appends to out each range of header that overlaps a body of size bytes,
// cut to the body, in the order asked. A range that starts past the end is
// left out; ranges are not merged.
RangeResult ParseRanges(std::string_view header, uint64_t size, std::vector<Range>* out);

}  // namespace nuvaro::http
