#include "transcribe/cloud_reply.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(StrictJson, OneValueWithOnlyWhiteSpaceAfterIt) {
  const struct {
    std::string_view text;
    bool readable;
  } cases[] = {
      {R"({"a":1})", true},
      {" \t\r\n{\"a\":1} \t\r\n", true},
      {"\"text\"", true},
      {"[1,1,1]", true},
      {"null", true},
      {"", false},
      {"   ", false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {R"({"a":1},)", false},
      {"{\"a\":1}\f", false},  // only space, tab, CR and LF may follow
      {"{\"a\":1}\v", false},
      {"{\"a\":1}\xc2\xa0", false},
      {R"({"a":1)", false},
      {"{'a':1}", false},
      {R"({"a":1,})", false},
      {"// note\n{}", false},
      {"\"\xff\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_strict_json(c.text).ok(), c.readable) << c.text;
}

TEST(StrictJson, RefusesARepeatedKeyAtAnyDepth) {
  const struct {
    std::string_view text;
    std::string_view error;  // empty: readable
  } cases[] = {
      {R"({"a":1,"a":1})", "duplicate field `a`"},
      {R"({"x":[{"k":1},{"k":2,"k":3}]})", "duplicate field `k`"},
      {R"({"x":{"y":{"z":null,"z":{}}}})", "duplicate field `z`"},
      {R"({"a":{"a":{"a":1}}})", ""},
      {R"([{"k":1},{"k":2}])", ""},
      {R"({"k":1,"K":2})", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_strict_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.text;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

TEST(StrictJson, KeepsTheWholeValue) {
  const auto parsed = parse_strict_json(R"({"a":[1,{"b":"c"},null],"d":{"e":-2.5},"f":true})");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(*parsed, Json::parse(R"({"a":[1,{"b":"c"},null],"d":{"e":-2.5},"f":true})"));
}

TEST(StrictJson, DeepNestingNeitherCrashesNorRecursesPerLevel) {
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  EXPECT_TRUE(parse_strict_json(deep).ok());
  EXPECT_FALSE(parse_strict_json(std::string(50000, '[')).ok());
}

TEST(CloudErrorBody, TypedFields) {
  const struct {
    std::string_view body;
    bool readable;
  } cases[] = {
      {R"({})", true},
      {R"({"error":null,"message":null})", true},
      {R"({"error":{},"other":[1]})", true},
      {R"({"error":{"message":"m","code":"c"},"message":"top"})", true},
      {R"({"error":"boom"})", false},
      {R"({"error":{"message":null}})", false},
      {R"({"error":{"code":7}})", false},
      {R"({"message":7})", false},
      {R"(["error"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_cloud_error_body(c.body).ok(), c.readable) << c.body;
}

TEST(CloudResponse, ReadsTheOptionalFields) {
  const auto response = read_cloud_response(R"({"transcript":"t","language_code":"hi-IN","request_id":null})");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->transcript, "t");
  EXPECT_EQ(response->language_code, "hi-IN");
  EXPECT_EQ(response->request_id, std::nullopt);
  EXPECT_FALSE(read_cloud_response(R"({"transcript":"t","request_id":1})").ok());
  EXPECT_FALSE(read_cloud_response(R"("transcript")").ok());
}

TEST(HttpReasonPhrase, StandardPhrasesAndTheUnknown) {
  EXPECT_EQ(http_reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(http_reason_phrase(401), "Unauthorized");
  EXPECT_EQ(http_reason_phrase(302), "Found");
  EXPECT_EQ(http_reason_phrase(599), "<unknown status code>");
  EXPECT_EQ(http_reason_phrase(0), "<unknown status code>");
}

}  // namespace
}  // namespace velmora
