#include "restapi/core/core.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "tests/rest/rest_fixture.h"

namespace nuvaro::restapi::core {
namespace {

using resttest::Request;

class CoreRoutes : public resttest::RestTestNoDB {};

TEST_F(CoreRoutes, VersionOnVerAndOnV1Itself) {
  const std::string greeting =
      "안녕, Hi, こんにちは, 你好, Chào, pershendetje, ሃይ, مرحبا, Ողջու՜յն, salam, kaixo, прывітанне, ওহে, zdravo, "
      "здравей, hola";
  ASSERT_EQ(greeting.size(), 171u);
  const std::string want = R"({"code":0,"msg":")" + greeting + R"(","version":")" + std::string(config::AppVersion) +
                           R"(","name":"nuvaro"})" + "\n";
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(m);
    auto r = S().Do({.method = m, .path = std::string(m) == "GET" ? "/v1/ver" : "/v1"});
    EXPECT_EQ(r.status, 200) << r.err;
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  auto get = S().Get("/v1");
  EXPECT_EQ(get.body, want);
  auto head = S().Do({.method = "HEAD", .path = "/v1"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

}  // namespace
}  // namespace nuvaro::restapi::core
