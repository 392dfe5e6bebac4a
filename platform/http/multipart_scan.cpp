/*
 * Splits a multipart/form-data body into parts, step by step, over a buffer the caller owns. Next
 * searches for the delimiter and moves the state from preamble to headers to body and back to
 * headers, until the closing delimiter or an error, both of which are final. The headers step
 * parses a part's header block and takes the form and file names from it. Data steps return views
 * into the caller's buffer, so they last only as long as those bytes stay in place. Content-Type
 * and Content-Disposition share one parameter parser.
 */
#include "platform/http/multipart_scan.h"

#include <cstring>

#include "platform/strings/strings.h"

namespace nuvaro::http::multipart {

namespace {

// Bytes from 0x80 up fail the range test whether char is signed (negative) or not (above 127). NUL
// fails it too, which matters because strchr would match it against the terminator.
bool isTokenChar(char c) {
  if (c <= ' ' || c >= 127) return false;
  return !strchr("()<>@,;:\\\"/[]?={}", c);
}

// Parameters of a header value: "; name=value" with token or quoted values.
// pos is just after the type. false when malformed.
bool parseParams(std::string_view v, size_t pos, std::vector<std::pair<std::string, std::string>>* out) {
  for (;;) {
    while (pos < v.size() && (v[pos] == ' ' || v[pos] == '\t')) ++pos;
    if (pos == v.size()) return true;
    if (v[pos] != ';') return false;
    ++pos;
    while (pos < v.size() && (v[pos] == ' ' || v[pos] == '\t')) ++pos;
    if (pos == v.size()) return true;  // a trailing ";" is tolerated
    size_t start = pos;
    while (pos < v.size() && isTokenChar(v[pos])) ++pos;
    if (pos == start) return false;
    std::string name = strings::ToLowerASCII(v.substr(start, pos - start));
    while (pos < v.size() && (v[pos] == ' ' || v[pos] == '\t')) ++pos;
    if (pos == v.size() || v[pos] != '=') return false;
    ++pos;
    while (pos < v.size() && (v[pos] == ' ' || v[pos] == '\t')) ++pos;
    std::string value;
    if (pos < v.size() && v[pos] == '"') {
      ++pos;
      bool closed = false;
      while (pos < v.size()) {
        char c = v[pos++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so a\"b gives a"b and the quote doesn't
        // end the value. A backslash at the very end leaves the value unclosed, which is
        // malformed.
        if (c == '\\' && pos < v.size()) c = v[pos++];
        value.push_back(c);
      }
      if (!closed) return false;
    } else {
      // An unquoted value stops at the first non-token character, and the next round accepts just
      // blanks or ";" there: boundary=a:b is refused, while boundary="a:b" passes.
      size_t vs = pos;
      while (pos < v.size() && isTokenChar(v[pos])) ++pos;
      if (pos == vs) return false;
      value.assign(v.substr(vs, pos - vs));
    }
    for (const auto& p : *out)
      if (p.first == name) return false;  // a parameter given twice is ambiguous
    out->emplace_back(std::move(name), std::move(value));
  }
}

bool validBoundary(std::string_view b) {
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  for (char c : b) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (!strchr("'()+_,-./:=? ", c)) return false;
  }
  return true;
}

}  // namespace

// The view points into fields. An absent field and one with an empty value look the same to the
// caller.
std::string_view PartHeader::Get(std::string_view name) const {
  for (const auto& f : fields)
    if (strings::EqualFoldASCII(f.first, name)) return f.second;
  return {};
}

std::optional<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> ParseDisposition(
    std::string_view v) {
  v = strings::Trim(v, " \t");
  size_t pos = 0;
  while (pos < v.size() && isTokenChar(v[pos])) ++pos;
  if (pos == 0) return std::nullopt;
  std::string type = strings::ToLowerASCII(v.substr(0, pos));
  std::vector<std::pair<std::string, std::string>> params;
  if (!parseParams(v, pos, &params)) return std::nullopt;
  return std::make_pair(std::move(type), std::move(params));
}

std::optional<std::string> BoundaryOf(std::string_view content_type) {
  std::string_view v = strings::Trim(content_type, " \t");
  size_t slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  size_t pos = slash + 1;
  while (pos < v.size() && isTokenChar(v[pos])) ++pos;
  // Compares the whole type token, so a longer subtype that merely begins with form-data doesn't
  // match.
  if (!strings::EqualFoldASCII(v.substr(0, pos), "multipart/form-data")) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> params;
  if (!parseParams(v, pos, &params)) return std::nullopt;
  for (auto& p : params)
    if (p.first == "boundary" && validBoundary(p.second)) return std::move(p.second);
  return std::nullopt;
}

// The line end before a boundary belongs to the delimiter, not to the data: with boundary abc,
// "1\r\n--abc" holds the one data byte "1".
Scanner::Scanner(std::string boundary) : delim_("\r\n--" + boundary) {}

// Consumes nothing and leaves the scanner in the Error state, so later calls to Next repeat the
// error with its first text.
Scanner::Step Scanner::fail(std::string text, bool truncated) {
  state_ = State::Error;
  error_ = std::move(text);
  truncated_ = truncated;
  return {Kind::Error, 0, {}};
}

int Scanner::afterDelimiter(std::string_view buf, size_t p, size_t* end) const {
  if (p >= buf.size()) return -1;
  char c = buf[p];
  if (c == '-') {
    if (p + 1 >= buf.size()) return -1;
    // One dash followed by something else is part data: "--abc-z" is no delimiter for boundary
    // abc.
    if (buf[p + 1] != '-') return 0;
    *end = p + 2;
    return 2;
  }
  if (c != ' ' && c != '\t' && c != '\r') return 0;
  // Transport padding, then the line end.
  size_t start = p;
  while (p < buf.size() && (buf[p] == ' ' || buf[p] == '\t')) {
    ++p;
    // 1024 blanks pass, the 1025th is malformed. The padding is scanned again from its start
    // whenever more bytes arrive, so the cap bounds that work and the bytes the caller must hold.
    if (p - start > 1024) return -2;
  }
  if (p >= buf.size()) return -1;
  if (buf[p] != '\r') return -2;
  if (p + 1 >= buf.size()) return -1;
  if (buf[p + 1] != '\n') return -2;
  *end = p + 2;
  return 1;
}

Scanner::Step Scanner::headers(std::string_view buf, bool eof) {
  size_t end;
  if (buf.size() >= 2 && buf[0] == '\r' && buf[1] == '\n') {
    end = 0;  // no header lines at all
  } else {
    // The blank line may straddle two calls, so the search backs up by three bytes: after 10 bytes
    // searched it resumes at 7.
    size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
    size_t f = std::string_view::npos;
    if (buf.size() >= 4) {
      const void* hit = memmem(buf.data() + from, buf.size() - from, "\r\n\r\n", 4);
      if (hit) f = static_cast<size_t>(static_cast<const char*>(hit) - buf.data());
    }
    if (f == std::string_view::npos) {
      // Tested before eof, so an oversized header is reported as too large even when the body also
      // ends here.
      if (buf.size() > kMaxHeader) return fail("multipart: part header too large");
      if (eof) return fail("multipart: unexpected EOF in part header", true);
      scanned_ = buf.size();
      return {Kind::More, 0, {}};
    }
    // Keeps the line end of the last header line, so the find below hits for every line. For "A:
    // b\r\n\r\n" f is 4, end is 6 and the step consumes 8.
    end = f + 2;
  }
  if (end > kMaxHeader) return fail("multipart: part header too large");
  header_ = PartHeader{};
  std::string_view block = buf.substr(0, end);
  while (!block.empty()) {
    size_t nl = block.find("\r\n");
    std::string_view line = block.substr(0, nl);
    block.remove_prefix(nl + 2);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') return fail("multipart: folded part header line");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("multipart: malformed part header line");
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!isTokenChar(c)) return fail("multipart: malformed part header line");
    header_.fields.emplace_back(std::string(name), std::string(strings::Trim(line.substr(colon + 1), " \t")));
  }
  std::string_view cd = header_.Get("Content-Disposition");
  if (!cd.empty()) {
    // A malformed Content-Disposition doesn't fail the part; both names just stay empty.
    auto d = ParseDisposition(cd);
    if (d) {
      for (auto& [k, v] : d->second) {
        if (k == "name") header_.form_name = v;
        if (k == "filename") {
          // Only the last element: a client's folder names mean nothing here.
          size_t s = v.find_last_of("/\\");
          header_.file_name = s == std::string::npos ? v : v.substr(s + 1);
        }
      }
    }
  }
  state_ = State::Body;
  scanned_ = 0;
  // The blank line is consumed here, so a part without data still needs a line end of its own
  // before the next boundary.
  return {Kind::Part, end + 2, {}};
}

