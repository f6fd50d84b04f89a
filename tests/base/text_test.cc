/*
 * Tests the UTF-8 helpers in base/text.h: validation and lossy repair, trimming and splitting on
 * the Unicode White_Space property, full case mapping without locale rules, and character classes.
 * The middle block tests field_descriptor, text_words and field_words from base/app_context.h,
 * which lower-case a focused field's texts and cut them into words. The last test checks that the
 * Unicode classifiers agree with plain ASCII rules below 0x80.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));          // truncated
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  // utf8_lossy replaces the invalid byte with a replacement sequence and keeps the valid text on
  // either side.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(WhiteSpace, TrimAndSplitUseTheUnicodeProperty) {
  // U+00A0 no-break space and U+3000 ideographic space are White_Space; U+200B is not.
  EXPECT_EQ(trim_white_space("\xC2\xA0 hi\t\xE3\x80\x80"), "hi");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bhi"), "\xE2\x80\x8Bhi");
  EXPECT_EQ(trim_white_space("   "), "");
  // Leading, trailing and repeated separators give no empty pieces, so three words come out.
  const auto pieces = split_white_space("  one\xC2\xA0two\n\nthree ");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "one");
  EXPECT_EQ(pieces[1], "two");
  EXPECT_EQ(pieces[2], "three");
}

TEST(CaseMapping, FullMappingsInTheRootLocale) {
  const struct {
    std::string_view in, lower, upper;
  } cases[] = {
      {"Straße", "straße", "STRASSE"},       // one character becomes two
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},              // final sigma
      {"İstanbul", "i̇stanbul", "İSTANBUL"},  // no Turkish rules without a Turkish locale
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // A full mapping can change the length, so the output is compared as a whole string.
    EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
  }
}

TEST(CharacterClasses, AlphanumericAndPunctuation) {
  EXPECT_TRUE(is_alphanumeric(U'é'));
  EXPECT_TRUE(is_alphanumeric(U'²'));  // No
  EXPECT_TRUE(is_alphanumeric(U'Ⅻ'));  // Nl
  EXPECT_FALSE(is_alphanumeric(U'-'));
  int punctuation = 0;
  // The loop counts the ASCII punctuation among all 128 code points below 0x80, and 32 qualify.
  for (char32_t c = 0; c < 0x80; ++c) punctuation += is_ascii_punctuation(c);
  EXPECT_EQ(punctuation, 32);
}

}  // namespace
}  // namespace velmora

#include "base/app_context.h"

namespace velmora {
namespace {

TEST(FieldDescriptor, EmptyTextsKeepTheirPlace) {
  FocusedField field;
  field.name = "E-Mail";
  field.control_type = "Edit";
  // The expected strings fit four lower-cased texts joined by single spaces, so two empty texts
  // between name and control type leave three spaces.
  EXPECT_EQ(field_descriptor(field), "e-mail   edit");
  FocusedField blank;
  blank.control_type = "";
  // With all four texts empty, only the three separating spaces remain.
  EXPECT_EQ(field_descriptor(blank), "   ");
}

TEST(FieldWords, CutAtEverythingButLettersAndDigitsAtCaseChangesAndBetweenLettersAndDigits) {
  using Words = std::vector<std::string>;
  const struct {
    std::string_view text;
    Words words;
  } cases[] = {
      {"userAge", {"user", "age"}},
      {"page_title", {"page", "title"}},
      {"E-Mail address:", {"e", "mail", "address"}},
      {"  Your\tmessage (optional) ", {"your", "message", "optional"}},
      {"HTMLInput", {"htmlinput"}},  // only a lower-case letter before an upper-case one cuts
      {"phone2", {"phone", "2"}},
      {"address-line1", {"address", "line", "1"}},
      {"2ndEmail", {"2", "nd", "email"}},
      {"\u00C9cole\u00C2ge", {"\u00E9cole", "\u00E2ge"}},
      {"stra\u00DFeName", {"stra\u00DFe", "name"}},
      {"", {}},
      {"--", {}},
  };
  // Each word is lower-cased, and text with no letters or digits yields an empty list.
  for (const auto& c : cases) EXPECT_EQ(text_words(c.text), c.words) << c.text;

  FocusedField field;
  field.name = "Phone";
  field.help_text = "+1 555";
  field.automation_id = "contactPhone";
  field.control_type = "entry";
  // Words come from name, help_text, automation_id and control_type in that order: "+1 555" gives
  // "1" and "555", and "contactPhone" is cut at its case change.
  EXPECT_EQ(field_words(field), (Words{"phone", "1", "555", "contact", "phone", "entry"}));
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(CharacterClasses, AsciiAgreesWithTheUnicodeProperties) {
  for (char32_t c = 0; c < 0x80; ++c) {
    // In ASCII, only space and the controls 0x09 through 0x0D count as white space.
    const bool space = c == ' ' || (c >= 0x09 && c <= 0x0D);
    EXPECT_EQ(is_white_space(c), space) << int(c);
    EXPECT_EQ(is_alphanumeric(c), is_ascii_alnum(c)) << int(c);
  }
  // Outside ASCII, these two code points count as white space too.
  EXPECT_TRUE(is_white_space(U'\u0085'));
  EXPECT_TRUE(is_white_space(U'\u2028'));
}

}  // namespace
}  // namespace velmora
