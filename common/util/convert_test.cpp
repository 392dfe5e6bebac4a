/*
 * Pins down which record fields ConvertStructToMap writes into a JSON map and what IsZero counts
 * as zero. The records declared first describe themselves through fields(), and each test sets
 * members, converts and compares the whole map with parsed JSON, so a surplus key fails as surely
 * as a missing one. The last test calls IsZero directly, because its answer can differ from what
 * conversion stores for the same value.
 */
#include "common/util/convert.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvaro::util {
namespace {

using nlohmann::json;

// Used both by value and behind a pointer, to reach the two stored forms of a nested record.
struct Inner {
  int64_t A = 0;
  std::string B;
  static constexpr auto fields() { return std::tuple{Field{"A", "a", &Inner::A}, Field{"B", "b", &Inner::B}}; }
};
// Written for ordered_json only, so ToJSON has to take its fallback branch and convert through
// ordered_json. StoreField chooses between the zero and the non-zero form at run time, so both are
// compiled and a nested record needs this conversion even if it is never set.
void to_json(nlohmann::ordered_json& j, const Inner& in) { j = {{"a", in.A}, {"b", in.B}}; }

// Stored as its underlying number: One becomes 1, while Zero equals Kind{} and is dropped.
enum class Kind { Zero, One };

struct Rec {
  std::string ID;
  std::string Name;     // no tag: keyed by its name
  std::string Secret;   // tag "-": never converted
  std::string Secret2;  // tag "-,omitempty": its name is "-" too
  std::string hidden;   // not exported
  int64_t Count = 0;
  bool Flag = false;
  double Ratio = 0;
  Kind K = Kind::Zero;
  std::optional<std::string> Opt;
  json More;  // null when absent
  // The optional is what lets the list be absent; a plain vector would appear as [] in every map.
  std::optional<std::vector<std::string>> List;
  Inner Nested;
  std::shared_ptr<Inner> PtrInner;
  std::function<void()> Fn;
  static constexpr auto fields() {
    return std::tuple{
        Field{"ID", "id", &Rec::ID},
        Field{"Name", "", &Rec::Name},
        Field{"Secret", "-", &Rec::Secret},
        Field{"Secret2", "-,omitempty", &Rec::Secret2},
        Field{"hidden", "hidden", &Rec::hidden},
        Field{"Count", "count,omitempty", &Rec::Count},
        Field{"Flag", "flag", &Rec::Flag},
        Field{"Ratio", "ratio", &Rec::Ratio},
        Field{"K", "k", &Rec::K},
        Field{"Opt", "opt", &Rec::Opt},
        Field{"More", "more", &Rec::More},
        Field{"List", "list", &Rec::List},
        Field{"Nested", "nested", &Rec::Nested},
        Field{"PtrInner", "ptrInner", &Rec::PtrInner},
        Field{"Fn", "fn", &Rec::Fn},
    };
  }
};

// A record without a single exported field: it converts to an empty map, yet x still decides
// whether it is zero.
struct OnlyHidden {
  int x = 0;
  static constexpr auto fields() { return std::tuple{Field{"x", "x", &OnlyHidden::x}}; }
};

struct WithLists {
  std::vector<std::string> Tags;
  std::map<std::string, int> Counts;
  std::optional<std::vector<int>> Maybe;
  static constexpr auto fields() {
    return std::tuple{Field{"Tags", "tags", &WithLists::Tags}, Field{"Counts", "counts", &WithLists::Counts},
                      Field{"Maybe", "maybe", &WithLists::Maybe}};
  }
};

TEST(ConvertStructToMap, EmptyListsThatExistAreKept) {
  WithLists w;
  EXPECT_EQ(*ConvertStructToMap(w), json::parse(R"({"tags":[],"counts":{}})"));
  // Tags and Counts exist even when empty, so a default WithLists is never zero.
  EXPECT_FALSE(IsZero(w));
  // Sets the optional to an empty vector. StoreField reads through it and finds a container, which
  // is stored as [].
  w.Maybe.emplace();
  w.Tags = {"a"};
  EXPECT_EQ(*ConvertStructToMap(w), json::parse(R"({"tags":["a"],"counts":{},"maybe":[]})"));
}

TEST(ConvertStructToMap, ZeroFieldsDropped) {
  Rec r;
  auto m = ConvertStructToMap(r);
  ASSERT_TRUE(m.has_value());
  // Only the zero nested record stays, as an empty map.
  EXPECT_EQ(*m, json::parse(R"({"nested":{}})"));
}

TEST(ConvertStructToMap, SetFields) {
  Rec r;
  r.ID = "u1";
  r.Name = "Kim";
  r.Secret = "totp-key";
  r.Secret2 = "totp-key";
  r.hidden = "x";
  r.Count = -3;
  r.Flag = true;
  r.Ratio = 0.5;
  r.K = Kind::One;
  r.Opt = "";  // set, but empty: left out
  r.More = json::object();
  r.List = {"a"};
  r.Nested.A = 7;                          // one non-zero field: stored as the record itself
  r.PtrInner = std::make_shared<Inner>();  // points at a zero record: its map
  r.Fn = [] {};
  auto m = ConvertStructToMap(r);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, json::parse(R"({"id":"u1","Name":"Kim","count":-3,"flag":true,"ratio":0.5,"k":1,
      "more":{},"list":["a"],"nested":{"a":7,"b":""},"ptrInner":{}})"))
      << m->dump();
  EXPECT_FALSE(m->contains("fn"));  // set functions cannot be written
  // Looks at the values, not the keys, so a secret stored under an unexpected name is caught too.
  for (const auto& [k, v] : m->items()) EXPECT_NE(v, json("totp-key")) << k;

