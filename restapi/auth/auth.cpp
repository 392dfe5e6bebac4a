#include "restapi/auth/auth.h"

#include <ctime>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/jwt/jwt.h"
#include "dto/event/event.h"
#include "dto/user/user.h"
#include "restapi/core/core.h"

namespace nuvaro::restapi::auth {

namespace {

namespace core = restapi::core;

struct AuthParam {
  std::string id;
  std::string pwd;
};
NUVARO_PARAM_JSON(AuthParam, id, pwd)

struct AuthRefreshParam {
  std::string access;
  std::optional<core::CodeMsg> Validate() const {
    if (access.empty()) return core::CodeMsg{kRefresh, "access is empty"};
    return std::nullopt;
  }
};
NUVARO_PARAM_JSON(AuthRefreshParam, access)

// The answer when the login body cannot be used: the login reads its body
// itself and answers code 1 for a body that is not JSON as well.
std::optional<core::CodeMsg> readAuthParam(core::RestAPI& api, AuthParam& p) {
  std::string body;
  if (auto refusal = core::ReadBody(api, body)) return refusal;
  return core::DecodeBody(body, p, 1);
}

// The login's access and refresh tokens.
struct Tokens {
  std::string access;
  std::string refresh;
};

// The claim that ties the tokens of one login together: the refresh renews
// only access tokens of its own login, so a new password login cannot be
// paired with an older access token to pass over the second factor.
constexpr const char* kLoginClaim = "sid";

// Signing fails only before the secret is set at start-up.
std::optional<Tokens> buildTokens(const config::ExpireCfg& ex, const std::string& id, const std::string& authority,
                                  const std::string& ip, bool needOTP) {
  jwt::Claims common = {{"userID", id}, {"ip", ip}, {"authority", authority}, {kLoginClaim, jwt::NewUUID()}};
  jwt::Claims access = common;
  access["tokenType"] = "ACCESS";
  access["needOTP"] = needOTP;
  jwt::Claims refresh = common;
  refresh["tokenType"] = "REFRESH";
  auto a = jwt::Build(ex.Access, access);
  auto r = jwt::Build(ex.Refresh, refresh);
  if (!a || !r) return std::nullopt;
  return Tokens{std::move(*a), std::move(*r)};
}

void login(http::Context& c, const config::ExpireCfg& ex) {
  core::RestAPI& api = core::GetRestAPI(c);
  AuthParam p;
  if (auto refusal = readAuthParam(api, p)) return api.WriteErr(400, *refusal);
  core::LogRecord(api, nlohmann::ordered_json(p), true, "ReqParam=");

  if (p.id.empty()) return api.WriteErr(400, {kAuth, "id is empty"});
  if (p.pwd.empty()) return api.WriteErr(400, {kAuth, "pwd is empty"});

  // An unknown id and a wrong password answer alike.
  auto res = user::Auth(p.id, p.pwd);
  if (!res) {
    api.Errorf("fail to authenticate user[{}], {}", p.id, res.error().msg);
    return api.WriteErr(400, {kAuth, "user ID/PW not match"});
  }
  if (!res->match || !res->user) {
    api.Errorf("fail to authenticate user[{}], ID/PW not match", p.id);
    return api.WriteErr(400, {kAuth, "user ID/PW not match"});
  }
  const user::User& u = *res->user;

  bool needOTP = !u.TOTPKey.empty();
  auto tokens = buildTokens(ex, p.id, u.Authority, api.RemoteIP, needOTP);
  if (!tokens) {
    api.Error("fail to build JWT");
    return api.WriteErr(500, {kAuth, "fail to build JWT"});
  }
  bool needResetPwd = false;
  if (u.More.is_object()) {
    auto it = u.More.find("needResetPwd");
    // Only a stored true asks for a new password; any other value reads as false.
    needResetPwd = it != u.More.end() && it->is_boolean() && it->get<bool>();
  }
  api.Infof("authed, userID={} authority={} ip={} needResetPwd={} needOTP={}", p.id, u.Authority, api.RemoteIP,
            needResetPwd, needOTP);

  auto ev = event::NewEvent(p.id, api.RemoteIP, u.Authority == "ADMIN" ? "ADMIN" : "USER", "LOGIN", nullptr, "",
                            static_cast<int64_t>(std::time(nullptr)));
  if (ev) {
    if (auto added = ev->Add(); !added) api.Error(added.error().msg);
  }

  api.WriteRes(core::Ok({{"access", tokens->access},
                         {"refresh", tokens->refresh},
                         {"needResetPwd", needResetPwd},
                         {"needOTP", needOTP},
                         {"authority", u.Authority}}));
}

// The claims of the previous access token: its signature must hold; an
// expired token is what the refresh is for.
Result<jwt::Claims> previousClaims(std::string_view token) {
  auto claims = jwt::Parse(token);
  if (claims) return claims;
  if (!claims.error().Is(ErrKind::TokenExpired)) return claims;
  // Parse answers "expired" only for a token whose signature verified.
  return jwt::ParseBody(token);
}

core::Answer refresh(core::RestAPI& api, AuthRefreshParam& p, const config::ExpireCfg& ex) {
  auto invalid = [] { return core::Fail(400, kRefresh, "invalid Access token"); };
  auto claims = previousClaims(p.access);
  if (!claims) {
    api.Errorf("fail to parse Access Token, {}", claims.error().msg);
    return invalid();
  }
  auto uid = claims->find("userID");
  if (uid == claims->end() || !uid->is_string() || uid->get<std::string>() != api.UserID) {
    api.Errorf("fail to parse Access Token, userID not match, userID={}", api.UserID);
    return invalid();
  }
  auto sid = api.Claims.find(kLoginClaim);
  auto prevSid = claims->find(kLoginClaim);
  if (sid == api.Claims.end() || !sid->is_string() || prevSid == claims->end() || *prevSid != *sid) {
    api.Errorf("fail to parse Access Token, not of the refresh token's login, userID={}", api.UserID);
    return invalid();
  }
  auto need = claims->find("needOTP");
  if (need == claims->end() || !need->is_boolean()) {
    api.Error("invalid Access Token, needOTP not found");
    return invalid();
  }
  bool needOTP = need->get<bool>();
  bool otpVerified = false;
  if (auto v = claims->find("otpVerified"); v != claims->end() && v->is_boolean()) {
    otpVerified = v->get<bool>();
  } else if (needOTP) {
    api.Error("invalid Access Token, otpVerified not found");
    return invalid();
  }

  // The user as stored now: a deleted user gets no new token, and a changed
  // authority takes effect at the next refresh.
  auto u = user::NewUserWithID(api, api.UserID);
  if (!u) {
    api.Errorf("fail to get user, {}", u.error().msg);
    return core::Fail(500, kRefresh, "fail to get user");
  }
  if (!*u) {
    api.Errorf("fail to parse Access Token, no such user, userID={}", api.UserID);
    return invalid();
  }
  std::string authority(user::String((*u)->AuthorityValue()));

  auto token = jwt::Build(ex.Access, {{"userID", api.UserID},
                                      {"authority", authority},
                                      {"ip", api.RemoteIP},
                                      {"tokenType", "ACCESS"},
                                      {"needOTP", needOTP},
                                      {"otpVerified", otpVerified},
                                      {kLoginClaim, *sid}});
  if (!token) {
    api.Errorf("fail to build JWT, {}", token.error().msg);
    return core::Fail(500, kRefresh, "fail to build JWT");
  }
  api.Infof("JWT refreshed, userID={}, authority={}, ip={}, needOTP={}, otpVerified={}", api.UserID, authority,
            api.RemoteIP, needOTP, otpVerified);
  return core::Ok({{"access", *token}, {"refresh", api.Token}});
}

}  // namespace

http::Handler Auth(config::ExpireCfg expire) {
  return [expire](http::Context& c) { login(c, expire); };
}

http::Handler AuthRefresh(config::ExpireCfg expire) {
  return [expire](http::Context& c) {
    core::Serve<AuthRefreshParam>(c, {},
                                  [&](core::RestAPI& api, AuthRefreshParam& p) { return refresh(api, p, expire); });
  };
}

}  // namespace nuvaro::restapi::auth
