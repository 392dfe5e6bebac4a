#include "platform/json/json.h"

#include <gtest/gtest.h>

namespace nuvaro::json {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(Json, CompactAndPrettyForms) {
  ordered_json o;
  o["id"] = "alice";
  o["n"] = 3;
  o["more"] = json::object();
  o["list"] = {1, "x"};
  EXPECT_EQ(Dump(o), R"({"id":"alice","n":3,"more":{},"list":[1,"x"]})");
  EXPECT_EQ(DumpPretty(o),
            "{\n"
            "  \"id\": \"alice\",\n"
            "  \"n\": 3,\n"
            "  \"more\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ]\n"
            "}");

  // A plain json sorts its keys.
  json m = {{"b", 1}, {"a", nullptr}};
  EXPECT_EQ(Dump(m), R"({"a":null,"b":1})");
  EXPECT_EQ(DumpPretty(m), "{\n  \"a\": null,\n  \"b\": 1\n}");
  EXPECT_EQ(Dump(json()), "null");
}

TEST(Json, InvalidUTF8IsReplacedNotThrown) {
  struct Case {
    std::string in;
    std::string want;  // the written text without quotes
  };
  const Case cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9"},                            // valid UTF-8 written as is
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},                    // stray byte
      {"caf\xe9.doc", "caf\xef\xbf\xbd.doc"},                    // Latin-1 name
      {"cut\xc3", "cut\xef\xbf\xbd"},                            // truncated sequence at the end
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
  };
  for (const auto& c : cases) {
    json j = c.in;
    ordered_json o = {{"name", c.in}};
    std::string out;
    ASSERT_NO_THROW(out = Dump(j));
    EXPECT_EQ(out, "\"" + c.want + "\"");
    ASSERT_NO_THROW(out = DumpPretty(o));
    EXPECT_EQ(out, "{\n  \"name\": \"" + c.want + "\"\n}");
    ASSERT_NO_THROW(out = DumpWeb(o));
    EXPECT_EQ(out, "{\"name\":\"" + c.want + "\"}");
    // Keys are texts too.
    json k = {{c.in, 1}};
    ASSERT_NO_THROW(out = Dump(k));
    EXPECT_EQ(out, "{\"" + c.want + "\":1}");
  }
}

TEST(Json, WebFormEscapesMarkupInTexts) {
  ordered_json o;
  o["code"] = 0;
  o["msg"] = "<script>a&b</script>";
  o["a<b"] = "\"q\"";
  EXPECT_EQ(DumpWeb(o), R"({"code":0,"msg":"\u003cscript\u003ea\u0026b\u003c/script\u003e","a\u003cb":"\"q\""})");
  // The escaped form reads back as the same value.
  EXPECT_EQ(ordered_json::parse(DumpWeb(o)), o);
  EXPECT_EQ(DumpWeb(json{{"k", "plain"}}), R"({"k":"plain"})");
  // The other forms leave them alone.
  EXPECT_EQ(Dump(json("a<b")), R"("a<b")");
}

std::string nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(Json, ParseRefusesDeepNestingAndBadText) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"flat object", R"({"b":1,"a":[true,null,"x"]})", true},
      {"arrays at the limit", nested(kMaxDepth, "[", "1", "]"), true},
      {"arrays one past the limit", nested(kMaxDepth + 1, "[", "1", "]"), false},
      {"objects at the limit", nested(kMaxDepth, R"({"k":)", "1", "}"), true},
      {"objects one past the limit", nested(kMaxDepth + 1, R"({"k":)", "1", "}"), false},
      // A 20 KB nested value of the kind a client could store as its "more".
      {"deep more", R"({"more":)" + nested(10000, "[", "", "]") + "}", false},
      // Unbalanced: never closed, so never parsed either.
      {"deep and unclosed", nested(100000, "{\"a\":", "", ""), false},
      // Brackets inside texts are not nesting.
      {"brackets in a text", "[\"" + std::string(200, '[') + "\\\"{\"]", true},
      {"empty", "", false},
      {"trailing garbage", "{} x", false},
      {"bad syntax", "{\"a\":}", false},
      {"plain value", "42", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = Parse(c.text);
    auto o = ParseOrdered(c.text);
    EXPECT_EQ(j.has_value(), c.ok);
    EXPECT_EQ(o.has_value(), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(j);
      EXPECT_TRUE(j.error().Is(ErrKind::Invalid));
      EXPECT_FALSE(j.error().msg.empty());
    }
  }
  EXPECT_EQ(Parse(nested(kMaxDepth + 1, "[", "", "]")).error().msg, "exceeded max depth of 64");
  // Sorted keys against the order of the text.
  EXPECT_EQ(Dump(*Parse(R"({"b":1,"a":2})")), R"({"a":2,"b":1})");
  EXPECT_EQ(Dump(*ParseOrdered(R"({"b":1,"a":2})")), R"({"b":1,"a":2})");
  // The value parsed at the limit is the value written.
  auto deep = nested(kMaxDepth, "[", "1", "]");
  EXPECT_EQ(Dump(*Parse(deep)), deep);
}

// A parse error names what is wrong and where, never the bytes read: a body
// cut short inside a password would otherwise carry it into the answer and
// the log.
TEST(Json, ParseErrorsQuoteNoInput) {
  constexpr std::string_view kSecret = "LeakMe-Secret-99";
  struct Case {
    std::string name;
    std::string text;
    std::string kind;  // part of the error text
  };
  const std::string s(kSecret);
  const Case cases[] = {
      {"text cut short", R"({"id":"x","pwd":")" + s, "missing closing quote"},
      {"text cut after a backslash", R"({"pwd":")" + s + "\\", "invalid string"},
      {"control character in a text", R"({"pwd":")" + s + "\x01\"}", "control character"},
      {"bad escape", R"({"access":")" + s + R"(\q"})", "invalid string"},
      {"bad literal", R"({"key":)" + s + "}", "invalid literal"},
      {"quote inside the bad token", R"({"key":')" + s + "'; expected value}", "invalid literal"},
      {"number overflow", R"({"n":1)" + std::string(400, '0') + "}", "number overflow"},
      {"number overflow of digits like a secret", "[1e99999999999999]", "number overflow"},
      {"bad number", R"({"pwd":-)" + s + "}", "invalid number"},
      {"garbage after the value", R"({"a":1} )" + s, "syntax error"},
      {"missing colon", R"({")" + s + R"(" "x"})", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& msg : {Parse(c.text).error().msg, ParseOrdered(c.text).error().msg}) {
      EXPECT_NE(msg.find(c.kind), std::string::npos) << msg;
      EXPECT_EQ(msg.find("LeakMe"), std::string::npos) << msg;
      EXPECT_EQ(msg.find("99999"), std::string::npos) << msg;
      EXPECT_EQ(msg.find("last read"), std::string::npos) << msg;
      // The position stays.
      EXPECT_TRUE(msg.find("column ") != std::string::npos || msg.find("at byte ") != std::string::npos) << msg;
    }
  }
  EXPECT_EQ(Parse(R"({"pwd":")" + s).error().msg,
            "parse error at line 1, column 25: syntax error while parsing value - invalid string: missing closing "
            "quote");
  EXPECT_EQ(Parse("[1e99999]").error().msg, "number overflow at byte 8");
}

}  // namespace
}  // namespace nuvaro::json
