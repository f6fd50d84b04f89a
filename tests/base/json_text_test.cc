/*
 * Tests read_json_text, which parses text under a policy for repeated object keys. A failure comes
 * back as a JsonTextFault carrying its kind, message, line, column, byte offset and the key path
 * where reading stopped. Under the policy, repeats are refused anywhere, refused only among
 * top-level keys, or allowed with the path of the first repeat recorded.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Joins a key path as "/a/b" so it compares as one string. An empty path gives the empty string.
std::string keys_of(const std::vector<std::string>& keys) {
  std::string joined;
  for (const auto& key : keys) joined += "/" + key;
  return joined;
}

// refused_at_top_level lets a nested "x" repeat and keeps the last value, {"a":{"x":2}}, yet
// refuses a top-level "a" even with "b" between the two. noted records only the first repeat met
// in reading order, /m/n/k, and not the later /m2/z.
TEST(JsonText, RepeatedKeysByPolicy) {
  const struct {
    std::string_view text;
    RepeatedKeys repeated;
    std::string_view fault;  // "message keys", empty: read
    std::string_view value;  // as read, or the first repeat's keys when noted
  } cases[] = {
      {R"({"a":{"x":1,"x":2}})", RepeatedKeys::refused, "duplicate field `x` /a/x", ""},
      {R"({"b":[{"k":1},{"k":2,"k":3}]})", RepeatedKeys::refused, "duplicate field `k` /b/k", ""},
      {R"({"a":1,"a":2})", RepeatedKeys::refused, "duplicate field `a` /a", ""},
      {R"({"a":{"x":1,"x":2}})", RepeatedKeys::refused_at_top_level, "", R"({"a":{"x":2}})"},
      {R"({"a":1,"b":{},"a":2})", RepeatedKeys::refused_at_top_level, "duplicate field `a` /a", ""},
      {R"({"m":{"n":{"k":1,"k":2},"k":3},"m2":{"z":0,"z":1}})", RepeatedKeys::noted, "", "/m/n/k"},
      {R"({"k":1,"k":2})", RepeatedKeys::noted, "", "/k"},
      {R"({"a":{"a":{"a":1}},"b":[{"k":1},{"k":2}]})", RepeatedKeys::refused, "", ""},
  };
  for (const auto& c : cases) {
    const JsonTextRead read = read_json_text(c.text, c.repeated);
    if (!c.fault.empty()) {
      ASSERT_TRUE(read.fault) << c.text;
      EXPECT_EQ(read.fault->kind, JsonTextFault::Kind::repeated_key) << c.text;
      EXPECT_EQ(read.fault->message + " " + keys_of(read.fault->keys), c.fault) << c.text;
      continue;
    }
    // The fault message is streamed only on failure, which is exactly when fault is set, so the
    // dereference is reached only then.
    ASSERT_FALSE(read.fault) << c.text << ": " << read.fault->message;
    if (c.repeated == RepeatedKeys::noted) {
      EXPECT_EQ(keys_of(read.first_repeat), c.value) << c.text;
    } else if (!c.value.empty()) {
      EXPECT_EQ(json_dump(read.value), c.value) << c.text;
    }
  }
  // Noted repeats keep the last value, as a page's own parser would.
  EXPECT_EQ(json_dump(read_json_text(R"({"k":1,"k":2})", RepeatedKeys::noted).value), R"({"k":2})");
}

TEST(JsonText, FaultsSayWhereReadingStopped) {
  const struct {
    std::string_view text;
    std::string_view message;
    std::size_t line, column, byte;
    std::string_view keys;
  } cases[] = {
      {"", "EOF while parsing a value", 1, 0, 1, ""},
      {"<html>", "expected value", 1, 1, 1, ""},
      {R"({"id_token":"i",)", "EOF while parsing a value", 1, 16, 17, ""},
      {"not json", "expected ident", 1, 2, 2, ""},
      {"{\n  \"a\": [1,\n  2,]}", "trailing comma", 3, 5, 18, "/a"},
      {R"({"a":{"b":tru})", "expected ident", 1, 14, 14, "/a/b"},
      {"\xef\xbb\xbf{}", "expected value", 1, 1, 1, ""},
      {"{} x", "trailing characters", 1, 4, 4, ""},
  };
  for (const auto& c : cases) {
    const JsonTextRead read = read_json_text(c.text, RepeatedKeys::refused);
    ASSERT_TRUE(read.fault) << c.text;
    EXPECT_EQ(read.fault->message, c.message) << c.text;
    EXPECT_EQ(read.fault->line, c.line) << c.text;
    EXPECT_EQ(read.fault->column, c.column) << c.text;
    EXPECT_EQ(read.fault->byte, c.byte) << c.text;
    EXPECT_EQ(keys_of(read.fault->keys), c.keys) << c.text;
  }
  // An exponent of 400 is beyond double range and is reported under its own kind rather than as a
  // syntax fault.
  const JsonTextRead huge = read_json_text("[1e400]", RepeatedKeys::refused);
  ASSERT_TRUE(huge.fault);
  EXPECT_EQ(huge.fault->kind, JsonTextFault::Kind::number_out_of_range);
}

}  // namespace
}  // namespace velmora
