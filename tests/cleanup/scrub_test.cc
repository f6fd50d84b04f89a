/*
 * Tests the three cleanup steps a transcript passes through. normalize_sentences collapses
 * whitespace, capitalizes sentence starts and adds a final period. remove_repeated_words drops
 * words that repeat the one before them. scrub_hallucinations removes stock phrases that appear in
 * transcripts without being spoken. The steps run in both locales through ProcessLocaleTest, and
 * one test runs them in pipeline order. The last test checks that the phrase matcher behind the
 * scrub is built once and shared.
 */
#include "cleanup/scrub.h"

#include <gtest/gtest.h>

#include "cleanup/process_locale.h"

namespace velmora {
namespace {

// The input to one cleanup call and the exact output expected.
struct Case {
  std::string_view in, out;
};

class CleanupSteps : public testing::ProcessLocaleTest {};

TEST_P(CleanupSteps, NormalizeSentences) {
  // The first letter after any period is capitalized, even inside "2.5" or "e.g.", and the first
  // letter of the text is capitalized even after a digit or an opening parenthesis. A period is
  // added unless the text already ends in ., ? or !, so a trailing comma, an ellipsis character or
  // a closing parenthesis still gets one. Whitespace-only input, including non-ASCII spaces,
  // becomes the empty string.
  const Case cases[] = {
      {"  hello   world  ", "Hello world."},
      {"hello. how are you? fine!", "Hello. How are you? Fine!"},
      {"i think so", "I think so."},
      {"first line\nsecond line", "First line second line."},
      {"wait...", "Wait..."},
      {"really?!", "Really?!"},
      {"", ""},
      {" \t\n\u00A0\u3000", ""},
      {"3 apples", "3 Apples."},
      {"what is 2.5 times 3", "What is 2.5 Times 3."},
      {"e.g. this works", "E.G. This works."},
      {"(hi) she said", "(Hi) she said."},
      {"he said (yes.)", "He said (yes.)."},
      {"ok,", "Ok,."},
      {"stop\u2026", "Stop\u2026."},
      {"\u00DFtra\u00DFe ist gut", "SStra\u00DFe ist gut."},
      {"HELLO there", "HELLO there."},
      // Letters without case use up the capital all the same.
      {"\u0928\u092E\u0938\u094D\u0924\u0947 world", "\u0928\u092E\u0938\u094D\u0924\u0947 world."},
      // Root-locale mapping: i becomes I, never the dotted capital of Turkish.
      {"is it? it is", "Is it? It is."},
      // Non-ASCII whitespace separates words too.
      {"a\u2003\u2003b", "A b."},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_sentences(c.in), c.out) << c.in;
}

TEST_P(CleanupSteps, RemoveRepeatedWords) {
  const Case cases[] = {
      {"very very very good", "very good"},
      {"the The THE end.", "the end."},
      {"no no, no", "no no, no"},
      {"I I think so.", "I think so."},
      {"we had had enough", "we had enough"},
      {"bye bye.", "bye bye."},
      {"one\n\none two", "one two"},
      {"  so so  ", "  so  "},
      {"go\tgo", "go"},
      {"so\u00A0so", "so\u00A0so"},
      {"alone", "alone"},
      {"", ""},
      {"   ", "   "},
      // Full lower-casing, not ASCII: these differ only in non-ASCII case.
      {"\u00C9T\u00C9 \u00E9t\u00E9", "\u00C9T\u00C9"},
      {"IRMAK \u0131rmak", "IRMAK \u0131rmak"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_repeated_words(c.in), c.out) << c.in;
}

TEST_P(CleanupSteps, ScrubHallucinations) {
  // A stock phrase is removed when it makes up a whole line, ignoring surrounding spaces, or ends
  // the text, as "Many thanks." shows. Only the last occurrence goes, so a "Thank you." inside the
  // text or before another stock phrase stays. The exact punctuation matters: "Thanks!" and
  // "thanks" stay, and so does a music tag followed by a period. Lines made empty by the scrub are
  // removed, CRLF becomes LF, and trailing spaces are trimmed in some cases but not others
  // (compare "Hello   " with "Hello\t \n").
  const Case cases[] = {
      {"Thank you.", ""},
      {"thank you.", ""},
      {"THANKS FOR WATCHING!", ""},
      {"See you tomorrow. Thanks for watching!", "See you tomorrow."},
      {"Great talk. Thank you. Thanks for watching!", "Great talk. Thank you."},
      {"Hello\nThank you.\nBye.", "Hello\nBye."},
      {"Many thanks.", "Many"},
      {"Thank you. Thank you.", "Thank you."},
      {"[Music]", ""},
      {"[Music].", "[Music]."},
      {"(Music)", ""},
      {"(music).", "(music)."},
      {"\u266A", ""},
      {"\u266A.", "\u266A."},
      {"\u266A Hello \u266A", "\u266A Hello"},
      {"thanks", "thanks"},
      {"Thanks!", "Thanks!"},
      {"  Thank you.  ", ""},
      {"Hello\n\nThank you.", "Hello\n"},
      {"Thank you.\n", "\n"},
      {"Hello   ", "Hello"},
      {"Hello\r\nThank you.\r\nBye\r\n", "Hello\nBye\n"},
      {"one\n   \ntwo", "one\n   \ntwo"},
      {"Subtitles by the Amara.org community", ""},
      {"Transcribed by ESO Translates", ""},
      {"word\rThank you.", "word"},
      {"Thank you.\n\n", "\n"},
      {"", ""},
      {"Hello\t \n", "Hello\t \n"},
      {"Thank you for watching.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_hallucinations(c.in), c.out) << c.in;
}

// Only normalize_sentences adds the capital and the period that make "thank you" match the stock
// phrase exactly, so the scrub depends on running after it.
TEST_P(CleanupSteps, InPipelineOrderAStockPhraseVanishes) {
  const auto normalized = normalize_sentences("thank you");
  EXPECT_EQ(normalized, "Thank you.");
  EXPECT_EQ(scrub_hallucinations(remove_repeated_words(normalized)), "");
}

VELMORA_IN_BOTH_LOCALES(CleanupSteps);

// The two calls are compared by address, so they must return one shared object. The match is
// case-insensitive and finds the tag inside longer text.
TEST(HallucinationMatcher, IsBuiltOnceAndShared) {
  EXPECT_EQ(&hallucination_matcher(), &hallucination_matcher());
  EXPECT_TRUE(hallucination_matcher().is_match("and (MUSIC) plays"));
}

}  // namespace
}  // namespace velmora
