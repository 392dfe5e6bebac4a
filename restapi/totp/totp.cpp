#include "restapi/totp/totp.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/jwt/jwt.h"
#include "common/totp/totp.h"
#include "dto/user/user.h"
#include "platform/encoding/base64.h"
#include "restapi/core/core.h"

namespace nuvaro::restapi::totp {

namespace {

namespace core = restapi::core;
namespace otp = ::nuvaro::totp;

// The last time step whose code each user had accepted. A step at or before
// it is refused: the same code twice, or an older one after a newer.
class UsedSteps {
 public:
  // Whether step is newer than the last accepted one; if so it becomes it.
  bool Accept(const std::string& id, int64_t step) {
    std::lock_guard g(mu_);
    auto [it, fresh] = last_.try_emplace(id, step);
    if (fresh) return true;
    if (step <= it->second) return false;
    it->second = step;
    return true;
  }
  // A new key starts over.
  void Forget(const std::string& id) {
    std::lock_guard g(mu_);
    last_.erase(id);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> last_;
};

UsedSteps& usedSteps() {
  static auto* u = new UsedSteps();
  return *u;
}

// Wrong codes in a row per user. A six-digit code with three steps accepted
// falls to a few hundred thousand guesses, which parallel requests send in
// minutes; after kMaxWrong wrong codes the user's codes are not checked
// until kPause has passed since the last wrong one. A right code resets.
class WrongCodes {
 public:
  static constexpr int kMaxWrong = 5;
  static constexpr std::chrono::minutes kPause{5};

  bool Paused(const std::string& id) {
    std::lock_guard g(mu_);
    auto it = wrong_.find(id);
    if (it == wrong_.end() || it->second.count < kMaxWrong) return false;
    if (std::chrono::steady_clock::now() - it->second.last < kPause) return true;
    wrong_.erase(it);
    return false;
  }
  void Wrong(const std::string& id) {
    std::lock_guard g(mu_);
    auto& w = wrong_[id];
    ++w.count;
    w.last = std::chrono::steady_clock::now();
  }
  void Right(const std::string& id) {
    std::lock_guard g(mu_);
    wrong_.erase(id);
  }

