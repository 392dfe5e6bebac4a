/*
 * Answers a download request from a file's size and modification time, leaving the body's bytes to
 * the caller's sender. ServeRanged settles If-Modified-Since first, so a 304 goes out before any
 * range is parsed, then lets If-Range decide whether the Range header counts. ParseRange's three
 * outcomes (no range, a range, an error) become 200, 206 and 416. Status and headers are set
 * before the sender runs, because it writes the body straight after them.
 */
#include "restapi/file/serve.h"

#include <ctime>

#include <fmt/format.h>

#include "platform/strings/strings.h"

namespace nuvaro::restapi::file {

namespace {

// At most 18 digits keeps the value below 10^18, so the int64_t sum cannot overflow. A sign or an
// inner space is refused like any other non-digit.
std::optional<int64_t> parseNum(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return v;
}

}  // namespace

// A malformed header yields no range, so the whole body is served; an error is kept for
// well-formed ranges that miss the body. With size 100, "bytes=90-200" clamps last to 99 and gives
// offset 90, length 10, while "bytes=-30" gives offset 70, length 30.
Result<std::optional<ByteRange>> ParseRange(std::string_view header, int64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  header = strings::Trim(header, " \t");
  if (header.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  std::string_view spec = strings::Trim(header.substr(kUnit.size()), " \t");
  // Several ranges would need a multipart answer; the whole body serves them all.
  if (spec.find(',') != spec.npos) return std::nullopt;
  const size_t dash = spec.find('-');
  if (dash == spec.npos) return std::nullopt;
  const std::string_view a = strings::Trim(spec.substr(0, dash), " \t"),
                         b = strings::Trim(spec.substr(dash + 1), " \t");
  if (a.empty()) {
    // The last n bytes.
    auto n = parseNum(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return Err(ErrKind::Invalid, "invalid range: failed to overlap");
    const int64_t len = std::min(*n, size);
    return ByteRange{size - len, len};
  }
  auto first = parseNum(a);
  if (!first) return std::nullopt;
  int64_t last = size - 1;
  if (!b.empty()) {
    auto l = parseNum(b);
    // A reversed pair such as "5-3" counts as malformed, not as outside the body.
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, size - 1);
  }
  // This also covers an empty body, where last is -1 and the length below would come out as zero
  // or less.
  if (*first >= size) return Err(ErrKind::Invalid, "invalid range: failed to overlap");
  return ByteRange{*first, last - *first + 1};
}

std::string HTTPDate(int64_t unixSec) {
  const std::time_t t = static_cast<std::time_t>(unixSec);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  const std::string s(strings::Trim(text, " \t"));
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops after the last thing it matched, so text left over after "GMT" is refused here.
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(::timegm(&tm));
}

Result<void> ServeRanged(http::Context& c, int64_t size, int64_t mtimeSec, const SendRange& send) {
  http::ResponseWriter& w = c.Writer();
  const std::string modified = HTTPDate(mtimeSec);
  c.Header("Last-Modified", modified);
  c.Header("Accept-Ranges", "bytes");

  const std::string_view ims = c.Req().Header("If-Modified-Since");
  if (!ims.empty() && c.Req().Header("If-None-Match").empty()) {
    if (auto since = ParseHTTPDate(ims); since && mtimeSec <= *since) {
      c.Header("Content-Type", "");
      w.WriteHeader(304);
      w.WriteHeaderNow();
      return {};
    }
  }

  std::optional<ByteRange> range;
  const std::string_view rangeHdr = c.Req().Header("Range");
  // If-Range is compared as text with the Last-Modified value just built, so an entity tag or a
  // differently written date leads to the whole body.
  const std::string_view ifRange = c.Req().Header("If-Range");
  // A range holds only while the file is still the one the client has.
  if (!rangeHdr.empty() && (ifRange.empty() || strings::Trim(ifRange, " \t") == modified)) {
    auto r = ParseRange(rangeHdr, size);
    if (!r) {
      c.Header("Content-Range", fmt::format("bytes */{}", size));
      c.Data(416, "text/plain; charset=utf-8", r.error().msg);
      return {};
    }
    range = *r;
  }

  ByteRange out{0, size};
  if (range) {
    out = *range;
    // The end position is inclusive: offset 90 with length 10 of 100 reads "bytes 90-99/100".
    c.Header("Content-Range", fmt::format("bytes {}-{}/{}", out.offset, out.offset + out.length - 1, size));
    w.WriteHeader(206);
  } else {
    w.WriteHeader(200);
  }
  c.Header("Content-Length", std::to_string(out.length));
  // An empty file has nothing for the sender to write, so the headers are pushed out here instead.
  if (out.length == 0) {
    w.WriteHeaderNow();
    return {};
  }
  auto sent = send(out.offset, out.length);
  if (!sent && w.Size() > 0) {
    // Part of the body is out or gathered: let the client see it short of
    // its length, and end the connection.
    (void)w.Flush();
    w.CloseAfter();
  }
  return sent;
}

}  // namespace nuvaro::restapi::file
