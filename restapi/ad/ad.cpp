/*
 * Serves the directory-service routes from the stored settings and the directory package. Each
 * handler gives core::Serve a parameter type, the administrator rule with a code, and a lambda
 * that does the work. Join and leave call the directory package first and return on its failure,
 * before any setting is written here. The info route reads those settings alone and does not ask
 * the domain.
 */
#include "restapi/ad/ad.h"

#include <optional>
#include <string>

#include "dto/ad/ad.h"
#include "dto/props/props.h"
#include "restapi/core/core.h"

namespace nuvaro::restapi::ad {

namespace {

namespace core = restapi::core;
namespace dto = ::nuvaro::ad;
namespace key = props::key;

// The codes of each family; the first also answers a refused rule and a
// failure of the directory service.
enum InfoCode : int { kInfo = 45001 };
// Numbered in the order of the checks in ADJoinParam::Validate, so a client can tell from the code
// which field to correct.
enum JoinCode : int {
  kJoin = 46001,  // hostname is required
  kJoinServer = 46002,
  kJoinDomain = 46003,
  kJoinWorkgroup = 46004,
  kJoinAdminID = 46005,
  kJoinAdminPW = 46006,
};
enum LeaveCode : int {
  kLeave = 47001,  // server is required
  kLeaveAdminID = 47002,
  kLeaveAdminPW = 47003,
};

// The route takes no fields, so its check has nothing to refuse.
struct ADInfoParam {
  std::optional<core::CodeMsg> Validate() const { return std::nullopt; }
};
NUVARO_PARAM_JSON(ADInfoParam)

struct ADJoinParam {
  std::string hostname, server, domain, workgroup, adminID, adminPW;
  // Stops at the first empty field: a body with adminPW alone answers 46001 for the hostname,
  // though four more fields are missing.
  std::optional<core::CodeMsg> Validate() const {
    if (hostname.empty()) return core::CodeMsg{kJoin, "hostname is required"};
    if (server.empty()) return core::CodeMsg{kJoinServer, "server is required"};
    if (domain.empty()) return core::CodeMsg{kJoinDomain, "domain is required"};
    if (workgroup.empty()) return core::CodeMsg{kJoinWorkgroup, "workgroup is required"};
    if (adminID.empty()) return core::CodeMsg{kJoinAdminID, "adminID is required"};
    if (adminPW.empty()) return core::CodeMsg{kJoinAdminPW, "adminPW is required"};
    return std::nullopt;
  }
};
NUVARO_PARAM_JSON(ADJoinParam, hostname, server, domain, workgroup, adminID, adminPW)

struct ADLeaveParam {
  std::string server, adminID, adminPW;
  std::optional<core::CodeMsg> Validate() const {
    if (server.empty()) return core::CodeMsg{kLeave, "server is required"};
    if (adminID.empty()) return core::CodeMsg{kLeaveAdminID, "adminID is required"};
    if (adminPW.empty()) return core::CodeMsg{kLeaveAdminPW, "adminPW is required"};
    return std::nullopt;
  }
};
NUVARO_PARAM_JSON(ADLeaveParam, server, adminID, adminPW)

}  // namespace

void ADInfo(http::Context& c) {
  core::Serve<ADInfoParam>(
      c, {.rule = core::Rule::AdminOnly, .code = kInfo, .op = "fail to get AD info"},
      [](core::RestAPI&, ADInfoParam&) -> core::Answer {
        nlohmann::ordered_json info = {
            {"hostname", props::String(key::ADHostname)}, {"server", props::String(key::ADServer)},
            {"domain", props::String(key::ADDomain)},     {"workgroup", props::String(key::ADWorkgroup)},
            {"joined", props::Bool(key::ADJoined)},
        };
        return core::Ok({{"ad", std::move(info)}});
      });
}

void ADJoin(http::Context& c) {
  core::Serve<ADJoinParam>(
      c, {.rule = core::Rule::AdminOnly, .code = kJoin, .op = "fail to join AD"},
      [](core::RestAPI& api, ADJoinParam& p) -> core::Answer {
        // The credentials come first here but last in ADJoinParam, and all six are std::string, so
        // take care with the order when changing either.
        if (auto r = dto::ADJoin(p.adminID, p.adminPW, p.hostname, p.server, p.domain, p.workgroup); !r) {
          // The cause goes to the log only; the client gets the fixed text.
          api.Errorf("fail to join AD, {}", r.error().msg);
          return core::Fail(500, kJoin, "fail to join AD");
        }
        // Neither adminID nor adminPW is stored, which is why leaving asks for them again.
        props::Set(key::ADHostname, p.hostname);
        props::Set(key::ADServer, p.server);
        props::Set(key::ADDomain, p.domain);
        props::Set(key::ADWorkgroup, p.workgroup);
        props::SetBool(key::ADJoined, true);
        // A failed save keeps the values in the store's cache for its next save.
        (void)props::Flush();
        return core::Ok();
      });
}

void ADLeave(http::Context& c) {
  core::Serve<ADLeaveParam>(c, {.rule = core::Rule::AdminOnly, .code = kLeave, .op = "fail to unjoin AD"},
                            [](core::RestAPI& api, ADLeaveParam& p) -> core::Answer {
                              if (auto r = dto::ADLeave(p.adminID, p.adminPW); !r) {
                                api.Errorf("fail to leave AD, {}", r.error().msg);
                                return core::Fail(500, kLeave, "fail to leave AD");
                              }
                              // Only the flag changes. The hostname, server, domain and workgroup
                              // of the last join stay and are still shown by the info route.
                              props::SetBool(key::ADJoined, false);
                              (void)props::Flush();
                              return core::Ok();
                            });
}

}  // namespace nuvaro::restapi::ad
