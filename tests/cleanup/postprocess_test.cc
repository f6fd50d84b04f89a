/*
 * Tests the text post-processing step. apply_postprocess_mode either strips Markdown to plain
 * text, turns dictated words into one identifier in snake, camel or kebab case, or returns the
 * text unchanged. The step tests are parameterized through ProcessLocaleTest, so each case runs
 * once in the classic locale and once in a foreign UTF-8 locale, and the output must not change
 * between them. A separate unparameterized test checks that mode and case names parse only in
 * their exact forms and that each value's text form parses back to the same value.
 */
#include "cleanup/postprocess.h"

#include <gtest/gtest.h>

#include "cleanup/process_locale.h"

namespace velmora {
namespace {

// Adds nothing to ProcessLocaleTest; it exists so that VELMORA_IN_BOTH_LOCALES can instantiate
// this suite's TEST_P cases under both locale parameters.
class PostprocessSteps : public testing::ProcessLocaleTest {};

TEST_P(PostprocessSteps, PlainStripsMarkdown) {
  // Edge rules pinned here. A list number is stripped only when a space follows it, so "12.item"
  // and "1.5 litres" stay, and a marker after a tab stays. Emphasis characters go in pairs: the
  // two underscores in snake_case_name go, the lone one in a_b stays, and "```" keeps one
  // backtick. A link runs from the first [ to the first ](, so "[a] and [b](c)" keeps the inner
  // brackets, and an unclosed link stays. Leading blank lines and the final newline are dropped,
  // CRLF becomes LF, and a lone CR is kept.
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"# Title", "Title"},
      {"## Sub heading", "Sub heading"},
      {"#hashtag", "hashtag"},
      {"- item one\n* item two\n  - indented item", "item one\nitem two\nindented item"},
      {"12. twelfth", "twelfth"},
      {"12.item", "12.item"},
      {"1.5 litres", "1.5 litres"},
      {"42", "42"},
      {"> quoted", "quoted"},
      {"- > nested", "nested"},
      {"\t- tabbed", "\t- tabbed"},
      {"**bold** and _it_", "bold and it"},
      {"***both***", "both"},
      {"a_b", "a_b"},
      {"snake_case_name", "snakecasename"},
      {"2 * 3 * 4", "2  3  4"},
      {"run `make` now", "run make now"},
      {"```", "`"},
      {"[docs](target) now", "docs now"},
      {"[](target)", ""},
      {"[a](b", "[a](b"},
      {"[a] and [b](c)", "a] and [b"},
      {"\n\nText", "Text"},
      {"a\n\nb", "a\n\nb"},
      {"line\n", "line"},
      {"one\r\ntwo\r\n", "one\ntwo"},
      {"lone\rreturn", "lone\rreturn"},
      {"caf\u00E9 [x](y) na\u00EFve", "caf\u00E9 x na\u00EFve"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apply_postprocess_mode(c.in, PostprocessMode::Plain, false, CodeCase::Snake), c.out) << c.in;
}

TEST_P(PostprocessSteps, CodeMakesOneIdentifier) {
  const struct {
    std::string_view in, snake, camel, kebab;
  } cases[] = {
      {"Get user name.", "get_user_name", "getUserName", "get-user-name"},
      {"API 2 server", "api_2_server", "api2Server", "api-2-server"},
      {"na\u00EFve caf\u00E9", "na\u00EFve_caf\u00E9", "na\u00EFveCaf\u00E9", "na\u00EFve-caf\u00E9"},
      {"don't stop", "don_t_stop", "donTStop", "don-t-stop"},
      {"get \u00DFize", "get_\u00DFize", "getSSize", "get-\u00DFize"},
      {"WORD", "word", "word", "word"},
      {"first line\nsecond", "first_line_second", "firstLineSecond", "first-line-second"},
      // Root-locale lower-casing: I gives i, not the dotless i of Turkish.
      {"IN IT", "in_it", "inIt", "in-it"},
      {"", "", "", ""},
      {"!!!", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_postprocess_mode(c.in, PostprocessMode::Code, true, CodeCase::Snake), c.snake) << c.in;
    EXPECT_EQ(apply_postprocess_mode(c.in, PostprocessMode::Code, true, CodeCase::Camel), c.camel) << c.in;
    EXPECT_EQ(apply_postprocess_mode(c.in, PostprocessMode::Code, true, CodeCase::Kebab), c.kebab) << c.in;
  }
}

TEST_P(PostprocessSteps, OtherModesLeaveTheTextAlone) {
  const std::string_view text = "# Keep\n- **this** [as](is)\n";
  // Default and Markdown return the text byte for byte, including the heading mark, the list
  // marker, the link and the trailing newline that Plain would remove.
  EXPECT_EQ(apply_postprocess_mode(text, PostprocessMode::Default, true, CodeCase::Camel), text);
  EXPECT_EQ(apply_postprocess_mode(text, PostprocessMode::Markdown, true, CodeCase::Camel), text);
  // Code acts only when the dictation asked for it.
  EXPECT_EQ(apply_postprocess_mode(text, PostprocessMode::Code, false, CodeCase::Camel), text);
}

TEST_P(PostprocessSteps, StripPairedDelimiter) {
  // strip_paired_delimiter removes a delimiter only when it has a partner. A trailing unmatched
  // one stays, as in "*a* *b" and "**open only", and a pair with nothing between them leaves the
  // empty string.
  const struct {
    std::string_view in, delimiter, out;
  } cases[] = {
      {"**a** b **c**", "**", "a b c"}, {"****", "**", ""}, {"**open only", "**", "**open only"},
      {"*a* *b", "*", "a *b"},          {"``", "`", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_paired_delimiter(c.in, c.delimiter), c.out) << c.in;
}

VELMORA_IN_BOTH_LOCALES(PostprocessSteps);

TEST(PostprocessTexts, OnlyTheExactFormsRead) {
  const struct {
    std::string_view text;
    PostprocessMode mode;
    CodeCase code_case;
  } cases[] = {
      {"plain", PostprocessMode::Plain, CodeCase::Snake},
      {"markdown", PostprocessMode::Markdown, CodeCase::Snake},
      {"code", PostprocessMode::Code, CodeCase::Snake},
      {"camel", PostprocessMode::Default, CodeCase::Camel},
      {"kebab", PostprocessMode::Default, CodeCase::Kebab},
      {"Plain", PostprocessMode::Default, CodeCase::Snake},
      {"CAMEL", PostprocessMode::Default, CodeCase::Snake},
      {" code", PostprocessMode::Default, CodeCase::Snake},
      {"html", PostprocessMode::Default, CodeCase::Snake},
      {"", PostprocessMode::Default, CodeCase::Snake},
  };
  // Parsing is exact: other letter case, a leading space, unknown names and the empty string all
  // fall back to Default and Snake. A word names either a mode or a case, never both, so "camel"
  // gives Default mode and "plain" gives Snake case.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_postprocess_mode(c.text), c.mode) << c.text;
    EXPECT_EQ(parse_code_case(c.text), c.code_case) << c.text;
  }
  // Round trip: each value's text form must parse back to the same value, which keeps
  // postprocess_mode_text and code_case_text in step with the parsers.
  for (const auto mode :
       {PostprocessMode::Default, PostprocessMode::Plain, PostprocessMode::Markdown, PostprocessMode::Code})
    EXPECT_EQ(parse_postprocess_mode(postprocess_mode_text(mode)), mode);
  for (const auto code_case : {CodeCase::Snake, CodeCase::Camel, CodeCase::Kebab})
    EXPECT_EQ(parse_code_case(code_case_text(code_case)), code_case);
}

}  // namespace
}  // namespace velmora
