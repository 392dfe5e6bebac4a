#pragma once
// The API context of one REST request, the answer envelope, the bearer-token
// check, the access rules and the frame every handler runs in.
//
// How a handler is written (restapi/user, "GET /v1/user/:userID"):
//
//   namespace nuvaro::restapi::user {
//   namespace core = restapi::core;
//
//   // The codes of the get family: the first one also answers a refused rule.
//   enum GetCode : int { kGet = 14001 };
//
//   // The parameter record: path parameters come in through FromPath, body
//   // members through from_json (keys that match no member are ignored), and
//   // the record is logged through to_json (secret keys masked).
//   struct GetParam {
//     std::string UserID;  // from the path, not a body member
//     void FromPath(const http::Context& c) { UserID = c.Param("userID"); }
//     std::optional<core::CodeMsg> Validate() const {
//       if (!user::ValidID(UserID)) return core::CodeMsg{kGet, "invalid userID"};
//       return std::nullopt;
//     }
//   };
//   NUVARO_PARAM_JSON(GetParam)  // no body members (else: NUVARO_PARAM_JSON(T, pwd, name))
//
//   void Get(http::Context& c) {
//     core::Serve<GetParam>(c, {.rule = core::Rule::OwnerOrAdmin, .code = kGet, .op = "fail to get user",
//                               .ids = true},
//                           [](core::RestAPI& api, GetParam& p) -> core::Answer {
//       auto u = user::NewUserWithID(api, p.UserID);
//       if (!u) {
//         api.Errorf("fail to get user, {}", u.error().msg);
//         return core::Fail(500, kGet, "fail to get user");
//       }
//       if (!*u) return core::Fail(404, kGet, "no such user");
//       return core::Ok({{"user", **u}});   // {"code":0,"msg":"","user":{...}}
//     });
//   }
//   }  // namespace nuvaro::restapi::user
//
// and registered in restapi/router.cpp, inside newRouteUserWithJWT:
//
//   g.GET("/user/:userID", user::Get);
//
// Serve runs the frame: the API context (GetRestAPI), path parameters
// (FromPath, when the record has one), the body and Validate (a refusal:
// 400), the access rule (a refusal: an error line "<op>, not allowed
// authority, ..." and 403 {code, "not allowed authority"}), then the work.
// The work answers core::Ok(...) (200 and the envelope) or core::Fail(...)
// (the error answer, 30 ms later); it logs its own failures through the API
// context, which is the request's session logger. Frame options: .body =
// false when the body is not JSON (an upload), .ruleFirst = true to test the
// rule before the body is read. The pieces (ParseReq, Validate, Allowed,
// WriteRes, WriteErr) are public for handlers that need another order.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/jwt/jwt.h"
#include "common/logger/logger.h"
#include "dto/user/user.h"
#include "platform/http/context.h"
#include "platform/json/json.h"

namespace nuvaro::restapi::core {

// The answer envelope: the whole body of an error answer, and the first two
// members of every success answer.
struct CodeMsg {
  int Code = 0;
  std::string Msg;
  bool operator==(const CodeMsg&) const = default;
};
void to_json(nlohmann::ordered_json& j, const CodeMsg& m);
void to_json(nlohmann::json& j, const CodeMsg& m);

// The contract of every request-parameter record: Validate answers a
// refusal or nothing; the record reads from and writes to JSON (for the body
// and the log line). FromPath(const http::Context&), when present, takes the
// path parameters.
template <class P>
concept IRestAPIParam = std::default_initializable<P> && requires(P& p, const P& cp, const nlohmann::json& j) {
  { p.Validate() } -> std::convertible_to<std::optional<CodeMsg>>;
  j.get_to(p);
  nlohmann::ordered_json(cp);
};

// Largest JSON request body; a longer one answers code 1 and the connection
// closes after the answer.
inline constexpr size_t kMaxJSONBody = 1 << 20;

// The package's logger (the process logger); silent until Init.
void Init(logger::Log log);
const logger::Log& Log();

class RestAPI : public logger::SessLog {
 public:
  RestAPI(http::Context& c, logger::SessLog slog);
  RestAPI(const RestAPI&) = delete;
  RestAPI& operator=(const RestAPI&) = delete;

