/*
 * Checks how a user record is built from plain texts, which inputs are refused and with what
 * message, and what its JSON forms show. Most tests build the record through one helper that fills
 * in valid defaults, so each names only the values it is about. Results are tested for success
 * before they are read, since building, code checking and conversion all return a value or an
 * error. The directory test swaps in a fake program runner, so no real command is started.
 */
#include "dto/user/user.h"

#include <ctime>

#include <gtest/gtest.h>

#include "common/totp/totp.h"
#include "common/util/convert.h"
#include "platform/proc/fake.h"

namespace nuvaro::user {
namespace {

// The key comes after the account type here but before it in NewUser. Both are strings, so a
// swapped pair would still compile. The name is left empty, the backup time is 0 and the two other
// times are fixed, which lets the JSON tests compare exact text.
Result<User> Make(std::string id, std::string authority = "USER", std::string mode = "EDIT",
                  std::string acctType = "SYSTEM", std::string key = "",
                  std::optional<nlohmann::json> more = std::nullopt) {
  return NewUser(logger::SessLog{}, std::move(id), "", std::move(authority), std::move(mode), std::move(key),
                 std::move(acctType), std::move(more), 0, 1700000000, 1700000001);
}

TEST(UserAuthority, Parse) {
  struct Case {
    std::string_view text;
    // Empty means the text must be refused.
    std::optional<Authority> want;
  };
  // Case is ignored, but the whole text must match: a leading space is not trimmed and
  // "administrator" does not pass as "admin".
  const Case cases[] = {
      {"user", Authority::USER},   {"USER", Authority::USER},   {"User", Authority::USER},
      {"admin", Authority::ADMIN}, {"ADMIN", Authority::ADMIN}, {"aDmIn", Authority::ADMIN},
      {"", std::nullopt},          {" admin", std::nullopt},    {"administrator", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = NewAuthority(c.text);
    if (c.want) {
      ASSERT_TRUE(a) << c.text;
      EXPECT_EQ(*a, *c.want);
    } else {
      ASSERT_FALSE(a) << c.text;
      // The message repeats the text as given, so the empty one yields "no such authority[]".
      EXPECT_EQ(a.error().msg, fmt::format("no such authority[{}]", c.text));
    }
  }
  EXPECT_EQ(String(Authority::USER), "USER");
  EXPECT_EQ(String(Authority::ADMIN), "ADMIN");
  EXPECT_EQ(fmt::format("{}", Authority::ADMIN), "ADMIN");
}

TEST(UserNewUser, ParsesAndKeepsTexts) {
  auto u = Make("alice", "Admin", "edit", "system", "KEY", nlohmann::json{{"needResetPwd", true}});
  ASSERT_TRUE(u) << u.error().msg;
  EXPECT_EQ(u->Authority, "Admin");  // kept as given
  EXPECT_EQ(u->SvcMode, "edit");
  EXPECT_EQ(u->AcctType, "system");
  EXPECT_EQ(u->AuthorityValue(), Authority::ADMIN);
  EXPECT_EQ(u->SvcModeValue(), svc::Mode::EDIT);
  // The flag follows from the key: "KEY" turns it on, while bob's empty key below leaves it off.
  EXPECT_TRUE(u->UseTOTP);
  EXPECT_EQ(u->More, (nlohmann::json{{"needResetPwd", true}}));

  auto v = Make("bob", "user", "NONE");
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_FALSE(v->UseTOTP);
  EXPECT_EQ(v->More, nlohmann::json::object());  // an absent map becomes an empty one
}

TEST(UserNewUser, RefusesBadAuthorityModeAndMore) {
  struct Case {
    std::string authority, mode;
    std::optional<nlohmann::json> more;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"root", "EDIT", std::nullopt, "fail to create new user, no such authority[root]"},
      {"USER", "WRITE", std::nullopt, "fail to create new user, no such mode[WRITE]"},
      // The authority is parsed first.
      {"root", "WRITE", std::nullopt, "fail to create new user, no such authority[root]"},
      {"USER", "EDIT", nlohmann::json::array({1}), "fail to create new user, more is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto u = Make("alice", c.authority, c.mode, "SYSTEM", "", c.more);
    ASSERT_FALSE(u) << c.want;
    EXPECT_EQ(u.error().msg, c.want);
  }
}

TEST(UserNewUser, IDRules) {
  struct Case {
    std::string id;
    std::string acctType;
    bool ok;
  };
  // The explicit length 6 keeps the zero byte inside the string; without it the text would end at
  // "al" and test another id. The last three rows fix the length limit: 32 characters pass for a
  // system account, 33 do not, yet the same 33 pass for AD.
  const std::vector<Case> cases = {
      // Every account type: one safe folder name and program argument.
      {"", "AD", false},
      {".", "AD", false},
      {"..", "AD", false},
      {"a/b", "AD", false},
      {"../x", "DB", false},
      {"a:b", "AD", false},
      {"-rf", "AD", false},
      {" alice", "AD", false},
      {"alice ", "DB", false},
      {"al\nice", "AD", false},
      {std::string("al\0ice", 6), "AD", false},
      {"al\x7f", "AD", false},
      {"CORP\\Alice Smith", "AD", true},
      {"Alice", "DB", true},
      // System accounts also follow the useradd name rules.
      {"alice", "SYSTEM", true},
      {"john.doe-2_x", "system", true},
      {"Alice", "SYSTEM", true},
      {"host$", "SYSTEM", true},
      {"_svc", "SYSTEM", true},
      {"alice smith", "SYSTEM", false},
      {"a$b", "SYSTEM", false},
      {"$", "SYSTEM", false},
      {"12345", "SYSTEM", false},
      {"alice@corp", "System", false},
      {"élise", "SYSTEM", false},
      {std::string(32, 'a'), "SYSTEM", true},
      {std::string(33, 'a'), "SYSTEM", false},
      {std::string(33, 'a'), "AD", true},
  };
  for (const auto& c : cases) {
    // Authority and mode stay valid, so a refusal can only come from the id under that account
    // type.
    auto u = Make(c.id, "USER", "EDIT", c.acctType);
    EXPECT_EQ(u.has_value(), c.ok) << "[" << c.id << "] " << c.acctType;
    if (!u) {
      EXPECT_TRUE(u.error().msg.starts_with("fail to create new user, invalid ")) << u.error().msg;
      EXPECT_TRUE(u.error().Is(ErrKind::Invalid));
    }
  }
}

TEST(UserJSON, NeverHoldsTheTOTPKey) {
  auto u = Make("alice", "ADMIN", "EDIT", "SYSTEM", "JBSWY3DPEHPK3PXP", nlohmann::json{{"b", 2}, {"a", 1}});
  ASSERT_TRUE(u);
  u->Name = "Alice";
  // The whole text is compared, so the order of the fields counts too. The keys inside "more" come
  // out sorted, although b was given before a.
  EXPECT_EQ(u->String(),
            R"({"id":"alice","name":"Alice","svcMode":"EDIT","authority":"ADMIN","acctType":"SYSTEM","useTOTP":true,)"
            R"("more":{"a":1,"b":2},"timeBackup":0,"timeCreated":1700000000,"timeUpdated":1700000001})");
  EXPECT_EQ(u->StringPretty().find("JBSWY3DPEHPK3PXP"), std::string::npos);
  EXPECT_NE(u->StringPretty().find("\n  \"id\": \"alice\","), std::string::npos);

  // An absent map is written as null.
  u->More = nullptr;
  EXPECT_NE(u->String().find(R"("more":null)"), std::string::npos);
}

TEST(UserJSON, EventDetailMap) {
  auto u = Make("alice", "USER", "EDIT", "SYSTEM", "JBSWY3DPEHPK3PXP");
  ASSERT_TRUE(u);
  auto m = util::ConvertStructToMap(*u);
  ASSERT_TRUE(m);
  // Zero values are left out: the empty name and the zero backup time.
  EXPECT_EQ(*m, (nlohmann::json{{"id", "alice"},
                                {"svcMode", "EDIT"},
                                {"authority", "USER"},
                                {"acctType", "SYSTEM"},
                                {"useTOTP", true},
                                {"more", nlohmann::json::object()},
                                {"timeCreated", 1700000000},
                                {"timeUpdated", 1700000001}}));
  u->More = nullptr;
  u->TOTPKey.clear();
  u->UseTOTP = false;
  m = util::ConvertStructToMap(*u);
  EXPECT_FALSE(m->contains("more"));
  EXPECT_FALSE(m->contains("useTOTP"));
  for (const auto& [k, v] : m->items()) EXPECT_NE(v, "JBSWY3DPEHPK3PXP") << k;
}

TEST(UserTOTP, Validate) {
  auto none = Make("alice");
  ASSERT_TRUE(none);
  // A user without a key gets an error, whereas a wrong code, further down, is a successful result
  // holding false.
  auto r = none->TOTPValidate("123456");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "TOTP not set");

  auto key = totp::GenKey("Quillstow", "alice");
  ASSERT_TRUE(key);
  auto u = Make("alice", "USER", "EDIT", "SYSTEM", key->Secret);
  ASSERT_TRUE(u);
  auto raw = totp::Base32Decode(key->Secret);
  // The counter is the number of whole 30-second steps since the epoch: at 1700000000 it would be
  // 56666666. HOTP takes the raw key, hence the Base32 decoding first.
  const std::string code = totp::HOTP(*raw, static_cast<uint64_t>(std::time(nullptr) / 30));
  auto ok = u->TOTPValidate(code);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  // Picks a code sure to differ from the right one, even when that happens to be "000000".
  auto bad = u->TOTPValidate(code == "000000" ? "000001" : "000000");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
}

TEST(UserIsADUser, AsksTheDirectory) {
  proc::FakeRunner fake;
  // Declared after the fake, so it is destroyed first and never outlives the runner it refers to.
  proc::TEST_ScopedRunner scoped(fake);
  // The answers are used up in order: exit 0 for alice, exit 1 for bob, and a missing program for
  // carol, which counts as not being a directory user.
  fake.OnExit("wbinfo", 0);
  fake.OnExit("wbinfo", 1);
  fake.On("wbinfo", Err(ErrKind::NotExist, "exec: \"wbinfo\": executable file not found in $PATH"));
  EXPECT_TRUE(IsADUser("alice"));
  EXPECT_FALSE(IsADUser("bob"));
  EXPECT_FALSE(IsADUser("carol"));
  // An id that would read as an option never reaches the program.
  EXPECT_FALSE(IsADUser("--help"));
  EXPECT_EQ(fake.CommandLines(), (std::vector<std::string>{"wbinfo -i alice", "wbinfo -i bob", "wbinfo -i carol"}));
}

}  // namespace
}  // namespace nuvaro::user
