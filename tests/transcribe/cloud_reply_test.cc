/*
 * Tests the reading of cloud transcription replies: a strict JSON parser that takes exactly one
 * value, refuses repeated keys and survives deep nesting; typed readers for error bodies and
 * success responses; the removal of control and bidirectional characters from a transcript; and
 * the reason phrase for an HTTP status. Most tests are tables of input and expected error text,
 * where an empty error means the input must be read. Each failing row prints its input, so the
 * broken case is named. The transcript cases also run the dictation's text steps to show what
 * would reach the user.
 */
#include "transcribe/cloud_reply.h"

#include <gtest/gtest.h>

#include "cleanup/postprocess.h"
#include "cleanup/scrub.h"
#include "spoken/voice_commands.h"
#include "support/result_matchers.h"

namespace velmora {
namespace {

TEST(StrictJson, OneValueWithOnlyWhiteSpaceAfterIt) {
  const struct {
    std::string_view text;
    // Matched as exact text, so an unexpected success or a reworded message both fail.
    std::string error;  // empty: readable
  } cases[] = {
      {R"({"a":1})", ""},
      {" \t\r\n{\"a\":1} \t\r\n", ""},
      {"\"text\"", ""},
      {"[1,1,1]", ""},
      {"null", ""},
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {R"({"a":1} x)", "trailing characters"},
      {R"({"a":1}{})", "trailing characters"},
      {R"({"a":1},)", "trailing characters"},
      {"{\"a\":1}\f", "trailing characters"},  // only space, tab, CR and LF may follow
      {"{\"a\":1}\v", "trailing characters"},
      {"{\"a\":1}\xc2\xa0", "trailing characters"},
      {R"({"a":1)", "EOF while parsing an object"},
      {"{'a':1}", "key must be a string"},
      {R"({"a":1,})", "trailing comma"},
      {"// note\n{}", "expected value"},
      {"\"\xff\"", "invalid unicode code point"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_strict_json(c.text);
    // Folding success into the empty string lets one comparison check both outcomes, and error()
    // is only called after a failed parse.
    EXPECT_EQ(parsed.ok() ? "" : parsed.error(), c.error) << c.text;
  }
}

// The cases show the check is per object: the same key in nested or sibling objects, and keys
// differing only in case, are accepted.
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
      // ASSERT ends the test here, so error() is never called on a successful parse.
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

TEST(StrictJson, KeepsTheWholeValue) {
  const auto parsed = parse_strict_json(R"({"a":[1,{"b":"c"},null],"d":{"e":-2.5},"f":true})");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // Compared with the general parser's result for the same text, so strict parsing must not drop
  // or change any member.
  EXPECT_EQ(*parsed, Json::parse(R"({"a":[1,{"b":"c"},null],"d":{"e":-2.5},"f":true})"));
}

TEST(StrictJson, DeepNestingNeitherCrashesNorRecursesPerLevel) {
  // The test expects 50000 nested lists to parse, and 50000 unclosed ones to fail with the list
  // EOF message instead of crashing.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  EXPECT_TRUE(parse_strict_json(deep).ok());
  EXPECT_THAT(parse_strict_json(std::string(50000, '[')), test::FailsWith("EOF while parsing a list"));
}

// The cases show null stands for an absent top-level error or message, and unknown fields of any
// type are skipped. A known field with the wrong type is refused, including a null message inside
// error.
TEST(CloudErrorBody, TypedFields) {
  const struct {
    std::string_view body;
    std::string error;  // empty: readable
  } cases[] = {
      {R"({})", ""},
      {R"({"error":null,"message":null})", ""},
      {R"({"error":{},"other":[1]})", ""},
      {R"({"error":{"message":"m","code":"c"},"message":"top"})", ""},
      // Not one of the fields the text is made of: any kind is passed over.
      {R"({"error":{"message":"m","code":"c","request_id":7},"request_id":[]})", ""},
      {R"({"error":"boom"})", "invalid type: string \"boom\", expected struct CloudErrorDetail"},
      {R"({"error":{"message":null}})", "invalid type: null, expected a string"},
      {R"({"error":{"code":7}})", "invalid type: integer `7`, expected a string"},
      {R"({"message":7})", "invalid type: integer `7`, expected a string"},
      {R"(["error"])", "invalid type: sequence, expected struct CloudErrorBody"},
  };
  for (const auto& c : cases) {
    const auto body = read_cloud_error_body(c.body);
    EXPECT_EQ(body.ok() ? "" : body.error(), c.error) << c.body;
  }
}

TEST(CloudResponse, ReadsTheOptionalFields) {
  const auto response =
      read_cloud_response(R"({"transcript":"t","language_code":"hi-IN","request_id":null})");
  // Checked before the fields below are dereferenced.
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->transcript, "t");
  EXPECT_EQ(response->language_code, "hi-IN");
  // A null request_id reads as absent, while a number is refused by the next check.
  EXPECT_EQ(response->request_id, std::nullopt);
  EXPECT_THAT(read_cloud_response(R"({"transcript":"t","request_id":1})"),
              test::FailsWith("invalid type: integer `1`, expected a string"));
  EXPECT_THAT(read_cloud_response(R"("transcript")"),
              test::FailsWith("invalid type: string \"transcript\", expected struct CloudResponse"));
}

// The dictation's text steps after the transcript, as a dictation with no
// profile, snippets or learned corrections runs them.
std::string text_steps(std::string_view transcript) {
  // Steps run in dictation order: sentence normalizing, spoken commands with a snippet lookup that
  // never finds anything, the default postprocess mode, then removal of repeated words and
  // hallucinations.
  std::string text = normalize_sentences(transcript);
  text = apply_voice_commands(text, {}, [](std::string_view) { return std::nullopt; }).text;
  text = apply_postprocess_mode(text, PostprocessMode::Default, false, CodeCase::Snake);
  // Skipped for empty text, matching the last rows of the table below.
  if (!text.empty()) text = scrub_hallucinations(remove_repeated_words(text));
  return text;
}

// A transcript is pasted where the user types: a terminal would act on its
// escape sequences, a NUL cut a text field short, a bidirectional override
// make it read otherwise than it is.
TEST(CloudResponse, TranscriptLosesControlAndBidirectionalCharacters) {
  // Each row gives the raw body, the transcript once C0 and C1 controls other than tab and newline
  // and the bidirectional marks are gone, and what would be pasted. CRLF becomes LF, and printable
  // leftovers of an escape such as "[2J" remain.
  const struct {
    std::string_view body;
    std::string_view transcript;
    std::string_view pasted;  // after the text steps
  } cases[] = {
      {R"({"transcript":"\u001b[2J\u001b]0;title\u0007clear"})", "[2J]0;titleclear", "[2J]0;titleclear."},
      {R"({"transcript":"cut\u0000 short"})", "cut short", "Cut short."},
      {R"({"transcript":"bell\u0007 back\b\u0008 del\u007f"})", "bell back del", "Bell back del."},
      {R"({"transcript":"c1\u0080 \u0085\u009b31m\u009f"})", "c1 31m", "C1 31m."},
      {"{\"transcript\":\"raw \xc2\x9b"
       "c1\"}",
       "raw c1", "Raw c1."},
      {R"({"transcript":"report\u202efdp"})", "reportfdp", "Reportfdp."},
      {R"({"transcript":"\u202a\u202b\u202c\u202d\u2066\u2067\u2068a\u2069"})", "a", "A."},
      {R"({"transcript":"line\nnext\ttab\r\nend"})", "line\nnext\ttab\nend", "Line next tab end."},
      {R"({"transcript":"first newline second"})", "first newline second", "First\nsecond."},
      // Neighbours of the dropped ranges stay.
      {R"({"transcript":"\u00a0\u2029\u202f\u2065\u206a\u200f"})", "\u00a0\u2029\u202f\u2065\u206a\u200f",
       "\u2065\u206a\u200f."},
      // Blank or empty once cleaned: the same as an empty transcript.
      {R"({"transcript":"\u0000\u001b \u202e\t\u0085"})", " \t", ""},
      {R"({"transcript":"\u0007\u0008\u2066"})", "", ""},
  };
  for (const auto& c : cases) {
    const auto response = read_cloud_response(c.body);
    ASSERT_TRUE(response.ok()) << c.body << ": " << response.error();
    EXPECT_EQ(response->transcript, c.transcript) << c.body;
    // Both stages are checked, so the cleaning must already hold in the value returned by
    // read_cloud_response.
    EXPECT_EQ(text_steps(response->transcript), c.pasted) << c.body;
  }
}

// Known codes give their standard phrase, while 599 and 0 give the same placeholder.
TEST(HttpReasonPhrase, StandardPhrasesAndTheUnknown) {
  EXPECT_EQ(http_reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(http_reason_phrase(401), "Unauthorized");
  EXPECT_EQ(http_reason_phrase(302), "Found");
  EXPECT_EQ(http_reason_phrase(599), "<unknown status code>");
  EXPECT_EQ(http_reason_phrase(0), "<unknown status code>");
}

}  // namespace
}  // namespace velmora