  http::Context& C;      // the request, the answer, the path parameters
  std::string RemoteIP;  // the client's IP (forwarded headers only from trusted proxies)
  std::string SID;       // the connection's remote address ip:port
  // Filled by VerifyJWT.
  std::string UserID;
  ::nuvaro::user::Authority Authority = ::nuvaro::user::Authority::USER;
  std::string TokenType;
  std::string Token;
  jwt::Claims Claims = jwt::Claims::object();

  // Reads the body (at most kMaxJSONBody) and decodes it into param. An empty
  // body leaves the record as it is. Refusals: {1, "fail to read json data,
  // ..."}, {2, "fail to parse json request, ..."} (nesting deeper than 64 too).
  template <IRestAPIParam P>
  std::optional<CodeMsg> ParseReq(P& param);

  // ParseReq, then the record's Validate, then the record in a log line.
  template <IRestAPIParam P>
  std::optional<CodeMsg> Validate(P& param);

  // Checks the bearer token and fills UserID, Authority, TokenType, Token and
  // Claims. Answers the refusal (codes 1..8) and whether the check passed;
  // code 8 (no tokenType) passes with an empty TokenType.
  std::pair<std::optional<CodeMsg>, bool> VerifyJWT();

  // Whether the token still waits for its second factor: needOTP true while
  // otpVerified is not true.
  bool PendingSecondFactor() const;

  // The access rules. owner is the user id named in the request path.
  bool AdminOnly() const { return Authority == ::nuvaro::user::Authority::ADMIN; }
  bool OwnerOrAdmin(std::string_view owner) const { return owner == UserID || AdminOnly(); }
  bool OwnerOnly(std::string_view owner) const { return owner == UserID; }

  // 200 with the result as compact JSON and a line feed (<, >, & as \u003c,
  // \u003e, \u0026), then "stat=done ..." with its first 100 bytes.
  void WriteRes(const nlohmann::ordered_json& result);
  template <class R>
  requires(!std::same_as<std::remove_cvref_t<R>, nlohmann::ordered_json>) void WriteRes(const R& result) {
    nlohmann::ordered_json j;
    try {
      j = nlohmann::ordered_json(result);
    } catch (const std::exception& e) {
      WriteErr(500, {500, e.what()});
      return;
    }
    WriteRes(j);
  }

