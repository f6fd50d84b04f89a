#include "learning/edit_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(ContainsPasteChunk, Windows) {
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";  // windows of 10 at 0, 5, 10, 15, 20
  const struct {
    std::string pasted, captured;
    bool found;
  } cases[] = {
      {"", "anything", false},
      {"hello", "  ", false},
      {"  abcdefgh ", "xxabcdefghxx", true},  // 8 characters: the whole paste
      {"abcdefgh", "abcdefg", false},
      {"abcdefgh", "ABCDEFGH", false},  // case-sensitive
      {thirty, "..uvwxyz0123..", true},
      {thirty, "..pqrstuvwxy..", true},
      {thirty, "..bcdefghijk..", false},  // no window starts at 1
      {thirty, "..abcdefghi..", false},
      // 9 characters: windows of 8 with a step of 4, so only the one at 0 fits.
      {"abcdefghi", "..bcdefghi", false},
      {"abcdefghi", "..abcdefgh", true},
      // A blank window never matches.
      {"abcdefghij          klmnopqrst", "x          y", false},
      // Windows count characters, not bytes.
      {"ééééééééééééééééééééééééééééé!", "éééééé", false},
      {"ééééééééééééééééééééééééééééé!", "éééééééééé", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(contains_paste_chunk(c.pasted, c.captured), c.found) << c.pasted << " in " << c.captured;
}

TEST(CandidateEditedText, ThresholdAndPlausibleLength) {
  EXPECT_FALSE(candidate_edited_text("a b c", " a  b\nc "));  // equal once collapsed
  // 17 of 20 characters shared: exactly the threshold, in single precision.
  const std::string ref = "abcdefghijklmnopqrst";
  auto found = candidate_edited_text(ref, "abcdefghijklmnopqXYZ");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ratio, 0.8500000238418579);
  EXPECT_EQ(found->text, "abcdefghijklmnopqXYZ");
  EXPECT_FALSE(candidate_edited_text(ref, "abcdefghijklmnopWXYZ"));

  EXPECT_TRUE(is_plausible_length(20, std::string(10, 'a')));
  EXPECT_FALSE(is_plausible_length(20, std::string(9, 'a')));
  EXPECT_TRUE(is_plausible_length(20, std::string(40, 'a')));
  EXPECT_FALSE(is_plausible_length(20, std::string(41, 'a')));
  EXPECT_TRUE(is_plausible_length(3, std::string(16, 'a')));  // short pastes may grow to 16
  EXPECT_FALSE(is_plausible_length(3, std::string(17, 'a')));
  EXPECT_TRUE(
      is_plausible_length(20, "  " + std::string(5, 'a') + "   " + std::string(4, 'b')));  // collapsed: 10
}

TEST(CollapseWhitespace, Words) {
  EXPECT_EQ(collapse_whitespace("  a \t b\n\nc\u00A0d  "), "a b c d");
  EXPECT_EQ(collapse_whitespace(" \n "), "");
}

TEST(SelectSamplePair, LongestRightSideLaterOnTies) {
  const std::vector<DiffPair> pairs = {{"a", "xy", ""}, {"b", "zw", ""}, {"c", "", ""}};
  EXPECT_EQ(&select_sample_pair(pairs), &pairs[1]);
  const std::vector<DiffPair> longest_first = {{"a", "long one", ""}, {"b", "short", ""}};
  EXPECT_EQ(&select_sample_pair(longest_first), &longest_first[0]);
  const std::vector<DiffPair> blank = {{"a", "", ""}, {"b", "  ", ""}};
  EXPECT_EQ(&select_sample_pair(blank), &blank[0]);
}

// Words only inserted are not learned, so they are not shown as learned.
TEST(SelectSamplePair, OnlyAPairLearnedAsACorrection) {
  const std::vector<DiffPair> inserted_longer = {{"jon", "John", ""}, {"", "markus", ""}};
  EXPECT_EQ(&select_sample_pair(inserted_longer), &inserted_longer[0]);
  const std::vector<DiffPair> deleted_after_insert = {{"", "markus", ""}, {"again", "", ""}};
  EXPECT_EQ(&select_sample_pair(deleted_after_insert), &deleted_after_insert[1]);
  const std::vector<DiffPair> inserted_only = {{"", "markus", ""}, {"", "twice", ""}};
  EXPECT_EQ(&select_sample_pair(inserted_only), &inserted_only[0]);
}

}  // namespace
}  // namespace velmora
