/*
 * Checks the error text that command argument parsing produces. The text always takes the form
 * "invalid args `name` for command `cmd`: reason". Repeated object keys are refused at any depth
 * and blamed on the top-level argument that holds them. Text that is not a JSON object, or is cut
 * short, fails as well.
 */
#include "base/command_args.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(CommandArgs, InvalidArgsForm) {
  EXPECT_EQ(invalid_args_error("snippet", "save_snippet", "missing field `trigger`").message,
            "invalid args `snippet` for command `save_snippet`: missing field `trigger`");
}

// A repeat nested inside objects or arrays names its top-level argument, so "k" repeated two
// levels under "b" reports `b`. The same key name in sibling objects, as in the first case, is not
// a repeat.
TEST(CommandArgs, DuplicateKeysAreRefusedNamingTheirArgument) {
  const struct {
    std::string_view text;
    std::string_view error;  // empty: parses
  } cases[] = {
      {R"({"a":{"x":1,"y":2},"b":[{"x":1},{"x":2}]})", ""},
      {R"({"a":{"x":1,"x":2}})", "invalid args `a` for command `cmd`: duplicate field `x`"},
      {R"({"a":1,"b":{"inner":{"k":1,"k":2}}})", "invalid args `b` for command `cmd`: duplicate field `k`"},
      {R"({"b":[{"k":1,"k":2}]})", "invalid args `b` for command `cmd`: duplicate field `k`"},
      {R"({"a":1,"a":2})", "invalid args `a` for command `cmd`: duplicate field `a`"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command_args(c.text, "cmd");
    if (c.error.empty()) {
      // The message after << is built only when the check fails, so error() is read only when
      // parsing actually failed.
      EXPECT_TRUE(parsed) << c.text << ": " << parsed.error();
    } else {
      // ASSERT leaves the test on an unexpected success, so error() below is never read from a
      // value.
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  // The top level must be an object, and unterminated text is refused too.
  EXPECT_FALSE(parse_command_args("[1]", "cmd"));
  EXPECT_FALSE(parse_command_args("{", "cmd"));
}

}  // namespace
}  // namespace velmora
