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
      {"caf\xc3\xa9", "caf\xc3\xa9"},                 // valid UTF-8 written as is
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},         // stray byte
      {"caf\xe9.doc", "caf\xef\xbf\xbd.doc"},         // Latin-1 name
      {"cut\xc3", "cut\xef\xbf\xbd"},                 // truncated sequence at the end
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
  EXPECT_EQ(DumpWeb(o),
            R"({"code":0,"msg":"\u003cscript\u003ea\u0026b\u003c/script\u003e","a\u003cb":"\"q\""})");
  // The escaped form reads back as the same value.
  EXPECT_EQ(ordered_json::parse(DumpWeb(o)), o);
  EXPECT_EQ(DumpWeb(json{{"k", "plain"}}), R"({"k":"plain"})");
  // The other forms leave them alone.
  EXPECT_EQ(Dump(json("a<b")), R"("a<b")");
}

}  // namespace
}  // namespace nuvaro::json
