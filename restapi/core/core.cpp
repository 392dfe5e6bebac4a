/*
 * Carries a REST request from its first log line to its answer: it makes the per-request API
 * context, reads the body, checks the bearer token, applies the access rule and writes the
 * envelope. NewRestAPI stores the context under "api" in the http context, where GetRestAPI finds
 * it again. VerifyJWT fills the identity fields that the access rules and PendingSecondFactor
 * read, so it has to run before them. The map of requests in flight is shared by all requests and
 * touched only under gSessMu.
 */
#include "restapi/core/core.h"

#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "common/ip/ip.h"
#include "common/util/duration.h"
#include "config/config.h"
#include "platform/strings/strings.h"

namespace nuvaro::restapi::core {

namespace {

// Written by Init during start-up, before any request.
logger::Log gLog;

// The requests in flight by remote address.
std::mutex gSessMu;
// The map is allocated on first use and never freed, so a request still running while static
// objects are destroyed at exit can use it. The accessor takes no lock: callers hold gSessMu for
// as long as they use the reference.
std::unordered_map<std::string, Session>& sessions() {
  static auto* m = new std::unordered_map<std::string, Session>();
  return *m;
}

constexpr std::string_view kSecretKeys[] = {"pwd", "adminPwd", "adminPW", "key", "qr", "access", "refresh"};

bool isSecretKey(std::string_view k) {
  for (auto s : kSecretKeys) {
    if (s == k) return true;
  }
  return false;
}

// Walks the value depth first. A secret key loses its whole value, whether string, number, object
// or array, so {"key": {"a": 1}} becomes {"key": "***"} and nothing below it is visited.
void maskInPlace(nlohmann::ordered_json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (isSecretKey(it.key())) {
        it.value() = "***";
      } else {
        maskInPlace(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& e : j) maskInPlace(e);
  }
}

// A percent-decoded path segment, for comparison only; the text itself when
// it holds a malformed escape.
std::string unescapeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs both hex digits inside the segment, hence i + 2 < size. "%76erify" gives 7 *
    // 16 + 6 = 118, the letter v, and so "verify"; in "a%7" the percent sign is copied as it
    // stands.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The URI with the segment after ".../totp/verify/" replaced by "***".
std::string maskTOTPCode(std::string_view uri) {
  size_t q = uri.find('?');
  std::string_view path = uri.substr(0, q);
  std::string_view rest = q == std::string_view::npos ? std::string_view{} : uri.substr(q);
  std::string out;
  out.reserve(uri.size());
  std::string prev2, prev1;  // the two decoded segments before the current one
  size_t i = 0;
  bool first = true;
  // The bound is inclusive so that the empty segment after a trailing slash is visited too and the
  // slash is written back. For "/v1/", size 4, i takes 0, 1 and 4; the last round appends the
  // second slash and an empty segment, then i becomes 5 and the loop ends.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (!first) out.push_back('/');
    first = false;
    // The names are compared in decoded form, so "/totp/%76erify/123456" is masked as well, while
    // the output keeps the other segments as they were sent.
    if (prev2 == "totp" && prev1 == "verify" && !seg.empty()) {
      out += "***";
    } else {
      out.append(seg);
    }
    prev2 = std::move(prev1);
    prev1 = unescapeSegment(seg);
    i = j + 1;
  }
  out.append(rest);
  return out;
}

}  // namespace

// ---- JSON of the envelope ------------------------------------------------

void to_json(nlohmann::ordered_json& j, const CodeMsg& m) { j = {{"code", m.Code}, {"msg", m.Msg}}; }
void to_json(nlohmann::json& j, const CodeMsg& m) { j = {{"code", m.Code}, {"msg", m.Msg}}; }

// Building from m first puts code and msg at the front, since ordered_json keeps insertion order.
// The same keys in fields are skipped, so a handler's members cannot overwrite the envelope;
// fields that are not an object add nothing.
nlohmann::ordered_json Ok(const nlohmann::ordered_json& fields, const CodeMsg& m) {
  nlohmann::ordered_json j = m;
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (it.key() == "code" || it.key() == "msg") continue;
      j[it.key()] = it.value();
    }
  }
  return j;
}

