#pragma once
// The core of the multipart reader: a scanner over a buffer that finds the
// boundaries and part headers. It holds no stream and reports no Result, so
// the fuzz target builds it on its own.
//
// The caller keeps a buffer of unread body bytes and calls Next with them;
// each step says how many bytes it consumed and what they were. Every byte
// is looked at a bounded number of times: a step that consumes nothing asks
// for more bytes, and a step never leaves more than a delimiter's length
// (or a part header still being read) to be scanned again.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvaro::http::multipart {

struct PartHeader {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string form_name;  // Content-Disposition name
  std::string file_name;  // Content-Disposition filename, last path element
  // The first value of a field, letter case of the name ignored.
  std::string_view Get(std::string_view name) const;
};

// The boundary parameter of a multipart/form-data Content-Type; none when
// the type is another or the boundary is missing or invalid (1 to 70
// characters of the RFC 2046 set, not ending in a blank).
std::optional<std::string> BoundaryOf(std::string_view content_type);

// Splits a Content-Disposition value into its type and parameters
// (lower-case names, quoted values unquoted); none when malformed.
std::optional<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> ParseDisposition(
    std::string_view v);

class Scanner {
 public:
  enum class Kind {
    More,   // nothing can be decided without more bytes (or the end)
    Data,   // data of the current part (never empty)
    Part,   // a part begins; Header() holds its header
    End,    // the current part ended (its delimiter is consumed)
    Done,   // the closing delimiter: the form is over
    Error,  // malformed or cut off; ErrorText() says why
  };
  struct Step {
    Kind kind = Kind::More;
    size_t consumed = 0;    // bytes of the buffer the step used up
    std::string_view data;  // Data: the part bytes (a prefix of the buffer)
  };

  // Largest part header block accepted.
  static constexpr size_t kMaxHeader = 16 * 1024;

  explicit Scanner(std::string boundary);

  // One step over buf (the unconsumed bytes, starting where the last step's
  // consumed count ended). eof: no more bytes will come.
  Step Next(std::string_view buf, bool eof);

  const PartHeader& Header() const { return header_; }
  const std::string& ErrorText() const { return error_; }
  // Whether the error was the body ending too early.
  bool Truncated() const { return truncated_; }

 private:
  enum class State { Preamble, Headers, Body, Done, Error };
  Step fail(std::string text, bool truncated = false);
  // Inspects what follows delimiter text that ends at buf[p]: 1 = a part
  // follows, 2 = the closing delimiter, 0 = no delimiter after all, -1 =
  // more bytes needed, -2 = malformed. *end: just past the boundary line.
  int afterDelimiter(std::string_view buf, size_t p, size_t* end) const;
  Step headers(std::string_view buf, bool eof);

  std::string delim_;  // "\r\n--" + boundary
  State state_ = State::Preamble;
  bool at_start_ = true;
  size_t scanned_ = 0;  // header bytes already searched for their end
  PartHeader header_;
  std::string error_;
  bool truncated_ = false;
};

}  // namespace nuvaro::http::multipart
