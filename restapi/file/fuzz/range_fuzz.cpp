// libFuzzer target for the Range header, both readings of it: the static
// files' (several ranges, platform/http) and the downloads' (one range, or
// the whole body). Whatever the header and the body's size: nothing is read
// outside the text, every range answered is non-empty and lies inside the
// body, a refusal is only of the kinds each reader gives, and the same input
// gives the same answer again.
//
// Input: byte 0 picks the body's size, the rest is the header's value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/http/range.h"
#include "restapi/file/serve.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// Small sizes, where the edges of a short file lie, and the largest ones.
uint64_t sizeFor(uint8_t b) {
  constexpr uint64_t kMaxI64 = std::numeric_limits<int64_t>::max();
  switch (b % 8) {
    case 5:
      return kMaxI64;
    case 6:
      return kMaxI64 - 1;
    case 7:
      return std::numeric_limits<uint64_t>::max();
    default:
      return b / 8;  // 0..31
  }
}

void staticRanges(std::string_view header, uint64_t size) {
  using nuvaro::http::RangeResult;
  std::vector<nuvaro::http::Range> got;
  RangeResult r = nuvaro::http::ParseRanges(header, size, &got);
  if (r == RangeResult::Ok) {
    for (const auto& g : got) {
      check(g.length > 0 && g.start < size && g.length <= size - g.start);
    }
  } else {
    check(r == RangeResult::Invalid || r == RangeResult::NoOverlap);
    if (r == RangeResult::NoOverlap) check(got.empty());
  }
  std::vector<nuvaro::http::Range> again;
  check(nuvaro::http::ParseRanges(header, size, &again) == r && again.size() == got.size());
}

void downloadRange(std::string_view header, uint64_t usize) {
  if (usize > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return;
  const auto size = static_cast<int64_t>(usize);
  auto r = nuvaro::restapi::file::ParseRange(header, size);
  if (!r) {
    check(r.error().Is(nuvaro::ErrKind::Invalid));
    return;
  }
  if (!*r) return;  // the whole body
  const auto& g = **r;
  check(g.offset >= 0 && g.length > 0 && g.offset < size && g.length <= size - g.offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint64_t body = sizeFor(data[0]);
  std::string_view header(reinterpret_cast<const char*>(data) + 1, size - 1);
  staticRanges(header, body);
  downloadRange(header, body);
  return 0;
}