Scanner::Step Scanner::Next(std::string_view buf, bool eof) {
  if (state_ == State::Error) return {Kind::Error, 0, {}};
  if (state_ == State::Done) return {Kind::Done, 0, {}};
  if (state_ == State::Headers) return headers(buf, eof);

  // The first boundary may open the body without a line end before it.
  if (at_start_) {
    std::string_view first(delim_.data() + 2, delim_.size() - 2);
    // The buffer is still a mere beginning of the boundary text (or empty), so it can't be told
    // from a preamble yet.
    if (buf.size() < first.size() && first.substr(0, buf.size()) == buf) {
      if (eof) return fail("multipart: NextPart: EOF", true);
      return {Kind::More, 0, {}};
    }
    if (buf.substr(0, first.size()) == first) {
      size_t end = 0;
      int r = afterDelimiter(buf, first.size(), &end);
      if (r == -1) {
        if (eof) return fail("multipart: NextPart: EOF", true);
        return {Kind::More, 0, {}};
      }
      if (r == -2) return fail("multipart: malformed boundary line");
      // With r == 0 the boundary text goes on, so this is a preamble and the ordinary search below
      // takes over.
      if (r > 0) {
        at_start_ = false;
        state_ = r == 2 ? State::Done : State::Headers;
        scanned_ = 0;
        return {r == 2 ? Kind::Done : Kind::More, end, {}};
      }
    }
    at_start_ = false;
  }

  size_t from = 0;
  for (;;) {
    const void* hit = nullptr;
    if (from + delim_.size() <= buf.size())
      hit = memmem(buf.data() + from, buf.size() - from, delim_.data(), delim_.size());
    if (!hit) break;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - buf.data());
    size_t end = 0;
    int r = afterDelimiter(buf, at + delim_.size(), &end);
    if (r == 0) {
      from = at + 1;  // the boundary text goes on: it is data
      continue;
    }
    // Holds even when the delimiter is undecided or malformed: the bytes before it go out first,
    // and the next call meets it at offset 0.
    if (at > 0) {
      // What comes before the delimiter is settled either way.
      if (state_ == State::Body) return {Kind::Data, at, buf.substr(0, at)};
      return {Kind::More, at, {}};
    }
    if (r == -1) {
      if (eof) return fail("multipart: unexpected EOF", true);
      return {Kind::More, 0, {}};
    }
    if (r == -2) return fail("multipart: malformed boundary line");
    bool body = state_ == State::Body;
    state_ = r == 2 ? State::Done : State::Headers;
    scanned_ = 0;
    // After a closing delimiter the part still gets its End first; the next call then returns Done
    // from the state, consuming nothing.
    if (body) return {Kind::End, end, {}};
    return {r == 2 ? Kind::Done : Kind::More, end, {}};
  }
  if (eof) {
    // No delimiter can come any more: what is left belongs to the part,
    // which then fails as cut off.
    if (state_ == State::Body && !buf.empty()) return {Kind::Data, buf.size(), buf};
    if (state_ == State::Body) return fail("multipart: unexpected EOF", true);
    return fail("multipart: NextPart: EOF", true);
  }
  // A delimiter can only begin in the last delim-1 bytes: all before them
  // is settled.
  size_t keep = delim_.size() - 1;
  size_t safe = buf.size() > keep ? buf.size() - keep : 0;
  if (safe == 0) return {Kind::More, 0, {}};
  if (state_ == State::Body) return {Kind::Data, safe, buf.substr(0, safe)};
  return {Kind::More, safe, {}};
}

}  // namespace nuvaro::http::multipart
