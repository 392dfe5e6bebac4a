/*
 * Serves the user routes by handing core::Serve a parameter type, a rule, an error code and a
 * lambda that does the store work. On the single-user routes the parameters take the id from the
 * path and other values from the JSON body. They are validated before the rule is applied, so a
 * malformed request is answered 400 even to a caller the rule would refuse. The lambda then loads
 * or builds a store::User, changes it, and records an event only after the write has succeeded.
 * Deletes and changes of authority share one mutex, held from before the user is loaded until the
 * lambda returns.
 */
#include "restapi/user/user.h"

#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/util/convert.h"
#include "dto/event/event.h"
#include "dto/user/user.h"
#include "restapi/core/core.h"
#include "restapi/core/list_query.h"

namespace nuvaro::restapi::user {

namespace {

namespace core = restapi::core;
namespace store = ::nuvaro::user;

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// Held around a change that may take away an administrator (a delete, a
// change of authority), from the count of the administrators to the write,
// so two such changes cannot both pass the last-administrator check.
std::mutex& adminMu() {
  // The mutex is allocated once and never destroyed, so a request still running while the process
  // exits cannot lock a destroyed object. The initialisation of a function-local static is itself
  // thread-safe.
  static auto* m = new std::mutex();
  return *m;
}

// "ADMIN" for exactly that text, "USER" otherwise.
std::string_view category(std::string_view authority) { return authority == "ADMIN" ? "ADMIN" : "USER"; }

// Records one event about the user named in the path; a failure is logged
// and changes no answer.
void record(core::RestAPI& api, const std::string& id, std::string_view authority, std::string_view type,
            nlohmann::json detail, std::string desc) {
  // The id is the user acted upon, not the caller; the caller shows up only through the remote
  // address. The authority decides the category, so callers must choose between the text of the
  // request and the one held by the record.
  auto ev = event::NewEvent(id, api.RemoteIP, category(authority), type, std::move(detail), std::move(desc), now());
  if (!ev) return;
  if (auto r = ev->Add(); !r) api.Error(r.error().msg);
}

// A record that cannot be converted gives a null detail, so the event is still written without it.
nlohmann::json detailOf(const store::User& u) { return ::nuvaro::util::ConvertStructToMap(u).value_or(nullptr); }

// The code is passed in so that one check serves several routes: the same bad id gives 14001 on a
// get and 13001 on a delete, with the same text. Nothing is returned when the id may be used.
std::optional<core::CodeMsg> checkID(const std::string& id, int code) {
  if (id.empty()) return core::CodeMsg{code, "userID is empty"};
  if (!store::ValidID(id)) return core::CodeMsg{code, "invalid userID"};
  return std::nullopt;
}

// A body member that must be a JSON object when it is there and not null.
template <class J>
void getObject(const J& j, const char* key, std::optional<nlohmann::json>& out) {
  auto it = j.find(key);
  // Absent and null are treated alike: out keeps its value, so the member counts as not given.
  if (it == j.end() || it->is_null()) return;
  // The throw leaves from_json and ends the parsing of the body; {"more":5} is answered 400 with
  // code 2, before Validate is reached.
  if (!it->is_object()) throw std::invalid_argument(fmt::format("{} is not a JSON object", key));
  out = nlohmann::json(*it);
}

// Whether the change would leave no administrator: the user is one, and
// the only one. Answers the refusal, or nothing.
std::optional<core::Failure> lastAdmin(core::RestAPI& api, const store::User& u, int code, std::string_view op) {
  // Somebody who is not an administrator passes without a count. The caller must hold adminMu()
  // from before it loaded u, or the authority tested here and the count below could be out of date
  // by the time of the write.
  if (u.AuthorityValue() != store::Authority::ADMIN) return std::nullopt;
  auto n = store::AdminCount();
  // An unknown count refuses the change with a 500 instead of letting it through.
  if (!n) {
    api.Errorf("{}, fail to count administrators, {}", op, n.error().msg);
    return core::Failure{500, {code, "fail to get user"}};
  }
  // The count still includes u: with two administrators one may go, with one the change is
  // refused.
  if (*n > 1) return std::nullopt;
  api.Errorf("{}, not allowed authority, the last administrator, id={} authority={}", op, u.ID, api.Authority);
  return core::Failure{403, {code, "not allowed authority"}};
}

// ---- Add -------------------------------------------------------------------

struct AddParam {
  // Filled by FromPath alone; from_json does not read an id, so one sent in the body has no
  // effect.
  std::string id;
  std::string pwd;
  std::string name;
  std::string authority;
  std::string svcMode;
  std::string acctType;
  std::optional<nlohmann::json> more;
  void FromPath(const http::Context& c) { id = c.Param("userID"); }
  // The first failing check decides the answer, so a body lacking both pwd and svcMode gets 11002.
  // Only emptiness is tested here: an unknown authority such as "boss" passes, and is turned down
  // by store::NewUser in the handler with 11005.
  std::optional<core::CodeMsg> Validate() {
    if (auto r = checkID(id, kAdd)) return r;
    if (pwd.empty()) return core::CodeMsg{kAddPwd, "pwd is empty"};
    if (authority.empty()) return core::CodeMsg{kAddAuthority, "authority is empty"};
    if (svcMode.empty()) return core::CodeMsg{kAddSvcMode, "svcMode is empty"};
    // Validate also fills in this default, which is why it is not const; the handler relies on it
    // having run.
    if (acctType.empty()) acctType = "SYSTEM";
    return std::nullopt;
  }
};
template <class J>
void to_json(J& j, const AddParam& p) {
  j = J::object();
  j["pwd"] = p.pwd;
  j["name"] = p.name;
  j["authority"] = p.authority;
  j["svcMode"] = p.svcMode;
  j["acctType"] = p.acctType;
  // An absent more is written as null here, while UpdateParam leaves the member out.
  j["more"] = p.more ? J(*p.more) : J(nullptr);
}
template <class J>
void from_json(const J& j, AddParam& p) {
  core::JSONGet(j, "pwd", p.pwd);
  core::JSONGet(j, "name", p.name);
  core::JSONGet(j, "authority", p.authority);
  core::JSONGet(j, "svcMode", p.svcMode);
  core::JSONGet(j, "acctType", p.acctType);
  getObject(j, "more", p.more);
}

// ---- Delete and get ----------------------------------------------------------

template <int Family>
struct IDParam {
  // The template argument is the error code, so a bad id is reported under the code of the route
  // that uses the type: 13001 for kDel, 14001 for kGet.
  std::string id;
  void FromPath(const http::Context& c) { id = c.Param("userID"); }
  std::optional<core::CodeMsg> Validate() const { return checkID(id, Family); }
};
template <class J, int F>
void to_json(J& j, const IDParam<F>&) {
  j = J::object();
}
// These routes take nothing from a body, so its members are ignored.
template <class J, int F>
void from_json(const J&, IDParam<F>&) {}

// ---- Update --------------------------------------------------------------------

struct UpdateParam {
  std::string id;
  // Each optional separates "not sent" from "sent", which a plain value could not: needResetPwd
  // false is an order to clear the flag, while an absent one leaves it alone.
  std::optional<std::string> pwd;
  std::optional<std::string> name;
  std::optional<std::string> svcMode;
  std::optional<std::string> authority;
  std::optional<bool> needResetPwd;
  std::optional<nlohmann::json> more;
  void FromPath(const http::Context& c) { id = c.Param("userID"); }
  std::optional<core::CodeMsg> Validate() const { return checkID(id, kUpdate); }
};
template <class J>
void to_json(J& j, const UpdateParam& p) {
  j = J::object();
  core::JSONPut(j, "pwd", p.pwd);
  core::JSONPut(j, "name", p.name);
  core::JSONPut(j, "svcMode", p.svcMode);
  core::JSONPut(j, "authority", p.authority);
  core::JSONPut(j, "needResetPwd", p.needResetPwd);
  if (p.more) j["more"] = J(*p.more);
}
template <class J>
void from_json(const J& j, UpdateParam& p) {
  core::JSONGet(j, "pwd", p.pwd);
  core::JSONGet(j, "name", p.name);
  core::JSONGet(j, "svcMode", p.svcMode);
  core::JSONGet(j, "authority", p.authority);
  core::JSONGet(j, "needResetPwd", p.needResetPwd);
  getObject(j, "more", p.more);
}

// ---- List ------------------------------------------------------------------------

using ListParam = core::ListQuery<store::ListParam, kList>;

}  // namespace

// Builds the user from the parameters, marks the password for a reset, stores both and records the
// event. The password is handed only to u->Add, not to NewUser.
void Add(http::Context& c) {
  core::Serve<AddParam>(c, {.rule = core::Rule::AdminOnly, .code = kAdd, .op = "fail to add user"},
                        [](core::RestAPI& api, AddParam& p) -> core::Answer {
                          auto u = store::NewUser(api, p.id, p.name, p.authority, p.svcMode, "", p.acctType, p.more, 0,
                                                  now(), now());
                          if (!u) {
                            // The exact reason goes to the log, while the caller gets one fixed
                            // text for whichever value was rejected.
                            api.Error(u.error().msg);
                            return core::Fail(400, kAddParam, "invalid user param");
                          }
                          // Indexing by key throws on a JSON value that is neither an object nor
                          // null, so anything else is replaced first.
                          if (!u->More.is_object()) u->More = nlohmann::json::object();
                          // Set after the caller's more has been taken in, so a more holding
                          // needResetPwd false cannot switch it off.
                          u->More["needResetPwd"] = true;
                          if (auto r = u->Add(p.pwd); !r) {
                            api.Errorf("fail to add user, {}", r.error().msg);
                            return core::Fail(500, kAdd, "fail to add user, " + r.error().msg);
                          }
                          // This passes the authority as it was sent: "admin" is recorded under
                          // USER, though "ADMIN" is recorded under ADMIN. Update passes the
                          // authority of the record instead.
                          record(api, p.id, p.authority, "USER_ADD", detailOf(*u), "");
                          return core::Ok();
                        });
}

void Del(http::Context& c) {
  core::Serve<IDParam<kDel>>(c,
                             {.rule = core::Rule::OwnerOrAdmin, .code = kDel, .op = "fail to delete user", .ids = true},
                             [](core::RestAPI& api, IDParam<kDel>& p) -> core::Answer {
                               // Taken before the load, so that the authority read, the count and
                               // the delete belong together. Two administrators deleting each
                               // other at once run one after the other, and the second is refused.
                               std::lock_guard g(adminMu());
                               auto found = store::NewUserWithID(api, p.id);
                               if (!found) return core::Fail(500, kDel, "fail to get user");
                               // Two layers are tested: a failed lookup was answered 500 above,
                               // while a lookup that worked but found nobody is a 404.
                               if (!*found) {
                                 api.Error("fail to delete user, no such user");
                                 return core::Fail(404, kDel, "no such user");
                               }
                               store::User& u = **found;
                               if (auto refusal = lastAdmin(api, u, kDel, "fail to delete user"))
                                 return std::unexpected(*refusal);
                               if (auto r = u.Del(); !r) {
                                 api.Error(r.error().msg);
                                 return core::Fail(500, kDelStore, r.error().msg);
                               }
                               // The object in memory outlives the stored row, so the event can
                               // still describe the user who was removed.
                               record(api, p.id, u.Authority, "USER_DELETE", detailOf(u), "");
                               return core::Ok();
                             });
}

void Get(http::Context& c) {
  core::Serve<IDParam<kGet>>(c, {.rule = core::Rule::OwnerOrAdmin, .code = kGet, .op = "fail to get user", .ids = true},
                             [](core::RestAPI& api, IDParam<kGet>& p) -> core::Answer {
                               auto u = store::NewUserWithID(api, p.id);
                               if (!u) {
                                 api.Errorf("fail to get user, {}", u.error().msg);
                                 return core::Fail(500, kGet, "fail to get user");
                               }
                               if (!*u) {
                                 api.Errorf("no such user, {}", p.id);
                                 return core::Fail(404, kGet, "no such user");
                               }
                               // The ordered type keeps the members in the order in which the
                               // conversion writes them, with the id first.
                               return core::Ok(nlohmann::ordered_json(**u));
                             });
}

void List(http::Context& c) {
  core::Serve<ListParam>(c, {.rule = core::Rule::AdminOnly, .code = kList, .op = "fail to get user list"},
                         [](core::RestAPI& api, ListParam& p) -> core::Answer {
                           auto page = store::List(api, p.q);
                           if (!page) {
                             api.Errorf("fail to get user list, {}", page.error().msg);
                             return core::Fail(500, kList, "fail to get user list");
                           }
                           auto items = nlohmann::ordered_json::array();
                           for (const auto& u : page->Items) items.push_back(nlohmann::ordered_json(u));
                           // The total counts the matches of the query, not the items on this
                           // page: 15 users at a page size of 10 give total 15 and 10 items.
                           return core::Ok({{"total", page->Total}, {"items", std::move(items)}});
                         });
}

// Applies only the members that were sent. The order matters: the check of the caller comes before
// the lock and the lookup, and the last-administrator check comes before the write.
void Update(http::Context& c) {
  core::Serve<UpdateParam>(
      c, {.rule = core::Rule::OwnerOrAdmin, .code = kUpdate, .op = "fail to update user", .ids = true},
      [](core::RestAPI& api, UpdateParam& p) -> core::Answer {
        // Only an administrator changes an authority or a service mode, his own too.
        if (!api.AdminOnly() && (p.authority || p.svcMode)) {
          api.Errorf("fail to update user, not allowed authority, loginID={} requestUserID={} authority={}", api.UserID,
                     p.id, api.Authority);
          return core::Fail(403, kUpdate, "not allowed authority");
        }
        // Starts without a mutex and takes adminMu() only when an authority is sent, so changes of
        // a name or password do not wait for one another. It lives until the lambda returns, past
        // the write.
        std::unique_lock<std::mutex> g;
        if (p.authority) g = std::unique_lock(adminMu());

        auto found = store::NewUserWithID(api, p.id);
        if (!found) {
          api.Errorf("fail to get user, {}", found.error().msg);
          return core::Fail(500, kUpdate, "fail to get user");
        }
        if (!*found) {
          api.Error("fail to get user, no such user");
          return core::Fail(404, kUpdate, "no such user");
        }
        store::User& u = **found;
        if (p.authority) {
          auto next = store::NewAuthority(*p.authority);
          // Only a move away from ADMIN can lose an administrator, so sending "ADMIN" for the last
          // one is accepted.
          if (next && *next != store::Authority::ADMIN) {
            if (auto refusal = lastAdmin(api, u, kUpdate, "fail to update user")) return std::unexpected(*refusal);
          }
        }

        store::UpdateArgs args{.Pwd = p.pwd, .Name = p.name, .SvcMode = p.svcMode, .Authority = p.authority};
        // The flag is edited inside the loaded map, so its other keys survive. With {"lang":"ko"}
        // stored, true gives {"lang":"ko","needResetPwd":true}, and false brings back
        // {"lang":"ko"}, since the key is erased and not stored as false.
        if (p.needResetPwd) {
          if (!u.More.is_object()) u.More = nlohmann::json::object();
          if (*p.needResetPwd) {
            u.More["needResetPwd"] = true;
          } else {
            u.More.erase("needResetPwd");
          }
          args.More = u.More;
        }
        // A given more replaces the whole map, the flag above included.
        if (p.more) args.More = *p.more;
        if (auto r = u.Update(args); !r) {
          api.Error(r.error().msg);
          return core::Fail(500, kUpdateStore, "fail to update user");
        }
        // One request leaves one event. A service mode takes precedence: its event carries the new
        // mode as description and no detail, even when a name was sent with it. The authority is
        // read after the update, so a user just promoted is recorded under ADMIN.
        if (p.svcMode) {
          record(api, p.id, u.Authority, "SVC_MODE_UPDATE", nullptr, *p.svcMode);
        } else {
          record(api, p.id, u.Authority, "USER_UPDATE", detailOf(u), "");
        }
        return core::Ok();
      });
}

}  // namespace nuvaro::restapi::user
