/*
 * Tests how JSON values are described in error messages, at two levels of detail. It also tests
 * that JsonFieldReader words its refusals the same way: missing fields, wrong types and
 * out-of-range integers. Finally, json_dump must replace invalid UTF-8 rather than fail.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// The full description quotes a scalar after its kind, but null, arrays and objects give only
// their kind. The parsed form is kept: the largest u64 stays an integer, and 1.0 stays floating
// point rather than becoming 1.
TEST(JsonDescriptions, NameTheValueMetOrItsKind) {
  const struct {
    const char* json;
    std::string_view with_value, kind;
  } cases[] = {
      {"null", "null", "null"},
      {"true", "boolean `true`", "a boolean"},
      {"-3", "integer `-3`", "an integer"},
      {"18446744073709551615", "integer `18446744073709551615`", "an integer"},
      {"1.5", "floating point `1.5`", "a floating point number"},
      {"1.0", "floating point `1.0`", "a floating point number"},
      {"\"a\\\"b\"", "string \"a\\\"b\"", "a string"},
      {"[1]", "sequence", "a sequence"},
      {"{}", "map", "a map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_json_value(Json::parse(c.json)), c.with_value) << c.json;
    // JsonDetail::kind gives the article-prefixed form, the one that follows "expected" in the
    // messages below.
    EXPECT_EQ(describe_json_value(Json::parse(c.json), JsonDetail::kind), c.kind) << c.json;
  }
}

TEST(JsonFieldReader, RequiredOptionalAndRefusals) {
  const auto object = Json::parse(R"({"name":"x","flag":true,"n":-1,"big":5000000000,"nothing":null})");
  // "struct Thing" is what the refusal names as expected when the value is not an object, as
  // checked below.
  auto reader = JsonFieldReader::of(object, "struct Thing");
  ASSERT_TRUE(reader);
  EXPECT_EQ(*reader->string("name"), "x");
  EXPECT_EQ(reader->string("absent").error(), "missing field `absent`");
  EXPECT_EQ(reader->string("flag").error(), "invalid type: boolean `true`, expected a string");
  // u32 refuses both -1 and 5000000000, which is above 4294967295, as "invalid value". The same
  // field reads fine as i64.
  EXPECT_EQ(reader->u32("n").error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(reader->u32("big").error(), "invalid value: integer `5000000000`, expected u32");
  EXPECT_EQ(*reader->i64("big"), 5000000000);
  // The optional readers treat null and absence alike as empty. A present value of the wrong type
  // is still an error, as checked two lines below.
  EXPECT_FALSE(reader->optional_string("nothing")->has_value());
  EXPECT_FALSE(reader->optional_string("absent")->has_value());
  EXPECT_EQ(reader->optional_boolean("name").error(), "invalid type: string \"x\", expected a boolean");

  EXPECT_EQ(JsonFieldReader::of(Json::parse("[]"), "struct Thing").error(),
            "invalid type: sequence, expected struct Thing");
}

TEST(JsonDump, ReplacesInvalidUtf8InsteadOfThrowing) {
  // The stray 0xFF byte becomes EF BF BD, the UTF-8 encoding of U+FFFD.
  EXPECT_EQ(json_dump(Json(std::string("a\xFF"))), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace velmora