  // Waits 30 ms (holding no lock), then answers status with the envelope as
  // compact JSON (no line feed) and writes "stat=err[%d] %s".
  void WriteErr(int status, const CodeMsg& msg);
};

// The API context of the request: the one stored under "api", or a new one.
RestAPI& GetRestAPI(http::Context& c);
// Makes the API context of a request, enters the request into the session
// map (unless its remote address has an entry) and logs "stat=req[...]".
RestAPI& NewRestAPI(http::Context& c);
// Removes the request's entry from the session map.
void DeleteSession(http::Context& c);

// ---- The handler frame -------------------------------------------------

enum class Rule {
  None,          // any caller the group let in
  AdminOnly,     // Authority is ADMIN
  OwnerOrAdmin,  // the path's user id is the caller's, or the caller is ADMIN
  OwnerOnly,     // the path's user id is the caller's
};

struct Frame {
  Rule rule = Rule::None;
  int code = 0;                       // the family's first code: answers a refused rule
  std::string_view op;                // "fail to get user": starts the refusal line
  bool ids = false;                   // the refusal line names loginID and requestUserID too
  std::string_view owner = "userID";  // the path parameter a rule compares
  bool body = true;                   // read the body as JSON (false: multipart, none)
  bool ruleFirst = false;             // test the rule before the body is read
};

// What the work answers: a success body, or an error answer.
struct Failure {
  int Status = 500;
  CodeMsg Msg;
};
using Answer = Result<nlohmann::ordered_json, Failure>;

// {"code":0,"msg":""} followed by the members of fields (an object, or a
// record whose JSON form is one).
nlohmann::ordered_json Ok(const nlohmann::ordered_json& fields = nlohmann::ordered_json::object(),
                          const CodeMsg& m = {});
inline std::unexpected<Failure> Fail(int status, int code, std::string msg) {
  return std::unexpected(Failure{status, {code, std::move(msg)}});
}

// Tests the frame's rule; on a refusal logs "<op>, not allowed authority,
// authority=%s" (with loginID and requestUserID first when f.ids) and
// answers 403 {f.code, "not allowed authority"}. Whether the caller passed.
bool Allowed(RestAPI& api, const Frame& f);

template <IRestAPIParam P, class Work>
requires std::invocable<Work, RestAPI&, P&>
void Serve(http::Context& c, const Frame& f, Work&& work) {
  RestAPI& api = GetRestAPI(c);
  P p{};
  if constexpr (requires { p.FromPath(std::as_const(c)); }) p.FromPath(std::as_const(c));
  if (f.ruleFirst && !Allowed(api, f)) return;
  if (f.body) {
    if (auto refusal = api.Validate(p)) return api.WriteErr(400, *refusal);
  } else if (std::optional<CodeMsg> refusal = p.Validate()) {
    return api.WriteErr(400, *refusal);
  }
  if (!f.ruleFirst && !Allowed(api, f)) return;
  Answer a = std::invoke(std::forward<Work>(work), api, p);
  if (a) return api.WriteRes(*a);
  api.WriteErr(a.error().Status, a.error().Msg);
}

// ---- Routes of this package ---------------------------------------------

// GET /v1/sessions: the requests in flight, for administrators and callers
// on one of the host's own addresses.
void Sessions(http::Context& c);
// GET /v1/ver and every method on /v1: the greeting and the version.
void Version(http::Context& c);

// ---- Log helpers (request text in log lines) ----------------------------

// The values of the keys pwd, adminPwd, adminPW, key, qr, access and refresh,
// at any depth, replaced by "***".
nlohmann::ordered_json MaskSecrets(const nlohmann::ordered_json& j);
// The request URI for a log line or the session list: the code segment of
// /v1/totp/verify/<code> written "***". (The logger itself escapes control
// characters in every message.)
std::string LogURI(std::string_view uri);
// The first n bytes of s, cut back to a UTF-8 character boundary.
std::string_view CutUTF8(std::string_view s, size_t n);

// One request in flight.
struct Session {
  std::string addr;
  std::string method;
  std::string uri;
  std::chrono::steady_clock::time_point start;
  // {"client": addr, "req": "<method> <uri>", "elapsed": "1.5ms"}
  nlohmann::ordered_json ToMap() const;
};

// One member of a record's JSON form: JSONPut writes it (an absent optional as
// null); JSONGet reads it when the key is there and not null.
template <class J, class T>
void JSONPut(J& j, const char* key, const T& v) {
  if constexpr (requires {
                  v.has_value();
                  *v;
                }) {
    if (v) {
      j[key] = *v;
    } else {
      j[key] = nullptr;
    }
  } else {
    j[key] = v;
  }
}
namespace detail {
// An integer member takes only a JSON integer its type can hold: a fraction
// or a value out of range is a decoding error, never a cast.
template <class J, class T>
void GetMember(const J& m, const char* key, T& v) {
  if constexpr (std::integral<T> && !std::same_as<T, bool>) {
    if (m.is_number()) {
      bool ok = false;
      if (m.is_number_unsigned()) {
        auto u = m.template get<uint64_t>();
        ok = std::in_range<T>(u);
        if (ok) v = static_cast<T>(u);
      } else if (m.is_number_integer()) {
        auto i = m.template get<int64_t>();
        ok = std::in_range<T>(i);
        if (ok) v = static_cast<T>(i);
      }
      // The value itself stays out of the text, as every decoding error keeps
      // request bytes out of answers and logs.
      if (!ok) throw std::invalid_argument(std::string(key) + " must be an integer in range");
      return;
    }
  }
  m.get_to(v);
}
}  // namespace detail

template <class J, class T>
void JSONGet(const J& j, const char* key, T& v) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (requires {
                  v.emplace();
                  *v;
                }) {
    v.emplace();
    detail::GetMember(*it, key, *v);
  } else {
    detail::GetMember(*it, key, v);
  }
}