// ---- Log helpers ---------------------------------------------------------

nlohmann::ordered_json MaskSecrets(const nlohmann::ordered_json& j) {
  nlohmann::ordered_json out = j;
  maskInPlace(out);
  return out;
}

std::string LogURI(std::string_view uri) { return maskTOTPCode(uri); }

// n is a byte count. "ab한" takes 5 bytes, so a cut at 4 steps back over the continuation bytes at
// 4 and 3 to the lead byte at 2 and returns "ab". The result is a view into s and lives no longer
// than the text behind it.
std::string_view CutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  // Back off over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

nlohmann::ordered_json Session::ToMap() const {
  auto elapsed = std::chrono::steady_clock::now() - start;
  return {{"client", addr},
          {"req", method + " " + maskTOTPCode(uri)},
          {"elapsed", util::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))}};
}

// ---- Package state and the API context ------------------------------------

void Init(logger::Log log) { gLog = std::move(log); }
const logger::Log& Log() { return gLog; }

RestAPI::RestAPI(http::Context& c, logger::SessLog slog)
    : logger::SessLog(std::move(slog)), C(c), RemoteIP(c.ClientIP()), SID(c.Req().RemoteAddr()) {}

RestAPI& NewRestAPI(http::Context& c) {
  const std::string& addr = c.Req().RemoteAddr();
  logger::SessLog slog = gLog.NewSessLog(addr, true);
  {
    // An address with an entry keeps it, so a second context for the same connection does not
    // restart the elapsed time. That also means DeleteSession has to run before the connection's
    // next request, or the list would go on showing the earlier one.
    std::lock_guard g(gSessMu);
    sessions().try_emplace(addr, Session{addr, std::string(c.Req().Method()), std::string(c.Req().RequestURI()),
                                         std::chrono::steady_clock::now()});
  }
  auto api = std::make_shared<RestAPI>(c, std::move(slog));
  RestAPI& ref = *api;
  c.Set("api", std::move(api));
  gLog.Infof("stat=req[{} {}] IP={}", c.Req().Method(), LogURI(c.Req().RequestURI()), addr);
  return ref;
}

RestAPI& GetRestAPI(http::Context& c) {
  if (auto* p = c.Value<std::shared_ptr<RestAPI>>("api"); p != nullptr && *p) return **p;
  return NewRestAPI(c);
}

void DeleteSession(http::Context& c) {
  std::lock_guard g(gSessMu);
  sessions().erase(c.Req().RemoteAddr());
}

// ---- Body and records ------------------------------------------------------

namespace detail {

nlohmann::json BodyJSONForRecord(const nlohmann::json& body) {
  if (body.is_null()) return nlohmann::json::object();
  if (!body.is_object()) {
    throw std::invalid_argument(fmt::format("json: cannot unmarshal {} into the request record", body.type_name()));
  }
  return body;
}

std::string DecodeErrorText(const std::exception& e) {
  std::string_view w = e.what();
  // nlohmann's texts begin with "[json.exception.type_error.302] ".
  if (w.starts_with("[json.exception.")) {
    if (size_t i = w.find("] "); i != std::string_view::npos) w.remove_prefix(i + 2);
  }
  return std::string(w);
}

}  // namespace detail

std::optional<CodeMsg> ReadBody(RestAPI& api, std::string& body) {
  auto r = api.C.Req().ReadAll(kMaxJSONBody);
  if (!r) {
    // The rest of an oversized body stays unread: the connection cannot
    // carry another request.
    if (r.error().Is(ErrKind::Invalid)) api.C.Writer().CloseAfter();
    return CodeMsg{1, "fail to read json data, " + r.error().msg};
  }
  body = std::move(*r);
  return std::nullopt;
}

