// libFuzzer target for the multipart scanner, built with clang (see
// scripts/test.sh). Whatever the body: no read outside the buffer, every
// step makes progress or asks for bytes it can get, the unconsumed rest
// stays bounded, and the parts come out the same however the body is split
// across reads.
//
// Input: byte 0 picks the read size, byte 1 the boundary, the rest is the
// body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/multipart_scan.h"

namespace {

using nuvaro::http::multipart::Scanner;

struct Out {
  std::vector<std::string> data;
  std::vector<std::vector<std::pair<std::string, std::string>>> headers;
  std::vector<std::string> names;
  std::string error;
  bool truncated = false;
  bool done = false;
  bool operator==(const Out&) const = default;
};

void check(bool ok) {
  if (!ok) abort();
}

Out run(std::string_view body, const std::string& boundary, size_t chunk) {
  Scanner sc(boundary);
  std::string buf;
  size_t fed = 0;
  Out o;
  bool in_part = false;
  for (;;) {
    bool eof = fed == body.size();
    auto st = sc.Next(buf, eof);
    check(st.consumed <= buf.size());
    switch (st.kind) {
      case Scanner::Kind::More:
        if (st.consumed == 0) {
          check(!eof);
          size_t k = std::min(chunk, body.size() - fed);
          buf.append(body.substr(fed, k));
          fed += k;
        }
        break;
      case Scanner::Kind::Data:
        check(in_part && !st.data.empty() && st.data.data() == buf.data() && st.data.size() == st.consumed);
        o.data.back().append(st.data);
        break;
      case Scanner::Kind::Part:
        check(!in_part);
        in_part = true;
        o.data.emplace_back();
        o.headers.push_back(sc.Header().fields);
        o.names.push_back(sc.Header().form_name + "|" + sc.Header().file_name);
        break;
      case Scanner::Kind::End:
        check(in_part);
        in_part = false;
        break;
      case Scanner::Kind::Done:
        check(!in_part);
        o.done = true;
        return o;
      case Scanner::Kind::Error:
        o.error = sc.ErrorText();
        o.truncated = sc.Truncated();
        return o;
    }
    buf.erase(0, st.consumed);
    // Only a part header in the making, or a delimiter with its padding,
    // ever waits for more bytes.
    check(buf.size() <= Scanner::kMaxHeader + chunk + 2048);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const std::string kBoundaries[] = {"b", "XyZ-b0und", "a b:c", "--",
                                            "0123456789012345678901234567890123456789"};
  size_t chunk = 1 + data[0] % 17;
  const std::string& boundary = kBoundaries[data[1] % 5];
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  Out whole = run(body, boundary, body.size() + 1);
  check(run(body, boundary, chunk) == whole);
  check(run(body, boundary, 1) == whole);

  // The header parsers take any text.
  (void)nuvaro::http::multipart::BoundaryOf(body);
  (void)nuvaro::http::multipart::ParseDisposition(body);
  return 0;
}