namespace detail {
nlohmann::json BodyJSONForRecord(const nlohmann::json& body);
std::string DecodeErrorText(const std::exception& e);
}  // namespace detail

// The request body, at most kMaxJSONBody bytes; a refusal is {1, "fail to
// read json data, <cause>"}.
std::optional<CodeMsg> ReadBody(RestAPI& api, std::string& body);
// Logs the record `j`, its secrets masked, after `prefix`: at Info, or at
// Debug when it is an empty object.
void LogRecord(RestAPI& api, const nlohmann::ordered_json& j, bool pretty, std::string_view prefix);

// The one place a JSON request body becomes a record; a refusal is {code,
// "fail to parse json request, <cause>"}. The cause names what is wrong and
// where, never the bytes of the body: those can be a password cut short.
template <class P>
std::optional<CodeMsg> DecodeBody(std::string_view body, P& param, int code) {
  auto parsed = json::Parse(body);
  if (!parsed) return CodeMsg{code, "fail to parse json request, " + parsed.error().msg};
  try {
    detail::BodyJSONForRecord(*parsed).get_to(param);
  } catch (const std::exception& e) {
    return CodeMsg{code, "fail to parse json request, " + detail::DecodeErrorText(e)};
  }
  return std::nullopt;
}

template <IRestAPIParam P>
std::optional<CodeMsg> RestAPI::ParseReq(P& param) {
  std::string body;
  if (auto refusal = ReadBody(*this, body)) return refusal;
  if (body.empty()) return std::nullopt;
  if (auto refusal = DecodeBody(body, param, 2)) return refusal;
  LogRecord(*this, nlohmann::ordered_json(std::as_const(param)), true, "ReqParam=");
  return std::nullopt;
}

template <IRestAPIParam P>
std::optional<CodeMsg> RestAPI::Validate(P& param) {
  if (auto refusal = ParseReq(param)) return refusal;
  if (std::optional<CodeMsg> refusal = param.Validate()) return refusal;
  LogRecord(*this, nlohmann::ordered_json(std::as_const(param)), false, "");
  return std::nullopt;
}

}  // namespace nuvaro::restapi::core

// The JSON form of a parameter record, for records whose body members are
// named as their JSON keys:
//
//   struct AddParam { std::string category; std::optional<std::string> desc; ... };
//   NUVARO_PARAM_JSON(AddParam, category, desc)
//
// Absent and null keys keep the member's default, unknown keys are ignored,
// a value of the wrong type is a decoding error (code 2); the record is
// logged with its members in this order. NUVARO_PARAM_JSON(Type) with no
// members reads nothing and logs as {}. Members named otherwise than their
// keys: write the two templates by hand with core::JSONGet and core::JSONPut.
#define NUVARO_PARAM_JSON(Type, ...)                                                                       \
  template <class J>                                                                                       \
  requires nlohmann::detail::is_basic_json<J>::value [[maybe_unused]] void to_json(J& nuvaro_j,            \
                                                                                   const Type& nuvaro_t) { \
    nuvaro_j = J::object();                                                                                \
    (void)nuvaro_t;                                                                                        \
    __VA_OPT__(NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(NUVARO_PARAM_PUT, __VA_ARGS__)))                   \
  }                                                                                                        \
  template <class J>                                                                                       \
  requires nlohmann::detail::is_basic_json<J>::value [[maybe_unused]] void from_json(const J& nuvaro_j,    \
                                                                                     Type& nuvaro_t) {     \
    (void)nuvaro_j;                                                                                        \
    (void)nuvaro_t;                                                                                        \
    __VA_OPT__(NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(NUVARO_PARAM_GET, __VA_ARGS__)))                   \
  }
#define NUVARO_PARAM_PUT(m) ::nuvaro::restapi::core::JSONPut(nuvaro_j, #m, nuvaro_t.m);
#define NUVARO_PARAM_GET(m) ::nuvaro::restapi::core::JSONGet(nuvaro_j, #m, nuvaro_t.m);
