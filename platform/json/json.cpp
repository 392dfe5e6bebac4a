#include "platform/json/json.h"

#include <fmt/format.h>

namespace nuvaro::json {

namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

template <class J>
std::string dump(const J& j, int indent) {
  return j.dump(indent, ' ', false, kReplace);
}

// <, > and & never appear in JSON outside of texts, so escaping every one of
// them in the written form escapes exactly those inside keys and values.
std::string escapeHTML(std::string s) {
  size_t extra = 0;
  for (char c : s) {
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  if (extra == 0) return s;
  std::string out;
  out.reserve(s.size() + extra);
  for (char c : s) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Finds the deepest nesting without building anything: brackets inside texts
// do not count. Malformed text is left for the parser to report.
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool inText = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inText) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inText = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inText = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

// Builds the value as the library's own parser does, but keeps the error to
// its kind and position: the library's text quotes the bytes it read last,
// and those can be a password cut short in a request body.
template <class J>
class QuietDOM : public nlohmann::detail::json_sax_dom_parser<J> {
 public:
  explicit QuietDOM(J& root) : nlohmann::detail::json_sax_dom_parser<J>(root, false) {}

  template <class Exception>
  bool parse_error(size_t position, const std::string& token, const Exception& ex) {
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 9: ..."
    if (size_t i = what.find("] "); what.starts_with("[json.exception.") && i != std::string_view::npos)
      what.remove_prefix(i + 2);
    if (ex.id == 101) {
      std::string text(what);
      const std::string quoted = "; last read: '" + token + "'";
      if (size_t at = text.find(quoted); at != std::string::npos) text.erase(at, quoted.size());
      // Whatever is left after the marker would be input too.
      if (size_t at = text.find("; last read:"); at != std::string::npos) text.erase(at);
      error = std::move(text);
    } else if (ex.id == 406) {
      error = fmt::format("number overflow at byte {}", position);
    } else {
      error = fmt::format("invalid JSON at byte {}", position);
    }
    return nlohmann::detail::json_sax_dom_parser<J>::parse_error(position, token, ex);
  }

  std::string error;
};

template <class J>
Result<J> parse(std::string_view text) {
  if (tooDeep(text)) return Errf(ErrKind::Invalid, "exceeded max depth of {}", kMaxDepth);
  J out;
  QuietDOM<J> dom(out);
  try {
    if (J::sax_parse(text, &dom) && !dom.is_errored()) return out;
  } catch (const nlohmann::json::exception& e) {
    // Only the library's size limits throw here; their texts hold no input.
    return Err(ErrKind::Invalid, e.what());
  }
  return Err(ErrKind::Invalid, dom.error.empty() ? std::string("invalid JSON") : dom.error);
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view text) { return parse<nlohmann::json>(text); }
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) { return parse<nlohmann::ordered_json>(text); }

std::string Dump(const nlohmann::json& j) { return dump(j, -1); }
std::string Dump(const nlohmann::ordered_json& j) { return dump(j, -1); }
std::string DumpPretty(const nlohmann::json& j) { return dump(j, 2); }
std::string DumpPretty(const nlohmann::ordered_json& j) { return dump(j, 2); }
std::string DumpWeb(const nlohmann::json& j) { return escapeHTML(dump(j, -1)); }
std::string DumpWeb(const nlohmann::ordered_json& j) { return escapeHTML(dump(j, -1)); }

}  // namespace nuvaro::json
