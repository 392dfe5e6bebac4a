/*
 * Turns an Authority into its name through a bounds-checked table lookup. The other functions
 * ignore their arguments and touch no shared state, so they can be called in any order. Those
 * returning a Result give an error, the yes/no checks give false, and the text functions give an
 * empty string.
 */
#include "dto/user/user.h"

namespace nuvaro::user {

std::string_view String(Authority a) noexcept {
  // The cast makes a negative value wrap to a huge index, so the single upper-bound test below
  // rejects both ends: -1 fails it just as 2 does.
  auto i = static_cast<size_t>(a);
  // ADMIN is 1, below the table size of 2, and gives "ADMIN"; 2 gives "UNKNOWN". Both branches
  // view static storage, so the result never dangles.
  return i < kAuthorityNames.size() ? kAuthorityNames[i] : std::string_view("UNKNOWN");
}

Result<Authority> NewAuthority(std::string_view) { return Err("not implemented"); }
Result<void> User::Add(std::string_view) { return Err("not implemented"); }
Result<void> User::Update(const UpdateArgs&) { return Err("not implemented"); }
Result<void> User::Del() { return Err("not implemented"); }
Result<void> User::TOTPKeyUpdate(std::string_view) { return Err("not implemented"); }
Result<bool> User::TOTPValidate(std::string_view) const { return Err("not implemented"); }
// The braces build an empty std::string, not the JSON text of an empty object.
std::string User::String() const { return {}; }
std::string User::StringPretty() const { return {}; }
// The target is left untouched, so a freshly constructed value stays null.
void to_json(nlohmann::ordered_json&, const User&) {}
void to_json(nlohmann::json&, const User&) {}
Result<User> NewUser(const logger::SessLog&, std::string, std::string, std::string, std::string, std::string,
                     std::string, std::optional<nlohmann::json>, int64_t, int64_t, int64_t) {
  return Err("not implemented");
}
Result<std::optional<User>> NewUserWithID(const logger::SessLog&, std::string_view) { return Err("not implemented"); }
Result<AuthResult> Auth(std::string_view, std::string_view) { return Err("not implemented"); }
Result<void> Init(std::shared_ptr<db::DB>, std::string_view) { return Err("not implemented"); }
bool IsAdmin(std::string_view) { return false; }
bool IsSvcModeUpdated(std::string_view) { return false; }
void DeleteSvcModeUpdated(std::string_view) {}
bool IsADUser(std::string_view) { return false; }
// An error here is distinct from false, so callers must test the Result before reading its value.
Result<bool> HasAdmin() { return Err("not implemented"); }
void DelADUsers(const logger::SessLog&) {}
Result<ListParam> ListParam::FromJSON(const nlohmann::json&) { return Err("not implemented"); }
Result<void> ListParam::Validate() { return Err("not implemented"); }
std::string ListParam::String() const { return {}; }
std::string ListParam::StringPretty() const { return {}; }
Result<Page> List(const logger::Log&, ListParam&) { return Err("not implemented"); }
Result<int64_t> Count() { return Err("not implemented"); }

}  // namespace nuvaro::user