  r.Opt = "x";
  // B is now set, so the pointed-to record goes through to_json, which writes both members: "a":0
  // appears although a zero field on its own is dropped.
  r.PtrInner->B = "b";
  // A pointer to a record is read through and converts like the record itself.
  m = ConvertStructToMap(&r);
  EXPECT_EQ(m->at("opt"), "x");
  EXPECT_EQ(m->at("ptrInner"), json::parse(R"({"a":0,"b":"b"})"));
}

TEST(ConvertStructToMap, PrefilledKeyWins) {
  Rec r;
  r.ID = "u1";
  r.Name = "Kim";
  json m = {{"id", "caller"}, {"extra", 1}};
  // The two-argument form fills m in place and returns a copy of it. The key "id" is already
  // there, so the record's "u1" is skipped, and "extra" survives because existing keys are not
  // removed.
  auto out = ConvertStructToMap(r, m);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(m, json::parse(R"({"id":"caller","extra":1,"Name":"Kim","nested":{}})"));
  EXPECT_EQ(*out, m);
}

TEST(ConvertStructToMap, NotARecord) {
  const Rec* null = nullptr;
  std::shared_ptr<Rec> nullShared;
  EXPECT_FALSE(ConvertStructToMap(null).has_value());
  EXPECT_FALSE(ConvertStructToMap(nullShared).has_value());
  EXPECT_FALSE(ConvertStructToMap(42).has_value());
  EXPECT_FALSE(ConvertStructToMap(std::string("text")).has_value());
  json untouched = {{"a", 1}};
  // The null check comes before anything is written to the target, so the caller's map keeps its
  // content.
  EXPECT_FALSE(ConvertStructToMap(null, untouched).has_value());
  EXPECT_EQ(untouched, json::parse(R"({"a":1})"));

  auto only = ConvertStructToMap(OnlyHidden{5});
  ASSERT_TRUE(only.has_value());  // a map, even if empty
  EXPECT_TRUE(only->empty());
}

// For an optional, IsZero asks only whether it is set, whereas StoreField goes on to test the
// value inside. A field holding optional<int>(0) is therefore not zero here but would still be
// left out of a map.
TEST(ConvertStructToMap, IsZero) {
  EXPECT_TRUE(IsZero(std::string()));
  EXPECT_FALSE(IsZero(std::string(" ")));
  EXPECT_TRUE(IsZero(json()));
  EXPECT_FALSE(IsZero(json::array()));  // an empty list that exists is set
  EXPECT_FALSE(IsZero(std::vector<int>()));
  EXPECT_TRUE(IsZero(std::optional<std::vector<int>>()));
  EXPECT_FALSE(IsZero(std::optional<std::vector<int>>(std::vector<int>())));
  EXPECT_FALSE(IsZero(json(0)));  // a JSON 0 is a value, not absent
  EXPECT_TRUE(IsZero(std::optional<int>()));
  EXPECT_FALSE(IsZero(std::optional<int>(0)));  // a set pointer is not zero
  EXPECT_TRUE(IsZero(OnlyHidden{}));
  EXPECT_FALSE(IsZero(OnlyHidden{1}));  // unexported fields count too
  Rec r;
  EXPECT_TRUE(IsZero(r));
  r.hidden = "x";
  EXPECT_FALSE(IsZero(r));
}

}  // namespace
}  // namespace nuvaro::util