void LogRecord(RestAPI& api, const nlohmann::ordered_json& j, bool pretty, std::string_view prefix) {
  auto masked = MaskSecrets(j);
  bool empty = masked.is_object() && masked.empty();
  if (!api.Enabled(empty ? logger::DebugLevel : logger::InfoLevel)) return;
  std::string text = pretty ? json::DumpPretty(masked) : json::Dump(masked);
  if (empty) {
    api.Debugf("{}{}", prefix, text);
  } else {
    api.Infof("{}{}", prefix, text);
  }
}

// ---- Answers ---------------------------------------------------------------

void RestAPI::WriteRes(const nlohmann::ordered_json& result) {
  // The body is serialised before the status or a header is touched, so that a failure can still
  // become a complete 500 answer through WriteErr.
  std::string body;
  try {
    body = json::DumpWeb(result);
  } catch (const std::exception& e) {
    WriteErr(500, {500, e.what()});
    return;
  }
  body.push_back('\n');
  auto& w = C.Writer();
  if (w.Header().find("Content-Type") == w.Header().end()) C.Header("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body);
  if (Enabled(logger::InfoLevel)) {
    std::string pretty = json::DumpPretty(MaskSecrets(result));
    Infof("stat=done {}", CutUTF8(pretty, 100));
  }
}

void RestAPI::WriteErr(int status, const CodeMsg& msg) {
  // Every error answer leaves at least 30 ms after the failure; nothing is
  // locked while it waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::string body = json::DumpWeb(nlohmann::ordered_json(msg));
  auto& w = C.Writer();
  if (w.Header().find("Content-Type") == w.Header().end()) C.Header("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
  Errorf("stat=err[{}] {}", status, body);
}

// ---- The token check ---------------------------------------------------------

std::pair<std::optional<CodeMsg>, bool> RestAPI::VerifyJWT() {
  std::string_view h = C.Req().Header("Authorization");
  if (h.empty()) {
    Error("Authorization Header not exists");
    return {CodeMsg{1, "Authorization Header not exists"}, false};
  }
  // On a short header substr returns what there is, so "Bearer" without the blank has 6
  // characters, fails the comparison and gets code 2.
  if (!strings::EqualFoldASCII(h.substr(0, 7), "bearer ")) {
    Errorf("Bearer not exists, {}", "***");
    return {CodeMsg{2, "Bearer not exists"}, false};
  }
  Token = std::string(strings::TrimSpace(h.substr(7)));
  if (Token.empty()) {
    Errorf("JWT not exists, {}", h);
    return {CodeMsg{3, "JWT not exists"}, false};
  }
  auto claims = jwt::Parse(Token);
  if (!claims) {
    Errorf("fail to parse JWT, {}, token=***", claims.error().msg);
    return {CodeMsg{4, "invalid JWT"}, false};
  }
  Claims = std::move(*claims);
  // Yields a pointer into Claims, or null when the claim is missing or not a string, so a numeric
  // userID is refused like an absent one. The pointers hold only while Claims is left unchanged.
  auto text = [&](const char* key) -> const std::string* {
    auto it = Claims.find(key);
    return it != Claims.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* auth = text("authority");
  if (auth == nullptr) {
    Error("not found authority in JWT");
    return {CodeMsg{5, "invalid JWT"}, false};
  }
  auto a = user::NewAuthority(*auth);
  Authority = a.value_or(user::Authority::USER);
  if (!a) {
    Errorf("fail to parse user authority[{}], {}, token=***", *auth, a.error().msg);
    return {CodeMsg{5, "invalid JWT"}, false};
  }
  const std::string* uid = text("userID");
  if (uid == nullptr) {
    Error("not found userID in JWT");
    return {CodeMsg{6, "invalid JWT"}, false};
  }
  UserID = *uid;
  const std::string* ip = text("ip");
  if (ip == nullptr) {
    Error("not found ip in JWT");
    return {CodeMsg{7, "invalid JWT"}, false};
  }
  // The token is bound to one client address: arriving from another, it is refused under the same
  // code 7 as a missing ip claim.
  if (*ip != RemoteIP) {
    Error("ip in JWT not match");
    return {CodeMsg{7, "invalid JWT"}, false};
  }
  const std::string* tt = text("tokenType");
  if (tt == nullptr) {
    Error("not found tokenType in JWT");
    // The one refusal that counts as passed. A caller that goes on must test the token type
    // itself, as Sessions does.
    return {CodeMsg{8, "tokenType not found"}, true};
  }
  TokenType = *tt;
  return {std::nullopt, true};
}

// otpVerified completes the factor only as the boolean true; absent, false or of another type, it
// leaves a needOTP token pending.
bool RestAPI::PendingSecondFactor() const {
  auto need = Claims.find("needOTP");
  if (need == Claims.end() || !need->is_boolean() || !need->get<bool>()) return false;
  auto done = Claims.find("otpVerified");
  return !(done != Claims.end() && done->is_boolean() && done->get<bool>());
}

// ---- The frame ---------------------------------------------------------------

bool Allowed(RestAPI& api, const Frame& f) {
  std::string_view owner = f.rule == Rule::None || f.rule == Rule::AdminOnly ? "" : api.C.Param(f.owner);
  bool ok = true;
  switch (f.rule) {
    case Rule::None:
      ok = true;
      break;
    case Rule::AdminOnly:
      ok = api.AdminOnly();
      break;
    case Rule::OwnerOrAdmin:
      ok = api.OwnerOrAdmin(owner);
      break;
    case Rule::OwnerOnly:
      ok = api.OwnerOnly(owner);
      break;
  }
  if (ok) return true;
  if (f.ids) {
    api.Errorf("{}, not allowed authority, loginID={} requestUserID={} authority={}", f.op, api.UserID, owner,
               api.Authority);
  } else {
    api.Errorf("{}, not allowed authority, authority={}", f.op, api.Authority);
  }
  api.WriteErr(403, {f.code, "not allowed authority"});
  return false;
}

// ---- Routes ------------------------------------------------------------------

void Sessions(http::Context& c) {
  RestAPI& api = NewRestAPI(c);
  // A refusal together with passed means code 8, no tokenType. The empty type then fails the
  // ACCESS test and the message becomes "invalid TokenType"; a refusal set in this block is still
  // waived for a local client below.
  auto [refusal, passed] = api.VerifyJWT();
  if (passed) {
    if (api.TokenType != "ACCESS") {
      refusal = CodeMsg{8, "invalid TokenType"};
    } else if (api.Authority != user::Authority::ADMIN || api.PendingSecondFactor()) {
      refusal = CodeMsg{9, "not allowed authority"};
    }
  }
  // The exemption goes by the client address (forwarded only by a trusted
  // proxy): a proxy on this host would otherwise make every client local.
  if (refusal && !ip::IsLocal(api.RemoteIP)) return api.WriteErr(401, *refusal);

  auto list = nlohmann::ordered_json::array();
  {
    // The lock covers only the copying; the answer is written after it is released, so a slow
    // client does not hold up NewRestAPI or DeleteSession. The list includes this very request,
    // entered by NewRestAPI above.
    std::lock_guard g(gSessMu);
    for (const auto& [addr, s] : sessions()) list.push_back(s.ToMap());
  }
  int total = static_cast<int>(list.size());
  api.WriteRes(Ok({{"total", total}, {"sessions", std::move(list)}}));
}

void Version(http::Context& c) {
  RestAPI& api = NewRestAPI(c);
  api.WriteRes(Ok({{"version", std::string(config::AppVersion)}, {"name", "nuvaro"}},
                  {0,
                   "안녕, Hi, こんにちは, 你好, Chào, pershendetje, ሃይ, مرحبا, Ողջու՜յն, salam, kaixo, прывітанне, "
                   "ওহে, zdravo, здравей, hola"}));
}

}  // namespace nuvaro::restapi::core
