#pragma once
// Small text helpers of the HTTP package (internal).

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace nuvaro::http::util {

// Percent-decodes a path: none for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Percent-decodes a query key or value ('+' is a blank): none when malformed.
std::optional<std::string> QueryUnescape(std::string_view s);
// Percent-encodes everything of a path but unreserved characters and "/".
std::string PathEscape(std::string_view s);
// & < > " ' as HTML entities.
std::string HTMLEscape(std::string_view s);

// "ip" of "ip:port", "v6" of "[v6]:port".
std::string_view HostOf(std::string_view addr);
// What a peer's connections count under for the share of one address: an
// IPv4 address itself, an IPv6 one by its /64, since one host commonly has a
// whole /64 to pick its addresses from (a zone is dropped; an IPv4-mapped
// one counts as its IPv4 address). Empty for text that is no address.
std::string ShareKey(std::string_view host);

// A number of plain decimal digits, as Content-Length and Range have them:
// none for anything else (a sign, blanks, nothing) or a value past 2^64-1.
std::optional<uint64_t> ParseDecimal(std::string_view s);

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate(time_t t);
// The three date forms HTTP/1.1 accepts; none when unparseable.
std::optional<time_t> ParseHTTPDate(std::string_view s);

}  // namespace nuvaro::http::util
