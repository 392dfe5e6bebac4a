#pragma once
// A download as an HTTP answer from an open file whose bytes come from a
// sender: the whole file (200), one byte range (206), nothing new (304) or a
// range outside it (416), with Last-Modified and If-Range. The sender writes
// `length` bytes from `offset`: straight from the file, or decrypted from the
// container blocks that cover them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/context.h"

namespace nuvaro::restapi::file {

using SendRange = std::function<Result<void>(int64_t offset, int64_t length)>;

struct ByteRange {
  int64_t offset = 0, length = 0;
};

// The single range a Range header asks of a body of `size` bytes: none for
// the whole body (no header, another unit, several ranges), an error of kind
// Invalid when no byte of it lies inside the body.
Result<std::optional<ByteRange>> ParseRange(std::string_view header, int64_t size);

// "Mon, 02 Jan 2006 15:04:05 GMT"; and back (none when malformed).
std::string HTTPDate(int64_t unixSec);
std::optional<int64_t> ParseHTTPDate(std::string_view text);

// Answers the request. An error from the sender is returned; when it comes
// after the header went out the connection is closed after the answer, so
// the client sees a short body, never a wrong one.
Result<void> ServeRanged(http::Context& c, int64_t size, int64_t mtimeSec, const SendRange& send);

}  // namespace nuvaro::restapi::file