 private:
  struct Run {
    int count = 0;
    std::chrono::steady_clock::time_point last;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Run> wrong_;
};

WrongCodes& wrongCodes() {
  static auto* w = new WrongCodes();
  return *w;
}

// The user id from the path: present and one safe path element.
std::optional<core::CodeMsg> checkID(const std::string& id, int code) {
  if (id.empty()) return core::CodeMsg{code, "userID is empty"};
  if (!user::ValidID(id)) return core::CodeMsg{code, "invalid userID"};
  return std::nullopt;
}

// The caller's own access token with the second factor's state set; every
// other claim (exp, uuid) stays. The claims are those the token check
// verified at the start of the request, so an expiry during the request
// cannot fail the re-signing.
Result<std::string> resign(const core::RestAPI& api, bool needOTP, bool otpVerified) {
  jwt::Claims claims = api.Claims;
  claims["needOTP"] = needOTP;
  claims["otpVerified"] = otpVerified;
  return jwt::Update(claims);
}

struct GenParam {
  std::string id;
  void FromPath(const http::Context& c) { id = c.Param("userID"); }
  std::optional<core::CodeMsg> Validate() const { return checkID(id, kGen); }
};
NUVARO_PARAM_JSON(GenParam)

struct UpdateParam {
  std::string id;
  std::optional<bool> use;
  std::string key;
  void FromPath(const http::Context& c) { id = c.Param("userID"); }
  std::optional<core::CodeMsg> Validate() {
    if (auto r = checkID(id, kUpdate)) return r;
    if (!use) use = true;
    if (*use && key.empty()) return core::CodeMsg{kUpdateKey, "key is empty"};
    return std::nullopt;
  }
};
NUVARO_PARAM_JSON(UpdateParam, use, key)

struct VerifyParam {
  std::string code;
  void FromPath(const http::Context& c) { code = c.Param("code"); }
  std::optional<core::CodeMsg> Validate() const {
    if (code.empty()) return core::CodeMsg{kVerify, "code is empty"};
    return std::nullopt;
  }
};
NUVARO_PARAM_JSON(VerifyParam)

struct VerifyWithKeyParam {
  std::string code;
  std::string key;
  void FromPath(const http::Context& c) { code = c.Param("code"); }
  std::optional<core::CodeMsg> Validate() const {
    if (code.empty()) return core::CodeMsg{kVerifyWithKey, "code is empty"};
    if (key.empty()) return core::CodeMsg{kVerifyWithKeyKey, "key is empty"};
    return std::nullopt;
  }
};
NUVARO_PARAM_JSON(VerifyWithKeyParam, key)

// The stored user of id; an error answer when the store fails or has none.
Result<user::User, core::Failure> loadUser(core::RestAPI& api, const std::string& id, int code,
                                           std::string_view notFoundLog) {
  auto u = user::NewUserWithID(api, id);
  if (!u) {
    api.Errorf("fail to get user, {}", u.error().msg);
    return std::unexpected(core::Failure{500, {code, "fail to get user"}});
  }
  if (!*u) {
    api.Error(notFoundLog);
    return std::unexpected(core::Failure{404, {code, "no such user"}});
  }
  return std::move(**u);
}

}  // namespace

http::Handler Gen(std::string issuer) {
  return [issuer](http::Context& c) {
    core::Serve<GenParam>(c, {.rule = core::Rule::OwnerOrAdmin, .code = kGen, .op = "fail to generate OTP Key"},
                          [&](core::RestAPI& api, GenParam& p) -> core::Answer {
                            auto u = loadUser(api, p.id, kGen, "fail to get user, no such user");
                            if (!u) return std::unexpected(u.error());
                            auto key = otp::GenKey(issuer, u->ID);
                            if (!key) {
                              api.Errorf("fail to generate OTP Key, {}", key.error().msg);
                              return core::Fail(500, kGenKey, "fail to generate OTP Key");
                            }
                            std::string png(key->PNG.begin(), key->PNG.end());
                            return core::Ok({{"key", key->Secret}, {"qr", base64::Encode(png)}});
                          });
  };
}

void Update(http::Context& c) {
  core::Serve<UpdateParam>(c, {.rule = core::Rule::OwnerOrAdmin, .code = kUpdate, .op = "fail to update user TOTP"},
                           [](core::RestAPI& api, UpdateParam& p) -> core::Answer {
                             auto u = loadUser(api, p.id, kUpdate, "fail to get user, no such user");
                             if (!u) return std::unexpected(u.error());
                             if (auto r = u->TOTPKeyUpdate(p.key); !r) {
                               api.Error(r.error().msg);
                               return core::Fail(500, kUpdateKey, "fail to save user OTP");
                             }
                             usedSteps().Forget(u->ID);
                             bool use = p.use.value_or(true);
                             auto token = resign(api, use, use);
                             if (!token) {
                               api.Errorf("fail to build JWT, {}", token.error().msg);
                               return core::Fail(500, kUpdateKey, "fail to build JWT");
                             }
                             return core::Ok({{"access", *token}});
                           });
}

void Verify(http::Context& c) {
  core::Serve<VerifyParam>(c, {}, [](core::RestAPI& api, VerifyParam& p) -> core::Answer {
    auto u = loadUser(api, api.UserID, kVerify, "fail to validate user otp, no such user");
    if (!u) return std::unexpected(u.error());
    if (wrongCodes().Paused(u->ID)) {
      api.Error("fail to validate TOTP, too many wrong codes");
      return core::Fail(403, kVerify, "TOTP code not match");
    }
    auto ok = u->TOTPValidate(p.code);
    if (!ok) {
      api.Errorf("fail to validate TOTP, {}", ok.error().msg);
      return core::Fail(500, kVerifyNoKey, "fail to validate user otp");
    }
    // The step the code belongs to: a code already accepted, or one older
    // than the last accepted, does not pass again.
    std::optional<int64_t> step;
    if (*ok) step = otp::MatchStep(p.code, u->TOTPKey, static_cast<int64_t>(std::time(nullptr)));
    if (!step) {
      wrongCodes().Wrong(u->ID);
      api.Error("fail to validate TOTP, code not match");
      return core::Fail(403, kVerify, "TOTP code not match");
    }
    if (!usedSteps().Accept(u->ID, *step)) {
      wrongCodes().Wrong(u->ID);
      api.Error("fail to validate TOTP, code already used");
      return core::Fail(403, kVerify, "TOTP code not match");
    }
    wrongCodes().Right(u->ID);
    auto token = resign(api, true, true);
    if (!token) {
      api.Errorf("fail to build JWT, {}", token.error().msg);
      return core::Fail(500, kVerifyNoKey, "fail to build JWT");
    }
    return core::Ok({{"access", *token}});
  });
}

void VerifyWithKey(http::Context& c) {
  core::Serve<VerifyWithKeyParam>(c, {}, [](core::RestAPI& api, VerifyWithKeyParam& p) -> core::Answer {
    auto u = loadUser(api, api.UserID, kVerifyWithKey, "fail to validate user otp, no such user");
    if (!u) return std::unexpected(u.error());
    if (!otp::Validate(p.code, p.key)) {
      api.Error("fail to validate TOTP, code not match");
      return core::Fail(403, kVerifyWithKey, "TOTP code not match");
    }
    return core::Ok();
  });
}

}  // namespace nuvaro::restapi::totp
